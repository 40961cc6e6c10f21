/*
 * Holds material definitions in a map keyed by id and answers requests about them with encoded
 * payloads. process_event decodes a request, works on the map through define, get, sorted or
 * remove, and returns one reply; an unreadable payload, an unknown request name or a get for a
 * missing id gives none. The codecs are free functions built on the same small text and path
 * helpers, so a layout change has to be made on the writing and the reading side together. The map
 * has no useful order, so lists go through sorted first.
 */
#include "kernel/material/store.hpp"

#include <algorithm>

#include "kernel/shader/store_ids.hpp"
#include "support/utf8.hpp"

namespace kq::material {

using support::ByteReader;
using support::Bytes;
using support::ByteWriter;

std::string_view cut_utf8(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // The early return guarantees that text[n], the first byte left out, exists. With limit 4 and
    // "abc" followed by the bytes C3 A9, text[4] is a continuation byte, so n drops to 3 and the
    // result is "abc".
    size_t n = limit;
    // Step back over continuation bytes (at most three) to the start of the
    // sequence that the limit would split.
    for (int i = 0; i < 3 && n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80; ++i) --n;
    return text.substr(0, n);
}

namespace {

void write_text(ByteWriter& w, std::string_view text) {
    std::string_view cut = cut_utf8(text);
    // The default limit of cut_utf8 is 0xFFFF, which is what keeps this narrowing cast from losing
    // bits.
    w.u16(static_cast<uint16_t>(cut.size())).bytes(cut);
}

// None means only that the string could not be read; bad UTF-8 is repaired instead. A replacement
// character takes three bytes, so the result can be longer than the text in the payload.
std::optional<std::string> read_text(ByteReader& r) {
    auto text = r.string_u16();
    if (!text) return std::nullopt;
    if (!support::is_valid_utf8(*text)) return support::utf8_lossy(*text);
    return text;
}

// The outer optional reports whether the payload could be read, the inner one whether a path is
// present. A zero flag therefore returns an engaged optional holding an empty one, and callers
// must test the outer level first. Any nonzero flag announces a path.
std::optional<std::optional<std::string>> read_optional_path(ByteReader& r) {
    auto flag = r.u8();
    if (!flag) return std::nullopt;
    if (*flag == 0) return std::optional<std::string>();
    auto path = read_text(r);
    if (!path) return std::nullopt;
    return std::optional<std::string>(std::move(*path));
}

void write_optional_path(ByteWriter& w, const std::optional<std::string>& path) {
    w.flag(path.has_value());
    if (path) write_text(w, *path);
}

void write_rgba(ByteWriter& w, const Rgba& c) { w.u8(c[0]).u8(c[1]).u8(c[2]).u8(c[3]); }

}  // namespace

uint32_t MaterialStore::define(MaterialDef def) {
    def.id = store_ids::assign(defs_, def.id, next_id_);
    // Taken before the next line moves def away, and needed as both key and return value.
    uint32_t id = def.id;
    defs_.insert_or_assign(id, std::move(def));
    return id;
}

// The pointer refers to the entry inside the map. It survives later insertions, but dangles once
// that id is removed, and a define under the same id overwrites what it points to.
const MaterialDef* MaterialStore::get(uint32_t id) const {
    auto it = defs_.find(id);
    return it == defs_.end() ? nullptr : &it->second;
}

// A linear scan, since only ids are indexed. Names need not be unique; among duplicates the map's
// iteration order decides which one is returned.
const MaterialDef* MaterialStore::by_name(std::string_view name) const {
    for (const auto& [id, def] : defs_)
        if (def.name == name) return &def;
    return nullptr;
}

// Sorts pointers rather than copies. They stay usable only while their entries remain in the map.
// Ids are unique, so the order is fully determined.
std::vector<const MaterialDef*> MaterialStore::sorted() const {
    std::vector<const MaterialDef*> out;
    out.reserve(defs_.size());
    for (const auto& [id, def] : defs_) out.push_back(&def);
    std::sort(out.begin(), out.end(), [](const MaterialDef* a, const MaterialDef* b) { return a->id < b->id; });
    return out;
}

std::vector<MaterialDef> MaterialStore::all() const {
    std::vector<MaterialDef> out;
    for (const auto* def : sorted()) out.push_back(*def);
    return out;
}

bool MaterialStore::remove(uint32_t id) { return defs_.erase(id) > 0; }

std::vector<MaterialSnapshot> MaterialStore::snapshot() const { return all(); }

std::optional<EventList> MaterialStore::process_event(std::string_view name, std::span<const uint8_t> payload) {
    auto one = [](const char* reply, Bytes bytes) { return std::optional<EventList>(EventList{{reply, std::move(bytes)}}); };
    if (name == "material:define") {
        auto def = decode_material_define(payload);
        if (!def) return std::nullopt;
        uint32_t id = define(std::move(*def));
        // The name is read back from the map because the decoded definition has been moved into
        // it; at() cannot throw, as define has just stored this id.
        return one("material:defined", encode_material_defined(id, defs_.at(id).name));
    }
    if (name == "material:get") {
        ByteReader r(payload);
        auto id = r.u32();
        if (!id) return std::nullopt;
        const auto* def = get(*id);
        if (!def) return std::nullopt;
        // The reply has the same layout as a define request, so decode_material_define reads it
        // too.
        return one("material:data", encode_material_define(*def));
    }
    if (name == "material:list") {
        auto defs = sorted();
        ByteWriter w;
        w.u32(static_cast<uint32_t>(defs.size()));
        for (const auto* def : defs) {
            w.u32(def->id);
            write_text(w, def->name);
        }
        return one("material:list_data", w.take());
    }
    if (name == "material:remove") {
        ByteReader r(payload);
        auto id = r.u32();
        if (!id) return std::nullopt;
        // Removing an unknown id is still answered, with the flag byte 0.
        return one("material:removed", encode_material_removed(*id, remove(*id)));
    }
    return std::nullopt;
}

Bytes encode_material_define(const MaterialDef& def) {
    ByteWriter w;
    w.u32(def.id);
    write_rgba(w, def.albedo);
    w.f32(def.metallic).f32(def.roughness);
    write_rgba(w, def.emissive);
    w.f32(def.emissive_strength).f32(def.alpha);
    write_optional_path(w, def.texture_path);
    write_optional_path(w, def.normal_map_path);
    write_text(w, def.name);
    w.u8(def.mode);
    return w.take();
}

std::optional<MaterialDef> decode_material_define(std::span<const uint8_t> bytes) {
    // 32 is the smallest payload without a mode byte: 28 fixed bytes, two path flags and a
    // two-byte name length. This check is also what allows the fixed fields below to be
    // dereferenced without testing each read.
    if (bytes.size() < 32) return std::nullopt;
    ByteReader r(bytes);
    MaterialDef def;
    def.id = *r.u32();
    for (auto& c : def.albedo) c = *r.u8();
    def.metallic = *r.f32();
    def.roughness = *r.f32();
    for (auto& c : def.emissive) c = *r.u8();
    def.emissive_strength = *r.f32();
    def.alpha = *r.f32();
    auto texture = read_optional_path(r);
    if (!texture) return std::nullopt;
    auto normal = read_optional_path(r);
    if (!normal) return std::nullopt;
    auto name = read_text(r);
    if (!name) return std::nullopt;
    def.texture_path = std::move(*texture);
    def.normal_map_path = std::move(*normal);
    def.name = std::move(*name);
    auto mode = r.u8();
    def.mode = mode && (*mode == 1 || *mode == 2) ? *mode : 0;
    return def;
}

Bytes encode_material_defined(uint32_t id, std::string_view name) {
    ByteWriter w;
    w.u32(id);
    write_text(w, name);
    return w.take();
}

std::optional<std::pair<uint32_t, std::string>> decode_material_defined(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    auto id = r.u32();
    if (!id) return std::nullopt;
    auto name = read_text(r);
    if (!name) return std::nullopt;
    return std::pair{*id, std::move(*name)};
}

Bytes encode_material_removed(uint32_t id, bool removed) {
    ByteWriter w;
    w.u32(id).flag(removed);
    return w.take();
}

// Same layout as the "material:list" reply, but the entries keep the caller's order; nothing is
// sorted here.
Bytes encode_material_list_data(std::span<const MaterialDef> defs) {
    ByteWriter w;
    w.u32(static_cast<uint32_t>(defs.size()));
    for (const auto& def : defs) {
        w.u32(def.id);
        write_text(w, def.name);
    }
    return w.take();
}

}  // namespace kq::material
