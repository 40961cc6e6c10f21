// Payload codecs of the recorder's events (little-endian). A name payload is
// a u32 byte length and that many UTF-8 bytes; bytes after it are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/recorder/capture.hpp"
#include "support/bytes.hpp"

namespace kq::recorder {

support::Bytes encode_name_payload(std::string_view name);
// Nothing under 4 bytes, for a length running past the end, or a name that is not UTF-8.
std::optional<std::string> decode_name_payload(std::span<const uint8_t> payload);
// "record:play" and "record:started" carry the name layout.
support::Bytes encode_record_play(std::string_view name);
std::optional<std::string> decode_record_started(std::span<const uint8_t> payload);

struct RecordStopped {
    std::string name;
    uint32_t event_count = 0;
    uint64_t duration = 0;
    bool operator==(const RecordStopped&) const = default;
};
// Name payload, u32 event count (saturating), u64 duration.
support::Bytes encode_record_stopped(std::string_view name, uint64_t event_count, uint64_t duration);
std::optional<RecordStopped> decode_record_stopped(std::span<const uint8_t> payload);

// u32 count, then per session: name payload, u32 event count, u64 duration.
// The layout has no start reading: decoded snapshots carry 0. One cut or
// invalid entry fails the whole decode.
support::Bytes encode_record_sessions(std::span<const RecordedSessionSnapshot> sessions);
std::optional<std::vector<RecordedSessionSnapshot>> decode_record_sessions(std::span<const uint8_t> payload);

}  // namespace kq::recorder
