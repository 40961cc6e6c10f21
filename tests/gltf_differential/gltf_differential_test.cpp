// For every glTF 2 sample model that both our reader and tinygltf read, the
// first primitive of the first mesh has the same positions and the same
// indices (narrowed to 16 bits, as our mesh keeps them).
#include <gtest/gtest.h>

#include <tiny_gltf.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/gltf/gltf_loader.hpp"

namespace fs = std::filesystem;

namespace {

// tinygltf as its users switch image decoding off: a loader that accepts
// every image without decoding it.
bool skip_image(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
    // Reporting success keeps a model from being refused over its textures; the comparison needs
    // only geometry.
    return true;
}

// The accessor's elements as tinygltf's model holds them, sparse values
// substituted; each element's bytes, `size` bytes apiece.
bool element_bytes(const tinygltf::Model& model, const tinygltf::Accessor& a, size_t size, std::vector<uint8_t>& out) {
    // Zeros are the base values of an accessor that has no buffer view; sparse values may then
    // replace some of them.
    out.assign(a.count * size, 0);
    if (a.bufferView >= 0) {
        const auto& view = model.bufferViews[a.bufferView];
        const auto& buffer = model.buffers[view.buffer];
        // The stride is the distance between element starts, which exceeds `size` in interleaved
        // data. With stride 24 and size 12, element 2 is read 48 bytes in and written at byte 24
        // of the packed output.
        int stride = a.ByteStride(view);
        if (stride <= 0) return false;
        for (size_t i = 0; i < a.count; ++i) {
            size_t at = view.byteOffset + a.byteOffset + i * static_cast<size_t>(stride);
            // The whole element has to fit in the buffer, not just its first byte.
            if (at + size > buffer.data.size()) return false;
            std::memcpy(out.data() + i * size, buffer.data.data() + at, size);
        }
    }
    // Runs after the base copy, since sparse values overwrite single elements of it.
    if (a.sparse.isSparse) {
        const auto& iv = model.bufferViews[a.sparse.indices.bufferView];
        const auto& vv = model.bufferViews[a.sparse.values.bufferView];
        const auto& ib = model.buffers[iv.buffer].data;
        const auto& vb = model.buffers[vv.buffer].data;
        size_t isize = tinygltf::GetComponentSizeInBytes(a.sparse.indices.componentType);
        for (int k = 0; k < a.sparse.count; ++k) {
            // Indices may be 1, 2 or 4 bytes wide. Clearing all eight bytes first leaves the upper
            // ones zero after the narrow copy, which yields the right number on a little-endian
            // host.
            uint64_t index = 0;
            std::memcpy(&index, ib.data() + iv.byteOffset + a.sparse.indices.byteOffset + k * isize, isize);
            if (index >= a.count) return false;
            // Sparse values are tightly packed, so value k sits at k * size and goes to the
            // element that index k names.
            std::memcpy(out.data() + index * size, vb.data() + vv.byteOffset + a.sparse.values.byteOffset + k * size, size);
        }
    }
    return true;
}

}  // namespace

TEST(GltfDifferential, FirstPrimitiveAgreesWithTinygltf) {
    const char* root = std::getenv("KQ_GLTF_SAMPLES");
    if (!root) root = "/usr/share/assimp/models/glTF2";
    ASSERT_TRUE(fs::is_directory(root)) << root << " (Debian package assimp-testmodels)";
    std::vector<fs::path> samples;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".gltf" || ext == ".glb")) samples.push_back(entry.path());
    }
    // Directory iteration has no fixed order; sorting makes the printed report repeatable.
    std::sort(samples.begin(), samples.end());

    size_t compared = 0;
    for (const auto& path : samples) {
        SCOPED_TRACE(path.string());
        auto ours = kq::gltf::load_mesh(path);

        tinygltf::TinyGLTF loader;
        loader.SetImageLoader(skip_image, nullptr);
        tinygltf::Model model;
        std::string err, warn;
        // The two container forms have separate entry points in tinygltf, chosen here by
        // extension.
        bool theirs = path.extension() == ".glb" ? loader.LoadBinaryFromFile(&model, &err, &warn, path.string())
                                                 : loader.LoadASCIIFromFile(&model, &err, &warn, path.string());
        // A model without a mesh primitive leaves nothing to compare, so it counts as unread.
        if (theirs && (model.meshes.empty() || model.meshes[0].primitives.empty())) theirs = false;
        // A refusal by either reader is printed and skipped rather than failed; the minimum count
        // at the end keeps the test from passing on skips alone.
        if (!ours.ok() || !theirs) {
            std::printf("  %-90s ours: %s | tinygltf: %s\n", path.string().c_str(),
                        ours.ok() ? "read" : ours.error().message().c_str(), theirs ? "read" : "refused or no mesh");
            continue;
        }
        const auto& prim = model.meshes[0].primitives[0];
        auto pos = prim.attributes.find("POSITION");
        // Fatal assertions end the whole test, so the first disagreement stops the run and the
        // trace names its sample.
        ASSERT_NE(pos, prim.attributes.end());
        const auto& pa = model.accessors[pos->second];
        ASSERT_EQ(pa.componentType, TINYGLTF_COMPONENT_TYPE_FLOAT);
        std::vector<uint8_t> positions;
        ASSERT_TRUE(element_bytes(model, pa, 12, positions));
        // Equal counts are required before the loop, which indexes both sides with the same i.
        ASSERT_EQ(ours->vertices.size(), pa.count);
        for (size_t i = 0; i < pa.count; ++i)
            ASSERT_EQ(std::memcmp(ours->vertices[i].position, positions.data() + i * 12, 12), 0) << "vertex " << i;

        // A negative value means the primitive has no index accessor; then only positions are
        // compared.
        if (prim.indices >= 0) {
            const auto& ia = model.accessors[prim.indices];
            size_t isize = tinygltf::GetComponentSizeInBytes(ia.componentType);
            std::vector<uint8_t> indices;
            ASSERT_TRUE(element_bytes(model, ia, isize, indices));
            // Each triangle holds three indices, so this also requires the accessor's count to be
            // a multiple of three.
            ASSERT_EQ(ours->triangles.size() * 3, ia.count);
            for (size_t i = 0; i < ia.count; ++i) {
                uint32_t v = 0;
                std::memcpy(&v, indices.data() + i * isize, isize);
                // Index 7 is corner 1 of triangle 2. A wide index is cut the same way before
                // comparing: 65537 becomes 1.
                ASSERT_EQ(ours->triangles[i / 3][i % 3], static_cast<uint16_t>(v)) << "index " << i;
            }
        }
        ++compared;
    }
    std::printf("compared %zu of %zu samples\n", compared, samples.size());
    EXPECT_GE(compared, 20u);
}
