/*
 * Translates "record:" requests into calls on the recorder and packs the answers into binary
 * payloads, with decoders that read them back. process_event chooses by event name, decodes a
 * session name where the request carries one, makes the call and wraps its outcome in at most one
 * reply. An encoder and its decoder must keep the same fields in the same order, because no field
 * tags are written; write_name and read_name hold the name part they share.
 */
#include "kernel/recorder/playback.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace kq::recorder {

namespace {

void write_name(support::ByteWriter& w, std::string_view name) {
    // Names come from memory; one longer than 4 GiB cannot occur.
    (void)w.string_u32(name.substr(0, std::min<size_t>(name.size(), UINT32_MAX)));
}

std::optional<std::string> read_name(support::ByteReader& r) {
    auto name = r.string_u32();
    // A name that is cut short or is not valid UTF-8 fails the whole payload it belongs to.
    if (!name || !support::is_valid_utf8(*name)) return std::nullopt;
    return name;
}

// Counts travel as 32 bits. A larger one is sent as 4294967295, so a reader sees a huge count and
// not a small wrapped one.
uint32_t saturate(uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

}  // namespace

support::Bytes encode_name_payload(std::string_view name) {
    support::ByteWriter w;
    write_name(w, name);
    return w.take();
}

std::optional<std::string> decode_name_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    // Bytes after the name are not looked at.
    return read_name(r);
}

support::Bytes encode_record_play(std::string_view name) { return encode_name_payload(name); }

std::optional<std::string> decode_record_started(std::span<const uint8_t> payload) {
    return decode_name_payload(payload);
}

support::Bytes encode_record_stopped(std::string_view name, uint64_t event_count, uint64_t duration) {
    support::ByteWriter w;
    write_name(w, name);
    w.u32(saturate(event_count)).u64(duration);
    return w.take();
}

std::optional<RecordStopped> decode_record_stopped(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto name = read_name(r);
    if (!name) return std::nullopt;
    auto count = r.u32();
    auto duration = r.u64();
    // Both numbers must be present; a payload that ends early gives nothing, not a partly filled
    // result.
    if (!count || !duration) return std::nullopt;
    return RecordStopped{std::move(*name), *count, *duration};
}

support::Bytes encode_record_sessions(std::span<const RecordedSessionSnapshot> sessions) {
    support::ByteWriter w;
    w.u32(saturate(sessions.size()));
    for (const auto& s : sessions) {
        write_name(w, s.name);
        w.u32(saturate(s.event_count)).u64(s.duration);
    }
    return w.take();
}

std::optional<std::vector<RecordedSessionSnapshot>> decode_record_sessions(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto count = r.u32();
    if (!count) return std::nullopt;
    std::vector<RecordedSessionSnapshot> out;  // grows as entries are read, never by the count
    // One entry that fails to read discards the entries before it as well. A count of 0 gives an
    // empty list, which differs from the failure result.
    for (uint32_t i = 0; i < *count; ++i) {
        auto name = read_name(r);
        if (!name) return std::nullopt;
        auto events = r.u32();
        auto duration = r.u64();
        if (!events || !duration) return std::nullopt;
        // The start time is not part of the payload, so it reads back as 0 whatever the session
        // had.
        out.push_back(RecordedSessionSnapshot{std::move(*name), *events, *duration, 0});
    }
    return out;
}

std::optional<std::vector<ReplyEvent>> RadaZavoduzu::process_event(std::string_view name,
                                                                   std::span<const uint8_t> payload, uint64_t now) {
    auto one = [](std::string event, support::Bytes bytes) {
        return std::vector<ReplyEvent>{ReplyEvent{std::move(event), std::move(bytes)}};
    };
    if (name == "record:start") {
        auto session = decode_name_payload(payload);
        // The name is checked before the recorder is touched, so a bad payload does not discard a
        // recording in progress.
        if (!session) return std::nullopt;
        start_recording(*session, now);
        return one("record:started", encode_name_payload(*session));
    }
    if (name == "record:stop") {
        auto stored = stop_recording(now);
        // Stopping with no recording running is silent.
        if (!stored) return std::nullopt;
        return one("record:stopped", encode_record_stopped(stored->name, stored->events.size(), stored->duration));
    }
    if (name == "record:play") {
        auto session = decode_name_payload(payload);
        if (!session) return std::nullopt;
        bool started = start_replay(*session, now);
        // Both replies carry the requested name; only the event name tells success from failure.
        return one(started ? "record:playback_started" : "record:not_found", encode_name_payload(*session));
    }
    if (name == "record:stop_play") {
        stop_replay();
        return std::nullopt;
    }
    if (name == "record:list") return one("record:sessions", encode_record_sessions(list_sessions()));
    if (name == "record:delete") {
        auto session = decode_name_payload(payload);
        // A successful delete sends no reply, and neither does an unreadable name. Only a readable
        // name with no session is answered.
        if (!session || delete_session(*session)) return std::nullopt;
        return one("record:not_found", encode_name_payload(*session));
    }
    return std::nullopt;
}

}  // namespace kq::recorder
