/*
 * Drives a LobbyManager through joins, ready changes, starts, leaves and closing, mostly by
 * sending encoded requests to process_event. A helper turns the replies into readable lines, so
 * one comparison checks their names, contents and order. Within a test the steps build on each
 * other: ids, ready flags and lobby state carry over from earlier requests, so moving a line
 * changes later expectations. The last test covers malformed payloads and event names the lobby
 * does not handle.
 */
#include <gtest/gtest.h>

#include "kernel/lobby/matchmaking.hpp"
#include "kernel/lobby/state.hpp"

using namespace kq::lobby;

namespace {

// Dereferences the encoder's result unchecked, so both strings must be encodable; a 256-byte name,
// for one, is not.
support::Bytes join_payload(std::string_view name, std::string_view key) { return *encode_join_payload(name, key); }
support::Bytes u32(uint32_t v) { return support::ByteWriter().u32(v).take(); }
std::string text(const support::Bytes& b) { return std::string(b.begin(), b.end()); }

// The replies of one request as (name, payload as text or the u32 it holds).
std::vector<std::string> replies(LobbyManager& lobby, std::string_view name, const support::Bytes& payload) {
    // An empty result means the event name was not recognised. ASSERT cannot be used in a function
    // that returns a value, hence EXPECT and the early return below.
    auto out = lobby.process_event(name, payload);
    EXPECT_TRUE(out) << name;
    std::vector<std::string> list;
    if (!out) return list;
    for (const auto& [event, bytes] : *out) {
        // Errors are tested before the size, since an error text of four bytes would otherwise be
        // printed as a number.
        if (event == "lobby:error") list.push_back(event + " " + text(bytes));
        else if (bytes.size() == 4) list.push_back(event + " " + std::to_string(*support::ByteReader(bytes).u32()));
        else if (event == "lobby:status_changed") {
            // This payload is longer than four bytes, an id and a flag, so it gets past the size
            // test above.
            auto s = decode_status_changed_payload(bytes);
            list.push_back(event + " " + std::to_string(s->first) + " " + std::to_string(s->second));
        } else list.push_back(event + (bytes.empty() ? "" : " ?"));
    }
    return list;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(LobbyManager, JoinsKeysAndCapacity) {
    // The values are the player limit, the ready players needed to start, and whether to start
    // automatically.
    LobbyManager lobby(LobbyConfig{2, 2, false});
    EXPECT_EQ(replies(lobby, "lobby:join", join_payload("Ann", "k1")), (Lines{"lobby:joined 1"}));
    // Identity is the key, not the name: "k1" is refused under a new name, while a second "Ann"
    // with "k2" gets in.
    EXPECT_EQ(replies(lobby, "lobby:join", join_payload("Bob", "k1")), (Lines{"lobby:error player already joined"}));
    EXPECT_EQ(replies(lobby, "lobby:join", join_payload("Ann", "k2")), (Lines{"lobby:joined 2"}));
    EXPECT_TRUE(lobby.is_full());
    EXPECT_EQ(replies(lobby, "lobby:join", join_payload("Cid", "k3")), (Lines{"lobby:error lobby is full"}));
    // Leaving frees a place at once, so Cid, refused a moment ago, can join.
    EXPECT_EQ(replies(lobby, "lobby:leave", u32(1)), (Lines{"lobby:left 1"}));
    EXPECT_EQ(replies(lobby, "lobby:join", join_payload("Cid", "k3")), (Lines{"lobby:joined 3"}));  // ids are not reused
    EXPECT_EQ(replies(lobby, "lobby:leave", u32(1)), (Lines{"lobby:error player not found"}));
    // Three bytes cannot hold a u32 id, so this fails at decoding, before any player is looked up.
    EXPECT_EQ(replies(lobby, "lobby:leave", support::Bytes{1, 0, 0}), (Lines{"lobby:error invalid leave payload"}));
    EXPECT_EQ(replies(lobby, "lobby:leave", u32(9)), (Lines{"lobby:error player not found"}));
    // The key of a player who left may join again.
    EXPECT_EQ(replies(lobby, "lobby:leave", u32(2)), (Lines{"lobby:left 2"}));
    EXPECT_EQ(replies(lobby, "lobby:join", join_payload("Ann again", "k1")), (Lines{"lobby:joined 4"}));

    // Players who left keep their rows: four rows are listed while player_count is 2.
    LobbySnapshot s = lobby.snapshot();
    EXPECT_EQ(s.state, "open");
    EXPECT_EQ(s.player_count, 2u);
    ASSERT_EQ(s.players.size(), 4u);
    // The host mark also survives leaving. Player 4 is not host because player 3 was still present
    // when it joined.
    EXPECT_EQ(s.players[0], (PlayerSnapshot{1, "Ann", "left", true}));
    EXPECT_EQ(s.players[1], (PlayerSnapshot{2, "Ann", "left", false}));
    EXPECT_EQ(s.players[3], (PlayerSnapshot{4, "Ann again", "waiting", false}));
    EXPECT_EQ(s.max_players, 2u);
    // Two ready players are needed and both remaining ones are still waiting.
    EXPECT_FALSE(s.can_start);
}

TEST(LobbyManager, HostIsWhoeverFindsTheLobbyEmpty) {
    LobbyManager lobby(LobbyConfig{8, 1, false});
    uint32_t a = std::get<uint32_t>(lobby.join("a", "A"));
    uint32_t b = std::get<uint32_t>(lobby.join("b", "B"));
    EXPECT_TRUE(lobby.players().at(a).is_host);
    EXPECT_FALSE(lobby.players().at(b).is_host);
    lobby.leave(a);
    EXPECT_FALSE(lobby.players().at(b).is_host);  // never reassigned
    lobby.leave(b);
    // Rows of departed players do not count as presence, so the third join finds the lobby empty.
    uint32_t c = std::get<uint32_t>(lobby.join("c", "C"));
    EXPECT_TRUE(lobby.players().at(c).is_host);
}

TEST(LobbyManager, ReadyStartAndClose) {
    LobbyManager lobby(LobbyConfig{4, 2, true});
    lobby.join("k1", "one");
    lobby.join("k2", "two");
    EXPECT_EQ(replies(lobby, "lobby:ready", encode_ready_payload(1, true)), (Lines{"lobby:status_changed 1 1"}));
    // The flag follows the four id bytes, so writing index 4 changes nothing else.
    support::Bytes seven = encode_ready_payload(2, true);
    seven[4] = 7;  // any non-zero flag is ready, echoed as 1
    // The status change is reported before the start it causes.
    EXPECT_EQ(replies(lobby, "lobby:ready", seven), (Lines{"lobby:status_changed 2 1", "lobby:starting 2"}));
    EXPECT_EQ(lobby.state(), LobbyState::InGame);
    EXPECT_EQ(lobby.snapshot().state, "in_game");
    // Four bytes hold the id but no flag.
    EXPECT_EQ(replies(lobby, "lobby:ready", support::Bytes{1, 0, 0, 0}), (Lines{"lobby:error invalid ready payload"}));
    EXPECT_EQ(replies(lobby, "lobby:ready", encode_ready_payload(5, true)), (Lines{"lobby:error player not found"}));
    // Joins are still taken in game, and a started lobby may start again.
    EXPECT_EQ(replies(lobby, "lobby:join", join_payload("three", "k3")), (Lines{"lobby:joined 3"}));
    // The number counts players present, not ready ones: player 3 is still waiting. Two ready
    // players satisfy an explicit start, without everyone having to be ready.
    EXPECT_EQ(replies(lobby, "lobby:start", {}), (Lines{"lobby:starting 3"}));
    EXPECT_EQ(replies(lobby, "lobby:ready", encode_ready_payload(1, false)), (Lines{"lobby:status_changed 1 0"}));

    // The stray payload byte is ignored.
    EXPECT_EQ(replies(lobby, "lobby:close", support::Bytes{9}), (Lines{"lobby:closed"}));
    // Player 1 is no longer ready, so too few are ready as well; the closed state is reported
    // first.
    EXPECT_EQ(replies(lobby, "lobby:start", {}), (Lines{"lobby:error lobby is closed"}));
    EXPECT_EQ(replies(lobby, "lobby:join", join_payload("four", "k4")), (Lines{"lobby:error lobby is closed"}));
    // A ready change in a closed lobby: the auto-start fails silently.
    EXPECT_EQ(replies(lobby, "lobby:ready", encode_ready_payload(1, true)), (Lines{"lobby:status_changed 1 1"}));
    EXPECT_EQ(lobby.snapshot().state, "closed");

    // A waiting player blocks the auto-start; one who left does not.
    LobbyManager wait(LobbyConfig{4, 1, true});
    wait.join("a", "A");
    wait.join("b", "B");
    wait.join("c", "C");
    wait.leave(3);
    // One ready player meets the minimum of 1, but player 2 is still waiting, so no start follows.
    EXPECT_EQ(replies(wait, "lobby:ready", encode_ready_payload(1, true)), (Lines{"lobby:status_changed 1 1"}));
    EXPECT_EQ(replies(wait, "lobby:ready", encode_ready_payload(2, true)), (Lines{"lobby:status_changed 2 1", "lobby:starting 2"}));

    LobbyManager few(LobbyConfig{4, 2, false});
    few.join("a", "A");
    few.set_ready(1, true);
    EXPECT_EQ(replies(few, "lobby:start", {}), (Lines{"lobby:error not enough ready players to start"}));
    // A refused start leaves the state untouched.
    EXPECT_EQ(few.state(), LobbyState::Open);

    LobbyManager empty(LobbyConfig{4, 0, false});
    // With a minimum of 0 even a lobby without players starts.
    EXPECT_EQ(replies(empty, "lobby:start", {}), (Lines{"lobby:starting 0"}));
}

TEST(LobbyManager, PayloadsAndNames) {
    LobbyManager lobby(LobbyConfig{4, 2, false});
    // A join payload is a length byte and the name, then a length byte and the key.
    const support::Bytes bad[] = {
        {},
        {0},                    // the second length byte is missing
        {2, 'a'},               // the name runs past the end
        {1, 'a', 3, 'k', 'e'},  // the key runs past the end
        {1, 0xFF, 1, 'k'},      // not UTF-8
        {1, 'a', 1, 0xC3},
    };
    for (const auto& p : bad) EXPECT_EQ(replies(lobby, "lobby:join", p), (Lines{"lobby:error invalid join payload"}));
    // The length 0 is valid, and the trailing 0xEE is not checked as UTF-8.
    support::Bytes empty_name{0, 1, 'k', 0xEE};  // an empty display name; bytes after the key ignored
    // Id 1 shows that the rejected payloads above used up no ids.
    EXPECT_EQ(replies(lobby, "lobby:join", empty_name), (Lines{"lobby:joined 1"}));
    EXPECT_EQ(decode_join_payload(join_payload("Zoë", "key")), (JoinRequest{"Zoë", "key"}));
    // One length byte can express at most 255.
    EXPECT_FALSE(encode_join_payload(std::string(256, 'n'), "k"));
    EXPECT_EQ(decode_ready_payload(encode_ready_payload(7, true)), (std::pair<uint32_t, bool>{7, true}));

    // Names are matched whole and by case. Unknown ones, including the lobby's own reply names,
    // give no result at all rather than a lobby:error reply.
    for (const char* name : {"Lobby:join", "lobby:joinx", "lobby:joined", "lobby:error", "lobby:"})
        EXPECT_FALSE(lobby.process_event(name, join_payload("x", "y"))) << name;
}
