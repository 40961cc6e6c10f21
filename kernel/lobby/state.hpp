// The lobby store: one multiplayer lobby of a running game (who has joined,
// who is ready, whether the game may start, whether the lobby is closed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/lobby/types.hpp"
#include "support/bytes.hpp"

namespace kq::lobby {

struct LobbyConfig {
    size_t max_players = 0;   // players who have left do not count
    size_t min_to_start = 0;  // ready players needed to start
    bool auto_start = false;  // a ready change that leaves everyone present ready starts the game
    bool operator==(const LobbyConfig&) const = default;
};

// 0 open, 1 starting (only inside a start), 2 in_game, 3 closed.
enum class LobbyState : uint8_t { Open, Starting, InGame, Closed };
std::string_view state_text(LobbyState state);  // "open", "starting", "in_game", "closed"

struct LobbyPlayer {
    std::string player_key;  // unique among players who have not left; never shown
    std::string display_name;
    uint32_t player_id = 0;
    bool is_host = false;  // nobody else present at the join; never reassigned
    PlayerState status = PlayerState::Waiting;
    bool operator==(const LobbyPlayer&) const = default;
};

struct LobbySnapshot {
    std::string state;
    std::vector<PlayerSnapshot> players;  // every record, departed ones too, by player id
    size_t player_count = 0;              // players who have not left
    size_t ready_count = 0;
    size_t max_players = 0;
    size_t min_to_start = 0;
    bool can_start = false;
    bool operator==(const LobbySnapshot&) const = default;
};

template <typename T>
using LobbyResult = std::variant<T, LobbyError>;

using ReplyEvent = std::pair<std::string, support::Bytes>;

class LobbyManager {
public:
    explicit LobbyManager(LobbyConfig config) : config_(config) {}

    LobbyResult<uint32_t> join(std::string_view player_key, std::string_view display_name);
    bool leave(uint32_t player_id);
    bool set_ready(uint32_t player_id, bool ready);
    // The ids of the players present (map order), or why the start failed.
    LobbyResult<std::vector<uint32_t>> start_game();

    size_t player_count() const;
    size_t ready_count() const;
    bool is_full() const { return player_count() >= config_.max_players; }
    bool can_start() const { return ready_count() >= config_.min_to_start; }
    LobbyState state() const { return state_; }
    const std::unordered_map<uint32_t, LobbyPlayer>& players() const { return players_; }
    LobbySnapshot snapshot() const;

    // "lobby:join", "lobby:leave", "lobby:ready", "lobby:start" and
    // "lobby:close"; every one of them is answered (failures with
    // "lobby:error" and a text). Other names give nothing.
    std::optional<std::vector<ReplyEvent>> process_event(std::string_view name, std::span<const uint8_t> payload);

private:
    LobbyConfig config_;
    std::unordered_map<uint32_t, LobbyPlayer> players_;
    uint32_t next_id_ = 1;
    LobbyState state_ = LobbyState::Open;
};

// A PlayerSnapshot for every player record, departed players included, in
// the map's order.
std::vector<PlayerSnapshot> lobby_player_snapshots(const LobbyManager& lobby);

}  // namespace kq::lobby
