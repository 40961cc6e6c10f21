// TweenRegistry: named value tweens per plugin, each interpolating a number
// from a start to an end value over a duration with an easing curve and
// reporting the current value every tick. No events of its own: the kernel
// executable decodes requests and encodes updates with the codecs below.
// Times are the caller's f32 unit.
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

namespace kq::tween {

struct TweenStart {
    std::string name;
    float from = 0;
    float to = 0;
    float duration = 0;
    uint8_t easing = 0;  // 0-6 (see easing.hpp); anything else is linear
    bool operator==(const TweenStart&) const = default;
};

struct TweenState {
    std::string name;
    float from = 0;
    float to = 0;
    float duration = 0;
    uint8_t easing = 0;
    float elapsed = 0;
    bool finished = false;
    bool paused = false;
    bool operator==(const TweenState&) const = default;
};

struct TweenUpdate {
    std::string name;
    float value = 0;
    bool finished = false;
    bool operator==(const TweenUpdate&) const = default;
};

class TweenRegistry {
public:
    TweenRegistry() = default;

    // A fresh tween under the start's name, replacing any of that name.
    void start(uint64_t plugin, const TweenStart& tween);
    // Sets or clears paused; absent tweens are ignored.
    void pause(uint64_t plugin, std::string_view name, bool paused);
    // Removes the tween; absent ones are ignored.
    void kill(uint64_t plugin, std::string_view name);
    // Advances the plugin's running tweens (neither finished nor paused) by
    // dt, in the table's order, and reports each one's value. A tween whose
    // elapsed time reaches its duration reports `to` exactly, finished, once;
    // afterwards it stays silent until killed or restarted.
    std::vector<TweenUpdate> tick(uint64_t plugin, float dt);
    // tick for every plugin present, each update tagged with its plugin.
    std::vector<std::pair<uint64_t, TweenUpdate>> tick_all(float dt);

    const TweenState* find(uint64_t plugin, std::string_view name) const;
    // Plugins that ever had a tween: a plugin's table, once made, stays.
    size_t plugin_count() const { return plugins_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Table = std::unordered_map<std::string, TweenState, Hash, std::equal_to<>>;
    std::unordered_map<uint64_t, Table> plugins_;
};

// Payloads (little-endian; a name is a u8 byte count and UTF-8 bytes, so at
// most 255 bytes). Decoders answer nothing for an empty payload, a field
// that runs past the end, or a name that is not valid UTF-8; bytes after
// the last field are ignored.
//
//   start     name, f32 from, f32 to, f32 duration, u8 easing
//   pause     name, u8 flag (true when not 0)
//   updated   name, f32 value
//   finished  the same layout as updated

// Nothing when the name is longer than 255 bytes.
std::optional<support::Bytes> encode_start_payload(const TweenStart& tween);
// An easing byte of 7 or more decodes as 0 (linear).
std::optional<TweenStart> decode_start_payload(std::span<const uint8_t> payload);
std::optional<std::pair<std::string, bool>> decode_pause_payload(std::span<const uint8_t> payload);
std::optional<support::Bytes> encode_updated_payload(std::string_view name, float value);
std::optional<std::pair<std::string, float>> decode_updated_payload(std::span<const uint8_t> payload);
std::optional<std::pair<std::string, float>> decode_finished_payload(std::span<const uint8_t> payload);

// The little-endian f32 at the cursor, which moves on by 4; nothing (and the
// cursor unmoved) when fewer than 4 bytes remain.
std::optional<float> read_f32(std::span<const uint8_t> bytes, size_t& cursor);

}  // namespace kq::tween
