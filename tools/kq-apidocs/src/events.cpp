#include "events.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "linescan.hpp"
#include "scanner.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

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

// Calls `found` with each recorded match of the text and its line number
// (1-based); returns whether any byte of the text was above 0x7F.
template <typename F>
bool for_each_event_match(std::string_view text, F&& found) {
    // Both patterns need a double quote: only lines holding one are searched.
    size_t handled_until = 0;
    return text::scan_lines<text::QuoteTrigger>(text, [&](size_t start, size_t at, std::uint64_t index) {
        if (at < handled_until) return;  // the line was searched already
        const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
        size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
        handled_until = end;
        if (nl && end > start && text[end - 1] == '\r') --end;
        const std::string_view line = text.substr(start, end - start);
        const std::string_view trimmed = text::trim(line);
        if (trimmed.starts_with("//") && !trimmed.starts_with("///")) return;
        for_each_quoted_name(line, [&](const EventMatch& m) {
            if (known_namespace(m.namespace_)) found(m, index + 1);
        });
        for_each_event_kind_argument(line, [&](const EventMatch& m) { found(m, index + 1); });
    });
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

size_t EventTally::Hash::operator()(std::string_view s) const {
    // FNV-1a: event kinds are short, and this is asked for every match.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return static_cast<size_t>(h);
}

void EventTally::note(std::string_view kind, std::uint64_t line, const SourceFile& file) {
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
        kinds_.emplace(std::string(kind), First{file.walk_index, line, file.path});
        return;
    }
    First& first = it->second;
    if (earlier(file.walk_index, line, first)) first = First{file.walk_index, line, file.path};
}

bool EventTally::add_text(std::string_view text, const SourceFile& file, bool checked) {
    auto& pending = pending_;
    pending.clear();
    const bool non_ascii = for_each_event_match(text, [&](const EventMatch& m, std::uint64_t line) {
        pending.push_back(Pending{m.kind, line});
    });
    // A text that is not UTF-8 is passed over whole.
    if (!checked && non_ascii && !support::is_valid_utf8(text)) return false;
    for (const auto& p : pending) note(p.kind, p.line, file);
    return true;
}

void EventTally::merge(EventTally&& other) {
    for (auto& [kind, first] : other.kinds_) {
        auto it = kinds_.find(kind);
        if (it == kinds_.end()) {
            kinds_.emplace(kind, first);
            continue;
        }
        if (earlier(first.walk_index, first.line, it->second)) it->second = first;
    }
    other.kinds_.clear();
}

EventMap EventTally::finish() {
    std::vector<EventKind> found;
    found.reserve(kinds_.size());
    for (auto& [kind, first] : kinds_) {
        // Both patterns split a kind at its first colon.
        const size_t ns = std::min(kind.find(':'), kind.size());
        found.push_back(EventKind{kind.substr(0, ns), kind.substr(std::min(ns + 1, kind.size())), kind,
                                  fs::path(first.path), first.line});
    }
    kinds_.clear();
    return group_event_kinds(std::move(found));
}

namespace {

// A thread's tally and reader for the files it takes.
struct TallyState {
    EventTally tally;
    SourceReader reader;
};

}  // namespace

EventMap DivIrarScanner::scan_all() const {
    const SourceList list = collect_source_files(root_);
    const std::vector<SourceFile>& files = list.files;
    // Each kind is kept at its first place in the walk, whichever thread
    // met it: nothing needs handing over in order, and each thread's tally
    // joins the others' when its work is done.
    std::mutex mutex;
    EventTally all;
    crew_for<TallyState>(
        job_count(files.size(), kFilesPerJob),
        [&](size_t job, TallyState& state) {
            const auto [begin, end] = job_items(job, files.size(), kFilesPerJob);
            for (size_t i = begin; i < end; ++i)
                if (state.reader.read(files[i])) state.tally.add_text(state.reader.text, files[i], false);
        },
        [&](TallyState& state) {
            std::lock_guard lock(mutex);
            all.merge(std::move(state.tally));
        });
    return all.finish();
}

SourceScan scan_sources(const fs::path& root) {
    SourceList list = collect_source_files(root);
    sort_by_module(list.files);
    const std::vector<SourceFile>& files = list.files;
    SourceScan scan;
    // One tally for each thread that takes a job, kept here (a deque keeps
    // each where it is) and joined once the run is over.
    struct Tallies {
        std::mutex mutex;
        std::deque<EventTally> each;
        EventTally& add() {
            std::lock_guard lock(mutex);
            return each.emplace_back();
        }
    } tallies;
    struct State {
        EventTally* tally = nullptr;
        SourceReader reader;
    };
    run_in_order<State>(
        job_count(files.size(), kFilesPerJob),
        [&](size_t job, State& state) {
            if (!state.tally) state.tally = &tallies.add();
            std::vector<GuideModule> modules;
            const auto [begin, end] = job_items(job, files.size(), kFilesPerJob);
            for (size_t i = begin; i < end; ++i) {
                if (auto module = scan_source_file(files[i], state.reader)) modules.push_back(std::move(*module));
                // The text is left empty for a file that is skipped, and is
                // known to be UTF-8 otherwise.
                if (!state.reader.text.empty()) state.tally->add_text(state.reader.text, files[i], true);
            }
            return modules;
        },
        [&](size_t, std::vector<GuideModule>&& modules) {
            for (auto& module : modules) scan.modules.push_back(std::move(module));
            return true;
        },
        kWholeRun);
    EventTally all;
    for (auto& tally : tallies.each) all.merge(std::move(tally));
    scan.events = all.finish();
    return scan;
}

std::vector<EventKind> DivIrarScanner::scan_namespace(std::string_view namespace_) const {
    auto map = scan_all();
    auto it = map.find(std::string(namespace_));
    return it == map.end() ? std::vector<EventKind>{} : it->second;
}

}  // namespace kq::apidocs
