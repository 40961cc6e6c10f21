/*
 * Turns peer and network snapshots into JSON and back, and packs or unpacks the binary payloads of
 * the network events. JSON readers check presence, type and range field by field and return the
 * first error as text. Binary decoders pull fields through a reader in wire order and return none
 * on the first bad one, without saying why. Each encoder writes its fields in the order its
 * decoder reads them, so a layout change has to be made on both sides.
 */
#include "kernel/net/protocol.hpp"

#include "support/utf8.hpp"

namespace kq::net {

using support::ByteReader;
using support::Bytes;
using support::ByteWriter;
using support::Error;
using support::json::OrderedValue;
using support::json::Value;

OrderedValue to_json(const PeerSnapshot& peer) {
    OrderedValue v = OrderedValue::object();
    v["addr"] = peer.addr;
    v["player_id"] = peer.player_id;
    return v;
}

OrderedValue to_json(const NetSnapshot& s) {
    OrderedValue v = OrderedValue::object();
    // Both branches are wrapped in OrderedValue because the conditional operator needs one common
    // type for text and null.
    v["bound_addr"] = s.bound_addr ? OrderedValue(*s.bound_addr) : OrderedValue(nullptr);
    v["peer_count"] = s.peer_count;
    OrderedValue peers = OrderedValue::array();
    for (const auto& p : s.peers) peers.push_back(to_json(p));
    v["peers"] = std::move(peers);
    v["is_server"] = s.is_server;
    v["queued_inbound"] = s.queued_inbound;
    v["queued_outbound"] = s.queued_outbound;
    return v;
}

namespace {

Error missing(const char* key) { return Error(std::string("missing field `") + key + "`"); }
Error mistyped(const char* key, const char* what) {
    return Error(std::string("field `") + key + "` must be " + what);
}

// Accepts a number stored as unsigned, or as signed but not negative, since a JSON value may hold
// either kind. A negative number or a fraction is mistyped. The limit is checked last: with max
// UINT32_MAX, 4294967296 is a valid integer but gives "must be in range".
support::Result<uint64_t> unsigned_field(const Value& v, const char* key, uint64_t max) {
    auto it = v.find(key);
    if (it == v.end()) return missing(key);
    uint64_t n = 0;
    if (it->is_number_unsigned()) n = it->get<uint64_t>();
    else if (it->is_number_integer() && it->get<int64_t>() >= 0) n = static_cast<uint64_t>(it->get<int64_t>());
    else return mistyped(key, "an unsigned integer");
    if (n > max) return mistyped(key, "in range");
    return n;
}

}  // namespace

support::Result<PeerSnapshot> peer_snapshot_from_json(const Value& v) {
    if (!v.is_object()) return Error("a peer snapshot must be a JSON object");
    auto addr = v.find("addr");
    if (addr == v.end()) return missing("addr");
    if (!addr->is_string()) return mistyped("addr", "a string");
    auto id = unsigned_field(v, "player_id", UINT32_MAX);
    if (!id) return id.error();
    // The cast loses nothing, because unsigned_field has already refused values above UINT32_MAX.
    return PeerSnapshot{addr->get<std::string>(), static_cast<uint32_t>(*id)};
}

support::Result<NetSnapshot> net_snapshot_from_json(const Value& v) {
    if (!v.is_object()) return Error("a network snapshot must be a JSON object");
    NetSnapshot s;
    if (auto it = v.find("bound_addr"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return mistyped("bound_addr", "a string or null");
        s.bound_addr = it->get<std::string>();
    }
    auto count = unsigned_field(v, "peer_count", UINT64_MAX);
    if (!count) return count.error();
    // The count is taken as written and is not compared with the length of `peers`, so the two may
    // differ in a snapshot read back.
    s.peer_count = *count;
    auto peers = v.find("peers");
    if (peers == v.end()) return missing("peers");
    if (!peers->is_array()) return mistyped("peers", "an array");
    for (const auto& p : *peers) {
        auto peer = peer_snapshot_from_json(p);
        // One bad entry fails the whole snapshot; the context tells the reader that the inner
        // error, such as a missing `addr`, came from the list.
        if (!peer) return std::move(peer).error().context("invalid entry in `peers`");
        s.peers.push_back(std::move(*peer));
    }
    auto server = v.find("is_server");
    if (server == v.end()) return missing("is_server");
    if (!server->is_boolean()) return mistyped("is_server", "a boolean");
    s.is_server = server->get<bool>();
    auto in = unsigned_field(v, "queued_inbound", UINT64_MAX);
    if (!in) return in.error();
    s.queued_inbound = *in;
    auto out = unsigned_field(v, "queued_outbound", UINT64_MAX);
    if (!out) return out.error();
    s.queued_outbound = *out;
    return s;
}

namespace {

// Reads a length-prefixed address and leaves the reader just behind it, so callers can go on with
// the fields that follow.
std::optional<std::string> read_addr(ByteReader& r) {
    auto addr = r.string_u8();
    if (!addr || !support::is_valid_utf8(*addr)) return std::nullopt;
    return addr;
}

}  // namespace

std::optional<std::string> decode_addr_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    return read_addr(r);
}

std::optional<Bytes> encode_addr_payload(std::string_view addr) {
    ByteWriter w;
    if (!w.string_u8(addr)) return std::nullopt;
    return w.take();
}

std::optional<BindRequest> decode_bind_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto port = r.u16();
    auto flag = r.flag();
    // Checked after both reads, so a payload that ends early gives none instead of a half-filled
    // request. Bytes after the flag are ignored.
    if (!port || !flag) return std::nullopt;
    return BindRequest{*port, *flag};
}

Bytes encode_bind_payload(uint16_t port, bool is_server) {
    ByteWriter w;
    w.u16(port).flag(is_server);
    return w.take();
}

std::optional<uint16_t> decode_bound_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    return r.u16();
}

Bytes encode_bound_payload(uint16_t port) {
    ByteWriter w;
    w.u16(port);
    return w.take();
}

// The data has no length of its own: it is whatever follows the address, possibly nothing. A
// payload of 3, "a:1" and two more bytes is 6 bytes long and yields the address "a:1" with 2 data
// bytes. A new field could therefore not be added behind the data.
std::optional<AddressedData> decode_send_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto addr = read_addr(r);
    if (!addr) return std::nullopt;
    auto rest = r.rest();
    return AddressedData{std::move(*addr), Bytes(rest.begin(), rest.end())};
}

std::optional<Bytes> encode_send_payload(std::string_view addr, std::span<const uint8_t> data) {
    ByteWriter w;
    // An address too long for its length byte is refused before the data is added, so no partial
    // payload gets out.
    if (!w.string_u8(addr)) return std::nullopt;
    w.bytes(data);
    return w.take();
}

std::optional<AddressedData> decode_received_payload(std::span<const uint8_t> payload) {
    return decode_send_payload(payload);
}

std::optional<Bytes> encode_received_payload(std::string_view addr, std::span<const uint8_t> data) {
    return encode_send_payload(addr, data);
}

std::optional<PeerConnected> decode_peer_connected_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    auto addr = read_addr(r);
    if (!addr) return std::nullopt;
    auto id = r.u32();
    if (!id) return std::nullopt;
    return PeerConnected{std::move(*addr), *id};
}

// The id follows the variable-length address, so its offset is 1 plus the address length: 4 for
// "a:1".
std::optional<Bytes> encode_peer_connected_payload(std::string_view addr, uint32_t player_id) {
    ByteWriter w;
    if (!w.string_u8(addr)) return std::nullopt;
    w.u32(player_id);
    return w.take();
}

}  // namespace kq::net
