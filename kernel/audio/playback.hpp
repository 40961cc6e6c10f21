// DezavozaDoze, the audio service: turns "audio:" requests into an ordered
// list of audio commands (AudioScene) for the audio output, and keeps the
// buses, the listener and sound sources, and the sound keys that later
// requests depend on. It answers no event; its owner reads and clears the
// command list. Values marked raw are taken from the payload and passed on
// bit for bit: their meaning belongs to the audio output.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/audio/bus.hpp"
#include "kernel/audio/sound_keys.hpp"
#include "kernel/audio/spatial.hpp"

namespace kq::audio {

namespace command {
struct PlaySound {
    uint32_t asset_id = 0;
    uint32_t second = 0;       // raw
    uint32_t third_bits = 0;   // raw f32 bits
    bool looping = false;
    float third() const { return std::bit_cast<float>(third_bits); }
    bool operator==(const PlaySound&) const = default;
};
struct StopSound {
    uint32_t sound_id = 0;
    bool operator==(const StopSound&) const = default;
};
struct PlayMusic {
    uint32_t asset_id = 0;
    uint32_t second = 0;  // raw
    bool looping = false;
    bool operator==(const PlayMusic&) const = default;
};
struct StopMusic {
    uint32_t asset_id = 0;
    bool operator==(const StopMusic&) const = default;
};
struct SetVolume {
    float volume = 0.0f;
    uint8_t channel = 0;  // 0 to 2
    bool operator==(const SetVolume&) const = default;
};
struct FadeOut {
    uint32_t first = 0;   // raw
    uint32_t second = 0;  // raw
    bool operator==(const FadeOut&) const = default;
};
struct CrossfadeMusic {
    uint32_t asset_id = 0;
    uint32_t second = 0;  // raw
    uint32_t third = 0;   // raw
    bool looping = false;
    bool operator==(const CrossfadeMusic&) const = default;
};
struct Pause {
    uint8_t channel = 0;
    bool operator==(const Pause&) const = default;
};
struct Resume {
    uint8_t channel = 0;
    bool operator==(const Resume&) const = default;
};
struct SetListener {
    float x = 0.0f;
    float y = 0.0f;
    float max_distance = 0.0f;
    float reference_distance = 0.0f;
    bool operator==(const SetListener&) const = default;
};
struct SetSoundSource {
    uint32_t source_id = 0;
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const SetSoundSource&) const = default;
};
struct RemoveSoundSource {
    uint32_t source_id = 0;
    bool operator==(const RemoveSoundSource&) const = default;
};
struct CreateBus {
    std::string name;
    float volume = 0.0f;
    uint8_t bus_id = 0;
    bool operator==(const CreateBus&) const = default;
};
struct SetBusVolume {
    float volume = 0.0f;
    uint8_t bus_id = 0;
    bool operator==(const SetBusVolume&) const = default;
};
struct MuteBus {
    bool muted = false;
    uint8_t bus_id = 0;
    bool operator==(const MuteBus&) const = default;
};
struct SetSoundBus {
    uint32_t sound_id = 0;
    uint8_t bus_id = 0;
    bool operator==(const SetSoundBus&) const = default;
};
struct SetMusicBus {
    uint8_t bus_id = 0;
    bool operator==(const SetMusicBus&) const = default;
};
}  // namespace command

using AudioCommand =
    std::variant<command::PlaySound, command::StopSound, command::PlayMusic, command::StopMusic, command::SetVolume,
                 command::FadeOut, command::CrossfadeMusic, command::Pause, command::Resume, command::SetListener,
                 command::SetSoundSource, command::RemoveSoundSource, command::CreateBus, command::SetBusVolume,
                 command::MuteBus, command::SetSoundBus, command::SetMusicBus>;

// The command list, oldest first.
struct AudioScene {
    std::vector<AudioCommand> commands;

    // Hands the commands over and leaves the list empty.
    std::vector<AudioCommand> take() { return std::exchange(commands, {}); }
    void clear() { commands.clear(); }
};

// The outcomes of a play-sound-key request.
namespace play_sound_key {
struct NotDecodable {
    bool operator==(const NotDecodable&) const = default;
};
struct KeyNotDefined {
    std::string key;
    bool operator==(const KeyNotDefined&) const = default;
};
struct Played {
    uint32_t asset_id = 0;
    uint32_t second = 0;
    bool looping = false;
    bool operator==(const Played&) const = default;
};
}  // namespace play_sound_key
using PlaySoundKeyOutcome = std::variant<play_sound_key::NotDecodable, play_sound_key::KeyNotDefined, play_sound_key::Played>;

class DezavozaDoze {
public:
    DezavozaDoze() = default;

    // Applies one of the nineteen "audio:" requests; anything else, a payload
    // below its minimum length or a channel above 2 is ignored.
    void process_event(std::string_view name, std::span<const uint8_t> payload);
    // Plays a sound by key: a PlaySound command (third value 1.0) when the key
    // is defined. Reached only by direct calls.
    PlaySoundKeyOutcome process_play_sound_key(std::span<const uint8_t> payload);

    AudioScene scene;
    BusRegistry buses;
    SpatialAudioState spatial;
    SoundKeyMap sound_keys;

private:
    void handle_bus_request(std::string_view name, std::span<const uint8_t> payload);
    void handle_spatial_request(std::string_view name, std::span<const uint8_t> payload);
    // True when the name was a sound-key request.
    bool handle_sound_key_request(std::string_view name, std::span<const uint8_t> payload);
};

}  // namespace kq::audio
