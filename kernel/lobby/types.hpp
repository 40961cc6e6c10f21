// Failure kinds of lobby requests and the player rows of a lobby snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace kq::lobby {

// Numbered 0 .. 4 in this order.
enum class LobbyError : uint8_t { Full, AlreadyJoined, PlayerNotFound, NotEnoughReady, Closed };

// The fixed text of a failure kind, which is also the payload of the lobby
// store's error reply.
std::string_view to_string(LobbyError error);

// A player's state in a lobby: 0 waiting, 1 ready, 2 left.
enum class PlayerState : uint8_t { Waiting, Ready, Left };

// "waiting", "ready" or "left".
std::string_view status_text(PlayerState state);

struct PlayerSnapshot {
    uint32_t player_id = 0;
    std::string display_name;
    std::string status;
    bool is_host = false;
    bool operator==(const PlayerSnapshot&) const = default;
};

PlayerSnapshot make_player_snapshot(uint32_t player_id, std::string_view display_name, PlayerState state,
                                    bool is_host);

// The row as the editor shows it: "player_id", "display_name", "status", "is_host".
support::json::OrderedValue to_json(const PlayerSnapshot& row);

}  // namespace kq::lobby
