// Game scripts for the stand-in kernel, and the search path that finds it.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/common/tool_test.hpp"

namespace kq_qa_test {

using namespace kq_test;

inline std::filesystem::path make_temp_dir(const std::string& tag) { return temp_dir("qa_" + tag); }
inline std::filesystem::path write(const std::filesystem::path& path, const std::string& text) { return put(path, text); }

// A game for the stand-in kernel: its script directives, one per line.
inline std::filesystem::path game(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& directives) {
    return put(dir / name, "# kq-kernel script\n" + directives);
}

// PATH with the stand-in kernel's directory in front.
inline std::string path_with_standin() {
    const char* old = std::getenv("PATH");
    return std::string(KQ_TESTBIN_DIR) + ":" + (old ? old : "/usr/bin:/bin");
}

}  // namespace kq_qa_test
