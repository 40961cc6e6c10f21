/*
 * Passes the arguments after the program name, if there is one, to the registry's own `main`.
 */
#include <iostream>

#include "cli.hpp"
#include "support/stdout.hpp"

int main(int argc, char** argv) {
    support::check_standard_output_at_exit("kq-registry: ");
    kq::registry::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kq::registry::main(args, std::cout, std::cerr);
}
