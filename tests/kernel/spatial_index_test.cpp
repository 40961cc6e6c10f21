#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <unordered_map>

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

namespace {

// The plain form every query must match: a list in index order with a
// linear find for moves, erase for removals, and a scan for queries.
struct ReferenceIndex {
    std::vector<SpatialEntry> list;

    void set(uint32_t id, float x, float y, float z, const std::string& tag) {
        for (auto& e : list)
            if (e.entity_id == id) {
                e = SpatialEntry{tag, id, x, y, z};
                return;
            }
        list.push_back(SpatialEntry{tag, id, x, y, z});
    }
    void clear(uint32_t id) {
        std::erase_if(list, [&](const SpatialEntry& e) { return e.entity_id == id; });
    }
    std::vector<SpatialEntry> query(bool three_d, float x, float y, float z, float radius,
                                    std::optional<std::string_view> tag) const {
        const float r2 = radius * radius;
        std::vector<SpatialEntry> out;
        for (const auto& e : list) {
            const float dx = e.x - x, dy = e.y - y, dz = e.z - z;
            const float dx2 = dx * dx, dy2 = dy * dy, dz2 = dz * dz;
            const float plane = dy2 + dx2;
            const float d2 = three_d ? dz2 + plane : plane;
            if (d2 > r2) continue;
            if (tag && !tag->empty() && e.tag != *tag) continue;
            out.push_back(e);
        }
        return out;
    }
};

// Entry lists equal field by field, coordinates compared bit for bit (NaN
// included).
::testing::AssertionResult same_entries(const std::vector<SpatialEntry>& a, const std::vector<SpatialEntry>& b) {
    auto bits = [](float f) { return std::bit_cast<uint32_t>(f); };
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " entries, expected " << b.size();
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].entity_id != b[i].entity_id || a[i].tag != b[i].tag || bits(a[i].x) != bits(b[i].x) ||
            bits(a[i].y) != bits(b[i].y) || bits(a[i].z) != bits(b[i].z))
            return ::testing::AssertionFailure() << "entry " << i << ": entity " << a[i].entity_id << ", expected "
                                                 << b[i].entity_id;
    return ::testing::AssertionSuccess();
}

// The plain list for many entities: index order by a running number,
// entity -> number.
struct Plain {
    std::map<uint64_t, SpatialEntry> in_order;
    std::unordered_map<uint32_t, uint64_t> order_of;
    uint64_t next = 0;
    void set(const SpatialEntry& e) {
        auto [it, added] = order_of.try_emplace(e.entity_id, next);
        if (added) ++next;
        in_order[it->second] = e;
    }
    void clear(uint32_t id) {
        if (auto it = order_of.find(id); it != order_of.end()) {
            in_order.erase(it->second);
            order_of.erase(it);
        }
    }
    std::vector<SpatialEntry> list() const {
        std::vector<SpatialEntry> out;
        for (const auto& [order, e] : in_order) out.push_back(e);
        return out;
    }
};

}  // namespace

// Random worlds of moves, teleports, removals and re-additions, queried in
// 2D and 3D with every kind of centre, radius and filter, against the plain
// list. Sizes cross the points where the index reorganises itself.
TEST(SpatialIndex, MatchesThePlainListOnRandomWorlds) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::string tags[] = {"", "enemy", "Enemy", "ally", "a-rather-long-tag-beyond-the-short-buffer"};
    std::mt19937 rng(20240601);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    for (int world = 0; world < 24; ++world) {
        SpatialIndex idx;
        ReferenceIndex ref;
        const int population = world < 8 ? 40 + int(rng() % 300) : 400 + int(rng() % 2400);
        const uint32_t id_range = uint32_t(population) * (1 + rng() % 3);
        const float spread = std::array{1.0f, 100.0f, 1e4f, 1e-3f}[rng() % 4];
        auto coordinate = [&]() -> float {
            switch (rng() % 60) {
                case 0: return nan;
                case 1: return inf;
                case 2: return -inf;
                case 3: return (rng() % 2 ? 1 : -1) * uniform(1e37f, 3.4e38f);
                case 4: return 0.0f;
                case 5: return -0.0f;
                case 6: return std::numeric_limits<float>::denorm_min();
                default: return uniform(-spread, spread);
            }
        };
        std::vector<uint32_t> present;
        auto pick = [&]() { return present.empty() ? rng() % id_range : present[rng() % present.size()]; };
        for (int op = 0; op < population * 4; ++op) {
            const unsigned what = rng() % 100;
            if (what < 55) {  // add or move, sometimes a short step from the old place
                uint32_t id = rng() % 4 ? uint32_t(rng() % id_range) : pick();
                float x = coordinate(), y = coordinate(), z = coordinate();
                if (rng() % 3 == 0)
                    for (const auto& e : ref.list)
                        if (e.entity_id == id) {
                            x = e.x + uniform(-spread, spread) * 0.01f;
                            y = e.y + uniform(-spread, spread) * 0.01f;
                            z = e.z;
                        }
                if (rng() % 6 == 0 && !ref.list.empty()) {  // in line with another entry along x or y
                    const auto& other = ref.list[rng() % ref.list.size()];
                    if (rng() % 2) y = other.y;
                    else x = other.x;
                }
                const std::string& tag = tags[rng() % 5];
                idx.set_position(id, x, y, z, tag);
                ref.set(id, x, y, z, tag);
                present.push_back(id);
            } else if (what < 70) {  // remove (sometimes an absent id)
                uint32_t id = pick();
                idx.clear_position(id);
                ref.clear(id);
            } else if (what < 72 && world % 3 == 0) {  // clear out most of the world
                for (uint32_t id = 0; id < id_range; ++id)
                    if (rng() % 8) {
                        idx.clear_position(id);
                        ref.clear(id);
                    }
            } else {  // query
                float x = coordinate(), y = coordinate(), z = coordinate(), radius = 0;
                if (!ref.list.empty() && rng() % 2) {  // centred on an entry, radius reaching another exactly
                    const auto& a = ref.list[rng() % ref.list.size()];
                    x = a.x, y = a.y, z = a.z;
                    std::vector<float> distances;
                    for (const auto& b : ref.list) {
                        const float dx = b.x - x, dy = b.y - y;
                        distances.push_back(std::sqrt(dy * dy + dx * dx));
                    }
                    // mostly one of the nearest few, so that the circle is small
                    const size_t k = rng() % 4 ? std::min<size_t>(distances.size() - 1, rng() % 8)
                                               : rng() % distances.size();
                    std::nth_element(distances.begin(), distances.begin() + ptrdiff_t(k), distances.end(),
                                     [](float l, float r) { return l < r || (l == l && r != r); });
                    radius = distances[k];
                    if (rng() % 3 == 0) radius = std::nextafter(radius, rng() % 2 ? inf : 0.0f);
                } else {
                    switch (rng() % 12) {
                        case 0: radius = nan; break;
                        case 1: radius = inf; break;
                        case 2: radius = -uniform(0, spread); break;
                        case 3: radius = 0; break;
                        case 4: radius = 2e19f; break;
                        case 5: radius = 1e-30f; break;
                        default: radius = uniform(0, spread) * std::array{0.01f, 0.1f, 0.5f, 2.0f}[rng() % 4];
                    }
                }
                std::optional<std::string_view> filter;
                if (rng() % 3 == 0) filter = std::string_view(tags[rng() % 5]);
                if (rng() % 20 == 0) filter = std::string_view("missing");
                ASSERT_TRUE(same_entries(idx.query_nearby_2d(x, y, radius, filter),
                                         ref.query(false, x, y, z, radius, filter)))
                    << "world " << world << " op " << op;
                ASSERT_TRUE(same_entries(idx.query_nearby_3d(x, y, z, radius, filter),
                                         ref.query(true, x, y, z, radius, filter)))
                    << "world " << world << " op " << op;
            }
        }
        ASSERT_TRUE(same_entries(idx.all_entries(), ref.list)) << "world " << world;
        ASSERT_EQ(idx.size(), ref.list.size());
    }
}

// Entity ids of every kind of spacing (sequential, sparse, sharing their low
// bits, the largest values) added, moved and removed in bulk.
TEST(SpatialIndex, IdPatterns) {
    const std::function<uint32_t(uint32_t)> patterns[] = {
        [](uint32_t i) { return i; },
        [](uint32_t i) { return i << 16; },
        [](uint32_t i) { return 0xFFFFFFFFu - i * 4096; },
        [](uint32_t i) { return i * 2654435761u; },
    };
    for (const auto& id_of : patterns) {
        SpatialIndex idx;
        ReferenceIndex ref;
        const uint32_t n = 3000;
        for (uint32_t i = 0; i < n; ++i) {
            idx.set_position(id_of(i), float(i % 50), float(i / 50), 0, i % 2 ? "odd" : "even");
            ref.set(id_of(i), float(i % 50), float(i / 50), 0, i % 2 ? "odd" : "even");
        }
        for (uint32_t i = 0; i < n; i += 3) {
            idx.set_position(id_of(i), float(i % 50) + 0.5f, float(i / 50), 1, "moved");
            ref.set(id_of(i), float(i % 50) + 0.5f, float(i / 50), 1, "moved");
        }
        for (uint32_t i = 0; i < n; i += 2) {
            idx.clear_position(id_of(i));
            ref.clear(id_of(i));
        }
        ASSERT_TRUE(same_entries(idx.all_entries(), ref.list));
        for (float c : {0.0f, 10.0f, 25.5f, 49.0f})
            ASSERT_TRUE(same_entries(idx.query_nearby_2d(c, c, 3.5f, "odd"), ref.query(false, c, c, 0, 3.5f, "odd")));
    }
}

// Tens of thousands of entities moving between cells (short steps and
// teleports), leaving, arriving and spreading out, round after round:
// enough gaps, moved cells, new entries, drift and shrinking to make the
// index pack, place and lay itself out several times. Every round ends with queries and
// the whole list compared against a plain list.
TEST(SpatialIndex, ChurnAtScale) {
    std::mt19937 rng(77);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    const std::string tags[] = {"a", "b", "c"};
    SpatialIndex idx;
    Plain plain;
    std::vector<uint32_t> ids;
    auto place = [&](uint32_t id, float x, float y) {
        const SpatialEntry e{tags[id % 3], id, x, y, float(id % 7)};
        idx.set_position(e.entity_id, e.x, e.y, e.z, e.tag);
        plain.set(e);
    };
    for (uint32_t i = 0; i < 30000; ++i) {
        ids.push_back(i * 2654435761u);
        place(ids.back(), uniform(0, 300), uniform(0, 300));
    }
    auto check = [&](int round) {
        const std::vector<SpatialEntry> list = plain.list();
        ReferenceIndex ref{list};
        for (int q = 0; q < 12; ++q) {
            const SpatialEntry& at = list[rng() % list.size()];
            const float radius = std::array{0.5f, 3.0f, 20.0f, 90.0f}[q % 4];
            std::optional<std::string_view> tag;
            if (q % 3 == 1) tag = tags[rng() % 3];
            ASSERT_TRUE(same_entries(idx.query_nearby_2d(at.x, at.y, radius, tag),
                                     ref.query(false, at.x, at.y, 0, radius, tag)))
                << "round " << round << " query " << q;
            ASSERT_TRUE(same_entries(idx.query_nearby_3d(at.x, at.y, 3, radius, tag),
                                     ref.query(true, at.x, at.y, 3, radius, tag)))
                << "round " << round << " query " << q;
        }
        ASSERT_TRUE(same_entries(idx.all_entries(), list)) << "round " << round;
        ASSERT_EQ(idx.size(), list.size());
    };
    check(-1);
    uint32_t fresh_id = 1;
    for (int round = 0; round < 16; ++round) {
        // Rounds 6-8 push everything outwards; round 10 starts by removing
        // most entities, which come back over the following rounds.
        const bool spread = round >= 6 && round < 9;
        if (round == 10)
            for (uint32_t id : ids)
                if (rng() % 8 != 0) {
                    idx.clear_position(id);
                    plain.clear(id);
                }
        for (int op = 0; op < 12000; ++op) {
            const uint32_t id = ids[rng() % ids.size()];
            auto it = plain.order_of.find(id);
            const unsigned what = rng() % 100;
            if (it == plain.order_of.end()) {
                place(id, uniform(0, 300), uniform(0, 300));  // back again
            } else if (what < 8) {
                idx.clear_position(id);
                plain.clear(id);
            } else if (what < 14) {
                ids.push_back(fresh_id++ * 40503u + 1);  // a new entity
                place(ids.back(), uniform(-50, 350), uniform(-50, 350));
            } else if (what < 22) {
                place(id, uniform(0, 300), uniform(0, 300));  // teleport
            } else {
                const SpatialEntry& e = plain.in_order[it->second];
                float x = e.x + uniform(-4, 4), y = e.y + uniform(-4, 4);
                if (spread) x = 150 + (x - 150) * 1.5f, y = 150 + (y - 150) * 1.5f;
                place(id, x, y);
            }
            if (op % 4000 == 3999) idx.query_nearby_2d(uniform(0, 300), uniform(0, 300), 5);
        }
        check(round);
        if (HasFatalFailure()) return;
    }
}

// Removal in every order (oldest first, newest first, shuffled), removals of
// ids that were never there (among them ids that fall where present ones
// live in the entity map), and additions between them, against the plain
// list.
TEST(SpatialIndex, RemovalOrders) {
    enum Order { Ascending, Descending, Shuffled };
    for (Order order : {Ascending, Descending, Shuffled}) {
        for (uint32_t stride : {1u, 7u, 65536u}) {
            SpatialIndex idx;
            Plain plain;
            std::mt19937 rng(order * 31 + stride);
            const uint32_t n = 2000;
            std::vector<uint32_t> ids;
            for (uint32_t i = 0; i < n; ++i) {
                ids.push_back(i * stride);
                const float x = float(rng() % 1000) / 10, y = float(rng() % 1000) / 10;
                idx.set_position(ids.back(), x, y, 0, i % 2 ? "odd" : "even");
                plain.set(SpatialEntry{i % 2 ? "odd" : "even", ids.back(), x, y, 0});
            }
            idx.query_nearby_2d(50, 50, 1);
            if (order == Descending) std::reverse(ids.begin(), ids.end());
            if (order == Shuffled) std::shuffle(ids.begin(), ids.end(), rng);
            for (size_t k = 0; k < ids.size(); ++k) {
                idx.clear_position(ids[k]);
                plain.clear(ids[k]);
                // Absent ids: ones sharing the low bits of present ones, and
                // ones far past them.
                idx.clear_position(ids[k] + (1u << 28) * uint32_t(1 + rng() % 8));
                idx.clear_position(n * stride + 100000 + uint32_t(rng() % 5000));
                if (k % 97 == 0) {  // a newcomer now and then, which later goes too
                    const uint32_t id = n * stride + 1 + uint32_t(k);
                    idx.set_position(id, 10, 10, 0, "new");
                    plain.set(SpatialEntry{"new", id, 10, 10, 0});
                    ids.push_back(id);
                }
                if (k % 251 == 0) {
                    const ReferenceIndex ref{plain.list()};
                    const float x = float(rng() % 100), y = float(rng() % 100);
                    ASSERT_TRUE(same_entries(idx.query_nearby_2d(x, y, 8), ref.query(false, x, y, 0, 8, std::nullopt)))
                        << "order " << order << " stride " << stride << " removal " << k;
                    ASSERT_TRUE(same_entries(idx.query_nearby_2d(x, y, 8, "odd"), ref.query(false, x, y, 0, 8, "odd")));
                }
            }
            EXPECT_EQ(idx.size(), 0u);
            EXPECT_TRUE(idx.all_entries().empty());
            idx.set_position(3, 1, 1, 1, "back");
            EXPECT_EQ(idx.all_entries(), (std::vector<SpatialEntry>{{"back", 3, 1, 1, 1}}));
        }
    }
}

// Layouts that crowd: entries moving into a small square (all of them, or a
// few percent), onto one point, into a square within a square within a
// square, towards 0 in ever finer steps, into clusters, arriving there as
// new entries, and spreading out again; queried
// small and large around the crowd and elsewhere, against the plain list.
TEST(SpatialIndex, CrowdedLayouts) {
    struct Layout {
        const char* name;
        int population;
        // Where entry i goes in round r (NaN: stays), given a uniform draw.
        std::function<std::pair<float, float>(uint32_t i, int round, std::function<float()> unit)> place;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Layout layouts[] = {
        {"all into one square", 3000,
         [](uint32_t, int round, auto unit) {
             return round == 0 ? std::pair{unit() * 1000, unit() * 1000} : std::pair{400 + unit(), 600 + unit()};
         }},
        {"5% into one square", 3000,
         [nan](uint32_t i, int round, auto unit) {
             if (round == 0) return std::pair{unit() * 1000, unit() * 1000};
             return i % 20 == 0 ? std::pair{400 + unit(), 600 + unit()} : std::pair{nan, nan};
         }},
        {"onto one point, then out again", 2000,
         [](uint32_t i, int round, auto unit) {
             if (round == 0 || round == 3) return std::pair{unit() * 100, unit() * 100};
             if (round == 2 && i % 3 == 0) return std::pair{50 + unit() * 1e-3f, 50 + unit() * 1e-3f};
             return std::pair{50.0f, 50.0f};
         }},
        {"squares within squares", 3000,
         [](uint32_t i, int round, auto unit) {
             // a third spread, a third in a 1 x 1 square, a third in a square a
             // thousandth as wide inside it, and most of those at powers of two
             const float u = unit(), v = unit();
             switch (round == 0 ? 0 : i % 3) {
                 case 0: return std::pair{u * 1000, v * 1000};
                 case 1: return std::pair{400 + u, 600 + v};
                 default:
                     if (i % 2) return std::pair{400.5f + u * 1e-3f, 600.5f + v * 1e-3f};
                     return std::pair{400.5f + std::ldexp(1.0f, -int(i % 40)), 600.5f};
             }
         }},
        {"powers of two", 2500,
         [](uint32_t i, int round, auto unit) {
             if (round == 0) return std::pair{unit() * 1000, unit() * 1000};
             const float p = std::ldexp(1.0f, -int(i % 120));  // ever finer steps towards 0
             return std::pair{p, round == 1 ? p * 3 : 0.0f};
         }},
        {"clusters", 3000,
         [](uint32_t i, int round, auto unit) {
             const float cx = float(i % 10) * 97 + 13, cy = float(i % 7) * 131 + 29;
             if (round == 0 || i % 10 == 9) return std::pair{unit() * 1000, unit() * 1000};
             return std::pair{cx + (unit() - 0.5f) * 2.0f / float(round), cy + (unit() - 0.5f) * 2.0f / float(round)};
         }},
    };
    for (const Layout& layout : layouts) {
        std::mt19937 rng(99);
        std::function<float()> unit = [&] { return std::uniform_real_distribution<float>(0, 1)(rng); };
        SpatialIndex idx;
        Plain plain;
        auto check = [&](int round) {
            const ReferenceIndex ref{plain.list()};
            for (int q = 0; q < 24; ++q) {
                float x, y;
                if (q % 2 && !ref.list.empty()) {
                    const SpatialEntry& at = ref.list[rng() % ref.list.size()];
                    x = at.x + (unit() - 0.5f) * 0.01f, y = at.y + (unit() - 0.5f) * 0.01f;
                } else {
                    x = unit() * 1000, y = unit() * 1000;
                }
                const float radius = std::array{0.0f, 1e-4f, 0.01f, 0.3f, 5.0f, 60.0f}[q % 6];
                std::optional<std::string_view> tag;
                if (q % 4 == 3) tag = "b";
                ASSERT_TRUE(same_entries(idx.query_nearby_2d(x, y, radius, tag), ref.query(false, x, y, 0, radius, tag)))
                    << layout.name << " round " << round << " query " << q;
                ASSERT_TRUE(
                    same_entries(idx.query_nearby_3d(x, y, 0.5f, radius, tag), ref.query(true, x, y, 0.5f, radius, tag)))
                    << layout.name << " round " << round << " query " << q;
            }
            ASSERT_TRUE(same_entries(idx.all_entries(), ref.list)) << layout.name << " round " << round;
        };
        for (int round = 0; round < 4; ++round) {
            for (uint32_t i = 0; i < uint32_t(layout.population); ++i) {
                // Half the crowd of the first layout arrives as new entities.
                const bool fresh = round == 1 && i % 2 == 0 && layout.name == layouts[0].name;
                const uint32_t id = fresh ? 1000000 + i : i;
                if (fresh) {
                    idx.clear_position(i);
                    plain.clear(i);
                }
                const auto [x, y] = layout.place(i, round, unit);
                if (std::isnan(x)) continue;
                const char* tag = i % 3 ? "a" : "b";
                idx.set_position(id, x, y, float(i % 5) * 0.25f, tag);
                plain.set(SpatialEntry{tag, id, x, y, float(i % 5) * 0.25f});
                if (i % 1000 == 999) check(round);  // queries while the crowd gathers
                if (HasFatalFailure()) return;
            }
            check(round);
            if (HasFatalFailure()) return;
        }
    }
}
