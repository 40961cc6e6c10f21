/*
 * Converts save slots and their summaries between memory, JSON, the slot file image and event
 * payloads. Decoders return nothing on a short payload or a name that is not UTF-8, while the JSON
 * readers return an error that names the bad field. Encoders build into a local writer and hand
 * over its bytes only when the names fit, so a refusal never yields a partial payload. The byte
 * order written here has to agree with what SaveStore reads back from disk.
 */
#include "kernel/save/serializer.hpp"

#include "support/utf8.hpp"

namespace kq::save {

using support::ByteReader;
using support::Bytes;
using support::ByteWriter;

// Only the length of the data is taken, so a summary stays small however large the slot is.
SaveSnapshot snapshot_of(const SaveSlot& slot) {
    return SaveSnapshot{slot.game_name, slot.slot_name, static_cast<uint64_t>(slot.data.size()),
                        slot.created_at_ms, slot.updated_at_ms};
}

support::json::OrderedValue to_json(const SaveSnapshot& s) {
    support::json::OrderedValue v = support::json::OrderedValue::object();
    v["game_name"] = s.game_name;
    v["slot_name"] = s.slot_name;
    v["size_bytes"] = s.size_bytes;
    v["created_at_ms"] = s.created_at_ms;
    v["updated_at_ms"] = s.updated_at_ms;
    return v;
}

std::string to_json_text(const SaveSnapshot& snapshot) { return support::json::dump(to_json(snapshot)); }

namespace {

support::Result<std::string> text_field(const support::json::Value& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return support::Error(std::string("missing field `") + key + "`");
    if (!it->is_string()) return support::Error(std::string("field `") + key + "` must be a string");
    return it->get<std::string>();
}

support::Result<uint64_t> u64_field(const support::json::Value& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return support::Error(std::string("missing field `") + key + "`");
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // A JSON value built in code from a signed integer may not be marked unsigned, so 0 and above
    // are accepted here as well; -1 falls through to the error.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return support::Error(std::string("field `") + key + "` must be an unsigned integer");
}

}  // namespace

// Fields are checked in a fixed order and the first problem is returned. The record is filled only
// after all five have passed.
support::Result<SaveSnapshot> save_snapshot_from_json(const support::json::Value& value) {
    if (!value.is_object()) return support::Error("a save snapshot must be a JSON object");
    SaveSnapshot s;
    auto game = text_field(value, "game_name");
    if (!game) return game.error();
    auto slot = text_field(value, "slot_name");
    if (!slot) return slot.error();
    auto size = u64_field(value, "size_bytes");
    if (!size) return size.error();
    auto created = u64_field(value, "created_at_ms");
    if (!created) return created.error();
    auto updated = u64_field(value, "updated_at_ms");
    if (!updated) return updated.error();
    s.game_name = std::move(*game);
    s.slot_name = std::move(*slot);
    s.size_bytes = *size;
    s.created_at_ms = *created;
    s.updated_at_ms = *updated;
    return s;
}

support::Result<SaveSnapshot> parse_save_snapshot(std::string_view json_text) {
    auto parsed = support::json::parse(json_text);
    if (!parsed) return parsed.error();
    return save_snapshot_from_json(*parsed);
}

std::string encode_slot_file(const SaveSlot& slot) {
    std::string out;
    out.reserve(kSlotHeaderSize + slot.data.size());
    ByteWriter header;
    // Two 8-byte times make the 16 bytes of kSlotHeaderSize. load_from_disk reads them in this
    // order, so a change here must be made there too.
    header.u64(slot.created_at_ms).u64(slot.updated_at_ms);
    out.append(reinterpret_cast<const char*>(header.data().data()), header.size());
    out.append(reinterpret_cast<const char*>(slot.data.data()), slot.data.size());
    return out;
}

// The bytes 3, "abc", "de" give the game "abc" and the slot "de". Nothing after the game is valid
// too and gives an empty slot name.
std::optional<SlotNames> decode_name_pair(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto game = r.string_u8();  // needs G + 1 bytes: G must be below the payload length
    if (!game) return std::nullopt;
    // No length field limits this name, so it can exceed 255 bytes; the store checks that before
    // it builds a reply.
    std::string slot = r.rest_string();
    if (!support::is_valid_utf8(*game) || !support::is_valid_utf8(slot)) return std::nullopt;
    return SlotNames{std::move(*game), std::move(slot)};
}

std::optional<WriteRequest> decode_write_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto game = r.string_u8();
    if (!game) return std::nullopt;
    auto slot = r.string_u8();
    if (!slot) return std::nullopt;
    // Only the names have to be text. The data is opaque and is passed on unchecked.
    if (!support::is_valid_utf8(*game) || !support::is_valid_utf8(*slot)) return std::nullopt;
    auto rest = r.rest();
    // The data is copied, so the request outlives the payload; no bytes after the names means
    // empty data.
    return WriteRequest{std::move(*game), std::move(*slot), Bytes(rest.begin(), rest.end())};
}

namespace {

// When the slot name is refused the game name is already in the writer, so callers must drop the
// writer on false.
bool write_names(ByteWriter& w, std::string_view game, std::string_view slot) {
    return w.string_u8(game) && w.string_u8(slot);
}

}  // namespace

// Only the game name has a length limit here, since the slot name is written raw to the end.
// decode_name_pair reads this layout back.
std::optional<Bytes> encode_name_pair(std::string_view game, std::string_view slot) {
    ByteWriter w;
    if (!w.string_u8(game)) return std::nullopt;
    w.bytes(slot);
    return w.take();
}

std::optional<Bytes> encode_names(std::string_view game, std::string_view slot) {
    ByteWriter w;
    if (!write_names(w, game, slot)) return std::nullopt;
    return w.take();
}

std::optional<Bytes> encode_write_payload(std::string_view game, std::string_view slot,
                                          std::span<const uint8_t> data) {
    ByteWriter w;
    if (!write_names(w, game, slot)) return std::nullopt;
    w.bytes(data);
    return w.take();
}

std::optional<Bytes> encode_slot_written(std::string_view game, std::string_view slot, uint64_t length,
                                         uint64_t updated_at_ms) {
    ByteWriter w;
    if (!write_names(w, game, slot)) return std::nullopt;
    w.u64(length).u64(updated_at_ms);
    return w.take();
}

std::optional<Bytes> encode_slot_data(std::string_view game, std::string_view slot,
                                      std::span<const uint8_t> data) {
    // The reply shares the layout of the write request, so changing one changes the other.
    return encode_write_payload(game, slot, data);
}

std::optional<Bytes> encode_slot_flag(std::string_view game, std::string_view slot, bool flag) {
    ByteWriter w;
    if (!write_names(w, game, slot)) return std::nullopt;
    w.flag(flag);
    return w.take();
}

std::optional<Bytes> encode_slots_listed(std::string_view game, const std::vector<SaveSnapshot>& slots) {
    ByteWriter w;
    if (!w.string_u8(game)) return std::nullopt;
    // The count precedes the entries but is known only once the overlong names have been skipped,
    // so the entries are gathered separately. Three slots, one with a 300-byte name, give a count
    // of 2.
    ByteWriter entries;
    uint32_t count = 0;
    for (const auto& s : slots) {
        if (s.slot_name.size() > 0xFF) continue;  // cannot be carried; never cut
        if (count == UINT32_MAX) break;
        (void)entries.string_u8(s.slot_name);
        entries.u64(s.size_bytes).u64(s.created_at_ms).u64(s.updated_at_ms);
        ++count;
    }
    w.u32(count).bytes(entries.data());
    return w.take();
}

}  // namespace kq::save
