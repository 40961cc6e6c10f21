/*
 * Holds save slots in memory, keyed by game and slot name, and mirrors them to one file per slot
 * under a base directory. Reads, listings and existence checks use only the memory table, so
 * load_from_disk has to run before slots from earlier runs can be seen. write_slot and delete_slot
 * change memory alone; persist_to_disk and delete_from_disk do the file side. The event handlers
 * join the two halves, decode the request and build the reply.
 */
#include "kernel/save/storage.hpp"

#include <algorithm>
#include <system_error>

#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace kq::save {

namespace fs = std::filesystem;
using support::Bytes;
using support::Error;

// Refuses names that would act as more than one path component. The explicit length 4 keeps the
// NUL character in the searched set, which a plain C string would lose. An empty name passes.
bool is_plain_name(std::string_view name) {
    if (name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// An empty game name would put files straight into the base directory. An empty slot name is
// allowed and becomes the file ".bin", which load_from_disk reads back as an empty name.
bool names_allowed_on_disk(std::string_view game, std::string_view slot) {
    return !game.empty() && is_plain_name(game) && is_plain_name(slot);
}

namespace {

Error fs_error(const std::error_code& ec, const std::string& what) {
    return Error(support::os_error_text(ec.value())).context(what);
}

std::string quoted_path(const fs::path& p) { return p.string(); }

// An encoder that refused its names leads to no reply at all, not to an event with an empty
// payload.
std::optional<EventList> one(std::string name, std::optional<Bytes> payload) {
    if (!payload) return std::nullopt;
    return EventList{{std::move(name), std::move(*payload)}};
}

// Longer slot names cannot be repeated in a reply's one-byte length field.
bool reply_can_carry(const SlotNames& names) { return names.slot.size() <= 0xFF; }

}  // namespace

SaveStore::SaveStore(fs::path base_dir) : base_(std::move(base_dir)) {}

// Builds the path without checking the names, so callers that touch the disk must check them
// first. The suffix is appended, so slot "a.b" becomes "a.b.bin".
fs::path SaveStore::slot_path(std::string_view game, std::string_view slot) const {
    std::string file(slot);
    file += ".bin";
    return base_ / fs::path(std::string(game)) / fs::path(file);
}

SaveSlot SaveStore::write_slot(std::string_view game, std::string_view slot, std::span<const uint8_t> data,
                               uint64_t now_ms) {
    Key key{std::string(game), std::string(slot)};
    uint64_t created = now_ms;
    // Overwriting keeps the first creation time: a slot written at 100 and again at 250 has
    // created 100 and updated 250.
    if (auto it = slots_.find(key); it != slots_.end()) created = it->second.created_at_ms;
    SaveSlot stored{key.first, key.second, Bytes(data.begin(), data.end()), created, now_ms};
    // The key is moved only now, after its names were copied into the record. The record itself is
    // copied in, because it is also returned.
    slots_.insert_or_assign(std::move(key), stored);
    return stored;
}

support::Status SaveStore::persist_to_disk(const SaveSlot& slot) const {
    if (!names_allowed_on_disk(slot.game_name, slot.slot_name))
        return Error("save name is not a plain path component: game '" + slot.game_name + "', slot '" +
                     slot.slot_name + "'");
    fs::path dir = base_ / fs::path(slot.game_name);
    std::error_code ec;
    // A directory that already exists is not an error, so every save can call this.
    fs::create_directories(dir, ec);
    if (ec) return fs_error(ec, "failed to create " + quoted_path(dir));
    fs::path target = slot_path(slot.game_name, slot.slot_name);
    auto st = support::write_file_atomic(target, support::tmp_sibling(target), encode_slot_file(slot));
    if (!st) return std::move(st).context("failed to write " + quoted_path(target));
    return {};
}

std::optional<SaveSlot> SaveStore::read_slot(std::string_view game, std::string_view slot) const {
    auto it = slots_.find(Key{std::string(game), std::string(slot)});
    if (it == slots_.end()) return std::nullopt;
    return it->second;
}

bool SaveStore::slot_exists(std::string_view game, std::string_view slot) const {
    return slots_.count(Key{std::string(game), std::string(slot)}) != 0;
}

// Affects memory only; the file stays until delete_from_disk is called. False means there was no
// such slot.
bool SaveStore::delete_slot(std::string_view game, std::string_view slot) {
    return slots_.erase(Key{std::string(game), std::string(slot)}) != 0;
}

support::Status SaveStore::delete_from_disk(std::string_view game, std::string_view slot) const {
    // A name that could never have been written must not reach outside the
    // base directory either.
    if (!names_allowed_on_disk(game, slot))
        return Error("save name is not a plain path component: game '" + std::string(game) + "', slot '" +
                     std::string(slot) + "'");
    fs::path target = slot_path(game, slot);
    std::error_code ec;
    // Does not follow links, so a link whose target is gone still counts as present and the link
    // itself is removed.
    auto status = fs::symlink_status(target, ec);
    if (ec || !fs::exists(status)) return {};  // no file (or nothing readable) to remove
    fs::remove(target, ec);
    if (ec) return fs_error(ec, "failed to remove " + quoted_path(target));
    return {};
}

std::vector<SaveSnapshot> SaveStore::list_slots(std::string_view game) const {
    std::vector<SaveSnapshot> out;
    for (const auto& [key, slot] : slots_)
        if (key.first == game) out.push_back(snapshot_of(slot));
    std::stable_sort(out.begin(), out.end(),
                     [](const SaveSnapshot& a, const SaveSnapshot& b) { return a.slot_name < b.slot_name; });
    return out;
}

std::vector<std::string> SaveStore::list_games() const {
    std::vector<std::string> out;
    for (const auto& [key, slot] : slots_) out.push_back(key.first);
    // unique drops only neighbouring duplicates, and there is one name per slot, so the list must
    // be sorted first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Merges the files into the table: a slot with the same names is replaced and others are kept. If
// an error stops the scan, the slots read before it remain loaded.
support::Status SaveStore::load_from_disk() {
    std::error_code ec;
    auto base_status = fs::status(base_, ec);
    if (ec || !fs::exists(base_status)) return {};  // no base directory: nothing saved yet

    fs::directory_iterator games(base_, ec);
    if (ec) return fs_error(ec, "failed to list " + quoted_path(base_));
    for (; games != fs::directory_iterator(); games.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& game_entry = *games;
        auto type = game_entry.symlink_status(ec);
        if (ec) return fs_error(ec, "failed to read " + quoted_path(game_entry.path()));
        // The status is taken without following links, so a link to a directory is skipped along
        // with ordinary files.
        if (!fs::is_directory(type)) continue;
        std::string game = support::utf8_lossy(game_entry.path().filename().string());

        fs::directory_iterator files(game_entry.path(), ec);
        if (ec) return fs_error(ec, "failed to list " + quoted_path(game_entry.path()));
        for (; files != fs::directory_iterator(); files.increment(ec)) {
            if (ec) break;
            const fs::path& file = files->path();
            std::string name = support::utf8_lossy(file.filename().string());
            // The size test comes first because size() - 4 would wrap for shorter names. A name of
            // exactly ".bin" passes.
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".bin") != 0) continue;
            std::string slot = name.substr(0, name.size() - 4);
            auto bytes = support::read_file(file);
            if (!bytes) return std::move(bytes).error().context("failed to read " + quoted_path(file));
            // A file too short for the header is skipped, whereas one that cannot be read ends the
            // load with an error. Exactly 16 bytes is a slot with empty data.
            if (bytes->size() < kSlotHeaderSize) continue;
            support::ByteReader header(std::string_view(*bytes).substr(0, kSlotHeaderSize));
            // The view holds exactly 16 bytes, enough for both reads, so the results can be
            // dereferenced without a test.
            uint64_t created = *header.u64();
            uint64_t updated = *header.u64();
            const auto* begin = reinterpret_cast<const uint8_t*>(bytes->data()) + kSlotHeaderSize;
            const auto* end = reinterpret_cast<const uint8_t*>(bytes->data()) + bytes->size();
            // Copies the slot name before the next line moves it into the record.
            Key key{game, slot};
            slots_.insert_or_assign(key, SaveSlot{game, std::move(slot), Bytes(begin, end), created, updated});
        }
        // A failed increment turns the iterator into the end iterator, so the loop ends as if
        // finished. This test tells the two apart; the one after the outer loop does the same.
        if (ec) return fs_error(ec, "failed to list " + quoted_path(game_entry.path()));
    }
    if (ec) return fs_error(ec, "failed to list " + quoted_path(base_));
    return {};
}

// Only a write uses now_ms. An unknown event name gives no reply, the same result as a malformed
// request.
std::optional<EventList> SaveStore::process_event(std::string_view name, std::span<const uint8_t> payload,
                                                  uint64_t now_ms) {
    if (name == "save:write_slot") return handle_write(payload, now_ms);
    if (name == "save:read_slot") return handle_read(payload);
    if (name == "save:delete_slot") return handle_delete(payload);
    if (name == "save:slot_exists") return handle_exists(payload);
    if (name == "save:list_slots") return handle_list(payload);
    return std::nullopt;
}

std::optional<EventList> SaveStore::handle_write(std::span<const uint8_t> payload, uint64_t now_ms) {
    auto req = decode_write_payload(payload);
    // Checked before write_slot, so an event cannot put a slot in memory under a name the disk
    // side would refuse.
    if (!req || !names_allowed_on_disk(req->game, req->slot)) return std::nullopt;
    SaveSlot stored = write_slot(req->game, req->slot, req->data, now_ms);
    // The slot stays in memory and the reply goes out even when the disk
    // refuses; the direct operation reports such failures.
    (void)persist_to_disk(stored);
    return one("save:slot_written",
               encode_slot_written(req->game, req->slot, stored.data.size(), stored.updated_at_ms));
}

std::optional<EventList> SaveStore::handle_read(std::span<const uint8_t> payload) const {
    auto names = decode_name_pair(payload);
    if (!names || !reply_can_carry(*names)) return std::nullopt;
    // Looks in the table directly because read_slot would copy the whole slot just to encode its
    // data.
    auto it = slots_.find(Key{names->game, names->slot});
    if (it == slots_.end())
        return one("save:slot_not_found", encode_name_pair(names->game, names->slot));
    return one("save:slot_data", encode_slot_data(names->game, names->slot, it->second.data));
}

std::optional<EventList> SaveStore::handle_delete(std::span<const uint8_t> payload) {
    auto names = decode_name_pair(payload);
    // The length test comes before the deletion, so no slot is removed when the reply could not
    // name it.
    if (!names || !reply_can_carry(*names)) return std::nullopt;
    bool removed = delete_slot(names->game, names->slot);
    // The file is touched only if the slot was in memory, and the flag in the reply reports the
    // removal from memory.
    if (removed) (void)delete_from_disk(names->game, names->slot);
    return one("save:slot_deleted", encode_slot_flag(names->game, names->slot, removed));
}

std::optional<EventList> SaveStore::handle_exists(std::span<const uint8_t> payload) const {
    auto names = decode_name_pair(payload);
    if (!names || !reply_can_carry(*names)) return std::nullopt;
    return one("save:slot_exists_result",
               encode_slot_flag(names->game, names->slot, slot_exists(names->game, names->slot)));
}

std::optional<EventList> SaveStore::handle_list(std::span<const uint8_t> payload) const {
    // The whole payload is the game name, with no length byte in front.
    std::string_view game(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!support::is_valid_utf8(game)) return std::nullopt;
    // A game name over 255 bytes cannot be repeated in the reply: refused.
    return one("save:slots_listed", encode_slots_listed(game, list_slots(game)));
}

}  // namespace kq::save
