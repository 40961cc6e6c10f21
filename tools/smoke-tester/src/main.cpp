// kq-smoke: runs the sample text games headless in the kernel executable
// with a fixed script each and looks for each game's expected words.
#include <csignal>
#include <string>
#include <vector>

#include "app.hpp"
#include "support/stdout.hpp"

int main(int argc, char** argv) {
    support::check_standard_output_at_exit("Error: ");
    // A script written into a game that has ended must fail quietly, in the
    // writer thread of any game, never end the smoke tester.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    return kq::smoke::run(args);
}
