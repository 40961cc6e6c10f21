// Fixture projects in temporary directories, and kq-run started as a user does.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kq_run_test {

namespace fs = std::filesystem;

inline fs::path temp_dir(const std::string& tag) {
    static int counter = 0;
    auto dir = fs::temp_directory_path() /
               ("kq_run_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return fs::canonical(dir);
}

inline fs::path put(const fs::path& path, const std::string& text = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

inline void make_executable(const fs::path& path) { ::chmod(path.c_str(), 0755); }

}  // namespace kq_run_test
