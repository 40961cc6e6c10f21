// Our glTF reading against tinygltf and Assimp, three ways per file:
//
//   import/<file>  reading the document with every buffer: our import_file
//                  against tinygltf's LoadASCIIFromFile / LoadBinaryFromFile
//                  (image decoding off) and Assimp's ReadFile without
//                  post-processing; one tinygltf loader and one Assimp
//                  importer serve the whole run.
//   mesh/<file>    building the mesh records (positions, 16-bit triangles,
//                  sorted unique edges) from a document already in memory:
//                  our build_mesh against the same records built from
//                  tinygltf's model the plain way (copy, std::sort,
//                  std::unique).
//   load/<file>    both in one: our load_mesh against tinygltf's load
//                  followed by that plain build.
//
// Files: generated grids of 10 thousand, 100 thousand and 1 million
// triangles as .gltf with a .bin beside it (16-bit indices while the
// vertices allow, as exporters write them, else 32-bit), the 1 million grid
// also as .glb, and every .glb sample of Debian's assimp-testmodels. The
// generated files are written once to $KQ_GLTF_BENCH_DIR (default
// /tmp/kq-gltf-bench) and read warm. Before anything is timed every file is
// read by every side and the results compared; a side whose result differs
// is left out of that file's cases, with a note.
//
// Sides run interleaved, repeated (7 times unless the command line says
// otherwise); the table at the end gives the medians in microseconds and
// the ratios (their time / ours: above 1, ours is faster). A filter such
// as --benchmark_filter=import runs one kind. Ours reads large files and
// sorts large edge lists on up to 8 threads (pin the run to the cores it
// may use); tinygltf, Assimp and the plain build run on one, as they come.

#include <benchmark/benchmark.h>

#include "bench/common/ratio_reporter.hpp"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kernel/gltf/gltf_loader.hpp"
#include "kernel/gltf/importer.hpp"

namespace fs = std::filesystem;
using kq::gltf::Edge;
using kq::gltf::MeshData;
using kq::gltf::Triangle;
using kq::gltf::Vertex;

namespace {

struct Case {
    std::string name;
    fs::path path;
    bool tinygltf = true;
    bool assimp = true;
};

void append_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void append_u16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }

void write_file(const fs::path& path, const std::string& bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    std::ofstream(tmp, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fs::rename(tmp, path);
}

// A grid of quads, two triangles each, close to `triangles` in all: the
// document's JSON (buffer 0 named by `uri`, or the GLB BIN chunk when
// empty) and its binary buffer.
std::pair<std::string, std::string> grid(uint64_t triangles, const std::string& uri) {
    uint32_t quads_x = 1;
    while (uint64_t(quads_x) * quads_x * 2 < triangles) ++quads_x;
    uint32_t quads_y = static_cast<uint32_t>((triangles / 2 + quads_x - 1) / quads_x);
    uint32_t vx = quads_x + 1, vy = quads_y + 1;
    const uint64_t vertex_count = uint64_t(vx) * vy, index_count = uint64_t(quads_x) * quads_y * 6;
    const bool short_indices = vertex_count <= 65535;
    std::string bin;
    bin.reserve(vertex_count * 12 + index_count * (short_indices ? 2 : 4) + 4);
    for (uint32_t y = 0; y < vy; ++y)
        for (uint32_t x = 0; x < vx; ++x) {
            float p[3] = {float(x), float(y), float((x * 7 + y * 13) % 17) * 0.1f};
            bin.append(reinterpret_cast<const char*>(p), 12);
        }
    const size_t index_offset = bin.size();
    for (uint32_t y = 0; y < quads_y; ++y)
        for (uint32_t x = 0; x < quads_x; ++x) {
            uint32_t a = y * vx + x, b = a + 1, c = a + vx, d = c + 1;
            for (uint32_t v : {a, b, d, a, d, c}) {
                if (short_indices)
                    append_u16(bin, static_cast<uint16_t>(v));
                else
                    append_u32(bin, v);
            }
        }
    const size_t index_bytes = bin.size() - index_offset;
    while (bin.size() % 4) bin.push_back('\0');
    std::string json =
        R"({"asset":{"version":"2.0","generator":"kq gltf_bench"},"buffers":[{"byteLength":)" +
        std::to_string(bin.size()) + (uri.empty() ? "" : R"(,"uri":")" + uri + "\"") +
        R"(}],"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":)" + std::to_string(index_offset) +
        R"(,"target":34962},{"buffer":0,"byteOffset":)" + std::to_string(index_offset) + R"(,"byteLength":)" +
        std::to_string(index_bytes) + R"(,"target":34963}],"accessors":[{"bufferView":0,"componentType":5126,"count":)" +
        std::to_string(vertex_count) + R"(,"type":"VEC3","min":[0,0,0],"max":[)" + std::to_string(vx - 1) + "," +
        std::to_string(vy - 1) + R"(,1.6]},{"bufferView":1,"componentType":)" + (short_indices ? "5123" : "5125") +
        R"(,"count":)" + std::to_string(index_count) +
        R"(,"type":"SCALAR"}],"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],)"
        R"("nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}],"scene":0})";
    return {std::move(json), std::move(bin)};
}

fs::path generate_gltf(const fs::path& dir, const std::string& stem, uint64_t triangles) {
    fs::path path = dir / (stem + ".gltf"), bin_path = dir / (stem + ".bin");
    if (fs::exists(path) && fs::exists(bin_path)) return path;
    auto [json, bin] = grid(triangles, stem + ".bin");
    write_file(bin_path, bin);
    write_file(path, json);
    return path;
}

fs::path generate_glb(const fs::path& dir, const std::string& stem, uint64_t triangles) {
    fs::path path = dir / (stem + ".glb");
    if (fs::exists(path)) return path;
    auto [json, bin] = grid(triangles, "");
    while (json.size() % 4) json.push_back(' ');
    std::string glb = "glTF";
    append_u32(glb, 2);
    append_u32(glb, static_cast<uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
    append_u32(glb, static_cast<uint32_t>(json.size()));
    glb += "JSON" + json;
    append_u32(glb, static_cast<uint32_t>(bin.size()));
    glb += std::string("BIN\0", 4) + bin;
    write_file(path, glb);
    return path;
}

bool skip_image(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
    return true;
}

// tinygltf as its users set it up: image decoding off; one loader for the run.
tinygltf::TinyGLTF& tiny_loader() {
    static tinygltf::TinyGLTF* loader = [] {
        auto* l = new tinygltf::TinyGLTF;
        l->SetImageLoader(skip_image, nullptr);
        return l;
    }();
    return *loader;
}

bool tiny_load(const fs::path& path, tinygltf::Model& model, std::string& err) {
    std::string warn;
    return path.extension() == ".glb" ? tiny_loader().LoadBinaryFromFile(&model, &err, &warn, path.string())
                                      : tiny_loader().LoadASCIIFromFile(&model, &err, &warn, path.string());
}

Assimp::Importer& assimp_importer() {
    static Assimp::Importer importer;
    return importer;
}

// The mesh records from tinygltf's model, written the plain way: the first
// primitive's positions and indices copied out, each triangle's three edges
// collected, sorted and made unique. False when the model holds nothing the
// plain reading takes (no mesh, sparse data, no position view).
bool plain_build(const tinygltf::Model& model, MeshData& out) {
    if (model.meshes.empty() || model.meshes[0].primitives.empty()) return false;
    const auto& prim = model.meshes[0].primitives[0];
    auto pos = prim.attributes.find("POSITION");
    if (pos == prim.attributes.end()) return false;
    const auto& pa = model.accessors[pos->second];
    if (pa.bufferView < 0 || pa.sparse.isSparse || pa.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT) return false;
    const auto& pv = model.bufferViews[pa.bufferView];
    const int pstride = pa.ByteStride(pv);
    if (pstride <= 0) return false;
    const unsigned char* p = model.buffers[pv.buffer].data.data() + pv.byteOffset + pa.byteOffset;
    out.vertices.resize(pa.count);
    for (size_t i = 0; i < pa.count; ++i) std::memcpy(out.vertices[i].position, p + i * size_t(pstride), 12);

    out.triangles.clear();
    if (prim.indices >= 0) {
        const auto& ia = model.accessors[prim.indices];
        if (ia.bufferView < 0 || ia.sparse.isSparse || ia.count % 3 != 0) return false;
        const auto& iv = model.bufferViews[ia.bufferView];
        const int istride = ia.ByteStride(iv);
        if (istride <= 0) return false;
        const unsigned char* q = model.buffers[iv.buffer].data.data() + iv.byteOffset + ia.byteOffset;
        out.triangles.resize(ia.count / 3);
        for (size_t i = 0; i < ia.count; ++i) {
            const unsigned char* e = q + i * size_t(istride);
            uint32_t v = 0;
            switch (ia.componentType) {
                case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: v = *e; break;
                case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
                    uint16_t s;
                    std::memcpy(&s, e, 2);
                    v = s;
                    break;
                }
                default: std::memcpy(&v, e, 4); break;
            }
            out.triangles[i / 3][i % 3] = static_cast<uint16_t>(v);
        }
    } else {
        for (size_t k = 0; 3 * k + 2 < out.vertices.size(); ++k) {
            auto first = static_cast<uint16_t>(3 * k);
            out.triangles.push_back(Triangle{first, uint16_t(first + 1), uint16_t(first + 2)});
        }
    }

    std::vector<Edge>& edges = out.edges;
    edges.clear();
    edges.reserve(out.triangles.size() * 3);
    auto edge = [](uint16_t a, uint16_t b) { return a < b ? Edge{a, b} : Edge{b, a}; };
    for (const Triangle& t : out.triangles) {
        edges.push_back(edge(t[0], t[1]));
        edges.push_back(edge(t[1], t[2]));
        edges.push_back(edge(t[2], t[0]));
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return true;
}

bool same_mesh(const MeshData& a, const MeshData& b) {
    return a.vertices.size() == b.vertices.size() &&
           std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(Vertex)) == 0 &&
           a.triangles == b.triangles && a.edges == b.edges;
}

// Whether Assimp's first mesh holds our positions and triangles.
bool assimp_agrees(const aiScene* scene, const MeshData& ours) {
    if (!scene || scene->mNumMeshes == 0) return false;
    const aiMesh* m = scene->mMeshes[0];
    if (m->mNumVertices != ours.vertices.size() || m->mNumFaces != ours.triangles.size()) return false;
    for (size_t i = 0; i < ours.vertices.size(); ++i) {
        const float xyz[3] = {m->mVertices[i].x, m->mVertices[i].y, m->mVertices[i].z};
        if (std::memcmp(xyz, ours.vertices[i].position, 12) != 0) return false;
    }
    for (size_t f = 0; f < ours.triangles.size(); ++f) {
        const aiFace& face = m->mFaces[f];
        if (face.mNumIndices != 3) return false;
        for (int k = 0; k < 3; ++k)
            if (static_cast<uint16_t>(face.mIndices[k]) != ours.triangles[f][k]) return false;
    }
    return true;
}

std::vector<Case> make_cases() {
    const char* env = std::getenv("KQ_GLTF_BENCH_DIR");
    fs::path dir = env ? env : "/tmp/kq-gltf-bench";
    fs::create_directories(dir);
    std::vector<Case> out{{"gltf_10k", generate_gltf(dir, "grid_10k", 10'000)},
                          {"gltf_100k", generate_gltf(dir, "grid_100k", 100'000)},
                          {"gltf_1m", generate_gltf(dir, "grid_1m", 1'000'000)},
                          {"glb_1m", generate_glb(dir, "grid_1m", 1'000'000)}};
    std::vector<fs::path> samples;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator("/usr/share/assimp/models/glTF2", ec))
        if (e.is_regular_file() && e.path().extension() == ".glb") samples.push_back(e.path());
    std::sort(samples.begin(), samples.end());
    for (const auto& s : samples) out.push_back({"glb_" + s.stem().string(), s});

    // Every side reads every file once; results compared before timing.
    std::vector<Case> kept;
    for (Case& c : out) {
        auto ours = kq::gltf::load_mesh(c.path);
        if (!ours.ok()) {
            std::fprintf(stderr, "note: %s left out: ours: %s\n", c.name.c_str(), ours.error().message().c_str());
            continue;
        }
        tinygltf::Model model;
        std::string err;
        MeshData plain;
        if (!tiny_load(c.path, model, err) || !plain_build(model, plain) || !same_mesh(plain, *ours)) {
            std::fprintf(stderr, "note: %s: tinygltf left out: %s\n", c.name.c_str(),
                         err.empty() ? "its mesh differs from ours" : err.c_str());
            c.tinygltf = false;
        }
        if (!assimp_agrees(assimp_importer().ReadFile(c.path.string(), 0), *ours)) {
            std::fprintf(stderr, "note: %s: assimp left out: %s\n", c.name.c_str(),
                         assimp_importer().GetErrorString()[0] ? assimp_importer().GetErrorString()
                                                               : "its mesh differs from ours");
            c.assimp = false;
        }
        kept.push_back(std::move(c));
    }
    return kept;
}

std::vector<Case>& cases() {
    static std::vector<Case> all = make_cases();
    return all;
}

template <typename T>
void fail(benchmark::State& state, const T& why) {
    state.SkipWithError(std::string(why).c_str());
}

void BM_OursImport(benchmark::State& state, size_t i) {
    const Case& c = cases()[i];
    for (auto _ : state) {
        auto doc = kq::gltf::import_file(c.path);
        if (!doc.ok()) return fail(state, doc.error().message());
        benchmark::DoNotOptimize(doc->buffer_data.data());
    }
}

void BM_TinyImport(benchmark::State& state, size_t i) {
    const Case& c = cases()[i];
    for (auto _ : state) {
        tinygltf::Model model;
        std::string err;
        if (!tiny_load(c.path, model, err)) return fail(state, err);
        benchmark::DoNotOptimize(model.buffers.data());
    }
}

void BM_AssimpImport(benchmark::State& state, size_t i) {
    const Case& c = cases()[i];
    Assimp::Importer& importer = assimp_importer();
    for (auto _ : state) {
        const aiScene* scene = importer.ReadFile(c.path.string(), 0);
        if (!scene) return fail(state, importer.GetErrorString());
        benchmark::DoNotOptimize(scene->mMeshes);
    }
    importer.FreeScene();
}

void BM_OursMesh(benchmark::State& state, size_t i) {
    auto doc = kq::gltf::import_file(cases()[i].path);
    if (!doc.ok()) return fail(state, doc.error().message());
    for (auto _ : state) {
        auto mesh = kq::gltf::build_mesh(*doc);
        if (!mesh.ok()) return fail(state, mesh.error().message());
        benchmark::DoNotOptimize(mesh->edges.data());
    }
}

void BM_TinyMesh(benchmark::State& state, size_t i) {
    tinygltf::Model model;
    std::string err;
    if (!tiny_load(cases()[i].path, model, err)) return fail(state, err);
    for (auto _ : state) {
        MeshData mesh;
        if (!plain_build(model, mesh)) return fail(state, "no plain mesh");
        benchmark::DoNotOptimize(mesh.edges.data());
    }
}

void BM_OursLoad(benchmark::State& state, size_t i) {
    const Case& c = cases()[i];
    for (auto _ : state) {
        auto mesh = kq::gltf::load_mesh(c.path);
        if (!mesh.ok()) return fail(state, mesh.error().message());
        benchmark::DoNotOptimize(mesh->edges.data());
    }
}

void BM_TinyLoad(benchmark::State& state, size_t i) {
    const Case& c = cases()[i];
    for (auto _ : state) {
        tinygltf::Model model;
        std::string err;
        if (!tiny_load(c.path, model, err)) return fail(state, err);
        MeshData mesh;
        if (!plain_build(model, mesh)) return fail(state, "no plain mesh");
        benchmark::DoNotOptimize(mesh.edges.data());
    }
}

// The medians side by side, in microseconds, with the ratios their time /
// ours (above 1: ours is faster).
class Table : public kq_bench::MedianReporter {
public:
    explicit Table(std::vector<std::string> rows) : rows_(std::move(rows)) {}
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-32s %12s %12s %12s %10s %10s\n", "case (median us)", "ours", "tinygltf", "assimp",
                    "tinygltf/", "assimp/");
        for (const std::string& row : rows_) {
            double ours = time_of("ours/" + row), tiny = time_of("tinygltf/" + row),
                   assimp = time_of("assimp/" + row);
            if (ours <= 0) continue;  // not run (filtered out)
            auto text = [](const char* format, double v) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, format, v);
                return std::string(buffer);
            };
            auto cell = [&](double t) { return t > 0 ? text("%.1f", t) : std::string("-"); };
            auto ratio = [&](double t) { return t > 0 && ours > 0 ? text("%.2fx", t / ours) : std::string("-"); };
            std::printf("%-32s %12s %12s %12s %10s %10s\n", row.c_str(), cell(ours).c_str(), cell(tiny).c_str(),
                        cell(assimp).c_str(), ratio(tiny).c_str(), ratio(assimp).c_str());
        }
    }

private:
    std::vector<std::string> rows_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    kq_bench::initialize(argc, argv, args, 7);
    std::vector<std::string> rows;
    auto add = [](const std::string& name, auto fn, size_t i) {
        benchmark::RegisterBenchmark(name.c_str(), fn, i)->Unit(benchmark::kMicrosecond)->UseRealTime();
    };
    for (const char* kind : {"import", "mesh", "load"}) {
        for (size_t i = 0; i < cases().size(); ++i) {
            const Case& c = cases()[i];
            const std::string row = std::string(kind) + "_" + c.name;
            rows.push_back(row);
            if (row.rfind("import", 0) == 0) {
                add("ours/" + row, BM_OursImport, i);
                if (c.tinygltf) add("tinygltf/" + row, BM_TinyImport, i);
                if (c.assimp) add("assimp/" + row, BM_AssimpImport, i);
            } else if (row.rfind("mesh", 0) == 0) {
                add("ours/" + row, BM_OursMesh, i);
                if (c.tinygltf) add("tinygltf/" + row, BM_TinyMesh, i);
            } else {
                add("ours/" + row, BM_OursLoad, i);
                if (c.tinygltf) add("tinygltf/" + row, BM_TinyLoad, i);
            }
        }
    }
    Table table(rows);
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}
