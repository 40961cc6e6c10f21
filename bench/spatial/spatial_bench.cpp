// SpatialIndex against a Boost.Geometry R*-tree, operation by operation, at
// N = 10,000, 100,000 and 1,000,000 entities spread evenly over a 1000 x 1000
// square (four tags, 2D positions):
// - query_small: 1,000 circles holding about 10 entities each;
// - query_1pct: 10 circles of 1% of the area (about N / 100 hits each);
// - move: 10,000 entities each step up to 2 units (set_position with the
//   entity's own tag), cycling through the population;
// - bulk_load: an empty store filled with all N entities, then one small
//   query (the time until the first answer: the index places new entries
//   when it is first queried).
// Sides:
// - kq: SpatialIndex (set_position for loading and moving,
//   query_nearby_2d for queries);
// - rtree: bgi::rtree<(point, handle), rstar<16>> built with the packing
//   constructor, a handle table in index order (entity id, tag) and an
//   id -> handle hash map (reserved); a move is remove + insert; a query
//   takes the circle's bounding box, keeps the hits that pass the same
//   single-precision distance test, sorts them into index order and copies
//   each hit's entry (tag included), which is what the index returns.
// Before timing, both give the same entries in the same order.
//
// Layouts that crowd, and removal orders, at N = 100,000:
// - remove_ascending / remove_descending / remove_random: entities with
//   the sequential ids 0 .. N - 1 (loaded and queried once, untimed), all
//   removed in that order (time per removal);
// - remove_absent: 10,000 removals of ids that are not in the store;
// - crowd_all: every entity moved into one 1 x 1 square (untimed, as is
//   the first query after it), then 1,000 queries of radius 0.01 centred in
//   the square (about 31 hits each); spread_31: the evenly spread store
//   queried with circles holding about as many (the cost to match);
// - crowd_5pct: a spread store in which every 20th entity then moved into
//   one 1 x 1 square, queried there with radius 0.05 (about 39 hits).
// The query cases also run a plain scan of the entries in index order
// (side "scan"); the three sides give the same answers before timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>

#include "kernel/spatial/index.hpp"
#include "ratio_reporter.hpp"

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using kq::spatial::SpatialEntry;

namespace {

constexpr float kSize = 1000.0f;
constexpr size_t kMovesPerRound = 10000;
constexpr size_t kSmallQueries = 1000;
constexpr size_t kLargeQueries = 10;
const std::string_view kTags[] = {"enemy", "ally", "pickup", "prop"};

struct Move {
    uint32_t id;
    float x, y;
};

struct World {
    size_t n = 0;
    std::vector<uint32_t> ids;
    std::vector<float> xs, ys;
    std::vector<Move> moves;  // one step for every entity, in a shuffled order
    std::vector<std::pair<float, float>> centres;
    float small_radius = 0, large_radius = 0;
    std::string_view tag(size_t i) const { return kTags[i % 4]; }
};

const World& world_for(size_t n) {
    static std::map<size_t, std::unique_ptr<World>> worlds;
    auto& slot = worlds[n];
    if (slot) return *slot;
    slot = std::make_unique<World>();
    World& w = *slot;
    w.n = n;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> pos(0, kSize), step(-2, 2);
    for (uint32_t i = 0; i < n; ++i) {
        w.ids.push_back(i * 7 + 3);
        w.xs.push_back(pos(rng));
        w.ys.push_back(pos(rng));
    }
    for (uint32_t i = 0; i < n; ++i)
        w.moves.push_back(Move{w.ids[i], std::clamp(w.xs[i] + step(rng), 0.0f, kSize),
                               std::clamp(w.ys[i] + step(rng), 0.0f, kSize)});
    std::shuffle(w.moves.begin(), w.moves.end(), rng);
    for (size_t q = 0; q < kSmallQueries; ++q) w.centres.emplace_back(pos(rng), pos(rng));
    w.small_radius = kSize * std::sqrt(10.0f / (float(M_PI) * float(n)));
    w.large_radius = kSize * std::sqrt(0.01f / float(M_PI));
    return w;
}

// The tag of an entity, by its id (ids are i * 7 + 3).
std::string_view tag_of(uint32_t id) { return kTags[((id - 3) / 7) % 4]; }

struct Kq {
    kq::spatial::SpatialIndex index;
    explicit Kq(const World& w) {
        for (size_t i = 0; i < w.n; ++i) index.set_position(w.ids[i], w.xs[i], w.ys[i], 0, w.tag(i));
    }
    void move(const Move& m) { index.set_position(m.id, m.x, m.y, 0, tag_of(m.id)); }
    std::vector<SpatialEntry> query(float x, float y, float r) const { return index.query_nearby_2d(x, y, r); }
};

struct RTree {
    using Point = bg::model::point<float, 2, bg::cs::cartesian>;
    using Box = bg::model::box<Point>;
    using Value = std::pair<Point, uint32_t>;  // handle = place in index order
    struct Info {
        uint32_t id;
        std::string tag;
        Point at;
    };
    bgi::rtree<Value, bgi::rstar<16>> tree;
    std::vector<Info> infos;
    std::unordered_map<uint32_t, uint32_t> handle_of;

    explicit RTree(const World& w) {
        std::vector<Value> values;
        values.reserve(w.n);
        infos.reserve(w.n);
        handle_of.reserve(w.n);
        for (size_t i = 0; i < w.n; ++i) {
            values.emplace_back(Point(w.xs[i], w.ys[i]), uint32_t(i));
            infos.push_back(Info{w.ids[i], std::string(w.tag(i)), values.back().first});
            handle_of.emplace(w.ids[i], uint32_t(i));
        }
        tree = bgi::rtree<Value, bgi::rstar<16>>(values.begin(), values.end());
    }
    void move(const Move& m) {
        const uint32_t h = handle_of.find(m.id)->second;
        Info& info = infos[h];
        tree.remove(Value(info.at, h));
        info.at = Point(m.x, m.y);
        if (info.tag != tag_of(m.id)) info.tag = tag_of(m.id);
        tree.insert(Value(info.at, h));
    }
    std::vector<SpatialEntry> query(float x, float y, float r) const {
        const Box box(Point(x - r, y - r), Point(x + r, y + r));
        const float r2 = r * r;
        thread_local std::vector<Value> found;
        found.clear();
        tree.query(bgi::intersects(box) && bgi::satisfies([&](const Value& v) {
                       return !(kq::spatial::squared_distance_2d(bg::get<0>(v.first), bg::get<1>(v.first), x, y) >
                                r2);
                   }),
                   std::back_inserter(found));
        std::sort(found.begin(), found.end(), [](const Value& a, const Value& b) { return a.second < b.second; });
        std::vector<SpatialEntry> out;
        out.reserve(found.size());
        for (const Value& v : found) {
            const Info& info = infos[v.second];
            out.push_back(SpatialEntry{info.tag, info.id, bg::get<0>(v.first), bg::get<1>(v.first), 0});
        }
        return out;
    }
};

// Both sides give the same entries in the same order, before and after a
// round of moves; a plain scan of the positions agrees too.
template <typename A, typename B>
void check_same(const World& w, const A& a, const B& b, const std::vector<float>& xs, const std::vector<float>& ys) {
    for (size_t q = 0; q < 20; ++q) {
        auto [x, y] = w.centres[q];
        for (float r : {w.small_radius, w.large_radius}) {
            auto ours = a.query(x, y, r);
            if (ours != b.query(x, y, r)) {
                std::fprintf(stderr, "spatial_bench: the stores disagree at N=%zu\n", w.n);
                std::exit(1);
            }
            size_t plain = 0;
            for (size_t i = 0; i < w.n; ++i) plain += !(kq::spatial::squared_distance_2d(xs[i], ys[i], x, y) > r * r);
            if (plain != ours.size()) {
                std::fprintf(stderr, "spatial_bench: the index and the plain scan disagree at N=%zu\n", w.n);
                std::exit(1);
            }
        }
    }
}

void check(size_t n) {
    const World& w = world_for(n);
    Kq a(w);
    RTree b(w);
    check_same(w, a, b, w.xs, w.ys);
    std::vector<float> xs = w.xs, ys = w.ys;
    for (size_t i = 0; i < std::min(n, kMovesPerRound * 3); ++i) {
        const Move& m = w.moves[i];
        a.move(m);
        b.move(m);
        const size_t at = (m.id - 3) / 7;
        xs[at] = m.x;
        ys[at] = m.y;
    }
    check_same(w, a, b, xs, ys);
}

// Stores are built once per size and side, outside the timed loops, and
// shared by the query and move cases (moves go back and forth between the
// starting positions and the moved ones).
template <typename Store>
Store& store_for(size_t n) {
    static std::map<size_t, std::unique_ptr<Store>> stores;
    auto& s = stores[n];
    if (!s) s = std::make_unique<Store>(world_for(n));
    return *s;
}

template <typename Store>
void run_query(benchmark::State& state, bool large) {
    const World& w = world_for(size_t(state.range(0)));
    const Store& store = store_for<Store>(w.n);
    const size_t count = large ? kLargeQueries : kSmallQueries;
    const float r = large ? w.large_radius : w.small_radius;
    size_t hits = 0, rounds = 0;
    for (auto _ : state) {
        for (size_t q = 0; q < count; ++q) {
            auto found = store.query(w.centres[q].first, w.centres[q].second, r);
            hits += found.size();
            benchmark::DoNotOptimize(found.data());
        }
        ++rounds;
    }
    state.counters["hits_per_query"] = double(hits) / double(rounds * count);
}

template <typename Store>
void run_move(benchmark::State& state) {
    const World& w = world_for(size_t(state.range(0)));
    Store& store = store_for<Store>(w.n);
    static std::map<size_t, size_t> cursor;  // per size: where the next round starts
    size_t& at = cursor[w.n];
    std::vector<Move> back(kMovesPerRound);
    for (auto _ : state) {
        const size_t start = at % w.n, count = std::min(kMovesPerRound, w.n - start);
        for (size_t i = 0; i < count; ++i) store.move(w.moves[start + i]);
        state.PauseTiming();
        // Put the moved entities back, untimed, so every round moves them the same way.
        for (size_t i = 0; i < count; ++i) {
            const uint32_t id = w.moves[start + i].id;
            const size_t k = (id - 3) / 7;
            store.move(Move{id, w.xs[k], w.ys[k]});
        }
        at = start + count;
        state.ResumeTiming();
    }
}

template <typename Store>
void run_bulk_load(benchmark::State& state) {
    const World& w = world_for(size_t(state.range(0)));
    for (auto _ : state) {
        auto store = std::make_unique<Store>(w);
        auto found = store->query(w.centres[0].first, w.centres[0].second, w.small_radius);
        benchmark::DoNotOptimize(found.data());
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}

// ---- removal orders ----

constexpr size_t kRemovalN = 100000;
constexpr size_t kAbsentRemovals = 10000;

struct Sequential {
    std::vector<float> xs, ys;
    std::vector<uint32_t> ascending, descending, random, absent;
};

const Sequential& sequential() {
    static const Sequential s = [] {
        Sequential s;
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> pos(0, kSize);
        for (uint32_t i = 0; i < kRemovalN; ++i) {
            s.xs.push_back(pos(rng));
            s.ys.push_back(pos(rng));
            s.ascending.push_back(i);
        }
        s.descending.assign(s.ascending.rbegin(), s.ascending.rend());
        s.random = s.ascending;
        std::shuffle(s.random.begin(), s.random.end(), rng);
        for (size_t i = 0; i < kAbsentRemovals; ++i) s.absent.push_back(uint32_t(kRemovalN + 1 + rng() % 4000000));
        return s;
    }();
    return s;
}

struct KqSequential {
    kq::spatial::SpatialIndex index;
    KqSequential() {
        const Sequential& s = sequential();
        for (uint32_t i = 0; i < kRemovalN; ++i) index.set_position(i, s.xs[i], s.ys[i], 0, kTags[i % 4]);
        benchmark::DoNotOptimize(index.query_nearby_2d(500, 500, 5).data());
    }
    void remove(uint32_t id) { index.clear_position(id); }
    size_t size() const { return index.size(); }
};

struct RTreeSequential {
    bgi::rtree<RTree::Value, bgi::rstar<16>> tree;
    std::vector<RTree::Point> at;
    std::unordered_map<uint32_t, uint32_t> handle_of;
    RTreeSequential() {
        const Sequential& s = sequential();
        std::vector<RTree::Value> values;
        handle_of.reserve(kRemovalN);
        for (uint32_t i = 0; i < kRemovalN; ++i) {
            at.emplace_back(s.xs[i], s.ys[i]);
            values.emplace_back(at.back(), i);
            handle_of.emplace(i, i);
        }
        tree = bgi::rtree<RTree::Value, bgi::rstar<16>>(values.begin(), values.end());
    }
    void remove(uint32_t id) {
        auto it = handle_of.find(id);
        if (it == handle_of.end()) return;
        tree.remove(RTree::Value(at[it->second], it->second));
        handle_of.erase(it);
    }
    size_t size() const { return tree.size(); }
};

template <typename Store>
void run_removals(benchmark::State& state, std::vector<uint32_t> Sequential::*order) {
    const std::vector<uint32_t>& ids = sequential().*order;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>();
        state.ResumeTiming();
        for (uint32_t id : ids) store->remove(id);
        state.PauseTiming();
        if (store->size() != (order == &Sequential::absent ? kRemovalN : 0)) {
            std::fprintf(stderr, "spatial_bench: the removals left the wrong number of entries\n");
            std::exit(1);
        }
        store.reset();
        state.ResumeTiming();
    }
}

// ---- crowded stores ----

// A plain scan of the entries in index order.
struct Scan {
    std::vector<SpatialEntry> entries;
    std::vector<SpatialEntry> query(float x, float y, float r) const {
        std::vector<SpatialEntry> out;
        for (const SpatialEntry& e : entries)
            if (kq::spatial::within(kq::spatial::squared_distance_2d(e.x, e.y, x, y), r * r)) out.push_back(e);
        return out;
    }
};

enum class Crowding { None, All, FivePercent };

// The 100,000-entity world, loaded and queried once; then every entity (or
// every 20th) moves into the square [400, 401] x [600, 601]. Queries are
// centred in the square, or over the whole world when nothing crowds.
struct CrowdCase {
    std::unique_ptr<Kq> kq;
    std::unique_ptr<RTree> rtree;
    Scan scan;
    std::vector<std::pair<float, float>> centres;
    float radius = 0;
};

const CrowdCase& crowd_case(Crowding crowding) {
    static std::map<Crowding, std::unique_ptr<CrowdCase>> cases;
    auto& slot = cases[crowding];
    if (slot) return *slot;
    slot = std::make_unique<CrowdCase>();
    CrowdCase& c = *slot;
    const World& w = world_for(100000);
    c.kq = std::make_unique<Kq>(w);
    c.rtree = std::make_unique<RTree>(w);
    benchmark::DoNotOptimize(c.kq->query(500, 500, 5).data());
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> unit(0, 1);
    for (size_t i = 0; i < w.n; ++i) {
        SpatialEntry e{std::string(w.tag(i)), w.ids[i], w.xs[i], w.ys[i], 0};
        if (crowding == Crowding::All || (crowding == Crowding::FivePercent && i % 20 == 0)) {
            e.x = 400 + unit(rng);
            e.y = 600 + unit(rng);
            c.kq->move(Move{e.entity_id, e.x, e.y});
            c.rtree->move(Move{e.entity_id, e.x, e.y});
        }
        c.scan.entries.push_back(e);
    }
    for (size_t q = 0; q < kSmallQueries; ++q)
        c.centres.push_back(crowding == Crowding::None ? w.centres[q]
                                                       : std::pair{400 + unit(rng), 600 + unit(rng)});
    c.radius = crowding == Crowding::All ? 0.01f
               : crowding == Crowding::FivePercent ? 0.05f
                                                   : kSize * std::sqrt(31.0f / (float(M_PI) * float(w.n)));
    for (size_t q = 0; q < 50; ++q) {
        auto [x, y] = c.centres[q];
        auto ours = c.kq->query(x, y, c.radius);
        if (ours != c.rtree->query(x, y, c.radius) || ours != c.scan.query(x, y, c.radius)) {
            std::fprintf(stderr, "spatial_bench: the crowded stores disagree\n");
            std::exit(1);
        }
    }
    return c;
}

template <typename F>
void run_crowd_query(benchmark::State& state, Crowding crowding, F&& side) {
    const CrowdCase& c = crowd_case(crowding);
    size_t hits = 0, rounds = 0;
    for (auto _ : state) {
        for (const auto& [x, y] : c.centres) {
            auto found = side(c).query(x, y, c.radius);
            hits += found.size();
            benchmark::DoNotOptimize(found.data());
        }
        ++rounds;
    }
    state.counters["hits_per_query"] = double(hits) / double(rounds * c.centres.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> storage;
    kq_bench::initialize(argc, argv, storage, 5);
    kq_bench::RatioReporter reporter({"kq", "rtree", "scan"});
    for (size_t n : {10000, 100000, 1000000}) {
        check(n);
        const std::string size = std::to_string(n);
        const int64_t arg = int64_t(n);
        auto add = [&](const std::string& c, auto ours, auto peer, double units, const char* unit) {
            reporter.set_units(c + "_" + size, units, unit);
            benchmark::RegisterBenchmark(("kq/" + c + "_" + size).c_str(), ours)->Arg(arg)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("rtree/" + c + "_" + size).c_str(), peer)->Arg(arg)->Unit(benchmark::kMicrosecond);
        };
        add("query_small", [](benchmark::State& s) { run_query<Kq>(s, false); },
            [](benchmark::State& s) { run_query<RTree>(s, false); }, double(kSmallQueries), "query");
        add("query_1pct", [](benchmark::State& s) { run_query<Kq>(s, true); },
            [](benchmark::State& s) { run_query<RTree>(s, true); }, double(kLargeQueries), "query");
        add("move", run_move<Kq>, run_move<RTree>, double(kMovesPerRound), "move");
        add("bulk_load", run_bulk_load<Kq>, run_bulk_load<RTree>, double(n), "entity");
    }
    const std::string removals = std::to_string(kRemovalN);
    for (auto [name, member] : {std::pair{"remove_ascending", &Sequential::ascending},
                                std::pair{"remove_descending", &Sequential::descending},
                                std::pair{"remove_random", &Sequential::random},
                                std::pair{"remove_absent", &Sequential::absent}}) {
        const auto order = member;  // lambdas cannot capture a structured binding with every compiler
        const std::string c = std::string(name) + "_" + removals;
        reporter.set_units(c, double((sequential().*order).size()), "removal");
        benchmark::RegisterBenchmark(("kq/" + c).c_str(), [order](benchmark::State& s) {
            run_removals<KqSequential>(s, order);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("rtree/" + c).c_str(), [order](benchmark::State& s) {
            run_removals<RTreeSequential>(s, order);
        })->Unit(benchmark::kMicrosecond);
    }
    for (auto [name, layout] : {std::pair{"crowd_all", Crowding::All}, std::pair{"spread_31", Crowding::None},
                                std::pair{"crowd_5pct", Crowding::FivePercent}}) {
        const Crowding crowding = layout;  // likewise
        crowd_case(crowding);
        const std::string c = std::string(name) + "_100000";
        reporter.set_units(c, double(kSmallQueries), "query");
        benchmark::RegisterBenchmark(("kq/" + c).c_str(), [crowding](benchmark::State& s) {
            run_crowd_query(s, crowding, [](const CrowdCase& k) -> const Kq& { return *k.kq; });
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("rtree/" + c).c_str(), [crowding](benchmark::State& s) {
            run_crowd_query(s, crowding, [](const CrowdCase& k) -> const RTree& { return *k.rtree; });
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("scan/" + c).c_str(), [crowding](benchmark::State& s) {
            run_crowd_query(s, crowding, [](const CrowdCase& k) -> const Scan& { return k.scan; });
        })->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
