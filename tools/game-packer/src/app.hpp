// The kq-pack entry: command line, manifest check, dry run or pack, reports.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kq::pack {

// Runs kq-pack with the arguments after the program name; returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kq::pack
