/*
 * Runs the lobby: process_event decodes a named request, calls the matching operation and turns
 * its outcome into reply events. Players are kept in one map by id, and leaving only changes a
 * record's status, so counting, joining and starting each have to skip the departed. The counts
 * are recomputed from the map on each call and cannot drift from it. Once the state is Closed no
 * operation here changes it again.
 */
#include "kernel/lobby/state.hpp"

#include <algorithm>

#include "kernel/lobby/matchmaking.hpp"

namespace kq::lobby {

std::string_view state_text(LobbyState state) {
    switch (state) {
        case LobbyState::Open: return "open";
        case LobbyState::Starting: return "starting";
        case LobbyState::InGame: return "in_game";
        case LobbyState::Closed: return "closed";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "open";
}

size_t LobbyManager::player_count() const {
    size_t n = 0;
    for (const auto& [id, p] : players_) n += p.status != PlayerState::Left;
    return n;
}

size_t LobbyManager::ready_count() const {
    size_t n = 0;
    for (const auto& [id, p] : players_) n += p.status == PlayerState::Ready;
    return n;
}

// Only Closed is refused by state, so players can also join while a game is running. The duplicate
// check comes before the capacity check: a player already present in a full lobby gets
// AlreadyJoined, not Full.
LobbyResult<uint32_t> LobbyManager::join(std::string_view player_key, std::string_view display_name) {
    if (state_ == LobbyState::Closed) return LobbyError::Closed;
    // Departed records are passed over, so the same key can join again; it then gets a new id and
    // a second record.
    for (const auto& [id, p] : players_)
        if (p.status != PlayerState::Left && p.player_key == player_key) return LobbyError::AlreadyJoined;
    // Counted before the insertion, because zero here is what makes the newcomer host. If everyone
    // leaves, the next to join becomes host too, while the old record keeps its own flag.
    const size_t present = player_count();
    if (present >= config_.max_players) return LobbyError::Full;
    const uint32_t id = next_id_++;
    players_.emplace(id, LobbyPlayer{std::string(player_key), std::string(display_name), id, present == 0,
                                     PlayerState::Waiting});
    return id;
}

bool LobbyManager::leave(uint32_t player_id) {
    auto it = players_.find(player_id);
    // A second leave for the same id reports failure, as for an unknown id.
    if (it == players_.end() || it->second.status == PlayerState::Left) return false;
    it->second.status = PlayerState::Left;
    return true;
}

bool LobbyManager::set_ready(uint32_t player_id, bool ready) {
    auto it = players_.find(player_id);
    if (it == players_.end() || it->second.status == PlayerState::Left) return false;
    it->second.status = ready ? PlayerState::Ready : PlayerState::Waiting;
    return true;
}

LobbyResult<std::vector<uint32_t>> LobbyManager::start_game() {
    if (state_ == LobbyState::Closed) return LobbyError::Closed;
    // Counts ready players only. With min_to_start 0 even an empty lobby passes.
    if (ready_count() < config_.min_to_start) return LobbyError::NotEnoughReady;
    state_ = LobbyState::Starting;
    std::vector<uint32_t> ids;
    // Players still waiting are included: with min_to_start 2, two ready and one waiting give
    // three ids.
    for (const auto& [id, p] : players_)
        if (p.status != PlayerState::Left) ids.push_back(id);
    state_ = LobbyState::InGame;
    return ids;
}

std::vector<PlayerSnapshot> lobby_player_snapshots(const LobbyManager& lobby) {
    std::vector<PlayerSnapshot> out;
    out.reserve(lobby.players().size());
    for (const auto& [id, p] : lobby.players())
        out.push_back(make_player_snapshot(p.player_id, p.display_name, p.status, p.is_host));
    return out;
}

LobbySnapshot LobbyManager::snapshot() const {
    LobbySnapshot s;
    s.state = std::string(state_text(state_));
    s.players = lobby_player_snapshots(*this);
    // The map has no defined order; sorting by id, which grows with each join, gives a stable list
    // in join order.
    std::sort(s.players.begin(), s.players.end(),
              [](const PlayerSnapshot& a, const PlayerSnapshot& b) { return a.player_id < b.player_id; });
    s.player_count = player_count();
    s.ready_count = ready_count();
    s.max_players = config_.max_players;
    s.min_to_start = config_.min_to_start;
    // Looks at the ready count alone, so it can be true in a closed lobby, where start_game still
    // fails.
    s.can_start = can_start();
    return s;
}

namespace {

support::Bytes u32_bytes(uint32_t v) { return support::ByteWriter().u32(v).take(); }

ReplyEvent error_reply(std::string_view text) {
    // The payload is the bare text, with neither length prefix nor terminator.
    return ReplyEvent{"lobby:error", support::Bytes(text.begin(), text.end())};
}

}  // namespace

std::optional<std::vector<ReplyEvent>> LobbyManager::process_event(std::string_view name,
                                                                   std::span<const uint8_t> payload) {
    std::vector<ReplyEvent> replies;
    if (name == "lobby:join") {
        auto request = decode_join_payload(payload);
        if (!request) {
            replies.push_back(error_reply("invalid join payload"));
        } else {
            auto joined = join(request->player_key, request->display_name);
            if (auto* id = std::get_if<uint32_t>(&joined)) replies.emplace_back("lobby:joined", u32_bytes(*id));
            else replies.push_back(error_reply(to_string(std::get<LobbyError>(joined))));
        }
    } else if (name == "lobby:leave") {
        auto id = support::ByteReader(payload).u32();
        if (!id) replies.push_back(error_reply("invalid leave payload"));
        else if (leave(*id)) replies.emplace_back("lobby:left", u32_bytes(*id));
        else replies.push_back(error_reply(to_string(LobbyError::PlayerNotFound)));
    } else if (name == "lobby:ready") {
        auto request = decode_ready_payload(payload);
        if (!request) {
            replies.push_back(error_reply("invalid ready payload"));
        } else if (!set_ready(request->first, request->second)) {
            replies.push_back(error_reply(to_string(LobbyError::PlayerNotFound)));
        } else {
            replies.emplace_back("lobby:status_changed", encode_ready_payload(request->first, request->second));
            // Evaluated after set_ready has stored the change. Departed players are not Waiting
            // and so do not hold up the start. With min_to_start 2 and three present, the second
            // ready leaves one waiting and nothing starts; the third starts the game.
            bool anyone_waiting = std::any_of(players_.begin(), players_.end(),
                                              [](const auto& e) { return e.second.status == PlayerState::Waiting; });
            if (config_.auto_start && can_start() && !anyone_waiting) {
                auto started = start_game();
                // A failed automatic start, as in a closed lobby, adds no error; the status reply
                // stands alone.
                if (auto* ids = std::get_if<std::vector<uint32_t>>(&started))
                    replies.emplace_back("lobby:starting", u32_bytes(static_cast<uint32_t>(ids->size())));
            }
        }
    } else if (name == "lobby:start") {
        auto started = start_game();
        if (auto* ids = std::get_if<std::vector<uint32_t>>(&started))
            replies.emplace_back("lobby:starting", u32_bytes(static_cast<uint32_t>(ids->size())));
        else replies.push_back(error_reply(to_string(std::get<LobbyError>(started))));
    } else if (name == "lobby:close") {
        state_ = LobbyState::Closed;
        replies.emplace_back("lobby:closed", support::Bytes{});
    } else {
        // Nothing means the name is not a lobby request, which differs from an answered failure.
        return std::nullopt;
    }
    return replies;
}

}  // namespace kq::lobby
