/*
 * Gives lobby enum values their fixed texts and builds player rows from them. A row holds its
 * status as text taken when it is made, so a later change of the player's state does not reach it,
 * and to_json copies the finished row without consulting the lobby.
 */
#include "kernel/lobby/types.hpp"

namespace kq::lobby {

std::string_view to_string(LobbyError error) {
    switch (error) {
        case LobbyError::Full: return "lobby is full";
        case LobbyError::AlreadyJoined: return "player already joined";
        case LobbyError::PlayerNotFound: return "player not found";
        case LobbyError::NotEnoughReady: return "not enough ready players to start";
        case LobbyError::Closed: return "lobby is closed";
    }
    // Covers values outside the enumerators; the views returned here refer to string literals and
    // stay valid.
    return "lobby is closed";
}

std::string_view status_text(PlayerState state) {
    switch (state) {
        case PlayerState::Waiting: return "waiting";
        case PlayerState::Ready: return "ready";
        case PlayerState::Left: return "left";
    }
    return "waiting";
}

PlayerSnapshot make_player_snapshot(uint32_t player_id, std::string_view display_name, PlayerState state,
                                    bool is_host) {
    // The name is copied, so the row does not depend on the caller's text staying alive.
    return PlayerSnapshot{player_id, std::string(display_name), std::string(status_text(state)), is_host};
}

support::json::OrderedValue to_json(const PlayerSnapshot& row) {
    support::json::OrderedValue v = support::json::OrderedValue::object();
    v["player_id"] = row.player_id;
    v["display_name"] = row.display_name;
    v["status"] = row.status;
    v["is_host"] = row.is_host;
    return v;
}

}  // namespace kq::lobby
