/*
 * Exercises an event log that is itself steered by events. process_event returns nothing for names
 * it does not handle, an empty list for controls without an answer, and otherwise one named reply.
 * record_if_active stamps other events with the current tick and keeps them while recording is on.
 * The tests read the log back as JSON and check how inject requests are decoded into a reply.
 */
#include "kernel/test_harness/test_harness.hpp"

#include <gtest/gtest.h>

using namespace kq::test_harness;

namespace {

// Copies by length, so zero bytes inside a std::string survive. A plain literal passed here would
// end at its first zero byte.
support::Bytes bytes(std::string_view text) { return support::Bytes(text.begin(), text.end()); }
std::string text(const support::Bytes& b) { return std::string(b.begin(), b.end()); }
using namespace std::string_literals;

}  // namespace

TEST(MarvinEye, ControlEventsAndEmptyLog) {
    MarvinEye eye;
    EXPECT_EQ(eye.to_json(), R"({"recording":false,"event_count":0,"events":[]})");
    auto replies = eye.process_event("test:get_events", bytes("ignored"));
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ((*replies)[0].first, "test:events_snapshot");
    // The reply is the same JSON plus a closing zero byte, which to_json itself does not add. The
    // request's payload has no effect on it.
    EXPECT_EQ(text((*replies)[0].second), R"({"recording":false,"event_count":0,"events":[]})"s + '\0');

    for (const char* control : {"test:record_start", "test:record_stop", "test:clear"}) {
        auto r = eye.process_event(control, bytes("x"));
        ASSERT_TRUE(r) << control;
        EXPECT_TRUE(r->empty()) << control;
    }
    // The first two are names of replies, not requests, so they are not handled either.
    for (const char* other : {"test:events_snapshot", "test:do_inject", "input:key", "test"})
        EXPECT_FALSE(eye.process_event(other, {}).has_value()) << other;
}

TEST(MarvinEye, RecordsWhileOnWithTickAndHex) {
    MarvinEye eye;
    const uint8_t payload[] = {0x00, 0xAB};
    eye.record_if_active("input:key", payload);  // off: not recorded
    eye.process_event("test:record_start", {});
    // The tick is set from outside and stays until the next call; events recorded in between share
    // it.
    eye.set_tick(7);
    eye.record_if_active("input:key", payload);
    eye.record_if_active("test:inject", payload);  // own namespace never recorded
    // The filter looks for the five-byte prefix "test:", which matches even with nothing after it.
    eye.record_if_active("test:", {});
    eye.set_tick(8);
    eye.record_if_active("test", {});  // four bytes: recorded
    eye.record_if_active("we\"ird\\\t\n\r\x01", {});
    eye.process_event("test:record_stop", {});
    eye.record_if_active("late", {});
    EXPECT_EQ(eye.to_json(),
              R"({"recording":false,"event_count":3,"events":[)"
              R"({"kind":"input:key","payload_hex":"00ab","tick":7},)"
              R"({"kind":"test","payload_hex":"","tick":8},)"
              R"({"kind":"we\"ird\\\t\n\r\u0001","payload_hex":"","tick":8}]})");
    auto snap = eye.snapshot();
    EXPECT_EQ(snap.event_count, 3u);
    EXPECT_FALSE(snap.recording);
    EXPECT_EQ(snap.events_json, eye.to_json());

    // Recording again keeps the earlier events; clear keeps recording on.
    eye.process_event("test:record_start", {});
    // Clearing empties the log but leaves both the recording switch and the tick alone.
    eye.process_event("test:clear", {});
    EXPECT_TRUE(eye.recording());
    EXPECT_EQ(eye.tick(), 8u);
    EXPECT_EQ(eye.to_json(), R"({"recording":true,"event_count":0,"events":[]})");
}

TEST(MarvinEye, KeepsTheLatestThousand) {
    MarvinEye eye;
    eye.process_event("test:record_start", {});
    // Ticks 0 to 1000 make 1001 events, so the one with tick 0 is dropped and 1 to 1000 remain.
    for (uint64_t i = 0; i < 1001; ++i) {
        eye.set_tick(i);
        eye.record_if_active("e", {});
    }
    ASSERT_EQ(eye.events().size(), 1000u);
    EXPECT_EQ(eye.events().front().tick, 1u);
    EXPECT_EQ(eye.events().back().tick, 1000u);
    EXPECT_NE(eye.to_json().find(R"("event_count":1000,)"), std::string::npos);
}

TEST(MarvinEye, InjectRequests) {
    // A request is one byte of kind length, the kind, a little-endian four-byte payload length and
    // the payload. For 03 abc 04 00 00 00 wxyz the reply is abc, a zero byte and wxyz; bytes after
    // the payload are ignored. A length of ff ff ff ff must be refused and not wrap around. The
    // literals are split because \x would take a following "abc" as more hex digits.
    struct Case {
        std::string request;
        std::string reply_name;
        std::string reply_payload;
    } cases[] = {
        {"", "test:inject_err", "payload is empty\0"s},
        {"\x00"s, "test:inject_err", "payload too short (kind_len + u32 missing)\0"s},
        {"\x03" "abc" "\x04\x00\x00"s, "test:inject_err", "payload too short (kind_len + u32 missing)\0"s},
        {"\x02\xff\xfe" "\x00\x00\x00\x00"s, "test:inject_err", "kind is not valid UTF-8\0"s},
        {"\x03" "abc" "\x04\x00\x00\x00" "xy"s, "test:inject_err", "payload_len exceeds available bytes\0"s},
        {"\x03" "abc" "\x04\x00\x00\x00" "wxyz" "trailing"s, "test:do_inject", "abc\0wxyz"s},
        {"\x00" "\x00\x00\x00\x00"s, "test:do_inject", "\0"s},
        {"\x01" "k" "\xff\xff\xff\xff" "z"s, "test:inject_err", "payload_len exceeds available bytes\0"s},
    };
    MarvinEye eye;
    for (const auto& c : cases) {
        auto replies = eye.process_event("test:inject", bytes(c.request));
        ASSERT_TRUE(replies);
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_EQ((*replies)[0].first, c.reply_name) << c.reply_payload;
        EXPECT_EQ(text((*replies)[0].second), c.reply_payload);
    }
    EXPECT_TRUE(eye.events().empty());

    const uint8_t body[] = {1, 2, 3};
    auto request = encode_inject_request("input:key", body);
    ASSERT_TRUE(request);
    auto replies = eye.process_event("test:inject", *request);
    ASSERT_TRUE(replies && replies->size() == 1);
    EXPECT_EQ(text((*replies)[0].second), "input:key\0\x01\x02\x03"s);
    // The kind length has to fit in one byte, so 255 is the limit and 256 is refused.
    EXPECT_FALSE(encode_inject_request(std::string(256, 'k'), body));
}
