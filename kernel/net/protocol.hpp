// Records and payload codecs of the `net:` events. Addresses travel as UTF-8
// text with a one-byte length; all numbers are little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kq::net {

// A reply event: its name and payload bytes.
using Event = std::pair<std::string, support::Bytes>;
using EventList = std::vector<Event>;

// A message handed to the transport's inbound queue. The transport only
// stores, counts and drops these; `timestamp` is the caller's to fill.
struct NetMessage {
    std::string sender;
    support::Bytes data;
    uint64_t timestamp = 0;
};

struct PeerSnapshot {
    std::string addr;
    uint32_t player_id = 0;
    bool operator==(const PeerSnapshot&) const = default;
};

// Read-only summary of the transport for editor views.
struct NetSnapshot {
    std::optional<std::string> bound_addr;  // "0.0.0.0:<port>" while a socket is held
    uint64_t peer_count = 0;
    std::vector<PeerSnapshot> peers;
    bool is_server = false;
    uint64_t queued_inbound = 0;
    uint64_t queued_outbound = 0;
    bool operator==(const NetSnapshot&) const = default;
};

// JSON objects with the field names above, in field order; an absent
// `bound_addr` is written as null and read back from null or a missing key.
support::json::OrderedValue to_json(const PeerSnapshot& peer);
support::json::OrderedValue to_json(const NetSnapshot& snapshot);
support::Result<PeerSnapshot> peer_snapshot_from_json(const support::json::Value& value);
support::Result<NetSnapshot> net_snapshot_from_json(const support::json::Value& value);

struct BindRequest {
    uint16_t port = 0;
    bool is_server = false;
    bool operator==(const BindRequest&) const = default;
};

// Address and data: the layout of "net:send" and "net:received".
struct AddressedData {
    std::string addr;
    support::Bytes data;
    bool operator==(const AddressedData&) const = default;
};

struct PeerConnected {
    std::string addr;
    uint32_t player_id = 0;
    bool operator==(const PeerConnected&) const = default;
};

// u8 L; L bytes address (UTF-8); trailing bytes ignored. None when the payload
// is empty, L is not below its length, or the address is not UTF-8.
std::optional<std::string> decode_addr_payload(std::span<const uint8_t> payload);
// Encoders refuse (none) an address over 255 bytes.
std::optional<support::Bytes> encode_addr_payload(std::string_view addr);

std::optional<BindRequest> decode_bind_payload(std::span<const uint8_t> payload);
support::Bytes encode_bind_payload(uint16_t port, bool is_server);

std::optional<uint16_t> decode_bound_payload(std::span<const uint8_t> payload);
support::Bytes encode_bound_payload(uint16_t port);

std::optional<AddressedData> decode_send_payload(std::span<const uint8_t> payload);
std::optional<support::Bytes> encode_send_payload(std::string_view addr, std::span<const uint8_t> data);

std::optional<AddressedData> decode_received_payload(std::span<const uint8_t> payload);
std::optional<support::Bytes> encode_received_payload(std::string_view addr, std::span<const uint8_t> data);

std::optional<PeerConnected> decode_peer_connected_payload(std::span<const uint8_t> payload);
std::optional<support::Bytes> encode_peer_connected_payload(std::string_view addr, uint32_t player_id);

}  // namespace kq::net
