// Fuzz target: any bytes given to the glTF reader as a JSON or GLB document
// give a mesh or an error, never a crash, a hang or an allocation sized by a
// count the bytes do not back. File references resolve against a directory
// that does not exist, so nothing outside the input is read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/gltf/gltf_loader.hpp"
#include "kernel/gltf/importer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto doc = kq::gltf::import_bytes(std::move(bytes), "/nonexistent-kq-fuzz-dir");
    if (!doc.ok()) {
        volatile size_t n = doc.error().message().size();
        (void)n;
        return 0;
    }
    auto mesh = kq::gltf::build_mesh(*doc);
    if (mesh.ok()) {
        volatile size_t n = mesh->vertices.size() + mesh->triangles.size() + mesh->edges.size();
        (void)n;
    }
    return 0;
}
