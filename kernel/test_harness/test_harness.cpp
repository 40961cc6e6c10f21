/*
 * Keeps a bounded log of dispatched events and answers the "test:" control events that steer it.
 * Start and stop switch the flag that record_if_active obeys, clear empties the log without
 * touching that flag, and get_events returns to_json's text with a closing zero byte. An inject
 * request is only checked and turned into a reply; nothing is logged or dispatched here.
 */
#include "kernel/test_harness/test_harness.hpp"

#include "support/json.hpp"
#include "support/utf8.hpp"

namespace kq::test_harness {

namespace json = support::json;

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // The high digit goes first: 0x3F becomes "3f".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

ReplyEvent inject_err(std::string_view message) {
    support::ByteWriter w;
    w.bytes(message).u8(0);
    return {"test:inject_err", w.take()};
}

std::optional<support::Bytes> encode_inject_request(std::string_view kind, std::span<const uint8_t> payload) {
    support::ByteWriter w;
    if (!w.string_u8(kind)) return std::nullopt;
    // Checked before the cast below, which would otherwise cut the length down to its low 32 bits.
    if (payload.size() > UINT32_MAX) return std::nullopt;
    w.u32(static_cast<uint32_t>(payload.size())).bytes(payload);
    return w.take();
}

void MarvinEye::record_if_active(std::string_view name, std::span<const uint8_t> payload) {
    if (!recording_) return;
    // Keeps the recorder's own control traffic out of the log, even for "test:" names that
    // process_event does not handle.
    if (name.starts_with("test:")) return;
    while (events_.size() >= kMaxEvents) events_.pop_front();
    events_.push_back(RecordedEvent{std::string(name), to_hex(payload), tick_});
}

std::string MarvinEye::to_json() const {
    // Field order fixed; the kind is escaped as JSON requires.
    json::OrderedValue doc = json::OrderedValue::object();
    doc["recording"] = recording_;
    doc["event_count"] = static_cast<uint64_t>(events_.size());
    doc["events"] = json::OrderedValue::array();
    // Taken after the last key is added, so no later insertion into the document can move the
    // array.
    auto& list = doc["events"];
    for (const auto& e : events_) {
        json::OrderedValue item = json::OrderedValue::object();
        item["kind"] = e.kind;
        item["payload_hex"] = e.payload_hex;
        item["tick"] = e.tick;
        list.push_back(std::move(item));
    }
    return json::dump(doc);
}

TestHarnessSnapshot MarvinEye::snapshot() const {
    return TestHarnessSnapshot{to_json(), static_cast<uint64_t>(events_.size()), recording_};
}

std::vector<ReplyEvent> MarvinEye::inject(std::span<const uint8_t> payload) const {
    if (payload.empty()) return {inject_err("payload is empty")};
    size_t k = payload[0];
    // One length byte, k kind bytes and four for the payload length: a kind of 4 bytes needs at
    // least 9. This also makes the unchecked u32 read below valid.
    if (payload.size() < k + 5) return {inject_err("payload too short (kind_len + u32 missing)")};
    std::string_view kind(reinterpret_cast<const char*>(payload.data() + 1), k);
    if (!support::is_valid_utf8(kind)) return {inject_err("kind is not valid UTF-8")};
    support::ByteReader r(payload.subspan(1 + k));
    size_t n = *r.u32();
    // Only a shortage is refused; bytes beyond the stated length are ignored.
    if (r.remaining() < n) return {inject_err("payload_len exceeds available bytes")};
    support::ByteWriter w;
    w.bytes(kind).u8(0).bytes(*r.bytes(n));
    return {ReplyEvent{"test:do_inject", w.take()}};
}

std::optional<std::vector<ReplyEvent>> MarvinEye::process_event(std::string_view name,
                                                                std::span<const uint8_t> payload) {
    if (name == "test:record_start") {
        recording_ = true;
        return std::vector<ReplyEvent>{};
    }
    if (name == "test:record_stop") {
        recording_ = false;
        return std::vector<ReplyEvent>{};
    }
    if (name == "test:clear") {
        events_.clear();
        return std::vector<ReplyEvent>{};
    }
    if (name == "test:get_events") {
        support::ByteWriter w;
        w.bytes(to_json()).u8(0);
        return std::vector<ReplyEvent>{{"test:events_snapshot", w.take()}};
    }
    if (name == "test:inject") return inject(payload);
    return std::nullopt;
}

}  // namespace kq::test_harness
