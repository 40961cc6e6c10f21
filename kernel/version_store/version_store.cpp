/*
 * Keeps each plugin's stored wasm versions, a TOML history of them and a text file naming the
 * active one, all under one cache directory. Changes check the names, take the plugin's directory
 * lock, and then read and write; most also settle an interrupted multi-file replacement first.
 * Reads take no lock and turn failures into empty results, whereas updates refuse to build on a
 * history they cannot read. Adding a version replaces the wasm file, the history and, if needed,
 * the active file as one journalled group.
 */
#include "kernel/version_store/version_store.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "support/fs.hpp"
#include "support/path_component.hpp"
#include "support/toml.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;

// These words are what history.toml stores, so changing one makes existing histories fail to
// parse. The final return covers a value outside the enumeration.
std::string_view to_string(VersionStatus status) {
    switch (status) {
        case VersionStatus::Good: return "good";
        case VersionStatus::Broken: return "broken";
        case VersionStatus::Unknown: return "unknown";
    }
    return "unknown";
}

// Compares against to_string, so reading and writing share one spelling; "Good" is refused. A new
// status must also be added to this list, or it could be written but not read back.
std::optional<VersionStatus> version_status_from_text(std::string_view text) {
    for (auto s : {VersionStatus::Good, VersionStatus::Broken, VersionStatus::Unknown})
        if (text == to_string(s)) return s;
    return std::nullopt;
}

// ---- history.toml ---------------------------------------------------------

namespace {

void append_toml_string(std::string& out, std::string_view text) { support::append_toml_basic_string(out, text); }

}  // namespace

// Writes the entries in the order given, oldest first when they come from appends. An empty
// history becomes an empty array, which parse_history reads back as no entries. On an error the
// partly built text is dropped, so a caller never gets half a history.
Result<std::string> render_history(const HistoryFile& history) {
    if (history.entry.empty()) return std::string("entry = []\n");
    std::string out;
    for (size_t i = 0; i < history.entry.size(); ++i) {
        const VersionEntry& e = history.entry[i];
        // An absent rolled_back_at is checked as empty text, which passes, so one loop covers all
        // four texts before any of the entry is written.
        const std::string_view texts[] = {e.version, e.installed_at, e.notes,
                                          e.rolled_back_at ? std::string_view(*e.rolled_back_at) : std::string_view()};
        for (std::string_view text : texts)
            if (!support::is_valid_utf8(text))
                return Error("entry " + std::to_string(i + 1) + " holds text that is not valid UTF-8");
        if (i) out += '\n';
        out += "[[entry]]\n";
        out += "version = ";
        append_toml_string(out, e.version);
        out += "\nstatus = ";
        append_toml_string(out, to_string(e.status));
        out += "\ninstalled_at = ";
        append_toml_string(out, e.installed_at);
        out += "\ntests_passed = ";
        out += e.tests_passed ? "true" : "false";
        out += "\nnotes = ";
        append_toml_string(out, e.notes);
        out += '\n';
        // The key is left out when there is no value, so that absent and empty remain different
        // after a round trip.
        if (e.rolled_back_at) {
            out += "rolled_back_at = ";
            append_toml_string(out, *e.rolled_back_at);
            out += '\n';
        }
    }
    return out;
}

namespace {

// Stops at the first problem and names the entry counting from one, so index 0 is reported as
// "entry 1". Keys not looked up here are ignored, and are therefore lost when the history is next
// rendered.
Result<VersionEntry> read_entry(const toml::node& node, size_t index) {
    const std::string where = "entry " + std::to_string(index + 1);
    const auto* table = node.as_table();
    if (!table) return Error(where + " is not a table");
    VersionEntry e;
    // A missing optional key succeeds without calling store, leaving the field as it was. A key
    // that is present with the wrong type fails even when it is optional.
    auto string_key = [&](const char* key, bool required, auto&& store) -> Status {
        const toml::node* value = table->get(key);
        if (!value) {
            if (required) return Error(where + ": missing `" + key + "`");
            return {};
        }
        const auto* s = value->as_string();
        if (!s) return Error(where + ": `" + key + "` is not a string");
        store(s->get());
        return {};
    };
    if (auto st = string_key("version", true, [&](const std::string& v) { e.version = v; }); !st)
        return std::move(st).error();
    // Held as text first, so that an unknown word can be quoted in the error.
    std::string status_text;
    if (auto st = string_key("status", true, [&](const std::string& v) { status_text = v; }); !st)
        return std::move(st).error();
    auto status = version_status_from_text(status_text);
    if (!status)
        return Error(where + ": unknown status '" + status_text + "' (expected 'good', 'broken' or 'unknown')");
    e.status = *status;
    if (auto st = string_key("installed_at", true, [&](const std::string& v) { e.installed_at = v; }); !st)
        return std::move(st).error();
    const toml::node* tests = table->get("tests_passed");
    if (!tests) return Error(where + ": missing `tests_passed`");
    if (!tests->is_boolean()) return Error(where + ": `tests_passed` is not a boolean");
    e.tests_passed = tests->as_boolean()->get();
    if (auto st = string_key("notes", false, [&](const std::string& v) { e.notes = v; }); !st)
        return std::move(st).error();
    if (auto st = string_key("rolled_back_at", false, [&](const std::string& v) { e.rolled_back_at = v; }); !st)
        return std::move(st).error();
    return e;
}

}  // namespace

// A document without `entry`, such as an empty file, is a valid empty history. One bad entry
// rejects the whole text, because skipping it would drop it for good at the next save.
Result<HistoryFile> parse_history(std::string_view text) {
    auto parsed = support::parse_toml(text);
    if (!parsed) return std::move(parsed).error();
    const toml::table& root = *parsed;
    HistoryFile history;
    const toml::node* entries = root.get("entry");
    if (!entries) return history;
    const auto* array = entries->as_array();
    if (!array) return Error("`entry` is not an array of tables");
    for (size_t i = 0; i < array->size(); ++i) {
        auto e = read_entry(*array->get(i), i);
        if (!e) return std::move(e).error();
        history.entry.push_back(std::move(*e));
    }
    return history;
}

Status atomic_write(const fs::path& path, std::string_view bytes) {
    return support::write_file_atomic(path, support::tmp_sibling(path), bytes);
}

// ---- the store --------------------------------------------------------------

namespace {

// A name for an error message: control characters escaped, so that none
// reaches the terminal.
std::string shown(std::string_view text) {
    std::string out;
    char buf[8];
    for (size_t i = 0; i < text.size();) {
        unsigned code = 0;
        // A length of zero means that no control character starts here. The byte is then copied by
        // itself, so ordinary multi-byte characters pass through unchanged, one byte at a time.
        const size_t length = support::control_at(text, i, code);
        if (length == 0) {
            out += text[i++];
            continue;
        }
        if (code == 0) {
            out += "\\0";
        } else {
            std::snprintf(buf, sizeof buf, length == 1 ? "\\x%02X" : "\\u%04X", code);
            out += buf;
        }
        i += length;
    }
    return out;
}

// A C1 control character (U+0080 to U+009F) in UTF-8 text.
bool has_c1_control(std::string_view text) {
    unsigned code = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (support::control_at(text, i, code) == 2) return true;
    return false;
}

// The strict check used before changes, with a reason for the user. The version gets further tests
// because it is also stored as the content of the active file, not only as part of a file name.
Status check_names(std::string_view plugin, std::optional<std::string_view> version = std::nullopt) {
    // Begins with the quote that closes the name in the message.
    static const std::string kRule =
        "' (it must be one path component: not empty, '.' or '..', and without '/', '\\', NUL or control "
        "characters)";
    if (!support::is_plain_path_component(plugin)) return Error("invalid plugin name '" + shown(plugin) + kRule);
    if (!version) return {};
    if (!support::is_plain_path_component(*version)) return Error("invalid version '" + shown(*version) + kRule);
    // The active file is read back trimmed: " 1.0" would be stored as a
    // version of its own and then shown, and compared, as "1.0".
    if (support::trim(*version).size() != version->size())
        return Error("invalid version '" + shown(*version) + "' (it must not begin or end with white space)");
    if (has_c1_control(*version))
        return Error("invalid version '" + shown(*version) + "' (it must not contain control characters)");
    return {};
}

// The quiet counterpart of check_names, for callers that answer a bad name with an empty result.
// It is looser: a version with a space at either end can pass here but is refused by every change
// that takes a version.
bool names_ok(std::string_view plugin, std::optional<std::string_view> version = std::nullopt) {
    return support::is_plain_path_component(plugin) && (!version || support::is_plain_path_component(*version));
}

// The suffix is appended as text because versions contain dots: "1.2" must become "1.2.wasm",
// while replacing the extension would give "1.wasm".
fs::path wasm_file(const fs::path& versions_dir, std::string_view version) {
    return versions_dir / (std::string(version) + ".wasm");
}

// Does not follow links, so a link to a missing target still counts as something there. A history
// file of that kind is then reported as unreadable, not taken for a new, empty history.
bool something_exists(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// The version an active file's text names: the text trimmed, when it is
// valid UTF-8 and not blank; none otherwise.
std::optional<std::string> active_version_in(std::string_view text) {
    if (!support::is_valid_utf8(text)) return std::nullopt;
    std::string_view trimmed = support::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Status create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("failed to create " + dir.string() + ": " + support::os_error_text(ec.value()));
    // create_directories reports success when the path exists as a file.
    if (!fs::is_directory(dir, ec))
        return Error("failed to create " + dir.string() + ": " + support::os_error_text(ENOTDIR));
    return {};
}

}  // namespace

// Below this root each plugin has plugins/<plugin>/ with history.toml, active, the replacement
// journal and versions/<version>.wasm.
VersionStore::VersionStore(const fs::path& workspace) : root_(workspace / ".kq-cache") {}

// Does not check the name. Callers must do so first, since ".." would climb out of the plugins
// directory and an absolute path would replace the root altogether.
fs::path VersionStore::plugin_dir(std::string_view plugin) const { return root_ / "plugins" / std::string(plugin); }

fs::path VersionStore::history_path(std::string_view plugin) const { return plugin_dir(plugin) / "history.toml"; }

fs::path VersionStore::versions_dir(std::string_view plugin) const { return plugin_dir(plugin) / "versions"; }

fs::path VersionStore::journal_path(std::string_view plugin) const {
    return plugin_dir(plugin) / support::kReplaceJournalName;
}

// Callers here run this while holding the plugin's lock and before they read or change its files,
// so that they do not build on a half-replaced set. A bad name counts as success because no
// journal is looked up for it.
Status VersionStore::finish_interrupted_change(std::string_view plugin) const {
    if (!names_ok(plugin)) return {};
    return support::finish_interrupted_replacement(journal_path(plugin));
}

// Looks only at the disk: a version listed in the history without its file gives nothing, and a
// file without a history entry is still found.
std::optional<fs::path> VersionStore::wasm_path(std::string_view plugin, std::string_view version) const {
    if (!names_ok(plugin, version)) return std::nullopt;
    fs::path path = wasm_file(versions_dir(plugin), version);
    if (!something_exists(path)) return std::nullopt;
    return path;
}

// For display and lookup only. A damaged file looks the same as a missing one, so writing this
// result back could erase a history; changes use load_history_for_update instead.
HistoryFile VersionStore::load_history(std::string_view plugin) const {
    if (!names_ok(plugin)) return {};
    auto text = support::read_file(history_path(plugin));
    if (!text || !support::is_valid_utf8(*text)) return {};
    auto history = parse_history(*text);
    if (!history) return {};
    return std::move(*history);
}

// Only a file that is not there counts as an empty history. If a damaged file with five entries
// were treated that way, the next append would replace all five with one.
Result<HistoryFile> VersionStore::load_history_for_update(std::string_view plugin) const {
    const fs::path path = history_path(plugin);
    if (!something_exists(path)) return HistoryFile{};
    auto text = support::read_file(path);
    // Each branch below either returns the history or sets the reason. The parse result declared
    // in the last condition is still in scope in the final else, which reads its error.
    std::string reason;
    if (!text) reason = text.error().message();
    else if (!support::is_valid_utf8(*text)) reason = "it is not valid UTF-8";
    else if (auto history = parse_history(*text)) return std::move(*history);
    else reason = history.error().message();
    return Error("cannot update " + path.string() + ": the existing history could not be read (" + reason +
                 "); the file was left unchanged");
}

// Creates the plugin directory if needed, so the name must be checked before the call. The caller
// keeps the returned lock in a local variable for as long as it works on the plugin's files.
Result<support::DirectoryLock> VersionStore::lock_plugin(std::string_view plugin) const {
    const fs::path dir = plugin_dir(plugin);
    auto lock = support::DirectoryLock::acquire(dir);
    if (!lock) return Error("failed to create " + dir.string() + ": " + lock.error().message());
    return lock;
}

// Replaces the whole history with the given entries; existing ones are neither read nor merged.
Status VersionStore::save_history(std::string_view plugin, const std::vector<VersionEntry>& entries) const {
    if (auto st = check_names(plugin); !st) return st;
    auto lock = lock_plugin(plugin);
    if (!lock) return std::move(lock).error();
    return write_history(plugin, entries);
}

// Expects the caller to hold the plugin's lock and does not take it itself, so that a read, a
// change and this write can share one lock. Rendering comes first: text that is refused leaves the
// file as it was.
Status VersionStore::write_history(std::string_view plugin, const std::vector<VersionEntry>& entries) const {
    auto text = render_history(HistoryFile{entries});
    if (!text) return Error("failed to serialize history: " + text.error().message());
    const fs::path path = history_path(plugin);
    if (auto st = atomic_write(path, *text); !st)
        return Error("failed to write " + path.string() + ": " + st.error().message());
    return {};
}

// Stores the wasm bytes alone; the history and the active file are left as they are. add_version
// is the way to update them together.
Result<fs::path> VersionStore::store_version(std::string_view plugin, std::string_view version,
                                             std::string_view bytes) const {
    if (auto st = check_names(plugin, version); !st) return std::move(st).error();
    auto lock = lock_plugin(plugin);
    if (!lock) return std::move(lock).error();
    if (auto st = finish_interrupted_change(plugin); !st) return std::move(st).error();
    const fs::path dir = versions_dir(plugin);
    if (auto st = create_dirs(dir); !st) return std::move(st).error();
    fs::path target = wasm_file(dir, version);
    if (auto st = atomic_write(target, bytes); !st)
        return Error("failed to write " + target.string() + ": " + st.error().message());
    return target;
}

// Appends without looking for an earlier entry, so recording the same version twice gives two
// entries. Reading and writing happen under one lock, so another locked change cannot slip in
// between and be lost.
Status VersionStore::record_history(std::string_view plugin, VersionEntry entry) const {
    if (auto st = check_names(plugin); !st) return st;
    auto lock = lock_plugin(plugin);
    if (!lock) return std::move(lock).error();
    if (auto st = finish_interrupted_change(plugin); !st) return st;
    auto history = load_history_for_update(plugin);
    if (!history) return std::move(history).error();
    history->entry.push_back(std::move(entry));
    return write_history(plugin, history->entry);
}

Result<AddedVersion> VersionStore::add_version(std::string_view plugin, std::string_view version,
                                               std::string_view bytes, VersionEntry entry) const {
    if (auto st = check_names(plugin, version); !st) return std::move(st).error();
    // Another add of this plugin waits here until this one is done, so it
    // reads the history with this entry in it.
    auto lock = lock_plugin(plugin);
    if (!lock) return std::move(lock).error();
    auto result = add_version_locked(plugin, version, bytes, std::move(entry));
    // Removes the directories that taking the lock created, so a failed first add does not leave
    // an empty plugin behind for list_all_plugins to report.
    if (!result) lock->remove_created_directories();
    return result;
}

// Needs the plugin's lock. Everything that can be refused in advance, such as an unreadable
// history, invalid text or an unreadable active file, is dealt with before the new version's first
// directory or file is written.
Result<AddedVersion> VersionStore::add_version_locked(std::string_view plugin, std::string_view version,
                                                      std::string_view bytes, VersionEntry entry) const {
    if (auto st = finish_interrupted_change(plugin); !st) return std::move(st).error();
    auto history = load_history_for_update(plugin);
    if (!history) return std::move(history).error();
    history->entry.push_back(std::move(entry));
    auto history_text = render_history(*history);
    if (!history_text) return Error("failed to serialize history: " + history_text.error().message());

    // The active version, read strictly: an active file that exists but
    // cannot be read must not be taken for none and replaced.
    const fs::path active = plugin_dir(plugin) / "active";
    // The new version becomes active only when no usable one is named. With "1.0" active, adding
    // "1.1" leaves "1.0" in place; with a missing, blank or non-UTF-8 active file, "1.1" takes
    // over.
    bool activate = true;
    if (something_exists(active)) {
        auto text = support::read_file(active);
        if (!text)
            return Error("cannot read " + active.string() + ": " + text.error().message() +
                         "; nothing was changed");
        activate = !active_version_in(*text);
    }

    const fs::path dir = versions_dir(plugin);
    // Remembers which directories are new, so that a failed replacement can remove those and leave
    // older ones alone.
    auto created = support::create_directories_noting(dir);
    if (!created) return Error("failed to create " + dir.string() + ": " + created.error().message());

    AddedVersion added{wasm_file(dir, version), activate};
    const fs::path history_file = history_path(plugin);
    // The order matters to the error handling below, where index 2 means the active file. That
    // entry exists only when activate is set.
    std::vector<support::FileReplacement> files = {
        {added.stored, support::tmp_sibling(added.stored), bytes},
        {history_file, support::tmp_sibling(history_file), *history_text},
    };
    if (activate) files.push_back({active, support::tmp_sibling(active), version});
    // Uses the same journal path as finish_interrupted_change, so a replacement cut short here is
    // picked up by the next change that calls it.
    if (auto failed = support::replace_files_together(files, journal_path(plugin))) {
        support::remove_created_directories(*created);
        // The flush and journal steps report their own path, so they are handled before the code
        // below uses the file index.
        if (failed->step == support::ReplaceStep::Sync)
            return Error("failed to flush " + failed->path.string() + ": " + failed->error.message());
        if (failed->step == support::ReplaceStep::Journal)
            return Error("failed to write " + failed->path.string() + ": " + failed->error.message());
        if (failed->file == 2) return Error("failed to write active file: " + failed->error.message());
        return Error("failed to write " + files[failed->file].target.string() + ": " + failed->error.message());
    }
    return added;
}

std::optional<std::string> VersionStore::find_last_good(std::string_view plugin) const {
    HistoryFile history = load_history(plugin);
    for (auto it = history.entry.rbegin(); it != history.entry.rend(); ++it)
        if (it->status == VersionStatus::Good) return it->version;
    return std::nullopt;
}

// A missing, unreadable, blank or non-UTF-8 active file all give nothing. The named version is not
// checked against the stored files.
std::optional<std::string> VersionStore::get_active_version(std::string_view plugin) const {
    if (!names_ok(plugin)) return std::nullopt;
    auto text = support::read_file(plugin_dir(plugin) / "active");
    if (!text) return std::nullopt;
    return active_version_in(*text);
}

Status VersionStore::set_active_version(std::string_view plugin, std::string_view version) const {
    if (auto st = check_names(plugin, version); !st) return st;
    auto lock = lock_plugin(plugin);
    if (!lock) return std::move(lock).error();
    if (auto st = finish_interrupted_change(plugin); !st) return st;
    // Checked under the lock, just before the write, so that the active file is not pointed at a
    // version that was never stored.
    if (!something_exists(wasm_file(versions_dir(plugin), version))) {
        // Locking may just have created the directory of an unknown plugin; this takes it away
        // again.
        lock->remove_created_directories();
        return Error("version " + std::string(version) + " not found in cache for " + std::string(plugin));
    }
    // Written without a line break. The reader trims the text, so a file edited by hand and ending
    // in one names the same version.
    if (auto st = atomic_write(plugin_dir(plugin) / "active", version); !st)
        return Error("failed to write active file: " + st.error().message());
    return {};
}

// Changes the history only; neither the wasm file nor the active file is consulted or altered, so
// marking the active version broken leaves it active.
Status VersionStore::mark_version_status(std::string_view plugin, std::string_view version, VersionStatus status,
                                         std::string_view notes) const {
    if (auto st = check_names(plugin, version); !st) return st;
    auto lock = lock_plugin(plugin);
    if (!lock) return std::move(lock).error();
    if (auto st = finish_interrupted_change(plugin); !st) return st;
    auto history = load_history_for_update(plugin);
    if (!history) return std::move(history).error();
    auto& entries = history->entry;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const VersionEntry& e) { return e.version == version; });
    if (it != entries.end()) {
        it->status = status;
        // Replaces the earlier notes, so empty notes clear them.
        it->notes = std::string(notes);
    } else {
        // A version without an entry gets one, so a status can be recorded even if its
        // installation never was.
        VersionEntry e;
        e.version = std::string(version);
        e.status = status;
        e.notes = std::string(notes);
        entries.push_back(std::move(e));
    }
    return write_history(plugin, entries);
}

// Does not fail: a bad or unknown plugin name gives a result with that name, no active version and
// no entries.
PluginVersions VersionStore::list_versions(std::string_view plugin) const {
    PluginVersions out;
    out.plugin = std::string(plugin);
    out.active_version = get_active_version(plugin);
    out.entries = load_history(plugin).entry;
    return out;
}

std::vector<std::string> VersionStore::list_all_plugins() const {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing plugins directory sets the error code, so a workspace that has never been used
    // gives an empty list.
    fs::directory_iterator it(root_ / "plugins", ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Kept apart from the loop's own error code, so an entry whose type cannot be read is
        // skipped without ending the listing.
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || type_ec) continue;  // follows links
        // Bytes that are not valid UTF-8 are replaced, so such a name is fit for display but may
        // not lead back to its directory.
        names.push_back(support::utf8_lossy(it->path().filename().string()));
    }
    // Directory iteration has no fixed order; sorting makes the list repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kq
