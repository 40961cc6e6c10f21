#include "support/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace support {

namespace {

constexpr unsigned char kInvalid = 0xFF;
constexpr unsigned char kPad = 0xFE;

constexpr std::array<unsigned char, 256> make_table() {
    std::array<unsigned char, 256> table{};
    for (auto& v : table) v = kInvalid;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    table['='] = kPad;
    return table;
}
constexpr auto kTable = make_table();

// OpenSSL takes int lengths: work in slices that keep well inside them.
constexpr size_t kSlice = size_t{1} << 30;  // a multiple of 4

std::string describe_char(unsigned char c) {
    if (c >= 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return buf;
}

// Decodes complete 4-character groups (no padding inside) into out.
void decode_groups(const char* in, size_t length, unsigned char* out) {
    while (length > 0) {
        size_t n = std::min(length, kSlice);
        if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) < 0) {
            // The text was validated first; libcrypto refusing it is a fault of its own.
            std::fputs("fatal: Base64 decoding failed inside libcrypto\n", stderr);
            std::abort();
        }
        in += n;
        out += n / 4 * 3;
        length -= n;
    }
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    // Slices of a multiple of 3 bytes encode without padding in between.
    constexpr size_t slice = kSlice / 4 * 3;
    size_t done = 0, written = 0;
    while (done < bytes.size()) {
        size_t n = std::min(bytes.size() - done, slice);
        int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), bytes.data() + done,
                                static_cast<int>(n));
        done += n;
        written += static_cast<size_t>(w);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> base64_decode(std::string_view text, Base64Options options) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    // Where the data characters end: the first "=", which must start the padding.
    size_t data_end = n;
    for (size_t i = 0; i < n; ++i) {
        unsigned char v = kTable[s[i]];
        if (v == kInvalid) return Error("invalid Base64 character '" + describe_char(s[i]) + "' at offset " + std::to_string(i));
        if (v == kPad) {
            data_end = i;
            break;
        }
    }
    size_t pad = n - data_end;
    for (size_t i = data_end; i < n; ++i) {
        if (s[i] != '=') {
            if (kTable[s[i]] == kInvalid)
                return Error("invalid Base64 character '" + describe_char(s[i]) + "' at offset " + std::to_string(i));
            return Error("misplaced Base64 padding at offset " + std::to_string(data_end));
        }
    }
    size_t tail = data_end % 4;  // data characters in the last, partial group
    if (pad > 0) {
        // Padding completes the last group: "xx==" or "xxx=".
        if (tail < 2 || tail + pad != 4) return Error("misplaced Base64 padding at offset " + std::to_string(data_end));
    } else if (tail == 1 || (tail != 0 && options.padding_required)) {
        return Error("invalid Base64 length " + std::to_string(n));
    }
    if (tail != 0) {
        // The bits of the last character that carry no data must be zero.
        unsigned char last = kTable[s[data_end - 1]];
        if ((tail == 2 && (last & 0x0F) != 0) || (tail == 3 && (last & 0x03) != 0))
            return Error("non-zero trailing bits in Base64 text");
    }

    size_t full = data_end - tail;
    std::string out(full / 4 * 3 + (tail == 0 ? 0 : tail - 1), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    decode_groups(text.data(), full, o);
    if (tail != 0) {
        char group[4] = {'=', '=', '=', '='};
        std::copy(text.data() + full, text.data() + data_end, group);
        unsigned char last[3];
        decode_groups(group, 4, last);
        std::copy(last, last + (tail - 1), o + full / 4 * 3);
    }
    return out;
}

}  // namespace support
