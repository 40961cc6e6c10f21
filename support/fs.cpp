#include "support/fs.hpp"

#include "support/parallel.hpp"
#include "support/utf8.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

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

// open_regular_file, also giving the file's status. With `blocking` false
// the descriptor keeps O_NONBLOCK, which reads of a regular file ignore
// (a reader that meets EAGAIN all the same clears it then): a system call
// less for readers of many small files.
// `dir_fd`, when not AT_FDCWD, is the directory a relative `path` starts from.
Result<UniqueFd> open_regular(const char* path, struct stat& st, bool blocking = true, int dir_fd = AT_FDCWD) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    UniqueFd fd(dir_fd == AT_FDCWD ? ::open(path, kFlags) : ::openat(dir_fd, path, kFlags));
    if (fd.get() < 0) return Error(os_error_text(errno));
    if (::fstat(fd.get(), &st) != 0) return Error(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    // Of the flags F_SETFL changes, the file was opened with O_NONBLOCK alone.
    if (blocking) ::fcntl(fd.get(), F_SETFL, 0);
    return fd;
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
    struct stat st{};
    return open_regular(path.c_str(), st);
}

namespace {

Error too_large(std::uint64_t stated, std::uint64_t limit) {
    return Error("file is too large (" + std::to_string(stated) + " bytes; the limit is " + std::to_string(limit) +
                 " bytes)");
}

Error grew_past(std::uint64_t limit) {
    return Error("file is too large (it grew past the limit of " + std::to_string(limit) +
                 " bytes while being read)");
}

// The most a read under `limit` holds: the limit and one byte more, the
// byte that shows a file reaching past it.
size_t read_cap(std::uint64_t limit) { return limit >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(limit) + 1; }

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t stated = 0;  // the size the system states (0 for procfs and the like)
};

Result<OpenedFile> open_within(const char* path, std::uint64_t limit, bool blocking = true, int dir_fd = AT_FDCWD) {
    struct stat st{};
    auto fd = open_regular(path, st, blocking, dir_fd);
    if (!fd) return std::move(fd).error();
    const auto stated = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
    if (stated > limit) return too_large(stated, limit);
    return OpenedFile{std::move(*fd), stated};
}

// The first buffer size: the stated size and one byte, so the end of a file
// that keeps its size shows without growing; at least a page.
size_t first_size(std::uint64_t stated, size_t cap) {
    return std::min<size_t>(std::max<size_t>(static_cast<size_t>(stated) + 1, 4096), cap);
}

// Reads from the file's position to its end into `buffer`, after the `used`
// bytes already there, enlarging it through `buffer.grow(size, used)` (which
// keeps the first `used` bytes) up to `cap` bytes. The number of bytes in
// the buffer, or the error.
template <typename Buffer>
Result<size_t> read_to_end(int fd, Buffer& buffer, size_t used, size_t cap, std::uint64_t limit) {
    for (;;) {
        if (used == buffer.size()) {
            if (used >= cap) return grew_past(limit);
            buffer.grow(buffer.size() > cap / 2 ? cap : std::max<size_t>(buffer.size() * 2, 4096), used);
        }
        ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Opened without waiting, and the file system takes that
                // to heart: wait from now on.
                const int flags = ::fcntl(fd, F_GETFL);
                if (flags >= 0 && (flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) continue;
            }
            return Error(os_error_text(errno));
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (used > limit) return grew_past(limit);
    return used;
}

struct StringBuffer {
    std::string& text;
    char* data() { return text.data(); }
    size_t size() const { return text.size(); }
    void grow(size_t size, size_t) { text.resize(size); }
};

// Storage that is never cleared: bytes past `used` hold whatever the
// allocator gave until a read writes them.
struct RawBuffer {
    std::unique_ptr<char[]> bytes;
    size_t length = 0;
    char* data() { return bytes.get(); }
    size_t size() const { return length; }
    void grow(size_t size, size_t used) {
        auto larger = std::make_unique_for_overwrite<char[]>(size);
        if (used > 0) std::memcpy(larger.get(), bytes.get(), used);
        bytes = std::move(larger);
        length = size;
    }
};

// Files from this size on are read in parts side by side: one thread's copy
// out of the page cache is slower than several.
constexpr std::uint64_t kPartedReadFrom = std::uint64_t{8} << 20;
constexpr std::uint64_t kPartSize = std::uint64_t{4} << 20;

// Reads bytes [0, size) of the file into `out` in parts, one thread each
// where the system gives them. Returns how many bytes from the start arrived without a
// gap: fewer than `size` when the file shrank meanwhile.
Result<size_t> read_parts(int fd, char* out, size_t size) {
    const size_t parts = std::clamp<size_t>(size / kPartSize, 1, std::min<size_t>(worker_count(), 8));
    const size_t per_part = (size + parts - 1) / parts;
    struct Part {
        size_t got = 0;
        int error = 0;
    };
    std::vector<Part> done(parts);
    auto read_part = [&](size_t p) {
        const size_t first = std::min(size, p * per_part), last = std::min(size, first + per_part);
        Part& part = done[p];
        while (first + part.got < last) {
            ssize_t n = ::pread(fd, out + first + part.got, last - first - part.got,
                                static_cast<off_t>(first + part.got));
            if (n < 0) {
                if (errno == EINTR) continue;
                part.error = errno;
                return;
            }
            if (n == 0) return;  // end of file: the file shrank
            part.got += static_cast<size_t>(n);
        }
    };
    parallel_for(parts, static_cast<unsigned>(parts), read_part);

    size_t whole = 0;
    for (size_t p = 0; p < parts; ++p) {
        if (done[p].error != 0) return Error(os_error_text(done[p].error));
        whole += done[p].got;
        if (done[p].got < std::min(size, (p + 1) * per_part) - std::min(size, p * per_part)) break;  // a gap follows
    }
    return whole;
}

}  // namespace

Status read_file_into(const std::filesystem::path& path, std::string& out, std::uint64_t limit) {
    return read_file_into(path.c_str(), out, limit);
}

Status read_file_into(const char* path, std::string& out, std::uint64_t limit) {
    return read_file_into_at(AT_FDCWD, path, out, limit);
}

Status read_file_into_at(int dir_fd, const char* path, std::string& out, std::uint64_t limit) {
    auto file = open_within(path, limit, false, dir_fd);
    if (!file) {
        out.clear();
        return std::move(file).error();
    }
    const size_t cap = read_cap(limit);
    // What the buffer held before is read over, not cleared first: only
    // bytes it never had are filled in when it grows.
    out.resize(first_size(file->stated, cap));
    StringBuffer buffer{out};
    auto used = read_to_end(file->fd.get(), buffer, 0, cap, limit);
    if (!used) {
        out.clear();
        return std::move(used).error();
    }
    out.resize(*used);
    return {};
}

Result<FileBytes> read_file_bytes(const std::filesystem::path& path, std::uint64_t limit) {
    auto file = open_within(path.c_str(), limit);
    if (!file) return std::move(file).error();
    return read_open_file_bytes(file->fd.get(), file->stated, limit);
}

Result<FileBytes> read_open_file_bytes(int fd, std::uint64_t stated, std::uint64_t limit) {
    if (stated > limit) return too_large(stated, limit);
    const size_t cap = read_cap(limit);
    RawBuffer buffer;
    buffer.grow(first_size(stated, cap), 0);
    size_t used = 0;
    bool to_end = true;
    if (stated >= kPartedReadFrom) {
        auto whole = read_parts(fd, buffer.data(), static_cast<size_t>(stated));
        if (!whole) return std::move(whole).error();
        used = *whole;
        // A gap: the file shrank meanwhile, and what came before the gap is
        // the file. Otherwise reading on from there finds the end, or what
        // was added meanwhile.
        if (used < stated)
            to_end = false;
        else if (::lseek(fd, static_cast<off_t>(stated), SEEK_SET) < 0)
            return Error(os_error_text(errno));
    }
    if (to_end) {
        auto total = read_to_end(fd, buffer, used, cap, limit);
        if (!total) return std::move(total).error();
        used = *total;
    }
    FileBytes out;
    out.data_ = std::move(buffer.bytes);
    out.size_ = used;
    return out;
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

namespace {
std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Creates or truncates `temp`, writes `data` and flushes it to disk; `touched`
// tells whether the file was opened (and so holds something of ours).
Status write_flushed(const std::filesystem::path& temp, std::string_view data, unsigned mode, bool& touched) {
    touched = false;
    // O_NOFOLLOW: a planted link at the temporary name is never written through.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return Error(os_error_text(errno));
    touched = true;
    Status st;
    if (::fchmod(fd, mode) != 0) st = Error(os_error_text(errno));
    if (st.ok()) st = write_all(fd, data);
    if (st.ok() && ::fsync(fd) != 0) st = Error(os_error_text(errno));
    if (::close(fd) != 0 && st.ok()) st = Error(os_error_text(errno));
    return st;
}
}  // namespace

Status write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view data, unsigned mode) {
    bool touched = false;
    if (auto st = write_flushed(temp, data, mode, touched); !st.ok()) return st;
    if (::rename(temp.c_str(), target.c_str()) != 0) return Error(os_error_text(errno));
    // The rename lives in the directory: until the directory is on disk too,
    // a power cut can bring back the old file (or none).
    return sync_directory(parent_or_dot(target));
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

namespace {

bool something_at(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Keeps the current `target` under a backup name that is free: a hard link,
// or, on a file system without hard links, the target itself moved there
// (`moved` is then set and the target is absent until the new file arrives).
// Names in `taken` (the change's own files) are never used.
Result<std::filesystem::path> keep_backup(const std::filesystem::path& target, bool& moved,
                                          const std::vector<std::string>& taken) {
    moved = false;
    for (int n = 0; n < 1000; ++n) {
        std::filesystem::path backup = target;
        backup += n == 0 ? std::string(".old") : ".old." + std::to_string(n);
        if (std::find(taken.begin(), taken.end(), backup.lexically_normal().string()) != taken.end()) continue;
        if (::link(target.c_str(), backup.c_str()) == 0) return backup;
        const int err = errno;
        if (err == EEXIST) continue;
        if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK && err != EXDEV)
            return Error(os_error_text(err));
        if (something_at(backup)) continue;
        if (::rename(target.c_str(), backup.c_str()) != 0) return Error(os_error_text(errno));
        moved = true;
        return backup;
    }
    return Error("no free backup name beside " + display_path(target));
}

}  // namespace

std::optional<ReplaceFailure> replace_files_together(const std::vector<FileReplacement>& files) {
    // Two files of one change under one name would overwrite each other.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (const auto* path : {&files[i].target, &files[i].temp}) {
            std::string name = path->lexically_normal().string();
            if (std::find(names.begin(), names.end(), name) != names.end())
                return ReplaceFailure{i, ReplaceStep::Write, *path,
                                      Error("the name " + display_path(*path) + " is used twice in one change")};
            names.push_back(std::move(name));
        }
    }

    // The directories to flush, each once, with the first file that lies in it.
    std::vector<std::pair<std::filesystem::path, std::size_t>> dirs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto dir = parent_or_dot(files[i].target);
        if (std::none_of(dirs.begin(), dirs.end(), [&](const auto& d) { return d.first == dir; }))
            dirs.emplace_back(dir, i);
    }

    // 1. Every new content in its temporary, flushed.
    for (std::size_t i = 0; i < files.size(); ++i) {
        bool touched = false;
        if (auto st = write_flushed(files[i].temp, files[i].data, files[i].mode, touched); !st.ok()) {
            for (std::size_t j = 0; j < i; ++j) ::unlink(files[j].temp.c_str());
            if (touched) ::unlink(files[i].temp.c_str());
            return ReplaceFailure{i, ReplaceStep::Write, files[i].temp, std::move(st).error()};
        }
    }

    // 2. Each temporary over its target, the old target kept as a backup.
    struct Placed {
        bool had_old = false;
        std::filesystem::path backup;
    };
    std::vector<Placed> placed;
    // Puts every placed target back as it was and removes the temporaries;
    // says where an old file stayed when it could not be put back.
    auto undo = [&]() {
        std::string note;
        for (std::size_t k = placed.size(); k-- > 0;) {
            const auto& target = files[k].target;
            if (!placed[k].had_old) {
                if (::unlink(target.c_str()) != 0 && errno != ENOENT)
                    note += "; the new " + display_path(target) + " could not be removed (" + os_error_text(errno) + ")";
            } else if (::rename(placed[k].backup.c_str(), target.c_str()) != 0) {
                note += "; the previous " + display_path(target) + " could not be put back (" +
                        os_error_text(errno) + ") and is kept as " + display_path(placed[k].backup);
            }
        }
        for (const auto& f : files) ::unlink(f.temp.c_str());
        for (const auto& d : dirs) (void)sync_directory(d.first);
        return note;
    };
    auto fail = [&](std::size_t i, ReplaceStep step, const std::filesystem::path& path, const std::string& text) {
        return ReplaceFailure{i, step, path, Error(text + undo())};
    };

    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        Placed p;
        struct stat st{};
        p.had_old = ::lstat(f.target.c_str(), &st) == 0;
        if (!p.had_old && errno != ENOENT) return fail(i, ReplaceStep::Replace, f.target, os_error_text(errno));
        if (p.had_old && S_ISDIR(st.st_mode)) return fail(i, ReplaceStep::Replace, f.target, os_error_text(EISDIR));
        bool moved = false;
        if (p.had_old) {
            auto backup = keep_backup(f.target, moved, names);
            if (!backup) return fail(i, ReplaceStep::Replace, f.target, backup.error().message());
            p.backup = std::move(*backup);
        }
        if (::rename(f.temp.c_str(), f.target.c_str()) != 0) {
            std::string text = os_error_text(errno);
            if (p.had_old && moved) {
                if (::rename(p.backup.c_str(), f.target.c_str()) != 0)
                    text += "; the previous " + display_path(f.target) + " could not be put back (" +
                            os_error_text(errno) + ") and is kept as " + display_path(p.backup);
            } else if (p.had_old) {
                ::unlink(p.backup.c_str());
            }
            return fail(i, ReplaceStep::Replace, f.target, text);
        }
        placed.push_back(std::move(p));
    }

    // 3. The renames on disk; until then a power cut could undo some of them.
    for (const auto& [dir, first] : dirs)
        if (auto st = sync_directory(dir); !st.ok()) return fail(first, ReplaceStep::Sync, dir, st.error().message());

    // 4. The change is made: the old files go. (Their removal is not flushed:
    // after a power cut a backup may be back, beside the new file.)
    for (const auto& p : placed)
        if (p.had_old) ::unlink(p.backup.c_str());
    return std::nullopt;
}

Result<std::vector<std::filesystem::path>> create_directories_noting(const std::filesystem::path& dir) {
    std::filesystem::path path = dir.lexically_normal();
    if (!path.empty() && !path.has_filename()) path = path.parent_path();  // a trailing separator
    std::vector<std::filesystem::path> missing;  // innermost first
    for (std::filesystem::path p = path; !p.empty();) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Error(os_error_text(ENOTDIR));
            break;
        }
        if (errno != ENOENT) return Error(os_error_text(errno));
        missing.push_back(p);
        if (!p.has_parent_path() || p.parent_path() == p) break;
        p = p.parent_path();
    }
    std::vector<std::filesystem::path> created;  // outermost first
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            const int err = errno;
            struct stat st{};
            if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made meanwhile
            remove_created_directories(created);
            return Error(os_error_text(err));
        }
        created.push_back(*it);
    }
    // Each new name on disk in its parent, so a file later written below
    // cannot outlive a power cut without the directory that holds it.
    for (const auto& d : created) {
        if (auto st = sync_directory(parent_or_dot(d)); !st.ok()) {
            remove_created_directories(created);
            return std::move(st).error();
        }
    }
    return created;
}

void remove_created_directories(const std::vector<std::filesystem::path>& created) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
}

}  // namespace support

namespace support {

Result<std::filesystem::path> write_target(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) return at;
        std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec) return at;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return Error(os_error_text(ELOOP));
}

std::filesystem::path process_tmp_sibling(const std::filesystem::path& target) {
    constexpr std::size_t kNameMax = 255;
    const std::string suffix = "." + std::to_string(::getpid()) + ".tmp";
    std::string name = target.filename().native();
    if (name.size() + suffix.size() > kNameMax) name.resize(kNameMax - suffix.size());
    return target.parent_path() / (name + suffix);
}

namespace {
// Removes a temporary of ours that a failed write left (a regular file only).
void remove_temporary(const std::filesystem::path& temp) {
    struct stat st{};
    if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(temp.c_str());
}
}  // namespace

Status replace_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    auto target = write_target(path);
    if (!target) return std::move(target).error();
    struct stat st{};
    if (::stat(target->c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
        // A plain write opens the file for writing; the rename alone would not ask.
        if (::access(target->c_str(), W_OK) != 0) return Error(os_error_text(errno));
        mode = st.st_mode & 07777;
    }
    const std::filesystem::path temp = process_tmp_sibling(*target);
    auto written = write_file_atomic(*target, temp, data, mode);
    if (!written) remove_temporary(temp);
    return written;
}

Result<bool> create_file_atomic(const std::filesystem::path& target, std::string_view data, unsigned mode) {
    const std::filesystem::path temp = process_tmp_sibling(target);
    bool touched = false;
    if (auto st = write_flushed(temp, data, mode, touched); !st.ok()) {
        if (touched) remove_temporary(temp);
        return std::move(st).error();
    }
    int err = 0;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
        // A file system without the no-replace rename: a hard link is refused
        // the same way when the name is taken.
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
            err = ::link(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
            if (err == 0) ::unlink(temp.c_str());
        }
    }
    if (err != 0) {
        remove_temporary(temp);
        if (err == EEXIST) return false;
        return Error(os_error_text(err));
    }
    if (auto synced = sync_directory(parent_or_dot(target)); !synced.ok()) return std::move(synced).error();
    return true;
}

}  // namespace support
