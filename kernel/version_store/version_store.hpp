// The per-plugin version cache under `<workspace>/.kq-cache`: every stored
// WebAssembly module of a plugin, the history of its versions with a status
// each, and the active version.
//
//   plugins/<plugin>/versions/<version>.wasm   the module bytes, unchanged
//   plugins/<plugin>/history.toml              `[[entry]]` tables, oldest first
//   plugins/<plugin>/active                    the active version, no line end
//
// The store keeps nothing in memory but the root path: every operation reads
// the files it needs afresh and rewrites whole files through a `.tmp` sibling.
// Plugin names and version texts become path components, so the store refuses
// texts that are not a single component (empty, ".", "..", or holding '/',
// '\\' or NUL): writing operations fail, reading operations find nothing.
// Writing operations also refuse a version that begins or ends with white
// space or holds a control character: the active file is read back trimmed.
//
// `add_version` changes several files at once and records the change in
// `plugins/<plugin>/.kq-journal` while it runs; every writing operation first
// finishes a change that a killed process left there. Each writing
// operation holds a lock on the plugin's directory (flock) while it reads and
// rewrites the plugin's files, so operations of several processes on one
// plugin take turns and none loses another's change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace kq {

enum class VersionStatus : uint8_t { Good, Broken, Unknown };

// "good" / "broken" / "unknown".
std::string_view to_string(VersionStatus status);
// Exactly "good", "broken" or "unknown"; none for any other text.
std::optional<VersionStatus> version_status_from_text(std::string_view text);

struct VersionEntry {
    std::string version;
    VersionStatus status = VersionStatus::Unknown;
    std::string installed_at;  // as the caller supplies it; empty for entries made by marking
    bool tests_passed = false;
    std::string notes;
    std::optional<std::string> rolled_back_at;  // never set here; kept as read

    bool operator==(const VersionEntry&) const = default;
};

struct HistoryFile {
    std::vector<VersionEntry> entry;  // file order = order of recording
    bool operator==(const HistoryFile&) const = default;
};

// What `VersionStore::add_version` did.
struct AddedVersion {
    std::filesystem::path stored;  // the module file
    bool activated = false;        // it became the active version (none was active)
};

struct PluginVersions {
    std::string plugin;
    std::vector<VersionEntry> entries;
    std::optional<std::string> active_version;
};

// The text of `history.toml` for these entries, keys in the fixed order
// (version, status, installed_at, tests_passed, notes, rolled_back_at when
// present). Fails when a text is not valid UTF-8 (TOML cannot hold it).
support::Result<std::string> render_history(const HistoryFile& history);

// Reads `history.toml` text; the error says what is wrong with it.
support::Result<HistoryFile> parse_history(std::string_view text);

// Writes `bytes` to `<path>.tmp` and renames it over `path`. Creates no
// directory. The error is the system's text for the failure.
support::Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

class VersionStore {
public:
    // A store over `<workspace>/.kq-cache`. Touches no file.
    explicit VersionStore(const std::filesystem::path& workspace);

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path history_path(std::string_view plugin) const;
    std::filesystem::path versions_dir(std::string_view plugin) const;
    // `<version>.wasm` in the plugin's versions directory when something
    // exists there.
    std::optional<std::filesystem::path> wasm_path(std::string_view plugin, std::string_view version) const;

    // The history; empty when the file is missing, unreadable or malformed.
    HistoryFile load_history(std::string_view plugin) const;
    // Rewrites the whole history with these entries.
    support::Status save_history(std::string_view plugin, const std::vector<VersionEntry>& entries) const;
    // Stores the module bytes as `<version>.wasm` (replacing a stored one) and
    // returns the file's path. Touches neither history nor active version.
    support::Result<std::filesystem::path> store_version(std::string_view plugin, std::string_view version,
                                                         std::string_view bytes) const;
    // Appends one entry to the history. Fails, leaving the file as it is,
    // when an existing history cannot be read or parsed.
    support::Status record_history(std::string_view plugin, VersionEntry entry) const;
    // store_version, record_history and, when no version is active,
    // set_active_version, as one change: on any failure the module file, the
    // history and the active file are all as they were and no temporary is
    // left. Fails, changing nothing, when an existing history or active file
    // cannot be read.
    support::Result<AddedVersion> add_version(std::string_view plugin, std::string_view version,
                                              std::string_view bytes, VersionEntry entry) const;
    // The newest (latest in file order) version whose status is good.
    std::optional<std::string> find_last_good(std::string_view plugin) const;
    // The trimmed text of the active file; none when missing or blank.
    std::optional<std::string> get_active_version(std::string_view plugin) const;
    // Makes a stored version active; fails, changing nothing, when its module
    // file is absent.
    support::Status set_active_version(std::string_view plugin, std::string_view version) const;
    // Sets the status and notes of the first entry of `version`, or appends a
    // new entry. Fails, leaving the file as it is, when an existing history
    // cannot be read or parsed.
    support::Status mark_version_status(std::string_view plugin, std::string_view version, VersionStatus status,
                                        std::string_view notes) const;
    // Finishes (or undoes) a change of the plugin's files that was cut short,
    // as its journal records; nothing to do without one. Writing operations
    // call it first; callers that read call it before reading.
    support::Status finish_interrupted_change(std::string_view plugin) const;
    // Where a change of the plugin's files is recorded while it runs.
    std::filesystem::path journal_path(std::string_view plugin) const;
    PluginVersions list_versions(std::string_view plugin) const;
    // Names of the plugin directories, sorted byte-wise.
    std::vector<std::string> list_all_plugins() const;

private:
    std::filesystem::path plugin_dir(std::string_view plugin) const;
    support::Result<HistoryFile> load_history_for_update(std::string_view plugin) const;
    // The plugin's directory, made when absent and locked for one writing
    // operation.
    support::Result<support::DirectoryLock> lock_plugin(std::string_view plugin) const;
    // save_history and add_version under a lock already held.
    support::Status write_history(std::string_view plugin, const std::vector<VersionEntry>& entries) const;
    support::Result<AddedVersion> add_version_locked(std::string_view plugin, std::string_view version,
                                                     std::string_view bytes, VersionEntry entry) const;

    std::filesystem::path root_;
};

}  // namespace kq
