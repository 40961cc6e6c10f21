// One frame of a game's spatial index: every one of N entities moves
// (set_position with its tag), then 100 queries of 1% of the area (2D
// circles), N = 10,000 and 100,000.
// - kq: SpatialIndex;
// - rtree: a Boost.Geometry R-tree (R*-tree, 16 per node) of (point, entity)
//   with an entity -> point map beside it; a move is remove + insert, a
//   query is the circle's bounding box, then the exact distance test and a
//   copy of each hit's entry (tag included, as the index returns);
// - literal: the plain list with a linear find per update.
// Before timing, the three agree on the queries' results.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>

#include "kernel/spatial/index.hpp"
#include "ratio_reporter.hpp"

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using kq::spatial::SpatialEntry;

namespace {

constexpr float kSize = 1000.0f;
const float kQueryRadius = kSize * std::sqrt(0.01f / float(M_PI));
const char* kTags[] = {"enemy", "ally", "pickup", "prop"};

struct Frame {
    std::vector<SpatialEntry> start;                 // initial positions
    std::vector<std::vector<SpatialEntry>> moves;    // per frame: every entity's new position
    std::vector<std::pair<float, float>> queries;    // 100 centres
};

const Frame& frame_for(size_t n) {
    static std::unordered_map<size_t, Frame> frames;
    auto it = frames.find(n);
    if (it != frames.end()) return it->second;
    Frame f;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> pos(0, kSize), step(-2, 2);
    for (uint32_t i = 0; i < n; ++i) f.start.push_back(SpatialEntry{kTags[i % 4], i * 7 + 3, pos(rng), pos(rng), 0});
    std::vector<SpatialEntry> at = f.start;
    for (int k = 0; k < 4; ++k) {
        for (auto& e : at) {
            e.x = std::clamp(e.x + step(rng), 0.0f, kSize);
            e.y = std::clamp(e.y + step(rng), 0.0f, kSize);
        }
        f.moves.push_back(at);
    }
    for (int q = 0; q < 100; ++q) f.queries.emplace_back(pos(rng), pos(rng));
    return frames.emplace(n, std::move(f)).first->second;
}

struct Kq {
    kq::spatial::SpatialIndex index;
    explicit Kq(const std::vector<SpatialEntry>& start) {
        for (const auto& e : start) index.set_position(e.entity_id, e.x, e.y, e.z, e.tag);
    }
    void move(const SpatialEntry& e) { index.set_position(e.entity_id, e.x, e.y, e.z, e.tag); }
    std::vector<SpatialEntry> query(float x, float y) const { return index.query_nearby_2d(x, y, kQueryRadius); }
};

struct RTree {
    using Point = bg::model::point<float, 2, bg::cs::cartesian>;
    using Box = bg::model::box<Point>;
    using Value = std::pair<Point, uint32_t>;
    bgi::rtree<Value, bgi::rstar<16>> tree;
    struct Info {
        Point at;
        std::string tag;
    };
    std::unordered_map<uint32_t, Info> entities;

    explicit RTree(const std::vector<SpatialEntry>& start) {
        std::vector<Value> values;
        for (const auto& e : start) {
            Point p(e.x, e.y);
            values.emplace_back(p, e.entity_id);
            entities[e.entity_id] = Info{p, e.tag};
        }
        tree = bgi::rtree<Value, bgi::rstar<16>>(values.begin(), values.end());
    }
    void move(const SpatialEntry& e) {
        Info& info = entities[e.entity_id];
        tree.remove(Value(info.at, e.entity_id));
        info.at = Point(e.x, e.y);
        if (info.tag != e.tag) info.tag = e.tag;
        tree.insert(Value(info.at, e.entity_id));
    }
    std::vector<SpatialEntry> query(float x, float y) const {
        Box box(Point(x - kQueryRadius, y - kQueryRadius), Point(x + kQueryRadius, y + kQueryRadius));
        const float r2 = kQueryRadius * kQueryRadius;
        std::vector<SpatialEntry> out;
        for (auto it = tree.qbegin(bgi::intersects(box)); it != tree.qend(); ++it) {
            float ex = bg::get<0>(it->first), ey = bg::get<1>(it->first);
            if (kq::spatial::squared_distance_2d(ex, ey, x, y) > r2) continue;
            out.push_back(SpatialEntry{entities.at(it->second).tag, it->second, ex, ey, 0});
        }
        return out;
    }
};

struct Literal {
    std::vector<SpatialEntry> entries;
    explicit Literal(const std::vector<SpatialEntry>& start) : entries(start) {}
    void move(const SpatialEntry& e) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const SpatialEntry& x) { return x.entity_id == e.entity_id; });
        if (it == entries.end()) {
            entries.push_back(e);
            return;
        }
        it->x = e.x;
        it->y = e.y;
        it->z = e.z;
        it->tag = e.tag;
    }
    std::vector<SpatialEntry> query(float x, float y) const {
        const float r2 = kQueryRadius * kQueryRadius;
        std::vector<SpatialEntry> out;
        for (const auto& e : entries)
            if (!(kq::spatial::squared_distance_2d(e.x, e.y, x, y) > r2)) out.push_back(e);
        return out;
    }
};

template <typename Store>
void run_frames(benchmark::State& state) {
    const Frame& f = frame_for(size_t(state.range(0)));
    Store store(f.start);
    size_t k = 0, hits = 0;
    for (auto _ : state) {
        for (const auto& e : f.moves[k % f.moves.size()]) store.move(e);
        for (auto [x, y] : f.queries) {
            auto found = store.query(x, y);
            hits += found.size();
            benchmark::DoNotOptimize(found.data());
        }
        ++k;
    }
    state.counters["hits_per_query"] = double(hits) / double(k * f.queries.size());
}

// The three give the same entries (the R-tree in its own order).
void check(size_t n) {
    const Frame& f = frame_for(n);
    Kq a(f.start);
    RTree b(f.start);
    Literal c(f.start);
    for (const auto& e : f.moves[0]) {
        a.move(e);
        b.move(e);
        if (n <= 10000) c.move(e);
    }
    auto key = [](const SpatialEntry& e) { return e.entity_id; };
    for (auto [x, y] : f.queries) {
        auto ours = a.query(x, y), theirs = b.query(x, y);
        auto by_id = [&](const SpatialEntry& l, const SpatialEntry& r) { return key(l) < key(r); };
        std::sort(theirs.begin(), theirs.end(), by_id);
        auto sorted = ours;
        std::sort(sorted.begin(), sorted.end(), by_id);
        if (sorted != theirs || (n <= 10000 && ours != c.query(x, y))) {
            std::fprintf(stderr, "spatial_bench: the stores disagree\n");
            std::exit(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> storage;
    kq_bench::initialize(argc, argv, storage, 3);
    kq_bench::RatioReporter reporter({"kq", "rtree", "literal"});
    for (size_t n : {10000, 100000}) {
        check(n);
        std::string c = "frame_" + std::to_string(n);
        reporter.set_units(c, double(n), "entity");
        benchmark::RegisterBenchmark(("kq/" + c).c_str(), run_frames<Kq>)->Arg(int64_t(n))->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("rtree/" + c).c_str(), run_frames<RTree>)->Arg(int64_t(n))->Unit(benchmark::kMillisecond);
        auto* literal = benchmark::RegisterBenchmark(("literal/" + c).c_str(), run_frames<Literal>)
                            ->Arg(int64_t(n))
                            ->Unit(benchmark::kMillisecond);
        if (n > 10000) literal->Iterations(1);  // seconds per frame: one is enough
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
