// The event recorder: records the events that pass through a running game
// into named sessions, each event stamped with its offset from the start of
// the recording, and replays a session by handing its events back as their
// offsets come due. Clock readings are the caller's (one clock, any unit);
// offsets and durations never go below 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace kq::recorder {

struct RecordedEvent {
    std::string name;
    support::Bytes payload;
    uint64_t offset = 0;
    bool operator==(const RecordedEvent&) const = default;
};

struct RecordedSession {
    std::string name;
    std::vector<RecordedEvent> events;
    uint64_t duration = 0;
    uint64_t started_at = 0;
    bool operator==(const RecordedSession&) const = default;
};

struct RecordedSessionSnapshot {
    std::string name;
    uint64_t event_count = 0;
    uint64_t duration = 0;
    uint64_t started_at = 0;
    bool operator==(const RecordedSessionSnapshot&) const = default;
};

using ReplyEvent = std::pair<std::string, support::Bytes>;

class RadaZavoduzu {
public:
    RadaZavoduzu() = default;

    // Starts a recording; an unfinished one is discarded.
    void start_recording(std::string_view name, uint64_t now);
    // Appends a copy while a recording runs (every event, "record:" ones too).
    void record_event(std::string_view name, std::span<const uint8_t> payload, uint64_t now);
    // Stores the running recording as a session (replacing one of that name).
    std::optional<RecordedSession> stop_recording(uint64_t now);
    bool is_recording() const { return recording_.has_value(); }

    // Replays a copy of the named session from `now`, replacing a running
    // replay; false (and the running replay goes on) when there is none.
    bool start_replay(std::string_view name, uint64_t now);
    void stop_replay() { replay_.reset(); }
    bool is_replaying() const { return replay_.has_value(); }
    // The events due by `now`, in recorded order; the replay ends in the tick
    // that hands back its last event (or at once for an empty session).
    std::vector<RecordedEvent> tick_replay(uint64_t now);

    std::vector<RecordedSessionSnapshot> list_sessions() const;  // map order
    const RecordedSession* get_session(std::string_view name) const;
    bool delete_session(std::string_view name);

    // The "record:" requests with the caller's clock reading: "record:start",
    // "record:stop", "record:play", "record:stop_play", "record:list",
    // "record:delete". Nothing when there is no reply (or the name is not one
    // of them, or a name payload does not decode).
    std::optional<std::vector<ReplyEvent>> process_event(std::string_view name, std::span<const uint8_t> payload,
                                                         uint64_t now);

private:
    struct Recording {
        std::string name;
        std::vector<RecordedEvent> events;
        uint64_t started_at = 0;
    };
    struct Replay {
        std::string name;
        std::vector<RecordedEvent> events;
        uint64_t started_at = 0;
        size_t cursor = 0;
    };

    std::optional<Recording> recording_;
    std::optional<Replay> replay_;
    std::unordered_map<std::string, RecordedSession> sessions_;
};

}  // namespace kq::recorder
