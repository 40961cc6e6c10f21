#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/json.hpp"

using namespace support;

namespace {

struct ErrorCase {
    std::string text;
    std::string message;  // without a position
    std::string where;    // what report_position adds
};

}  // namespace

TEST(JsonReader, EveryErrorNamesItsLineAndColumn) {
    const ErrorCase cases[] = {
        // A raw NUL is refused wherever it stands: the library would end the text there.
        {std::string("{\"a\":1}\0{\"admin\":true} garbage", 31),
         "syntax error while parsing value - invalid character NUL (0x00)", " at line 1 column 8"},
        {std::string("[\"a\0b\"]", 7), "syntax error while parsing value - invalid character NUL (0x00)",
         " at line 1 column 4"},
        // The duplicate is placed at its opening quotation mark, escapes and all.
        {"{\"a\":1,\n \"a\":2}", "duplicate key \"a\"", " at line 2 column 2"},
        {"{\"a\\\"\\\\\":1, \"a\\\"\\\\\":2}", "duplicate key \"a\\\"\\\\\"", " at line 1 column 13"},
        // A number too large for a double is placed at its first digit.
        {"{\n  \"n\": -1e500}", "number overflow parsing '-1e500'", " at line 2 column 8"},
        {"{\n  \"path\": }", "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal",
         " at line 2 column 11"},
        {"[1,\n2", "syntax error while parsing array - unexpected end of input; expected ']'", " at line 2 column 2"},
        // Columns count characters, not bytes.
        {"\"\xC3\xA9\x01\"",
         "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
         "\\u0001; last read: '\"\xC3\xA9<U+0001>'",
         " at line 1 column 3"},
    };
    for (const auto& c : cases) {
        json::ParseOptions positioned;
        positioned.report_position = true;
        auto with = json::parse(c.text, positioned);
        ASSERT_FALSE(with.ok()) << c.text;
        EXPECT_EQ(with.error().message(), c.message + c.where);
        auto without = json::parse(c.text);
        ASSERT_FALSE(without.ok()) << c.text;
        EXPECT_EQ(without.error().message(), c.message);
        EXPECT_EQ(without.error().message().find("json.exception"), std::string::npos);
    }
}

TEST(JsonReader, DepthLimitAndByteOrderMarkArePlaced) {
    json::ParseOptions options;
    options.report_position = true;
    options.max_depth = 2;
    EXPECT_TRUE(json::parse("[[1]]", options).ok());
    auto deep = json::parse("{\"a\":\n [[1]]}", options);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message(), "nesting deeper than 2 levels at line 2 column 3");

    options.allow_byte_order_mark = false;
    auto bom = json::parse("\xEF\xBB\xBF{}", options);
    ASSERT_FALSE(bom.ok());
    EXPECT_EQ(bom.error().message(), "syntax error while parsing value - byte order mark before the value at line 1 column 1");
}

namespace {

// Writes every event as a short token and refuses the key "bad" and the
// string "stop", so the test sees both the event order and the places.
class Recorder : public json::Events {
public:
    std::string log;
    bool null() override { return add("null"); }
    bool boolean(bool v) override { return add(v ? "true" : "false"); }
    bool integer(std::int64_t v) override { return add("i" + std::to_string(v)); }
    bool unsigned_integer(std::uint64_t v) override { return add("u" + std::to_string(v)); }
    bool floating(double, std::string_view text) override { return add("f" + std::string(text)); }
    bool string(std::string& v) override { return v == "stop" ? fail("stopped at \"stop\"") : add("s:" + v); }
    bool start_object() override { return add("{"); }
    bool key(std::string& k) override { return k == "bad" ? fail("bad key") : add("k:" + k); }
    bool end_object() override { return add("}"); }
    bool start_array() override { return add("["); }
    bool end_array() override { return add("]"); }

private:
    bool add(const std::string& token) {
        log += token + " ";
        return true;
    }
};

}  // namespace

TEST(JsonEvents, StreamInOrderWithPlacesForTheHandlersOwnErrors) {
    json::ParseOptions positioned;
    positioned.report_position = true;
    Recorder all;
    ASSERT_TRUE(json::read_events(R"({"a":[1,-2,2.5,1e2,18446744073709551616,true,null,"x"],"a":{}})", all,
                                  positioned)
                    .ok());
    // Repeated keys pass: the handler judges them.
    EXPECT_EQ(all.log, "{ k:a [ u1 i-2 f2.5 f1e2 f18446744073709551616 true null s:x ] k:a { } } ");

    const ErrorCase cases[] = {
        {"{\"ok\": 1,\n  \"bad\": 2}", "bad key", " at line 2 column 7"},         // the key's closing quote
        {"[\"go\", \"stop\" ]", "stopped at \"stop\"", " at line 1 column 13"},  // the string's closing quote
        {"[1, 2", "syntax error while parsing array - unexpected end of input; expected ']'", " at line 1 column 6"},
        {std::string("[1]\0", 4), "syntax error while parsing value - invalid character NUL (0x00)",
         " at line 1 column 4"},
        {"[[[1]]]", "nesting deeper than 2 levels", " at line 1 column 3"},
    };
    for (const auto& c : cases) {
        json::ParseOptions options = positioned;
        options.max_depth = 2;
        Recorder r;
        auto st = json::read_events(c.text, r, options);
        ASSERT_FALSE(st.ok()) << c.text;
        EXPECT_EQ(st.error().message(), c.message + c.where);
        Recorder plain;
        options.report_position = false;
        EXPECT_EQ(json::read_events(c.text, plain, options).error().message(), c.message);
    }
}

namespace {

// Equal values of equal kinds all the way down (nlohmann's == takes 1 and 1u,
// or 0.0 and -0.0, for the same).
bool same_value(const json::Value& a, const json::Value& b) {
    if (a.type() != b.type()) return false;
    if (a.is_number_float()) {
        double x = a.get<double>(), y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i.key() != j.key() || !same_value(*i, *j)) return false;
        return true;
    }
    return a == b;
}

}  // namespace

TEST(JsonQuickReader, SameValuesAsTheStrictReaderOrNothing) {
    struct Case {
        std::string text;
        bool quick;  // the quick reader gives a value (else it leaves the text to parse)
    };
    const Case cases[] = {
        // What documents are made of, every kind of number included.
        {R"( {"asset":{"version":"2.0"},"n":[0,-0,7,-7,18446744073709551615,-9223372036854775808,)"
         R"(1.5,-0.0,0e5,1E+2,2.5e-3,1.7976931348623157e308,5e-324],"t":true,"f":false,"z":null,"e":{},"a":[]} )",
         true},
        {"\t\r\n[ 1 , [ ] , { } ]\n", true},
        {R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00\u0000", "é€😀", "\u007f)" "\x7f" R"("])", true},
        {"\"\xF4\x8F\xBF\xBF\xEF\xBF\xBF\"", true},
        // Refused by parse: never a value.
        {"", false},
        {"   ", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{\"a\" 1}", false},
        {"{\"a\":1 \"b\":2}", false},
        {"{\"a\":1,\"a\":2}", false},
        {"[01]", false},
        {"[1.]", false},
        {"[.5]", false},
        {"[1e]", false},
        {"[+1]", false},
        {"[-]", false},
        {"[1e500]", false},
        {"[-1e500]", false},
        {"[tru]", false},
        {"[nul]", false},
        {"\"unterminated", false},
        {"\"\\x\"", false},
        {"\"\\u12\"", false},
        {"\"\\ud800\"", false},
        {"\"\\udc00\"", false},
        {"\"\\ud800\\u0041\"", false},
        {std::string("\"a\0b\"", 5), false},
        {std::string("[1]\0", 4), false},
        {"\"\x01\"", false},
        {"\"\xC0\xAF\"", false},          // overlong
        {"\"\xE0\x80\xAF\"", false},      // overlong
        {"\"\xED\xA0\x80\"", false},      // a surrogate
        {"\"\xF4\x90\x80\x80\"", false},  // past U+10FFFF
        {"\"\xC3\"", false},
        {"\"\xFF\"", false},
        {"[1] [2]", false},
        {"[[[[1]]]]", false},  // deeper than the limit below
        // Taken by parse, left to it.
        {"\xEF\xBB\xBF{}", false},
        {"[18446744073709551616]", false},
        {"[-9223372036854775809]", false},
        {"[1e-400]", false},
    };
    json::ParseOptions options;
    options.max_depth = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto quick = json::parse_quick(c.text, options);
        auto strict = json::parse(c.text, options);
        EXPECT_EQ(quick.has_value(), c.quick);
        if (quick) {
            ASSERT_TRUE(strict.ok());
            EXPECT_TRUE(same_value(*quick, *strict)) << quick->dump() << " vs " << strict->dump();
        }
    }

    // Nesting the options allow past what the quick reader descends is left to parse.
    json::ParseOptions unlimited;
    unlimited.max_depth = 100000;
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    EXPECT_FALSE(json::parse_quick(deep, unlimited).has_value());
    EXPECT_TRUE(json::parse(deep, unlimited).ok());
    EXPECT_TRUE(json::parse_quick(std::string(500, '[') + std::string(500, ']'), unlimited).has_value());

    // Repeated keys, when allowed, keep the later value, as parse does.
    options.reject_duplicate_keys = false;
    auto repeated = json::parse_quick(R"({"a":[1,{"b":2}],"a":{"c":3}})", options);
    ASSERT_TRUE(repeated.has_value());
    EXPECT_TRUE(same_value(*repeated, *json::parse(R"({"a":[1,{"b":2}],"a":{"c":3}})", options)));
    EXPECT_EQ(repeated->dump(), R"({"a":{"c":3}})");
}
