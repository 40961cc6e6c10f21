// Little-endian field loads at fixed payload offsets, for the render
// intakes. Callers check the payload length before loading.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "support/utf8.hpp"

namespace kq::render::detail {

inline uint32_t u32_at(const uint8_t* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
    return v;
}

inline uint16_t u16_at(const uint8_t* p, size_t offset) {
    return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8));
}

inline float f32_at(const uint8_t* p, size_t offset) { return std::bit_cast<float>(u32_at(p, offset)); }

inline std::array<uint8_t, 4> color_at(const uint8_t* p, size_t offset) {
    return {p[offset], p[offset + 1], p[offset + 2], p[offset + 3]};
}

// Sets `out` to n payload bytes as text, invalid UTF-8 becoming U+FFFD;
// valid text is copied into the string's existing storage.
inline void assign_text(std::string& out, const uint8_t* p, size_t n) {
    const std::string_view text(reinterpret_cast<const char*>(p), n);
    // Short ASCII texts, the common case, are recognised inline.
    uint64_t high = 0;
    if (n <= 32) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            high |= word;
        }
        for (; i < n; ++i) high |= p[i];
        if ((high & 0x8080808080808080ull) == 0) {
            out.resize(n);
            if (n != 0) std::memcpy(out.data(), p, n);
            return;
        }
    }
    if (support::is_valid_utf8(text))
        out.assign(text);
    else
        out = support::utf8_lossy(text);
}

// Whether the payload holds a u32 length at `at` and that many bytes after it.
inline bool text_fits(std::span<const uint8_t> payload, size_t at) {
    return payload.size() >= at + 4 && payload.size() - at - 4 >= u32_at(payload.data(), at);
}

// Whether `count` texts (each a u32 byte count and the bytes) lie one after
// the other inside the payload from `at` on.
inline bool items_fit(std::span<const uint8_t> payload, size_t at, uint32_t count) {
    const size_t n = payload.size();
    if (at > n || count > (n - at) / 4) return false;  // each needs its 4-byte length
    size_t pos = at;
    for (uint32_t i = 0; i < count; ++i) {
        if (n - pos < 4) return false;
        const uint32_t len = u32_at(payload.data(), pos);
        pos += 4;
        if (n - pos < len) return false;
        pos += len;
    }
    return true;
}

// Sets `out` to the `count` texts from `at` on, which items_fit has
// accepted; strings already in `out` keep their storage. The count is
// bounded by the payload's length, since each item takes at least 4 bytes.
inline void assign_items(std::vector<std::string>& out, std::span<const uint8_t> payload, size_t at,
                         uint32_t count) {
    out.resize(count);
    size_t pos = at;
    for (std::string& item : out) {
        const uint32_t len = u32_at(payload.data(), pos);
        assign_text(item, payload.data() + pos + 4, len);
        pos += 4 + size_t(len);
    }
}

// A value below 0 becomes 0, above 1 becomes 1; NaN stays NaN.
inline float clamp_unit(float v) {
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    return v;
}

template <size_t N>
std::array<uint32_t, N> values_at(const uint8_t* p, size_t offset) {
    std::array<uint32_t, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = u32_at(p, offset + 4 * i);
    return out;
}

template <size_t N>
std::array<std::array<uint8_t, 4>, N> colors_at(const uint8_t* p, size_t offset) {
    std::array<std::array<uint8_t, 4>, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = color_at(p, offset + 4 * i);
    return out;
}

}  // namespace kq::render::detail
