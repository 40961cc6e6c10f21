// FordPrefect, the kernel's UDP transport: one non-blocking socket bound on
// all IPv4 interfaces, a table of peers with small player ids, an outbound
// queue flushed at once and a polled receive path. Nothing runs on a timer
// or a thread of its own; no operation waits for the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/net/protocol.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kq::net {

class FordPrefect {
public:
    // Most datagrams one poll reads, and the receive buffer's size.
    static constexpr size_t kMaxDatagramsPerPoll = 256;
    static constexpr size_t kReceiveBufferSize = 65535;

    FordPrefect() = default;
    ~FordPrefect();
    FordPrefect(const FordPrefect&) = delete;
    FordPrefect& operator=(const FordPrefect&) = delete;
    FordPrefect(FordPrefect&& other) noexcept;
    FordPrefect& operator=(FordPrefect&& other) noexcept;

    // Binds a new socket to "0.0.0.0:<port>" (0: the system chooses) and
    // only then replaces the held one. Result: the bound port, or the error
    // text ("bind failed: ...", "set_nonblocking failed: ...").
    support::Result<uint16_t> bind(uint16_t port, bool is_server);
    // Closes the socket, forgets peers and queues, restarts player ids at 1.
    void unbind();
    bool is_bound() const { return fd_ >= 0; }
    // The socket's descriptor, or -1 without one (for the owner's event loop).
    int native_handle() const { return fd_; }

    // The player id of the peer with exactly this address text, added with
    // the next id when it is new.
    uint32_t add_peer(std::string_view addr);
    bool remove_peer(std::string_view addr);
    bool has_peer(std::string_view addr) const;

    void queue_inbound(NetMessage message);
    void queue_outbound(std::string_view addr, std::span<const uint8_t> data);
    // One outbound message per peer, each with a copy of the data.
    void queue_broadcast(std::span<const uint8_t> data);
    // Sends and empties the outbound queue; one error text per failed message
    // ("send_to <addr>: <error>"), or "no socket bound" once without a socket.
    std::vector<std::string> flush_outbound();
    // Reads up to 256 waiting datagrams: (sender "a.b.c.d:port", data).
    std::vector<std::pair<std::string, support::Bytes>> poll_inbound();

    NetSnapshot snapshot() const;

    // Handles one `net:` request; none when it produced no event.
    std::optional<EventList> process_event(std::string_view name, std::span<const uint8_t> payload);

private:
    struct Peer {
        std::string addr;
        uint32_t player_id = 0;
    };
    struct Outbound {
        std::string addr;
        support::Bytes data;
    };

    void close_socket();
    std::optional<EventList> flush_as_events();

    int fd_ = -1;
    bool is_server_ = false;
    std::unordered_map<std::string, Peer> peers_;
    uint32_t next_player_id_ = 1;
    std::vector<NetMessage> inbound_;
    std::vector<Outbound> outbound_;
    support::Bytes receive_buffer_;
};

}  // namespace kq::net
