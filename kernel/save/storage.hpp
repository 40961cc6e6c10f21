// The save slot store: slots keyed by (game, slot) held in memory and
// mirrored to one file each, <base>/<game>/<slot>.bin, written through a
// ".tmp" sibling and a rename. Times come from the caller; the store reads
// no clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/save/serializer.hpp"
#include "support/error.hpp"

namespace kq::save {

// True when `name` can stand as one plain path component below the base
// directory: no '/', '\\', ':' or NUL byte, and not "." or "..".
bool is_plain_name(std::string_view name);
// The rule for a slot that goes to disk: both names plain and the game name
// not empty (an empty one would put the file in the base directory itself).
bool names_allowed_on_disk(std::string_view game, std::string_view slot);

class SaveStore {
public:
    explicit SaveStore(std::filesystem::path base_dir);

    const std::filesystem::path& base_dir() const { return base_; }
    // <base>/<game>/<slot>.bin
    std::filesystem::path slot_path(std::string_view game, std::string_view slot) const;

    // Fills memory from the slot files below the base directory. A missing
    // base directory loads nothing; the first other failure is returned and
    // the slots read before it stay.
    support::Status load_from_disk();

    // Handles one `save:` request. None for an unknown name or a malformed
    // payload; otherwise exactly one reply. `now_ms` is used by writes only.
    std::optional<EventList> process_event(std::string_view name, std::span<const uint8_t> payload,
                                           uint64_t now_ms);

    // Memory only; keeps the created time of a slot already stored.
    SaveSlot write_slot(std::string_view game, std::string_view slot, std::span<const uint8_t> data,
                        uint64_t now_ms);
    support::Status persist_to_disk(const SaveSlot& slot) const;
    std::optional<SaveSlot> read_slot(std::string_view game, std::string_view slot) const;
    bool slot_exists(std::string_view game, std::string_view slot) const;
    bool delete_slot(std::string_view game, std::string_view slot);
    // Removes the slot's file when there is one; no file is success.
    support::Status delete_from_disk(std::string_view game, std::string_view slot) const;
    // The slots of one game, sorted by slot name (bytes).
    std::vector<SaveSnapshot> list_slots(std::string_view game) const;
    // Distinct game names, sorted.
    std::vector<std::string> list_games() const;

private:
    using Key = std::pair<std::string, std::string>;

    std::optional<EventList> handle_write(std::span<const uint8_t> payload, uint64_t now_ms);
    std::optional<EventList> handle_read(std::span<const uint8_t> payload) const;
    std::optional<EventList> handle_delete(std::span<const uint8_t> payload);
    std::optional<EventList> handle_exists(std::span<const uint8_t> payload) const;
    std::optional<EventList> handle_list(std::span<const uint8_t> payload) const;

    std::filesystem::path base_;
    std::map<Key, SaveSlot> slots_;
};

}  // namespace kq::save
