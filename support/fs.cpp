#include "support/fs.hpp"

#include "support/utf8.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace support {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// open_regular_file, also giving the file's metadata.
Result<UniqueFd> open_regular(const std::filesystem::path& path, struct stat& st) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return Error(os_error_text(errno));
    if (::fstat(fd.get(), &st) != 0) return Error(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    // Back to blocking reads: of the status flags the file was opened with,
    // O_NONBLOCK is the only one that F_SETFL changes.
    ::fcntl(fd.get(), F_SETFL, 0);
    return fd;
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
    struct stat st{};
    return open_regular(path, st);
}

Status read_file_into(const std::filesystem::path& path, std::string& out, std::uint64_t limit) {
    struct stat st{};
    auto fd = open_regular(path, st);
    if (!fd) {
        out.clear();
        return std::move(fd).error();
    }
    const auto stated = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
    if (stated > limit) {
        out.clear();
        return Error("file is too large (" + std::to_string(stated) + " bytes; the limit is " +
                     std::to_string(limit) + " bytes)");
    }
    const auto grew = [&] {
        out.clear();
        return Error("file is too large (it grew past the limit of " + std::to_string(limit) +
                     " bytes while being read)");
    };
    // Room for the stated size plus one byte, so the end shows without growing.
    // What the buffer held before is read over, not cleared first: only
    // bytes it never had are filled in when it grows.
    const size_t cap = limit >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(limit) + 1;
    out.resize(std::min<size_t>(std::max<size_t>(static_cast<size_t>(stated) + 1, 4096), cap));
    size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (used >= cap) return grew();
            out.resize(std::min(out.size() * 2, cap));
        }
        ssize_t n = ::read(fd->get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return Error(os_error_text(errno));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (used > limit) return grew();
    out.resize(used);
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit) {
    std::string out;
    if (auto st = read_file_into(path, out, limit); !st) return std::move(st).error();
    return out;
}

namespace {
Status write_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(os_error_text(errno));
        }
        off += static_cast<size_t>(n);
    }
    return {};
}
}  // namespace

Status write_file(const std::filesystem::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error(os_error_text(errno));
    auto st = write_all(fd, data);
    if (::close(fd) != 0 && st.ok()) return Error(os_error_text(errno));
    return st;
}

Status write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view data, unsigned mode) {
    // O_NOFOLLOW: a planted link at the temporary name is never written through.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return Error(os_error_text(errno));
    if (::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        return Error(os_error_text(err));
    }
    auto st = write_all(fd, data);
    if (st.ok() && ::fsync(fd) != 0) st = Error(os_error_text(errno));
    if (::close(fd) != 0 && st.ok()) st = Error(os_error_text(errno));
    if (!st.ok()) return st;
    if (::rename(temp.c_str(), target.c_str()) != 0) return Error(os_error_text(errno));
    // The rename lives in the directory: until the directory is on disk too,
    // a power cut can bring back the old file (or none).
    return sync_directory(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
}

Status sync_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error(os_error_text(errno));
    Status st;
    // EINVAL: the file system keeps no directory data to flush.
    if (::fsync(fd) != 0 && errno != EINVAL) st = Error(os_error_text(errno));
    ::close(fd);
    return st;
}

Result<std::vector<std::filesystem::path>> sorted_subdirectories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return Error(os_error_text(ec.value()));
    std::vector<std::filesystem::path> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        if (std::filesystem::is_directory(it->path(), kind_ec)) entries.push_back(it->path());
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.filename().native() < b.filename().native();
    });
    return entries;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

Status copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::error_code ec;
    auto st = std::filesystem::status(source, ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
        return Error("the source path is neither a regular file nor a symlink to a regular file");
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Error(os_error_text(ec.value()));
    return {};
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

std::filesystem::path tmp_sibling(const std::filesystem::path& target) {
    std::filesystem::path out = target;
    out += ".tmp";
    return out;
}

}  // namespace support

namespace support {

Result<bool> create_file_exclusive(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return Error(os_error_text(errno));
    }
    auto st = write_all(fd, data);
    if (::close(fd) != 0 && st.ok()) st = Error(os_error_text(errno));
    if (!st) {
        ::unlink(path.c_str());
        return std::move(st).error();
    }
    return true;
}

}  // namespace support
