// Our glTF import (positions, triangles and edges) against tinygltf's load
// (image decoding off) and Assimp's ReadFile without post-processing, on
// generated GLB files of 1 and 4 million triangles with 32-bit indices and
// on the largest glTF 2 sample of Debian's assimp-testmodels.
//
// The generated files are written once to $KQ_GLTF_BENCH_DIR (default
// /tmp/kq-gltf-bench) and read warm. After the run the medians and the
// ratios (their time / ours) are printed per file.

#include <benchmark/benchmark.h>

#include "bench/common/ratio_reporter.hpp"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <tiny_gltf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kernel/gltf/gltf_loader.hpp"

namespace fs = std::filesystem;

namespace {

struct Case {
    std::string name;
    fs::path path;
};

void append_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// A grid of quads, two triangles each, close to `triangles` in all.
fs::path generate(const fs::path& dir, const std::string& name, uint64_t triangles) {
    fs::path path = dir / name;
    if (fs::exists(path)) return path;
    uint32_t quads_x = 1;
    while (uint64_t(quads_x) * quads_x * 2 < triangles) ++quads_x;
    uint32_t quads_y = static_cast<uint32_t>((triangles / 2 + quads_x - 1) / quads_x);
    uint32_t vx = quads_x + 1, vy = quads_y + 1;
    std::string bin;
    bin.reserve(size_t(vx) * vy * 12 + size_t(quads_x) * quads_y * 24);
    for (uint32_t y = 0; y < vy; ++y)
        for (uint32_t x = 0; x < vx; ++x) {
            float p[3] = {float(x), float(y), float((x * 7 + y * 13) % 17) * 0.1f};
            bin.append(reinterpret_cast<const char*>(p), 12);
        }
    size_t index_offset = bin.size();
    for (uint32_t y = 0; y < quads_y; ++y)
        for (uint32_t x = 0; x < quads_x; ++x) {
            uint32_t a = y * vx + x, b = a + 1, c = a + vx, d = c + 1;
            for (uint32_t v : {a, b, d, a, d, c}) append_u32(bin, v);
        }
    uint64_t vertex_count = uint64_t(vx) * vy, index_count = uint64_t(quads_x) * quads_y * 6;
    std::string json = R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":)" + std::to_string(bin.size()) +
                       R"(}],"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":)" + std::to_string(index_offset) +
                       R"(},{"buffer":0,"byteOffset":)" + std::to_string(index_offset) + R"(,"byteLength":)" +
                       std::to_string(bin.size() - index_offset) +
                       R"(}],"accessors":[{"bufferView":0,"componentType":5126,"count":)" + std::to_string(vertex_count) +
                       R"(,"type":"VEC3","min":[0,0,0],"max":[)" + std::to_string(vx - 1) + "," + std::to_string(vy - 1) +
                       R"(,1.6]},{"bufferView":1,"componentType":5125,"count":)" + std::to_string(index_count) +
                       R"(,"type":"SCALAR"}],"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],)"
                       R"("nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}],"scene":0})";
    while (json.size() % 4) json.push_back(' ');
    while (bin.size() % 4) bin.push_back('\0');
    std::string glb = "glTF";
    append_u32(glb, 2);
    append_u32(glb, static_cast<uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
    append_u32(glb, static_cast<uint32_t>(json.size()));
    glb += "JSON" + json;
    append_u32(glb, static_cast<uint32_t>(bin.size()));
    glb += std::string("BIN\0", 4) + bin;
    fs::path tmp = path;
    tmp += ".tmp";
    std::ofstream(tmp, std::ios::binary).write(glb.data(), static_cast<std::streamsize>(glb.size()));
    fs::rename(tmp, path);
    return path;
}

// The largest .glb or .gltf (with its side files) among the samples.
fs::path largest_sample() {
    const fs::path root = "/usr/share/assimp/models/glTF2";
    fs::path best;
    uintmax_t best_size = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".glb" && ext != ".gltf")) continue;
        uintmax_t size = 0;
        for (const auto& side : fs::directory_iterator(e.path().parent_path()))
            if (side.is_regular_file() && (side.path() == e.path() || side.path().extension() == ".bin"))
                size += side.file_size();
        // Only samples that every reader here takes.
        if (size > best_size && kq::gltf::load_mesh(e.path()).ok()) {
            best = e.path();
            best_size = size;
        }
    }
    return best;
}

std::vector<Case>& cases() {
    static std::vector<Case> all = [] {
        const char* env = std::getenv("KQ_GLTF_BENCH_DIR");
        fs::path dir = env ? env : "/tmp/kq-gltf-bench";
        fs::create_directories(dir);
        std::vector<Case> out{{"grid_1m", generate(dir, "grid_1m.glb", 1'000'000)},
                              {"grid_4m", generate(dir, "grid_4m.glb", 4'000'000)}};
        fs::path sample = largest_sample();
        if (!sample.empty()) out.push_back({"sample_" + sample.stem().string(), sample});
        return out;
    }();
    return all;
}

bool skip_image(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
    return true;
}

void BM_Ours(benchmark::State& state, size_t i) {
    const Case& c = cases()[i];
    size_t triangles = 0, edges = 0;
    for (auto _ : state) {
        auto mesh = kq::gltf::load_mesh(c.path);
        if (!mesh.ok()) {
            state.SkipWithError(mesh.error().message().c_str());
            return;
        }
        triangles = mesh->triangles.size();
        edges = mesh->edges.size();
        benchmark::DoNotOptimize(mesh->edges.data());
    }
    state.counters["triangles"] = double(triangles);
    state.counters["edges"] = double(edges);
}

void BM_Tinygltf(benchmark::State& state, size_t i) {
    const Case& c = cases()[i];
    for (auto _ : state) {
        tinygltf::TinyGLTF loader;
        loader.SetImageLoader(skip_image, nullptr);
        tinygltf::Model model;
        std::string err, warn;
        bool ok = c.path.extension() == ".glb" ? loader.LoadBinaryFromFile(&model, &err, &warn, c.path.string())
                                               : loader.LoadASCIIFromFile(&model, &err, &warn, c.path.string());
        if (!ok) {
            state.SkipWithError(err.c_str());
            return;
        }
        benchmark::DoNotOptimize(model.buffers.data());
    }
}

void BM_Assimp(benchmark::State& state, size_t i) {
    const Case& c = cases()[i];
    for (auto _ : state) {
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(c.path.string(), 0);
        if (!scene) {
            state.SkipWithError(importer.GetErrorString());
            return;
        }
        benchmark::DoNotOptimize(scene->mMeshes);
    }
}

class RatioReporter : public kq_bench::MedianReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-36s %10s %12s %10s %12s %10s\n", "file (median ms)", "ours", "tinygltf", "ratio", "assimp",
                    "ratio");
        for (const Case& c : cases()) {
            double ours = time_of("ours/" + c.name), tiny = time_of("tinygltf/" + c.name),
                   assimp = time_of("assimp/" + c.name);
            if (ours <= 0) continue;
            std::printf("%-36s %10.3f %12.3f %9.2fx %12.3f %9.2fx\n", c.name.c_str(), ours, tiny, tiny / ours, assimp,
                        assimp / ours);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Unless told otherwise: repeated, interleaved runs, so that a busy
    // machine affects every reader alike; the ratios use the medians.
    std::vector<char*> args;
    kq_bench::initialize(argc, argv, args, 7);
    for (size_t i = 0; i < cases().size(); ++i) {
        const std::string& n = cases()[i].name;
        benchmark::RegisterBenchmark(("ours/" + n).c_str(), BM_Ours, i)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("tinygltf/" + n).c_str(), BM_Tinygltf, i)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("assimp/" + n).c_str(), BM_Assimp, i)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
