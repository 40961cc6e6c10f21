#include "scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "linescan.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"
#include "support/walk.hpp"

namespace kq::apidocs {

namespace fs = std::filesystem;

namespace text {

namespace {

// The code point of the UTF-8 sequence at `i` and its length (1 with U+FFFD
// for a stray byte).
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    if (n == 1 || i + n > s.size()) {
        cp = b0 < 0x80 ? b0 : 0xFFFD;
        return 1;
    }
    cp = b0 & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return n;
}

}  // namespace

size_t space_at(std::string_view s, size_t i) {
    if (i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    char32_t cp;
    size_t n = decode_at(s, i, cp);
    return support::is_white_space(cp) ? n : 0;
}

size_t skip_spaces(std::string_view s, size_t i) {
    for (;;) {
        if (i >= s.size()) return i;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
            ++i;
            continue;
        }
        if (b < 0x80) return i;
        size_t n = space_at(s, i);
        if (n == 0) return i;
        i += n;
    }
}

std::string_view trim(std::string_view s) {
    size_t start = skip_spaces(s, 0);
    size_t end = s.size();
    while (end > start) {
        size_t lead = end - 1;
        while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
        if (space_at(s, lead) != end - lead) break;
        end = lead;
    }
    return s.substr(start, end - start);
}

}  // namespace text

namespace {

struct KindWord {
    std::string_view word;
    GuideEntryKind kind;
};
constexpr KindWord kKindWords[] = {
    {"struct", GuideEntryKind::Struct}, {"enum", GuideEntryKind::Enum},   {"fn", GuideEntryKind::Fn},
    {"type", GuideEntryKind::Type},     {"const", GuideEntryKind::Const}, {"trait", GuideEntryKind::Trait},
};

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// The line ending just before `end` (the position of its line feed, or the
// text's end): its start.
size_t line_start_before(std::string_view text, size_t end, size_t floor = 0) {
    if (end <= floor) return floor;
    const void* nl = ::memrchr(text.data() + floor, '\n', end - floor);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : floor;
}

// Walks the documentation lines above the item whose line starts at
// `start`, upward, calling `kept(line)` for each, bottom-up: the "///" lines,
// passing blank and attribute lines until one is kept.
template <typename Kept>
void walk_documentation(std::string_view text, size_t start, Kept&& kept) {
    size_t cur = start;
    bool any = false;
    while (cur > 0) {
        const size_t end = cur - 1;  // the line feed ending the line above
        const size_t begin = line_start_before(text, end);
        std::string_view t = text::trim(text.substr(begin, end - begin));
        cur = begin;
        if (t.starts_with("///")) {
            t.remove_prefix(3);
            if (t.starts_with(' ')) t.remove_prefix(1);
            kept(t);
            any = true;
        } else if (t.empty() || t.starts_with("#[")) {
            if (any) break;
        } else {
            break;
        }
    }
}

// Appends the documentation of the item whose line starts at `start` to
// `out`: its lines top-down, joined by line feeds.
void append_documentation(std::string& out, std::string_view text, size_t start) {
    thread_local std::vector<std::string_view> kept;
    kept.clear();
    walk_documentation(text, start, [&](std::string_view line) { kept.push_back(line); });
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (it != kept.rbegin()) out += '\n';
        out.append(*it);
    }
}

// An entry whose texts are still offsets into the storage being built.
struct PendingEntry {
    size_t name, name_len, doc, doc_len, signature, signature_len;
    std::uint64_t line;
    GuideEntryKind kind;
};

// Builds whole entries (name, documentation, signature) into one block of
// storage as the finder meets their lines.
class EntryBuilder {
public:
    void item(std::string_view text, size_t start, std::string_view line, std::uint64_t index,
              const Declaration& decl) {
        PendingEntry e{};
        e.name = storage_.size();
        e.name_len = decl.name.size();
        storage_.append(decl.name);
        e.doc = storage_.size();
        append_documentation(storage_, text, start);
        e.doc_len = storage_.size() - e.doc;
        const std::string_view signature = text::trim(line);
        e.signature = storage_.size();
        e.signature_len = signature.size();
        storage_.append(signature);
        e.line = index + 1;
        e.kind = decl.kind;
        pending_.push_back(e);
    }

    ScannedText finish() {
        ScannedText out;
        if (pending_.empty()) return out;
        auto storage = std::make_shared<const std::string>(std::move(storage_));
        out.entries.reserve(pending_.size());
        const std::string_view s = *storage;
        for (const auto& p : pending_)
            out.entries.push_back(GuideEntry{s.substr(p.name, p.name_len), s.substr(p.doc, p.doc_len),
                                             s.substr(p.signature, p.signature_len), p.line, p.kind});
        out.storage = std::move(storage);
        return out;
    }

private:
    std::string storage_;
    std::vector<PendingEntry> pending_;
};

// Keeps of each item what the list command prints: views into the text.
class SummaryCollector {
public:
    explicit SummaryCollector(std::vector<ItemSummary>& out) : out_(out) {}
    void item(std::string_view text, size_t start, std::string_view, std::uint64_t, const Declaration& decl) {
        ItemSummary s{decl.kind, decl.name, false, {}};
        size_t lines = 0;
        walk_documentation(text, start, [&](std::string_view line) {
            s.first_doc_line = line;  // the topmost kept line is met last
            ++lines;
        });
        // The joined text is empty only for one empty line (or none).
        s.has_doc = lines > 1 || (lines == 1 && !s.first_doc_line.empty());
        out_.push_back(s);
    }

private:
    std::vector<ItemSummary>& out_;
};

// Finds the declaration lines of a text in one pass: every "pub" and every
// line feed, sixty-four bytes at a time, so line numbers come with the
// search; each declaration goes to the sink's `item`.
template <typename Sink>
class ItemFinder {
public:
    ItemFinder(std::string_view text, Sink& sink) : text_(text), sink_(sink) {}

    // Scans the whole text; `non_ascii` tells whether any byte was above 0x7F.
    void run() {
        non_ascii_ = text::scan_lines<text::PubTrigger>(
            text_, [&](size_t start, size_t at, std::uint64_t index) { candidate(start, at, index); });
    }

    bool non_ascii() const { return non_ascii_; }

private:
    // "pub" at `at` on the line starting at `start`, which is line `index` (0-based).
    void candidate(size_t start, size_t at, std::uint64_t index) {
        if (at < handled_until_) return;  // the line was looked at already
        const void* nl = std::memchr(text_.data() + at, '\n', text_.size() - at);
        const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) : text_.size();
        handled_until_ = end;  // a line is a declaration by its first "pub" or not at all
        if (text::skip_spaces(text_, start) != at) return;
        const std::string_view line = text_.substr(start, end - start);
        auto decl = match_declaration(line);
        if (!decl) return;
        sink_.item(text_, start, line, index, *decl);
    }

    std::string_view text_;
    Sink& sink_;
    size_t handled_until_ = 0;
    bool non_ascii_ = false;
};

}  // namespace

std::string_view kind_word(GuideEntryKind kind) {
    for (const auto& k : kKindWords)
        if (k.kind == kind) return k.word;
    return "";
}

std::optional<Declaration> match_declaration(std::string_view line) {
    size_t i = text::skip_spaces(line, 0);
    if (line.substr(i, 3) != "pub") return std::nullopt;
    size_t j = text::skip_spaces(line, i + 3);
    if (j == i + 3) return std::nullopt;
    for (const auto& k : kKindWords) {
        if (line.substr(j, k.word.size()) != k.word) continue;
        // No word is a prefix of another: this is the only candidate.
        size_t after = j + k.word.size();
        size_t name = text::skip_spaces(line, after);
        if (name == after || name >= line.size() || !ident_start(line[name])) return std::nullopt;
        size_t end = name + 1;
        while (end < line.size() && ident_char(line[end])) ++end;
        return Declaration{k.kind, line.substr(name, end - name)};
    }
    return std::nullopt;
}

ScannedText scan_text(std::string_view text) {
    EntryBuilder builder;
    ItemFinder finder(text, builder);
    finder.run();
    return builder.finish();
}

SourceReader::~SourceReader() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool SourceReader::read(const SourceFile& file) {
    const std::string_view path = file.path;
    const size_t slash = path.rfind('/');
    // A path the system would refuse whole is refused as before.
    if (slash == std::string_view::npos || slash == 0 || path.size() >= PATH_MAX)
        return support::read_file_into(path.data(), text).ok();
    const std::string_view dir = path.substr(0, slash);
    if (dir_fd_ < 0 || dir != dir_) {
        if (dir_fd_ >= 0) ::close(dir_fd_);
        dir_.assign(dir);
        dir_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // A directory that cannot be opened leaves the whole path to the read.
    if (dir_fd_ < 0) return support::read_file_into(path.data(), text).ok();
    return support::read_file_into_at(dir_fd_, path.data() + slash + 1, text).ok();
}

void append_module_name(std::string& out, std::string_view group, std::string_view relative) {
    out += group;
    out += '/';
    const size_t rel_from = out.size();
    if (support::is_valid_utf8(relative))
        out += relative;
    else
        out += support::utf8_lossy(relative);
    std::string_view rel = std::string_view(out).substr(rel_from);
    if (size_t dot = rel.rfind('.'); dot != std::string_view::npos && rel.find('/', dot) == std::string_view::npos)
        out.resize(rel_from + dot);
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(rel_from), out.end(), '\\', '/');
    rel = std::string_view(out).substr(rel_from);
    if (rel.size() >= 4 && (rel.ends_with("/mod") || rel.ends_with("/lib"))) out.resize(out.size() - 4);
}

std::string module_name(std::string_view group, std::string_view relative) {
    std::string name;
    name.reserve(group.size() + 1 + relative.size());
    append_module_name(name, group, relative);
    return name;
}

namespace {

// Whether a file name's extension (after its last dot, a leading dot not
// counting) is exactly "rs".
bool is_rs_name(std::string_view name) {
    size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "rs";
}

// One directory of the walk of a tree, listed by whichever thread takes it:
// its source files and sub-directories in byte order of their names.
struct DirNode {
    std::string path;      // the tree directory joined with the path below it
    std::string relative;  // the path below the tree; empty for the tree itself
    std::string_view group;
    size_t tree = 0;  // which of the trees it lies in
    // What opening it found: the directory it is (device and inode).
    bool opened = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string text;  // each source file's path, a NUL, and its module name
    struct Entry {
        size_t path, path_length, module, module_length;
        DirNode* directory;  // a sub-directory, or none for a source file
    };
    std::vector<Entry> entries;
    // The sub-directories again, each with the number of source files listed
    // before it, and the counts that place every file in the walk order.
    struct Child {
        DirNode* node;
        size_t files_before;
    };
    std::vector<Child> children;
    size_t files = 0;  // source files directly in this directory
    size_t total = 0;  // source files in its whole tree
    size_t start = 0;  // the walk index of the first of them
};

support::FileId id_of(const DirNode& node) { return support::FileId{node.dev, node.ino}; }

// The node that lists each directory of a tree: whichever reached it first
// while the directories are listed side by side. Links that lead to one
// directory along many paths (two links per level double the paths at every
// level) would otherwise have it listed once per path.
struct Claims {
    std::mutex mutex;
    std::vector<std::unordered_map<support::FileId, DirNode*, support::FileIdHash>> owners;  // per tree

    explicit Claims(size_t trees) : owners(trees) {}

    // Whether `node` is the one to list its directory.
    bool claim(DirNode& node) {
        std::lock_guard lock(mutex);
        return owners[node.tree].emplace(id_of(node), &node).second;
    }
};

// A listing thread's buffers, reused from directory to directory.
struct ListingBuffers {
    static constexpr size_t kDents = 64 * 1024;
    std::unique_ptr<char[]> dents = std::make_unique_for_overwrite<char[]>(kDents);
    std::string names;  // the names listed, each followed by a NUL
    struct Name {
        size_t offset, length;
        unsigned char type;
    };
    std::vector<Name> listed;
    std::vector<std::uint32_t> order;
    std::string relative;
};

// `node`'s path below the tree joined with `name`, into `relative`.
void relative_of(const DirNode& node, std::string_view name, std::string& relative) {
    relative.assign(node.relative);
    if (!relative.empty()) relative += '/';
    relative += name;
}

// Adds the source file `name` of `node`'s directory to its entries, with its
// path and module name.
void add_source_file(DirNode& node, std::string_view name, std::string& relative) {
    relative_of(node, name, relative);
    DirNode::Entry entry{node.text.size(), 0, 0, 0, nullptr};
    node.text += node.path;
    if (!node.path.empty() && node.path.back() != '/') node.text += '/';
    node.text += name;
    entry.path_length = node.text.size() - entry.path;
    node.text += '\0';
    entry.module = node.text.size();
    append_module_name(node.text, node.group, relative);
    entry.module_length = node.text.size() - entry.module;
    node.entries.push_back(entry);
    ++node.files;
}

// Adds the sub-directory `name` of `node`'s directory, a node of its own
// kept in `made`.
DirNode& add_subdirectory(DirNode& node, std::string_view name, std::string& relative,
                          std::vector<std::unique_ptr<DirNode>>& made) {
    relative_of(node, name, relative);
    auto child = std::make_unique<DirNode>();
    child->path.reserve(node.path.size() + 1 + name.size());
    child->path = node.path;
    if (!child->path.empty() && child->path.back() != '/') child->path += '/';
    child->path += name;
    child->relative = relative;
    child->group = node.group;
    child->tree = node.tree;
    node.entries.push_back({0, 0, 0, 0, child.get()});
    node.children.push_back({child.get(), node.files});
    made.push_back(std::move(child));
    return *made.back();
}

// Lists `node`'s directory: its source files go to its entries with their
// paths and module names; its sub-directories (links to directories
// followed) get nodes of their own in `made`, to be listed in turn. A
// directory that cannot be opened or listed gives nothing, and so does one
// that another node has claimed (a link back into a directory the walk is
// inside, or another path to a directory met already): the walk's order
// decides later which path it is listed under.
void list_directory(DirNode& node, ListingBuffers& buffers, Claims& claims,
                    std::vector<std::unique_ptr<DirNode>>& made) {
    const int fd = ::open(node.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const support::UniqueFd closer(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return;
    node.opened = true;
    node.dev = st.st_dev;
    node.ino = st.st_ino;
    if (!claims.claim(node)) return;

    buffers.names.clear();
    buffers.listed.clear();
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffers.dents.get(), ListingBuffers::kDents);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // what could not be listed whole gives nothing
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buffers.dents.get() + at);
            at += d->d_reclen;
            const std::string_view name = d->d_name;
            if (name == "." || name == "..") continue;
            buffers.listed.push_back({buffers.names.size(), name.size(), d->d_type});
            buffers.names += name;
            buffers.names += '\0';
        }
    }
    const std::string_view names = buffers.names;
    auto name_of = [&](std::uint32_t i) { return names.substr(buffers.listed[i].offset, buffers.listed[i].length); };
    buffers.order.resize(buffers.listed.size());
    for (std::uint32_t i = 0; i < buffers.order.size(); ++i) buffers.order[i] = i;
    std::sort(buffers.order.begin(), buffers.order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return name_of(a) < name_of(b); });

    for (const std::uint32_t i : buffers.order) {
        const std::string_view name = name_of(i);
        const unsigned char type = buffers.listed[i].type;
        bool directory = type == DT_DIR;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            // Links are followed; a dangling one counts as a file.
            struct stat target{};
            directory = ::fstatat(fd, name.data(), &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        if (directory)
            add_subdirectory(node, name, buffers.relative, made);
        else if (is_rs_name(name))
            add_source_file(node, name, buffers.relative);
    }
}

// Gives `node` the listing of `owner`, the same directory listed under
// another path: the same names below `node`'s own path. Its sub-directories
// are new nodes (kept in `made`) that stand for the owner's.
void take_listing(DirNode& node, const DirNode& owner, std::vector<std::unique_ptr<DirNode>>& made) {
    const size_t cut = owner.path.size() + (owner.path.empty() || owner.path.back() == '/' ? 0 : 1);
    std::string relative;
    for (const auto& e : owner.entries) {
        if (e.directory) {
            const DirNode& was = *e.directory;
            DirNode& child = add_subdirectory(node, std::string_view(was.path).substr(cut), relative, made);
            child.opened = was.opened;
            child.dev = was.dev;
            child.ino = was.ino;
        } else {
            add_source_file(node, std::string_view(owner.text).substr(e.path + cut, e.path_length - cut), relative);
        }
    }
}

// Room in `v` for `more` elements beyond its size, grown as push_back
// would grow it.
template <typename T>
void reserve_more(std::vector<T>& v, size_t more) {
    if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// The source files below the tree directories, in walk order: tree by tree,
// depth first, byte order within each directory. The directories are
// listed side by side on the crew.
SourceList walk_trees(const std::vector<std::pair<std::string, std::string_view>>& trees) {
    struct Queue {
        std::mutex mutex;
        std::condition_variable more;
        std::vector<DirNode*> todo;
        size_t unfinished = 0;  // directories waiting or being listed
        unsigned waiting = 0;
        std::vector<std::unique_ptr<DirNode>> nodes;
        std::exception_ptr error;
    };
    auto queue = std::make_shared<Queue>();
    Claims claims(trees.size());
    std::vector<DirNode*> roots;
    for (const auto& [dir, group] : trees) {
        auto node = std::make_unique<DirNode>();
        node->path = dir;
        node->group = group;
        node->tree = roots.size();
        roots.push_back(node.get());
        queue->todo.push_back(node.get());
        queue->nodes.push_back(std::move(node));
    }
    // The first tree's directories are taken first.
    std::reverse(queue->todo.begin(), queue->todo.end());
    queue->unfinished = queue->todo.size();

    run_on_crew(0, [&](unsigned, unsigned) {
        Queue& q = *queue;
        ListingBuffers buffers;
        std::vector<std::unique_ptr<DirNode>> made;
        for (;;) {
            DirNode* node = nullptr;
            {
                std::unique_lock lock(q.mutex);
                ++q.waiting;
                q.more.wait(lock, [&] { return !q.todo.empty() || q.unfinished == 0; });
                --q.waiting;
                if (q.todo.empty()) return;
                node = q.todo.back();
                q.todo.pop_back();
            }
            made.clear();
            std::exception_ptr error;
            try {
                list_directory(*node, buffers, claims, made);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(q.mutex);
            if (!error) {
                // Room for the new directories first: once it is there,
                // nothing below throws, so the counts always come right.
                try {
                    reserve_more(q.todo, made.size());
                    reserve_more(q.nodes, made.size());
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (error) {
                // The others finish the walk; the failure is passed on then.
                made.clear();
                if (!q.error) q.error = error;
            }
            // Taken last in, first out: the sub-directories of the first
            // name first, so a depth-first walk's order is roughly kept.
            for (auto it = made.rbegin(); it != made.rend(); ++it) q.todo.push_back(it->get());
            for (auto& m : made) q.nodes.push_back(std::move(m));
            q.unfinished += made.size();
            --q.unfinished;
            if (q.unfinished == 0 || made.size() > 1)
                q.more.notify_all();
            else if (!made.empty() && q.waiting > 0)
                q.more.notify_one();
        }
    });

    if (queue->error) std::rethrow_exception(queue->error);

    // The walk's order, one directory after another: each directory of a
    // tree is listed under the first path in that order that reaches it
    // (the one a depth-first walk meets first); under every later path,
    // a loop included, it is passed over with nothing in it. Where the
    // listing was made under another path, it is taken over under this
    // one. Then every file's place in the walk from the counts alone (a
    // pass over the directories, not the files), and the files put in their
    // places side by side.
    std::vector<DirNode*> preorder;
    preorder.reserve(queue->nodes.size());
    std::vector<DirNode*> stack;
    std::unordered_set<support::FileId, support::FileIdHash> walked;  // in the tree being walked
    std::vector<std::unique_ptr<DirNode>> made;
    for (DirNode* root : roots) {
        walked.clear();
        stack.push_back(root);
        while (!stack.empty()) {
            DirNode* node = stack.back();
            stack.pop_back();
            if (node->opened) {
                const support::FileId id = id_of(*node);
                if (!walked.insert(id).second) {
                    node->text.clear();
                    node->entries.clear();
                    node->children.clear();
                    node->files = 0;
                } else if (const DirNode* owner = claims.owners[node->tree].at(id); owner != node) {
                    made.clear();
                    take_listing(*node, *owner, made);
                    for (auto& m : made) queue->nodes.push_back(std::move(m));
                }
            }
            preorder.push_back(node);
            for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(it->node);
        }
    }
    for (auto it = preorder.rbegin(); it != preorder.rend(); ++it) {
        DirNode* node = *it;
        node->total = node->files;
        for (const auto& child : node->children) node->total += child.node->total;
    }
    size_t files = 0;
    for (DirNode* root : roots) {
        root->start = files;
        files += root->total;
    }
    for (DirNode* node : preorder) {
        size_t inner = 0;  // files of the sub-directories before the child
        for (const auto& child : node->children) {
            child.node->start = node->start + child.files_before + inner;
            inner += child.node->total;
        }
    }
    SourceList list;
    list.files.resize(files);
    crew_for(preorder.size(), [&](size_t n) {
        const DirNode& node = *preorder[n];
        const std::string_view text = node.text;
        size_t at = node.start;
        for (const auto& e : node.entries) {
            if (e.directory) {
                at += e.directory->total;
                continue;
            }
            list.files[at] = SourceFile{text.substr(e.path, e.path_length), text.substr(e.module, e.module_length), at};
            ++at;
        }
    });
    list.storage = std::shared_ptr<const void>(queue, queue.get());
    return list;
}

// The modules of `files`, in their order, scanned on all cores.
std::vector<GuideModule> scan_modules(const std::vector<SourceFile>& files) {
    std::vector<GuideModule> modules;
    run_in_order<SourceReader>(
        job_count(files.size(), kFilesPerJob),
        [&](size_t job, SourceReader& reader) {
            std::vector<GuideModule> found;
            const auto [begin, end] = job_items(job, files.size(), kFilesPerJob);
            for (size_t i = begin; i < end; ++i)
                if (auto module = scan_source_file(files[i], reader)) found.push_back(std::move(*module));
            return found;
        },
        [&](size_t, std::vector<GuideModule>&& found) {
            for (auto& module : found) modules.push_back(std::move(module));
            return true;
        },
        kWholeRun);
    return modules;
}

}  // namespace

SourceList collect_source_files(const fs::path& root) {
    std::vector<std::pair<std::string, std::string_view>> trees;
    for (const auto& tree : kSourceTrees) trees.emplace_back((root / tree.relative).native(), tree.group);
    return walk_trees(trees);
}

void sort_by_module(std::vector<SourceFile>& files) {
    auto by_module = [](const SourceFile& a, const SourceFile& b) { return a.module < b.module; };
    // Walk order is module order but for a few names (such as "a-b" before
    // "a/z"): most often there is nothing to do. Many files are looked at
    // in pieces side by side, each piece with the first file of the next.
    bool sorted = true;
    if (files.size() < 4096) {
        sorted = std::is_sorted(files.begin(), files.end(), by_module);
    } else {
        std::atomic<bool> in_order{true};
        run_on_crew(0, [&](unsigned index, unsigned threads) {
            const size_t per = (files.size() + threads - 1) / threads;
            const size_t begin = std::min(files.size(), index * per);
            const size_t end = std::min(files.size(), begin + per + 1);
            const auto first = files.begin() + static_cast<std::ptrdiff_t>(begin);
            if (end - begin >= 2 && !std::is_sorted(first, first + static_cast<std::ptrdiff_t>(end - begin), by_module))
                in_order = false;
        });
        sorted = in_order;
    }
    if (!sorted) std::stable_sort(files.begin(), files.end(), by_module);
}

namespace {

// Reads the file and hands its items to `sink`; false when the file is
// skipped (it cannot be read or is not UTF-8), and `buffer` is left empty.
template <typename Sink>
bool find_items(const SourceFile& file, SourceReader& reader, Sink& sink) {
    if (!reader.read(file)) return false;
    std::string& buffer = reader.text;
    // One pass finds the items and tells whether the text is plain ASCII;
    // only other texts need the full UTF-8 check before they count.
    ItemFinder finder(buffer, sink);
    finder.run();
    if (finder.non_ascii() && !support::is_valid_utf8(buffer)) {
        buffer.clear();
        return false;
    }
    return true;
}

}  // namespace

std::optional<GuideModule> scan_source_file(const SourceFile& file, SourceReader& reader) {
    EntryBuilder builder;
    if (!find_items(file, reader, builder)) return std::nullopt;
    auto scanned = builder.finish();
    if (scanned.entries.empty()) return std::nullopt;
    return GuideModule{std::string(file.module), fs::path(file.path), std::move(scanned.entries),
                       std::move(scanned.storage)};
}

bool summarize_source_items(const SourceFile& file, SourceReader& reader, std::vector<ItemSummary>& items) {
    items.clear();
    SummaryCollector collector(items);
    if (find_items(file, reader, collector)) return true;
    items.clear();
    return false;
}

std::vector<GuideModule> GuideScanner::scan_all() const {
    SourceList list = collect_source_files(root_);
    sort_by_module(list.files);
    return scan_modules(list.files);
}

}  // namespace kq::apidocs
