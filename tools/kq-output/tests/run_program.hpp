// Test helper: runs a program as a user would, with chosen arguments,
// environment and working directory, and collects its standard output,
// standard error and exit status. Each output stream can be a pipe, a
// pseudo-terminal (so the program sees a console) or a file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kq_test {

enum class Sink { Pipe, Pty, File };

struct RunSpec {
    std::string program;
    std::vector<std::string> args;
    // Variables to set (a value) or remove (nullopt) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path cwd;  // empty: the current directory
    Sink out = Sink::Pipe;
    Sink err = Sink::Pipe;
    std::filesystem::path out_file;  // for Sink::File
    std::filesystem::path err_file;
};

struct RunResult {
    std::string out;  // empty when the stream went to a file
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

namespace detail {

// The write end for the child and the read end for the parent.
struct Channel {
    int child = -1;
    int parent = -1;
};

inline Channel open_channel(Sink sink, const std::filesystem::path& file) {
    Channel c;
    if (sink == Sink::Pipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        c.parent = fds[0];
        c.child = fds[1];
    } else if (sink == Sink::Pty) {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // Raw output: no "\n" to "\r\n" translation, so texts compare as written.
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        c.parent = master;
        c.child = slave;
    } else {
        c.child = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (c.child < 0) throw std::runtime_error("cannot open " + file.string());
    }
    return c;
}

inline std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v) vars[k] = *v;
        else vars.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

}  // namespace detail

inline RunResult run(const RunSpec& spec) {
    auto out = detail::open_channel(spec.out, spec.out_file);
    auto err = detail::open_channel(spec.err, spec.err_file);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    std::vector<std::string> argv_s{spec.program};
    argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = detail::build_env(spec.env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setsid();  // a session of its own: the terminals are not its controlling ones
        ::dup2(devnull, 0);
        ::dup2(out.child, 1);
        ::dup2(err.child, 2);
        if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(devnull);
    ::close(out.child);
    ::close(err.child);

    RunResult result;
    struct Reader {
        int fd;
        std::string* sink;
    };
    std::vector<Reader> readers;
    if (out.parent >= 0) readers.push_back({out.parent, &result.out});
    if (err.parent >= 0) readers.push_back({err.parent, &result.err});
    while (!readers.empty()) {
        std::vector<pollfd> fds;
        for (auto& r : readers) fds.push_back({r.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t i = fds.size(); i-- > 0;) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(readers[i].fd, buf, sizeof buf);
            if (n > 0) {
                readers[i].sink->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                // End of a pipe, or EIO on a terminal whose last writer closed.
                ::close(readers[i].fd);
                readers.erase(readers.begin() + static_cast<long>(i));
            }
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    return result;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh temporary directory, removed when the object goes away.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        auto base = std::filesystem::temp_directory_path();
        for (int i = 0; i < 100; ++i) {
            auto p = base / ("kq-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec)) {
                path_ = p;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary directory");
    }
    ~TempDir() {
        std::error_code ec;
        // Restore write permission on anything a test made read-only.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& part) const { return path_ / part; }

private:
    std::filesystem::path path_;
};

}  // namespace kq_test
