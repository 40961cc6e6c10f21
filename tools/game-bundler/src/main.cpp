// kq-bundler: builds a project's plugins to WebAssembly with cargo, finds
// the kernel executable and bundles kernel, plugins and assets into a
// directory and a zip archive.
#include <iostream>
#include <string>
#include <vector>

#include "app.hpp"
#include "support/stdout.hpp"

int main(int argc, char** argv) {
    support::check_standard_output_at_exit("Error: ");
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kq::bundler::run(args, std::cout, std::cerr);
}
