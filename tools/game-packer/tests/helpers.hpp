// Fixture games in temporary directories, kq-pack started as a user does,
// and archives read back with Python's zipfile, unzip and zipinfo.
#pragma once

#include <string>
#include <vector>

#include "tests/common/tool_test.hpp"

namespace kq_pack_test {

namespace fs = std::filesystem;
using namespace kq_test;

// Names of the files under `dir` in the order the file system lists them,
// depth first, "<prefix>/<relative path>".
inline void walk_files(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = prefix + "/" + entry.path().filename().string();
        if (entry.is_directory() && !entry.is_symlink())
            walk_files(entry.path(), name, out);
        else
            out.push_back(name);
    }
}

}  // namespace kq_pack_test
