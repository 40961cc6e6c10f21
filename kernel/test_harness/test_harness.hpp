// The kernel's test-event recorder: while recording is on it keeps a rolling
// log of the events the kernel dispatches (at most 1000, oldest first), hands
// the log out as JSON, and turns a test's inject request into an instruction
// for the kernel. Its control events form the "test:" namespace.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace kq::test_harness {

// A reply event: name and payload bytes.
using ReplyEvent = std::pair<std::string, support::Bytes>;

struct RecordedEvent {
    std::string kind;         // the event name
    std::string payload_hex;  // two lower-case hex digits per payload byte
    uint64_t tick = 0;        // the recorder's tick when recorded
    bool operator==(const RecordedEvent&) const = default;
};

struct TestHarnessSnapshot {
    std::string events_json;
    uint64_t event_count = 0;
    bool recording = false;
};

class MarvinEye {
public:
    static constexpr size_t kMaxEvents = 1000;

    MarvinEye() = default;

    // The owner's current tick; the recorder only reads it.
    uint64_t tick() const { return tick_; }
    void set_tick(uint64_t tick) { tick_ = tick; }
    bool recording() const { return recording_; }
    const std::deque<RecordedEvent>& events() const { return events_; }

    // Records the event when recording is on, except the recorder's own
    // "test:" events.
    void record_if_active(std::string_view name, std::span<const uint8_t> payload);

    // {"recording":..,"event_count":..,"events":[{"kind","payload_hex","tick"}]}
    std::string to_json() const;
    TestHarnessSnapshot snapshot() const;

    // Nothing for names outside the recorder's events; otherwise a list that
    // is empty or holds one reply.
    std::optional<std::vector<ReplyEvent>> process_event(std::string_view name, std::span<const uint8_t> payload);

private:
    std::vector<ReplyEvent> inject(std::span<const uint8_t> payload) const;

    std::deque<RecordedEvent> events_;
    uint64_t tick_ = 0;
    bool recording_ = false;
};

// "test:inject_err" with the message's bytes and one zero byte.
ReplyEvent inject_err(std::string_view message);

// An inject request: u8 kind length, kind, u32 payload length, payload.
// Nothing when the kind or the payload does not fit its length field.
std::optional<support::Bytes> encode_inject_request(std::string_view kind, std::span<const uint8_t> payload);

// Lower-case hex, two digits per byte, no separators.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace kq::test_harness
