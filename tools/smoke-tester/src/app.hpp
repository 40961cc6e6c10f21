// The smoke tester's entry: options, lookups, the games run one after the
// other, the report and the exit status.
#pragma once

#include <string>
#include <vector>

namespace kq::smoke {

// Runs the whole program on the arguments after its name; returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace kq::smoke
