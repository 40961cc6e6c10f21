// find_path against Boost.Graph's astar_search on the same 1024 x 1024 grids.
//
// Boost searches a compressed-sparse-row graph built once from the grid (the
// edges of each cell in the same up, down, left, right order), with the same
// Manhattan heuristic and unit weights, stopping when the goal is examined,
// with all of its property maps allocated once outside the timed calls.
// Before timing, each case checks that both searches find a path of the same
// length and that ours is a walkable chain of axis steps. After the run the
// ratio Boost time / our time is printed per case, with the path length and
// the number of cells each search expanded.

#include <benchmark/benchmark.h>

#include "bench/common/ratio_reporter.hpp"

#include <boost/graph/astar_search.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <boost/property_map/property_map.hpp>

#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernel/nav/grid.hpp"

using kq::nav::GridPos;
using kq::nav::NavGrid;

namespace {

constexpr uint32_t kSize = 1024;

using Graph = boost::compressed_sparse_row_graph<boost::directedS>;
using Vertex = boost::graph_traits<Graph>::vertex_descriptor;
using Edge = boost::graph_traits<Graph>::edge_descriptor;

struct Case {
    std::string name;
    NavGrid grid;
    GridPos start, goal;
    Graph graph;
    size_t path_length = 0;
    uint64_t ours_expanded = 0;   // cells find_path expanded
    uint64_t boost_examined = 0;  // vertices Boost examined before the goal
};

NavGrid open_grid() { return *NavGrid::create(kSize, kSize, 1.0f); }

// A braided maze: a depth-first perfect maze on odd cells, then a share of
// its inner walls knocked out so that several routes compete.
NavGrid maze_grid(uint32_t seed, int braid_percent) {
    NavGrid g = open_grid();
    std::fill(g.cells.begin(), g.cells.end(), 0);
    std::mt19937 rng(seed);
    const int cells = int(kSize) / 2;  // maze cells at even coordinates 0, 2, ..., 1022
    std::vector<uint8_t> seen(size_t(cells) * cells, 0);
    std::vector<std::pair<int, int>> stack{{0, 0}};
    seen[0] = 1;
    g.set_walkable(0, 0, true);
    while (!stack.empty()) {
        auto [cx, cy] = stack.back();
        std::pair<int, int> options[4];
        int n = 0;
        const int dx[] = {0, 0, -1, 1}, dy[] = {-1, 1, 0, 0};
        for (int d = 0; d < 4; ++d) {
            int nx = cx + dx[d], ny = cy + dy[d];
            if (nx >= 0 && ny >= 0 && nx < cells && ny < cells && !seen[size_t(ny) * cells + nx]) options[n++] = {nx, ny};
        }
        if (n == 0) {
            stack.pop_back();
            continue;
        }
        auto [nx, ny] = options[rng() % n];
        seen[size_t(ny) * cells + nx] = 1;
        g.set_walkable(cx + nx, cy + ny, true);  // the wall between, at (cx + nx, cy + ny) in grid units
        g.set_walkable(2 * nx, 2 * ny, true);
        stack.push_back({nx, ny});
    }
    for (int y = 1; y + 1 < int(kSize) - 1; ++y)
        for (int x = 1; x + 1 < int(kSize) - 1; ++x)
            if (!g.is_walkable(x, y) && ((x + y) % 2 == 1) && int(rng() % 100) < braid_percent) g.set_walkable(x, y, true);
    return g;
}

NavGrid scattered_grid(uint32_t seed, int blocked_percent) {
    NavGrid g = open_grid();
    std::mt19937 rng(seed);
    for (auto& c : g.cells) c = int(rng() % 100) >= blocked_percent;
    return g;
}

Graph build_graph(const NavGrid& g) {
    std::vector<std::pair<Vertex, Vertex>> edges;
    edges.reserve(size_t(g.width) * g.height * 4);
    for (int32_t y = 0; y < int32_t(g.height); ++y)
        for (int32_t x = 0; x < int32_t(g.width); ++x) {
            if (!g.is_walkable(x, y)) continue;
            for (GridPos n : g.neighbors(x, y))
                if (g.is_walkable(n.x, n.y)) edges.emplace_back(g.index(x, y), g.index(n.x, n.y));
        }
    return Graph(boost::edges_are_sorted, edges.begin(), edges.end(), size_t(g.width) * g.height);
}

class Manhattan : public boost::astar_heuristic<Graph, uint32_t> {
public:
    Manhattan(uint32_t width, GridPos goal) : width_(width), goal_(goal) {}
    uint32_t operator()(Vertex v) const {
        int32_t x = int32_t(v % width_), y = int32_t(v / width_);
        return uint32_t(std::abs(x - goal_.x) + std::abs(y - goal_.y));
    }

private:
    uint32_t width_;
    GridPos goal_;
};

struct FoundGoal {};

// Counts the vertices Boost expands (examines) before it reaches the goal.
class GoalVisitor : public boost::default_astar_visitor {
public:
    GoalVisitor(Vertex goal, uint64_t* examined) : goal_(goal), examined_(examined) {}
    void examine_vertex(Vertex u, const Graph&) const {
        if (u == goal_) throw FoundGoal{};
        ++*examined_;
    }

private:
    Vertex goal_;
    uint64_t* examined_;
};

// Boost's search as a Boost user who cares about speed writes it: every
// property map (predecessor, distance, cost, colour) allocated once and
// reused by every call, the graph's own vertex index, a constant weight.
// astar_search still sets every vertex of the graph up on each call, as its
// contract says; the heap's index map is Boost's own.
class BoostSearch {
public:
    explicit BoostSearch(size_t vertices) : pred_(vertices), dist_(vertices), cost_(vertices), color_(vertices) {}

    // The goal's distance (UINT32_MAX when unreached).
    uint32_t run(const Case& c, uint64_t* examined = nullptr) {
        uint64_t count = 0;
        const auto index = boost::get(boost::vertex_index, c.graph);
        const Vertex start = c.grid.index(c.start.x, c.start.y), goal = c.grid.index(c.goal.x, c.goal.y);
        uint32_t found = UINT32_MAX;
        try {
            boost::astar_search(c.graph, start, Manhattan(c.grid.width, c.goal), GoalVisitor(goal, &count),
                                boost::make_iterator_property_map(pred_.begin(), index),
                                boost::make_iterator_property_map(cost_.begin(), index),
                                boost::make_iterator_property_map(dist_.begin(), index),
                                boost::static_property_map<uint32_t, Edge>(1), index,
                                boost::make_iterator_property_map(color_.begin(), index), std::less<uint32_t>(),
                                boost::closed_plus<uint32_t>(), std::numeric_limits<uint32_t>::max(), uint32_t(0));
        } catch (const FoundGoal&) {
            found = dist_[goal];
        }
        if (examined) *examined = count;
        return found;
    }

private:
    std::vector<Vertex> pred_;
    std::vector<uint32_t> dist_, cost_;
    std::vector<boost::default_color_type> color_;
};

std::vector<Case>& cases() {
    static std::vector<Case> all = [] {
        std::vector<Case> out;
        auto add = [&](std::string name, NavGrid grid, GridPos s, GridPos g) {
            Case c{std::move(name), std::move(grid), s, g, {}, 0, 0, 0};
            c.grid.set_walkable(s.x, s.y, true);
            c.grid.set_walkable(g.x, g.y, true);
            c.graph = build_graph(c.grid);
            out.push_back(std::move(c));
        };
        add("open/corner_to_corner", open_grid(), {0, 0}, {1023, 1023});
        add("open/across", open_grid(), {100, 900}, {900, 100});
        add("maze/corner_to_corner", maze_grid(7, 8), {0, 0}, {1022, 1022});
        add("maze/centre_out", maze_grid(11, 8), {512, 512}, {0, 1022});
        add("scattered30/corner_to_corner", scattered_grid(3, 30), {0, 0}, {1023, 1023});
        return out;
    }();
    return all;
}

bool verify(Case& c, std::string& why) {
    uint64_t ours_expanded = 0, boost_examined = 0;
    auto ours = kq::nav::find_path(c.grid, c.start, c.goal, &ours_expanded);
    BoostSearch boost_search(boost::num_vertices(c.graph));
    uint32_t theirs = boost_search.run(c, &boost_examined);
    if (!ours.found || theirs == UINT32_MAX) {
        why = "no path found";
        return false;
    }
    if (ours.path.size() != theirs) {
        why = "path lengths differ: " + std::to_string(ours.path.size()) + " vs " + std::to_string(theirs);
        return false;
    }
    GridPos prev = c.start;
    for (GridPos p : ours.path) {
        if (!c.grid.is_walkable(p.x, p.y) || std::abs(p.x - prev.x) + std::abs(p.y - prev.y) != 1) {
            why = "path is not a walkable chain";
            return false;
        }
        prev = p;
    }
    c.path_length = ours.path.size();
    c.ours_expanded = ours_expanded;
    c.boost_examined = boost_examined;
    return true;
}

void BM_Kq(benchmark::State& state, size_t index) {
    Case& c = cases()[index];
    std::string why;
    if (!verify(c, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(kq::nav::find_path(c.grid, c.start, c.goal));
    state.counters["path"] = double(c.path_length);
    state.counters["expanded"] = double(c.ours_expanded);
}

void BM_Boost(benchmark::State& state, size_t index) {
    Case& c = cases()[index];
    std::string why;
    if (!verify(c, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    BoostSearch search(boost::num_vertices(c.graph));
    for (auto _ : state) benchmark::DoNotOptimize(search.run(c));
    state.counters["path"] = double(c.path_length);
    state.counters["expanded"] = double(c.boost_examined);
}

// Collects each case's time (the median when repetitions are run, else the
// single measurement) so that the ratios can be printed at the end.
class RatioReporter : public kq_bench::MedianReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-30s %9s %9s %8s %8s %11s %11s\n", "case (median)", "kq ms", "boost ms", "ratio", "path",
                    "kq expanded", "boost exp.");
        for (const Case& c : cases()) {
            double kq = time_of("kq/" + c.name), boost = time_of("boost/" + c.name);
            if (kq <= 0 || boost <= 0) continue;
            std::printf("%-30s %9.3f %9.3f %7.2fx %8zu %11llu %11llu\n", c.name.c_str(), kq, boost, boost / kq,
                        c.path_length, (unsigned long long)c.ours_expanded, (unsigned long long)c.boost_examined);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Unless told otherwise: repeated, interleaved runs, so that a busy
    // machine affects both searches alike; the ratio uses the medians.
    std::vector<char*> args;
    kq_bench::initialize(argc, argv, args, 7);
    for (size_t i = 0; i < cases().size(); ++i) {
        benchmark::RegisterBenchmark(("kq/" + cases()[i].name).c_str(), BM_Kq, i)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("boost/" + cases()[i].name).c_str(), BM_Boost, i)->Unit(benchmark::kMillisecond);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
