#include "routes/saves.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "routes/plugin_dirs.hpp"
#include "support/bytes.hpp"
#include "support/fs.hpp"
#include "support/path_component.hpp"
#include "support/utf8.hpp"

namespace kq::editor {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderBytes = 16;

// The summary of one slot file, from its size and its 16-byte header; none
// when it is not a regular file (after links), cannot be read, or is shorter
// than the header. Only the header is read: the size says the rest.
std::optional<kq::save::SaveSnapshot> read_slot(const fs::path& file, std::string_view game, std::string slot) {
    auto fd = support::open_regular_file(file);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (fstat(fd->get(), &st) != 0 || st.st_size < static_cast<off_t>(kHeaderBytes)) return std::nullopt;
    uint8_t header[kHeaderBytes];
    size_t got = 0;
    while (got < kHeaderBytes) {
        ssize_t n = pread(fd->get(), header + got, kHeaderBytes - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    kq::save::SaveSnapshot snapshot;
    snapshot.game_name = std::string(game);
    snapshot.slot_name = std::move(slot);
    snapshot.size_bytes = static_cast<uint64_t>(st.st_size) - kHeaderBytes;
    support::ByteReader reader(std::span<const uint8_t>(header, kHeaderBytes));
    snapshot.created_at_ms = *reader.u64();
    snapshot.updated_at_ms = *reader.u64();
    return snapshot;
}

}  // namespace

fs::path saves_dir_of(const fs::path& plugins_dir) { return beside_plugins_dir(plugins_dir) / "saves"; }

std::vector<std::string> scan_save_games(const fs::path& saves_dir) {
    auto dirs = list_plugin_dirs(saves_dir);
    if (!dirs) return {};
    std::vector<std::string> names;
    for (const auto& dir : *dirs) names.push_back(support::utf8_lossy(dir.name));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<kq::save::SaveSnapshot> scan_save_slots(const fs::path& saves_dir, std::string_view game) {
    if (!support::is_plain_path_component(game)) return {};
    fs::path folder = saves_dir / fs::path(std::string(game));
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return {};
    std::vector<kq::save::SaveSnapshot> slots;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = support::utf8_lossy(it->path().filename().native());
        if (name.size() < 4 || !name.ends_with(".bin")) continue;
        if (auto slot = read_slot(it->path(), game, name.substr(0, name.size() - 4))) slots.push_back(std::move(*slot));
    }
    std::stable_sort(slots.begin(), slots.end(),
                     [](const auto& a, const auto& b) { return a.slot_name < b.slot_name; });
    return slots;
}

Json build_save_games_response(const fs::path& saves_dir) {
    auto games = scan_save_games(saves_dir);
    Json out = Json::object();
    out["count"] = games.size();
    out["games"] = std::move(games);
    return out;
}

Json build_save_slots_response(const fs::path& saves_dir, std::string_view game) {
    Json slots = Json::array();
    for (const auto& slot : scan_save_slots(saves_dir, game)) slots.push_back(Json(kq::save::to_json(slot)));
    Json out = Json::object();
    out["count"] = slots.size();
    out["game_name"] = std::string(game);
    out["slots"] = std::move(slots);
    return out;
}

Response delete_save_slot(const fs::path& saves_dir, std::string_view game, std::string_view slot) {
    // The rule the listings use, so every slot they show can be deleted;
    // a single plain component each, so nothing outside the game's folder
    // can be named.
    if (!support::is_plain_path_component(game) || !support::is_plain_path_component(slot))
        return error_response(404, "slot not found");
    fs::path file = saves_dir / fs::path(std::string(game)) / fs::path(std::string(slot) + ".bin");
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) return error_response(404, "slot not found");
    // unlink, not remove: a directory named like a slot is not a slot.
    if (::unlink(file.c_str()) != 0) return error_response(500, support::os_error_text(errno));
    Json out = Json::object();
    out["deleted"] = true;
    out["game_name"] = std::string(game);
    out["slot_name"] = std::string(slot);
    return json_response(200, out);
}

}  // namespace kq::editor
