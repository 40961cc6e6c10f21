#include "scanner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Appends the documentation of the item whose line starts at `start` to
// `out`, walking the lines above it upward.
void append_documentation(std::string& out, std::string_view text, size_t start) {
    thread_local std::vector<std::string_view> kept;
    kept.clear();
    size_t cur = start;
    while (cur > 0) {
        const size_t end = cur - 1;  // the line feed ending the line above
        const size_t begin = line_start_before(text, end);
        std::string_view t = text::trim(text.substr(begin, end - begin));
        cur = begin;
        if (t.starts_with("///")) {
            t.remove_prefix(3);
            if (t.starts_with(' ')) t.remove_prefix(1);
            kept.push_back(t);
        } else if (t.empty() || t.starts_with("#[")) {
            if (!kept.empty()) break;
        } else {
            break;
        }
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (it != kept.rbegin()) out += '\n';
        out.append(*it);
    }
}

// Set bits of a 16-bit mask (the baseline instruction set has no popcount).
inline unsigned bit_count(unsigned x) {
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
}

inline unsigned bit_count64(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
}

// An entry whose texts are still offsets into the storage being built.
struct PendingEntry {
    size_t name, name_len, doc, doc_len, signature, signature_len;
    std::uint64_t line;
    GuideEntryKind kind;
};

// Finds the declaration lines of a text in one pass: every "pub" and every
// line feed, sixteen bytes at a time, so line numbers come with the search.
class ItemFinder {
public:
    explicit ItemFinder(std::string_view text) : text_(text) {}

    // Scans the whole text; `non_ascii` tells whether any byte was above 0x7F.
    void run() {
        const char* data = text_.data();
        const size_t n = text_.size();
        size_t i = 0;
#if defined(__SSE2__)
        const __m128i newline = _mm_set1_epi8('\n'), p = _mm_set1_epi8('p'), u = _mm_set1_epi8('u'),
                      b = _mm_set1_epi8('b');
        __m128i high = _mm_setzero_si128();
        // Sixty-four bytes at a time: a mask of line feeds and a mask of "pub"
        // starts, one bit per byte.
        for (; i + 66 <= n; i += 64) {
            std::uint64_t nl = 0, pub = 0;
            for (int k = 0; k < 4; ++k) {
                const char* at = data + i + 16 * k;
                const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
                const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
                const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
                high = _mm_or_si128(high, b0);
                nl |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b0, newline))))
                      << (16 * k);
                const __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, p), _mm_cmpeq_epi8(b1, u)),
                                                  _mm_cmpeq_epi8(b2, b));
                pub |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << (16 * k);
            }
            while (pub) {
                const unsigned bit = static_cast<unsigned>(__builtin_ctzll(pub));
                const std::uint64_t below = nl & ((std::uint64_t{1} << bit) - 1);
                const size_t start =
                    below ? i + (63 - static_cast<unsigned>(__builtin_clzll(below))) + 1 : line_start_;
                candidate(start, i + bit, lines_ + bit_count64(below));
                pub &= pub - 1;
            }
            if (nl) {
                lines_ += bit_count64(nl);
                line_start_ = i + (63 - static_cast<unsigned>(__builtin_clzll(nl))) + 1;
            }
        }
        for (; i + 18 <= n; i += 16) {
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            high = _mm_or_si128(high, b0);
            const unsigned nl = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b0, newline)));
            unsigned pub = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b0, p)));
            if (pub) {
                const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
                const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 2));
                pub &= static_cast<unsigned>(_mm_movemask_epi8(
                    _mm_and_si128(_mm_cmpeq_epi8(b1, u), _mm_cmpeq_epi8(b2, b))));
            }
            while (pub) {
                const unsigned bit = static_cast<unsigned>(__builtin_ctz(pub));
                const unsigned below = nl & ((1u << bit) - 1);
                const size_t start = below ? i + (31 - static_cast<unsigned>(__builtin_clz(below))) + 1 : line_start_;
                candidate(start, i + bit, lines_ + bit_count(below));
                pub &= pub - 1;
            }
            if (nl) {
                lines_ += bit_count(nl);
                line_start_ = i + (31 - static_cast<unsigned>(__builtin_clz(nl))) + 1;
            }
        }
        non_ascii_ = _mm_movemask_epi8(high) != 0;
#endif
        for (; i < n; ++i) {
            const char c = data[i];
            if (static_cast<unsigned char>(c) >= 0x80) non_ascii_ = true;
            if (c == '\n') {
                ++lines_;
                line_start_ = i + 1;
            } else if (c == 'p' && i + 3 <= n && data[i + 1] == 'u' && data[i + 2] == 'b') {
                candidate(line_start_, i, lines_);
            }
        }
    }

    bool non_ascii() const { return non_ascii_; }

    // The entries, viewing the finder's own storage: valid while it lives.
    void entries_in_place(std::vector<GuideEntry>& out) const {
        out.clear();
        const std::string_view s = storage_;
        for (const auto& p : pending_)
            out.push_back(GuideEntry{s.substr(p.name, p.name_len), s.substr(p.doc, p.doc_len),
                                     s.substr(p.signature, p.signature_len), p.line, p.kind});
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
        PendingEntry e{};
        e.name = storage_.size();
        e.name_len = decl->name.size();
        storage_.append(decl->name);
        e.doc = storage_.size();
        append_documentation(storage_, text_, start);
        e.doc_len = storage_.size() - e.doc;
        const std::string_view signature = text::trim(line);
        e.signature = storage_.size();
        e.signature_len = signature.size();
        storage_.append(signature);
        e.line = index + 1;
        e.kind = decl->kind;
        pending_.push_back(e);
    }

    std::string_view text_;
    std::uint64_t lines_ = 0;    // line feeds before the block being scanned
    size_t line_start_ = 0;      // start of the line the block begins in
    size_t handled_until_ = 0;
    bool non_ascii_ = false;
    std::string storage_;
    std::vector<PendingEntry> pending_;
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
    ItemFinder finder(text);
    finder.run();
    return finder.finish();
}

namespace {

// Whether the file name's extension (after its last dot, a leading dot not
// counting) is exactly "rs".
bool is_rs_file(const fs::path& path) {
    std::string_view name = path.native();
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "rs";
}

// Calls `found(path, relative)` for every source file below `dir`, in walk order.
template <typename Found>
void walk_rs_files(const fs::path& dir, Found&& found) {
    support::WalkOptions options;
    options.follow_links = true;
    options.file_sizes = false;
    auto walker = support::DirectoryWalker::open(dir, options);
    if (!walker) return;
    while (auto entry = walker->next()) {
        if (entry->type == support::WalkType::Directory) continue;
        if (is_rs_file(entry->path)) found(entry->path, entry->relative);
    }
}

}  // namespace

void collect_rs_files_recursive(const fs::path& dir, std::vector<fs::path>& files) {
    walk_rs_files(dir, [&](fs::path& path, const fs::path&) { files.push_back(std::move(path)); });
}

std::optional<std::string> read_source(const fs::path& path) {
    std::string text;
    if (!read_source_into(path, text)) return std::nullopt;
    return text;
}

bool read_source_into(const fs::path& path, std::string& buffer) {
    return support::read_file_into(path, buffer).ok() && support::is_valid_utf8(buffer);
}

std::string module_name(std::string_view group, std::string_view relative) {
    std::string name;
    name.reserve(group.size() + 1 + relative.size());
    name += group;
    name += '/';
    if (support::is_valid_utf8(relative))
        name += relative;
    else
        name += support::utf8_lossy(relative);
    std::string_view rel = std::string_view(name).substr(group.size() + 1);
    if (size_t dot = rel.rfind('.'); dot != std::string_view::npos && rel.find('/', dot) == std::string_view::npos)
        name.resize(group.size() + 1 + dot);
    std::replace(name.begin() + static_cast<std::ptrdiff_t>(group.size() + 1), name.end(), '\\', '/');
    rel = std::string_view(name).substr(group.size() + 1);
    if (rel.size() >= 4 && (rel.ends_with("/mod") || rel.ends_with("/lib"))) name.resize(name.size() - 4);
    return name;
}

namespace {

// A piece of the walk of a tree: one entry directly below the tree's
// directory (a file, or a directory walked whole).
struct WalkPiece {
    std::string_view group;
    support::WalkEntry entry;
    std::pair<dev_t, ino_t> tree;  // the tree's directory, above every walk of a piece
};

// The entries directly below a tree's directory, in walk order.
void plan_tree(const fs::path& tree, std::string_view group, std::vector<WalkPiece>& out) {
    support::WalkOptions options;
    options.follow_links = true;
    options.file_sizes = false;
    struct stat st{};
    if (::stat(tree.c_str(), &st) != 0) return;
    auto top = support::DirectoryWalker::open(tree, options);
    if (!top) return;
    while (auto entry = top->next()) {
        if (entry->type == support::WalkType::Directory) top->skip_directory();
        out.push_back(WalkPiece{group, std::move(*entry), {st.st_dev, st.st_ino}});
    }
}

// The source files of the pieces in walk order. The directories among them
// are walked side by side, each walk knowing the tree's directory above it
// (so a link back up is a loop, as in one walk of the whole tree), and their
// files are put back in walk order.
std::vector<SourceFile> walk_pieces(const std::vector<WalkPiece>& pieces) {
    std::vector<SourceFile> out;
    run_in_order<std::string>(
        pieces.size(),
        [&](size_t i, std::string& relative) {
            std::vector<SourceFile> found;
            const WalkPiece& piece = pieces[i];
            const auto& entry = piece.entry;
            // The module name comes from the file's path below the tree, as the walk gives it.
            if (entry.type != support::WalkType::Directory) {
                if (is_rs_file(entry.path))
                    found.push_back(SourceFile{entry.path, module_name(piece.group, entry.relative.native()), 0});
                return found;
            }
            if (entry.link_loop || entry.error) return found;
            support::WalkOptions options;
            options.follow_links = true;
            options.file_sizes = false;
            options.outer_directories = {piece.tree};
            auto sub = support::DirectoryWalker::open(entry.path, options);
            if (!sub) return found;
            while (auto inner = sub->next())
                if (inner->type != support::WalkType::Directory && is_rs_file(inner->path)) {
                    relative.assign(entry.relative.native());
                    relative += '/';
                    relative += inner->relative.native();
                    found.push_back(SourceFile{std::move(inner->path), module_name(piece.group, relative), 0});
                }
            return found;
        },
        [&](size_t, std::vector<SourceFile>&& found) {
            for (auto& file : found) {
                file.walk_index = out.size();
                out.push_back(std::move(file));
            }
            return true;
        },
        kWholeRun);
    return out;
}

// The modules of `files`, in their order, scanned on all cores and handed
// to `visit` in order; at most `window` jobs' modules wait at once.
template <typename Visit>
void visit_modules(const std::vector<SourceFile>& files, size_t window, Visit&& visit) {
    run_in_order<std::string>(
        job_count(files.size(), kFilesPerJob),
        [&](size_t job, std::string& buffer) {
            std::vector<GuideModule> modules;
            const auto [begin, end] = job_items(job, files.size(), kFilesPerJob);
            for (size_t i = begin; i < end; ++i)
                if (auto module = scan_source_file(files[i], buffer)) modules.push_back(std::move(*module));
            return modules;
        },
        [&](size_t, std::vector<GuideModule>&& modules) {
            for (auto& module : modules) visit(std::move(module));
            return true;
        },
        window);
}

std::vector<GuideModule> scan_modules(const std::vector<SourceFile>& files) {
    std::vector<GuideModule> modules;
    visit_modules(files, kWholeRun, [&](GuideModule&& module) { modules.push_back(std::move(module)); });
    return modules;
}

}  // namespace

std::vector<SourceFile> collect_source_files(const fs::path& root) {
    // Both trees' pieces are walked in one go.
    std::vector<WalkPiece> pieces;
    for (const auto& tree : kSourceTrees) {
        const fs::path dir = root / tree.relative;
        std::error_code ec;
        if (fs::is_directory(dir, ec)) plan_tree(dir, tree.group, pieces);
    }
    return walk_pieces(pieces);
}

void sort_by_module(std::vector<SourceFile>& files) {
    auto by_module = [](const SourceFile& a, const SourceFile& b) { return a.module < b.module; };
    // Walk order is module order but for a few names (such as "a-b" before
    // "a/z"): most often there is nothing to do.
    if (std::is_sorted(files.begin(), files.end(), by_module)) return;
    // The order is worked out on positions and the files moved once.
    std::vector<std::uint32_t> order(files.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return files[a].module < files[b].module; });
    std::vector<SourceFile> sorted;
    sorted.reserve(files.size());
    for (std::uint32_t i : order) sorted.push_back(std::move(files[i]));
    files = std::move(sorted);
}

namespace {

// Reads the file and finds its items; nothing when the file is skipped.
std::optional<ItemFinder> find_items(const SourceFile& file, std::string& buffer) {
    if (!support::read_file_into(file.path, buffer).ok()) return std::nullopt;
    // One pass finds the items and tells whether the text is plain ASCII;
    // only other texts need the full UTF-8 check before they count.
    std::optional<ItemFinder> finder(std::in_place, buffer);
    finder->run();
    if (finder->non_ascii() && !support::is_valid_utf8(buffer)) {
        buffer.clear();
        return std::nullopt;
    }
    return finder;
}

}  // namespace

std::optional<GuideModule> scan_source_file(const SourceFile& file, std::string& buffer) {
    auto finder = find_items(file, buffer);
    if (!finder) return std::nullopt;
    auto scanned = finder->finish();
    if (scanned.entries.empty()) return std::nullopt;
    return GuideModule{file.module, file.path, std::move(scanned.entries), std::move(scanned.storage)};
}

void visit_source_items(const SourceFile& file, std::string& buffer,
                        const std::function<void(const std::vector<GuideEntry>&)>& visit) {
    auto finder = find_items(file, buffer);
    if (!finder) return;
    thread_local std::vector<GuideEntry> entries;
    finder->entries_in_place(entries);
    if (!entries.empty()) visit(entries);
}

std::vector<GuideModule> GuideScanner::scan_directory(const fs::path& tree, std::string_view group) const {
    std::vector<WalkPiece> pieces;
    plan_tree(tree, group, pieces);
    return scan_modules(walk_pieces(pieces));
}

void GuideScanner::for_each_module(const std::function<void(GuideModule&&)>& visit) const {
    // The names come from the paths alone, so the final order is known
    // before any file is read.
    std::vector<SourceFile> files = collect_source_files(root_);
    sort_by_module(files);
    visit_modules(files, 0, visit);
}

std::vector<GuideModule> GuideScanner::scan_all() const {
    std::vector<SourceFile> files = collect_source_files(root_);
    sort_by_module(files);
    return scan_modules(files);
}

}  // namespace kq::apidocs
