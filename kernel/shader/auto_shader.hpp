// AutoShaderSynth writes a complete WGSL shader (uniform block, texture
// bindings, vertex stage, fragment stage with a simple lighting model) from
// six feature switches and a name, registers it in the shader store it is
// given, and remembers which (features, name) produced which id. A fresh
// synthesiser allocates nothing; a cache hit allocates nothing either.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kernel/shader/store.hpp"
#include "support/bytes.hpp"

namespace kq::auto_shader {

using shader::EventList;

struct ShaderFeatures {
    bool albedo_tex = false;          // bit 0
    bool normal_map = false;          // bit 1
    bool emissive = false;            // bit 2
    bool metallic_roughness = false;  // bit 3
    bool alpha_blend = false;         // bit 4
    bool unlit = false;               // bit 5

    // Bit N set for the Nth field; bits 6 and 7 are 0.
    uint8_t bits() const;
    // Bits 6 and 7 are ignored.
    static ShaderFeatures from_bits(uint8_t bits);
    bool operator==(const ShaderFeatures&) const = default;
};

// The shader text for the features, with "// Auto-synthesized shader: {full_name}".
std::string generate_wgsl(const ShaderFeatures& features, std::string_view full_name);

struct SynthResult {
    uint32_t id = 0;
    bool cached = false;
    bool operator==(const SynthResult&) const = default;
};

class AutoShaderSynth {
public:
    AutoShaderSynth() = default;

    // The cached id for (features, name), or a new definition named
    // "synth/<name>" (kind Unlit or Pbr) defined in `store`.
    SynthResult synthesize(const ShaderFeatures& features, std::string_view name, shader::ShaderStore& store);
    bool is_cached(const ShaderFeatures& features, std::string_view name) const;
    // "shader:synthesized" in the "shader:defined" layout; none when the
    // payload does not decode. Checks no event name.
    std::optional<EventList> process_synthesize(std::span<const uint8_t> payload, shader::ShaderStore& store);

private:
    struct Key {
        uint8_t bits;
        std::string name;
    };
    struct KeyView {
        uint8_t bits;
        std::string_view name;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(const KeyView& k) const {
            return std::hash<std::string_view>{}(k.name) * 31u + k.bits;
        }
        size_t operator()(const Key& k) const { return (*this)(KeyView{k.bits, k.name}); }
    };
    struct KeyEqual {
        using is_transparent = void;
        static KeyView view(const Key& k) { return {k.bits, k.name}; }
        static KeyView view(const KeyView& k) { return k; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            KeyView x = view(a), y = view(b);
            return x.bits == y.bits && x.name == y.name;
        }
    };

    std::unordered_map<Key, uint32_t, KeyHash, KeyEqual> cache_;
};

// u8 feature bits, u32 name length, the name. None for a name longer than a u32 can count.
std::optional<support::Bytes> encode_synthesize_payload(const ShaderFeatures& features, std::string_view name);
// At least 5 bytes and 5 + the name length; the name must be UTF-8 and not empty.
std::optional<std::pair<ShaderFeatures, std::string>> decode_synthesize_payload(std::span<const uint8_t> bytes);

}  // namespace kq::auto_shader
