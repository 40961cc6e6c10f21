// The kq-bundler entry: command line, kernel lookup, plugin builds, bundle.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kq::bundler {

// Runs kq-bundler with the arguments after the program name; returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kq::bundler
