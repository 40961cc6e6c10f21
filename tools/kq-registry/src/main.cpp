#include <iostream>

#include "cli.hpp"

int main(int argc, char** argv) {
    kq::registry::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kq::registry::main(args, std::cout, std::cerr);
}
