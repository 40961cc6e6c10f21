/*
 * Checks that base64_encode and base64_decode undo each other and that decoding accepts one
 * spelling per value. Fixed pairs come first, then generated byte strings, then optional padding,
 * then the exact message for each kind of refusal. Decoding returns a result that is tested with
 * ok() before its value is read.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/base64.hpp"

using namespace support;

TEST(Base64, RoundTripsTheStandardVectors) {
    // RFC 4648 section 10, and bytes over the whole range.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
    };
    // The last pair starts with a NUL byte, so it is built with an explicit length, and its
    // encoding uses both '+' and '/'.
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(base64_encode(plain), encoded);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        EXPECT_EQ(*decoded, plain);
    }
    std::string all;
    for (int rep = 0; rep < 7; ++rep)
        for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // 37 leaves remainder 1 when divided by 3, so successive lengths 0, 37, 74 end in a full
    // group, one spare byte and two spare bytes in turn.
    for (size_t len = 0; len < all.size(); len += 37) {
        auto piece = all.substr(0, len);
        auto back = base64_decode(base64_encode(piece));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, piece);
    }
}

TEST(Base64, PaddingCanBeMadeOptional) {
    Base64Options lenient{.padding_required = false};
    EXPECT_EQ(*base64_decode("Zg", lenient), "f");
    EXPECT_EQ(*base64_decode("Zm8", lenient), "fo");
    EXPECT_EQ(*base64_decode("Zm8=", lenient), "fo");
    EXPECT_EQ(base64_decode("Zg").error().message(), "invalid Base64 length 2");
    EXPECT_EQ(base64_decode("Zm8").error().message(), "invalid Base64 length 3");
    // A lone character can never be a group, padded or not.
    EXPECT_EQ(base64_decode("Zm9vY", lenient).error().message(), "invalid Base64 length 5");
}

TEST(Base64, RefusesEverythingButOneCanonicalForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"Zm9v\n", "invalid Base64 character '\\x0a' at offset 4"},
        {"Zm 9v", "invalid Base64 character ' ' at offset 2"},
        {"Zm9-", "invalid Base64 character '-' at offset 3"},   // URL-safe alphabet
        {"Zm9_", "invalid Base64 character '_' at offset 3"},
        {"Zg=a", "misplaced Base64 padding at offset 2"},
        {"Zg==Zg==", "misplaced Base64 padding at offset 2"},  // padding inside
        {"Zg=", "misplaced Base64 padding at offset 2"},
        {"Zm9v====", "misplaced Base64 padding at offset 4"},
        {"Z===", "misplaced Base64 padding at offset 1"},
        {"=", "misplaced Base64 padding at offset 0"},
        {"Zh==", "non-zero trailing bits in Base64 text"},  // decodes to "f" with stray bits
        {"Zm9=", "non-zero trailing bits in Base64 text"},
        {"Zm9vY", "invalid Base64 length 5"},
    };
    // In "Zh==", 'h' is 33, binary 100001: its top two bits finish the byte "f" and the low four,
    // 0001, should be zero. "Zm9v\n" has five characters yet reports the character, so that check
    // wins over the length.
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto r = base64_decode(text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), message);
    }
    // The explicit length carries the NUL into the decoder; a plain C string would end after "Zm".
    auto nul = base64_decode(std::string_view("Zm\0v", 4));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().message(), "invalid Base64 character '\\x00' at offset 2");
}
