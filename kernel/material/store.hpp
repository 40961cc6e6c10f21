// MaterialStore: surface materials (colours, physically based factors,
// optional texture paths) under numeric ids, driven by four "material:"
// requests. Texts in payloads are decoded leniently: invalid UTF-8 becomes
// U+FFFD. Texts travel behind 16-bit lengths; the encoders write at most
// 65,535 bytes of a text, cut at the last whole UTF-8 character, so the length
// always matches the bytes that follow.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace kq::material {

using Event = std::pair<std::string, support::Bytes>;
using EventList = std::vector<Event>;

using Rgba = std::array<uint8_t, 4>;  // red, green, blue, alpha

struct MaterialDef {
    uint32_t id = 0;  // 0: not numbered yet
    std::string name;
    Rgba albedo{255, 255, 255, 255};
    float metallic = 0.0f;
    float roughness = 0.5f;
    Rgba emissive{0, 0, 0, 0};
    float emissive_strength = 0.0f;
    float alpha = 1.0f;
    std::optional<std::string> texture_path;
    std::optional<std::string> normal_map_path;
    uint8_t mode = 0;  // 0, 1 or 2; kept and carried, never interpreted

    static MaterialDef default_with_name(std::string name) {
        MaterialDef def;
        def.name = std::move(name);
        return def;
    }
    bool operator==(const MaterialDef&) const = default;
};

// One material as the editor's views show it: a copy of every field.
using MaterialSnapshot = MaterialDef;

class MaterialStore {
public:
    MaterialStore() = default;

    // Same numbering as the shader store: id 0 is numbered, another id kept
    // (replacing what is stored under it).
    uint32_t define(MaterialDef def);
    const MaterialDef* get(uint32_t id) const;
    const MaterialDef* by_name(std::string_view name) const;
    std::vector<MaterialDef> all() const;  // by id ascending
    bool remove(uint32_t id);
    std::vector<MaterialSnapshot> snapshot() const;  // by id ascending
    size_t size() const { return defs_.size(); }
    uint32_t next_id() const { return next_id_; }

    std::optional<EventList> process_event(std::string_view name, std::span<const uint8_t> payload);

private:
    std::vector<const MaterialDef*> sorted() const;

    std::unordered_map<uint32_t, MaterialDef> defs_;
    uint32_t next_id_ = 1;
};

// The material payload of "material:define" and "material:data": id, albedo,
// metallic, roughness, emissive, emissive strength, alpha (28 bytes), the
// optional texture and normal-map paths (flag byte, u16 length, bytes), the
// name (u16 length, bytes) and the mode byte.
support::Bytes encode_material_define(const MaterialDef& def);
// At least 32 bytes; every optional part checked before it is read. The mode
// byte may be absent (0); 1 and 2 are kept, other values read as 0.
std::optional<MaterialDef> decode_material_define(std::span<const uint8_t> bytes);

// u32 id, u16 name length, the name.
support::Bytes encode_material_defined(uint32_t id, std::string_view name);
std::optional<std::pair<uint32_t, std::string>> decode_material_defined(std::span<const uint8_t> bytes);
// u32 id and one byte, 1 removed or 0 absent.
support::Bytes encode_material_removed(uint32_t id, bool removed);
// u32 count, then per definition u32 id, u16 name length, the name.
support::Bytes encode_material_list_data(std::span<const MaterialDef> defs);

// The longest prefix of at most `limit` bytes that does not end inside a
// UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, size_t limit = 0xFFFF);

}  // namespace kq::material
