// Little-endian byte reader and writer with bounds checks, for event
// payloads and binary file formats. Every read returns std::nullopt when
// the input is too short; the reader's position is then unspecified.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using Bytes = std::vector<uint8_t>;

// Borrows its input: the bytes must outlive the reader and every span that rest() or bytes()
// returns. The position never passes the end of the data, and each method that advances it checks
// the remaining length first to keep that so.
class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
    explicit ByteReader(std::string_view text)
        : data_(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}

    size_t position() const { return pos_; }
    // Cannot wrap below zero, because the position never exceeds the size; the bounds checks in
    // this class depend on that.
    size_t remaining() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ >= data_.size(); }
    std::span<const uint8_t> rest() const { return data_.subspan(pos_); }
    // Copies the unread bytes, so the result may outlive the input. Like rest(), it leaves the
    // position where it was.
    std::string rest_string() const {
        auto r = rest();
        return std::string(reinterpret_cast<const char*>(r.data()), r.size());
    }

    std::optional<uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<bool> flag() {  // 0 false, anything else true
        auto v = u8();
        if (!v) return std::nullopt;
        return *v != 0;
    }
    std::optional<uint16_t> u16() { return fixed<uint16_t>(); }
    std::optional<uint32_t> u32() { return fixed<uint32_t>(); }
    std::optional<uint64_t> u64() { return fixed<uint64_t>(); }
    // The signed reads reuse the unsigned ones and reinterpret the bits as two's complement, so
    // the byte 0xFF becomes -1.
    std::optional<int8_t> i8() { auto v = u8(); if (!v) return std::nullopt; return static_cast<int8_t>(*v); }
    std::optional<int16_t> i16() { auto v = u16(); if (!v) return std::nullopt; return static_cast<int16_t>(*v); }
    std::optional<int32_t> i32() { auto v = u32(); if (!v) return std::nullopt; return static_cast<int32_t>(*v); }
    std::optional<int64_t> i64() { auto v = u64(); if (!v) return std::nullopt; return static_cast<int64_t>(*v); }
    // Takes the four bytes as an IEEE 754 bit pattern, not as a number to convert: 0x3F800000
    // gives 1.0.
    std::optional<float> f32() { auto v = u32(); if (!v) return std::nullopt; return std::bit_cast<float>(*v); }
    std::optional<double> f64() { auto v = u64(); if (!v) return std::nullopt; return std::bit_cast<double>(*v); }

    std::optional<std::span<const uint8_t>> bytes(size_t n) {
        // Compares against what is left instead of adding n to the position, since that sum could
        // wrap for a huge n and pass the check.
        if (remaining() < n) return std::nullopt;
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // n raw bytes as a string (no UTF-8 check).
    std::optional<std::string> raw_string(size_t n) {
        auto b = bytes(n);
        if (!b) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(b->data()), b->size());
    }
    bool skip(size_t n) {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }

    // Length-prefixed texts; the bytes are returned as they are. Callers that
    // require UTF-8 check it with support::is_valid_utf8.
    std::optional<std::string> string_u8() { auto n = u8(); if (!n) return std::nullopt; return raw_string(*n); }
    // The prefix is consumed before the text is checked: a prefix of 5 followed by 3 bytes gives
    // nullopt with the position already 2 further on. The check comes before the string is built,
    // so a large false length allocates nothing.
    std::optional<std::string> string_u16() { auto n = u16(); if (!n) return std::nullopt; return raw_string(*n); }
    std::optional<std::string> string_u32() { auto n = u32(); if (!n) return std::nullopt; return raw_string(*n); }

private:
    template <typename T>
    std::optional<T> fixed() {
        // Checks the full width up front, so a short input consumes no bytes.
        if (remaining() < sizeof(T)) return std::nullopt;
        T v = 0;
        // Builds the value from the low byte up, whatever the host's byte order: 0x34 0x12 read as
        // 16 bits is 0x34 | 0x12 << 8 = 0x1234. The inner cast widens the byte before the shift;
        // without it a 64-bit read would shift an int by 32 or more, which is undefined.
        for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(data_[pos_ + i]) << (8 * i));
        pos_ += sizeof(T);
        return v;
    }

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// Appends to a buffer it owns, in the layout ByteReader reads back. The plain writes return the
// writer so that calls can be chained; the length-prefixed ones return a bool instead, which ends
// a chain and must be checked.
class ByteWriter {
public:
    ByteWriter& u8(uint8_t v) { out_.push_back(v); return *this; }
    ByteWriter& flag(bool v) { return u8(v ? 1 : 0); }
    ByteWriter& u16(uint16_t v) { return fixed(v); }
    ByteWriter& u32(uint32_t v) { return fixed(v); }
    ByteWriter& u64(uint64_t v) { return fixed(v); }
    ByteWriter& i8(int8_t v) { return u8(static_cast<uint8_t>(v)); }
    ByteWriter& i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
    ByteWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    ByteWriter& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
    ByteWriter& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
    ByteWriter& f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }
    // Writes no length, so the reading side has to know the size some other way.
    ByteWriter& bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); return *this; }
    ByteWriter& bytes(std::string_view s) {
        out_.insert(out_.end(), reinterpret_cast<const uint8_t*>(s.data()),
                    reinterpret_cast<const uint8_t*>(s.data()) + s.size());
        return *this;
    }

    // Length-prefixed texts. A text longer than its length field can carry
    // is refused (returns false and writes nothing), never cut.
    [[nodiscard]] bool string_u8(std::string_view s) {
        // Tested before the prefix goes out, so a refusal leaves the buffer untouched: 255 bytes
        // fit, 256 are refused.
        if (s.size() > 0xFF) return false;
        u8(static_cast<uint8_t>(s.size())).bytes(s);
        return true;
    }
    [[nodiscard]] bool string_u16(std::string_view s) {
        if (s.size() > 0xFFFF) return false;
        u16(static_cast<uint16_t>(s.size())).bytes(s);
        return true;
    }
    [[nodiscard]] bool string_u32(std::string_view s) {
        if (s.size() > 0xFFFFFFFFull) return false;
        u32(static_cast<uint32_t>(s.size())).bytes(s);
        return true;
    }

    size_t size() const { return out_.size(); }
    const Bytes& data() const& { return out_; }
    // Hands the buffer over without copying it. The writer's contents are unspecified afterwards,
    // so this belongs after the last write.
    Bytes take() { return std::move(out_); }

private:
    template <typename T>
    ByteWriter& fixed(T v) {
        // Low byte first, the mirror of the reader's loop: 0x1234 is written as 0x34 0x12.
        for (size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes out_;
};

}  // namespace support
