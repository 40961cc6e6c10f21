#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/spatial/index.hpp"

using namespace kq::spatial;

namespace {

std::vector<uint32_t> ids(const std::vector<SpatialEntry>& entries) {
    std::vector<uint32_t> out;
    for (const auto& e : entries) out.push_back(e.entity_id);
    return out;
}

}  // namespace

TEST(SpatialIndex, QueriesInIndexOrderInclusive) {
    SpatialIndex idx;
    idx.set_position(2, 3, 4, 12, "enemy");
    idx.set_position(1, 0, 0, 0, "Enemy");
    // 2D ignores z: entity 2 is exactly 5 away and found; 3D needs radius 13.
    EXPECT_EQ(ids(idx.query_nearby_2d(0, 0, 5)), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(ids(idx.query_nearby_3d(0, 0, 0, 5)), (std::vector<uint32_t>{1}));
    EXPECT_EQ(ids(idx.query_nearby_3d(0, 0, 0, 13)), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(ids(idx.query_nearby_3d(0, 0, 0, 13, "enemy")), (std::vector<uint32_t>{2}));
    EXPECT_EQ(ids(idx.query_nearby_2d(0, 0, 5, "")), (std::vector<uint32_t>{2, 1}));
    EXPECT_TRUE(idx.query_nearby_2d(0, 0, 5, "enem").empty());
    EXPECT_TRUE(idx.query_nearby_2d(100, 100, 5).empty());

    // NaN excludes nothing: neither as a radius nor as a position.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(idx.query_nearby_2d(100, 100, nan).size(), 2u);
    idx.set_position(3, nan, 0, 0, "");
    EXPECT_EQ(ids(idx.query_nearby_3d(100, 100, 100, 1)), (std::vector<uint32_t>{3}));

    // Moving keeps the place and replaces the tag; the result is a copy.
    idx.set_position(2, 1, 1, 1, "ally");
    auto all = idx.all_entries();
    EXPECT_EQ(all[0], (SpatialEntry{"ally", 2, 1, 1, 1}));
    auto snap = idx.snapshot();
    ASSERT_EQ(snap.size(), 3u);
    EXPECT_EQ(snap[0], (SpatialEntrySnapshot{2, 1, 1, 1, "ally"}));

    // Clearing closes up the order; moving afterwards still finds the right entry.
    idx.clear_position(2);
    idx.clear_position(2);
    EXPECT_EQ(ids(idx.all_entries()), (std::vector<uint32_t>{1, 3}));
    idx.set_position(3, 9, 9, 9, "x");
    idx.set_position(4, 0, 0, 0, "");
    EXPECT_EQ(idx.all_entries()[1], (SpatialEntry{"x", 3, 9, 9, 9}));
    EXPECT_EQ(ids(idx.all_entries()), (std::vector<uint32_t>{1, 3, 4}));
}

TEST(SpatialIndex, ThreeDimensionalQueryIsTheSharedFilter) {
    SpatialIndex idx;
    std::vector<SpatialEntry> list;
    uint32_t seed = 1;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1 << 24) * 20.0f - 10.0f;
    };
    for (uint32_t i = 0; i < 300; ++i) {
        SpatialEntry e{i % 3 ? "a" : "b", i, next(), next(), next()};
        idx.set_position(e.entity_id, e.x, e.y, e.z, e.tag);
        list.push_back(e);
    }
    for (int q = 0; q < 50; ++q) {
        float x = next(), y = next(), z = next(), r = std::fabs(next());
        EXPECT_EQ(idx.query_nearby_3d(x, y, z, r), query_nearby_3d(list, x, y, z, r, ""));
        EXPECT_EQ(idx.query_nearby_3d(x, y, z, r, "b"), query_nearby_3d(list, x, y, z, r, "b"));
    }
}

TEST(SpatialCodecs, LayoutsAndLengths) {
    auto set = encode_set_position_payload(7, 1.5f, -2, 3, "enemy");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->size(), 17u + 5u);
    EXPECT_EQ(decode_set_position_payload(*set), (SetPosition{7, 1.5f, -2, 3, "enemy"}));
    support::Bytes longer = *set;
    longer.push_back(0xFF);  // bytes after the tag are ignored
    EXPECT_TRUE(decode_set_position_payload(longer));
    EXPECT_FALSE(decode_set_position_payload(support::Bytes(16, 0)));
    support::Bytes claims_more = *set;
    claims_more.pop_back();
    EXPECT_FALSE(decode_set_position_payload(claims_more));
    support::Bytes bad_tag = *set;
    bad_tag[17] = 0xC3;
    bad_tag[18] = 0x28;
    EXPECT_FALSE(decode_set_position_payload(bad_tag));
    EXPECT_FALSE(encode_set_position_payload(1, 0, 0, 0, std::string(256, 't')));
    EXPECT_TRUE(encode_set_position_payload(1, 0, 0, 0, std::string(255, 't')));

    auto query = encode_query_nearby_payload(1, 2, 3, 4, 9, "");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->size(), 18u);
    EXPECT_EQ(decode_query_nearby_payload(*query), (NearbyQuery{1, 2, 3, 4, 9, ""}));
    EXPECT_FALSE(decode_query_nearby_payload(support::Bytes(17, 0)));
    EXPECT_FALSE(encode_query_nearby_payload(0, 0, 0, 1, 0, std::string(300, 'q')));

    std::vector<SpatialEntry> entries{{"a", 1, 1, 2, 3}, {"", 2, 0, 0, 0}};
    auto result = encode_nearby_result_payload(entries);
    ASSERT_TRUE(result);
    EXPECT_EQ(decode_nearby_result_payload(*result), entries);
    EXPECT_EQ(decode_nearby_result_payload(support::Bytes{0, 0, 0, 0}), std::vector<SpatialEntry>{});
    EXPECT_EQ(decode_nearby_result_payload(support::Bytes{0, 0, 0, 0, 1, 2, 3}), std::vector<SpatialEntry>{});
    EXPECT_FALSE(decode_nearby_result_payload(support::Bytes{0, 0, 0}));
    // A count of 2 with one entry, and a huge count in a short payload, fail whole.
    support::Bytes one = *encode_nearby_result_payload(std::vector<SpatialEntry>{entries[0]});
    one[0] = 2;
    EXPECT_FALSE(decode_nearby_result_payload(one));
    one[0] = one[1] = one[2] = one[3] = 0xFF;
    EXPECT_FALSE(decode_nearby_result_payload(one));
}
