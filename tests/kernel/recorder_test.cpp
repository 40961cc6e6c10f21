/*
 * Records named events against clock readings passed in by the test, then replays them, so nothing
 * here waits on real time. A start opens a recording, a stop files it as a session under its name,
 * and a play makes later ticks hand back the events whose offsets have been reached. Requests and
 * replies carry small binary payloads, whose encoders and decoders are tested last.
 */
#include <gtest/gtest.h>

#include "kernel/recorder/capture.hpp"
#include "kernel/recorder/playback.hpp"

using namespace kq::recorder;

namespace {

support::Bytes bytes(std::string_view s) { return support::Bytes(s.begin(), s.end()); }

// Reduces a tick's events to their names, which is enough to check what came out, in what order
// and in which tick.
std::vector<std::string> names(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
}

}  // namespace

TEST(Recorder, RecordStopAndReplay) {
    RadaZavoduzu rec;
    auto started = rec.process_event("record:start", encode_name_payload("alpha"), 100);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)[0], (ReplyEvent{"record:started", encode_name_payload("alpha")}));
    rec.record_event("a", bytes("1"), 100);
    rec.record_event("b", bytes("2"), 150);
    rec.record_event("c", bytes("3"), 90);  // earlier than the start: offset 0
    auto stopped = rec.process_event("record:stop", {}, 400);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)[0].first, "record:stopped");
    // Three events, and a duration of 400 − 100 = 300.
    EXPECT_EQ(decode_record_stopped((*stopped)[0].second), (RecordStopped{"alpha", 3, 300}));
    const RecordedSession* s = rec.get_session("alpha");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->events[0], (RecordedEvent{"a", bytes("1"), 0}));
    // Offsets count from the start: 150 − 100 = 50. Events stay in arrival order even when their
    // offsets go back, here 0, 50, 0.
    EXPECT_EQ(s->events[1].offset, 50u);
    EXPECT_EQ(s->events[2].offset, 0u);
    EXPECT_EQ(s->started_at, 100u);

    auto play = rec.process_event("record:play", encode_record_play("alpha"), 1000);
    EXPECT_EQ((*play)[0], (ReplyEvent{"record:playback_started", encode_name_payload("alpha")}));
    EXPECT_EQ(names(rec.tick_replay(1000)), (std::vector<std::string>{"a"}));
    // The replay began at 1000, so 1049 is 49 elapsed, one short of b's offset.
    EXPECT_TRUE(rec.tick_replay(1049).empty());
    EXPECT_TRUE(rec.is_replaying());
    // Delivery stops at the first event that isn't due, which is why c, with offset 0, did not
    // come out at 1000. Handing out the last event also ends the replay.
    EXPECT_EQ(names(rec.tick_replay(1050)), (std::vector<std::string>{"b", "c"}));  // c waited behind b
    EXPECT_FALSE(rec.is_replaying());
    EXPECT_TRUE(rec.tick_replay(5000).empty());

    // A clock reading before the replay's start counts as 0 elapsed.
    rec.start_replay("alpha", 2000);
    EXPECT_EQ(names(rec.tick_replay(10)), (std::vector<std::string>{"a"}));
    // Stopping a replay sends no reply, so the state has to be read from is_replaying.
    EXPECT_FALSE(rec.process_event("record:stop_play", {}, 0));
    EXPECT_FALSE(rec.is_replaying());
    // An unknown session leaves a running replay alone.
    rec.start_replay("alpha", 0);
    auto missing = rec.process_event("record:play", encode_name_payload("beta"), 0);
    EXPECT_EQ((*missing)[0], (ReplyEvent{"record:not_found", encode_name_payload("beta")}));
    EXPECT_TRUE(rec.is_replaying());
}

TEST(Recorder, SessionsListDeleteAndReplace) {
    RadaZavoduzu rec;
    auto list = rec.process_event("record:list", {}, 0);
    ASSERT_TRUE(list);
    // The list opens with a 32-bit count, so four zero bytes mean no sessions.
    EXPECT_EQ((*list)[0], (ReplyEvent{"record:sessions", support::Bytes{0, 0, 0, 0}}));
    EXPECT_FALSE(rec.process_event("record:stop", {}, 0));  // nothing recording: no reply

    // An empty session plays, and the first tick ends it.
    rec.start_recording("empty", 5);
    rec.stop_recording(4);  // a stop reading before the start: duration 0
    EXPECT_EQ(rec.get_session("empty")->duration, 0u);
    EXPECT_TRUE(rec.process_event("record:play", encode_name_payload("empty"), 0));
    EXPECT_TRUE(rec.is_replaying());
    EXPECT_TRUE(rec.tick_replay(0).empty());
    EXPECT_FALSE(rec.is_replaying());

    // A second start discards the first recording.
    rec.start_recording("first", 0);
    rec.record_event("x", {}, 1);
    rec.start_recording("second", 10);
    rec.record_event("record:list", {}, 12);  // record: events are recorded too
    rec.stop_recording(20);
    EXPECT_EQ(rec.get_session("first"), nullptr);
    // The one event is the one recorded after the second start; x went with the discarded
    // recording.
    EXPECT_EQ(rec.get_session("second")->events.size(), 1u);
    auto sessions = decode_record_sessions(rec.process_event("record:list", {}, 0)->front().second);
    ASSERT_TRUE(sessions);
    // The sessions are "empty" and "second"; "first" was never stopped and so never stored.
    EXPECT_EQ(sessions->size(), 2u);
    // The list payload doesn't carry start times, so the decoder leaves them 0 even though
    // "second" started at 10.
    for (const auto& snap : *sessions) EXPECT_EQ(snap.started_at, 0u);

    // Recording under an existing name replaces the session.
    rec.start_recording("second", 100);
    rec.stop_recording(130);
    EXPECT_TRUE(rec.get_session("second")->events.empty());
    EXPECT_EQ(rec.get_session("second")->duration, 30u);

    // A delete that works is silent. Only the repeated one, which finds nothing, is answered.
    EXPECT_FALSE(rec.process_event("record:delete", encode_name_payload("second"), 0));
    auto again = rec.process_event("record:delete", encode_name_payload("second"), 0);
    EXPECT_EQ((*again)[0], (ReplyEvent{"record:not_found", encode_name_payload("second")}));
}

TEST(Recorder, NamePayloadsAndCodecs) {
    RadaZavoduzu rec;
    rec.start_recording("s", 0);
    rec.stop_recording(1);
    // The length says 10, low byte first, but five bytes follow.
    support::Bytes cut{10, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
    // Session "s" exists and the cut name is still refused without a reply, not even the not-found
    // one.
    for (const char* name : {"record:play", "record:start", "record:delete"})
        EXPECT_FALSE(rec.process_event(name, cut, 0)) << name;
    // Three bytes can't hold the length.
    EXPECT_FALSE(rec.process_event("record:start", support::Bytes{1, 0, 0}, 0));
    // Here the length fits, but 0xFF is not valid UTF-8.
    EXPECT_FALSE(rec.process_event("record:start", support::Bytes{1, 0, 0, 0, 0xFF}, 0));
    // None of the refused starts may leave a recording open.
    EXPECT_FALSE(rec.is_recording());
    EXPECT_FALSE(rec.process_event("record:Start", encode_name_payload("s"), 0));
    EXPECT_FALSE(rec.process_event("record:sessions", {}, 0));

    support::Bytes trailing = encode_name_payload("s");
    trailing.push_back(0xFF);
    // Bytes after the declared name are ignored, even one that isn't valid text.
    EXPECT_EQ(decode_name_payload(trailing), "s");
    // The play request and the started reply have the same layout, so the encoder of one works
    // with the decoder of the other.
    EXPECT_EQ(decode_record_started(encode_record_play("x")), "x");
    support::Bytes stopped = encode_record_stopped("ab", 1, 2);
    // Sixteen bytes besides the two of the name.
    EXPECT_EQ(stopped.size(), 2u + 16u);
    EXPECT_EQ(decode_record_stopped(stopped), (RecordStopped{"ab", 1, 2}));
    stopped.pop_back();
    EXPECT_FALSE(decode_record_stopped(stopped));

    std::vector<RecordedSessionSnapshot> list{{"a", 2, 30, 99}, {"bb", 0, 0, 7}};
    support::Bytes encoded = encode_record_sessions(list);
    auto decoded = decode_record_sessions(encoded);
    ASSERT_TRUE(decoded);
    // The start times 99 and 7 are lost on the way and come back as 0; the other fields survive.
    EXPECT_EQ(*decoded, (std::vector<RecordedSessionSnapshot>{{"a", 2, 30, 0}, {"bb", 0, 0, 0}}));
    encoded.pop_back();  // the second entry cut short fails the whole decode
    EXPECT_FALSE(decode_record_sessions(encoded));
    EXPECT_FALSE(decode_record_sessions(support::Bytes{0, 0, 0}));
    // A count of 0 ends the decode at once, so the byte after it is ignored.
    EXPECT_EQ(decode_record_sessions(support::Bytes{0, 0, 0, 0, 9}), std::vector<RecordedSessionSnapshot>{});
    // A huge count with no entries behind it has to fail, not give an empty list.
    EXPECT_FALSE(decode_record_sessions(support::Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}
