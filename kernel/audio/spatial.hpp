// Spatial sound: a listener and positioned sound sources in two dimensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace kq::audio {

struct AudioListener {
    float x = 0.0f;
    float y = 0.0f;
    float max_distance = 1000.0f;
    float reference_distance = 100.0f;

    // (x − listener x) / maximum distance, clamped to [−1, 1]; negative is
    // left. A result that is not a number (a maximum distance of 0 with the
    // source straight ahead) is the centre, 0.0.
    float pan(float source_x) const;
    bool operator==(const AudioListener&) const = default;
};

struct SourcePosition {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const SourcePosition&) const = default;
};

class SpatialAudioState {
public:
    SpatialAudioState() = default;

    void set_source(uint32_t id, float x, float y) { sources_[id] = {x, y}; }
    void remove_source(uint32_t id) { sources_.erase(id); }
    const SourcePosition* source(uint32_t id) const;
    size_t source_count() const { return sources_.size(); }

    // Full volume within the reference distance, silence at or beyond the
    // maximum distance, the inverse square of distance in between (the
    // reference test comes first). The volume unchanged for an unknown source.
    float attenuated_volume(uint32_t id, float volume) const;
    // The listener's pan of the source; 0.0 for an unknown source.
    float pan(uint32_t id) const;

    AudioListener listener;

private:
    std::unordered_map<uint32_t, SourcePosition> sources_;
};

}  // namespace kq::audio
