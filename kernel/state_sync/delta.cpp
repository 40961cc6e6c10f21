/*
 * Converts sync requests, replies and snapshots to bytes and back. Snapshots and apply requests
 * share one entry writer and one entry reader, so their entry lists have the same layout. Decoders
 * read fields in wire order and give up at the first bad one, returning no partial result. The
 * functions keep no state between calls.
 */
#include "kernel/state_sync/delta.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace kq::state_sync {

using support::ByteReader;
using support::Bytes;
using support::ByteWriter;

bool entry_fits_wire(std::string_view key, std::span<const uint8_t> value) {
    return key.size() <= kMaxKeyBytes && value.size() <= kMaxValueBytes;
}

namespace {

// Appends the count and the entries that fit.
void write_entries(ByteWriter& w, const std::vector<SyncEntry>& entries) {
    // Entries go to a separate buffer because the count precedes them on the wire and is known
    // only once the oversized ones have been skipped.
    ByteWriter body;
    uint16_t count = 0;
    for (const auto& [key, value] : entries) {
        // Stopping at 65,535 keeps the 16-bit count from wrapping to 0; skipped entries do not use
        // up any of that allowance.
        if (count == kMaxSnapshotEntries) break;
        if (!entry_fits_wire(key, value)) continue;
        (void)body.string_u8(key);
        // entry_fits_wire has already limited the size to 65,535, so the cast loses no bits.
        body.u16(static_cast<uint16_t>(value.size())).bytes(value);
        ++count;
    }
    w.u16(count).bytes(body.data());
}

std::optional<std::string> read_key(ByteReader& r) {
    auto key = r.string_u8();
    if (!key || !support::is_valid_utf8(*key)) return std::nullopt;
    return key;
}

std::optional<Bytes> read_value(ByteReader& r) {
    auto n = r.u16();
    if (!n) return std::nullopt;
    auto b = r.bytes(*n);
    if (!b) return std::nullopt;
    // Copies the bytes, so the value does not depend on the payload's lifetime.
    return Bytes(b->begin(), b->end());
}

// Returns exactly `count` entries or none: one bad entry discards those already read.
std::optional<std::vector<SyncEntry>> read_entries(ByteReader& r, uint16_t count) {
    std::vector<SyncEntry> entries;
    // The count comes from the payload, so the reservation is also bounded by the bytes left: a
    // count of 65,535 with 30 bytes remaining reserves room for 10 entries.
    entries.reserve(std::min<size_t>(count, r.remaining() / 3));  // each entry takes 3 bytes or more
    for (uint16_t i = 0; i < count; ++i) {
        auto key = read_key(r);
        if (!key) return std::nullopt;
        auto value = read_value(r);
        if (!value) return std::nullopt;
        entries.emplace_back(std::move(*key), std::move(*value));
    }
    return entries;
}

}  // namespace

Bytes encode_snapshot(uint64_t tick, const std::vector<SyncEntry>& entries) {
    ByteWriter w;
    w.u64(tick);
    write_entries(w, entries);
    return w.take();
}

std::optional<DecodedSnapshot> decode_snapshot(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    auto tick = r.u64();
    auto count = r.u16();
    if (!tick || !count) return std::nullopt;
    auto entries = read_entries(r, *count);
    if (!entries) return std::nullopt;
    return DecodedSnapshot{*tick, std::move(*entries)};
}

std::optional<Bytes> encode_key_payload(std::string_view key) {
    ByteWriter w;
    if (!w.string_u8(key)) return std::nullopt;
    return w.take();
}

std::optional<std::string> decode_key_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    return read_key(r);
}

// Unlike the snapshot writer, which skips an entry that does not fit, a single-entry payload is
// refused as a whole.
std::optional<Bytes> encode_set_payload(std::string_view key, std::span<const uint8_t> value) {
    if (!entry_fits_wire(key, value)) return std::nullopt;
    ByteWriter w;
    (void)w.string_u8(key);
    w.u16(static_cast<uint16_t>(value.size())).bytes(value);
    return w.take();
}

std::optional<SetRequest> decode_set_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto key = read_key(r);
    if (!key) return std::nullopt;
    auto value = read_value(r);
    if (!value) return std::nullopt;
    return SetRequest{std::move(*key), std::move(*value)};
}

std::optional<Bytes> encode_got_payload(std::string_view key, bool found, std::span<const uint8_t> value) {
    if (!entry_fits_wire(key, value)) return std::nullopt;
    ByteWriter w;
    (void)w.string_u8(key);
    // The flag is what tells a missing key from a key stored with an empty value, since both carry
    // length 0.
    w.flag(found).u16(static_cast<uint16_t>(value.size())).bytes(value);
    return w.take();
}

std::optional<GotReply> decode_got_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto key = read_key(r);
    if (!key) return std::nullopt;
    auto found = r.flag();
    if (!found) return std::nullopt;
    auto value = read_value(r);
    if (!value) return std::nullopt;
    return GotReply{std::move(*key), *found, std::move(*value)};
}

std::optional<Bytes> encode_apply_payload(std::string_view source, bool full, uint64_t tick,
                                          const std::vector<SyncEntry>& entries) {
    ByteWriter w;
    // The source must fit or nothing is encoded, while an oversized entry is merely left out of
    // the list.
    if (!w.string_u8(source)) return std::nullopt;
    w.flag(full).u64(tick);
    write_entries(w, entries);
    return w.take();
}

std::optional<ApplyRequest> decode_apply_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto source = read_key(r);
    if (!source) return std::nullopt;
    auto full = r.flag();
    auto tick = r.u64();
    auto count = r.u16();
    if (!full || !tick || !count) return std::nullopt;
    auto entries = read_entries(r, *count);
    if (!entries) return std::nullopt;
    // The count equals the number of decoded entries, because read_entries fails if it cannot read
    // them all.
    return ApplyRequest{std::move(*source), *full, *tick, *count, std::move(*entries)};
}

Bytes encode_ticked_payload(uint64_t tick) {
    ByteWriter w;
    w.u64(tick);
    return w.take();
}

Bytes encode_applied_payload(uint64_t tick, uint16_t count) {
    ByteWriter w;
    w.u64(tick).u16(count);
    return w.take();
}

}  // namespace kq::state_sync
