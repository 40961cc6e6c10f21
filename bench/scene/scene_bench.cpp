// Scene benchmarks, side by side in one run:
// - snapshot of chains (10,000 / 100,000 / 1,000,000 entities) and random
//   trees (100,000 / 1,000,000 entities): the time per entity should stay flat;
// - deserialize_from_json of a generated 100,000-node scene against
//   nlohmann::json::parse of the same text (parsing alone, no record built);
// - serialize_to_json against nlohmann's dump(2) of the same ordered document.
// Before timing, the texts are checked: ours reads back to the scene, and
// our pretty text equals nlohmann's dump(2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "kernel/scene/graph.hpp"
#include "kernel/scene/serialization.hpp"
#include "ratio_reporter.hpp"

using namespace kq::scene;

namespace {

// Entity i hangs under i - 1, so n = 4 makes the calls (1, 0), (2, 1), (3, 2) and a single path of
// depth 3. Entity 0 is named only as a parent, and n below 2 makes no call at all.
SceneGraph chain(uint32_t n) {
    SceneGraph g;
    for (uint32_t i = 1; i < n; ++i) g.set_parent(i, i - 1);
    return g;
}

// Random ids (so that map and sort orders are scattered); each entity after
// the first hundred hangs under a random earlier one.
SceneGraph random_tree(uint32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> ids(n);
    for (auto& id : ids) id = rng();
    SceneGraph g;
    // The parent index is drawn below i, so it comes from an earlier slot of ids. One of the first
    // hundred ids reaches the graph only if a later entity draws it as parent.
    for (uint32_t i = 100; i < n; ++i) g.set_parent(ids[i], ids[rng() % i]);
    return g;
}

// The fixed seed gives the same scene in every run. The draws share one generator, so adding,
// removing or reordering one changes everything generated after it.
SceneData generated_scene(uint32_t n) {
    std::mt19937 rng(7);
    // The last label contains quotes, so writing and reading both have to deal with escaped
    // characters.
    const char* labels[] = {"Transform", "Sprite", "RigidBody", "Script: enemy_ai", "Collider \"circle\""};
    const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    SceneData scene{"generated level", {}};
    scene.nodes.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Ids run 1, 4, 7 and so on, and a parent is always the id of an earlier node: node 12 has
        // id 37 and a parent among 1, 4, ..., 34. The first ten nodes are roots, which also keeps
        // rng() % i away from i = 0.
        SceneNode node{i * 3 + 1, i < 10 ? std::nullopt : std::optional<uint32_t>((rng() % i) * 3 + 1), {}};
        uint32_t components = rng() % 4;
        for (uint32_t c = 0; c < components; ++c) {
            ComponentEntry e{uint32_t(rng()), std::nullopt, std::nullopt};
            if (rng() % 4) e.label = labels[rng() % 5];
            if (rng() % 3) {
                std::string data;
                // Lengths are multiples of 4 from 4 to 40, the shape of base64 without padding: a
                // draw of 2 gives 12 characters, or 9 decoded bytes.
                uint32_t len = 4 * (1 + rng() % 10);
                for (uint32_t k = 0; k < len; ++k) data.push_back(b64[rng() % 64]);
                e.data_b64 = data;
            }
            node.components.push_back(std::move(e));
        }
        scene.nodes.push_back(std::move(node));
    }
    return scene;
}

// ordered_json keeps keys in insertion order, whereas plain json sorts them. The assignments must
// therefore follow the key order serialize_to_json writes, or the text comparison in documents()
// fails.
nlohmann::ordered_json ordered_document(const SceneData& scene) {
    nlohmann::ordered_json doc;
    doc["name"] = scene.name;
    auto nodes = nlohmann::ordered_json::array();
    for (const auto& n : scene.nodes) {
        nlohmann::ordered_json node;
        node["id"] = n.id;
        // A missing parent is stored as an explicit null, so the key still appears in the dump;
        // label and data_b64 work the same way.
        node["parent"] = n.parent ? nlohmann::ordered_json(*n.parent) : nlohmann::ordered_json(nullptr);
        auto components = nlohmann::ordered_json::array();
        for (const auto& c : n.components) {
            nlohmann::ordered_json e;
            e["type_hash"] = c.type_hash;
            e["label"] = c.label ? nlohmann::ordered_json(*c.label) : nlohmann::ordered_json(nullptr);
            e["data_b64"] = c.data_b64 ? nlohmann::ordered_json(*c.data_b64) : nlohmann::ordered_json(nullptr);
            components.push_back(std::move(e));
        }
        node["components"] = std::move(components);
        nodes.push_back(std::move(node));
    }
    doc["nodes"] = std::move(nodes);
    return doc;
}

// Members are initialised in declaration order, and both text and ordered are built from scene, so
// scene has to stay first.
struct Documents {
    SceneData scene = generated_scene(100000);
    std::string text = *serialize_to_json(scene);
    nlohmann::ordered_json ordered = ordered_document(scene);
};

// Built and checked on the first call, then shared. The benchmarks call this ahead of their timed
// loops, so the cost stays out of the results, and a run that selects only snapshot cases never
// pays it.
const Documents& documents() {
    static const Documents d = [] {
        Documents docs;
        auto back = deserialize_from_json(docs.text);
        // The test of back comes first so that it is dereferenced only after a successful read.
        if (!back || !(*back == docs.scene) || docs.ordered.dump(2) != docs.text) {
            std::fprintf(stderr, "scene_bench: the generated texts do not agree\n");
            std::exit(1);
        }
        return docs;
    }();
    return d;
}

void snapshot_case(benchmark::State& state, const SceneGraph& g) {
    size_t n = 0;
    for (auto _ : state) {
        // The snapshot is destroyed at the end of each iteration, so freeing it is part of the
        // measured time.
        auto snap = g.snapshot();
        n = snap.size();
        benchmark::DoNotOptimize(snap.data());
    }
    state.counters["entities"] = double(n);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> storage;
    kq_bench::initialize(argc, argv, storage);
    kq_bench::RatioReporter reporter({"kq", "nlohmann"});

    struct GraphCase {
        std::string name;
        uint32_t entities;
        bool is_chain;
    };
    static const GraphCase graph_cases[] = {
        {"snapshot/chain_10k", 10000, true},
        {"snapshot/chain_100k", 100000, true},
        {"snapshot/chain_1m", 1000000, true},
        {"snapshot/random_tree_100k", 100000, false},
        {"snapshot/random_tree_1m", 1000000, false},
    };
    for (const auto& c : graph_cases) {
        reporter.set_units(c.name, c.entities, "entity");
        // The lambda holds a reference to its table element and runs only inside
        // RunSpecifiedBenchmarks, so the table must still exist then.
        benchmark::RegisterBenchmark(("kq/" + c.name).c_str(), [&c](benchmark::State& state) {
            // The library may call a benchmark function several times while it settles on an
            // iteration count. All graph cases share this map, keyed by name, so each graph is
            // built once, before its timed loop.
            static std::map<std::string, SceneGraph> graphs;
            auto it = graphs.find(c.name);
            if (it == graphs.end())
                it = graphs.emplace(c.name, c.is_chain ? chain(c.entities) : random_tree(c.entities, 11)).first;
            snapshot_case(state, it->second);
        })->Unit(benchmark::kMillisecond);
    }

    // The unit count has to match the node count passed to generated_scene in Documents, or the
    // time per node comes out wrong.
    reporter.set_units("read_scene_100k", 100000, "node");
    benchmark::RegisterBenchmark("kq/read_scene_100k", [](benchmark::State& state) {
        const auto& d = documents();
        for (auto _ : state) {
            auto scene = deserialize_from_json(d.text);
            benchmark::DoNotOptimize(scene);
        }
        // Both readers count the bytes of the same text, so their throughput figures compare
        // directly.
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.text.size()));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("nlohmann/read_scene_100k", [](benchmark::State& state) {
        const auto& d = documents();
        for (auto _ : state) {
            auto doc = nlohmann::json::parse(d.text);
            benchmark::DoNotOptimize(doc);
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.text.size()));
    })->Unit(benchmark::kMillisecond);

    reporter.set_units("write_scene_100k", 100000, "node");
    benchmark::RegisterBenchmark("kq/write_scene_100k", [](benchmark::State& state) {
        const auto& d = documents();
        for (auto _ : state) {
            auto text = serialize_to_json(d.scene);
            benchmark::DoNotOptimize(text);
        }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("nlohmann/write_scene_100k", [](benchmark::State& state) {
        const auto& d = documents();
        for (auto _ : state) {
            auto text = d.ordered.dump(2);
            benchmark::DoNotOptimize(text);
        }
    })->Unit(benchmark::kMillisecond);

    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
