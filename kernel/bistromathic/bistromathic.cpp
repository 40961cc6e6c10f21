/*
 * Tracks files by polling their modification times. Entries are looked up through key_of, so
 * different spellings of one path share an entry, while the path as last given is kept for file
 * access and reports. Registration runs through watch into watch_with_kind, which stores the
 * starting time. check_plugin_and_assets builds on check_detailed, which builds on check, and
 * check moves the stored times forward. A change is therefore handed out once, by whichever of the
 * three is called first.
 */
#include "kernel/bistromathic/bistromathic.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <system_error>

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::bistromathic {

namespace fs = std::filesystem;

namespace {

// The path's components without empty (doubled separator) and single-dot
// ones; a leading root is kept. Letter case matters.
std::vector<std::string_view> components(const std::string& text) {
    // The views point into the caller's string, which must outlive them. ".." is kept as an
    // ordinary component.
    std::vector<std::string_view> out;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        if (!part.empty() && part != ".") out.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// Purely textual: "/a//./b/" becomes "/a/b", but "a/../b" and "b" stay different keys, as do a
// relative and an absolute path to the same file.
std::string key_of(const fs::path& path) {
    const std::string& text = path.native();
    std::string key = !text.empty() && text[0] == '/' ? "/" : "";
    bool first = true;
    for (auto part : components(text)) {
        if (!first) key.push_back('/');
        key.append(part);
        first = false;
    }
    return key;
}

// The file clock may have another epoch than the system clock, so the time point is converted
// rather than default-constructed.
fs::file_time_type unix_epoch() { return fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{}); }

std::optional<fs::file_time_type> modified_time(const fs::path& path) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return t;
}

}  // namespace

WatchKind watch_kind_from_path(const fs::path& path) {
    auto parts = components(path.native());
    if (parts.empty()) return WatchKind::Other;
    std::string_view name = parts.back();
    if (name == "..") return WatchKind::Other;
    auto dot = name.rfind('.');
    // A dot in first place marks a hidden file, not an extension: ".png" gives Other, while
    // "a.b.PNG" is matched as "png".
    if (dot == std::string_view::npos || dot == 0) return WatchKind::Other;
    std::string_view ext = name.substr(dot + 1);
    if (!support::is_valid_utf8(ext)) return WatchKind::Other;
    std::string lower = support::to_lower(ext);

    struct Row {
        WatchKind kind;
        std::array<std::string_view, 7> exts;
    };
    static constexpr std::array<Row, 5> kTable{{
        {WatchKind::Wasm, {"wasm"}},
        {WatchKind::Image, {"png", "jpg", "jpeg", "bmp", "gif", "tga", "webp"}},
        {WatchKind::Model, {"glb", "gltf", "fbx", "obj", "dae", "3ds", "blend"}},
        {WatchKind::Shader, {"wgsl", "glsl", "frag", "vert", "comp", "shader"}},
        {WatchKind::Audio, {"ogg", "wav", "mp3", "aac", "m4a", "flac"}},
    }};
    // Shorter rows are padded with empty views. Without the emptiness test a name ending in a dot,
    // such as "file.", would match the padding of the first row and count as Wasm.
    for (const auto& row : kTable)
        for (auto e : row.exts)
            if (!e.empty() && e == lower) return row.kind;
    return WatchKind::Other;
}

void BistromathicDrive::watch(const fs::path& path) { watch_with_kind(path, watch_kind_from_path(path)); }

void BistromathicDrive::watch_with_kind(const fs::path& path, WatchKind kind) {
    auto modified = modified_time(path).value_or(unix_epoch());
    // Watching a path again overwrites its stored time, so a change not yet reported by check is
    // lost.
    entries_[key_of(path)] = Entry{path, modified, kind};
}

uint32_t BistromathicDrive::register_asset(const fs::path& path) {
    // A path added through watch also answers 0 here, although it was never given an id. Ids are
    // not reused: unwatching and registering again yields a new one.
    if (entries_.contains(key_of(path))) return 0;
    watch(path);
    return next_asset_id_++;
}

void BistromathicDrive::unwatch(const fs::path& path) { entries_.erase(key_of(path)); }

std::optional<WatchKind> BistromathicDrive::kind(const fs::path& path) const {
    auto it = entries_.find(key_of(path));
    if (it == entries_.end()) return std::nullopt;
    return it->second.kind;
}

std::vector<fs::path> BistromathicDrive::watched_paths() const {
    std::vector<fs::path> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(entry.path);
    return out;
}

std::vector<fs::path> BistromathicDrive::check() {
    std::vector<fs::path> changed;
    for (auto& [key, entry] : entries_) {
        auto modified = modified_time(entry.path);
        // A deleted file keeps its entry and stored time, so when it returns it is reported only
        // if its time is newer than before.
        if (!modified) continue;
        if (*modified > entry.modified) {
            entry.modified = *modified;
            changed.push_back(entry.path);
        }
    }
    return changed;
}

std::vector<std::pair<fs::path, WatchKind>> BistromathicDrive::check_detailed() {
    std::vector<std::pair<fs::path, WatchKind>> out;
    for (auto& path : check()) {
        // The kind is looked up before the path is moved into the result.
        auto k = kind(path);
        if (k) out.emplace_back(std::move(path), *k);
    }
    return out;
}

PluginAndAssetChanges BistromathicDrive::check_plugin_and_assets() {
    PluginAndAssetChanges out;
    // Changes of kind Other are dropped here, and since check has already advanced their times, a
    // later call will not report them either.
    for (auto& [path, k] : check_detailed()) {
        if (k == WatchKind::Wasm)
            out.plugins.push_back(std::move(path));
        else if (k != WatchKind::Other)
            out.assets.emplace_back(std::move(path), k);
    }
    return out;
}

}  // namespace kq::bistromathic
