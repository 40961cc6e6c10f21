/*
 * Passes the arguments after the program name to run and turns its Status into the exit code.
 */
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/stdout.hpp"
#include "tools/plugin-manager/src/app.hpp"

int main(int argc, char** argv) {
    support::check_standard_output_at_exit("Error: ");
    std::vector<std::string> args(argv + 1, argv + argc);
    return support::exit_code_after(kq::plugin_manager::run(args));
}
