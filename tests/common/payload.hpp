// A little-endian event payload written field by field in a test, usable
// wherever a store takes its payload bytes:
//   Payload().f(1.5f).u(7).b(1).c({255, 0, 0, 255}).s("text")
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.hpp"

namespace kq_test {

struct Payload {
    support::ByteWriter w;
    Payload& f(float v) { w.f32(v); return *this; }
    Payload& u(uint32_t v) { w.u32(v); return *this; }
    Payload& u16(uint16_t v) { w.u16(v); return *this; }
    Payload& b(uint8_t v) { w.u8(v); return *this; }
    Payload& c(std::array<uint8_t, 4> v) { w.bytes(std::span<const uint8_t>(v)); return *this; }
    Payload& raw(std::string_view s) { w.bytes(s); return *this; }
    Payload& zeros(size_t n) { for (size_t i = 0; i < n; ++i) w.u8(0); return *this; }
    // A text with a u32 byte count.
    Payload& s(std::string_view text) { return u(uint32_t(text.size())).raw(text); }
    // A text with a u8 byte count.
    Payload& s8(std::string_view text) { return b(uint8_t(text.size())).raw(text); }
    // A u32 item count and the items, each a text with a u32 byte count.
    Payload& items(const std::vector<std::string>& list) {
        u(uint32_t(list.size()));
        for (const auto& item : list) s(item);
        return *this;
    }
    support::Bytes bytes() const { return w.data(); }
    operator support::Bytes() const { return w.data(); }
    operator std::span<const uint8_t>() const { return w.data(); }
};

// The payload without its last n bytes.
inline support::Bytes cut(support::Bytes b, size_t n = 1) {
    b.resize(b.size() - n);
    return b;
}

}  // namespace kq_test
