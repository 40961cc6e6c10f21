#pragma once

#include <string>
#include <vector>

namespace kq::qa {

// The program entry: arguments without the program name; returns the exit status.
int run_main(const std::vector<std::string>& args);

}  // namespace kq::qa
