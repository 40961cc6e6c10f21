/*
 * Checks a key-value store of theme strings and the codec for the message that sets one entry. The
 * message is a length byte, the key, and a value that takes all remaining bytes, so an empty value
 * needs no marker. Decoding refuses a key that runs past the end and any part that is not UTF-8.
 */
#include "kernel/theme/theme.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kq::theme::decode_theme_set;
using kq::theme::encode_theme_set;
using kq::theme::VoduzAzozi;
using support::Bytes;

namespace {

// A literal passed here ends at its first zero byte, which is why the "empty key" row builds a
// std::string with an explicit length of 4.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(Theme, StoreGetSetKeys) {
    VoduzAzozi theme;
    EXPECT_FALSE(theme.get("accent").has_value());
    EXPECT_TRUE(theme.keys().empty());
    for (const char* key : {"b", "a", "ab", "\xC3\xA9t\xC3\xA9", "Z", "a\x01"}) theme.set(key, std::string("v-") + key);
    // Byte-wise ascending: a prefix first, upper case before lower case, and
    // bytes above 0x7F after every ASCII byte.
    EXPECT_EQ(theme.keys(), (std::vector<std::string>{"Z", "a", "a\x01", "ab", "b", "\xC3\xA9t\xC3\xA9"}));

    theme.set("accent", "#ff0000");
    theme.set("accent", "");
    EXPECT_EQ(theme.get("accent"), "");  // empty values are values
    // Six keys from the loop plus "accent"; setting a key again replaces its value and adds no
    // entry.
    EXPECT_EQ(theme.size(), 7u);
    theme.set("accent", "#00ff00");
    EXPECT_EQ(theme.get("accent"), "#00ff00");
    EXPECT_EQ(theme.size(), 7u);
    EXPECT_FALSE(theme.get("Accent").has_value());
}

TEST(Theme, SetPayloadCodec) {
    struct Case {
        const char* label;
        Bytes payload;
        std::optional<std::pair<std::string, std::string>> want;
    };
    // The length byte stands in a literal of its own, as \x03 followed by "f" would be read as one
    // longer hex escape. E2 82 is the start of the three-byte sequence E2 82 AC.
    const Case cases[] = {
        {"key, no value", B("\x03" "foo"), std::pair<std::string, std::string>{"foo", ""}},
        {"key and value", B("\x03" "foo#123456"), std::pair<std::string, std::string>{"foo", "#123456"}},
        {"empty key", B(std::string("\0val", 4)), std::pair<std::string, std::string>{"", "val"}},
        {"key cut short", B("\x03" "fo"), std::nullopt},
        {"empty", Bytes{}, std::nullopt},
        {"key not UTF-8", B("\x02" "\xC3\x28" "v"), std::nullopt},
        {"value not UTF-8", B("\x01" "k" "ok\xFF"), std::nullopt},
        {"value with a cut sequence", B("\x01" "k" "\xE2\x82"), std::nullopt},
        {"UTF-8 both", B("\x02" "\xC3\xA9" "\xE2\x82\xAC"), std::pair<std::string, std::string>{"\xC3\xA9", "\xE2\x82\xAC"}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_theme_set(c.payload), c.want) << c.label;

    EXPECT_EQ(encode_theme_set("foo", "bar"), B("\x03" "foobar"));
    const std::string longest(255, 'k');
    auto encoded = encode_theme_set(longest, "v");
    ASSERT_TRUE(encoded.has_value());
    // One length byte, 255 key bytes and one value byte. A key of 256 no longer fits the length
    // byte.
    EXPECT_EQ(encoded->size(), 257u);
    EXPECT_EQ(decode_theme_set(*encoded), (std::pair<std::string, std::string>{longest, "v"}));
    EXPECT_FALSE(encode_theme_set(std::string(256, 'k'), "v").has_value());
}
