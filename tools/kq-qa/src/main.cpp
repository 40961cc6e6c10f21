/*
 * Sets up the exit-time check of standard output, then runs the program.
 */
#include <string>
#include <vector>

#include "app.hpp"
#include "support/stdout.hpp"

int main(int argc, char** argv) {
    support::check_standard_output_at_exit("Error: ");
    std::vector<std::string> args(argv + 1, argv + argc);
    return kq::qa::run_main(args);
}
