// The event kind scanner: event names ("namespace:name") found in the kernel
// and SDK source trees, as quoted literals of known namespaces and as the
// text argument of `event_kind` or `kernel_event_kind`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scanner.hpp"

namespace kq::apidocs {

struct EventKind {
    std::string namespace_;  // before the first colon
    std::string name;        // after it (may hold more colons)
    std::string kind;        // namespace, ":", name
    std::filesystem::path file;
    std::uint64_t line = 0;  // 1-based
};

// Namespace to its event kinds; namespaces in byte order, no list empty.
using EventMap = std::map<std::string, std::vector<EventKind>>;

// The namespaces a plain quoted literal must use to count.
inline constexpr std::string_view KNOWN_NAMESPACES[] = {
    "io",     "render", "audio", "ecs",      "physics",   "net",     "input",     "scene",
    "ui",     "theme",  "asset", "camera",   "sprite",    "tile",    "particle",  "font",
    "shader", "material", "light", "skybox", "ai",        "debug",   "lifecycle", "animation",
    "collision", "state", "system", "plugin", "event",
};

// One match of either pattern in a line: the namespace and name texts.
struct EventMatch {
    std::string_view namespace_;
    std::string_view name;
    std::string_view kind;
};

// Pattern A, `"([a-z][a-z0-9_]*):([a-z][a-z0-9_]*)"`: every leftmost,
// non-overlapping match in the line (namespaces not yet checked).
std::vector<EventMatch> match_quoted_names(std::string_view line);

// Pattern B, `(?:kernel_event_kind|event_kind)\s*[\(:"]\s*"([^"]+)"` with \s
// the Unicode White_Space characters: the captures, left to right, that hold
// a colon, split at the first one.
std::vector<EventMatch> match_event_kind_arguments(std::string_view line);

// The event kinds recorded from one file's text (before grouping).
void scan_event_text(std::string_view text, const std::filesystem::path& file, std::vector<EventKind>& out);

// Groups, sorts and keeps each kind once, at its first occurrence.
EventMap group_event_kinds(std::vector<EventKind> found);

// The event kinds met in source files, each kept at its first place in the
// walk: the file that comes first and its lowest line there, the
// occurrence a scan of the files one after another in walk order keeps,
// whatever order the files are taken in. One tally per thread, merged.
class EventTally {
public:
    // Adds the kinds of one file's text. Unless `checked` (the text is
    // known to be UTF-8), a text that is not UTF-8 adds nothing and gives
    // false. The file's path must outlive the tally.
    bool add_text(std::string_view text, const SourceFile& file, bool checked);
    void merge(EventTally&& other);
    EventMap finish();

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const;
    };
    struct First {
        size_t walk_index;
        std::uint64_t line;
        std::string_view path;
    };
    struct Pending {
        std::string_view kind;
        std::uint64_t line;
    };
    // Whether the place (walk index, line) comes before `than`'s.
    static bool earlier(size_t walk_index, std::uint64_t line, const First& than) {
        return walk_index < than.walk_index || (walk_index == than.walk_index && line < than.line);
    }
    void note(std::string_view kind, std::uint64_t line, const SourceFile& file);

    std::unordered_map<std::string, First, Hash, std::equal_to<>> kinds_;
    std::vector<Pending> pending_;
};

// Both scans of the trees with one read of each file, on all cores: the
// modules (as GuideScanner::scan_all gives them) and the event map (as
// DivIrarScanner::scan_all gives it).
struct SourceScan {
    std::vector<GuideModule> modules;
    EventMap events;
};
SourceScan scan_sources(const std::filesystem::path& root);

class DivIrarScanner {
public:
    explicit DivIrarScanner(std::filesystem::path root) : root_(std::move(root)) {}

    EventMap scan_all() const;
    // A copy of one namespace's list from a fresh scan (exact comparison), or none.
    std::vector<EventKind> scan_namespace(std::string_view namespace_) const;

private:
    std::filesystem::path root_;
};

}  // namespace kq::apidocs
