// A recursive directory walker: depth first, the entries of each directory
// in ascending byte order of their names (so whole paths come out sorted
// component by component), with per-entry errors as values. Each directory
// (device and inode) is listed at most once per walk: where links lead to
// one directory along several paths, the first path in walk order is the
// one walked, and the others are passed over as a loop is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace support {

// A directory (or any file) as the system knows it: its device and inode.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};
struct FileIdHash {
    size_t operator()(const FileId& id) const noexcept {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(id.dev));
    }
};

struct WalkOptions {
    // Follow symbolic links to files and directories. A directory the walk
    // has listed already (same device and inode) - one it is inside, as
    // with a link back up the tree, or one met before along another path -
    // is reported with `already_listed` set and not descended into again.
    bool follow_links = false;
    // Pass over directories whose name starts with "." (neither reported nor entered).
    bool skip_hidden_dirs = false;
    // Read the size of every file. When false, an entry that the directory
    // listing already gives as a regular file is reported as one without
    // asking for its metadata (its `size` stays 0), which spares a system
    // call per file on large trees.
    bool file_sizes = true;
};

enum class WalkType { File, Directory, Symlink, Other, Unknown };

struct WalkEntry {
    std::filesystem::path path;      // the root joined with `relative`
    std::filesystem::path relative;  // below the root, never empty
    int depth = 1;                   // 1 for the root's own entries
    // With follow_links, the type of the link's target; otherwise a link is
    // Symlink. Unknown when the metadata could not be read (see `error`).
    WalkType type = WalkType::Unknown;
    bool is_link = false;            // the entry itself is a symbolic link
    bool already_listed = false;     // a directory listed before in this walk (a loop, or another path to it)
    std::uint64_t size = 0;          // bytes, for files
    // The metadata could not be read, or (for a directory) it could not be
    // listed: the system's text. The walk goes on with the next entry.
    std::optional<Error> error;
};

class DirectoryWalker {
public:
    // Fails with the system's text when `root` cannot be listed.
    static Result<DirectoryWalker> open(const std::filesystem::path& root, WalkOptions options = {});

    // The next entry, or nothing at the end. A directory comes before its contents.
    std::optional<WalkEntry> next();
    // Leaves out the contents of the directory that `next` returned last.
    void skip_directory();

private:
    struct Listed {
        std::string name;
        unsigned char type;  // as the listing gave it (DT_*)
    };
    struct Frame {
        std::filesystem::path dir;
        std::filesystem::path relative;
        std::vector<Listed> entries;  // in byte order of their names
        size_t index = 0;
    };
    DirectoryWalker() = default;
    static Result<std::vector<Listed>> list(const std::filesystem::path& dir);

    WalkOptions options_;
    std::vector<Frame> stack_;
    std::unordered_set<FileId, FileIdHash> listed_;  // every directory this walk has listed (or tried to)
    std::optional<Frame> pending_;  // the contents of the directory returned last
};

// Every entry below `root` in walk order (for small trees and tests).
Result<std::vector<WalkEntry>> walk_all(const std::filesystem::path& root, WalkOptions options = {});

}  // namespace support
