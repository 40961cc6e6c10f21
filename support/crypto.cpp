/*
 * Hashes bytes, converts them to and from hexadecimal, and fills buffers with random bytes through
 * libcrypto. The text overloads only view their characters as bytes and pass them on to the span
 * versions. Decoding takes two digits at a time and stops at the first bad one, which a helper
 * turns into a printable form for the message. Failures are handled in two ways: bad hexadecimal
 * and a failing random source come back as errors, while a failed hash ends the process. The
 * functions share no state of their own.
 */
#include "support/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "support/utf8.hpp"

namespace support {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest out{};
    unsigned int len = 0;
    // EVP_Digest with SHA-256 fails only on allocation failure inside OpenSSL.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != out.size()) {
        // The return type has no room for an error, so the process stops rather than pass off an
        // unfinished digest as a real one.
        std::fputs("fatal: SHA-256 computation failed inside libcrypto\n", stderr);
        std::abort();
    }
    return out;
}

Sha256Digest sha256(std::string_view data) {
    return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                 data.size()));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first, so the byte 0x1f becomes "1f".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size()));
}

namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character starting at byte `pos`, quoted and escaped for a message.
std::string quoted_char_at(std::string_view text, size_t pos) {
    std::string_view rest = text.substr(pos);
    // Length of the UTF-8 sequence that starts here, when it is valid.
    size_t len = 1;
    unsigned char lead = static_cast<unsigned char>(rest[0]);
    // The lead byte only suggests a length. A stray continuation byte such as 0x80 keeps length 1
    // and is then turned down by the validity check below.
    if (lead >= 0xf0) len = 4;
    else if (lead >= 0xe0) len = 3;
    else if (lead >= 0xc0) len = 2;
    // The size test also catches a character cut off by the end of the text. Whatever is not valid
    // UTF-8 is shown as its first byte alone, for example '\xff'.
    if (len > rest.size() || utf8_valid_prefix(rest.substr(0, len)) != len) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "'\\x%02x'", lead);
        return buf;
    }
    char32_t cp = utf8_decode(rest.substr(0, len)).front();
    switch (cp) {
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\0': return "'\\0'";
        default: break;
    }
    if (cp < 0x20 || cp == 0x7f) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "'\\u{%x}'", static_cast<unsigned>(cp));
        return buf;
    }
    return "'" + std::string(rest.substr(0, len)) + "'";
}

}  // namespace

Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    // Must come before the loop, which reads text[i + 1] without a check of its own.
    if (text.size() % 2 != 0) return Error("Odd number of digits");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        // The high digit is tested before the low one so that the earliest fault is reported: "0g"
        // fails at position 1, "gz" at position 0.
        int hi = hex_value(static_cast<unsigned char>(text[i]));
        if (hi < 0)
            return Error("Invalid character " + quoted_char_at(text, i) + " at position " +
                         std::to_string(i));
        int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
        if (lo < 0)
            return Error("Invalid character " + quoted_char_at(text, i + 1) + " at position " +
                         std::to_string(i + 1));
        // For "af" this is 10 << 4 | 15 = 175.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

Status random_bytes(std::span<std::uint8_t> out) {
    size_t off = 0;
    while (off < out.size()) {
        // RAND_bytes takes an int length, so larger buffers are filled in several calls. An empty
        // span skips the loop and succeeds.
        size_t chunk = std::min<size_t>(out.size() - off, INT_MAX);
        if (RAND_bytes(out.data() + off, static_cast<int>(chunk)) != 1) {
            unsigned long code = ERR_get_error();
            char buf[256] = "unknown error";
            if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
            // Drops whatever is left in this thread's OpenSSL error queue, so that a later call
            // does not report it as its own.
            ERR_clear_error();
            // Earlier chunks may already be filled at this point, so after an error the caller
            // must not use any of the buffer.
            return Error(std::string("secure random source failed: ") + buf);
        }
        off += chunk;
    }
    return {};
}

}  // namespace support
