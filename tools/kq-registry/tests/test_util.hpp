// Helpers for the registry's tests: a temporary directory and running a
// program with a chosen environment and working directory.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kq_registry_test {

namespace fs = std::filesystem;

// Makes a fresh directory on construction and deletes it with its contents on destruction. Copying
// is disabled because two owners of one path would both delete it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kq-registry-test-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so it is handed the string's own writable
        // buffer, and the returned pointer lasts no longer than pattern.
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        // Links are resolved here so that tests can compare this path with one a program has
        // canonicalized.
        path_ = fs::canonical(made);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, since an exception
        // leaving a destructor ends the process.
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

inline void write_bytes(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// A file that cannot be opened gives an empty string.
inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs `program` with `args` in `cwd`. The environment is the test's own with
// HOME replaced by `home` (unset when nothing is given) and the other
// variables set (a value) or removed (nothing) as `env` says.
inline RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                             const fs::path& cwd, const std::optional<fs::path>& home,
                             const fs::path& scratch, const EnvChanges& env = {}) {
    // Files take the output instead of pipes, so a child that writes a lot cannot block on a full
    // pipe while the parent waits.
    const fs::path out_path = scratch / ".run-stdout";
    const fs::path err_path = scratch / ".run-stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before chdir, so a relative scratch path is resolved against the test's own
        // directory, while a relative program path is resolved against cwd.
        int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and buffered output inherited from the parent. Status 127
        // stands for failed setup as well as a failed execv.
        if (out_fd < 0 || err_fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, 0);
        if (home) ::setenv("HOME", home->c_str(), 1);
        else ::unsetenv("HOME");
        // Applied after HOME is set, so an entry for HOME in env wins over the home argument.
        for (const auto& [name, value] : env) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::vector<char*> argv;
        std::string prog = program.string();
        argv.push_back(prog.data());
        // execv wants mutable pointers and args is const. The copies must be complete before their
        // addresses are taken.
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(prog.c_str(), argv.data());
        ::_exit(127);
    }
    RunResult result;
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // An exit code of 3 gives 3; a child killed by a signal gives -1.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = read_bytes(out_path);
    result.err = read_bytes(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return result;
}

}  // namespace kq_registry_test
