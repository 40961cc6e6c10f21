// GltfStore: triangle meshes imported from glTF 2.0 files (JSON or GLB)
// under ids the caller chooses. "gltf:load" imports the first primitive of
// the file's first mesh (positions, triangles and unique edges); "gltf:unload"
// forgets it. Each load is answered with GltfLoaded or GltfFailed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kernel/gltf/importer.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kq::gltf {

// 16 bytes: the position as the file gives it, then a word always 0xFFFFFFFF.
struct Vertex {
    float position[3] = {0, 0, 0};
    uint32_t word = 0xFFFFFFFF;
    bool operator==(const Vertex&) const = default;
};
static_assert(sizeof(Vertex) == 16);

using Triangle = std::array<uint16_t, 3>;
using Edge = std::array<uint16_t, 2>;  // the smaller index first

struct MeshData {
    std::vector<Vertex> vertices;
    std::vector<Triangle> triangles;
    std::vector<Edge> edges;  // sorted, without repeats
};

// One record per mesh for the editor's glTF view.
struct GltfMeshSnapshot {
    uint32_t id = 0;
    uint64_t vertex_count = 0;
    uint64_t triangle_count = 0;
    bool operator==(const GltfMeshSnapshot&) const = default;
};

struct GltfLoaded {
    uint32_t id = 0;
    bool operator==(const GltfLoaded&) const = default;
};
struct GltfFailed {
    uint32_t id = 0;
    std::string message;
    bool operator==(const GltfFailed&) const = default;
};
using GltfEvent = std::variant<GltfLoaded, GltfFailed>;

class GltfStore {
public:
    GltfStore() = default;

    // "gltf:load": u32 id, then the file path as UTF-8 to the end. Under 4
    // bytes: no reply; exactly 4 bytes or a path that is not UTF-8: GltfFailed
    // "invalid payload"; otherwise one GltfLoaded or GltfFailed, and a failed
    // load leaves any earlier mesh under the id in place.
    // "gltf:unload": u32 id (at least 4 bytes): no reply.
    std::vector<GltfEvent> process_event(std::string_view name, std::span<const uint8_t> payload);

    void unload(uint32_t id);
    const MeshData* get(uint32_t id) const;
    const std::string* path(uint32_t id) const;
    std::vector<uint32_t> loaded_ids() const;  // ascending
    std::vector<GltfMeshSnapshot> snapshot() const;  // ascending id

private:
    GltfEvent load(uint32_t id, std::string_view path);

    std::unordered_map<uint32_t, MeshData> meshes_;
    std::unordered_map<uint32_t, std::string> paths_;
};

// Imports the mesh of the file at `path`; the error's message is the reply's
// text ("gltf import error: ..." for a file that does not import).
support::Result<MeshData> load_mesh(const std::filesystem::path& path);
// The mesh of an imported document: its first mesh's first primitive.
support::Result<MeshData> build_mesh(const Document& doc);

// The sorted, unique edges of the triangles.
std::vector<Edge> build_edges(std::span<const Triangle> triangles);

// Three u32 values, the mesh id first (12 bytes).
support::Bytes encode_loaded_payload(uint32_t id, uint32_t a, uint32_t b);
std::optional<std::array<uint32_t, 3>> decode_loaded_payload(std::span<const uint8_t> payload);
// u32 id, then the message's UTF-8 bytes to the end.
support::Bytes encode_failed_payload(uint32_t id, std::string_view message);
struct FailedPayload {
    uint32_t id = 0;
    std::string message;
    bool operator==(const FailedPayload&) const = default;
};
std::optional<FailedPayload> decode_failed_payload(std::span<const uint8_t> payload);

}  // namespace kq::gltf
