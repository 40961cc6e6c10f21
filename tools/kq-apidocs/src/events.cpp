#include "events.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "scanner.hpp"

namespace kq::apidocs {

namespace fs = std::filesystem;

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool lower_digit_underscore(char c) { return lower(c) || (c >= '0' && c <= '9') || c == '_'; }

// Past `[a-z][a-z0-9_]*` at `i`, or `i` itself when none starts there.
size_t word_end(std::string_view s, size_t i) {
    if (i >= s.size() || !lower(s[i])) return i;
    ++i;
    while (i < s.size() && lower_digit_underscore(s[i])) ++i;
    return i;
}

bool known_namespace(std::string_view ns) {
    return std::find(std::begin(KNOWN_NAMESPACES), std::end(KNOWN_NAMESPACES), ns) != std::end(KNOWN_NAMESPACES);
}

}  // namespace

namespace {

// Pattern A: every leftmost, non-overlapping match, in order.
template <typename F>
void for_each_quoted_name(std::string_view line, F&& found) {
    size_t from = 0;
    for (;;) {
        size_t quote = line.find('"', from);
        if (quote == std::string_view::npos) break;
        from = quote + 1;
        size_t ns_end = word_end(line, quote + 1);
        if (ns_end == quote + 1 || ns_end >= line.size() || line[ns_end] != ':') continue;
        size_t name_end = word_end(line, ns_end + 1);
        if (name_end == ns_end + 1 || name_end >= line.size() || line[name_end] != '"') continue;
        found(EventMatch{line.substr(quote + 1, ns_end - quote - 1), line.substr(ns_end + 1, name_end - ns_end - 1),
                         line.substr(quote + 1, name_end - quote - 1)});
        from = name_end + 1;  // the closing quote belongs to this match
    }
}

// Pattern B: the captures holding a colon, in order.
template <typename F>
void for_each_event_kind_argument(std::string_view line, F&& found) {
    // "kernel_event_kind" ends in "event_kind" and continues alike, so a match
    // found from "event_kind" captures the same text and ends at the same place.
    static constexpr std::string_view kWord = "event_kind";
    size_t from = 0;
    for (;;) {
        size_t at = line.find(kWord, from);
        if (at == std::string_view::npos) break;
        from = at + 1;
        size_t i = text::skip_spaces(line, at + kWord.size());
        if (i >= line.size() || (line[i] != '(' && line[i] != ':' && line[i] != '"')) continue;
        i = text::skip_spaces(line, i + 1);
        if (i >= line.size() || line[i] != '"') continue;
        size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos || close == i + 1) continue;
        from = close + 1;
        std::string_view capture = line.substr(i + 1, close - i - 1);
        size_t colon = capture.find(':');
        if (colon == std::string_view::npos) continue;
        found(EventMatch{capture.substr(0, colon), capture.substr(colon + 1), capture});
    }
}

// Calls `found` with each recorded match of the text and its line number.
template <typename F>
void for_each_event_match(std::string_view text, F&& found) {
    size_t pos = 0;  // always the start of a line
    size_t counted = 0;
    std::uint64_t line_index = 0;
    while (pos < text.size()) {
        // Both patterns need a double quote: only lines holding one are searched.
        const void* hit = std::memchr(text.data() + pos, '"', text.size() - pos);
        if (!hit) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        const void* before = ::memrchr(text.data() + pos, '\n', at - pos);
        const size_t start = before ? static_cast<size_t>(static_cast<const char*>(before) - text.data()) + 1 : pos;
        const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
        size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
        pos = nl ? end + 1 : text.size();
        if (nl && end > start && text[end - 1] == '\r') --end;
        const std::string_view line = text.substr(start, end - start);
        const std::string_view trimmed = text::trim(line);
        if (trimmed.starts_with("//") && !trimmed.starts_with("///")) continue;
        line_index += static_cast<std::uint64_t>(std::count(text.data() + counted, text.data() + start, '\n'));
        counted = start;
        for_each_quoted_name(line, [&](const EventMatch& m) {
            if (known_namespace(m.namespace_)) found(m, line_index + 1);
        });
        for_each_event_kind_argument(line, [&](const EventMatch& m) { found(m, line_index + 1); });
    }
}

EventKind make_kind(const EventMatch& m, const fs::path& file, std::uint64_t line) {
    return EventKind{std::string(m.namespace_), std::string(m.name), std::string(m.kind), file, line};
}

}  // namespace

std::vector<EventMatch> match_quoted_names(std::string_view line) {
    std::vector<EventMatch> out;
    for_each_quoted_name(line, [&](const EventMatch& m) { out.push_back(m); });
    return out;
}

std::vector<EventMatch> match_event_kind_arguments(std::string_view line) {
    std::vector<EventMatch> out;
    for_each_event_kind_argument(line, [&](const EventMatch& m) { out.push_back(m); });
    return out;
}

void scan_event_text(std::string_view text, const fs::path& file, std::vector<EventKind>& out) {
    for_each_event_match(text, [&](const EventMatch& m, std::uint64_t line) { out.push_back(make_kind(m, file, line)); });
}

EventMap group_event_kinds(std::vector<EventKind> found) {
    EventMap map;
    for (auto& e : found) map[e.namespace_].push_back(std::move(e));
    for (auto& [ns, list] : map) {
        std::stable_sort(list.begin(), list.end(), [](const EventKind& a, const EventKind& b) {
            if (a.namespace_ != b.namespace_) return a.namespace_ < b.namespace_;
            if (a.name != b.name) return a.name < b.name;
            if (a.kind != b.kind) return a.kind < b.kind;
            if (int c = a.file.compare(b.file); c != 0) return c < 0;
            return a.line < b.line;
        });
        std::vector<EventKind> kept;
        for (auto& e : list)
            if (kept.empty() || kept.back().kind != e.kind) kept.push_back(std::move(e));
        list = std::move(kept);
    }
    return map;
}

void scan_file_events(std::string_view text, size_t file, FileEvents& out) {
    // Kinds already met in this file: views into `text`.
    thread_local std::unordered_set<std::string_view> seen;
    seen.clear();
    for_each_event_match(text, [&](const EventMatch& m, std::uint64_t line) {
        if (!seen.insert(m.kind).second) return;
        out.hits.push_back(FileEvents::Hit{file, out.kinds.size(), m.kind.size(), m.namespace_.size(), line});
        out.kinds.append(m.kind);
    });
}

void EventCollector::add(const std::vector<SourceFile>& files, const FileEvents& events) {
    const std::string_view kinds = events.kinds;
    for (const auto& hit : events.hits) {
        const SourceFile& file = files[hit.file];
        const std::string_view kind = kinds.substr(hit.offset, hit.length);
        if (auto it = index_.find(kind); it != index_.end()) {
            Kept& kept = kept_[it->second];
            if (file.walk_index < kept.walk_index) {
                kept.kind.file = fs::path(file.path);
                kept.kind.line = hit.line;
                kept.walk_index = file.walk_index;
            }
            continue;
        }
        index_.emplace(kind, kept_.size());
        EventKind k{std::string(kind.substr(0, hit.namespace_length)),
                    std::string(kind.substr(std::min(hit.namespace_length + 1, kind.size()))), std::string(kind),
                    fs::path(file.path), hit.line};
        kept_.push_back(Kept{std::move(k), file.walk_index});
    }
}

EventMap EventCollector::finish() {
    std::vector<EventKind> found;
    found.reserve(kept_.size());
    for (auto& k : kept_) found.push_back(std::move(k.kind));
    kept_.clear();
    index_.clear();
    return group_event_kinds(std::move(found));
}

EventMap DivIrarScanner::scan_all() const {
    const SourceList list = collect_source_files(root_);
    const std::vector<SourceFile>& files = list.files;
    EventCollector collector;
    run_in_order<std::string>(
        job_count(files.size(), kFilesPerJob),
        [&](size_t job, std::string& text) {
            FileEvents events;
            const auto [begin, end] = job_items(job, files.size(), kFilesPerJob);
            for (size_t i = begin; i < end; ++i)
                if (read_source_into(files[i].path.data(), text)) scan_file_events(text, i, events);
            return events;
        },
        [&](size_t, FileEvents&& events) {
            collector.add(files, events);
            return true;
        },
        kWholeRun);
    return collector.finish();
}

SourceScan scan_sources(const fs::path& root) {
    SourceList list = collect_source_files(root);
    sort_by_module(list.files);
    const std::vector<SourceFile>& files = list.files;
    SourceScan scan;
    EventCollector collector;
    struct Scanned {
        std::vector<GuideModule> modules;
        FileEvents events;
    };
    run_in_order<std::string>(
        job_count(files.size(), kFilesPerJob),
        [&](size_t job, std::string& text) {
            Scanned s;
            const auto [begin, end] = job_items(job, files.size(), kFilesPerJob);
            for (size_t i = begin; i < end; ++i) {
                if (auto module = scan_source_file(files[i], text)) s.modules.push_back(std::move(*module));
                // The text is left empty for a file that is skipped.
                if (!text.empty()) scan_file_events(text, i, s.events);
            }
            return s;
        },
        [&](size_t, Scanned&& s) {
            for (auto& module : s.modules) scan.modules.push_back(std::move(module));
            collector.add(files, s.events);
            return true;
        },
        kWholeRun);
    scan.events = collector.finish();
    return scan;
}

std::vector<EventKind> DivIrarScanner::scan_namespace(std::string_view namespace_) const {
    auto map = scan_all();
    auto it = map.find(std::string(namespace_));
    return it == map.end() ? std::vector<EventKind>{} : it->second;
}

}  // namespace kq::apidocs
