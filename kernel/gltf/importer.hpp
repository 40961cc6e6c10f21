// Our glTF 2.0 reader: the JSON form and the binary GLB container. It reads
// the document, validates what the mesh import uses as glTF 2.0 defines it
// (buffers, buffer views, accessors with sparse storage, meshes and every
// index into them), and loads every buffer and image: the GLB BIN chunk,
// Base64 "data:" URIs, and relative references (percent-decoded) against the
// glTF file's directory. Other URI schemes and absolute paths are refused:
// nothing is fetched from the network. Images are loaded to prove they
// load, then released; their pixels are never decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace kq::gltf {

// Accessor component types, by their glTF numbers.
enum ComponentType : uint32_t {
    kByte = 5120,
    kUnsignedByte = 5121,
    kShort = 5122,
    kUnsignedShort = 5123,
    kUnsignedInt = 5125,
    kFloat = 5126,
};

// Size in bytes of one component of a valid component type.
uint32_t component_size(uint32_t component_type);

struct Buffer {
    std::optional<std::string> uri;
    uint64_t byte_length = 0;
};

struct BufferView {
    uint32_t buffer = 0;
    uint64_t byte_offset = 0;
    uint64_t byte_length = 0;
    uint32_t byte_stride = 0;  // 0: not given (elements tightly packed)
};

struct SparseStorage {
    uint64_t count = 0;
    uint32_t indices_view = 0;
    uint64_t indices_offset = 0;
    uint32_t indices_component_type = kUnsignedInt;
    uint32_t values_view = 0;
    uint64_t values_offset = 0;
};

struct Accessor {
    std::optional<uint32_t> buffer_view;
    uint64_t byte_offset = 0;
    uint32_t component_type = kFloat;
    bool normalized = false;
    uint64_t count = 0;
    uint32_t components = 1;  // SCALAR 1, VEC2 2, VEC3 3, VEC4 4, MAT2 4, MAT3 9, MAT4 16
    uint32_t columns = 1;     // 2, 3 or 4 for matrices (their columns are 4-byte aligned)
    std::optional<SparseStorage> sparse;

    // The bytes of one element, matrix column padding included.
    uint64_t element_size() const;
};

struct Primitive {
    std::optional<uint32_t> position;  // accessor of the POSITION attribute
    std::optional<uint32_t> indices;
};

struct Mesh {
    std::vector<Primitive> primitives;
};

// A validated document with every buffer loaded. `buffer_data[i]` is exactly
// `buffers[i].byte_length` bytes, viewing storage the document owns.
struct Document {
    std::vector<Buffer> buffers;
    std::vector<BufferView> buffer_views;
    std::vector<Accessor> accessors;
    std::vector<Mesh> meshes;
    std::vector<std::span<const uint8_t>> buffer_data;
    bool mesh_quantization = false;  // KHR_mesh_quantization in use
    // The file itself and the loaded buffers, which `buffer_data` views:
    // files as they were read, and text handed in or decoded from data URIs.
    std::vector<support::FileBytes> files;
    std::vector<std::unique_ptr<const std::string>> storage;
};

// Imports the glTF or GLB file at `path`. The error's message is the
// description of the first fault found.
support::Result<Document> import_file(const std::filesystem::path& path);

// Imports a document already in memory; relative references resolve against
// `base_dir` (the current directory when it is empty).
support::Result<Document> import_bytes(std::string bytes, const std::filesystem::path& base_dir);

// Decodes "%XX" escapes of a relative URI reference into path bytes.
support::Result<std::string> percent_decode(std::string_view text);

}  // namespace kq::gltf
