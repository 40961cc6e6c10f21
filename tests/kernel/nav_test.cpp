/*
 * Checks a grid path search and the event-driven navigator that owns numbered grids. The fast
 * search is compared with a plain reference that repeats its tie-breaking, so whole paths must
 * match and not just their lengths. A breadth-first search confirms the lengths independently. The
 * navigator tests send encoded payloads and check replies, ids and silence on short input, and the
 * codec test pins layouts and length checks. Paths leave out the start cell and include the goal.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "kernel/nav/grid.hpp"
#include "kernel/nav/pathfinder.hpp"

using namespace kq::nav;
using support::Bytes;

namespace {

std::vector<GridPos> P(std::initializer_list<std::pair<int, int>> cells) {
    std::vector<GridPos> out;
    for (auto [x, y] : cells) out.push_back(GridPos{x, y});
    return out;
}

// Dereferences without a check, so it may only be given sizes that create accepts. The cells start
// out walkable.
NavGrid open_grid(uint32_t w, uint32_t h) { return *NavGrid::create(w, h, 1.0f); }

// The search written out as plainly as possible (maps keyed by position, the
// heap moves spelled out step by step), to hold the fast search to it.
PathResult reference_find_path(const NavGrid& grid, GridPos s, GridPos g) {
    // Comes before the walkability test, so a blocked or outside cell still reaches itself with an
    // empty path.
    if (s == g) return {{}, true};
    if (!grid.is_walkable(s.x, s.y) || !grid.is_walkable(g.x, g.y)) return {};
    struct Node { GridPos pos; uint32_t g, f; };
    std::vector<Node> heap;
    // Moves parents down until n fits. The strict comparison leaves an entry below a parent of
    // equal f, and that order among ties decides which of several shortest paths is returned.
    auto sift_up = [&](size_t pos, Node n) {
        while (pos > 0 && n.f < heap[(pos - 1) / 2].f) {
            heap[pos] = heap[(pos - 1) / 2];
            pos = (pos - 1) / 2;
        }
        heap[pos] = n;
    };
    auto push = [&](Node n) { heap.push_back(n); sift_up(heap.size() - 1, n); };
    // Removes the root by walking the hole down to a leaf and then letting the former last entry
    // rise from there. Comparing that entry on the way down would also give a valid heap, but
    // could order ties differently and so change the path.
    auto pop = [&]() {
        Node last = heap.back();
        heap.pop_back();
        if (heap.empty()) return last;
        Node top = heap[0];
        size_t pos = 0;
        for (;;) {
            size_t l = 2 * pos + 1, r = l + 1;
            if (r < heap.size()) {
                // On a tie the right child moves up. With both children at f = 4, the right one is
                // taken.
                size_t c = heap[r].f <= heap[l].f ? r : l;
                heap[pos] = heap[c];
                pos = c;
            } else if (l < heap.size()) {
                // A lone left child is the last entry in the heap, so nothing can lie below it.
                heap[pos] = heap[l];
                pos = l;
                break;
            } else {
                break;
            }
        }
        sift_up(pos, last);
        return top;
    };
    // Steps needed with nothing in the way: from (0,0) to (2,2) that is 4. It never exceeds the
    // real distance, which keeps the found path shortest.
    auto h = [&](GridPos p) { return uint32_t(std::abs(p.x - g.x) + std::abs(p.y - g.y)); };
    std::unordered_map<GridPos, uint32_t, GridPosHash> cost;
    std::unordered_map<GridPos, GridPos, GridPosHash> pred;
    std::unordered_map<GridPos, bool, GridPosHash> closed;
    cost[s] = 0;
    push({s, 0, h(s)});
    while (!heap.empty()) {
        Node n = pop();
        // Tested when the cell is taken out, not when it is pushed, because a cheaper way to the
        // goal could still turn up in between.
        if (n.pos == g) {
            PathResult r;
            r.found = true;
            GridPos cur = g;
            // Walks back from the goal and stops on reaching the start, which is therefore not in
            // the path. Start and goal differ here, so the goal has a predecessor.
            for (;;) {
                r.path.push_back(cur);
                cur = pred.at(cur);
                if (cur == s) break;
            }
            std::reverse(r.path.begin(), r.path.end());
            return r;
        }
        // A cell whose cost improved is pushed again and its older entry stays in the heap. This
        // skips the leftovers.
        if (closed[n.pos]) continue;
        closed[n.pos] = true;
        uint32_t t = n.g + 1;
        for (GridPos m : grid.neighbors(n.pos.x, n.pos.y)) {
            if (!grid.is_walkable(m.x, m.y) || closed[m]) continue;
            auto it = cost.find(m);
            // An unseen cell counts as infinitely far. An equal cost does not replace the
            // predecessor, so the first of two equally short ways is kept.
            if (t < (it == cost.end() ? 0xFFFFFFFFu : it->second)) {
                pred[m] = n.pos;
                cost[m] = t;
                push({m, t, t + h(m)});
            }
        }
    }
    // The heap ran empty, so the cells reachable from the start are used up and the goal is not
    // among them.
    return {};
}

// Shortest distance by breadth-first search, or -1.
int bfs_distance(const NavGrid& grid, GridPos s, GridPos g) {
    // Doubles as the visited set. Cells leave the queue in order of distance, so the first
    // distance stored for a cell is its shortest.
    std::map<std::pair<int, int>, int> dist;
    std::deque<GridPos> queue{s};
    dist[{s.x, s.y}] = 0;
    while (!queue.empty()) {
        GridPos p = queue.front();
        queue.pop_front();
        if (p == g) return dist[{p.x, p.y}];
        for (GridPos m : grid.neighbors(p.x, p.y)) {
            if (!grid.is_walkable(m.x, m.y) || dist.count({m.x, m.y})) continue;
            dist[{m.x, m.y}] = dist[{p.x, p.y}] + 1;
            queue.push_back(m);
        }
    }
    return -1;
}

Bytes u32_bytes(uint32_t v) {
    support::ByteWriter w;
    w.u32(v);
    return w.take();
}

}  // namespace

TEST(NavGrid, NeighboursComeUpDownLeftRightInsideTheGrid) {
    NavGrid g = open_grid(3, 3);
    // The order matters beyond this test, since it decides which equal-cost cell the search pushes
    // first.
    EXPECT_EQ(g.neighbors(1, 1), P({{1, 0}, {1, 2}, {0, 1}, {2, 1}}));
    EXPECT_EQ(g.neighbors(0, 0), P({{0, 1}, {1, 0}}));
    EXPECT_EQ(g.neighbors(2, 2), P({{2, 1}, {1, 2}}));
    // The centre itself may lie outside. Of the four cells around (-1,0), only (0,0) is in the
    // grid.
    EXPECT_EQ(g.neighbors(-1, 0), P({{0, 0}}));
    g.set_walkable(1, 0, false);
    EXPECT_EQ(g.neighbors(1, 1).size(), 4u);  // walkability is not looked at
    EXPECT_FALSE(g.is_walkable(1, 0));
    EXPECT_FALSE(g.is_walkable(3, 0));
    EXPECT_FALSE(g.is_walkable(0, -1));
    EXPECT_TRUE(g.is_walkable(2, 2));
}

TEST(NavGrid, ExamplePaths) {
    struct Case {
        uint32_t w, h;
        std::vector<GridPos> blocked;
        GridPos s, g;
        std::vector<GridPos> path;
    };
    // On an open grid, ties settle the route. In the first case the cells between the corners have
    // f = 4, as (0,1) does with 1 step taken and 3 to go, so neighbour order and heap order pick
    // the way down and then right. The blocked case has two detours of four steps and takes the
    // upper one.
    std::vector<Case> cases = {
        {3, 3, {}, {0, 0}, {2, 2}, P({{0, 1}, {0, 2}, {1, 2}, {2, 2}})},
        {3, 3, {}, {2, 2}, {0, 0}, P({{2, 1}, {2, 0}, {1, 0}, {0, 0}})},
        {4, 4, {}, {0, 0}, {3, 3}, P({{0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}})},
        {3, 3, P({{1, 1}}), {0, 1}, {2, 1}, P({{0, 0}, {1, 0}, {2, 0}, {2, 1}})},
        {5, 1, {}, {0, 0}, {4, 0}, P({{1, 0}, {2, 0}, {3, 0}, {4, 0}})},
    };
    for (const auto& c : cases) {
        NavGrid g = open_grid(c.w, c.h);
        for (auto b : c.blocked) g.set_walkable(b.x, b.y, false);
        PathResult r = find_path(g, c.s, c.g);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.path, c.path) << c.w << "x" << c.h << " from " << c.s.x << "," << c.s.y;
    }
}

TEST(NavGrid, UnreachableBlockedAndDegenerateSearches) {
    NavGrid g = open_grid(5, 4);
    // A wall through all four rows cuts columns 0 and 1 off from 3 and 4.
    for (int y = 0; y < 4; ++y) g.set_walkable(2, y, false);
    EXPECT_EQ(find_path(g, {0, 0}, {4, 3}), PathResult{});

    // Start equal to goal is found before anything else is looked at.
    EXPECT_EQ(find_path(g, {-1, -1}, {-1, -1}), (PathResult{{}, true}));
    EXPECT_EQ(find_path(g, {2, 1}, {2, 1}), (PathResult{{}, true}));
    // A blocked or outside end point.
    EXPECT_EQ(find_path(g, {0, 0}, {2, 1}), PathResult{});
    EXPECT_EQ(find_path(g, {2, 1}, {0, 0}), PathResult{});
    EXPECT_EQ(find_path(g, {0, 0}, {5, 0}), PathResult{});
    // The smallest int must be turned away as outside the grid before it gets into any index or
    // distance arithmetic.
    EXPECT_EQ(find_path(g, {INT32_MIN, 0}, {0, 0}), PathResult{});

    // A zero width or height still makes a grid, just one without cells, where only a search from
    // a cell to itself succeeds.
    for (auto [w, h] : {std::pair{0u, 5u}, {5u, 0u}, {0u, 0u}}) {
        NavGrid empty = open_grid(w, h);
        EXPECT_TRUE(empty.cells.empty());
        EXPECT_FALSE(empty.is_walkable(0, 0));
        EXPECT_EQ(find_path(empty, {0, 0}, {0, 1}), PathResult{});
        EXPECT_TRUE(find_path(empty, {0, 0}, {0, 0}).found);
    }
}

TEST(NavGrid, MatchesTheReferenceSearchOnRandomGrids) {
    // A fixed seed gives the same grids on each run, so a reported round can be reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 400; ++round) {
        uint32_t w = 1 + rng() % 24, h = 1 + rng() % 24;
        NavGrid g = open_grid(w, h);
        int density = rng() % 45;
        // Density is the percentage of blocked cells, from 0 to 44. At 0 no roll is below it and
        // the grid stays open.
        for (uint32_t i = 0; i < w * h; ++i) g.cells[i] = int(rng() % 100) >= density;
        GridPos s{int(rng() % w), int(rng() % h)}, goal{int(rng() % w), int(rng() % h)};
        PathResult got = find_path(g, s, goal);
        // Compares found flag and full path. Start and goal may be blocked or equal, so the early
        // exits are covered too.
        ASSERT_EQ(got, reference_find_path(g, s, goal)) << "round " << round;
        // These checks do not depend on the reference, so an error shared by both searches would
        // still show. A search from a cell to itself has an empty path and is left out.
        if (got.found && !(s == goal)) {
            // The path excludes the start, so its size equals the number of steps.
            ASSERT_EQ(int(got.path.size()), bfs_distance(g, s, goal));
            GridPos prev = s;
            for (GridPos p : got.path) {
                ASSERT_TRUE(g.is_walkable(p.x, p.y));
                ASSERT_EQ(std::abs(p.x - prev.x) + std::abs(p.y - prev.y), 1);
                prev = p;
            }
        } else if (!got.found && g.is_walkable(s.x, s.y) && g.is_walkable(goal.x, goal.y)) {
            // With both ends open, finding nothing is right only if the goal cannot be reached.
            ASSERT_EQ(bfs_distance(g, s, goal), -1);
        }
    }
}

TEST(NavGrid, MatchesTheReferenceSearchOnLargerGrids) {
    // Large enough to span many lazily prepared blocks of cells and to grow
    // the open set well past its first allocation.
    std::mt19937 rng(99);
    struct Case {
        uint32_t w, h;
        int density;
        GridPos s, g;
    };
    const Case cases[] = {
        {300, 300, 0, {0, 0}, {299, 299}},
        {301, 257, 0, {280, 10}, {3, 250}},
        {257, 193, 25, {0, 0}, {256, 192}},
        {1000, 7, 10, {999, 6}, {0, 0}},
    };
    for (const auto& c : cases) {
        NavGrid g = open_grid(c.w, c.h);
        for (auto& cell : g.cells) cell = int(rng() % 100) >= c.density;
        // The random fill may have blocked the end points, so they are opened afterwards.
        g.set_walkable(c.s.x, c.s.y, true);
        g.set_walkable(c.g.x, c.g.y, true);
        PathResult got = find_path(g, c.s, c.g);
        EXPECT_EQ(got, reference_find_path(g, c.s, c.g)) << c.w << "x" << c.h;
        // Also demands that a path exists: an unreachable goal would compare size 0 with -1.
        EXPECT_EQ(int(got.path.size()), bfs_distance(g, c.s, c.g));
    }
}

TEST(DeepThoughtNavigator, CreatesGridsWithRisingIdsAndRefusesHugeOnes) {
    DeepThoughtNavigator nav;
    EXPECT_EQ(nav.process_event("nav:create_grid", encode_create_grid_payload(3, 3, 1.0f)),
              (Event{"nav:grid_created", u32_bytes(1)}));
    // Cell counts that overflow 32 bits or pass the memory cap: no grid, no reply, no id used.
    EXPECT_EQ(nav.process_event("nav:create_grid", encode_create_grid_payload(65536, 65536, 1.0f)), std::nullopt);
    EXPECT_EQ(nav.process_event("nav:create_grid", encode_create_grid_payload(0xFFFFFFFF, 0xFFFFFFFF, 1.0f)),
              std::nullopt);
    // One column more than the 4096 x 4096 grid accepted below: 16,781,312 cells against
    // 16,777,216.
    EXPECT_EQ(nav.process_event("nav:create_grid", encode_create_grid_payload(4097, 4096, 1.0f)), std::nullopt);
    EXPECT_EQ(nav.grids.size(), 1u);
    auto second = nav.process_event("nav:create_grid", encode_create_grid_payload(4096, 4096, 0.5f));
    ASSERT_TRUE(second);
    // Id 2 directly after 1 shows that the refused requests used up no numbers.
    EXPECT_EQ(decode_grid_created_payload(second->second), 2u);
    EXPECT_EQ(nav.get_grid(2)->cell_size, 0.5f);
    nav.remove_grid(2);
    EXPECT_EQ(nav.create_grid(1, 1, 1.0f), 3u);  // ids are not reused
}

TEST(DeepThoughtNavigator, WalkabilityEvents) {
    DeepThoughtNavigator nav;
    uint32_t id = *nav.create_grid(4, 4, 1.0f);
    auto query = [&](uint32_t grid, int x, int y) {
        return nav.process_event("nav:query_walkable", encode_query_walkable_payload(grid, x, y));
    };
    auto set = [&](uint32_t grid, int x, int y, uint8_t flag) {
        // The encoder only takes a bool, so the flag is overwritten afterwards. It sits at offset
        // 12, behind grid id, x and y of four bytes each.
        Bytes p = encode_set_walkable_payload(grid, x, y, false);
        p[12] = flag;
        return nav.process_event("nav:set_walkable", p);
    };
    const Event yes{"nav:walkable_result", {1}}, no{"nav:walkable_result", {0}};
    EXPECT_EQ(query(id, 1, 2), yes);
    EXPECT_EQ(set(id, 1, 2, 0), std::nullopt);
    EXPECT_EQ(query(id, 1, 2), no);
    EXPECT_EQ(set(id, 1, 2, 2), std::nullopt);  // any non-zero flag is walkable
    EXPECT_EQ(query(id, 1, 2), yes);

    // A copy of the cells, so writes outside the grid or to grid 99 would show up in the
    // comparison.
    auto before = nav.get_grid(id)->cells;
    EXPECT_EQ(set(id, 4, 0, 0), std::nullopt);
    EXPECT_EQ(set(id, -1, 0, 0), std::nullopt);
    EXPECT_EQ(set(99, 0, 0, 0), std::nullopt);
    EXPECT_EQ(nav.get_grid(id)->cells, before);

    // A query gets an answer even for a cell outside or a grid that does not exist: not walkable.
    EXPECT_EQ(query(id, -1, 0), no);
    EXPECT_EQ(query(99, 0, 0), no);

    // Too short: 12 bytes of set_walkable are ignored; extra bytes are fine.
    Bytes short_set = encode_set_walkable_payload(id, 0, 0, false);
    short_set.pop_back();
    EXPECT_EQ(nav.process_event("nav:set_walkable", short_set), std::nullopt);
    EXPECT_EQ(query(id, 0, 0), yes);
    Bytes long_query = encode_query_walkable_payload(id, 0, 0);
    long_query.push_back(7);
    EXPECT_EQ(nav.process_event("nav:query_walkable", long_query), yes);
    // One byte short of the 12 that grid id, x and y need.
    EXPECT_EQ(nav.process_event("nav:query_walkable", Bytes(11, 0)), std::nullopt);
    EXPECT_EQ(nav.process_event("nav:create_grid", Bytes(11, 0)), std::nullopt);
    EXPECT_EQ(nav.process_event("nav:Query_walkable", encode_query_walkable_payload(id, 0, 0)), std::nullopt);
}

TEST(DeepThoughtNavigator, FindPathReplies) {
    DeepThoughtNavigator nav;
    uint32_t id = *nav.create_grid(3, 3, 1.0f);
    auto reply = nav.process_event("nav:find_path", encode_find_path_payload(id, 0, 0, 2, 2));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "nav:path_found");
    // Grid id, found flag and a 32-bit count of 4, followed by x and y for each step, low byte
    // first.
    EXPECT_EQ(reply->second, (Bytes{1, 0, 0, 0, 1, 4, 0, 0, 0,  //
                                    0, 0, 0, 0, 1, 0, 0, 0,     //
                                    0, 0, 0, 0, 2, 0, 0, 0,     //
                                    1, 0, 0, 0, 2, 0, 0, 0,     //
                                    2, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(decode_path_found_payload(reply->second),
              (PathFoundPayload{id, true, P({{0, 1}, {0, 2}, {1, 2}, {2, 2}})}));

    // Start equal to goal, even outside the grid.
    EXPECT_EQ(nav.process_event("nav:find_path", encode_find_path_payload(id, -1, -1, -1, -1))->second,
              (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0}));
    // With the goal blocked the reply still comes, carrying found 0 and no steps.
    nav.process_event("nav:set_walkable", encode_set_walkable_payload(id, 2, 2, false));
    EXPECT_EQ(nav.process_event("nav:find_path", encode_find_path_payload(id, 0, 0, 2, 2))->second,
              (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Missing grids answer with the requested id and nothing found.
    nav.process_event("nav:remove_grid", encode_remove_grid_payload(id));
    EXPECT_EQ(nav.get_grid(id), nullptr);
    // One id was removed and the other never existed. Both are answered alike.
    for (uint32_t missing : {id, 77u}) {
        auto r = nav.process_event("nav:find_path", encode_find_path_payload(missing, 0, 0, 1, 1));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->second, (Bytes{uint8_t(missing), 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    // The direct call tells a missing grid from an unreachable goal, while the event reply above
    // does not.
    EXPECT_EQ(nav.find_path(77, 0, 0, 1, 1), std::nullopt);
    Bytes short_find = encode_find_path_payload(1, 0, 0, 1, 1);
    short_find.pop_back();
    EXPECT_EQ(nav.process_event("nav:find_path", short_find), std::nullopt);
    EXPECT_EQ(nav.process_event("nav:remove_grid", Bytes{1, 0, 0}), std::nullopt);
}

TEST(NavCodecs, PathFoundDecodingChecksLengths) {
    EXPECT_EQ(decode_grid_created_payload(Bytes{1, 0, 0}), std::nullopt);
    EXPECT_EQ(decode_grid_created_payload(Bytes{5, 0, 0, 0, 9}), 5u);
    // The fixed part takes 9 bytes: id, flag and count.
    EXPECT_EQ(decode_path_found_payload(Bytes(8, 0)), std::nullopt);
    EXPECT_EQ(decode_path_found_payload(Bytes{3, 0, 0, 0, 7, 0, 0, 0, 0}), (PathFoundPayload{3, true, {}}));
    // A count whose byte length would overflow 32 bits is rejected, not wrapped.
    EXPECT_EQ(decode_path_found_payload(Bytes{3, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}), std::nullopt);
    // A count of 0x20000000 times 8 bytes per step is 2^32. In 32 bits that would wrap to 0, and
    // the empty remainder would pass as complete.
    EXPECT_EQ(decode_path_found_payload(Bytes{3, 0, 0, 0, 1, 0, 0, 0, 0x20}), std::nullopt);
    // Negative coordinates have to survive the trip through unsigned bytes.
    PathResult r{P({{-1, 2}, {3, -4}}), true};
    Bytes enc = encode_path_found_payload(9, r);
    EXPECT_EQ(enc.size(), 9u + 16u);
    EXPECT_EQ(decode_path_found_payload(enc), (PathFoundPayload{9, true, r.path}));
    // 24 of 25 bytes: a last step that is cut off rejects the whole payload instead of shortening
    // the path.
    enc.pop_back();
    EXPECT_EQ(decode_path_found_payload(enc), std::nullopt);
    // The last four bytes are 1.0f, 0x3F800000 with the low byte first.
    EXPECT_EQ(encode_create_grid_payload(1, 2, 1.0f), (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0x80, 0x3F}));
    EXPECT_EQ(encode_set_walkable_payload(1, -1, 0, true), (Bytes{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1}));
}
