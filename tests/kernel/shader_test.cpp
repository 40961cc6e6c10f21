/*
 * Checks the shader store and the shader synthesis that feeds it, through direct calls and through
 * byte payloads built by hand. A request goes in as an event name with bytes and comes back as one
 * named reply, or as nothing when it is refused. The store keys definitions by number and not by
 * name, and synthesis puts its generated text into a store while keeping its own cache of the
 * numbers it got. Most tests start with an empty store, so the numbers they expect depend on the
 * order of the calls before them.
 */
#include "kernel/shader/auto_shader.hpp"
#include "kernel/shader/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using kq::auto_shader::AutoShaderSynth;
using kq::auto_shader::ShaderFeatures;
using kq::auto_shader::SynthResult;
using kq::shader::ParamKind;
using kq::shader::ShaderDef;
using kq::shader::ShaderKind;
using kq::shader::ShaderSnapshot;
using kq::shader::ShaderStore;
using support::Bytes;
using namespace std::string_literals;

namespace {

const std::filesystem::path kGolden = std::filesystem::path(KQ_SOURCE_DIR) / "tests/kernel/fixtures/auto_shader";

// Takes a view, so zero bytes survive only if the caller passes a string of known length. That is
// why payloads with zeros in them are written with the `s` suffix; a plain literal would end at
// the first zero.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Lowest byte first: 0x01020304 gives 04 03 02 01. The cast to char keeps only the low eight bits
// of each shifted value.
std::string le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}
// A string is sent as its byte length and then its bytes, with no terminator: "fx" becomes 02 00
// 00 00 66 78.
std::string u32s(std::string_view s) { return le32(static_cast<uint32_t>(s.size())) + std::string(s); }
using Reply = std::pair<std::string, std::string>;

// Returns an empty pair when the store gives no answer, so tests compare with `Reply{}` to state
// that a payload or event was refused.
Reply reply(ShaderStore& s, std::string_view name, std::string_view payload = {}) {
    Bytes p = B(payload);
    auto r = s.process_event(name, p);
    if (!r) return {};
    EXPECT_EQ(r->size(), 1u);
    return {(*r)[0].first, S((*r)[0].second)};
}

// The count is passed separately and is not derived from the parameters, which lets the tests
// below send counts that do not match what follows.
std::string define_payload(uint32_t kind, std::string_view name, std::string_view source, std::string params = {},
                           uint32_t count = 0) {
    return le32(kind) + u32s(name) + u32s(source) + le32(count) + params;
}
std::string param(std::string_view name, uint32_t kind, std::string_view def) { return u32s(name) + le32(kind) + u32s(def); }

// Binary mode keeps line endings as they are, since the golden texts are compared byte for byte. A
// file that cannot be opened yields an empty string, which the golden test checks for.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ShaderStore, NumberingAndReplacement) {
    ShaderStore s;
    EXPECT_EQ(reply(s, "shader:list"), (Reply{"shader:list_data", le32(0)}));
    // Two definitions with the same name get two numbers, because a name does not identify a
    // shader. The reply is the number, the name and a closing zero byte.
    EXPECT_EQ(reply(s, "shader:define", define_payload(1, "water", "fn a() {}")),
              (Reply{"shader:defined", le32(1) + "water" + "\0"s}));
    EXPECT_EQ(reply(s, "shader:define", define_payload(3, "water", "fn b() {}")),
              (Reply{"shader:defined", le32(2) + "water" + "\0"s}));
    // The list starts with the count, here 2, followed for each shader by its number, its kind and
    // its name with a closing zero byte.
    EXPECT_EQ(reply(s, "shader:list"),
              (Reply{"shader:list_data", le32(2) + le32(1) + le32(1) + "water\0"s + le32(2) + le32(3) + "water\0"s}));

    ShaderStore t;
    // The constructor takes no number, so the lambda sets one before the call. A preset number is
    // kept, and the counter moves past it to 11, which the next unnumbered definition receives.
    EXPECT_EQ(t.define([] { ShaderDef d("ten", ShaderKind::Custom, "x"); d.id = 10; return d; }()), 10u);
    EXPECT_EQ(t.next_id(), 11u);
    EXPECT_EQ(t.define(ShaderDef("auto", ShaderKind::Unlit, "")), 11u);
    ShaderDef five("five", ShaderKind::Pbr, "");
    five.id = 5;
    // A preset number below the counter is stored without pulling the counter back: it stays at
    // 12, so later automatic numbers cannot run into 10 or 11.
    EXPECT_EQ(t.define(five), 5u);
    EXPECT_EQ(t.next_id(), 12u);

    // Replacing keeps nothing of the old definition.
    ShaderDef again = ShaderDef("ten again", ShaderKind::Particle, "y").with_param("p", ParamKind::Vec3, "0,0,0");
    again.id = 10;
    ShaderDef old = ShaderDef("ten", ShaderKind::Custom, "x").with_param("q", ParamKind::Float, "1").with_param("r", ParamKind::Int, "2");
    old.id = 10;
    // Both definitions carry number 10. After the second call only its name, kind, source and
    // single parameter may remain, and the size stays at 3.
    t.define(old);
    t.define(again);
    EXPECT_EQ(*t.get(10), again);
    EXPECT_EQ(t.size(), 3u);
    std::vector<uint32_t> ids;
    for (const auto& d : t.all()) ids.push_back(d.id);
    // The shaders were first added as 10, 11, 5, so this order shows that the listing goes by
    // number and not by time of insertion.
    EXPECT_EQ(ids, (std::vector<uint32_t>{5, 10, 11}));
    EXPECT_EQ(t.by_name("five")->id, 5u);
    // Names are compared with regard to case, and a name that is not found gives a null pointer.
    EXPECT_EQ(t.by_name("Five"), nullptr);
}

TEST(ShaderStore, CounterWrapNeverReplaces) {
    ShaderStore s;
    s.define(ShaderDef("one", ShaderKind::Unlit, ""));  // 1
    ShaderDef last("last", ShaderKind::Unlit, "");
    last.id = 0xFFFFFFFFu;
    EXPECT_EQ(s.define(last), 0xFFFFFFFFu);
    // The counter is a u32, so one past 0xFFFFFFFF is 0.
    EXPECT_EQ(s.next_id(), 0u);
    // The counter wrapped: 0 is skipped and so is the stored id 1.
    EXPECT_EQ(s.define(ShaderDef("auto", ShaderKind::Unlit, "")), 2u);
    EXPECT_EQ(s.get(1)->name, "one");
    EXPECT_EQ(s.define(ShaderDef("auto2", ShaderKind::Unlit, "")), 3u);
    // The stored numbers are now 1, 2, 3 and 0xFFFFFFFF; had an automatic number landed on a used
    // one, the size would be smaller.
    EXPECT_EQ(s.size(), 4u);
}

TEST(ShaderStore, GetRemoveAndSnapshot) {
    ShaderStore s;
    // Only the effect on the store matters here, so the reply is dropped. Kind 1 is Pbr, and
    // parameter kinds 3 and 6 are Vec4 and Texture, as the snapshot below spells out.
    reply(s, "shader:define",
          define_payload(1, "lit", std::string(1000, 's'),
                         param("tint", 3, "1,1,1,1") + param("tex", 6, "white.png"), 2));
    // A lookup reads the first four bytes and ignores the rest. It answers with the same event
    // name as a definition does, while an unknown number is echoed under `shader:not_found`.
    EXPECT_EQ(reply(s, "shader:get", le32(1) + "extra"), (Reply{"shader:defined", le32(1) + "lit\0"s}));
    EXPECT_EQ(reply(s, "shader:get", le32(9)), (Reply{"shader:not_found", le32(9)}));
    // Three bytes cannot hold a number, so there is no reply at all, which differs from a valid
    // number that is not in the store.
    EXPECT_EQ(reply(s, "shader:get", "\x01\x00\x00"s), Reply{});
    // The snapshot gives the length of the source, 1000, in place of its text, and names the kinds
    // as words.
    EXPECT_EQ(s.snapshot(), (std::vector<ShaderSnapshot>{
                                {1, "lit", "Pbr", 1000, 2, {{"tint", "Vec4", "1,1,1,1"}, {"tex", "Texture", "white.png"}}}}));
    // The byte after the number tells whether something was removed: 1 the first time, 0 when the
    // same number is removed again.
    EXPECT_EQ(reply(s, "shader:remove", le32(1)), (Reply{"shader:removed", le32(1) + "\x01"}));
    EXPECT_EQ(reply(s, "shader:remove", le32(1)), (Reply{"shader:removed", le32(1) + "\0"s}));
    EXPECT_EQ(reply(s, "shader:remove", "\x01"s), Reply{});
    EXPECT_EQ(reply(s, "shader:undefine", le32(1)), Reply{});
    EXPECT_EQ(reply(s, "shader:list", "ignored"), (Reply{"shader:list_data", le32(0)}));

    const std::pair<ShaderKind, const char*> kinds[] = {{ShaderKind::Unlit, "Unlit"}, {ShaderKind::Pbr, "Pbr"},
                                                        {ShaderKind::PostProcess, "PostProcess"},
                                                        {ShaderKind::Particle, "Particle"}, {ShaderKind::Custom, "Custom"}};
    for (auto [kind, name] : kinds) EXPECT_EQ(kq::shader::shader_kind_name(kind), name);
    const char* params[] = {"Float", "Vec2", "Vec3", "Vec4", "Int", "Bool", "Texture"};
    // The place in the table is the number used in payloads, so reordering these names would
    // change the meaning of stored bytes.
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(kq::shader::param_kind_name(*kq::shader::param_kind_from_u32(i)), params[i]);
}

TEST(ShaderStore, DefinePayloadChecks) {
    ShaderStore s;
    const std::string one = param("p", 0, "1.0");
    // The bad cases below are variations on this payload, so it is first shown to be accepted,
    // even with extra bytes at the end. Kind 4 is the highest valid one.
    const std::string good = define_payload(4, "n", "src", one, 1);
    ASSERT_EQ(reply(s, "shader:define", good + "trailing").first, "shader:defined");
    // Kind 5 and parameter kind 7 are one past the last valid values. The cut payload drops the
    // final byte of "1.0", so the length says 3 while 2 bytes remain. A count has to be backed by
    // the bytes that follow, whether it is off by one or enormous. C0 80 is an overlong zero, ED
    // A0 80 an encoded surrogate, and FF never occurs in UTF-8.
    const std::pair<const char*, std::string> bad[] = {
        {"kind 5", define_payload(5, "n", "src")},
        {"param kind 7", define_payload(0, "n", "src", param("p", 7, "1"), 1)},
        {"param cut short", good.substr(0, good.size() - 1)},
        {"count beyond payload", define_payload(0, "n", "src", one, 0xFFFFFFFFu)},
        {"count of two, one param", define_payload(0, "n", "src", one, 2)},
        {"name not UTF-8", define_payload(0, "\xC0\x80", "src")},
        {"source not UTF-8", define_payload(0, "n", "\xFF")},
        {"default not UTF-8", define_payload(0, "n", "src", param("p", 0, "\xED\xA0\x80"), 1)},
        {"name length beyond payload", le32(0) + le32(100) + "n"},
        {"no count", le32(0) + u32s("n") + u32s("src")},
        {"three bytes", "\x00\x00\x00"s},
    };
    for (const auto& [what, payload] : bad) {
        EXPECT_EQ(reply(s, "shader:define", payload), Reply{}) << what;
        EXPECT_FALSE(kq::shader::decode_shader_define(B(payload))) << what;
    }
    // Only the good definition is stored, so a refused payload leaves nothing behind, not even a
    // shader with some of its parameters.
    EXPECT_EQ(s.size(), 1u);

    ShaderDef def = ShaderDef("rt", ShaderKind::PostProcess, "@fragment fn f() {}")
                        .with_param("a", ParamKind::Bool, "true")
                        .with_param("b", ParamKind::Vec2, "");
    auto decoded = kq::shader::decode_shader_define(*kq::shader::encode_shader_define(def));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, def);
}

TEST(ShaderStore, NameWithZeroByte) {
    ShaderStore s;
    auto r = reply(s, "shader:define", define_payload(0, "ab\0cd"s, ""));
    EXPECT_EQ(s.get(1)->name, "ab\0cd"s);  // stored whole
    auto decoded = kq::shader::decode_shader_defined(B(r.second));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->second, "ab");  // the reply is cut at the zero byte
    EXPECT_FALSE(kq::shader::decode_shader_defined(B("\x01\x00\x00"s)));
    // Four bytes are enough: a reply with neither name nor closing zero byte decodes to an empty
    // name, while three bytes are refused.
    EXPECT_EQ(kq::shader::decode_shader_defined(B(le32(7))), (std::pair<uint32_t, std::string>{7, ""}));
    EXPECT_FALSE(kq::shader::decode_shader_defined(B(le32(7) + "\xFF")));
}

TEST(ShaderSynthesis, GoldenTexts) {
    struct Case {
        const char* file;
        ShaderFeatures features;
        ShaderKind kind;
    };
    // The bits 0x3F switch on all six features. The unlit feature alone decides the kind, so the
    // shader with everything on is Unlit as well.
    const Case cases[] = {
        {"none.wgsl", {}, ShaderKind::Pbr},
        {"all.wgsl", ShaderFeatures::from_bits(0x3F), ShaderKind::Unlit},
        {"albedo_tex.wgsl", {.albedo_tex = true}, ShaderKind::Pbr},
        {"normal_map.wgsl", {.normal_map = true}, ShaderKind::Pbr},
        {"emissive.wgsl", {.emissive = true}, ShaderKind::Pbr},
        {"metallic_roughness.wgsl", {.metallic_roughness = true}, ShaderKind::Pbr},
        {"alpha_blend.wgsl", {.alpha_blend = true}, ShaderKind::Pbr},
        {"unlit.wgsl", {.unlit = true}, ShaderKind::Unlit},
    };
    for (const auto& c : cases) {
        std::string want = read_file(kGolden / c.file);
        ASSERT_FALSE(want.empty()) << c.file;
        // A new store and synthesiser for each case make the expected result number 1 and not
        // cached every time.
        ShaderStore store;
        AutoShaderSynth synth;
        SynthResult r = synth.synthesize(c.features, "hero", store);
        EXPECT_EQ(r, (SynthResult{1, false}));
        const ShaderDef* def = store.get(r.id);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->source, want) << c.file;
        EXPECT_EQ(def->name, "synth/hero");
        EXPECT_EQ(def->kind, c.kind) << c.file;
        EXPECT_TRUE(def->params.empty());
    }
}

// The texture bindings of every subset of the four texture features.
TEST(ShaderSynthesis, BindingNumbers) {
    // The order matches the feature bits, from bit 0 to bit 3, and the loop below uses the bit
    // number as the index.
    const char* names[] = {"albedo_tex", "normal_tex", "emissive_tex", "mr_tex"};
    for (uint8_t subset = 0; subset < 16; ++subset) {
        for (bool unlit : {false, true}) {
            ShaderFeatures f = ShaderFeatures::from_bits(static_cast<uint8_t>(subset | (unlit ? 0x20 : 0)));
            std::string text = kq::auto_shader::generate_wgsl(f, "synth/x");
            int binding = 1;
            // Binding 0 belongs to the uniforms. Each texture present uses up two numbers and an
            // absent one uses none, so the numbering stays dense. With bits 0 and 2 set, albedo is
            // at 1 and emissive at 3, and 5 must not occur in the text.
            for (int bit = 0; bit < 4; ++bit) {
                std::string decl = "@group(0) @binding(" + std::to_string(binding) + ") var " + names[bit] + ":";
                if (subset & (1 << bit)) {
                    EXPECT_NE(text.find(decl), std::string::npos) << int(subset) << " " << decl;
                    binding += 2;
                } else {
                    EXPECT_EQ(text.find(std::string("var ") + names[bit]), std::string::npos) << int(subset);
                }
            }
            EXPECT_EQ(text.find("@binding(" + std::to_string(binding) + ")"), std::string::npos) << int(subset);
            // Both searches must land on the same position, so the first use of binding 0 is the
            // uniform declaration.
            EXPECT_EQ(text.find("@binding(0) var<uniform> u: Uniforms;"), text.find("@binding(0)"));
        }
    }
    // An unlit shader declares the normal and metallic-roughness textures but never samples them.
    std::string unlit = kq::auto_shader::generate_wgsl({.normal_map = true, .metallic_roughness = true, .unlit = true}, "n");
    EXPECT_NE(unlit.find("var normal_tex"), std::string::npos);
    EXPECT_NE(unlit.find("var mr_sampler"), std::string::npos);
    EXPECT_EQ(unlit.find("textureSample"), std::string::npos);
}

TEST(ShaderSynthesis, Cache) {
    ShaderStore store;
    AutoShaderSynth synth;
    ShaderFeatures f{.albedo_tex = true, .alpha_blend = true};
    EXPECT_FALSE(synth.is_cached(f, "hero"));
    EXPECT_EQ(synth.synthesize(f, "hero", store), (SynthResult{1, false}));
    EXPECT_TRUE(synth.is_cached(f, "hero"));
    EXPECT_FALSE(synth.is_cached(f, "synth/hero"));  // the key holds the bare name
    EXPECT_EQ(synth.synthesize(f, "hero", store), (SynthResult{1, true}));
    EXPECT_EQ(store.size(), 1u);
    ShaderFeatures g = f;
    g.emissive = true;
    // The cache key combines the features with the exact name. Changing one feature, the case of
    // one letter, or the whole name gives a new shader with the next number.
    EXPECT_EQ(synth.synthesize(g, "hero", store), (SynthResult{2, false}));
    EXPECT_EQ(synth.synthesize(f, "herO", store), (SynthResult{3, false}));
    EXPECT_EQ(synth.synthesize(f, "", store), (SynthResult{4, false}));  // any name, the empty one too

    // A hit answers from the cache even when the shader is gone or the store is another one.
    store.remove(1);
    ShaderStore other;
    // The returned number refers to the store used on the first call. A hit neither checks that
    // the shader still exists nor writes to the store passed in, so the caller has to keep using
    // the store that matches.
    EXPECT_EQ(synth.synthesize(f, "hero", other), (SynthResult{1, true}));
    EXPECT_EQ(other.size(), 0u);
}

TEST(ShaderSynthesis, RequestPayload) {
    ShaderStore store;
    AutoShaderSynth synth;
    auto payload = kq::auto_shader::encode_synthesize_payload({.unlit = true}, "fx");
    ASSERT_TRUE(payload);
    // The request is one byte of feature bits, where 0x20 is unlit, followed by the bare name with
    // its length. The reply carries the full name with the `synth/` prefix.
    EXPECT_EQ(S(*payload), "\x20"s + u32s("fx"));
    for (int round = 0; round < 2; ++round) {  // the same reply from the cache
        auto r = synth.process_synthesize(*payload, store);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].first, "shader:synthesized");
        EXPECT_EQ(S((*r)[0].second), le32(1) + "synth/fx\0"s);
    }
    EXPECT_EQ(store.get(1)->kind, ShaderKind::Unlit);

    // The two bits above the six known features are dropped, so 0xFF reads as 0x3F, and bytes
    // after the name are ignored.
    auto all = kq::auto_shader::decode_synthesize_payload(B("\xFF"s + u32s("n") + "rest"));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->first, ShaderFeatures::from_bits(0x3F));
    EXPECT_EQ(all->first.bits(), 0x3F);
    EXPECT_EQ(all->second, "n");
    // An empty name is refused in a payload, although a direct call to `synthesize` accepts one.
    // The others are a length of 3 with two bytes behind it, a length field cut short, no bytes at
    // all, and a name that is not UTF-8.
    for (std::string bad : {"\x01"s + le32(0), "\x01"s + le32(3) + "ab", "\x01\x00\x00\x00"s, ""s,
                            "\x01"s + u32s("\xFF")}) {
        EXPECT_FALSE(kq::auto_shader::decode_synthesize_payload(B(bad)));
        EXPECT_FALSE(synth.process_synthesize(B(bad), store));
    }
    // Neither the repeated request nor the refused ones may add a second shader.
    EXPECT_EQ(store.size(), 1u);
}

}  // namespace
