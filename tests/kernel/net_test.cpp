/*
 * Drives the UDP transport mostly through named events, and also checks the payload codecs and the
 * JSON form of its snapshot. Requests are built as raw bytes by small string helpers, pass through
 * process_event, and come back either as no value or as a list of name and payload pairs compared
 * byte for byte. The socket tests bind to port 0, read the real port from the reply and then talk
 * over loopback, so a bind has to come before an exchange. Datagrams arrive at their own pace, so
 * the tests wait with a deadline.
 */
#include "kernel/net/transport.hpp"

#include <gtest/gtest.h>

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

using kq::net::EventList;
using kq::net::FordPrefect;
using kq::net::NetSnapshot;
using kq::net::PeerSnapshot;
using support::Bytes;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Puts one length byte before the text: "A:1" becomes 03 'A' ':' '1'. The cast keeps just eight
// bits, so the text must be at most 255 bytes long.
std::string named(std::string_view s) { return std::string(1, static_cast<char>(s.size())) + std::string(s); }
// Shifts give the low byte first whatever the byte order of the host, so expected payloads do not
// depend on the machine: 0x1234 becomes 34 12.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Low half first, the narrowing cast dropping the upper 16 bits: 7 becomes 07 00 00 00.
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }

// A plain literal given as payload ends at its first zero byte, so payloads with zeros must come
// in as std::string, as le16 and le32 return them.
std::optional<EventList> send(FordPrefect& t, const char* name, std::string_view payload = {}) {
    Bytes p = B(payload);
    return t.process_event(name, p);
}

// Asks for port 0, which lets the system pick a free port, and returns the port named in the
// reply. 0 means the bind failed, so callers assert on the result before they use it.
uint16_t bind_any(FordPrefect& t, bool server = false) {
    // The flag byte for false is built as a one-character string because "\0" would convert to an
    // empty one. That would leave a 2-byte payload, which gets no reply.
    auto replies = send(t, "net:bind", le16(0) + (server ? "\x01" : std::string(1, '\0')));
    EXPECT_TRUE(replies && replies->size() == 1 && (*replies)[0].first == "net:bound");
    // EXPECT_TRUE records a failure but carries on, so this guard keeps the next line from reading
    // an absent reply.
    if (!replies || replies->empty()) return 0;
    auto port = kq::net::decode_bound_payload((*replies)[0].second);
    return port.value_or(0);
}

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Polls until `want` datagrams arrived or five seconds passed; returns the
// size of each non-empty poll and all events.
struct Polled {
    std::vector<size_t> batches;
    EventList events;
};
// The result can hold fewer events than asked for when time runs out, so callers check the count
// themselves.
Polled poll_until(FordPrefect& t, size_t want) {
    Polled out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.events.size() < want && std::chrono::steady_clock::now() < deadline) {
        if (auto r = send(t, "net:poll")) {
            out.batches.push_back(r->size());
            // A poll's events are appended whole and in order, so the total can pass `want` when
            // the last batch is larger than needed.
            out.events.insert(out.events.end(), r->begin(), r->end());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return out;
}

// Reads one of the kernel's memory counters for the socket; `which` must be an SK_MEMINFO index
// below SK_MEMINFO_VARS. A failed call gives 0, the same as an empty queue.
uint32_t receive_memory(int fd, uint32_t which) {
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0) return 0;
    return mem[which];
}

TEST(NetCodecs, LayoutsAreByteExact) {
    EXPECT_EQ(S(kq::net::encode_bind_payload(0x1234, true)), "\x34\x12\x01");
    // A flag byte of 7 reads as true, and the two bytes after the third are ignored.
    EXPECT_EQ(kq::net::decode_bind_payload(B("\x34\x12\x07zz")), (kq::net::BindRequest{0x1234, true}));
    EXPECT_FALSE(kq::net::decode_bind_payload(B("\x34\x12")));
    EXPECT_EQ(S(kq::net::encode_bound_payload(4242)), le16(4242));
    EXPECT_EQ(kq::net::decode_bound_payload(B(le16(4242))), 4242);
    EXPECT_FALSE(kq::net::decode_bound_payload(B("\x01")));

    EXPECT_EQ(S(*kq::net::encode_send_payload("h:1", B("dat"))), "\x03h:1dat");
    EXPECT_EQ(kq::net::decode_received_payload(B("\x03h:1")), (kq::net::AddressedData{"h:1", {}}));
    // The literal is split after \x03 because 'a' is a hex digit and would otherwise become part
    // of the escape.
    EXPECT_EQ(S(*kq::net::encode_peer_connected_payload("a:1", 7)), "\x03" "a:1" + le32(7));
    EXPECT_EQ(kq::net::decode_peer_connected_payload(B("\x03" "a:1" + le32(7) + "x")),
              (kq::net::PeerConnected{"a:1", 7}));
    // Three of the four id bytes are not enough.
    EXPECT_FALSE(kq::net::decode_peer_connected_payload(B("\x03" "a:1" + le32(7).substr(0, 3))));
    EXPECT_FALSE(kq::net::encode_send_payload(std::string(256, 'h'), {}));  // never a cut length

    EXPECT_EQ(kq::net::decode_addr_payload(B("\x01" "ab")), "a");
    // In turn: no length byte, a length of 2 with one byte behind it, and a length that fits but
    // covers 0xFF, a byte that cannot occur in UTF-8.
    for (std::string bad : {std::string(), std::string("\x02" "a"), std::string("\x01\xff")})
        EXPECT_FALSE(kq::net::decode_addr_payload(B(bad))) << ::testing::PrintToString(bad);
}

TEST(FordPrefect, PeersGetIdsThatAreNeverReusedUntilUnbind) {
    FordPrefect t;
    struct Step {
        const char* request;
        std::string payload;
        const char* reply;  // nullptr: no reply
        std::string reply_payload;
    };
    // The rows run in order on one transport and build on each other. A second connect of A:1
    // returns id 1 again, but after its disconnect it gets 3, since 2 went to B:2. The unbind
    // clears the peers and restarts the ids, so C:3 gets 1.
    const Step steps[] = {
        {"net:connect", named("A:1"), "net:peer_connected", named("A:1") + le32(1)},
        {"net:connect", named("B:2") + "trailing", "net:peer_connected", named("B:2") + le32(2)},
        {"net:connect", named("A:1"), "net:peer_connected", named("A:1") + le32(1)},
        {"net:disconnect", named("A:1"), "net:peer_disconnected", named("A:1")},
        {"net:disconnect", named("A:1"), nullptr, ""},
        {"net:connect", named("A:1"), "net:peer_connected", named("A:1") + le32(3)},
        {"net:connect", "\x03" "A:", nullptr, ""},  // first byte equals the payload length
        {"net:connect", "", nullptr, ""},
        {"net:unbind", "", nullptr, ""},
        {"net:connect", named("C:3"), "net:peer_connected", named("C:3") + le32(1)},
        {"net:frobnicate", named("C:3"), nullptr, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.request) + " " + ::testing::PrintToString(s.payload));
        auto replies = send(t, s.request, s.payload);
        if (!s.reply) {
            EXPECT_FALSE(replies.has_value());
            continue;
        }
        // Stops the test here, since the lines below read the first reply.
        ASSERT_TRUE(replies);
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_EQ((*replies)[0].first, s.reply);
        EXPECT_EQ(S((*replies)[0].second), s.reply_payload);
    }
    EXPECT_TRUE(t.has_peer("C:3"));
    EXPECT_FALSE(t.has_peer("A:1"));
}

TEST(FordPrefect, WithoutASocketSendsFailOnceAndPollIsSilent) {
    FordPrefect t;
    EXPECT_FALSE(send(t, "net:bind", le16(0)).has_value());  // 2 bytes: no reply, no socket
    EXPECT_FALSE(t.is_bound());

    auto replies = send(t, "net:send", named("127.0.0.1:9") + "data");
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ((*replies)[0].first, "net:error");
    EXPECT_EQ(S((*replies)[0].second), "no socket bound");
    // The datagram that could not be sent is dropped and does not wait for a later bind.
    EXPECT_EQ(t.snapshot().queued_outbound, 0u);

    EXPECT_FALSE(send(t, "net:broadcast", "data").has_value());  // no peers: nothing queued
    for (const char* peer : {"a:1", "b:2", "c:3"}) t.add_peer(peer);
    // Three peers mean three datagrams, yet the missing socket is reported once.
    replies = send(t, "net:broadcast", "data");
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(S((*replies)[0].second), "no socket bound");
    EXPECT_FALSE(send(t, "net:poll").has_value());
    EXPECT_FALSE(send(t, "net:send", "\x05" "ab").has_value());  // malformed address
}

TEST(FordPrefect, BindRebindAndAddressInUse) {
    FordPrefect t;
    uint16_t first = bind_any(t, true);
    ASSERT_NE(first, 0);
    NetSnapshot snap = t.snapshot();
    EXPECT_EQ(snap.bound_addr, "0.0.0.0:" + std::to_string(first));
    EXPECT_TRUE(snap.is_server);

    // Binding the port already held fails and keeps the first socket.
    auto replies = send(t, "net:bind", le16(first) + std::string(1, '\0'));
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ((*replies)[0].first, "net:error");
    // rfind with position 0 can match just at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(S((*replies)[0].second).rfind("bind failed: Address already in use", 0), 0u) << S((*replies)[0].second);
    EXPECT_EQ(t.snapshot().bound_addr, "0.0.0.0:" + std::to_string(first));
    EXPECT_TRUE(t.snapshot().is_server);

    // A free port replaces the socket: the first port is free again.
    uint16_t second = bind_any(t, false);
    ASSERT_NE(second, 0);
    // The old socket is still open while the new one binds, as the failed bind above shows, so the
    // system cannot hand out the same port twice.
    EXPECT_NE(second, first);
    EXPECT_FALSE(t.snapshot().is_server);
    FordPrefect other;
    auto rebound = other.bind(first, false);
    ASSERT_TRUE(rebound.ok()) << rebound.error().message();
    EXPECT_EQ(*rebound, first);

    t.unbind();
    EXPECT_FALSE(t.snapshot().bound_addr.has_value());
}

TEST(FordPrefect, TwoTransportsExchangeDatagramsOnLoopback) {
    FordPrefect a, b;
    uint16_t pa = bind_any(a, true), pb = bind_any(b);
    ASSERT_TRUE(pa && pb);

    // No value means success here: the datagram went out within the event and there was no error
    // to report.
    EXPECT_FALSE(send(b, "net:send", named(loopback(pa)) + "hello").has_value());
    EXPECT_FALSE(send(b, "net:send", named(loopback(pa))).has_value());  // an empty datagram
    auto got = poll_until(a, 2);
    ASSERT_EQ(got.events.size(), 2u);
    for (const auto& e : got.events) EXPECT_EQ(e.first, "net:received");
    EXPECT_EQ(S(got.events[0].second), named(loopback(pb)) + "hello");
    EXPECT_EQ(S(got.events[1].second), named(loopback(pb)));

    // The server answers every known peer; datagrams from strangers arrive too.
    a.add_peer(loopback(pb));
    EXPECT_FALSE(send(a, "net:broadcast", "tick").has_value());
    got = poll_until(b, 1);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(S(got.events[0].second), named(loopback(pa)) + "tick");
    EXPECT_EQ(a.snapshot().queued_outbound, 0u);
}

TEST(FordPrefect, SendErrorsNameTheAddressAndDoNotStopTheQueue) {
    FordPrefect a, b;
    uint16_t pa = bind_any(a), pb = bind_any(b);
    ASSERT_TRUE(pa && pb);
    a.queue_outbound("127.0.0.1", B("no port"));
    a.queue_outbound("127.0.0.1:99999", B("bad port"));
    // The explicit length 16 (9 for the address, 1 for the zero byte, 6 for the rest) keeps the
    // zero byte in the string. The address must be refused as a whole and not read up to that
    // byte.
    a.queue_outbound(std::string("127.0.0.1\0.evil:", 16) + std::to_string(pb), B("nul"));
    a.queue_outbound(loopback(pb), B("good"));
    // Returns one message for each datagram that failed, in queue order. The fourth entry is valid
    // and must still go out after three failures.
    auto errors = a.flush_outbound();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].rfind("send_to 127.0.0.1: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("send_to 127.0.0.1:99999: ", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2].rfind(std::string("send_to 127.0.0.1\0.evil:", 24), 0), 0u);
    auto got = poll_until(b, 1);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(S(got.events[0].second), named(loopback(pa)) + "good");

    auto replies = send(a, "net:send", named("127.0.0.1") + "x");
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ((*replies)[0].first, "net:error");
    EXPECT_EQ(S((*replies)[0].second).rfind("send_to 127.0.0.1: ", 0), 0u);
}

TEST(FordPrefect, OnePollReadsAtMost256Datagrams) {
    FordPrefect receiver, sender;
    uint16_t pr = bind_any(receiver), ps = bind_any(sender);
    ASSERT_TRUE(pr && ps);
    int fd = receiver.native_handle();
    // Asks for 1 MiB so that 300 datagrams can wait at once. The kernel may grant less, which is
    // why the drop counter is checked further down.
    int size = 1 << 20;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);

    // Learn what one datagram costs in the receive queue, then wait until
    // all 300 are queued before the first poll.
    sender.queue_outbound(loopback(pr), B("datagram"));
    ASSERT_TRUE(sender.flush_outbound().empty());
    uint32_t unit = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((unit = receive_memory(fd, SK_MEMINFO_RMEM_ALLOC)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(unit, 0u);
    // Takes the probe datagram out again, so that the queue is empty before the 300 are counted.
    ASSERT_EQ(poll_until(receiver, 1).events.size(), 1u);

    // The payload is the same as the probe's, so each datagram should cost `unit` again and 300 *
    // unit marks the full queue.
    for (int i = 0; i < 300; ++i) sender.queue_outbound(loopback(pr), B("datagram"));
    ASSERT_TRUE(sender.flush_outbound().empty());
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (receive_memory(fd, SK_MEMINFO_RMEM_ALLOC) < 300 * unit && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(receive_memory(fd, SK_MEMINFO_DROPS), 0u);
    ASSERT_GE(receive_memory(fd, SK_MEMINFO_RMEM_ALLOC), 300 * unit);

    auto first = send(receiver, "net:poll");
    ASSERT_TRUE(first);
    // The limit leaves 300 - 256 = 44 for the second poll, and the third finds nothing and gives
    // no reply.
    EXPECT_EQ(first->size(), 256u);
    auto second = send(receiver, "net:poll");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 44u);
    EXPECT_FALSE(send(receiver, "net:poll").has_value());
}

TEST(NetSnapshotJson, WritesFieldOrderAndReadsBack) {
    NetSnapshot s{"0.0.0.0:5000", 2, {{"a:1", 1}, {"b:2", 2}}, true, 3, 0};
    EXPECT_EQ(support::json::dump(kq::net::to_json(s)),
              R"({"bound_addr":"0.0.0.0:5000","peer_count":2,"peers":[{"addr":"a:1","player_id":1},)"
              R"({"addr":"b:2","player_id":2}],"is_server":true,"queued_inbound":3,"queued_outbound":0})");
    auto back = kq::net::net_snapshot_from_json(*support::json::parse(support::json::dump(kq::net::to_json(s))));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, s);

    // An unbound transport writes its address as null, and a missing key reads back as the same
    // state. The last check shows that the other fields cannot all be left out.
    NetSnapshot unbound;
    EXPECT_EQ(support::json::dump(kq::net::to_json(unbound)),
              R"({"bound_addr":null,"peer_count":0,"peers":[],"is_server":false,"queued_inbound":0,"queued_outbound":0})");
    auto missing_addr = kq::net::net_snapshot_from_json(*support::json::parse(
        R"({"peer_count":0,"peers":[],"is_server":false,"queued_inbound":0,"queued_outbound":0})"));
    ASSERT_TRUE(missing_addr.ok());
    EXPECT_EQ(*missing_addr, unbound);
    EXPECT_FALSE(kq::net::net_snapshot_from_json(*support::json::parse(R"({"peer_count":0})")).ok());
}

TEST(FordPrefect, UnbindDropsQueuesAndPeers) {
    FordPrefect t;
    ASSERT_NE(bind_any(t, true), 0);
    t.add_peer("x:1");
    // Goes straight into the inbound queue, so no second transport is needed to have something
    // waiting there.
    t.queue_inbound({"x:1", B("in"), 77});
    NetSnapshot s = t.snapshot();
    EXPECT_EQ(s.peer_count, 1u);
    EXPECT_EQ(s.peers, (std::vector<PeerSnapshot>{{"x:1", 1}}));
    EXPECT_EQ(s.queued_inbound, 1u);
    EXPECT_FALSE(send(t, "net:unbind").has_value());
    // Compares every field with a default snapshot, so the address and the server flag must be
    // reset along with peers and queues.
    EXPECT_EQ(t.snapshot(), NetSnapshot{});
}

}  // namespace
