// Polling file watcher for hot reload: remembers watched files with the
// modification time seen last and a kind derived from the extension, and
// reports each file whose modification time moved forward when the owner
// calls check(). No thread, timer or OS notification of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kq::bistromathic {

enum class WatchKind : uint8_t { Wasm = 0, Image = 1, Model = 2, Shader = 3, Audio = 4, Other = 5 };

// The kind from the path's extension, compared case-insensitively; no
// extension, a non-UTF-8 one or an unknown one gives Other.
WatchKind watch_kind_from_path(const std::filesystem::path& path);

// The outcome of one check split for the owner: changed plugin modules and
// changed assets (images, models, shaders, audio) with their kinds.
struct PluginAndAssetChanges {
    std::vector<std::filesystem::path> plugins;
    std::vector<std::pair<std::filesystem::path, WatchKind>> assets;
};

class BistromathicDrive {
public:
    BistromathicDrive() = default;

    // Adds or replaces the path's entry with the file's current modification
    // time (the Unix epoch when it cannot be read, so a file created later is
    // reported by the first check after it appears).
    void watch(const std::filesystem::path& path);
    void watch_with_kind(const std::filesystem::path& path, WatchKind kind);
    // 0 when the path is already watched; otherwise watches it and returns
    // the next asset id (1, 2, 3, ...).
    uint32_t register_asset(const std::filesystem::path& path);
    void unwatch(const std::filesystem::path& path);

    std::optional<WatchKind> kind(const std::filesystem::path& path) const;
    std::vector<std::filesystem::path> watched_paths() const;  // no particular order

    // Paths whose modification time is strictly later than the stored one;
    // their stored times move forward. Unreadable files are skipped.
    std::vector<std::filesystem::path> check();
    std::vector<std::pair<std::filesystem::path, WatchKind>> check_detailed();
    PluginAndAssetChanges check_plugin_and_assets();

private:
    struct Entry {
        std::filesystem::path path;
        std::filesystem::file_time_type modified;
        WatchKind kind = WatchKind::Other;
    };

    std::unordered_map<std::string, Entry> entries_;  // by normalised path
    uint32_t next_asset_id_ = 1;
};

}  // namespace kq::bistromathic
