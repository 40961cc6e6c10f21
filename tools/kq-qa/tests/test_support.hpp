// Temporary directories, game scripts for the stand-in kernel, and running
// kq-qa as a user does.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace kq_qa_test {

inline std::filesystem::path make_temp_dir(const std::string& tag) {
    static int counter = 0;
    auto dir = std::filesystem::temp_directory_path() /
               ("kq_qa_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::filesystem::path write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A game for the stand-in kernel: its script directives, one per line.
inline std::filesystem::path game(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& directives) {
    return write(dir / name, "# kq-kernel script\n" + directives);
}

// PATH with the stand-in kernel's directory in front.
inline std::string path_with_standin() {
    const char* old = std::getenv("PATH");
    return std::string(KQ_TESTBIN_DIR) + ":" + (old ? old : "/usr/bin:/bin");
}

}  // namespace kq_qa_test
