// The public item scanner: the kernel and SDK source trees read as plain
// text, line by line, for public declarations and the documentation comment
// lines written above them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parallel.hpp"

namespace kq::apidocs {

enum class GuideEntryKind { Struct, Enum, Fn, Type, Const, Trait };

// "struct", "enum", "fn", "type", "const" or "trait".
std::string_view kind_word(GuideEntryKind kind);

// One public item. Its texts are views into the storage of the scan that
// found it (GuideModule::storage, ScannedText::storage), which outlives them.
struct GuideEntry {
    std::string_view name;
    std::string_view doc;        // documentation lines joined by line feeds; empty when none
    std::string_view signature;  // the declaration line, trimmed
    std::uint64_t line = 0;      // 1-based
    GuideEntryKind kind = GuideEntryKind::Struct;
};

struct GuideModule {
    std::string name;            // group word, "/", module path (kernel/audio)
    std::filesystem::path path;  // the source file as the walk produced it
    std::vector<GuideEntry> entries;
    // The texts the entries view: one block per file (shared, so copies and
    // moves of the module keep the views valid).
    std::shared_ptr<const std::string> storage = nullptr;
};

// The entries of one text with the storage their views point into.
struct ScannedText {
    std::vector<GuideEntry> entries;
    std::shared_ptr<const std::string> storage;
};

// The source trees below the workspace root, in scan order, with their group words.
struct SourceTree {
    const char* relative;
    const char* group;
};
inline constexpr SourceTree kSourceTrees[] = {{"kernel/src", "kernel"}, {"sdk/kq_sdk/src", "sdk"}};

// One source file of the trees, as the walk found it. The texts are views
// into the storage of the list that holds it.
struct SourceFile {
    std::string_view path;    // the tree directory joined with the path below it; a NUL follows it
    std::string_view module;  // the module name its items are listed under
    size_t walk_index = 0;    // its place in the walk: tree by tree, byte order within
};

struct SourceList {
    std::vector<SourceFile> files;
    std::shared_ptr<const void> storage;  // what the files' texts view
};

// The source files of both trees below `root` (trees that are missing are
// passed over), in walk order. The directories are listed side by side.
SourceList collect_source_files(const std::filesystem::path& root);

// Sorts the files by module name, bytewise and stable: the order in which
// modules are reported.
void sort_by_module(std::vector<SourceFile>& files);

// Reads source files one after another into one buffer, each opened
// relative to its directory, which stays open while the files that follow
// lie in it too (the system then looks up one name per file, not the whole
// path). One per thread.
class SourceReader {
public:
    SourceReader() = default;
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;
    ~SourceReader();

    // The file's bytes into `text`; false, with `text` empty, when the
    // file cannot be read (the bounded read's checks and limit apply).
    bool read(const SourceFile& file);

    std::string text;

private:
    std::string dir_;  // the directory open as `dir_fd_`
    int dir_fd_ = -1;
};

// One declaration line: `^\s*pub\s+(struct|enum|fn|type|const|trait)\s+([A-Za-z_][A-Za-z0-9_]*)`
// with \s the Unicode White_Space characters.
struct Declaration {
    GuideEntryKind kind;
    std::string_view name;
};
std::optional<Declaration> match_declaration(std::string_view line);

// The module name for a file below a tree: the group word, "/", and the
// path below the tree without its extension, "/mod" and "/lib" dropped.
std::string module_name(std::string_view group, std::string_view relative);
// The same appended to `out`.
void append_module_name(std::string& out, std::string_view group, std::string_view relative);

// The module of one source file, or none when the file cannot be read, is
// not valid UTF-8 or holds no item. The reader's text holds the file's text
// afterwards (left empty when the file is skipped), for further scans.
std::optional<GuideModule> scan_source_file(const SourceFile& file, SourceReader& reader);

// What the list command shows of an item: views into the file's text.
struct ItemSummary {
    GuideEntryKind kind = GuideEntryKind::Struct;
    std::string_view name;
    bool has_doc = false;              // the documentation text is not empty
    std::string_view first_doc_line;   // its first line
};
// The items of one source file into `items` (views into the reader's text,
// which holds the file's); false, with no items, when the file is skipped.
bool summarize_source_items(const SourceFile& file, SourceReader& reader, std::vector<ItemSummary>& items);

// The entries of one file's text (valid UTF-8), in line order, each with its
// documentation: the "///" lines above it, walked upward past blank and
// attribute lines until one is kept.
ScannedText scan_text(std::string_view text);

class GuideScanner {
public:
    explicit GuideScanner(std::filesystem::path root) : root_(std::move(root)) {}

    // The modules of both trees, sorted by name (stable). Never fails.
    std::vector<GuideModule> scan_all() const;

private:
    std::filesystem::path root_;
};

// White_Space handling shared by both scanners (valid UTF-8 text).
namespace text {

// The length of the White_Space character at `i`, or 0 when there is none.
size_t space_at(std::string_view s, size_t i);
// Past the run of White_Space characters starting at `i`.
size_t skip_spaces(std::string_view s, size_t i);
// Without White_Space at either end.
std::string_view trim(std::string_view s);

}  // namespace text

}  // namespace kq::apidocs
