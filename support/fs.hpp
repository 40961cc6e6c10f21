// File helpers: bounded whole-file reads, and writes that never leave a
// target half-written (data goes to a caller-named temporary sibling first,
// is flushed, then renamed over the target).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace support {

// The largest file `read_file` takes by default (64 MiB), and the limit for
// a WebAssembly module held in memory (256 MiB).
inline constexpr std::uint64_t kReadLimit = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kModuleReadLimit = std::uint64_t{256} << 20;

// An open file descriptor, closed when the holder goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens a file for reading when it is a regular file after following links.
// A FIFO, device or socket is refused with "not a regular file" without
// waiting for a writer; a directory gives the system's "Is a directory (os
// error 21)". Other failures are the system's text.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Reads a whole regular file (links followed) of at most `limit` bytes, in
// chunks, so neither an endless special file nor one that grows while it is
// read can exhaust memory. Errors: the system's text ("No such file or
// directory (os error 2)"), "not a regular file", or "file is too large
// (N bytes; the limit is L bytes)"; callers add their context
// ("failed to read {}").
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit = kReadLimit);

// The same read into `out`, whose storage is reused (for readers of many
// files in a row); `out` is empty after a failure.
Status read_file_into(const std::filesystem::path& path, std::string& out, std::uint64_t limit = kReadLimit);
// The same for a path given as a NUL-terminated text (no path object made),
// and for one relative to the directory open as `dir_fd` (for readers of
// many files in few directories: the system looks up one name, not the
// whole path).
Status read_file_into(const char* path, std::string& out, std::uint64_t limit = kReadLimit);
Status read_file_into_at(int dir_fd, const char* path, std::string& out, std::uint64_t limit = kReadLimit);

// A whole file's bytes in storage that is never zero-filled first: the
// reads write straight into it, and only the bytes they delivered are in
// view (a file that shrinks while it is read gives what was read). For
// large files, where clearing the storage before the read would cost as
// much as the read itself. Move-only; moving never moves the bytes.
class FileBytes {
public:
    FileBytes() = default;
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_.get(), size_}; }
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(data_.get()), size_};
    }

private:
    friend Result<FileBytes> read_open_file_bytes(int, std::uint64_t, std::uint64_t);
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// `read_file` into a FileBytes: the same checks, limit and errors. A large
// file is read in several parts side by side.
Result<FileBytes> read_file_bytes(const std::filesystem::path& path, std::uint64_t limit = kReadLimit);

// The reading that `read_file_bytes` does once the file is open and the
// system has stated its size: `fd` read from its start to its end, for a
// file stated to hold `stated` bytes (at most `limit`). By the time it is
// read the file may hold fewer bytes (the result holds what was read) or
// more (read on, within `limit`). Open to tests of files that change size.
Result<FileBytes> read_open_file_bytes(int fd, std::uint64_t stated, std::uint64_t limit);

// Writes `data` to `temp`, flushes it to disk, renames it over `target` and
// flushes the directory, so a write answered as done survives a power cut.
// `temp` must be in the same directory as `target`. On failure before the
// rename the target is untouched; a temporary left by a failed write is not
// removed. A failure to flush the directory is reported although the target
// already holds the new data. `mode` is the permission of a newly created
// temporary (for secrets: 0600).
Status write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view data, unsigned mode = 0644);

// Flushes a directory's entries (names created, renamed or removed) to disk.
Status sync_directory(const std::filesystem::path& dir);

// One file of a change that `replace_files_together` makes as a whole.
struct FileReplacement {
    std::filesystem::path target;
    std::filesystem::path temp;  // sibling of `target` where the new content goes first
    std::string_view data;       // must outlive the call
    unsigned mode = 0644;        // permission of the new file
};

enum class ReplaceStep {
    Write,    // writing or flushing the temporary (`path`: the temporary)
    Replace,  // putting the temporary in the target's place (`path`: the target)
    Sync,     // flushing a directory after all were in place (`path`: the directory)
    Journal,  // writing or flushing the journal (`path`: the journal; `file` is 0)
};

struct ReplaceFailure {
    std::size_t file = 0;  // which file of the change (for Sync: the first in that directory)
    ReplaceStep step = ReplaceStep::Write;
    std::filesystem::path path;
    Error error;  // the system's text (and, should undoing fail too, where the old file was kept)
};

// The name of the journal a store keeps beside its files while it replaces
// several of them together (`replace_files_together`).
inline constexpr const char* kReplaceJournalName = ".kq-journal";

// Replaces several files as one change: afterwards either every target holds
// its new data, or (on failure) every target is as it was - same content,
// absent when it was absent - and no temporary, backup or journal is left.
//
// The change is recorded in `journal` first (a file that must not exist; the
// targets and temporaries must lie in its directory or below it, each
// temporary in its target's directory with a name ending in ".tmp"): which
// files change, through which temporaries, and where the current targets are
// kept meanwhile (a hard link "<name>.old", or ".old.N" when that is taken).
// The journal is flushed with its directory, then every new content is
// written to its temporary and flushed, and the journal marked as committed.
// Then, file by file, the current target is kept under its backup name and
// the temporary renamed over it; once all are in place the directories are
// flushed, and the backups and the journal removed. A failure at any step
// puts the backups back over the targets already replaced (a target that was
// new is removed) and removes the temporaries and the journal.
//
// The process may be killed (or the machine stop) at any point: the journal
// then stays, and `finish_interrupted_replacement` brings the files to one
// whole state. While the change runs its journal is locked (flock), so a
// finisher in another process waits for it instead of undoing it under its
// feet. Targets and temporaries must all be distinct; directories must exist.
std::optional<ReplaceFailure> replace_files_together(const std::vector<FileReplacement>& files,
                                                     const std::filesystem::path& journal);

// Finishes a change that `replace_files_together` recorded in `journal` and
// did not complete (the process was killed, or undoing a failure failed):
// after it every target holds either all its new data (when every temporary
// had been written and flushed, the rest of the renames are made) or all its
// old data (the backups are put back), and no temporary, backup or journal
// of that change is left. Nothing to do without a journal. Waits while the
// change is still under way in another process. Every path in the journal
// must lie below the journal's directory (without a link among the
// directories on the way) and follow the naming above; a journal that breaks
// these rules, or cannot be read, is left alone with the files it names, and
// the error says so. A step that fails leaves the journal for the next try.
Status finish_interrupted_replacement(const std::filesystem::path& journal);

// Creates `dir` with its missing parents and returns the directories it
// created, outermost first, each flushed into its parent; remove them again
// with `remove_created_directories` when the change they were made for fails.
// The error is the system's text.
Result<std::vector<std::filesystem::path>> create_directories_noting(const std::filesystem::path& dir);

// Removes the directories `create_directories_noting` made, innermost first,
// each only when it is empty; failures are ignored.
void remove_created_directories(const std::vector<std::filesystem::path>& created);

// An exclusive lock (flock) on a directory, held while the object lives:
// a store takes it around each read-change-write of its files, so two
// processes changing one store at once take turns instead of one of them
// losing the other's change or failing on its journal.
class DirectoryLock {
public:
    // Creates `dir` with its missing parents when absent, then locks it,
    // waiting while another process holds it. A directory removed or
    // replaced meanwhile (by a holder whose change failed) is made and
    // locked afresh. Where the file system keeps no such locks (or the
    // directory cannot be opened for reading) the object holds none and the
    // caller goes on as without one. The error is the system's text.
    static Result<DirectoryLock> acquire(const std::filesystem::path& dir);

    DirectoryLock(DirectoryLock&&) noexcept = default;
    DirectoryLock& operator=(DirectoryLock&&) noexcept = default;

    // Removes the directories `acquire` created, when they are empty; for a
    // change that failed. Done while the lock is still held, so a process
    // waiting for it finds the directory gone and makes it again.
    void remove_created_directories() const;

private:
    DirectoryLock() = default;
    UniqueFd fd_;
    std::vector<std::filesystem::path> created_;
};

// The temporary sibling that the kernel uses: the file name with ".tmp" appended.
std::filesystem::path tmp_sibling(const std::filesystem::path& target);

// Writes a file directly (create or truncate).
Status write_file(const std::filesystem::path& path, std::string_view data);

// The sub-directories of `dir` (links to directories count), sorted by the bytes
// of their names; entries that cannot be read are dropped. The error is the
// system's text for a directory that cannot be listed.
Result<std::vector<std::filesystem::path>> sorted_subdirectories(const std::filesystem::path& dir);

// Whether anything exists at `path` (links followed): a query of its metadata succeeds.
bool path_exists(const std::filesystem::path& path);

// Whether there is an entry at `path` itself, of whatever kind: a link counts
// (dangling or not) and is not followed. For markers such as a plugin's
// `.disabled`, created with `create_file_exclusive` and removed with unlink.
bool entry_exists(const std::filesystem::path& path);

// The directory holding `path`: its parent, or "." when it names no directory.
std::filesystem::path parent_or_dot(const std::filesystem::path& path);

// A path as UTF-8 text for messages and reports (bytes that are not UTF-8 become U+FFFD).
std::string display_path(const std::filesystem::path& path);

// The platform's file copy over an existing target. A source that is not a
// regular file (a directory, say) is named as such instead of the bare
// "Invalid argument" the copy would give; links are read through.
Status copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether `path` is `dir` itself or lies below it, component by component
// (both should already be resolved).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// "<strerror text> (os error N)", the form the system's messages use.
std::string os_error_text(int err);

}  // namespace support

namespace support {

// Creates a new file holding `data`, never following a link and never
// touching anything already at `path`: false when something exists there
// (a file, a directory, a link, dangling or not). A write that fails after
// the file was created removes it again.
Result<bool> create_file_exclusive(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// The file a plain write to `path` lands in: a link (a chain of links, one
// that dangles) leads to the file it names; anything else is `path` itself.
// The error is the system's text for a loop of links.
Result<std::filesystem::path> write_target(const std::filesystem::path& path);

// A temporary sibling of `target` that belongs to this process:
// "<name>.<pid>.tmp", the name cut short when the whole would be longer than
// a file name may be (255 bytes).
std::filesystem::path process_tmp_sibling(const std::filesystem::path& target);

// Replaces the content of the file `path` names the way a plain write does -
// through links to the file they name (`write_target`); a directory, or an
// existing file this process may not write, refused with the system's text;
// an existing file keeps its permission bits, a new one gets `mode` - but
// whole or not at all: the data goes to `process_tmp_sibling` of that file,
// is flushed and renamed over it (`write_file_atomic`). A failure or a kill
// leaves the old content whole; a failed write removes its temporary. The
// directory must be writable.
Status replace_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// Creates `target` holding `data`, never touching anything already there (a
// file, a directory, a link, dangling or not: the answer is then false), and
// never leaving it empty or half-written: the data goes to
// `process_tmp_sibling`, is flushed, and is moved to `target` only if that
// name is free (a rename that does not replace, or a hard link). A failure or
// a kill leaves no file at `target` or a whole one; a failed write removes
// its temporary. A failure to flush the directory afterwards is reported
// although the file is in place.
Result<bool> create_file_atomic(const std::filesystem::path& target, std::string_view data, unsigned mode = 0644);

}  // namespace support
