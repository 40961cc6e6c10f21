// ShaderStore: WGSL shader definitions with a name, a kind and typed
// parameters under numeric ids, driven by four "shader:" requests. Creating a
// store allocates nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace kq::shader {

using Event = std::pair<std::string, support::Bytes>;
using EventList = std::vector<Event>;

enum class ShaderKind : uint8_t { Unlit = 0, Pbr = 1, PostProcess = 2, Particle = 3, Custom = 4 };
enum class ParamKind : uint8_t { Float = 0, Vec2 = 1, Vec3 = 2, Vec4 = 3, Int = 4, Bool = 5, Texture = 6 };

// The variant names: "Unlit" … "Custom", "Float" … "Texture".
std::string_view shader_kind_name(ShaderKind kind);
std::string_view param_kind_name(ParamKind kind);
// The kind of a payload value; none for 5 or more (shaders), 7 or more (parameters).
std::optional<ShaderKind> shader_kind_from_u32(uint32_t value);
std::optional<ParamKind> param_kind_from_u32(uint32_t value);

struct ShaderParam {
    std::string name;
    ParamKind kind = ParamKind::Float;
    std::string default_value;  // as written by the definer; never parsed
    bool operator==(const ShaderParam&) const = default;
};

struct ShaderDef {
    uint32_t id = 0;  // 0: not numbered yet
    std::string name;
    ShaderKind kind = ShaderKind::Unlit;
    std::string source;
    std::vector<ShaderParam> params;

    ShaderDef() = default;
    // A definition with id 0 and no parameters.
    ShaderDef(std::string name, ShaderKind kind, std::string source)
        : name(std::move(name)), kind(kind), source(std::move(source)) {}

    // Appends one parameter and hands the definition back (builder style).
    ShaderDef with_param(std::string param_name, ParamKind param_kind, std::string default_value) && {
        params.push_back({std::move(param_name), param_kind, std::move(default_value)});
        return std::move(*this);
    }
    ShaderDef with_param(std::string param_name, ParamKind param_kind, std::string default_value) const& {
        ShaderDef copy = *this;
        return std::move(copy).with_param(std::move(param_name), param_kind, std::move(default_value));
    }

    bool operator==(const ShaderDef&) const = default;
};

struct ShaderParamSnapshot {
    std::string name;
    std::string kind;  // display name of the ParamKind
    std::string default_value;
    bool operator==(const ShaderParamSnapshot&) const = default;
};

// One definition as the editor's shader views show it.
struct ShaderSnapshot {
    uint32_t id = 0;
    std::string name;
    std::string kind;  // display name of the ShaderKind
    uint64_t wgsl_len = 0;
    uint64_t param_count = 0;
    std::vector<ShaderParamSnapshot> params;
    bool operator==(const ShaderSnapshot&) const = default;
};

class ShaderStore {
public:
    ShaderStore() = default;

    // Stores the definition under its id (numbering an id of 0) and returns
    // the id; a definition already under that id is replaced.
    uint32_t define(ShaderDef def);
    const ShaderDef* get(uint32_t id) const;
    // A definition with exactly this name; among namesakes, the first in map order.
    const ShaderDef* by_name(std::string_view name) const;
    std::vector<ShaderDef> all() const;  // by id ascending
    bool remove(uint32_t id);
    std::vector<ShaderSnapshot> snapshot() const;  // by id ascending
    size_t size() const { return defs_.size(); }
    uint32_t next_id() const { return next_id_; }

    std::optional<EventList> process_event(std::string_view name, std::span<const uint8_t> payload);

private:
    std::vector<const ShaderDef*> sorted() const;

    std::unordered_map<uint32_t, ShaderDef> defs_;
    uint32_t next_id_ = 1;
};

// kind u32, name (u32 length), source (u32 length), parameter count u32, then
// per parameter: name (u32 length), kind u32, default (u32 length). The id is
// not written. None only for a text longer than a u32 length can count.
std::optional<support::Bytes> encode_shader_define(const ShaderDef& def);
// Every field is checked before it is read; the result has id 0.
std::optional<ShaderDef> decode_shader_define(std::span<const uint8_t> bytes);

// u32 id, the name, one zero byte (also the layout of "shader:synthesized").
support::Bytes encode_shader_defined(uint32_t id, std::string_view name);
// The name runs to the first zero byte or the end and must be UTF-8.
std::optional<std::pair<uint32_t, std::string>> decode_shader_defined(std::span<const uint8_t> bytes);

// u32 count, then per definition: u32 id, u32 kind, the name, one zero byte.
support::Bytes encode_shader_list_data(std::span<const ShaderDef> defs);
// u32 id and one byte: 1 removed, 0 absent.
support::Bytes encode_shader_removed(uint32_t id, bool removed);

}  // namespace kq::shader
