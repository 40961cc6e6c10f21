// Browsing the save slots that the project's games keep beside the plugins
// directory: the games with a save folder, one game's slots with their sizes
// and times, and deleting a slot.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json_answer.hpp"
#include "kernel/save/serializer.hpp"

namespace kq::editor {

// The saves directory: "saves" in the directory beside the plugins directory.
std::filesystem::path saves_dir_of(const std::filesystem::path& plugins_dir);

// The names of the directories in the saves directory, in byte order; empty
// when it is missing or cannot be listed.
std::vector<std::string> scan_save_games(const std::filesystem::path& saves_dir);

// One summary per slot file `<slot>.bin` of the game's folder that is a
// regular file of at least 16 bytes, sorted by slot name; empty when the game
// names no folder (not one plain path component) or the folder cannot be
// listed.
std::vector<kq::save::SaveSnapshot> scan_save_slots(const std::filesystem::path& saves_dir, std::string_view game);

// GET /api/saves: {"count", "games"}.
Json build_save_games_response(const std::filesystem::path& saves_dir);
// GET /api/saves/{game}: {"count", "game_name", "slots"}.
Json build_save_slots_response(const std::filesystem::path& saves_dir, std::string_view game);
// DELETE /api/saves/{game}/{slot}: 200 {"deleted", "game_name", "slot_name"},
// 404 "slot not found" (also for a game or slot that is not one plain path
// component), or 500 with the system's text.
Response delete_save_slot(const std::filesystem::path& saves_dir, std::string_view game, std::string_view slot);

}  // namespace kq::editor
