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

// The event kinds of source files, each once per file, at its first line there.
struct FileEvents {
    struct Hit {
        size_t file = 0;                // the file's place in the list scanned
        size_t offset = 0, length = 0;  // the kind's place in `kinds`
        size_t namespace_length = 0;    // bytes before its first colon
        std::uint64_t line = 0;         // 1-based
    };
    std::string kinds;  // the kinds' texts back to back
    std::vector<Hit> hits;
};
// Adds the kinds of one file's text, with `file` as its place.
void scan_file_events(std::string_view text, size_t file, FileEvents& out);

// Gathers the kinds of many files, taken in any order, keeping each kind at
// the file that comes first in the walk and its lowest line there: the
// occurrence a scan of the files one after another in walk order keeps.
class EventCollector {
public:
    // `files` is the list the hits' places refer to.
    void add(const std::vector<SourceFile>& files, const FileEvents& events);
    EventMap finish();

private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Kept {
        EventKind kind;
        size_t walk_index;
    };
    std::vector<Kept> kept_;
    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> index_;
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
