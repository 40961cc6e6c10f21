// Fixture projects in temporary directories, kq-bundler started as a user does,
// and archives read back with Python's zipfile, unzip and zipinfo.
#pragma once

#include <string>
#include <vector>

#include "tests/common/tool_test.hpp"

namespace kq_bundler_test {

namespace fs = std::filesystem;
using namespace kq_test;

// The archive names a bundle directory should give, in walk order: "<name>/"
// first, each directory (ending in "/") before its contents.
inline std::vector<std::string> walk_entries(const fs::path& dir, const std::string& name) {
    std::vector<std::string> out = {name + "/"};
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string n = name + "/" + it->path().lexically_relative(dir).generic_string();
        if (it->is_directory() && !it->is_symlink()) n += "/";
        out.push_back(n);
    }
    return out;
}

inline std::string rule() {
    std::string r;
    for (int i = 0; i < 44; ++i) r += "\u2501";
    return r;
}

}  // namespace kq_bundler_test
