/*
 * Looks a source up by id and derives its volume and pan from its position relative to the
 * listener, with a neutral answer for an id that is not stored.
 */
#include "kernel/audio/spatial.hpp"

#include <algorithm>
#include <cmath>

namespace kq::audio {

float AudioListener::pan(float source_x) const {
    float p = (source_x - x) / max_distance;
    // Tested before the clamp, which would pass a NaN through unchanged.
    if (std::isnan(p)) return 0.0f;
    return std::clamp(p, -1.0f, 1.0f);
}

const SourcePosition* SpatialAudioState::source(uint32_t id) const {
    auto it = sources_.find(id);
    return it == sources_.end() ? nullptr : &it->second;
}

float SpatialAudioState::attenuated_volume(uint32_t id, float volume) const {
    const SourcePosition* s = source(id);
    if (!s) return volume;
    float dx = s->x - listener.x;
    float dy = s->y - listener.y;
    float d = std::sqrt(dx * dx + dy * dy);
    // With a reference distance of 0 or more this also catches d = 0 before the division below.
    // Reference 100 and d = 200 give ratio 0.5, a quarter of the volume.
    if (listener.reference_distance >= d) return volume;
    if (d >= listener.max_distance) return 0.0f;
    float ratio = listener.reference_distance / d;
    return volume * (ratio * ratio);
}

float SpatialAudioState::pan(uint32_t id) const {
    const SourcePosition* s = source(id);
    return s ? listener.pan(s->x) : 0.0f;
}

}  // namespace kq::audio
