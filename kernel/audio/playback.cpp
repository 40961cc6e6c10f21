/*
 * Turns named binary requests into typed commands, appended to scene.commands in the order the
 * requests arrive. A request passes the prefix test, then the sound-key handler, then a chain of
 * names that ends in the spatial and bus handlers; a name none of them knows is dropped silently.
 * Requests that change a bus, the listener or a source update that state first and then append a
 * command with the same values. Fields are read in payload order, after a length test that lets
 * the optional results be dereferenced directly.
 */
#include "kernel/audio/playback.hpp"

#include "support/bytes.hpp"
#include "support/utf8.hpp"

namespace kq::audio {

using support::ByteReader;

void DezavozaDoze::process_event(std::string_view name, std::span<const uint8_t> payload) {
    if (!name.starts_with("audio:")) return;
    if (handle_sound_key_request(name, payload)) return;
    ByteReader r(payload);
    auto& out = scene.commands;
    const size_t n = payload.size();

    if (name == "audio:play_sound") {
        // Thirteen bytes are three u32 values and one flag byte. The reads below must keep this
        // order, since each one advances the reader.
        if (n < 13) return;
        uint32_t asset = *r.u32(), second = *r.u32(), third = *r.u32();
        out.push_back(command::PlaySound{asset, second, third, *r.flag()});
    } else if (name == "audio:stop_sound") {
        if (n < 4) return;
        out.push_back(command::StopSound{*r.u32()});
    } else if (name == "audio:play_music") {
        if (n < 9) return;
        uint32_t asset = *r.u32(), second = *r.u32();
        out.push_back(command::PlayMusic{asset, second, *r.flag()});
    } else if (name == "audio:stop_music") {
        if (n < 4) return;
        out.push_back(command::StopMusic{*r.u32()});
    } else if (name == "audio:set_volume") {
        if (n < 5) return;
        // The payload holds the channel before the volume, the reverse of the struct's order, so
        // the channel goes into a local first.
        uint8_t channel = *r.u8();
        if (channel > 2) return;
        out.push_back(command::SetVolume{*r.f32(), channel});
    } else if (name == "audio:fade_out") {
        if (n < 8) return;
        uint32_t first = *r.u32();
        out.push_back(command::FadeOut{first, *r.u32()});
    } else if (name == "audio:crossfade_music") {
        if (n < 13) return;
        uint32_t asset = *r.u32(), second = *r.u32();
        // The looping byte sits at offset 8, ahead of the third value at 9 to 12, though the
        // struct lists it last. Reading it inside the braces would take the bytes in the wrong
        // order.
        bool looping = *r.flag();
        out.push_back(command::CrossfadeMusic{asset, second, *r.u32(), looping});
    } else if (name == "audio:pause" || name == "audio:resume") {
        if (n < 1 || payload[0] > 2) return;
        if (name == "audio:pause") out.push_back(command::Pause{payload[0]});
        else out.push_back(command::Resume{payload[0]});
    } else if (name == "audio:set_listener" || name == "audio:set_sound_source" ||
               name == "audio:remove_sound_source") {
        // The spatial names appear both in this condition and in the handler. A new one added to
        // the handler alone would go to the bus handler and be dropped.
        handle_spatial_request(name, payload);
    } else {
        handle_bus_request(name, payload);
    }
}

void DezavozaDoze::handle_bus_request(std::string_view name, std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto& out = scene.commands;
    const size_t n = payload.size();

    if (name == "audio:create_bus") {
        if (n < 6) return;
        uint8_t id = *r.u8();
        float volume = *r.f32();
        // A name that is cut short or not UTF-8 reads as the empty name.
        std::string bus_name;
        if (auto text = r.string_u8(); text && support::is_valid_utf8(*text)) bus_name = std::move(*text);
        // The registry makes its own copy of the name, so this call has to come before the move
        // into the command.
        buses.create_bus(id, bus_name, volume);
        out.push_back(command::CreateBus{std::move(bus_name), volume, id});
    } else if (name == "audio:set_bus_volume") {
        if (n < 5) return;
        uint8_t id = *r.u8();
        float volume = *r.f32();
        // An id with no bus behind it leaves the registry unchanged, and the command is still
        // appended.
        if (AudioBus* bus = buses.bus(id)) bus->volume = volume;
        out.push_back(command::SetBusVolume{volume, id});
    } else if (name == "audio:mute_bus") {
        if (n < 2) return;
        uint8_t id = payload[0];
        bool muted = payload[1] != 0;
        if (AudioBus* bus = buses.bus(id)) bus->muted = muted;
        out.push_back(command::MuteBus{muted, id});
    } else if (name == "audio:set_sound_bus") {
        if (n < 5) return;
        uint32_t sound = *r.u32();
        out.push_back(command::SetSoundBus{sound, *r.u8()});
    } else if (name == "audio:set_music_bus") {
        if (n < 1) return;
        out.push_back(command::SetMusicBus{payload[0]});
    }
}

void DezavozaDoze::handle_spatial_request(std::string_view name, std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto& out = scene.commands;
    const size_t n = payload.size();

    if (name == "audio:set_listener") {
        if (n < 16) return;
        float x = *r.f32(), y = *r.f32(), max_distance = *r.f32(), reference = *r.f32();
        spatial.listener = AudioListener{x, y, max_distance, reference};
        out.push_back(command::SetListener{x, y, max_distance, reference});
    } else if (name == "audio:set_sound_source") {
        if (n < 12) return;
        uint32_t id = *r.u32();
        float x = *r.f32(), y = *r.f32();
        spatial.set_source(id, x, y);
        out.push_back(command::SetSoundSource{id, x, y});
    } else if (name == "audio:remove_sound_source") {
        if (n < 4) return;
        uint32_t id = *r.u32();
        // The command follows whether or not the source was known.
        spatial.remove_source(id);
        out.push_back(command::RemoveSoundSource{id});
    }
}

}  // namespace kq::audio
