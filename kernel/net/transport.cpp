/*
 * Runs a non-blocking UDP socket together with a table of peers and their ids, driven by named
 * events. Binding opens the socket; sends and broadcasts go into the outbound queue and are
 * flushed within the same event, with failures coming back as error events. Polling drains waiting
 * datagrams straight into replies and does not go through the inbound queue, which is filled by a
 * separate call. Peers and queues outlive a rebind, and unbinding is what resets them.
 */
#include "kernel/net/transport.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fs.hpp"

namespace kq::net {

using support::Bytes;
using support::Error;

namespace {

// For EAI_SYSTEM the real cause is in errno, so the caller hands over its value as it stood right
// after the lookup.
std::string resolver_error_text(int code, int saved_errno) {
    if (code == EAI_SYSTEM) return support::os_error_text(saved_errno);
    return std::string("failed to lookup address information: ") + gai_strerror(code);
}

// Standard text form of a socket address: "a.b.c.d:port" ("[v6]:port").
std::optional<std::string> address_text(const sockaddr_storage& addr) {
    // INET6_ADDRSTRLEN is the longer of the two standard text sizes, so one buffer serves both
    // families.
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        if (!inet_ntop(AF_INET, &in.sin_addr, host, sizeof host)) return std::nullopt;
        return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        if (!inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host)) return std::nullopt;
        // The brackets keep the colons of an IPv6 address apart from the one before the port.
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

// A `len` of 0 marks that no usable address was found.
struct Resolved {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// Resolves "host:port" with the system resolver for the IPv4 socket; the
// first address found is used. Errors are texts.
support::Result<Resolved> resolve_send_address(std::string_view text) {
    // The last colon is the separator, because an IPv6 host holds colons itself: "[::1]:80" splits
    // into "[::1]" and "80".
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error("invalid socket address");
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    uint16_t port = 0;
    // Parsing into a uint16_t makes from_chars report 65536 as out of range, and the end check
    // refuses leftovers, as in "80x".
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size())
        return Error("invalid port value");
    // The resolver expects a bare address, so surrounding brackets are taken off first.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A NUL byte would cut the host name short and name another host.
    if (host.find('\0') != std::string_view::npos) return Error("data provided contains a nul byte");

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    std::string host_str(host);
    int rc = getaddrinfo(host_str.c_str(), nullptr, &hints, &list);
    if (rc != 0) return Error(resolver_error_text(rc, errno));
    Resolved out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen > sizeof(out.addr)) continue;
        std::memcpy(&out.addr, ai->ai_addr, ai->ai_addrlen);
        out.len = static_cast<socklen_t>(ai->ai_addrlen);
        // The lookup was made without a service name, so the port is filled in here, in network
        // byte order.
        reinterpret_cast<sockaddr_in&>(out.addr).sin_port = htons(port);
        break;
    }
    // The address has been copied into `out` by now, so nothing points into the freed list.
    freeaddrinfo(list);
    if (out.len == 0) return Error("no addresses to send data to");
    return out;
}

}  // namespace

FordPrefect::~FordPrefect() { close_socket(); }

// Taking the descriptor and leaving -1 behind gives it a single owner; otherwise both destructors
// would close the same number.
FordPrefect::FordPrefect(FordPrefect&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      is_server_(other.is_server_),
      peers_(std::move(other.peers_)),
      next_player_id_(other.next_player_id_),
      inbound_(std::move(other.inbound_)),
      outbound_(std::move(other.outbound_)),
      receive_buffer_(std::move(other.receive_buffer_)) {}

FordPrefect& FordPrefect::operator=(FordPrefect&& other) noexcept {
    // Without this test, assigning an object to itself would close its own socket.
    if (this != &other) {
        close_socket();
        fd_ = std::exchange(other.fd_, -1);
        is_server_ = other.is_server_;
        peers_ = std::move(other.peers_);
        next_player_id_ = other.next_player_id_;
        inbound_ = std::move(other.inbound_);
        outbound_ = std::move(other.outbound_);
        receive_buffer_ = std::move(other.receive_buffer_);
    }
    return *this;
}

// Resetting to -1 makes a second call harmless and marks the object as unbound for the other
// methods.
void FordPrefect::close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Builds and configures the new socket in a local variable, so a failure on the way returns an
// error and leaves the current socket and role as they were.
support::Result<uint16_t> FordPrefect::bind(uint16_t port, bool is_server) {
    std::string port_text = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int rc = getaddrinfo("0.0.0.0", port_text.c_str(), &hints, &list);
    if (rc != 0) return Error("bind failed: " + resolver_error_text(rc, errno));

    int fd = -1;
    std::string last_error = "could not resolve to any addresses";
    // Tries the candidates in turn until one binds; if none does, the error of the last attempt is
    // reported.
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        int s = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            last_error = support::os_error_text(errno);
            continue;
        }
        if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
            // The error text is taken before close, which may overwrite errno.
            last_error = support::os_error_text(errno);
            ::close(s);
            continue;
        }
        fd = s;
    }
    freeaddrinfo(list);
    if (fd < 0) return Error("bind failed: " + last_error);

    // Polling reads until recvfrom fails, so a blocking socket would hang the caller once the
    // queue ran dry.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        std::string text = support::os_error_text(errno);
        ::close(fd);
        return Error("set_nonblocking failed: " + text);
    }

    // Asking for port 0 lets the system choose one, so the real number is read back from the
    // socket. If that query fails, the requested port is returned.
    uint16_t bound = port;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        if (local.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
        else if (local.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    }

    // The old socket goes only once the new one is in place.
    close_socket();
    fd_ = fd;
    is_server_ = is_server;
    return bound;
}

// Ids can restart at 1 because the peer table is emptied in the same call, so no old peer still
// holds a low number.
void FordPrefect::unbind() {
    close_socket();
    peers_.clear();
    inbound_.clear();
    outbound_.clear();
    is_server_ = false;
    next_player_id_ = 1;
}

// Adding a known address returns its existing id. Ids are not reused on removal: after unbind, A
// gets 1 and B gets 2, and if A is removed and added again it gets 3. The key is the exact text,
// so two spellings of one host are two peers.
uint32_t FordPrefect::add_peer(std::string_view addr) {
    std::string key(addr);
    if (auto it = peers_.find(key); it != peers_.end()) return it->second.player_id;
    uint32_t id = next_player_id_++;
    peers_.emplace(key, Peer{key, id});
    return id;
}

bool FordPrefect::remove_peer(std::string_view addr) { return peers_.erase(std::string(addr)) != 0; }

bool FordPrefect::has_peer(std::string_view addr) const { return peers_.count(std::string(addr)) != 0; }

void FordPrefect::queue_inbound(NetMessage message) { inbound_.push_back(std::move(message)); }

void FordPrefect::queue_outbound(std::string_view addr, std::span<const uint8_t> data) {
    outbound_.push_back(Outbound{std::string(addr), Bytes(data.begin(), data.end())});
}

void FordPrefect::queue_broadcast(std::span<const uint8_t> data) {
    for (const auto& [addr, peer] : peers_) queue_outbound(peer.addr, data);
}

// Sends what is queued and returns one text per failed message, or an empty list if none failed.
// Without a socket the queue is dropped and a single error stands for the whole of it.
std::vector<std::string> FordPrefect::flush_outbound() {
    std::vector<std::string> errors;
    if (fd_ < 0) {
        if (!outbound_.empty()) {
            outbound_.clear();
            errors.push_back("no socket bound");
        }
        return errors;
    }
    // The queue is emptied before sending, so a message that fails is reported once and not
    // retried by the next flush.
    std::vector<Outbound> messages = std::move(outbound_);
    outbound_.clear();
    for (const auto& m : messages) {
        // The address is looked up again for each message, and the lookup blocks, so a slow host
        // name delays the messages behind it.
        auto target = resolve_send_address(m.addr);
        if (!target) {
            errors.push_back("send_to " + m.addr + ": " + target.error().message());
            continue;
        }
        // On the non-blocking socket a full send buffer also counts as a failure and is reported
        // like the others.
        ssize_t n = ::sendto(fd_, m.data.data(), m.data.size(), 0, reinterpret_cast<const sockaddr*>(&target->addr),
                             target->len);
        if (n < 0) errors.push_back("send_to " + m.addr + ": " + support::os_error_text(errno));
    }
    return errors;
}

std::vector<std::pair<std::string, Bytes>> FordPrefect::poll_inbound() {
    std::vector<std::pair<std::string, Bytes>> out;
    if (fd_ < 0) return out;
    // The buffer is allocated on the first poll and then kept, which also covers an object whose
    // buffer was moved away.
    if (receive_buffer_.size() != kReceiveBufferSize) receive_buffer_.assign(kReceiveBufferSize, 0);
    // The cap bounds the work of one call; datagrams beyond it stay in the socket for the next
    // poll.
    while (out.size() < kMaxDatagramsPerPoll) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd_, receive_buffer_.data(), receive_buffer_.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;  // nothing waiting, or any other error: stop here
        auto sender = address_text(from);
        // A result of 0 is an empty datagram, not an end of stream, so it is kept with empty data.
        // A sender that has no text form is given as an empty string.
        out.emplace_back(sender ? std::move(*sender) : std::string(),
                         Bytes(receive_buffer_.begin(), receive_buffer_.begin() + n));
    }
    return out;
}

NetSnapshot FordPrefect::snapshot() const {
    NetSnapshot s;
    if (fd_ >= 0) {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        // The address is asked from the socket itself, so it shows the port in use even when 0 was
        // requested.
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0) s.bound_addr = address_text(local);
    }
    s.peer_count = peers_.size();
    for (const auto& [addr, peer] : peers_) s.peers.push_back(PeerSnapshot{peer.addr, peer.player_id});
    s.is_server = is_server_;
    s.queued_inbound = inbound_.size();
    s.queued_outbound = outbound_.size();
    return s;
}

// Gives none when nothing failed, so a successful send has no reply. The errors may also concern
// messages queued before this event.
std::optional<EventList> FordPrefect::flush_as_events() {
    auto errors = flush_outbound();
    if (errors.empty()) return std::nullopt;
    EventList out;
    // The payload is the bare error text, with no length in front.
    for (auto& e : errors) out.emplace_back("net:error", Bytes(e.begin(), e.end()));
    return out;
}

std::optional<EventList> FordPrefect::process_event(std::string_view name, std::span<const uint8_t> payload) {
    if (name == "net:bind") {
        auto req = decode_bind_payload(payload);
        if (!req) return std::nullopt;
        auto bound = bind(req->port, req->is_server);
        if (!bound) {
            const std::string& text = bound.error().message();
            return EventList{{"net:error", Bytes(text.begin(), text.end())}};
        }
        return EventList{{"net:bound", encode_bound_payload(*bound)}};
    }
    if (name == "net:unbind") {
        unbind();
        return std::nullopt;
    }
    if (name == "net:connect") {
        auto addr = decode_addr_payload(payload);
        if (!addr) return std::nullopt;
        uint32_t id = add_peer(*addr);
        auto reply = encode_peer_connected_payload(*addr, id);
        if (!reply) return std::nullopt;
        return EventList{{"net:peer_connected", std::move(*reply)}};
    }
    if (name == "net:disconnect") {
        auto addr = decode_addr_payload(payload);
        // Disconnecting an address that is not in the table gets no reply.
        if (!addr || !remove_peer(*addr)) return std::nullopt;
        auto reply = encode_addr_payload(*addr);
        if (!reply) return std::nullopt;
        return EventList{{"net:peer_disconnected", std::move(*reply)}};
    }
    if (name == "net:send") {
        auto req = decode_send_payload(payload);
        if (!req) return std::nullopt;
        // The target need not be a connected peer; the table matters only for broadcasts.
        queue_outbound(req->addr, req->data);
        return flush_as_events();
    }
    if (name == "net:broadcast") {
        // The whole payload is the data, with no address in front. With no peers and nothing
        // queued there is no reply, even when no socket is bound.
        queue_broadcast(payload);
        return flush_as_events();
    }
    if (name == "net:poll") {
        auto received = poll_inbound();
        if (received.empty()) return std::nullopt;
        EventList out;
        // Each datagram becomes its own event, in the order received. Senders are not added to the
        // peer table here.
        for (auto& [sender, data] : received) {
            auto reply = encode_received_payload(sender, data);
            if (reply) out.emplace_back("net:received", std::move(*reply));
        }
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace kq::net
