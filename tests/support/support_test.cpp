#include <gtest/gtest.h>

#include <cctype>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/parallel.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

using namespace support;

TEST(ErrorChain, ContextAndReportForms) {
    Error one = Error("inner").context("outer");
    EXPECT_EQ(one.message(), "outer");
    EXPECT_EQ(one.causes(), std::vector<std::string>{"inner"});
    EXPECT_EQ(one.report(), "Error: outer\n\nCaused by:\n    inner\n");

    Error three = Error("root").context("middle").context("top");
    EXPECT_EQ(three.report(), "Error: top\n\nCaused by:\n    0: middle\n    1: root\n");
    EXPECT_EQ(three.joined(": "), "top: middle: root");
    EXPECT_EQ(Error("alone").report(), "Error: alone\n");

    Result<int> r = Error("bad");
    auto wrapped = std::move(r).context("while reading");
    ASSERT_FALSE(wrapped.ok());
    EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"while reading", "bad"}));
    Result<int> good = 5;
    EXPECT_EQ(*std::move(good).context("x"), 5);
}

TEST(Bytes, LittleEndianRoundTripAndBounds) {
    ByteWriter w;
    w.u8(1).u16(0x0203).u32(0x04050607).i32(-2).f32(1.5f);
    ASSERT_TRUE(w.string_u16("hé"));
    EXPECT_FALSE(w.string_u8(std::string(256, 'x')));  // refused, nothing written
    auto bytes = w.take();
    EXPECT_EQ(bytes[1], 0x03);
    EXPECT_EQ(bytes[2], 0x02);
    ByteReader r(bytes);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u16(), 0x0203);
    EXPECT_EQ(r.u32(), 0x04050607u);
    EXPECT_EQ(r.i32(), -2);
    EXPECT_EQ(r.f32(), 1.5f);
    EXPECT_EQ(r.string_u16(), "hé");
    EXPECT_TRUE(r.at_end());
    EXPECT_FALSE(r.u8().has_value());

    uint8_t short_len[] = {5, 0, 'a', 'b'};
    ByteReader s{std::span<const uint8_t>(short_len)};
    EXPECT_FALSE(s.string_u16().has_value());
}

TEST(Utf8, ValidationAndMaximalSubpartReplacement) {
    struct Case { std::string in; bool valid; std::string lossy; };
    const std::string R = "\xEF\xBF\xBD";
    std::vector<Case> cases = {
        {"plain", true, "plain"},
        {"\xC3\xA9", true, "\xC3\xA9"},
        {"a\xFF" "b", false, "a" + R + "b"},
        {"\xE2\x82", false, R},                       // truncated 3-byte sequence: one U+FFFD
        {"\xE2\x82" "A", false, R + "A"},
        {"\xED\xA0\x80", false, R + R + R},            // surrogate: each byte separately
        {"\xF0\x80\x80\x80", false, R + R + R + R},    // overlong
        {"\xF4\x90\x80\x80", false, R + R + R + R},    // above U+10FFFF
        {"\xC0\xAF", false, R + R},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    }
    EXPECT_EQ(utf8_length("h\xC3\xA9llo"), 5u);
}

TEST(Utf8, LongAsciiRunsFindTheFirstBadByteAnywhere) {
    // ASCII runs are skipped a word at a time: a bad byte or a multi-byte
    // sequence at any offset, inside a word or in the tail, is still seen.
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 40u}) {
        for (size_t at = 0; at < len; ++at) {
            std::string bad(len, 'x');
            bad[at] = '\xFF';
            EXPECT_EQ(utf8_valid_prefix(bad), at) << len << " " << at;
            std::string two(len + 1, 'x');
            two.replace(at, 2, "\xC3\xA9");
            EXPECT_TRUE(is_valid_utf8(two)) << len << " " << at;
            std::string cut = two.substr(0, at + 1);  // the sequence cut after its first byte
            EXPECT_EQ(utf8_valid_prefix(cut), at) << len << " " << at;
        }
        EXPECT_TRUE(is_valid_utf8(std::string(len, 'x')));
    }
}

TEST(Utf8, StreamCheckTakesCharactersSplitBetweenPieces) {
    // Every text fed in every split into three pieces is judged as the whole is.
    const std::vector<std::string> texts = {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80!", "a\xFF" "b", "\xE2\x82",
                                            "\xE2\x82" "A", "\xED\xA0\x80", "\xF0\x9F\x98", "", "plain"};
    for (const auto& text : texts) {
        const bool whole = is_valid_utf8(text);
        for (size_t a = 0; a <= text.size(); ++a) {
            for (size_t b = a; b <= text.size(); ++b) {
                Utf8StreamCheck check;
                check.feed(text.substr(0, a));
                check.feed(text.substr(a, b - a));
                check.feed(text.substr(b));
                EXPECT_EQ(check.valid_at_end(), whole) << text << " split at " << a << ", " << b;
            }
        }
    }
    Utf8StreamCheck check;
    EXPECT_TRUE(check.feed("ok \xF0\x9F"));  // unfinished, not yet wrong
    EXPECT_FALSE(check.valid_at_end());
    EXPECT_FALSE(check.feed("x"));
    EXPECT_FALSE(check.feed("fine"));  // once wrong, always wrong
}

TEST(Unicode, TrimAndCase) {
    EXPECT_EQ(trim("\xE2\x80\x83 hi \t\n"), "hi");        // EM SPACE is White_Space
    EXPECT_EQ(trim("\xC2\xA0x\xC2\xA0"), "x");              // NO-BREAK SPACE too
    EXPECT_EQ(trim_start("  a "), "a ");
    EXPECT_EQ(trim_end("  a "), "  a");
    EXPECT_EQ(to_lower("ÀÉ STRASSE"), "àé strasse");
    EXPECT_EQ(to_upper("straße"), "STRASSE");              // full mapping: ß -> SS
    EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");                   // final sigma
    EXPECT_EQ(split_white_space(" a  b\tc ").size(), 3u);
    EXPECT_TRUE(is_alphanumeric(U'é'));
    EXPECT_FALSE(is_alphanumeric(U'-'));
}

TEST(Unicode, CaseMappingOfAsciiMatchesLetterByLetter) {
    // Every ASCII byte, at every offset and length around the 8-byte blocks.
    std::string all;
    for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
    all += all;
    for (size_t from = 0; from < 9; ++from) {
        for (size_t len : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17}, all.size() - from}) {
            const std::string piece = all.substr(from, len);
            std::string lower = piece, upper = piece;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(to_lower(piece), lower) << from << "+" << len;
            EXPECT_EQ(to_upper(piece), upper) << from << "+" << len;
        }
    }
    // A non-ASCII letter anywhere takes the whole text through the full mapping.
    EXPECT_EQ(to_lower("ABCDEFGHIJ\xC3\x89KLMNOP"), "abcdefghij\xC3\xA9klmnop");
    EXPECT_EQ(to_lower("\xC4\xB0STANBUL"), "i\xCC\x87stanbul");  // one letter becomes two
    EXPECT_EQ(to_lower("AB\xFF"), "ab\xEF\xBF\xBD");              // invalid UTF-8 becomes U+FFFD
    std::string appended = "keep ";
    append_lower(appended, "ΟΔΟΣ");
    EXPECT_EQ(appended, "keep οδος");
}

TEST(JsonWriter, NumberForms) {
    struct Case { double in; const char* out; };
    std::vector<Case> cases = {
        {0.0, "0.0"}, {1.0, "1.0"}, {-2.0, "-2.0"}, {0.5, "0.5"}, {123.456, "123.456"},
        {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e17, "1.5e17"},
        {1e-5, "0.00001"}, {1.5e-5, "0.000015"}, {1e-6, "1e-6"}, {2.5e-7, "2.5e-7"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_double(c.in), c.out) << c.in;
}

TEST(JsonWriter, KeysStringsAndStyles) {
    json::Value v = {{"b", 1}, {"a", {1, 2}}, {"é", "x\"\\\n\x01\x7f"}, {"e", json::Value::object()}, {"f", json::Value::array()}};
    EXPECT_EQ(json::dump(v), R"({"a":[1,2],"b":1,"e":{},"f":[],"é":"x\"\\\n\u0001)" "\x7f" R"("})");
    EXPECT_EQ(json::dump(json::Value{{"k", {1}}}, json::Style::Pretty), "{\n  \"k\": [\n    1\n  ]\n}");

    json::OrderedValue o;
    o["z"] = 1;
    o["a"] = 2.0;
    EXPECT_EQ(json::dump(o), R"({"z":1,"a":2.0})");
    EXPECT_EQ(json::quote("bad\xFF"), "\"bad\xEF\xBF\xBD\"");
}

TEST(JsonReader, StrictRules) {
    EXPECT_TRUE(json::parse(R"( {"a": [1, 2.5, "x", null, true]} )").ok());
    EXPECT_FALSE(json::parse(R"({"a":1,"a":2})").ok());
    EXPECT_FALSE(json::parse("[1,]").ok());
    EXPECT_FALSE(json::parse("1 2").ok());
    EXPECT_FALSE(json::parse("\"\xFF\"").ok());
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto r = json::parse(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("nesting"), std::string::npos);
    std::string very_deep(1'000'000, '[');  // must not overflow the stack
    EXPECT_FALSE(json::parse(very_deep).ok());
    auto ordered = json::parse_ordered(R"({"b":1,"a":2})");
    ASSERT_TRUE(ordered.ok());
    EXPECT_EQ(json::dump(*ordered), R"({"b":1,"a":2})");
}

TEST(Files, AtomicWriteReplacesWholeAndKeepsModes) {
    auto dir = std::filesystem::temp_directory_path() / ("kq_support_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto target = dir / "data.txt";
    ASSERT_TRUE(write_file_atomic(target, tmp_sibling(target), "first").ok());
    ASSERT_TRUE(write_file_atomic(target, tmp_sibling(target), "second", 0600).ok());
    EXPECT_EQ(*read_file(target), "second");
    EXPECT_FALSE(std::filesystem::exists(tmp_sibling(target)));
    struct stat st{};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto missing = read_file(dir / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    // A failed write (directory missing) leaves the target untouched.
    EXPECT_FALSE(write_file_atomic(dir / "no" / "x", dir / "no" / "x.tmp", "z").ok());
    // The directory that holds the renamed file is flushed too; one that is
    // gone or is no directory is an error.
    EXPECT_TRUE(sync_directory(dir).ok());
    EXPECT_EQ(sync_directory(dir / "no").error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(sync_directory(target).error().message(), "Not a directory (os error 20)");
    std::filesystem::remove_all(dir);
}

// Every item is done exactly once, whatever the number of threads asked for,
// and the work really is shared out when more than one thread is given.
TEST(Parallel, EveryItemOnceOnTheThreadsGiven) {
    EXPECT_GE(support::worker_count(), 1u);
    for (auto [n, threads] : std::vector<std::pair<size_t, unsigned>>{{0, 4}, {1, 8}, {7, 1}, {1000, 4}, {5, 0}}) {
        std::vector<std::atomic<int>> seen(n);
        support::parallel_for(n, threads, [&](size_t i) { seen[i].fetch_add(1); });
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << n << " items, " << threads << " threads";
    }
    // Four items that each wait for all four to have started finish only
    // when four threads run them at once.
    std::atomic<int> started{0};
    support::parallel_for(4, 4, [&](size_t) {
        started.fetch_add(1);
        while (started.load() < 4) std::this_thread::yield();
    });
    EXPECT_EQ(started.load(), 4);
}
