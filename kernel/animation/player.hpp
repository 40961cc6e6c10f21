// AnimationPlayer: named keyframe clips and their playbacks. Each tick
// advances the playing clips and reports, for every track, the sampled
// value of its property, plus the names of the clips that just finished.
// No events of its own: the kernel executable decodes requests with the
// codecs of blend.hpp and encodes what the player reports. Times are the
// caller's f32 unit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kq::animation {

struct Keyframe {
    float time = 0;
    float value = 0;
    bool operator==(const Keyframe&) const = default;
};

struct PropertyTrack {
    std::string property;
    std::vector<Keyframe> keyframes;  // kept as given; sampling assumes ascending times
    uint8_t easing = 0;               // 0-4 between each pair of keyframes; 5 and above are linear

    // No keyframes: 0; one: its value. Up to the first keyframe's time the
    // first value, from the last one's the last value; in between, the
    // eased interpolation towards the first keyframe later than t. When no
    // keyframe is later than t (a NaN time, or NaN keyframe times), the last
    // value.
    float sample(float t) const;
    bool operator==(const PropertyTrack&) const = default;
};

enum class LoopMode : uint8_t { Once = 0, Loop = 1, PingPong = 2 };

struct AnimationClip {
    std::string name;
    std::vector<PropertyTrack> tracks;  // definition order
    float duration = 0;
    uint8_t loop_mode = 0;  // 1 loop, 2 ping-pong, any other value once
    bool operator==(const AnimationClip&) const = default;
};

struct PlaybackState {
    std::string clip;
    float time = 0;
    float speed = 1;  // 1 or −1
    bool paused = false;
    bool finished = false;
    bool operator==(const PlaybackState&) const = default;
};

struct PropertyUpdate {
    std::string animation;
    std::string property;
    float value = 0;
    bool operator==(const PropertyUpdate&) const = default;
};

class AnimationPlayer {
public:
    AnimationPlayer() = default;

    // Stores the clip under its name, replacing one of the same name; a
    // playback of that name goes on with the new clip from its current time.
    void define(AnimationClip clip);
    // A fresh playback (time 0, forwards, running) of a defined clip,
    // replacing one of that name; nothing for an undefined name.
    void play(std::string_view name);
    void stop(std::string_view name);
    // Sets the time; a finished playback stays finished.
    void seek(std::string_view name, float time);
    void set_paused(std::string_view name, bool paused);
    // A playback exists and is neither paused nor finished.
    bool is_playing(std::string_view name) const;

    struct TickResult {
        std::vector<PropertyUpdate> updates;
        std::vector<std::string> finished;
    };
    // Advances every running playback by dt (see player.cpp) and samples
    // each track of its clip at the new time. A once clip reaching its end
    // reports its final values and its name, then stays silent.
    TickResult tick(float dt);

    const PlaybackState* playback(std::string_view name) const;
    const AnimationClip* clip(std::string_view name) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, AnimationClip, Hash, std::equal_to<>> clips_;
    std::unordered_map<std::string, PlaybackState, Hash, std::equal_to<>> playbacks_;
};

}  // namespace kq::animation
