/*
 * Implements the version cache commands on top of VersionStore, which holds the modules, their
 * history and the active marker. run_cache_command separates the workspace option from the
 * positional arguments, checks their number, lets the store finish an interrupted change and then
 * calls one command function. Those functions print nothing: they return finished text or an
 * error, and the output is written at a single place at the end. Several read the active version
 * before changing it, because their message names the old one.
 */
#include "tools/plugin-manager/src/cache.hpp"

#include <cstdio>
#include <optional>

#include "support/fs.hpp"
#include "support/stdout.hpp"
#include "support/utf8.hpp"

namespace kq::plugin_manager {

namespace {


// One row ties a status to the word used on the command line and in listings, and to the symbol
// shown beside it. Both lookup directions use the same table, so a printed word can be typed back.
struct StatusWord {
    VersionStatus status;
    const char* word;
    const char* mark;
};

// The Unknown row must stay third: status_word falls back to index 2.
constexpr StatusWord kStatusWords[] = {
    {VersionStatus::Good, "good", "\xE2\x9C\x85"},      // U+2705
    {VersionStatus::Broken, "broken", "\xE2\x9D\x8C"},  // U+274C
    {VersionStatus::Unknown, "unknown", "?"},
};

// The reference points into the static table, so it stays valid after the call. A status without a
// row is shown as unknown.
const StatusWord& status_word(VersionStatus status) {
    for (const auto& s : kStatusWords)
        if (s.status == status) return s;
    return kStatusWords[2];
}

// The match is exact, so "Good" gives nullopt and cmd_mark refuses it.
std::optional<VersionStatus> parse_status(const std::string& word) {
    for (const auto& s : kStatusWords)
        if (word == s.word) return s.status;
    return std::nullopt;
}

// CommandOutput is built from a string on success, so error text has to be wrapped in an Error or
// it would pass as normal output.
support::Error failure(std::string text) { return support::Error(std::move(text)); }

}  // namespace

std::string utc_timestamp(std::time_t seconds) {
    if (seconds < 0) seconds = 0;
    // gmtime_r writes into this local object instead of the shared buffer that gmtime uses.
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    // Six ints of at most 11 characters, six separators and the final null come to 73 bytes, so
    // even extreme values fit.
    char buf[80];
    // tm_year counts from 1900 and tm_mon from 0: for second 0 they are 70 and 0, which gives
    // 1970-01-01T00:00:00Z.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

CommandOutput cmd_add(const VersionStore& store, const std::string& plugin, const std::string& version,
                      const std::string& wasm_path) {
    // The whole module is read before the store is touched, so an unreadable path changes nothing.
    // The read is bounded by kModuleReadLimit.
    auto bytes = support::read_file(wasm_path, support::kModuleReadLimit);
    if (!bytes) return failure("failed to read " + wasm_path + ": " + bytes.error().message());
    VersionEntry entry;
    entry.version = version;
    // A new version starts unrated; cmd_mark is the command that rates it later.
    entry.status = VersionStatus::Unknown;
    entry.installed_at = utc_timestamp(std::time(nullptr));
    entry.tests_passed = false;
    // Module, history entry and (for a plugin without an active version) the
    // active marker are written as one change: all of them, or none.
    auto added = store.add_version(plugin, version, *bytes, std::move(entry));
    if (!added) return failure(added.error().message());

    std::string out = "Stored " + plugin + " " + version + " \xE2\x86\x92 " + support::display_path(added->stored) + "\n";
    if (added->activated) out += "Activated " + plugin + " " + version + " (first version for this plugin)\n";
    return out;
}

CommandOutput cmd_activate(const VersionStore& store, const std::string& plugin, const std::string& version) {
    // Must be read before set_active_version, which replaces the value. It is empty for a plugin
    // with no active version, and the message then leaves out the old one.
    auto previous = store.get_active_version(plugin);
    auto activated = store.set_active_version(plugin, version);
    if (!activated) return failure(activated.error().message());
    if (!previous) return "Activated " + plugin + " " + version + "\n";
    return "Activated " + plugin + " " + version + " (rollback from " + *previous + ")\n";
}

// With 1.2 active and 1.1 last known good, this activates 1.1 and reports both. Having no good
// version is an error; already being on it is a success that writes nothing.
CommandOutput cmd_rollback(const VersionStore& store, const std::string& plugin) {
    auto active = store.get_active_version(plugin);
    auto good = store.find_last_good(plugin);
    if (!good) return failure("no last known good version found for " + plugin);
    if (active && *active == *good) return plugin + " is already on last known good version " + *good + "\n";
    auto activated = store.set_active_version(plugin, *good);
    if (!activated) return failure(activated.error().message());
    // A plugin may have a good version but no active one, in which case the old version reads
    // "(none)".
    return "Rolled back " + plugin + " from " + active.value_or("(none)") + " to " + *good + " (last known good)\n";
}

CommandOutput cmd_mark(const VersionStore& store, const std::string& plugin, const std::string& version,
                       const std::string& word, const std::string& notes) {
    // The word is checked before the store is called, so a misspelt status changes nothing.
    // "unknown" is accepted too and clears a rating.
    auto status = parse_status(word);
    if (!status) return failure("invalid status '" + word + "' (expected good, broken, or unknown)");
    auto marked = store.mark_version_status(plugin, version, *status, notes);
    if (!marked) return failure(marked.error().message());
    std::string out = "Marked " + plugin + " " + version + " as " + word;
    if (!notes.empty()) out += " (notes: \"" + notes + "\")";
    return out + "\n";
}

// Finding nothing is an ordinary answer here, whereas cmd_rollback treats it as a failure.
std::string cmd_last_good(const VersionStore& store, const std::string& plugin) {
    auto good = store.find_last_good(plugin);
    if (good) return "Last known good version of " + plugin + ": " + *good + "\n";
    return "No known good version of " + plugin + "\n";
}

std::string format_versions(const VersionStore& store, const std::string& plugin) {
    auto versions = store.list_versions(plugin);
    auto good = store.find_last_good(plugin);
    if (versions.entries.empty()) return "No versions found for " + plugin + "\n";
    std::string out = "Versions for " + plugin + ":\n";
    for (const auto& e : versions.entries) {
        const auto& s = status_word(e.status);
        out += "  " + e.version + "  " + s.mark + " " + s.word;
        // The status is compared as well as the version, so an entry with the same version text
        // but another status does not get the label.
        if (good && e.version == *good && e.status == VersionStatus::Good) out += " (last known good)";
        if (!e.notes.empty()) out += " \xE2\x80\x94 \"" + e.notes + "\"";
        out += "\n";
    }
    out += "  Active: " + versions.active_version.value_or("(none)") + "\n";
    return out;
}

support::Status run_cache_command(const std::string& word, const std::vector<std::string>& args) {
    std::string workspace = ".";
    std::vector<std::string> positional;
    // Options are lifted out before anything is counted, so --workspace may stand anywhere:
    // "--workspace w p 1.0" leaves p and 1.0. The argument after it is taken whatever it looks
    // like, and the last one given wins.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--workspace") {
            if (i + 1 < args.size()) workspace = args[++i];
            continue;  // a trailing --workspace is dropped
        }
        positional.push_back(args[i]);
    }
    VersionStore store(workspace);

    struct Usage {
        const char* word;
        // The least number of positional arguments; further ones are not refused, which lets mark
        // carry its --notes pair.
        size_t needs;
        const char* text;
    };
    static const Usage kUsage[] = {
        {"versions", 1, "usage: kq-plugin-manager versions <plugin-name>"},
        {"add", 3, "usage: kq-plugin-manager add <plugin-name> <version> <wasm-path>"},
        {"activate", 2, "usage: kq-plugin-manager activate <plugin-name> <version>"},
        {"rollback", 1, "usage: kq-plugin-manager rollback <plugin-name>"},
        {"mark", 3, "usage: kq-plugin-manager mark <plugin-name> <version> good|broken [--notes \"...\"]"},
        {"last-good", 1, "usage: kq-plugin-manager last-good <plugin-name>"},
    };
    // After this loop the indexes used below are known to exist, positional[0] for the recovery
    // step included, so it has to come before both.
    for (const auto& u : kUsage)
        if (word == u.word && positional.size() < u.needs) return support::Error(u.text);
    // An add cut short leaves its journal: the plugin's files are made whole
    // before any command reads or changes them.
    if (auto st = store.finish_interrupted_change(positional[0]); !st) return st;

    CommandOutput output = std::string();
    if (word == "versions") {
        output = format_versions(store, positional[0]);
    } else if (word == "add") {
        output = cmd_add(store, positional[0], positional[1], positional[2]);
    } else if (word == "activate") {
        output = cmd_activate(store, positional[0], positional[1]);
    } else if (word == "rollback") {
        output = cmd_rollback(store, positional[0]);
    } else if (word == "mark") {
        std::string notes;
        // Indexes 0 to 2 hold plugin, version and status, so the search starts at 3. For p 1.0
        // good --notes "x y" the flag is at 3 and the text at 4. The bound i + 1 keeps a trailing
        // --notes from reading past the end, and the first pair found wins.
        for (size_t i = 3; i + 1 < positional.size(); ++i) {
            if (positional[i] == "--notes") {
                notes = positional[i + 1];
                break;
            }
        }
        output = cmd_mark(store, positional[0], positional[1], positional[2], notes);
    } else if (word == "last-good") {
        output = cmd_last_good(store, positional[0]);
    } else {
        return support::Error("unknown command '" + word + "'");
    }
    if (!output) return std::move(output).error();
    (void)support::write_standard_output(*output);
    return {};
}

}  // namespace kq::plugin_manager
