/*
 * Reads and writes the byte payloads of the animation player. Each decoder starts a cursor at 0
 * and hands it from one read helper to the next, so fields must be read in payload order, and the
 * first read that fails ends the decode with nothing. The encoders append their fields to a
 * ByteWriter and return its bytes.
 */
#include "kernel/animation/blend.hpp"

#include <bit>

#include "support/utf8.hpp"

namespace kq::animation {

std::optional<uint32_t> read_u32(std::span<const uint8_t> bytes, size_t& cursor) {
    // The first test protects the unsigned subtraction, which would wrap to a huge count if the
    // cursor were past the end.
    if (cursor > bytes.size() || bytes.size() - cursor < 4) return std::nullopt;
    const uint8_t* p = bytes.data() + cursor;
    cursor += 4;
    // Built by shifts, so the host's byte order does not matter: bytes 44, 1, 0, 0 give 300.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::optional<float> read_f32(std::span<const uint8_t> bytes, size_t& cursor) {
    auto bits = read_u32(bytes, cursor);
    if (!bits) return std::nullopt;
    // The bits are taken as they are, so NaN and infinities pass through to the caller.
    return std::bit_cast<float>(*bits);
}

std::optional<std::string> read_string(std::span<const uint8_t> bytes, size_t& cursor) {
    // Works on a copy of the cursor, so a length that reads well but is followed by a bad text
    // leaves the caller's cursor before the length.
    size_t at = cursor;
    auto len = read_u32(bytes, at);
    if (!len || bytes.size() - at < *len) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(bytes.data() + at), *len);
    if (!support::is_valid_utf8(text)) return std::nullopt;
    cursor = at + *len;
    return text;
}

std::optional<AnimationClip> decode_define_payload(std::span<const uint8_t> payload) {
    size_t cursor = 0;
    AnimationClip clip;
    auto name = read_string(payload, cursor);
    if (!name) return std::nullopt;
    clip.name = std::move(*name);
    auto duration = read_f32(payload, cursor);
    // The cursor test makes sure the loop mode byte exists before it is indexed below.
    if (!duration || cursor >= payload.size()) return std::nullopt;
    clip.duration = *duration;
    const uint8_t loop = payload[cursor++];
    clip.loop_mode = (loop == 1 || loop == 2) ? loop : 0;
    auto track_count = read_u32(payload, cursor);
    if (!track_count) return std::nullopt;
    // A track takes at least 10 bytes (name length, skipped byte, easing,
    // keyframe count), a keyframe 8: counts beyond that cannot be complete.
    if (*track_count > (payload.size() - cursor) / 10) return std::nullopt;
    clip.tracks.reserve(*track_count);
    for (uint32_t t = 0; t < *track_count; ++t) {
        PropertyTrack track;
        auto property = read_string(payload, cursor);
        // Two bytes must remain: the skipped one and the easing.
        if (!property || payload.size() - cursor < 2) return std::nullopt;
        track.property = std::move(*property);
        ++cursor;  // skipped
        const uint8_t easing = payload[cursor++];
        track.easing = easing < 5 ? easing : 0;
        auto key_count = read_u32(payload, cursor);
        // This bound also makes the unchecked dereferences in the keyframe loop valid. With 20
        // bytes left, at most 2 keyframes are accepted.
        if (!key_count || *key_count > (payload.size() - cursor) / 8) return std::nullopt;
        track.keyframes.reserve(*key_count);
        for (uint32_t k = 0; k < *key_count; ++k) {
            // Separate statements fix the order of the two reads, time before value.
            const float time = *read_f32(payload, cursor);  // fits: checked above
            const float value = *read_f32(payload, cursor);
            track.keyframes.push_back({time, value});
        }
        clip.tracks.push_back(std::move(track));
    }
    return clip;
}

std::optional<std::string> decode_name_payload(std::span<const uint8_t> payload) {
    size_t cursor = 0;
    return read_string(payload, cursor);
}

std::optional<std::pair<std::string, float>> decode_seek_payload(std::span<const uint8_t> payload) {
    size_t cursor = 0;
    auto name = read_string(payload, cursor);
    if (!name) return std::nullopt;
    auto time = read_f32(payload, cursor);
    if (!time) return std::nullopt;
    return std::make_pair(std::move(*name), *time);
}

std::optional<std::pair<std::string, bool>> decode_pause_payload(std::span<const uint8_t> payload) {
    size_t cursor = 0;
    auto name = read_string(payload, cursor);
    // read_string may end exactly at the payload's end, so the flag byte needs its own check.
    if (!name || cursor >= payload.size()) return std::nullopt;
    return std::make_pair(std::move(*name), payload[cursor] != 0);
}

support::Bytes encode_finished(std::string_view name) {
    support::ByteWriter w;
    (void)w.string_u32(name);  // a text always fits a u32 count here
    return w.take();
}

support::Bytes encode_set_property(std::string_view animation, std::string_view property, float value) {
    support::ByteWriter w;
    (void)w.string_u32(animation);
    (void)w.string_u32(property);
    w.f32(value);
    return w.take();
}

}  // namespace kq::animation
