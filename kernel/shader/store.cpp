/*
 * Keeps shader definitions in a hash map keyed by id and turns "shader:" requests into reply
 * events. A request payload is decoded, applied to the map through the same define, get and remove
 * that direct callers use, and answered with one event built by the encoders further down. The map
 * has no useful order, so listings and snapshots go through one sorted pointer view. Decoders
 * return nothing at the first field that is missing or invalid, before the store is touched.
 */
#include "kernel/shader/store.hpp"

#include <algorithm>

#include "kernel/shader/store_ids.hpp"
#include "support/utf8.hpp"

namespace kq::shader {

using support::ByteReader;
using support::Bytes;
using support::ByteWriter;

std::string_view shader_kind_name(ShaderKind kind) {
    switch (kind) {
        case ShaderKind::Unlit: return "Unlit";
        case ShaderKind::Pbr: return "Pbr";
        case ShaderKind::PostProcess: return "PostProcess";
        case ShaderKind::Particle: return "Particle";
        case ShaderKind::Custom: return "Custom";
    }
    // Reached only by a value outside the enumerators, which a cast can produce; the switch has no
    // default.
    return "Custom";
}

std::string_view param_kind_name(ParamKind kind) {
    switch (kind) {
        case ParamKind::Float: return "Float";
        case ParamKind::Vec2: return "Vec2";
        case ParamKind::Vec3: return "Vec3";
        case ParamKind::Vec4: return "Vec4";
        case ParamKind::Int: return "Int";
        case ParamKind::Bool: return "Bool";
        case ParamKind::Texture: return "Texture";
    }
    return "Texture";
}

// The bound is the last enumerator, Custom = 4, and must move with the enum: the cast itself
// checks nothing.
std::optional<ShaderKind> shader_kind_from_u32(uint32_t value) {
    if (value > 4) return std::nullopt;
    return static_cast<ShaderKind>(value);
}

std::optional<ParamKind> param_kind_from_u32(uint32_t value) {
    if (value > 6) return std::nullopt;
    return static_cast<ParamKind>(value);
}

uint32_t ShaderStore::define(ShaderDef def) {
    def.id = store_ids::assign(defs_, def.id, next_id_);
    uint32_t id = def.id;
    defs_.insert_or_assign(id, std::move(def));
    return id;
}

const ShaderDef* ShaderStore::get(uint32_t id) const {
    auto it = defs_.find(id);
    return it == defs_.end() ? nullptr : &it->second;
}

// A linear scan, since only ids are indexed. Which of several namesakes comes first can change
// when the map rehashes.
const ShaderDef* ShaderStore::by_name(std::string_view name) const {
    for (const auto& [id, def] : defs_)
        if (def.name == name) return &def;
    return nullptr;
}

// The pointers refer to the map's own elements: they survive a rehash but not the removal of their
// definition, so use them before changing the store.
std::vector<const ShaderDef*> ShaderStore::sorted() const {
    std::vector<const ShaderDef*> out;
    out.reserve(defs_.size());
    for (const auto& [id, def] : defs_) out.push_back(&def);
    std::sort(out.begin(), out.end(), [](const ShaderDef* a, const ShaderDef* b) { return a->id < b->id; });
    return out;
}

std::vector<ShaderDef> ShaderStore::all() const {
    std::vector<ShaderDef> out;
    auto defs = sorted();
    out.reserve(defs.size());
    for (const auto* def : defs) out.push_back(*def);
    return out;
}

bool ShaderStore::remove(uint32_t id) { return defs_.erase(id) > 0; }

// The copies stay valid after the store changes. The source is reduced to its length in bytes, not
// characters.
std::vector<ShaderSnapshot> ShaderStore::snapshot() const {
    std::vector<ShaderSnapshot> out;
    auto defs = sorted();
    out.reserve(defs.size());
    for (const auto* def : defs) {
        ShaderSnapshot s{def->id, def->name, std::string(shader_kind_name(def->kind)), uint64_t(def->source.size()),
                         uint64_t(def->params.size()), {}};
        s.params.reserve(def->params.size());
        for (const auto& p : def->params)
            s.params.push_back({p.name, std::string(param_kind_name(p.kind)), p.default_value});
        out.push_back(std::move(s));
    }
    return out;
}

namespace {

void append_list_entry(ByteWriter& w, const ShaderDef& def) {
    w.u32(def.id).u32(static_cast<uint32_t>(def.kind)).bytes(def.name).u8(0);
}

}  // namespace

// No value means either an unknown event name or an unreadable payload; a well-formed request for
// an absent id still gets a reply. Bytes after the id in get and remove are ignored, as is the
// whole payload of list.
std::optional<EventList> ShaderStore::process_event(std::string_view name, std::span<const uint8_t> payload) {
    auto one = [](const char* reply, Bytes bytes) { return std::optional<EventList>(EventList{{reply, std::move(bytes)}}); };
    if (name == "shader:define") {
        auto def = decode_shader_define(payload);
        if (!def) return std::nullopt;
        // A decoded definition has id 0, so this request adds a new entry and never replaces one.
        uint32_t id = define(std::move(*def));
        // The name is read back from the map because def was moved into it.
        return one("shader:defined", encode_shader_defined(id, defs_.at(id).name));
    }
    if (name == "shader:get") {
        ByteReader r(payload);
        auto id = r.u32();
        if (!id) return std::nullopt;
        if (const auto* def = get(*id)) return one("shader:defined", encode_shader_defined(*id, def->name));
        ByteWriter w;
        w.u32(*id);
        return one("shader:not_found", w.take());
    }
    if (name == "shader:list") {
        auto defs = sorted();
        ByteWriter w;
        w.u32(static_cast<uint32_t>(defs.size()));
        for (const auto* def : defs) append_list_entry(w, *def);
        return one("shader:list_data", w.take());
    }
    if (name == "shader:remove") {
        ByteReader r(payload);
        auto id = r.u32();
        if (!id) return std::nullopt;
        return one("shader:removed", encode_shader_removed(*id, remove(*id)));
    }
    return std::nullopt;
}

std::optional<Bytes> encode_shader_define(const ShaderDef& def) {
    ByteWriter w;
    w.u32(static_cast<uint32_t>(def.kind));
    if (!w.string_u32(def.name) || !w.string_u32(def.source)) return std::nullopt;
    // Checked before the cast below, which would silently cut a larger count down to 32 bits.
    if (def.params.size() > 0xFFFFFFFFull) return std::nullopt;
    w.u32(static_cast<uint32_t>(def.params.size()));
    for (const auto& p : def.params) {
        if (!w.string_u32(p.name)) return std::nullopt;
        w.u32(static_cast<uint32_t>(p.kind));
        if (!w.string_u32(p.default_value)) return std::nullopt;
    }
    return w.take();
}

namespace {

std::optional<std::string> read_text(ByteReader& r) {
    auto text = r.string_u32();
    if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace

// Reads in exactly the order encode_shader_define writes, so the two must change together. Bytes
// after the last parameter are ignored.
std::optional<ShaderDef> decode_shader_define(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    auto kind_value = r.u32();
    if (!kind_value) return std::nullopt;
    auto kind = shader_kind_from_u32(*kind_value);
    if (!kind) return std::nullopt;
    auto name = read_text(r);
    if (!name) return std::nullopt;
    auto source = read_text(r);
    if (!source) return std::nullopt;
    auto count = r.u32();
    if (!count) return std::nullopt;
    ShaderDef def(std::move(*name), *kind, std::move(*source));
    // Each parameter takes at least 12 bytes: never reserve beyond what the payload can hold.
    def.params.reserve(std::min<size_t>(*count, r.remaining() / 12));
    // The count is only a claim: if it says 3 and the bytes end after two parameters, the third
    // read fails and the whole definition is dropped.
    for (uint32_t i = 0; i < *count; ++i) {
        auto param_name = read_text(r);
        if (!param_name) return std::nullopt;
        auto param_kind_value = r.u32();
        if (!param_kind_value) return std::nullopt;
        auto param_kind = param_kind_from_u32(*param_kind_value);
        if (!param_kind) return std::nullopt;
        auto default_value = read_text(r);
        if (!default_value) return std::nullopt;
        def.params.push_back({std::move(*param_name), *param_kind, std::move(*default_value)});
    }
    return def;
}

Bytes encode_shader_defined(uint32_t id, std::string_view name) {
    ByteWriter w;
    w.u32(id).bytes(name).u8(0);
    return w.take();
}

// With no zero byte, find returns the end and the name takes all remaining bytes; nothing after
// the id gives an empty name. Bytes after the first zero are ignored.
std::optional<std::pair<uint32_t, std::string>> decode_shader_defined(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    auto id = r.u32();
    if (!id) return std::nullopt;
    auto rest = r.rest();
    auto end = std::find(rest.begin(), rest.end(), uint8_t{0});
    std::string name(rest.begin(), end);
    if (!support::is_valid_utf8(name)) return std::nullopt;
    return std::pair{*id, std::move(name)};
}

// Shares its entry layout with the "shader:list" reply, but keeps the order of the span instead of
// sorting by id.
Bytes encode_shader_list_data(std::span<const ShaderDef> defs) {
    ByteWriter w;
    w.u32(static_cast<uint32_t>(defs.size()));
    for (const auto& def : defs) append_list_entry(w, def);
    return w.take();
}

Bytes encode_shader_removed(uint32_t id, bool removed) {
    ByteWriter w;
    w.u32(id).flag(removed);
    return w.take();
}

}  // namespace kq::shader
