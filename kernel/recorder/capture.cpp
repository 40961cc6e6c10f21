/*
 * Holds at most one running recording, at most one running replay and the finished sessions by
 * name. Events gather in the recording until stop_recording turns it into a session; start_replay
 * copies a session, and repeated tick_replay calls move a cursor through that copy. Recording and
 * replay are independent and may run at once.
 */
#include "kernel/recorder/capture.hpp"

namespace kq::recorder {

namespace {

// A clock reading before the start counts as 0 instead of wrapping to a huge unsigned value.
uint64_t since(uint64_t now, uint64_t start) { return now > start ? now - start : 0; }

}  // namespace

void RadaZavoduzu::start_recording(std::string_view name, uint64_t now) {
    recording_ = Recording{std::string(name), {}, now};
}

void RadaZavoduzu::record_event(std::string_view name, std::span<const uint8_t> payload, uint64_t now) {
    if (!recording_) return;
    recording_->events.push_back(RecordedEvent{std::string(name), support::Bytes(payload.begin(), payload.end()),
                                               since(now, recording_->started_at)});
}

std::optional<RecordedSession> RadaZavoduzu::stop_recording(uint64_t now) {
    if (!recording_) return std::nullopt;
    Recording done = std::move(*recording_);
    recording_.reset();
    RecordedSession session{done.name, std::move(done.events), since(now, done.started_at), done.started_at};
    // Stored as a copy, since the same session is also returned to the caller.
    sessions_.insert_or_assign(done.name, session);
    return session;
}

bool RadaZavoduzu::start_replay(std::string_view name, uint64_t now) {
    auto it = sessions_.find(std::string(name));
    if (it == sessions_.end()) return false;
    // The events are copied, so deleting or re-recording the session does not disturb a replay
    // under way.
    replay_ = Replay{it->second.name, it->second.events, now, 0};
    return true;
}

std::vector<RecordedEvent> RadaZavoduzu::tick_replay(uint64_t now) {
    std::vector<RecordedEvent> due;
    if (!replay_) return due;
    // Only an empty session gets here with the cursor at the end; the loop below relies on an
    // event being there to read.
    if (replay_->cursor >= replay_->events.size()) {
        replay_.reset();
        return due;
    }
    const uint64_t elapsed = since(now, replay_->started_at);
    // Stops at the first event not yet due. With offsets 0, 5, 9 and a start at 100, a tick at 105
    // returns the first two and leaves the cursor at 2.
    while (replay_->events[replay_->cursor].offset <= elapsed) {
        due.push_back(replay_->events[replay_->cursor]);
        if (++replay_->cursor == replay_->events.size()) {
            replay_.reset();
            // The replay is gone after the reset, so the loop condition must not be evaluated
            // again.
            break;
        }
    }
    return due;
}

std::vector<RecordedSessionSnapshot> RadaZavoduzu::list_sessions() const {
    std::vector<RecordedSessionSnapshot> out;
    out.reserve(sessions_.size());
    for (const auto& [name, s] : sessions_)
        out.push_back(RecordedSessionSnapshot{s.name, s.events.size(), s.duration, s.started_at});
    return out;
}

const RecordedSession* RadaZavoduzu::get_session(std::string_view name) const {
    auto it = sessions_.find(std::string(name));
    return it == sessions_.end() ? nullptr : &it->second;
}

bool RadaZavoduzu::delete_session(std::string_view name) { return sessions_.erase(std::string(name)) != 0; }

}  // namespace kq::recorder
