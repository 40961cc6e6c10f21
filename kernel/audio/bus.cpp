/*
 * Fills the bus slots and works out a bus's gain from its own volume and mute state and those of
 * slot 0.
 */
#include "kernel/audio/bus.hpp"

namespace kq::audio {

BusRegistry::BusRegistry() {
    slots_[0] = AudioBus{"Master", 1.0f, false};
    slots_[1] = AudioBus{"Music", 1.0f, false};
    slots_[2] = AudioBus{"SFX", 1.0f, false};
}

bool BusRegistry::create_bus(uint8_t id, std::string_view name, float volume) {
    if (id >= kSlots) return false;
    slots_[id] = AudioBus{std::string(name), volume, false};
    return true;
}

const AudioBus* BusRegistry::bus(uint8_t id) const {
    if (id >= kSlots || !slots_[id]) return nullptr;
    return &*slots_[id];
}

AudioBus* BusRegistry::bus(uint8_t id) {
    if (id >= kSlots || !slots_[id]) return nullptr;
    return &*slots_[id];
}

float BusRegistry::effective_volume(uint8_t id) const {
    const AudioBus* b = bus(id);
    if (!b) return 1.0f;
    if (b->muted) return 0.0f;
    // Bus 0 leaves here so that its volume is not applied twice: a master at 0.5 yields 0.5, not
    // 0.25, while an unmuted bus at 0.8 under it yields 0.4.
    if (id == 0) return b->volume;
    const AudioBus* master = bus(0);
    float factor = !master ? 1.0f : (master->muted ? 0.0f : master->volume);
    return b->volume * factor;
}

}  // namespace kq::audio
