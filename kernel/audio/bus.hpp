// BusRegistry: eight fixed audio bus slots. Slot 0 is the master bus whose
// volume and mute scale every other bus.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kq::audio {

struct AudioBus {
    std::string name;
    float volume = 1.0f;  // not clamped
    bool muted = false;
    bool operator==(const AudioBus&) const = default;
};

class BusRegistry {
public:
    static constexpr size_t kSlots = 8;

    // "Master" (0), "Music" (1) and "SFX" (2) at volume 1.0, not muted; 3-7 empty.
    BusRegistry();

    // False for an id above 7 (nothing stored); otherwise the slot gets a new
    // bus, not muted, replacing whatever was there (the master bus included).
    bool create_bus(uint8_t id, std::string_view name, float volume);
    // 1.0 for an id above 7 or an empty slot, 0.0 when muted, the master's own
    // volume for bus 0, else the volume times the master factor.
    float effective_volume(uint8_t id) const;

    // The bus in a slot; none for an empty slot or an id above 7.
    const AudioBus* bus(uint8_t id) const;
    AudioBus* bus(uint8_t id);

private:
    std::array<std::optional<AudioBus>, kSlots> slots_;
};

}  // namespace kq::audio
