// Running a program under the fault-injecting library (build/testbin/
// libkq_fault_inject.so): one chosen open, write, fsync, close, rename or
// truncate fails with EIO or ENOSPC, so a test can check that nothing is lost.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace kq_test {

inline std::filesystem::path fault_library() {
    return std::filesystem::path(KQ_TESTBIN_DIR) / "libkq_fault_inject.so";
}

struct Fault {
    std::string op;        // "open", "write", "fsync", "close", "rename", "truncate",
                           // "unlink", "mkdir", "link", or "any" (every call of those kinds)
    long fail_at = 0;      // the counted call that fails; 0 counts only
    std::string path;      // only calls on paths holding this text count ("" = every file)
    std::string err = "EIO";  // or "ENOSPC", or "KILL": the call is made, then SIGKILL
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

// Every single fault of a run in turn: for each of open, write, fsync, close
// and rename, `run(fault)` once to count the calls (fail_at 0), then once for
// each counted call with that call failing, with EIO and with ENOSPC.
// `reset()` comes before every run, `check(fault, result)` after every run
// with a fault (`result` is what `run` returned). Calls are counted only on
// paths holding `path` and the counts go through `count_file`. Returns the
// number of runs with a fault.
// `ops` names the calls to fail when they are not those five.
template <typename Reset, typename Run, typename Check>
long each_single_fault(std::initializer_list<const char*> ops, const std::string& path,
                       const std::filesystem::path& count_file, Reset reset, Run run, Check check) {
    long runs = 0;
    for (const char* op : ops) {
        reset();
        Fault counting{op, 0, path, "EIO", count_file.string()};
        std::filesystem::remove(count_file);
        (void)run(counting);
        const long calls = read_fault_count(count_file);
        for (const char* err : {"EIO", "ENOSPC"}) {
            for (long n = 1; n <= calls; ++n) {
                reset();
                Fault fault{op, n, path, err, ""};
                check(fault, run(fault));
                ++runs;
            }
        }
    }
    return runs;
}

template <typename Reset, typename Run, typename Check>
long each_single_fault(const std::string& path, const std::filesystem::path& count_file, Reset reset, Run run,
                       Check check) {
    return each_single_fault({"open", "write", "fsync", "close", "rename"}, path, count_file, reset, run, check);
}

// A SIGKILL after each file-system call of a run in turn: `run(fault)` once to
// count every call of any kind (on paths holding `path`), then once for each
// counted call with the process killed right after it. `reset()` comes before
// every run, `check(fault, result)` after every killed run. Returns the number
// of killed runs.
template <typename Reset, typename Run, typename Check>
long each_single_kill(const std::string& path, const std::filesystem::path& count_file, Reset reset, Run run,
                      Check check) {
    reset();
    Fault counting{"any", 0, path, "EIO", count_file.string()};
    std::filesystem::remove(count_file);
    (void)run(counting);
    const long calls = read_fault_count(count_file);
    long runs = 0;
    for (long n = 1; n <= calls; ++n) {
        reset();
        Fault fault{"any", n, path, "KILL", ""};
        check(fault, run(fault));
        ++runs;
    }
    return runs;
}

// A fault as text for test messages: "rename #3 (EIO)".
inline std::string describe(const Fault& fault) {
    return fault.op + " #" + std::to_string(fault.fail_at) + " (" + fault.err + ")";
}

// Everything below `root`, for comparing a tree before and after a run:
// relative path -> "dir", "file:<bytes>" or "link:<target>". A root that does
// not exist gives an empty map.
inline std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "dir";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            out[rel] = "file:" + bytes.str();
        }
    }
    return out;
}

}  // namespace kq_test
