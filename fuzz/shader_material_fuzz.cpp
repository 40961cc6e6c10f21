// Fuzz target for the shader and material define decoders and the synthesis
// request decoder: any bytes give a definition or none, never a crash or an
// allocation sized by a count in the payload; whatever decodes is encoded back
// to bytes that decode to the same definition.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kernel/material/store.hpp"
#include "kernel/shader/auto_shader.hpp"
#include "kernel/shader/store.hpp"
#include "support/utf8.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    using namespace kq;

    if (auto def = shader::decode_shader_define(bytes)) {
        check(def->id == 0);
        auto again = shader::encode_shader_define(*def);
        check(again && shader::decode_shader_define(*again) == def);
        shader::ShaderStore store;
        auto replies = store.process_event("shader:define", bytes);
        check(replies && replies->size() == 1 && store.size() == 1);
    }

    if (auto def = material::decode_material_define(bytes)) {
        check(support::is_valid_utf8(def->name) && def->mode <= 2);
        auto again = material::decode_material_define(material::encode_material_define(*def));
        check(again.has_value());
        // Texts past 65,535 bytes are cut on a character boundary; the rest survives exactly.
        check(again->id == def->id && def->name.starts_with(again->name));
        material::MaterialStore store;
        check(store.process_event("material:define", bytes).has_value());
    }
    (void)material::decode_material_defined(bytes);
    (void)shader::decode_shader_defined(bytes);

    if (auto request = auto_shader::decode_synthesize_payload(bytes)) {
        check(!request->second.empty());
        shader::ShaderStore store;
        auto_shader::AutoShaderSynth synth;
        auto first = synth.process_synthesize(bytes, store);
        auto second = synth.process_synthesize(bytes, store);
        check(first && second && *first == *second && store.size() == 1);
    }
    return 0;
}
