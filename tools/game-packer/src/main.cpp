// kq-pack: packs a game described by pack.toml into a game directory and a
// zip archive beside it.
#include <iostream>
#include <string>
#include <vector>

#include "app.hpp"
#include "support/stdout.hpp"

int main(int argc, char** argv) {
    support::check_standard_output_at_exit("Error: ");
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kq::pack::run(args, std::cout, std::cerr);
}
