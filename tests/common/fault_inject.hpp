// Running a program under the fault-injecting library (build/testbin/
// libkq_fault_inject.so): one chosen open, write, fsync, close or rename
// fails with EIO or ENOSPC, so a test can check that nothing is lost.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace kq_test {

inline std::filesystem::path fault_library() {
    return std::filesystem::path(KQ_TESTBIN_DIR) / "libkq_fault_inject.so";
}

struct Fault {
    std::string op;        // "open", "write", "fsync", "close" or "rename"
    long fail_at = 0;      // the counted call that fails; 0 counts only
    std::string path;      // only calls on paths holding this text count ("" = every file)
    std::string err = "EIO";  // or "ENOSPC"
    std::string count_file;   // where the number of counted calls is written at exit
};

// Variables for SpawnOptions::env. In a sanitizer build the library is loaded
// before the sanitizer's runtime, which the runtime must be told to accept.
inline std::map<std::string, std::optional<std::string>> fault_env(const Fault& fault) {
    std::map<std::string, std::optional<std::string>> env;
    env["LD_PRELOAD"] = fault_library().string();
    env["KQ_FAULT_OP"] = fault.op;
    env["KQ_FAULT_N"] = std::to_string(fault.fail_at);
    env["KQ_FAULT_ERRNO"] = fault.err;
    if (!fault.path.empty()) env["KQ_FAULT_PATH"] = fault.path;
    if (!fault.count_file.empty()) env["KQ_FAULT_COUNT_FILE"] = fault.count_file;
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    env["ASAN_OPTIONS"] = (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0";
    return env;
}

// The number a counting run wrote to its count file (0 when it wrote none).
inline long read_fault_count(const std::filesystem::path& count_file) {
    std::ifstream in(count_file);
    long n = 0;
    in >> n;
    return n;
}

}  // namespace kq_test
