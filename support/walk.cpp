/*
 * Walks a directory tree depth first, handing out one entry per call of next. open reads the
 * root's listing into the first frame of stack_, and next takes entries from the top frame. The
 * listing of a directory just returned waits in pending_ until the following call, which gives the
 * caller the chance to drop it with skip_directory. listed_ remembers directories by device and
 * inode, so none is listed twice in a walk.
 */
#include "support/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "support/fs.hpp"

namespace support {

namespace {

// Lets the unique_ptr in list close the directory on every return, a read error included.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// A directory's entries in byte order of their names, each with the type the
// listing gives (DT_UNKNOWN where the file system gives none).
Result<std::vector<DirectoryWalker::Listed>> DirectoryWalker::list(const std::filesystem::path& dir) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return Error(os_error_text(errno));
    std::vector<Listed> entries;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells the two apart.
        errno = 0;
        struct dirent* ent = ::readdir(d.get());
        if (ent == nullptr) {
            if (errno != 0) return Error(os_error_text(errno));
            break;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), ent->d_type});
    }
    // readdir promises no order; sorting makes the walk of an unchanged tree repeatable.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

namespace {

WalkType type_of(mode_t mode) {
    if (S_ISREG(mode)) return WalkType::File;
    if (S_ISDIR(mode)) return WalkType::Directory;
    if (S_ISLNK(mode)) return WalkType::Symlink;
    return WalkType::Other;
}

}  // namespace

Result<DirectoryWalker> DirectoryWalker::open(const std::filesystem::path& root, WalkOptions options) {
    struct stat st{};
    // stat follows links, so the root may itself be a link to a directory, whatever follow_links
    // says.
    if (::stat(root.c_str(), &st) != 0) return Error(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return Error(os_error_text(ENOTDIR));
    auto names = list(root);
    if (!names) return std::move(names).error();
    DirectoryWalker walker;
    walker.options_ = options;
    walker.stack_.push_back(Frame{root, {}, std::move(*names), 0});
    walker.listed_.insert(FileId{st.st_dev, st.st_ino});
    return walker;
}

// Has an effect only between the call of next that returned a directory and the one after it. The
// directory stays in listed_, so another link to it is not listed either.
void DirectoryWalker::skip_directory() { pending_.reset(); }

std::optional<WalkEntry> DirectoryWalker::next() {
    if (pending_) {
        stack_.push_back(std::move(*pending_));
        pending_.reset();
    }
    while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.index == top.entries.size()) {
            stack_.pop_back();
            continue;
        }
        const unsigned char listed = top.entries[top.index].type;
        // The index moves on before anything can fail, so an entry with an error is not met again.
        // `name` refers into the top frame, so stack_ must not change while it is in use.
        const std::string& name = top.entries[top.index++].name;
        WalkEntry entry;
        entry.path = top.dir / name;
        entry.relative = top.relative.empty() ? std::filesystem::path(name) : top.relative / name;
        // Entries directly in the root have depth 1, as only the root's frame is on the stack
        // then.
        entry.depth = static_cast<int>(stack_.size());
        // The type from the listing saves an lstat for regular files; the size is then not filled
        // in.
        if (!options_.file_sizes && listed == DT_REG) {
            entry.type = WalkType::File;
            return entry;
        }

        struct stat st{};
        if (::lstat(entry.path.c_str(), &st) != 0) {
            entry.error = Error(os_error_text(errno));
            return entry;
        }
        entry.is_link = S_ISLNK(st.st_mode);
        if (entry.is_link && options_.follow_links) {
            struct stat target{};
            if (::stat(entry.path.c_str(), &target) != 0) {
                entry.type = WalkType::Symlink;
                entry.error = Error(os_error_text(errno));
                return entry;
            }
            // From here type, size and identity are the target's, while is_link still tells that a
            // link led there.
            st = target;
        }
        entry.type = type_of(st.st_mode);
        if (entry.type == WalkType::File) entry.size = static_cast<std::uint64_t>(st.st_size);
        if (entry.type != WalkType::Directory) return entry;

        // Hidden directories are not even returned, though hidden files are. The test precedes the
        // insert, so a visible link to the same directory can still list it.
        if (options_.skip_hidden_dirs && name[0] == '.') continue;
        // Listed once per walk, along the first path that reaches it: a
        // loop, or a second link to a directory met before, is passed over
        // (several links per level would otherwise double the paths at
        // every level).
        if (!listed_.insert(FileId{st.st_dev, st.st_ino}).second) {
            entry.already_listed = true;
            return entry;
        }
        if (auto names = list(entry.path))
            pending_ = Frame{entry.path, entry.relative, std::move(*names), 0};
        else
            entry.error = std::move(names).error();
        return entry;
    }
    return std::nullopt;
}

// Only a failure to open the root fails the whole call; later errors stay in their entries.
Result<std::vector<WalkEntry>> walk_all(const std::filesystem::path& root, WalkOptions options) {
    auto walker = DirectoryWalker::open(root, options);
    if (!walker) return std::move(walker).error();
    std::vector<WalkEntry> out;
    while (auto entry = walker->next()) out.push_back(std::move(*entry));
    return out;
}

}  // namespace support
