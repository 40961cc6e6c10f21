// Fixture projects in temporary directories, and kq-run started as a user does.
#pragma once

#include "tests/common/tool_test.hpp"

namespace kq_run_test {

namespace fs = std::filesystem;
using namespace kq_test;

}  // namespace kq_run_test
