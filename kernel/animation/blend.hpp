// Payload codecs of the animation player (little-endian; every text a u32
// byte count and that many UTF-8 bytes):
//
//   define        clip name; f32 duration; u8 loop mode (1 loop, 2 ping-pong,
//                 any other value once); u32 track count; per track: property
//                 name, one byte that is skipped, u8 easing (5 or more means
//                 0), u32 keyframe count, then per keyframe f32 time, f32 value
//   name          animation name
//   seek          name; f32 time
//   pause         name; u8 flag (true when not 0)
//   finished      animation name
//   set property  animation name; property name; f32 value
//
// A decoder answers nothing when a field runs past the end or a text is not
// valid UTF-8; a track or keyframe cut short fails the whole define. Bytes
// after the last field are ignored. Counts never reserve room beyond what
// the payload can hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/animation/player.hpp"
#include "support/bytes.hpp"

namespace kq::animation {

// Cursor readers: one field at the cursor, which moves past it; nothing (and
// the cursor unmoved) when the field does not fit or a text is not UTF-8.
std::optional<uint32_t> read_u32(std::span<const uint8_t> bytes, size_t& cursor);
std::optional<float> read_f32(std::span<const uint8_t> bytes, size_t& cursor);
std::optional<std::string> read_string(std::span<const uint8_t> bytes, size_t& cursor);

std::optional<AnimationClip> decode_define_payload(std::span<const uint8_t> payload);
std::optional<std::string> decode_name_payload(std::span<const uint8_t> payload);
std::optional<std::pair<std::string, float>> decode_seek_payload(std::span<const uint8_t> payload);
std::optional<std::pair<std::string, bool>> decode_pause_payload(std::span<const uint8_t> payload);

support::Bytes encode_finished(std::string_view name);
support::Bytes encode_set_property(std::string_view animation, std::string_view property, float value);

}  // namespace kq::animation
