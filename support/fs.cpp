#include "support/fs.hpp"

#include "support/parallel.hpp"
#include "support/utf8.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

namespace {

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

bool entry_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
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

namespace fs = std::filesystem;

// ---- The journal of a change of several files ----------------------------
//
// "kq-replace-journal 1\n", then fields each ended by a NUL byte: for every
// file "file", its target, its temporary and its backup (empty when the
// target did not exist), all relative to the journal's directory; then
// "ready": the listing is whole. Appended later: "commit" once every
// temporary is written and flushed, and "abort" (after a NUL that ends
// whatever a failed append left) when a failure is being undone.

constexpr std::string_view kJournalMagic = "kq-replace-journal 1\n";
constexpr std::string_view kCommitRecord{"commit\0", 7};
constexpr std::string_view kAbortRecord{"\0abort\0", 7};
constexpr std::uint64_t kJournalLimit = std::uint64_t{1} << 20;

struct JournalEntry {
    std::string target, temp, backup;
};

struct JournalText {
    std::vector<JournalEntry> files;
    bool ready = false;   // the listing is whole
    bool commit = false;  // every temporary was written and flushed
    bool abort = false;   // the change is being undone
};

std::string journal_listing(const std::vector<JournalEntry>& files) {
    std::string out(kJournalMagic);
    for (const auto& f : files) {
        for (const std::string_view field : {std::string_view("file"), std::string_view(f.target),
                                             std::string_view(f.temp), std::string_view(f.backup)}) {
            out += field;
            out += '\0';
        }
    }
    out += "ready";
    out += '\0';
    return out;
}

// Nothing when the text is not a journal of ours. A journal cut short while
// its listing was written reads as not ready.
std::optional<JournalText> parse_journal(std::string_view text) {
    JournalText out;
    if (text.size() < kJournalMagic.size()) {
        if (kJournalMagic.substr(0, text.size()) == text) return out;
        return std::nullopt;
    }
    if (text.substr(0, kJournalMagic.size()) != kJournalMagic) return std::nullopt;
    text.remove_prefix(kJournalMagic.size());
    std::vector<std::string_view> fields;  // a last field without its NUL was cut short: it counts for nothing
    for (std::size_t nul; (nul = text.find('\0')) != std::string_view::npos; text.remove_prefix(nul + 1))
        fields.push_back(text.substr(0, nul));
    std::size_t i = 0;
    while (i < fields.size() && !out.ready) {
        if (fields[i] == "ready") {
            out.ready = true;
        } else if (fields[i] == "file") {
            if (fields.size() - i < 4) return out;
            out.files.push_back({std::string(fields[i + 1]), std::string(fields[i + 2]), std::string(fields[i + 3])});
            i += 3;
        } else {
            return std::nullopt;
        }
        ++i;
    }
    // After the listing: "commit" first when the change was committed; an
    // "abort" anywhere. Empty fields and a commit cut short count for nothing.
    bool first = true;
    for (; i < fields.size(); ++i) {
        if (fields[i].empty()) continue;
        if (first && fields[i] == "commit") out.commit = true;
        if (fields[i] == "abort") out.abort = true;
        first = false;
    }
    return out;
}

std::string_view parent_part(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string_view name_part(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// A path below a directory, relative to it: no empty, "." or ".." component.
bool plain_relative(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    for (std::size_t i = 0; i <= rel.size();) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        const auto part = rel.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return false;
        i = j + 1;
    }
    return true;
}

// "<target>.old" or "<target>.old.<digits>".
bool is_backup_name(std::string_view target, std::string_view name) {
    if (name.substr(0, target.size()) != target) return false;
    const auto rest = name.substr(target.size());
    if (rest == ".old") return true;
    if (rest.size() <= 5 || rest.substr(0, 5) != ".old.") return false;
    return std::all_of(rest.begin() + 5, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why a journal's listing cannot be acted on; empty when it can. Each file
// lies below the journal's directory, its temporary a ".tmp" file beside it
// and its backup named after it, and no name is listed twice.
std::string listing_problem(const std::vector<JournalEntry>& files) {
    std::vector<std::string_view> seen;
    for (const auto& f : files) {
        if (!plain_relative(f.target) || !plain_relative(f.temp) || (!f.backup.empty() && !plain_relative(f.backup)))
            return "it names a file that does not lie below its directory";
        const auto temp_name = name_part(f.temp);
        if (parent_part(f.temp) != parent_part(f.target) || temp_name.size() < 4 ||
            temp_name.substr(temp_name.size() - 4) != ".tmp")
            return "it names a temporary that is not a \".tmp\" file beside its target";
        if (!f.backup.empty() &&
            (parent_part(f.backup) != parent_part(f.target) || !is_backup_name(name_part(f.target), name_part(f.backup))))
            return "it names a backup that is not its target's name with \".old\"";
        for (const std::string* name : {&f.target, &f.temp, &f.backup}) {
            if (name->empty()) continue;
            if (std::find(seen.begin(), seen.end(), *name) != seen.end()) return "it names a file twice";
            seen.push_back(*name);
        }
    }
    return "";
}

// Whether the directories between `dir` and the file `rel` are directories
// of their own, not links (a missing one ends the walk: nothing lies below it).
bool no_link_on_the_way(const fs::path& dir, std::string_view rel) {
    fs::path path = dir;
    std::string_view rest = parent_part(rel);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        path /= std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// One file of a change as the process names it.
struct ChangeFile {
    fs::path target, temp, backup;  // `backup` empty: the target did not exist
};

struct Change {
    std::vector<ChangeFile> files;
    std::vector<fs::path> dirs;  // the targets' directories, each once
};

void note_directories(Change& change) {
    for (const auto& f : change.files) {
        auto dir = parent_or_dot(f.target);
        if (std::find(change.dirs.begin(), change.dirs.end(), dir) == change.dirs.end()) change.dirs.push_back(dir);
    }
}

// Puts the targets back as they were before the change and removes its
// temporaries: each backup renamed over its target and a target that did not
// exist removed (only when `touched`: the renames may have begun). `made`,
// when given, tells which backups this process made; otherwise a backup that
// exists counts. Says what could not be undone, each part after "; ".
std::string roll_back(const Change& change, bool touched, const std::vector<char>* made = nullptr) {
    std::string note;
    if (touched) {
        for (std::size_t k = change.files.size(); k-- > 0;) {
            const auto& f = change.files[k];
            if (f.backup.empty()) {
                if (::unlink(f.target.c_str()) != 0 && errno != ENOENT)
                    note += "; the new " + display_path(f.target) + " could not be removed (" + os_error_text(errno) + ")";
                continue;
            }
            if (made ? !(*made)[k] : !entry_exists(f.backup)) continue;  // the target was never touched
            if (::rename(f.backup.c_str(), f.target.c_str()) != 0) {
                note += "; the previous " + display_path(f.target) + " could not be put back (" +
                        os_error_text(errno) + ") and is kept as " + display_path(f.backup);
                continue;
            }
            // A backup linked to the very file still at the target stays
            // after the rename (both names are one file): remove it then.
            if (::unlink(f.backup.c_str()) != 0 && errno != ENOENT)
                note += "; " + display_path(f.backup) + " could not be removed (" + os_error_text(errno) + ")";
        }
    }
    for (const auto& f : change.files)
        if (::unlink(f.temp.c_str()) != 0 && errno != ENOENT)
            note += "; " + display_path(f.temp) + " could not be removed (" + os_error_text(errno) + ")";
    for (const auto& d : change.dirs) (void)sync_directory(d);
    return note;
}

// Makes the rest of a committed change: every temporary still there renamed
// over its target, the directories flushed, the backups removed.
Status roll_forward(const Change& change) {
    for (const auto& f : change.files) {
        struct stat st{};
        if (::lstat(f.temp.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // already in its place
            return Error(display_path(f.temp) + ": " + os_error_text(errno));
        }
        if (!S_ISREG(st.st_mode)) return Error(display_path(f.temp) + " is not a regular file");
        if (::rename(f.temp.c_str(), f.target.c_str()) != 0)
            return Error("renaming " + display_path(f.temp) + " to " + display_path(f.target) + ": " +
                         os_error_text(errno));
    }
    for (const auto& d : change.dirs)
        if (auto st = sync_directory(d); !st.ok())
            return Error("flushing directory " + display_path(d) + ": " + st.error().message());
    for (const auto& f : change.files)
        if (!f.backup.empty() && ::unlink(f.backup.c_str()) != 0 && errno != ENOENT)
            return Error("removing " + display_path(f.backup) + ": " + os_error_text(errno));
    return {};
}

// Locks `fd` exclusively (flock), waiting for another holder; 0, or the
// error number.
int lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// The directory a journal lies in, absolute, without a trailing separator.
Result<fs::path> journal_base(const fs::path& journal) {
    std::error_code ec;
    fs::path base = fs::absolute(parent_or_dot(journal), ec).lexically_normal();
    if (ec) return Error(os_error_text(ec.value()));
    if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
    return base;
}

}  // namespace

std::optional<ReplaceFailure> replace_files_together(const std::vector<FileReplacement>& files,
                                                     const fs::path& journal) {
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

    // Each file as the journal names it: relative to the journal's directory.
    auto base = journal_base(journal);
    if (!base) return ReplaceFailure{0, ReplaceStep::Journal, journal, std::move(base).error()};
    auto relative = [&](const fs::path& path) -> std::string {
        std::error_code ec;
        const fs::path abs = fs::absolute(path, ec);
        if (ec) return {};
        std::string rel = abs.lexically_normal().lexically_relative(*base).string();
        return plain_relative(rel) ? rel : std::string();
    };
    std::vector<JournalEntry> listing;
    Change change;
    for (std::size_t i = 0; i < files.size(); ++i) {
        JournalEntry entry{relative(files[i].target), relative(files[i].temp), {}};
        if (entry.target.empty() || entry.temp.empty())
            return ReplaceFailure{i, ReplaceStep::Write, files[i].target,
                                  Error(display_path(files[i].target) + " and its temporary must lie below " +
                                        display_path(parent_or_dot(journal)) + ", where the change is recorded")};
        listing.push_back(std::move(entry));
        change.files.push_back({files[i].target, files[i].temp, {}});
    }
    note_directories(change);

    // The current targets, and a free backup name for each.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& target = files[i].target;
        struct stat st{};
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return ReplaceFailure{i, ReplaceStep::Replace, target, Error(os_error_text(errno))};
        }
        if (S_ISDIR(st.st_mode)) return ReplaceFailure{i, ReplaceStep::Replace, target, Error(os_error_text(EISDIR))};
        for (int n = 0; n < 1000 && change.files[i].backup.empty(); ++n) {
            fs::path backup = target;
            backup += n == 0 ? std::string(".old") : ".old." + std::to_string(n);
            std::string name = backup.lexically_normal().string();
            if (std::find(names.begin(), names.end(), name) != names.end() || entry_exists(backup)) continue;
            names.push_back(std::move(name));
            change.files[i].backup = backup;
            listing[i].backup = listing[i].target + backup.string().substr(target.string().size());
        }
        if (change.files[i].backup.empty())
            return ReplaceFailure{i, ReplaceStep::Replace, target, Error("no free backup name beside " + display_path(target))};
    }
    if (auto why = listing_problem(listing); !why.empty())
        return ReplaceFailure{0, ReplaceStep::Journal, journal, Error("the change cannot be recorded: " + why)};

    // 1. The journal, locked while the change runs, on disk with its name.
    UniqueFd jfd(::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (jfd.get() < 0) {
        const int err = errno;
        if (err == EEXIST)
            return ReplaceFailure{0, ReplaceStep::Journal, journal,
                                  Error(display_path(journal) +
                                        " already exists: another change of these files is under way, or one was "
                                        "interrupted and is not finished")};
        return ReplaceFailure{0, ReplaceStep::Journal, journal, Error(os_error_text(err))};
    }
    auto journal_failure = [&](std::string text) {
        ::unlink(journal.c_str());
        return ReplaceFailure{0, ReplaceStep::Journal, journal, Error(std::move(text))};
    };
    if (int err = lock_exclusive(jfd.get())) return journal_failure(os_error_text(err));
    struct stat jst{};
    if (::fstat(jfd.get(), &jst) != 0) return journal_failure(os_error_text(errno));
    if (jst.st_nlink == 0)  // taken for an interrupted change's and removed by another process
        return ReplaceFailure{0, ReplaceStep::Journal, journal,
                              Error("another process removed the new journal " + display_path(journal))};
    if (auto st = write_all(jfd.get(), journal_listing(listing)); !st.ok()) return journal_failure(st.error().message());
    if (::fsync(jfd.get()) != 0) return journal_failure(os_error_text(errno));
    if (auto st = sync_directory(parent_or_dot(journal)); !st.ok()) return journal_failure(st.error().message());

    // 2. Every new content in its temporary, flushed.
    for (std::size_t i = 0; i < files.size(); ++i) {
        bool touched = false;
        if (auto st = write_flushed(files[i].temp, files[i].data, files[i].mode, touched); !st.ok()) {
            for (std::size_t j = 0; j < i; ++j) ::unlink(files[j].temp.c_str());
            if (touched) ::unlink(files[i].temp.c_str());
            ::unlink(journal.c_str());
            return ReplaceFailure{i, ReplaceStep::Write, files[i].temp, std::move(st).error()};
        }
    }

    // Undoes the change from here on: first the journal says so, so that a
    // process killed while undoing is not taken to have been making it.
    std::vector<char> made(files.size(), 0);
    auto abandon = [&]() {
        std::string note;
        const bool recorded = write_all(jfd.get(), kAbortRecord).ok() && ::fsync(jfd.get()) == 0;
        if (!recorded && ::unlink(journal.c_str()) != 0)
            note += "; the journal " + display_path(journal) + " could not be marked or removed (" +
                    os_error_text(errno) + ")";
        note += roll_back(change, true, &made);
        if (recorded) {
            if (note.empty())
                ::unlink(journal.c_str());
            else
                note += "; " + display_path(journal) + " keeps the change for the next run to undo";
        }
        return note;
    };
    auto fail = [&](std::size_t i, ReplaceStep step, const fs::path& path, const std::string& text) {
        return ReplaceFailure{i, step, path, Error(text + abandon())};
    };

    // 3. Committed: from here a change cut short is finished, not undone.
    if (auto st = write_all(jfd.get(), kCommitRecord); !st.ok())
        return fail(0, ReplaceStep::Journal, journal, st.error().message());
    if (::fsync(jfd.get()) != 0) return fail(0, ReplaceStep::Journal, journal, os_error_text(errno));

    // 4. Each temporary over its target, the old target kept as a backup.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = change.files[i];
        if (!f.backup.empty()) {
            if (::link(f.target.c_str(), f.backup.c_str()) == 0) {
                made[i] = 1;
            } else {
                const int err = errno;
                // A file system without hard links: the target itself moves
                // aside (and is absent until the new file arrives).
                if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK && err != EXDEV)
                    return fail(i, ReplaceStep::Replace, f.target, os_error_text(err));
                if (entry_exists(f.backup)) return fail(i, ReplaceStep::Replace, f.target, os_error_text(EEXIST));
                if (::rename(f.target.c_str(), f.backup.c_str()) != 0)
                    return fail(i, ReplaceStep::Replace, f.target, os_error_text(errno));
                made[i] = 1;
            }
        }
        if (::rename(f.temp.c_str(), f.target.c_str()) != 0)
            return fail(i, ReplaceStep::Replace, f.target, os_error_text(errno));
    }

    // 5. The renames on disk; until then a power cut could undo some of them.
    for (const auto& dir : change.dirs) {
        if (auto st = sync_directory(dir); !st.ok()) {
            std::size_t first = 0;
            while (parent_or_dot(files[first].target) != dir) ++first;
            return fail(first, ReplaceStep::Sync, dir, st.error().message());
        }
    }

    // 6. The change is made: the old files go, then the journal. A backup
    // that stays keeps the journal, whose finishing removes it.
    bool all_gone = true;
    for (const auto& f : change.files)
        if (!f.backup.empty() && ::unlink(f.backup.c_str()) != 0 && errno != ENOENT) all_gone = false;
    if (all_gone) ::unlink(journal.c_str());
    return std::nullopt;
}

Status finish_interrupted_replacement(const fs::path& journal) {
    const std::string where = display_path(journal);
    auto refuse = [&](const std::string& why) {
        return Error("cannot finish the change recorded in " + where + ": " + why +
                     "; it and the files it names were left as they are");
    };
    UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        if (errno == ELOOP) return refuse("it is a link");
        return Error("cannot open " + where + ": " + os_error_text(errno));
    }
    // A change still under way in another process holds the lock: wait for it.
    if (int err = lock_exclusive(fd.get())) return Error("cannot lock " + where + ": " + os_error_text(err));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Error("cannot open " + where + ": " + os_error_text(errno));
    if (st.st_nlink == 0) return {};  // finished meanwhile by the process that made it
    if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
    auto bytes = read_open_file_bytes(fd.get(), static_cast<std::uint64_t>(st.st_size), kJournalLimit);
    if (!bytes) return Error("cannot read " + where + ": " + bytes.error().message());
    auto text = parse_journal(bytes->view());
    if (!text) return refuse("it is not a journal of a change of files");

    const fs::path dir = parent_or_dot(journal);
    auto remove_journal = [&]() -> Status {
        if (::unlink(journal.c_str()) != 0 && errno != ENOENT)
            return Error("cannot remove " + where + ": " + os_error_text(errno));
        (void)sync_directory(dir);
        return {};
    };
    // Cut short while the listing was written: nothing else was done yet.
    if (!text->ready) return remove_journal();
    if (auto why = listing_problem(text->files); !why.empty()) return refuse(why);
    Change change;
    for (const auto& f : text->files) {
        for (const std::string* rel : {&f.target, &f.temp, &f.backup})
            if (!rel->empty() && !no_link_on_the_way(dir, *rel))
                return refuse("a directory on the way to a file it names is a link");
        change.files.push_back({dir / f.target, dir / f.temp, f.backup.empty() ? fs::path() : dir / f.backup});
    }
    note_directories(change);

    if (text->commit && !text->abort) {
        if (auto done = roll_forward(change); !done.ok())
            return Error("cannot finish the change recorded in " + where + ": " + done.error().message() +
                         "; the journal stays for the next try");
        return remove_journal();
    }
    std::string note = roll_back(change, text->commit);
    if (!note.empty())
        return Error("cannot undo the change recorded in " + where + ": " + note.substr(2) +
                     "; the journal stays for the next try");
    return remove_journal();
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

Result<DirectoryLock> DirectoryLock::acquire(const std::filesystem::path& dir) {
    for (;;) {
        auto created = create_directories_noting(dir);
        if (!created) return std::move(created).error();
        DirectoryLock lock;
        lock.created_ = std::move(*created);
        // Any failure from here on takes back the directories just made.
        auto fail = [&lock](int err) -> Result<DirectoryLock> {
            lock.remove_created_directories();
            return Error(os_error_text(err));
        };
        lock.fd_ = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (lock.fd_.get() < 0) {
            if (errno == ENOENT) continue;  // removed before it could be opened
            if (errno == EACCES) return lock;  // cannot be opened to lock: as without one
            return fail(errno);
        }
        if (int err = lock_exclusive(lock.fd_.get())) {
            if (err == ENOLCK || err == EOPNOTSUPP || err == EBADF || err == EINVAL) {
                lock.fd_ = UniqueFd();
                return lock;  // no locks on this file system: as without one
            }
            return fail(err);
        }
        // The directory the name leads to now must be the one locked; one
        // removed or replaced meanwhile is made and locked afresh.
        struct stat held{}, named{};
        if (::fstat(lock.fd_.get(), &held) != 0) return fail(errno);
        if (::stat(dir.c_str(), &named) == 0) {
            if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return lock;
        } else if (errno != ENOENT) {
            return fail(errno);
        }
    }
}

void DirectoryLock::remove_created_directories() const { support::remove_created_directories(created_); }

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
