/*
 * Strips the program name and runs the remaining arguments on the standard streams.
 */
#include <iostream>

#include "cli.hpp"

int main(int argc, char** argv) {
    kq_registry::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kq_registry::main(args, std::cout, std::cerr);
}
