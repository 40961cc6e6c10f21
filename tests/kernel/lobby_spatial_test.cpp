/*
 * Pins the numbers and texts of the lobby's enums, then the filtering of spatial entries by
 * distance and tag. The spatial tests build short entry lists around the origin and reduce the
 * result to entity ids, so both membership and order are compared. No state is shared between the
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/lobby/types.hpp"
#include "kernel/spatial/nearby.hpp"

using namespace kq;

TEST(LobbyTypes, ErrorTextsAndNumbering) {
    using lobby::LobbyError;
    const std::pair<LobbyError, const char*> table[] = {
        {LobbyError::Full, "lobby is full"},
        {LobbyError::AlreadyJoined, "player already joined"},
        {LobbyError::PlayerNotFound, "player not found"},
        {LobbyError::NotEnoughReady, "not enough ready players to start"},
        {LobbyError::Closed, "lobby is closed"},
    };
    // Counts rows from 0, so Full must be 0 and Closed 4. Inserting or reordering an enumerator
    // breaks this even if its text stays right.
    uint8_t number = 0;
    for (auto [kind, text] : table) {
        EXPECT_EQ(uint8_t(kind), number++);
        EXPECT_EQ(lobby::to_string(kind), text);
    }
}

TEST(LobbyTypes, PlayerRows) {
    using lobby::PlayerState;
    EXPECT_EQ(lobby::make_player_snapshot(3, "Ann", PlayerState::Waiting, true),
              (lobby::PlayerSnapshot{3, "Ann", "waiting", true}));
    // The raw casts tie 1 to "ready" and 2 to "left".
    EXPECT_EQ(lobby::make_player_snapshot(4, "Bo", PlayerState(1), false).status, "ready");
    EXPECT_EQ(lobby::make_player_snapshot(5, "Cy", PlayerState(2), false).status, "left");
    // Compares the whole text, so field order counts and ö must appear unescaped.
    EXPECT_EQ(support::json::dump(lobby::to_json(lobby::make_player_snapshot(4, "Bö", PlayerState::Ready, false))),
              R"({"player_id":4,"display_name":"Bö","status":"ready","is_host":false})");
}

namespace {

std::vector<uint32_t> ids(const std::vector<spatial::SpatialEntry>& entries) {
    std::vector<uint32_t> out;
    for (const auto& e : entries) out.push_back(e.entity_id);
    return out;
}

}  // namespace

TEST(SpatialNearby, RadiusIsInclusiveInSinglePrecision) {
    std::vector<spatial::SpatialEntry> entries = {
        {"a", 1, 3.0f, 4.0f, 0.0f},             // exactly 5 away
        {"a", 2, 3.0f, 4.0f, 0.001f},           // just beyond
        {"a", 3, 0.0f, 0.0f, 0.0f},
        {"a", 4, 0.0f, 0.0f, -5.0f},
        {"a", 5, std::nanf(""), 0.0f, 0.0f},     // not a number: not "greater", so kept
        {"a", 6, 1e30f, 0.0f, 0.0f},            // overflows to infinity: dropped
    };
    // Entry 2 gives 25.000001, more than half a float step above 25, so it rounds up and is
    // dropped.
    EXPECT_EQ(ids(spatial::query_nearby_3d(entries, 0, 0, 0, 5.0f, "")), (std::vector<uint32_t>{1, 3, 4, 5}));
    // The squared distance is formed in float as (dx² + dy²) + dz²: for this entry that
    // gives r2 exactly, while the other order of additions or double precision exceed it.
    std::vector<spatial::SpatialEntry> fine = {{"t", 7, 0x1.539ccp-1f, -0x1.832286p+2f, 0x1.eb3498p+1f}};
    const float r2 = 0x1.9e0e1cp+5f;
    EXPECT_EQ(spatial::filter_nearby(fine, 0, 0, 0, r2, std::nullopt).size(), 1u);
    // One float below r2 must exclude the entry; with the line above, this fixes the computed
    // distance at exactly r2.
    EXPECT_TRUE(spatial::filter_nearby(fine, 0, 0, 0, std::nextafter(r2, 0.0f), std::nullopt).empty());
    EXPECT_TRUE(spatial::query_nearby_3d({}, 0, 0, 0, 100.0f, "").empty());
}

TEST(SpatialNearby, TagsMatchByteForByte) {
    std::vector<spatial::SpatialEntry> entries = {
        {"enemy", 1, 0, 0, 0}, {"Enemy", 2, 0, 0, 0}, {"enemy2", 3, 0, 0, 0}, {"", 4, 0, 0, 0}, {"enemy", 5, 9, 0, 0},
    };
    // Entry 5 has the right tag but lies 9 away, so both conditions must hold.
    auto hits = spatial::query_nearby_3d(entries, 0, 0, 0, 1.0f, "enemy");
    ASSERT_EQ(ids(hits), (std::vector<uint32_t>{1}));
    EXPECT_EQ(hits[0], entries[0]);
    EXPECT_EQ(ids(spatial::query_nearby_3d(entries, 0, 0, 0, 1.0f, "")), (std::vector<uint32_t>{1, 2, 3, 4}));
    // filter_nearby compares any tag it is given and skips the test for nullopt, so one entry
    // passes here where the query above kept four.
    EXPECT_EQ(ids(spatial::filter_nearby(entries, 0, 0, 0, 1.0f, std::string_view(""))), (std::vector<uint32_t>{4}));
}
