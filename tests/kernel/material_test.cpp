/*
 * Drives a material store with hand-built event payloads and checks the replies, the stored
 * definitions and the id counter. Little-endian helpers spell out the fields, so the byte layout
 * is pinned without relying on the encoders under test. The tests send payloads through reply,
 * which reduces a result to one name and body, and then look into the store or decode bytes
 * directly. Steps inside a test depend on their order, because earlier definitions decide which id
 * comes next.
 */
#include "kernel/material/store.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>

using kq::material::MaterialDef;
using kq::material::MaterialStore;
using support::Bytes;
using namespace std::string_literals;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Low byte first: 0x1234 becomes 34 12. The braces pick the initializer-list constructor, which
// gives a two-character string.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }
// bit_cast keeps the exact float bits, so 0.5f (0x3F000000) comes out as 00 00 00 3F.
std::string f32(float v) { return le32(std::bit_cast<uint32_t>(v)); }
// The prefix counts bytes, not characters, and no terminator follows the text. A size above 65535
// would wrap in the cast, so longer inputs do not belong here.
std::string u16s(std::string_view s) { return le16(static_cast<uint16_t>(s.size())) + std::string(s); }
using Reply = std::pair<std::string, std::string>;

// An empty pair stands for silence, which lets tests compare with Reply{}. An answer must hold
// exactly one event.
Reply reply(MaterialStore& s, std::string_view name, std::string_view payload = {}) {
    Bytes p = B(payload);
    auto r = s.process_event(name, p);
    if (!r) return {};
    EXPECT_EQ(r->size(), 1u);
    return {(*r)[0].first, S((*r)[0].second)};
}

// The 28 fixed bytes of a material payload.
std::string fixed(uint32_t id) {
    // In order: id, albedo, metallic, roughness, emissive, emissive strength, alpha. The colour
    // bytes contain no zero, so plain literals are appended whole.
    return le32(id) + "\x10\x20\x30\x40" + f32(0.25f) + f32(0.75f) + "\x01\x02\x03\x04" + f32(2.0f) + f32(0.5f);
}

TEST(MaterialStore, MinimalPayloadAndModes) {
    MaterialStore s;
    // 28 fixed bytes, two absent-path flags and a zero name length make 32, the shortest payload
    // accepted. The s suffix matters: a plain literal would stop at its first zero byte.
    const std::string minimal = le32(0) + std::string(24, '\0') + "\0\0"s + le16(0);
    ASSERT_EQ(minimal.size(), 32u);
    // Id 0 asks the store to number the material itself, starting at 1.
    EXPECT_EQ(reply(s, "material:define", minimal), (Reply{"material:defined", le32(1) + le16(0)}));
    EXPECT_EQ(s.get(1)->name, "");
    EXPECT_EQ(s.get(1)->mode, 0);
    EXPECT_EQ(s.get(1)->texture_path, std::nullopt);

    // The mode byte after the name is optional. 1 and 2 are kept, 3 and 0xFF fall back to 0, and
    // bytes beyond it are ignored.
    const std::pair<std::string, uint8_t> modes[] = {{"\x01", 1}, {"\x02", 2}, {"\x03", 0}, {"\xFF", 0}, {"\x02junk", 2}};
    for (const auto& [byte, want] : modes) {
        auto def = kq::material::decode_material_define(B(minimal + byte));
        ASSERT_TRUE(def);
        EXPECT_EQ(def->mode, want);
    }
}

TEST(MaterialStore, NumberingAndRequests) {
    MaterialStore s;
    EXPECT_EQ(reply(s, "material:list"), (Reply{"material:list_data", le32(0)}));
    const std::string body = "\x05"s + u16s("tex/a.png") + "\0"s + u16s("stone");
    EXPECT_EQ(reply(s, "material:define", fixed(7) + body), (Reply{"material:defined", le32(7) + u16s("stone")}));
    // The explicit 7 moved the counter on, so id 0 now yields 8.
    EXPECT_EQ(reply(s, "material:define", fixed(0) + "\0\0"s + u16s("moss")), (Reply{"material:defined", le32(8) + u16s("moss")}));

    const MaterialDef* stone = s.get(7);
    ASSERT_NE(stone, nullptr);
    EXPECT_EQ(stone->albedo, (kq::material::Rgba{0x10, 0x20, 0x30, 0x40}));
    EXPECT_EQ(stone->emissive, (kq::material::Rgba{1, 2, 3, 4}));
    EXPECT_EQ(stone->metallic, 0.25f);
    EXPECT_EQ(stone->roughness, 0.75f);
    EXPECT_EQ(stone->emissive_strength, 2.0f);
    EXPECT_EQ(stone->alpha, 0.5f);
    EXPECT_EQ(stone->texture_path, "tex/a.png");  // flag 5 reads as present
    EXPECT_EQ(stone->normal_map_path, std::nullopt);

    auto data = reply(s, "material:get", le32(7) + "x");
    EXPECT_EQ(data.first, "material:data");
    // The stray x in the request was ignored. The closing zero is the mode, written out although
    // the definition left it off.
    EXPECT_EQ(data.second, fixed(7) + "\x01"s + u16s("tex/a.png") + "\0"s + u16s("stone") + "\0"s);  // flag written as 1
    EXPECT_EQ(kq::material::decode_material_define(B(data.second)), *stone);
    EXPECT_EQ(reply(s, "material:get", le32(99)), Reply{});  // no not-found reply
    EXPECT_EQ(reply(s, "material:get", "\x07\0\0"s), Reply{});

    EXPECT_EQ(reply(s, "material:list"),
              (Reply{"material:list_data", le32(2) + le32(7) + u16s("stone") + le32(8) + u16s("moss")}));
    EXPECT_EQ(reply(s, "material:remove", le32(7)), (Reply{"material:removed", le32(7) + "\x01"}));
    // Removing an id that is already gone still gets a reply, with 0 as its flag.
    EXPECT_EQ(reply(s, "material:remove", le32(7)), (Reply{"material:removed", le32(7) + "\0"s}));
    EXPECT_EQ(reply(s, "material:remove", "\x07"s), Reply{});
    EXPECT_EQ(reply(s, "material:delete", le32(8)), Reply{});
    EXPECT_EQ(s.by_name("moss")->id, 8u);

    // A non-zero id replaces what is stored under it.
    reply(s, "material:define", fixed(8) + "\0\0"s + u16s("moss 2"));
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s.get(8)->name, "moss 2");
    EXPECT_EQ(s.snapshot().size(), 1u);
}

TEST(MaterialStore, BadPayloadsChangeNothing) {
    MaterialStore s;
    // The rows use id 0, so an accepted one would take id 1 and show up in the size and counter
    // checks below. The third row is exactly 32 bytes long, so a minimum-size check alone does not
    // catch it.
    const std::pair<const char*, std::string> bad[] = {
        {"31 bytes", fixed(0) + "\0\0"s + "\0"s},
        {"texture path past the end", fixed(0) + "\x01"s + le16(40) + "abc" + "\0"s + le16(0)},
        {"normal map flag missing", fixed(0) + "\x01"s + u16s("a") + ""},
        {"normal path past the end", fixed(0) + "\0\x01"s + le16(9) + "ab"},
        {"name length missing", fixed(0) + "\0\0\0"s},
        {"name past the end", fixed(0) + "\0\0"s + le16(5) + "abcd"},
    };
    for (const auto& [what, payload] : bad) {
        EXPECT_EQ(reply(s, "material:define", payload), Reply{}) << what;
        EXPECT_FALSE(kq::material::decode_material_define(B(payload))) << what;
    }
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.next_id(), 1u);
}

TEST(MaterialStore, LenientTextAndLongTexts) {
    MaterialStore s;
    // 0xFF cannot start a character, and 0xC3 needs a continuation byte, which "(" is not. Each
    // bad byte becomes U+FFFD (EF BF BD) while its neighbours survive.
    auto r = reply(s, "material:define", fixed(0) + "\x01"s + u16s("a\xFFz") + "\0"s + u16s("b\xC3("));
    EXPECT_EQ(s.get(1)->name, "b\xEF\xBF\xBD(");
    EXPECT_EQ(s.get(1)->texture_path, "a\xEF\xBF\xBDz");
    EXPECT_EQ(r.second, le32(1) + u16s("b\xEF\xBF\xBD("));
    EXPECT_EQ(kq::material::decode_material_defined(B(le32(3) + u16s("\xFF"))),
              (std::pair<uint32_t, std::string>{3, "\xEF\xBF\xBD"}));
    EXPECT_FALSE(kq::material::decode_material_defined(B(le32(3) + le16(2) + "a")));
    EXPECT_FALSE(kq::material::decode_material_defined(B(le32(3) + "\x01")));

    // 30,000 invalid bytes grow to 90,000 bytes of replacement characters; the
    // reply carries as many whole characters as fit, with a matching length.
    std::string name(30000, '\xFF');
    reply(s, "material:define", fixed(0) + "\0\0"s + u16s(name));
    ASSERT_EQ(s.get(2)->name.size(), 90000u);
    auto defined = reply(s, "material:get", le32(2));
    auto back = kq::material::decode_material_define(B(defined.second));
    ASSERT_TRUE(back);
    // 65535 is divisible by 3, so 21,845 replacement characters fill the 16-bit length exactly.
    EXPECT_EQ(back->name.size(), 65535u - 65535u % 3);
    EXPECT_EQ(back->name, s.get(2)->name.substr(0, back->name.size()));

    // The three-byte character occupies bytes 3 to 5. A limit of 4 would split it, so the cut
    // falls back to 2 bytes.
    EXPECT_EQ(kq::material::cut_utf8("ab\xE2\x82\xAC", 4), "ab");
    EXPECT_EQ(kq::material::cut_utf8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
    EXPECT_EQ(kq::material::cut_utf8("abcdef", 4), "abcd");
}

TEST(MaterialStore, DefaultsAndRoundTrip) {
    MaterialDef d = MaterialDef::default_with_name("plain");
    EXPECT_EQ(d.id, 0u);
    EXPECT_EQ(d.albedo, (kq::material::Rgba{255, 255, 255, 255}));
    EXPECT_EQ(d.emissive, (kq::material::Rgba{0, 0, 0, 0}));
    EXPECT_EQ(d.metallic, 0.0f);
    EXPECT_EQ(d.roughness, 0.5f);
    EXPECT_EQ(d.emissive_strength, 0.0f);
    EXPECT_EQ(d.alpha, 1.0f);
    EXPECT_EQ(d.mode, 0);

    d.id = 42;
    d.normal_map_path = "n.png";
    d.mode = 2;
    auto back = kq::material::decode_material_define(kq::material::encode_material_define(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    std::vector<MaterialDef> defs{d};
    EXPECT_EQ(S(kq::material::encode_material_list_data(defs)), le32(1) + le32(42) + u16s("plain"));

    MaterialStore s;
    MaterialDef last = d;
    // Storing the largest id makes the counter wrap. Numbering resumes at 1, since 0 is the
    // request for a new id.
    last.id = 0xFFFFFFFFu;
    s.define(d);
    s.define(last);
    EXPECT_EQ(s.define(MaterialDef::default_with_name("after wrap")), 1u);
    EXPECT_EQ(s.define(MaterialDef::default_with_name("next")), 2u);
}

}  // namespace
