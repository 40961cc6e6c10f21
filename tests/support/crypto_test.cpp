/*
 * Checks hashing, hex conversion and random bytes. Digests are compared as hex text, so the
 * SHA-256 cases also rely on to_hex. Decoding is tested for both letter cases and for the exact
 * wording and position of its errors.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/crypto.hpp"

using namespace support;

TEST(CryptoSha256, KnownDigests) {
    // FIPS 180-2 examples.
    EXPECT_EQ(to_hex(sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes no longer fit one 64-byte block once the 9 bytes of minimum padding are
    // added, so a second block is hashed.
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(to_hex(sha256(bytes)),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256(bytes), sha256(text));
    // Bytes with NUL and high values go through whole.
    std::string binary("\x00\xff\x00", 3);
    // Dropping the last NUL, or stopping at the first one, would make both inputs hash alike.
    EXPECT_NE(sha256(binary), sha256(std::string_view("\x00\xff", 2)));
}

TEST(CryptoHex, EncodeAndDecode) {
    std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xab, 0xff};
    EXPECT_EQ(to_hex(bytes), "0001abff");
    // 0x80 is negative where char is signed; widening it without going through an unsigned byte
    // could print extra "f" digits.
    EXPECT_EQ(to_hex(std::string_view("\x7f\x80", 2)), "7f80");
    EXPECT_EQ(to_hex(std::string_view()), "");
    auto lower = from_hex("0001abff");
    ASSERT_TRUE(lower.ok());
    EXPECT_EQ(*lower, bytes);
    auto upper = from_hex("0001ABFF");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(*upper, bytes);
    auto empty = from_hex("");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(CryptoHex, DecodeErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"abc", "Odd number of digits"},          // length is checked before the digits
        {"zz1", "Odd number of digits"},
        {"0g", "Invalid character 'g' at position 1"},
        {"g0", "Invalid character 'g' at position 0"},
        {"00xy", "Invalid character 'x' at position 2"},
        {"0 ", "Invalid character ' ' at position 1"},
        {"0\n", "Invalid character '\\n' at position 1"},
        {"0'", "Invalid character '\\'' at position 1"},
        {"0\x1b", "Invalid character '\\u{1b}' at position 1"},
        {"00\xc3\xa9", "Invalid character '\xc3\xa9' at position 2"},  // é, reported whole
        {"0\xff", "Invalid character '\\xff' at position 1"},
    };
    // Positions are zero-based and name the first bad digit: in "00xy" that is 'x' at 2. A
    // two-byte UTF-8 character is shown as one, while a lone 0xff, which is not valid UTF-8,
    // appears as an escape.
    for (const auto& c : cases) {
        auto r = from_hex(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(CryptoRandomBytes, FillsTheBuffer) {
    // Buffers start zeroed, so calls that reported success without filling them would collapse
    // into a single set entry.
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> buf(32, 0);
        ASSERT_TRUE(random_bytes(buf).ok());
        seen.insert(buf);
    }
    EXPECT_EQ(seen.size(), 4u);  // 256-bit values never repeat in practice
    // Asking for zero bytes counts as success.
    std::vector<std::uint8_t> none;
    EXPECT_TRUE(random_bytes(none).ok());
}
