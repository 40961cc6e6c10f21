/*
 * Feeds the audio service hand-built byte payloads and compares what comes out. Event requests go
 * through process_event, which can update the buses, spatial state or sound keys and appends
 * commands to the scene. Playing by sound key has its own entry, process_play_sound_key, which
 * returns an outcome and appends a command only on success. The small encoders at the top build
 * the little-endian wire form, so each payload reads as a sum of fields. BusRegistry,
 * SpatialAudioState and SoundKeyMap are also tested directly, without payloads.
 */
#include "kernel/audio/playback.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

using kq::audio::AudioCommand;
using kq::audio::BusRegistry;
using kq::audio::DezavozaDoze;
using kq::audio::PlaySoundKeyOutcome;
using kq::audio::SoundKeyMap;
using kq::audio::SpatialAudioState;
namespace cmd = kq::audio::command;
namespace psk = kq::audio::play_sound_key;
using support::Bytes;
using namespace std::string_literals;

namespace {

// Copies by length rather than up to a terminator, so zero bytes inside a payload survive.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Low byte first: 300 is 0x012C and becomes the bytes 2C 01.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// The first cast drops the upper 16 bits, so the low half is written first and the result is
// little-endian throughout.
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }
// Writes the bit pattern, not the numeric value: 0.5f is 0x3F000000 and becomes 00 00 00 3F.
std::string f32(float v) { return le32(std::bit_cast<uint32_t>(v)); }
// The prefix counts bytes, not characters, and holds at most 65535. Longer text would get a
// wrapped length, so pass short strings only.
std::string u16s(std::string_view s) { return le16(static_cast<uint16_t>(s.size())) + std::string(s); }

void send(DezavozaDoze& a, std::string_view name, std::string_view payload) {
    Bytes p = B(payload);
    a.process_event(name, p);
}

// The commands one request appends.
std::vector<AudioCommand> commands_of(std::string_view name, std::string_view payload) {
    // A fresh service for each call keeps state and commands of one case from leaking into the
    // next.
    DezavozaDoze a;
    send(a, name, payload);
    return a.scene.take();
}

TEST(AudioService, RequestsAndTheirCommands) {
    // PlaySound holds this value as an integer bit pattern, so the row can be compared with ==,
    // which a NaN held as a float would always fail.
    const float nan_bits = std::bit_cast<float>(0x7FA00001u);  // a signalling NaN, carried bit for bit
    struct Case {
        const char* name;
        std::string payload;
        std::vector<AudioCommand> want;
    };
    // An empty want means that the request is dropped. Rows one field or a few bytes short pin the
    // minimum length, while rows with text after the last field show that trailing bytes are
    // ignored. Literals containing a zero byte need the s suffix, or they would end at that byte.
    // Splits such as "\x02" "fx" are needed because f is a hex digit and would otherwise join the
    // escape.
    const Case cases[] = {
        {"audio:play_sound", le32(7) + le32(0xDEADBEEF) + f32(nan_bits) + "\x01", {cmd::PlaySound{7, 0xDEADBEEF, 0x7FA00001u, true}}},
        {"audio:play_sound", le32(7) + le32(1) + f32(0.5f) + "\x00" "extra"s, {cmd::PlaySound{7, 1, std::bit_cast<uint32_t>(0.5f), false}}},
        {"audio:play_sound", le32(7) + le32(1) + f32(0.5f), {}},  // 12 bytes
        {"audio:stop_sound", le32(9), {cmd::StopSound{9}}},
        {"audio:stop_sound", "\x09\x00\x00"s, {}},
        {"audio:play_music", le32(3) + le32(44) + "\x02", {cmd::PlayMusic{3, 44, true}}},
        {"audio:play_music", le32(3) + le32(44), {}},
        {"audio:stop_music", le32(3), {cmd::StopMusic{3}}},
        {"audio:set_volume", "\x02"s + f32(0.25f), {cmd::SetVolume{0.25f, 2}}},
        {"audio:set_volume", "\x03"s + f32(0.25f), {}},  // channel 3
        {"audio:set_volume", "\x01"s + "\x00\x00"s, {}},
        {"audio:fade_out", le32(1) + le32(0xFFFFFFFF), {cmd::FadeOut{1, 0xFFFFFFFF}}},
        {"audio:fade_out", le32(1), {}},
        {"audio:crossfade_music", le32(5) + le32(6) + "\x01" + le32(7), {cmd::CrossfadeMusic{5, 6, 7, true}}},
        {"audio:crossfade_music", le32(5) + le32(6) + "\x01" + le16(7), {}},
        {"audio:pause", "\x00"s, {cmd::Pause{0}}},
        {"audio:pause", "\x03"s, {}},
        {"audio:pause", "", {}},
        {"audio:resume", "\x02" "x"s, {cmd::Resume{2}}},
        {"audio:resume", "\x09"s, {}},
        {"audio:set_listener", f32(1) + f32(2) + f32(300) + f32(30), {cmd::SetListener{1, 2, 300, 30}}},
        {"audio:set_listener", f32(1) + f32(2) + f32(300), {}},
        {"audio:set_sound_source", le32(4) + f32(-1) + f32(2), {cmd::SetSoundSource{4, -1, 2}}},
        {"audio:remove_sound_source", le32(4), {cmd::RemoveSoundSource{4}}},  // no such source: still appended
        {"audio:create_bus", "\x09"s + f32(0.5f) + "\x02" "fx", {cmd::CreateBus{"fx", 0.5f, 9}}},  // id 9 still appended
        {"audio:create_bus", "\x03"s + f32(0.5f), {}},
        {"audio:set_bus_volume", "\x06"s + f32(0.3f), {cmd::SetBusVolume{0.3f, 6}}},  // empty slot
        {"audio:mute_bus", "\x0c\x05"s, {cmd::MuteBus{true, 12}}},
        {"audio:mute_bus", "\x01"s, {}},
        {"audio:set_sound_bus", le32(11) + "\xC8", {cmd::SetSoundBus{11, 200}}},
        {"audio:set_sound_bus", le32(11), {}},
        {"audio:set_music_bus", "\x63"s, {cmd::SetMusicBus{99}}},
        {"audio:set_music_bus", "", {}},
        {"audio:define_sound_key", u16s("k") + u16s("p.ogg"), {}},
        {"audio:play_sound_key", le32(1) + u16s("k") + le32(0) + "\x00"s, {}},  // not a request of the event entry
        {"audio:unknown", le32(1), {}},
        {"audio:play_soundx", le32(7) + le32(1) + f32(0.5f) + "\x01", {}},
        {"video:play_sound", le32(7) + le32(1) + f32(0.5f) + "\x01", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(commands_of(c.name, c.payload), c.want) << c.name << " (" << c.payload.size() << " bytes)";
}

TEST(AudioService, Buses) {
    BusRegistry fresh;
    // Ids without a bus, such as 5, 9 and 255 here, answer 1.0 instead of failing, just like the
    // default buses 0 to 2.
    for (uint8_t id : {0, 1, 2, 5, 9, 255}) EXPECT_EQ(fresh.effective_volume(id), 1.0f) << int(id);
    EXPECT_EQ(fresh.bus(2)->name, "SFX");
    EXPECT_EQ(fresh.bus(3), nullptr);

    DezavozaDoze a;
    // The first byte is the bus id and the second the mute flag, so this mutes bus 0, the master.
    // Bus 1 falls silent although its own flag is untouched.
    send(a, "audio:mute_bus", "\x00\x01"s);
    EXPECT_EQ(a.buses.effective_volume(1), 0.0f);
    EXPECT_EQ(a.buses.effective_volume(0), 0.0f);
    EXPECT_EQ(a.scene.commands, (std::vector<AudioCommand>{cmd::MuteBus{true, 0}}));
    send(a, "audio:mute_bus", "\x00\x00"s);
    send(a, "audio:set_bus_volume", "\x00"s + f32(0.5f));
    send(a, "audio:set_bus_volume", "\x01"s + f32(0.8f));
    // Own volume times master volume: 0.8 × 0.5 = 0.4.
    EXPECT_FLOAT_EQ(a.buses.effective_volume(1), 0.4f);
    // The master is not multiplied by itself, which would give 0.25.
    EXPECT_EQ(a.buses.effective_volume(0), 0.5f);
    send(a, "audio:mute_bus", "\x01\x01"s);
    EXPECT_EQ(a.buses.effective_volume(1), 0.0f);

    // Empty slot 6 and id 9 change nothing.
    send(a, "audio:set_bus_volume", "\x06"s + f32(0.1f));
    send(a, "audio:create_bus", "\x09"s + f32(0.2f) + "\x01" "x");
    EXPECT_EQ(a.buses.bus(6), nullptr);
    EXPECT_EQ(a.buses.effective_volume(6), 1.0f);

    // A cut-short or non-UTF-8 name is the empty name; the command carries the same.
    send(a, "audio:create_bus", "\x04"s + f32(0.7f) + "\x0a" "abcd");
    // The length byte claims 10 bytes but only 4 follow. The bus is still created, with the
    // requested volume and no name.
    EXPECT_EQ(a.buses.bus(4)->name, "");
    EXPECT_EQ(a.scene.commands.back(), (AudioCommand{cmd::CreateBus{"", 0.7f, 4}}));
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the name is rejected
    // although its length is right.
    send(a, "audio:create_bus", "\x05"s + f32(0.7f) + "\x02\xC3\x28");
    EXPECT_EQ(a.buses.bus(5)->name, "");
    send(a, "audio:create_bus", "\x03"s + f32(2.0f) + "\x05" "Voice");
    EXPECT_EQ(*a.buses.bus(3), (kq::audio::AudioBus{"Voice", 2.0f, false}));
    EXPECT_FLOAT_EQ(a.buses.effective_volume(3), 1.0f);  // not clamped: 2.0 × 0.5

    // Replacing the master bus, name included; an empty master slot counts as 1.0.
    send(a, "audio:create_bus", "\x00"s + f32(0.25f) + "\x04" "Main");
    EXPECT_EQ(*a.buses.bus(0), (kq::audio::AudioBus{"Main", 0.25f, false}));
    // Bus 2 still has its default volume of 1.0, so the new master volume of 0.25 comes through
    // unchanged.
    EXPECT_FLOAT_EQ(a.buses.effective_volume(2), 0.25f);
}

TEST(AudioService, SpatialSound) {
    SpatialAudioState s;
    s.set_source(1, 300, 0);
    s.set_source(2, 0, 50);
    s.set_source(3, -2000, 0);
    // Between the reference and maximum distances, volume falls with the square of reference over
    // distance. With the default reference of 100, a source at 300 gives (100 / 300)² = 1/9.
    EXPECT_NEAR(s.attenuated_volume(1, 1.0f), 1.0f / 9.0f, 1e-6);
    // Pan is the horizontal offset over the maximum distance: 300 / 1000 = 0.3.
    EXPECT_FLOAT_EQ(s.pan(1), 0.3f);
    // Distance 50 is inside the reference distance, so there is no attenuation, and with no
    // horizontal offset the pan is centred.
    EXPECT_EQ(s.attenuated_volume(2, 1.0f), 1.0f);
    EXPECT_EQ(s.pan(2), 0.0f);
    EXPECT_EQ(s.attenuated_volume(3, 1.0f), 0.0f);
    // The ratio is -2000 / 1000 = -2, which is clamped to -1.
    EXPECT_EQ(s.pan(3), -1.0f);
    // An unknown source id returns the given volume unchanged and a centred pan, so sounds without
    // a position play normally.
    EXPECT_EQ(s.attenuated_volume(99, 0.7f), 0.7f);
    EXPECT_EQ(s.pan(99), 0.0f);
    s.set_source(4, 200, 0);
    EXPECT_FLOAT_EQ(s.attenuated_volume(4, 1.0f), 0.25f);
    s.set_source(4, 1000, 0);  // at the maximum distance
    EXPECT_EQ(s.attenuated_volume(4, 1.0f), 0.0f);
    s.remove_source(4);
    EXPECT_EQ(s.source(4), nullptr);

    DezavozaDoze a;
    // The fields are x, y, maximum distance and reference distance, in that order. The source at
    // 350 is then 250 away, which gives a pan of 250 / 500 = 0.5 and a volume of (50 / 250)² =
    // 0.04.
    send(a, "audio:set_listener", f32(100) + f32(0) + f32(500) + f32(50));
    send(a, "audio:set_sound_source", le32(1) + f32(350) + f32(0));
    EXPECT_FLOAT_EQ(a.spatial.pan(1), 0.5f);
    EXPECT_FLOAT_EQ(a.spatial.attenuated_volume(1, 1.0f), 0.04f);
    send(a, "audio:remove_sound_source", le32(1));
    EXPECT_EQ(a.spatial.source_count(), 0u);

    // The reference test comes first: a reference beyond the maximum keeps full volume.
    a.spatial.listener = {0, 0, 100, 500};
    a.spatial.set_source(2, 300, 0);
    EXPECT_EQ(a.spatial.attenuated_volume(2, 0.8f), 0.8f);
    EXPECT_EQ(a.spatial.pan(2), 1.0f);
    // A maximum distance of 0 with the source straight ahead pans to the centre.
    a.spatial.listener = {0, 0, 0, 0};
    EXPECT_EQ(a.spatial.listener.pan(0.0f), 0.0f);
    // Any offset to the left with a zero range goes fully left, because the ratio has no finite
    // value to scale by.
    EXPECT_EQ(a.spatial.listener.pan(-3.0f), -1.0f);
}

TEST(AudioService, SoundKeys) {
    DezavozaDoze a;
    // The key sits between the two numbers, so its length decides where the second number and the
    // final flag are read.
    auto play = le32(12) + u16s("jump") + le32(34) + "\x01";
    // The outcome names the missing key, and nothing reaches the scene.
    EXPECT_EQ(a.process_play_sound_key(B(play)), (PlaySoundKeyOutcome{psk::KeyNotDefined{"jump"}}));
    EXPECT_TRUE(a.scene.commands.empty());
    send(a, "audio:define_sound_key", u16s("jump") + u16s("sfx/jump.ogg") + "trailing");
    EXPECT_EQ(a.sound_keys.get("jump"), "sfx/jump.ogg");
    EXPECT_EQ(a.process_play_sound_key(B(play)), (PlaySoundKeyOutcome{psk::Played{12, 34, true}}));
    // Must be an ASSERT, because the next line indexes the first command.
    ASSERT_EQ(a.scene.commands.size(), 1u);
    const auto& played = std::get<cmd::PlaySound>(a.scene.commands[0]);
    // The payload has no volume field, so the command carries the bits of 1.0.
    EXPECT_EQ(played, (cmd::PlaySound{12, 34, std::bit_cast<uint32_t>(1.0f), true}));
    EXPECT_EQ(played.third(), 1.0f);

    // In turn: a length prefix of one byte instead of two, a missing final flag, and a key that is
    // not UTF-8. The last fails as undecodable even though the key is also undefined.
    for (std::string bad : {le32(12) + "\x04"s, le32(12) + u16s("jump") + le32(34), le32(12) + u16s("\xFF") + le32(0) + "\x00"s})
        EXPECT_EQ(a.process_play_sound_key(B(bad)), (PlaySoundKeyOutcome{psk::NotDecodable{}}));
    EXPECT_EQ(a.scene.commands.size(), 1u);

    // Undecodable definitions and removals change nothing.
    for (std::string bad : {"\x01"s, u16s("k") + "\x05\x00" "ab"s, u16s("k\xFF") + u16s("p"), le16(3) + "ab"})
        send(a, "audio:define_sound_key", bad);
    // The prefix says 4 but only 3 bytes follow, so no key is decoded and "jump" stays defined.
    send(a, "audio:remove_sound_key", le16(4) + "jum");
    EXPECT_EQ(a.sound_keys.size(), 1u);
    send(a, "audio:remove_sound_key", u16s("jump"));
    EXPECT_EQ(a.sound_keys.size(), 0u);
    EXPECT_EQ(a.scene.commands.size(), 1u);  // sound-key requests append nothing
}

TEST(AudioService, SoundKeyList) {
    SoundKeyMap keys;
    // An empty map still encodes its count, as four zero bytes.
    EXPECT_EQ(keys.encode_list(), B(le32(0)));
    EXPECT_EQ(kq::audio::decode_sound_keys_listed(keys.encode_list())->size(), 0u);
    keys.define("b", "2.ogg");
    keys.define("a", "1.ogg");
    keys.define("B", "0.ogg");
    keys.define("a", "1b.ogg");
    using List = std::vector<std::pair<std::string, std::string>>;
    // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61), whatever the order of
    // definition. Defining "a" again replaced its value instead of adding an entry.
    EXPECT_EQ(keys.list(), (List{{"B", "0.ogg"}, {"a", "1b.ogg"}, {"b", "2.ogg"}}));
    EXPECT_EQ(keys.encode_list(),
              B(le32(3) + u16s("B") + u16s("0.ogg") + u16s("a") + u16s("1b.ogg") + u16s("b") + u16s("2.ogg")));
    EXPECT_EQ(kq::audio::decode_sound_keys_listed(keys.encode_list()), keys.list());
    EXPECT_EQ(keys.remove("a"), "1b.ogg");
    EXPECT_EQ(keys.remove("a"), std::nullopt);

    // An entry too long for a 16-bit length is left out, and the count agrees.
    keys.define("long", std::string(70000, 'p'));
    auto encoded = keys.encode_list();
    EXPECT_EQ(kq::audio::decode_sound_keys_listed(encoded), (List{{"B", "0.ogg"}, {"b", "2.ogg"}}));
    EXPECT_EQ(encoded, B(le32(2) + u16s("B") + u16s("0.ogg") + u16s("b") + u16s("2.ogg")));

    // In turn: a count of three bytes, a count of 1 with no entry, a count of 2 with a single key
    // and value pair, and a value one byte shorter than its prefix says.
    for (std::string bad : {"\x01\x00\x00"s, le32(1), le32(2) + u16s("a") + u16s("b"), le32(1) + u16s("a") + le16(3) + "xy"})
        EXPECT_FALSE(kq::audio::decode_sound_keys_listed(B(bad)));
    // Decoding stops once the counted entries are read, so what follows is ignored.
    EXPECT_EQ(kq::audio::decode_sound_keys_listed(B(le32(1) + u16s("a") + u16s("b") + "junk")), (List{{"a", "b"}}));
}

}  // namespace
