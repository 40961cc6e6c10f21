/*
 * Builds glTF documents in memory, writes them to a directory of their own per test and loads them
 * with load_mesh or through a GltfStore. The Fixture struct collects views, accessors and
 * primitives in one buffer and turns them into a JSON file or a GLB; tests then damage single
 * fields and compare the exact message. Faults in the document or its files carry the prefix "gltf
 * import error: ", while faults found when the mesh is taken from a valid document do not. The
 * last tests cover the event payloads and compare the edge builder with a plain sort.
 */
#include "kernel/gltf/gltf_loader.hpp"
#include "kernel/gltf/importer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/base64.hpp"
#include "support/bytes.hpp"

namespace fs = std::filesystem;
using namespace kq::gltf;
using nlohmann::json;
using support::Bytes;

namespace {

// Little-endian bytes of a list of values.
template <typename T>
std::string pack(std::initializer_list<T> values) {
    // The values are copied as they lie in memory, so the result is little-endian only on a
    // little-endian host, which the fixtures rely on.
    std::string out(values.size() * sizeof(T), '\0');
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}
// Fixes the element type, so that tests can write 0 and 1 for floats; pack alone would take such a
// list for ints and pack four-byte integers.
std::string floats(std::initializer_list<float> v) { return pack(v); }

std::string u32le(uint32_t v) { return pack<uint32_t>({v}); }

// A small glTF document with one buffer; views and accessors are appended
// to the buffer as they are added.
struct Fixture {
    // The loader insists on the asset version, so each fixture starts with it.
    json doc = {{"asset", {{"version", "2.0"}}}};
    std::string bin;

    // Appends bytes (4-byte aligned) and a view over them; returns its index.
    int view(const std::string& bytes, int stride = 0) {
        while (bin.size() % 4) bin.push_back('\0');
        // The offset is taken after the padding and before the bytes are appended. After a view of
        // 6 bytes the next one starts at 8.
        json v = {{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", bytes.size()}};
        // A stride of 0 leaves the field out; a test that wants a written 0 has to set it in the
        // document.
        if (stride) v["byteStride"] = stride;
        bin += bytes;
        // The list does not exist before the first view; push_back on a null JSON value turns it
        // into an array.
        doc["bufferViews"].push_back(v);
        return static_cast<int>(doc["bufferViews"].size()) - 1;
    }
    int accessor(json a) {
        doc["accessors"].push_back(std::move(a));
        return static_cast<int>(doc["accessors"].size()) - 1;
    }
    int positions(const std::string& bytes, size_t count) {
        // 5126 is the component type FLOAT, so one position takes 12 bytes. The count is passed
        // separately and need not match the bytes, which some tests use to build accessors that
        // reach past their view.
        return accessor({{"bufferView", view(bytes)}, {"componentType", 5126}, {"count", count}, {"type", "VEC3"}});
    }
    int indices(const std::string& bytes, int component_type, size_t count) {
        return accessor({{"bufferView", view(bytes)}, {"componentType", component_type}, {"count", count}, {"type", "SCALAR"}});
    }
    void primitive(int position, int index = -1, int mesh = 0) {
        // A negative index leaves "indices" out, which makes the loader take the vertices in
        // order.
        json p = {{"attributes", {{"POSITION", position}}}};
        if (index >= 0) p["indices"] = index;
        while (doc["meshes"].size() <= static_cast<size_t>(mesh)) doc["meshes"].push_back({{"primitives", json::array()}});
        // Meshes up to the wanted number have been created with empty primitive lists by now, so
        // the number may be ahead of the list.
        doc["meshes"][mesh]["primitives"].push_back(p);
    }
    void finish_buffer(const std::string& uri = "") {
        // Records the present size of the buffer, so it has to come after the last view. Without a
        // uri the buffer stands for the GLB's BIN chunk.
        json b = {{"byteLength", bin.size()}};
        if (!uri.empty()) b["uri"] = uri;
        // Replaces the whole list. Changes a test made to doc["buffers"] before this call are
        // lost, and calling it twice leaves one buffer.
        doc["buffers"] = json::array({b});
    }

    std::string gltf_with_data_uri() {
        finish_buffer("data:application/octet-stream;base64," + support::base64_encode(bin));
        return doc.dump();
    }
    std::string glb() {
        finish_buffer();
        return make_glb(doc.dump(), bin);
    }
    static std::string make_glb(std::string json_text, std::string bin_chunk) {
        while (json_text.size() % 4) json_text.push_back(' ');
        while (bin_chunk.size() % 4) bin_chunk.push_back('\0');
        // A chunk is its length, a four-letter type and the data. The length is that of the padded
        // data: JSON is filled up with spaces, which a parser skips, and BIN with zeros.
        std::string chunks = u32le(static_cast<uint32_t>(json_text.size())) + "JSON" + json_text;
        // An empty buffer gets no BIN chunk at all. The type's fourth byte is a NUL, hence the
        // explicit length of 4.
        if (!bin_chunk.empty()) chunks += u32le(static_cast<uint32_t>(bin_chunk.size())) + std::string("BIN\0", 4) + bin_chunk;
        // The third header field is the size of the whole file, the 12 header bytes included; the
        // loader compares it with the real size.
        return "glTF" + u32le(2) + u32le(static_cast<uint32_t>(12 + chunks.size())) + chunks;
    }
};

// A quad: four corners, two triangles.
Fixture quad(int index_type = 5123) {
    Fixture f;
    // Positions are view 0 and accessor 0 and take 48 bytes; indices are view 1 and accessor 1.
    // With the default 16-bit indices these add 12 bytes at offset 48, which gives the 60 bytes
    // that many messages below mention. Tests that edit the document rely on these numbers.
    int pos = f.positions(floats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}), 4);
    // The same six indices in the width that the component type asks for: 5121 is one byte, 5123
    // two, and anything else four.
    std::string idx = index_type == 5121   ? pack<uint8_t>({0, 1, 2, 0, 2, 3})
                      : index_type == 5123 ? pack<uint16_t>({0, 1, 2, 0, 2, 3})
                                           : pack<uint32_t>({0, 1, 2, 0, 2, 3});
    f.primitive(pos, f.indices(idx, index_type, 6));
    return f;
}

// EXPECT_EQ cannot work out the type of a bare braced list; these two helpers give it one.
std::vector<Triangle> tris(std::initializer_list<Triangle> t) { return t; }
std::vector<Edge> edges(std::initializer_list<Edge> e) { return e; }

class GltfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests apart that run at the same time in several
        // processes.
        dir_ = fs::temp_directory_path() /
               ("kq-gltf-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code, a directory that cannot be removed does not throw out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string put(const std::string& name, const std::string& bytes) {
        auto p = dir_ / name;
        // Names may contain directories, such as "bins/q d.bin".
        fs::create_directories(p.parent_path());
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before it is loaded.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    std::vector<GltfEvent> load(GltfStore& store, uint32_t id, std::string_view path) {
        support::ByteWriter w;
        // The load payload is the id as a u32 and then the path up to the end, without a length.
        w.u32(id).bytes(path);
        return store.process_event("gltf:load", w.data());
    }
    // The mesh of a document, or the failure message of its load.
    support::Result<MeshData> mesh_of(const std::string& bytes, const std::string& name = "m.gltf") {
        return load_mesh(put(name, bytes));
    }
    std::string failure(const std::string& bytes, const std::string& name = "m.gltf") {
        auto r = mesh_of(bytes, name);
        // Success gives a text too, so that one comparison covers both outcomes and a surprise
        // shows in the test's output.
        return r.ok() ? "(loaded)" : r.error().message();
    }

    fs::path dir_;
};

// The second member is the same for each vertex, as the files hold positions only. Tests that
// leave it out rely on the default in Vertex.
const std::vector<Vertex> kQuadVertices = {
    {{0, 0, 0}, 0xFFFFFFFF}, {{1, 0, 0}, 0xFFFFFFFF}, {{1, 1, 0}, 0xFFFFFFFF}, {{0, 1, 0}, 0xFFFFFFFF}};

}  // namespace

TEST_F(GltfTest, GlbAndJsonFormsGiveTheSameMesh) {
    Fixture external = quad();
    // The space is in the uri as it stands; the next fixture writes it as a percent escape. Both
    // must find their file.
    external.finish_buffer("quad data.bin");
    put("quad data.bin", external.bin);
    Fixture relative = quad();
    relative.finish_buffer("../bins/q%20d.bin");  // ".." and percent escapes resolve against the file
    put("bins/q d.bin", relative.bin);
    const std::pair<std::string, std::string> forms[] = {
        {"quad.glb", quad().glb()},
        {"embedded.gltf", quad().gltf_with_data_uri()},
        {"external.gltf", external.doc.dump()},
        {"models/relative.gltf", relative.doc.dump()},
    };
    for (const auto& [name, bytes] : forms) {
        SCOPED_TRACE(name);
        auto mesh = mesh_of(bytes, name);
        ASSERT_TRUE(mesh.ok()) << mesh.error().message();
        EXPECT_EQ(mesh->vertices, kQuadVertices);
        EXPECT_EQ(mesh->triangles, tris({{0, 1, 2}, {0, 2, 3}}));
        // Two triangles have six sides, but the diagonal from 0 to 2 belongs to both and is listed
        // once. Each edge has its lower index first, and the list is sorted.
        EXPECT_EQ(mesh->edges, edges({{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 3}}));
    }
}

TEST_F(GltfTest, LargeBuffersAreReadWhole) {
    // Buffers of several MiB are read in parts side by side: the indices sit
    // at the start of a 12 MiB buffer, the positions at its end, filler
    // between; the same bytes as a .bin beside the file and as a GLB.
    Fixture f;
    // The views are made by hand here, so that the indices come first and the positions last in
    // the buffer.
    int idx = f.view(pack<uint16_t>({0, 1, 2, 0, 2, 3}));
    // With 12 bytes of indices before and 48 bytes of positions after, the buffer ends 4 bytes
    // short of 12 MiB. A part read to the wrong place would spoil one end or the other.
    f.view(std::string((size_t{12} << 20) - 64, '\x5A'));
    int pos = f.accessor({{"bufferView", f.view(floats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}))},
                          {"componentType", 5126},
                          {"count", 4},
                          {"type", "VEC3"}});
    f.primitive(pos, f.accessor({{"bufferView", idx}, {"componentType", 5123}, {"count", 6}, {"type", "SCALAR"}}));
    // A copy, so the uri set here stays out of the GLB form made from f below.
    Fixture external = f;
    external.finish_buffer("big.bin");
    put("big.bin", external.bin);
    const std::pair<std::string, std::string> forms[] = {{"big.gltf", external.doc.dump()}, {"big.glb", f.glb()}};
    for (const auto& [name, bytes] : forms) {
        SCOPED_TRACE(name);
        auto mesh = mesh_of(bytes, name);
        ASSERT_TRUE(mesh.ok()) << mesh.error().message();
        EXPECT_EQ(mesh->vertices, kQuadVertices);
        EXPECT_EQ(mesh->triangles, tris({{0, 1, 2}, {0, 2, 3}}));
    }
}

TEST_F(GltfTest, ReferencesResolveAgainstTheFileNotTheCurrentDirectory) {
    Fixture f = quad();
    f.finish_buffer("q.bin");
    put("model/q.bin", f.bin);
    auto path = put("model/q.gltf", f.doc.dump());
    // Looking up the buffer in the current directory would find these five bytes instead of the 60
    // that the document announces.
    put("q.bin", "decoy");
    auto old = fs::current_path();
    // The current directory belongs to the whole process. It is set back before the assertions,
    // because a failing ASSERT leaves the function at once.
    fs::current_path(dir_);
    auto from_elsewhere = load_mesh(path);
    // The path of the document itself is relative to the current directory; only the names inside
    // it start from the document.
    auto relative = load_mesh("model/q.gltf");
    fs::current_path(old);
    ASSERT_TRUE(from_elsewhere.ok()) << from_elsewhere.error().message();
    ASSERT_TRUE(relative.ok()) << relative.error().message();
    EXPECT_EQ(relative->vertices, kQuadVertices);
}

TEST_F(GltfTest, InterleavedStridesAndByteOffsets) {
    Fixture f;
    // Position and a normal per vertex (stride 24); the view starts at 8 and
    // the accessor 4 bytes into it, behind a spacer.
    std::string interleaved = std::string(4, 'x');
    // Four spacer bytes and three vertices of 24 bytes, six floats each. The numbers differ per
    // component, so reading at a wrong step gives visibly wrong positions.
    for (int i = 0; i < 3; ++i) interleaved += floats({float(i), float(10 + i), float(20 + i), 0, 0, 1});
    // Eight bytes that no accessor uses, so that the next view does not start at 0.
    f.view(std::string(8, 'p'));
    int view = f.view(interleaved, 24);
    // Vertex i lies at 8 + 4 + 24 * i in the buffer: the view's offset, the accessor's offset and
    // the stride all count.
    int pos = f.accessor({{"bufferView", view}, {"byteOffset", 4}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}});
    // Indices every 4 bytes in a strided view, 2 bytes into it.
    int iview = f.view(pack<uint16_t>({9, 2, 9, 1, 9, 0, 9, 9}), 4);
    // Reads the two-byte values at 2, 6 and 10 of the view, which are 2, 1 and 0. The nines
    // between them would show a wrong offset or step.
    int idx = f.accessor({{"bufferView", iview}, {"byteOffset", 2}, {"componentType", 5123}, {"count", 3}, {"type", "SCALAR"}});
    f.primitive(pos, idx);
    auto mesh = mesh_of(f.glb(), "m.glb");
    ASSERT_TRUE(mesh.ok()) << mesh.error().message();
    EXPECT_EQ(mesh->vertices, (std::vector<Vertex>{{{0, 10, 20}}, {{1, 11, 21}}, {{2, 12, 22}}}));
    EXPECT_EQ(mesh->triangles, tris({{2, 1, 0}}));

    // A stride of 0 reads tightly packed elements, as an absent one does.
    Fixture zero = quad();
    // Zero counts as absent, although other values below 4 are refused as out of range.
    for (auto& v : zero.doc["bufferViews"]) v["byteStride"] = 0;
    auto packed = mesh_of(zero.glb(), "zero.glb");
    ASSERT_TRUE(packed.ok()) << packed.error().message();
    EXPECT_EQ(packed->vertices, kQuadVertices);
    EXPECT_EQ(packed->triangles, tris({{0, 1, 2}, {0, 2, 3}}));
}

TEST_F(GltfTest, SparseSubstitutionWithAndWithoutABufferView) {
    for (bool with_view : {true, false}) {
        SCOPED_TRACE(with_view);
        Fixture f;
        // Without a buffer view the elements start as zeros, and the sparse part fills in some of
        // them.
        json a = {{"componentType", 5126}, {"count", 4}, {"type", "VEC3"}};
        if (with_view) a["bufferView"] = f.view(floats({1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));
        // The indices 3 and 1 go with the values in the order given: element 3 becomes -4 and
        // element 1 becomes -2. The rest keep what the view held, or zero.
        a["sparse"] = {{"count", 2},
                       {"indices", {{"bufferView", f.view(pack<uint8_t>({3, 1}))}, {"componentType", 5121}}},
                       {"values", {{"bufferView", f.view(floats({-4, -4, -4, -2, -2, -2}))}}}};
        int pos = f.accessor(a);
        // Indices: a sparse index accessor overriding one entry.
        json ia = {{"bufferView", f.view(pack<uint32_t>({0, 1, 2}))}, {"componentType", 5125}, {"count", 3}, {"type", "SCALAR"}};
        // Replaces element 2 of the indices 0, 1, 2 with 3. The positions of the replacements are
        // 16-bit here and the values 32-bit like the accessor, so the two types must be read
        // separately.
        ia["sparse"] = {{"count", 1},
                        {"indices", {{"bufferView", f.view(pack<uint16_t>({2}))}, {"componentType", 5123}}},
                        {"values", {{"bufferView", f.view(pack<uint32_t>({3}))}}}};
        f.primitive(pos, f.accessor(ia));
        auto mesh = mesh_of(f.gltf_with_data_uri());
        ASSERT_TRUE(mesh.ok()) << mesh.error().message();
        // Vertices 0 and 2 are not replaced: they are 1 and 3 from the view, or 0 without one.
        float z = with_view ? 1 : 0, t = with_view ? 3 : 0;
        EXPECT_EQ(mesh->vertices, (std::vector<Vertex>{{{z, z, z}}, {{-2, -2, -2}}, {{t, t, t}}, {{-4, -4, -4}}}));
        EXPECT_EQ(mesh->triangles, tris({{0, 1, 3}}));
    }
}

TEST_F(GltfTest, IndicesOfEveryWidthAreNarrowedToTheirLow16Bits) {
    EXPECT_EQ(mesh_of(quad(5121).glb(), "a.glb")->triangles, tris({{0, 1, 2}, {0, 2, 3}}));
    EXPECT_EQ(mesh_of(quad(5125).glb(), "b.glb")->triangles, tris({{0, 1, 2}, {0, 2, 3}}));
    Fixture f;
    int pos = f.positions(floats({0, 0, 0, 1, 1, 1, 2, 2, 2}), 3);
    // 70000 keeps its low 16 bits, 4464; indices are not checked against the vertices.
    f.primitive(pos, f.indices(pack<uint32_t>({70000, 65536, 0xFFFFFFFF}), 5125, 3));
    auto mesh = mesh_of(f.glb(), "c.glb");
    ASSERT_TRUE(mesh.ok()) << mesh.error().message();
    // 65536 becomes 0 and 0xFFFFFFFF becomes 65535, although the mesh has just three vertices.
    // Whoever uses the triangles cannot take the indices to be in range.
    EXPECT_EQ(mesh->triangles, tris({{4464, 0, 65535}}));
    // Edges are built from the narrowed indices, so 4464 and not 70000 takes part in the ordering.
    EXPECT_EQ(mesh->edges, edges({{0, 4464}, {0, 65535}, {4464, 65535}}));
}

TEST_F(GltfTest, FirstPrimitiveOfTheFirstMeshOnly) {
    Fixture f;
    int pos = f.positions(floats({0, 0, 0, 1, 0, 0, 0, 1, 0}), 3);
    int other = f.positions(floats({5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8}), 4);
    f.primitive(pos, f.indices(pack<uint16_t>({0, 1, 2, 2, 1, 0}), 5123, 6));
    // A second primitive in mesh 0 and a second mesh, both with other positions; neither may add
    // to the result.
    f.primitive(other);
    f.primitive(other, -1, 1);
    auto mesh = mesh_of(f.glb(), "m.glb");
    ASSERT_TRUE(mesh.ok()) << mesh.error().message();
    EXPECT_EQ(mesh->vertices.size(), 3u);
    // 0,1,2,2,1,0: two triangles, three edges.
    EXPECT_EQ(mesh->triangles, tris({{0, 1, 2}, {2, 1, 0}}));
    // The second triangle is the first one turned round. Edges have no direction, so its three
    // sides are the same ones.
    EXPECT_EQ(mesh->edges, edges({{0, 1}, {0, 2}, {1, 2}}));
}

TEST_F(GltfTest, TrianglesWithoutIndicesFollowTheVertices) {
    // 7 vertices: (0,1,2) and (3,4,5); the seventh is in no triangle.
    Fixture seven;
    std::string p7;
    // Each vertex is different, so the count below cannot come from merging equal points.
    for (int i = 0; i < 7; ++i) p7 += floats({float(i), 0, 0});
    seven.primitive(seven.positions(p7, 7));
    auto mesh = mesh_of(seven.glb(), "seven.glb");
    ASSERT_TRUE(mesh.ok());
    EXPECT_EQ(mesh->vertices.size(), 7u);
    EXPECT_EQ(mesh->triangles, tris({{0, 1, 2}, {3, 4, 5}}));
    EXPECT_EQ(mesh->edges, edges({{0, 1}, {0, 2}, {1, 2}, {3, 4}, {3, 5}, {4, 5}}));

    // Past 65535 the numbers wrap in 16 bits.
    Fixture many;
    // Positions of all zeros are enough here, since only the numbering is tested.
    many.primitive(many.positions(std::string(65538 * 12, '\0'), 65538));
    mesh = mesh_of(many.glb(), "many.glb");
    ASSERT_TRUE(mesh.ok());
    // 65538 / 3 = 21846. The size is checked first because the next line takes the last element.
    ASSERT_EQ(mesh->triangles.size(), 21846u);
    // The last triangle would be 65535, 65536, 65537; the last two lose their high bits and become
    // 0 and 1.
    EXPECT_EQ(mesh->triangles.back(), (Triangle{65535, 0, 1}));

    // An index accessor that cannot be read (elements past its view) falls back too.
    Fixture unread;
    int pos = unread.positions(floats({0, 0, 0, 1, 0, 0, 0, 1, 0}), 3);
    // Three indices of two bytes need 6 bytes and the view has 4. The load still succeeds with
    // triangles in vertex order, whereas positions that cannot be read are a failure.
    unread.primitive(pos, unread.indices(pack<uint16_t>({0, 1}), 5123, 3));
    mesh = mesh_of(unread.glb(), "unread.glb");
    ASSERT_TRUE(mesh.ok());
    EXPECT_EQ(mesh->triangles, tris({{0, 1, 2}}));

    // Fewer than 3 vertices: no triangles.
    Fixture two;
    two.primitive(two.positions(floats({0, 0, 0, 1, 0, 0}), 2));
    mesh = mesh_of(two.glb(), "two.glb");
    ASSERT_TRUE(mesh.ok());
    EXPECT_TRUE(mesh->triangles.empty());
    EXPECT_TRUE(mesh->edges.empty());
}

TEST_F(GltfTest, AnEmptyIndexAccessorGivesNoTriangles) {
    Fixture f;
    int pos = f.positions(floats({0, 0, 0, 1, 0, 0, 0, 1, 0}), 3);
    // An accessor with a count of 0 can be read and holds nothing, so there is no fall back to the
    // vertex order as for an unreadable one.
    f.primitive(pos, f.indices(pack<uint16_t>({0, 1}), 5123, 0));
    auto mesh = mesh_of(f.glb(), "m.glb");
    ASSERT_TRUE(mesh.ok()) << mesh.error().message();
    EXPECT_EQ(mesh->vertices.size(), 3u);
    EXPECT_TRUE(mesh->triangles.empty());
    EXPECT_TRUE(mesh->edges.empty());
}

TEST_F(GltfTest, MeshStepFailuresHaveTheirOwnMessages) {
    // The edit comes before glb(), which writes "buffers" anew and leaves the other lists as
    // edited.
    auto with = [](auto edit) {
        Fixture f = quad();
        edit(f);
        return f.glb();
    };
    // These documents pass validation and fail when the mesh is taken out, so the messages have no
    // prefix. The positions have 48 bytes: 5 elements need 60, an offset of 4 ends at 52, and a
    // stride of 16 ends at 3 * 16 + 12 = 60. A count of 2^62 times 12 wraps to 0 in 64 bits, so a
    // plain product would seem to fit. Four indices do fit their view, but they do not make whole
    // triangles.
    const std::pair<std::string, std::string> cases[] = {
        {with([](Fixture& f) { f.doc.erase("meshes"); }), "glTF file contains no meshes"},
        {with([](Fixture& f) { f.doc["meshes"] = json::array(); }), "glTF file contains no meshes"},
        {with([](Fixture& f) { f.doc["meshes"][0]["primitives"] = json::array(); }), "glTF mesh contains no primitives"},
        {with([](Fixture& f) { f.doc["meshes"][0]["primitives"][0]["attributes"] = {{"NORMAL", 0}}; }),
         "primitive has no POSITION attribute"},
        {with([](Fixture& f) { f.doc["accessors"][0].erase("bufferView"); }), "primitive has no POSITION attribute"},
        // Elements past the end of the view: by count, by offset, by stride.
        {with([](Fixture& f) { f.doc["accessors"][0]["count"] = 5; }), "primitive has no POSITION attribute"},
        {with([](Fixture& f) { f.doc["accessors"][0]["byteOffset"] = 4; }), "primitive has no POSITION attribute"},
        {with([](Fixture& f) { f.doc["accessors"][0]["byteOffset"] = 100; }), "primitive has no POSITION attribute"},
        {with([](Fixture& f) { f.doc["bufferViews"][0]["byteStride"] = 16; }), "primitive has no POSITION attribute"},
        {with([](Fixture& f) { f.doc["accessors"][0]["count"] = uint64_t{1} << 62; }), "primitive has no POSITION attribute"},
        {with([](Fixture& f) { f.doc["accessors"][0]["count"] = 0; }), "mesh has zero vertices"},
        {with([](Fixture& f) { f.doc["accessors"][1]["count"] = 4; }), "index count 4 is not a multiple of 3"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(failure(cases[i].first, "m" + std::to_string(i) + ".glb"), cases[i].second);
    }
}

TEST_F(GltfTest, MalformedContainersAreImportErrors) {
    const std::string json_text = quad().doc.dump();
    const std::string good = quad().glb();
    // Overwrites bytes in place, so the file's size and its length field still agree and only the
    // chosen field is at fault. Offset 4 is the version.
    auto glb_with = [&](size_t at, const std::string& bytes) {
        std::string g = good;
        g.replace(at, bytes.size(), bytes);
        return g;
    };
    // The content decides the form, not the name: all rows are saved as .glb, yet those that do
    // not begin with "glTF" are read as JSON and get JSON messages. The header takes 12 bytes, so
    // the first chunk is at offset 12. A chunk that claims 8 bytes in a file of 24 has just 4 left
    // after its own 8-byte header.
    const std::pair<std::string, std::string> cases[] = {
        {"glTF", "GLB header is cut short: 4 of 12 bytes"},
        {glb_with(4, u32le(1)), "GLB version 1 is not supported (only 2)"},
        {good + "    ", "GLB length " + std::to_string(good.size()) + " does not match the file size " +
                           std::to_string(good.size() + 4)},
        {good.substr(0, good.size() - 4), "GLB length " + std::to_string(good.size()) +
                                              " does not match the file size " + std::to_string(good.size() - 4)},
        {"glTF" + u32le(2) + u32le(12), "GLB holds no JSON chunk"},
        {"glTF" + u32le(2) + u32le(16) + u32le(0), "GLB chunk header at offset 12 is cut short"},
        {"glTF" + u32le(2) + u32le(24) + u32le(8) + "JSON{}  ", "GLB chunk at offset 12 runs past the end of the file (8 bytes)"},
        {"glTF" + u32le(2) + u32le(22) + u32le(2) + "JSON{}", "GLB chunk at offset 12 is not padded to 4 bytes (2 bytes)"},
        {"glTF" + u32le(2) + u32le(24) + u32le(4) + std::string("BIN\0", 4) + "abcd", "GLB first chunk is not the JSON chunk"},
        {"", "GLB holds a second JSON chunk"},  // built below
        {"", "invalid JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
        {"[]", "the document is not a JSON object"},
        {"{}", "missing required \"asset\""},
        {R"({"asset":{}})", "asset: missing required \"version\""},
        {R"({"asset":{"version":"1.0"}})", "glTF version \"1.0\" is not supported (only 2.x)"},
        {R"({"asset":{"version":"2.0","minVersion":"2.1"}})", "glTF minVersion \"2.1\" is not supported (only 2.0)"},
        {R"({"asset":{"version":"2.0"},"extensionsRequired":["KHR_draco_mesh_compression"]})",
         "required extension \"KHR_draco_mesh_compression\" is not supported"},
    };
    // The second-JSON case: a JSON chunk, then another JSON chunk.
    std::string two_json = "glTF" + u32le(2) + u32le(12 + 12 + 12) + u32le(4) + "JSON{}  " + u32le(4) + "JSON{}  ";
    // Puts the real size into the header field at offset 8, so that the file fails for its second
    // JSON chunk and not for its length.
    two_json.replace(8, 4, u32le(static_cast<uint32_t>(two_json.size())));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Two rows have empty bytes, and one of them really means an empty file, so the row to be
        // replaced is found by its message.
        std::string bytes = cases[i].second == "GLB holds a second JSON chunk" ? two_json : cases[i].first;
        SCOPED_TRACE(cases[i].second);
        EXPECT_EQ(failure(bytes, "c" + std::to_string(i) + ".glb"), "gltf import error: " + cases[i].second);
    }
    // A chunk of an unknown type between is skipped, but then BIN may not follow.
    Fixture f = quad();
    // Done by hand because the chunks are put together below without glb(), and the JSON must
    // still declare the buffer.
    f.finish_buffer();
    std::string text = f.doc.dump();
    while (text.size() % 4) text.push_back(' ');
    // The unknown chunk takes second place, which is the only one where BIN is accepted.
    std::string chunks = u32le(static_cast<uint32_t>(text.size())) + "JSON" + text + u32le(4) + "XTRA" + "zzzz" +
                         u32le(static_cast<uint32_t>(f.bin.size())) + std::string("BIN\0", 4) + f.bin;
    std::string late_bin = "glTF" + u32le(2) + u32le(static_cast<uint32_t>(12 + chunks.size())) + chunks;
    EXPECT_EQ(failure(late_bin, "late.glb"), "gltf import error: GLB BIN chunk is not the second chunk");
    // The same unknown chunk after BIN does no harm, and the mesh loads.
    std::string extra_after = Fixture::make_glb(text, f.bin) + u32le(4) + "XTRA" + "zzzz";
    // make_glb counted the size before the 12 extra bytes were added, so the length field has to
    // be written again.
    extra_after.replace(8, 4, u32le(static_cast<uint32_t>(extra_after.size())));
    EXPECT_EQ(failure(extra_after, "extra.glb"), "(loaded)");
}

TEST_F(GltfTest, DocumentValidationNamesTheFault) {
    // The buffer is finished first and the edit comes after it, and make_glb is called directly.
    // With glb() the list of buffers would be written again and an edit to it would be lost.
    auto with = [](auto edit) {
        Fixture f = quad();
        f.finish_buffer();
        edit(f);
        return Fixture::make_glb(f.doc.dump(), f.bin);
    };
    // Messages give the path to the faulty field and the numbers involved. View 1 has 12 bytes at
    // offset 48 of 60, so offset 50 would end at 62. An offset of UINT64_MAX plus 12 wraps to 11,
    // so the check cannot rest on a plain sum. Declaring 1000 bytes fails because the buffer holds
    // 60. Some faults lie in parts that the mesh does not use, such as nodes and images, and still
    // stop the load.
    const std::pair<std::string, std::string> cases[] = {
        {with([](Fixture& f) { f.doc["bufferViews"][0]["buffer"] = 1; }),
         "bufferViews[0].buffer: index 1 is out of range (1 buffers)"},
        {with([](Fixture& f) { f.doc["bufferViews"][0].erase("byteLength"); }),
         "bufferViews[0]: missing required \"byteLength\""},
        {with([](Fixture& f) { f.doc["bufferViews"][0]["byteOffset"] = -4; }),
         "bufferViews[0].byteOffset: expected a non-negative integer"},
        {with([](Fixture& f) { f.doc["bufferViews"][0]["byteOffset"] = 1.5; }),
         "bufferViews[0].byteOffset: expected a non-negative integer"},
        {with([](Fixture& f) { f.doc["bufferViews"][1]["byteOffset"] = 50; }),
         "bufferViews[1]: 12 bytes from offset 50 lie outside buffer 0 (60 bytes)"},
        {with([](Fixture& f) { f.doc["bufferViews"][1]["byteOffset"] = UINT64_MAX; }),
         "bufferViews[1]: 12 bytes from offset 18446744073709551615 lie outside buffer 0 (60 bytes)"},
        {with([](Fixture& f) { f.doc["bufferViews"][0]["byteStride"] = 2; }), "bufferViews[0].byteStride: 2 is not between 4 and 252"},
        {with([](Fixture& f) { f.doc["bufferViews"][0]["byteStride"] = 256; }), "bufferViews[0].byteStride: 256 is not between 4 and 252"},
        {with([](Fixture& f) { f.doc["bufferViews"][0]["byteStride"] = 8; }),
         "accessors[0]: elements of 12 bytes do not fit the byteStride 8 of bufferViews[0]"},
        {with([](Fixture& f) { f.doc["buffers"][0]["byteLength"] = 1000; }),
         "buffers[0]: holds 60 bytes, fewer than its byteLength 1000"},
        {with([](Fixture& f) { f.doc["accessors"][0]["bufferView"] = 7; }),
         "accessors[0].bufferView: index 7 is out of range (2 bufferViews)"},
        {with([](Fixture& f) { f.doc["accessors"][0]["componentType"] = 5124; }),
         "accessors[0].componentType: 5124 is not a component type"},
        {with([](Fixture& f) { f.doc["accessors"][0]["type"] = "VEC5"; }), "accessors[0].type: \"VEC5\" is not an accessor type"},
        {with([](Fixture& f) { f.doc["accessors"][0].erase("count"); }), "accessors[0]: missing required \"count\""},
        {with([](Fixture& f) { f.doc["meshes"][0]["primitives"][0]["attributes"]["POSITION"] = 2; }),
         "meshes[0].primitives[0].attributes.POSITION: index 2 is out of range (2 accessors)"},
        {with([](Fixture& f) { f.doc["meshes"][0]["primitives"][0]["indices"] = 9; }),
         "meshes[0].primitives[0].indices: index 9 is out of range (2 accessors)"},
        {with([](Fixture& f) { f.doc["meshes"][0]["primitives"][0]["attributes"]["POSITION"] = 1; }),
         "meshes[0].primitives[0].attributes.POSITION: accessor 1 is not a VEC3 of FLOAT"},
        {with([](Fixture& f) { f.doc["meshes"][0]["primitives"][0]["indices"] = 0; }),
         "meshes[0].primitives[0].indices: accessor 0 is not a SCALAR of unsigned integers"},
        {with([](Fixture& f) { f.doc["accessors"][1]["componentType"] = 5122; }),
         "meshes[0].primitives[0].indices: accessor 1 is not a SCALAR of unsigned integers"},
        {with([](Fixture& f) { f.doc["meshes"][0].erase("primitives"); }), "meshes[0]: missing required \"primitives\""},
        {with([](Fixture& f) { f.doc["nodes"] = {{{"mesh", 1}}}; }), "nodes[0].mesh: index 1 is out of range (1 meshes)"},
        {with([](Fixture& f) { f.doc["images"] = {{{"bufferView", 5}, {"mimeType", "image/png"}}}; }),
         "images[0].bufferView: index 5 is out of range (2 bufferViews)"},
        {with([](Fixture& f) { f.doc["accessors"] = json::object(); }), "accessors: expected an array"},
        {with([](Fixture& f) { f.doc["accessors"][1] = 3; }), "accessors[1]: expected an object"},
        {with([](Fixture& f) { f.doc["buffers"].push_back({{"byteLength", 4}}); }),
         "buffers[1]: has no uri and no GLB BIN chunk stands for it"},
        // Sparse storage: indices below the count, of an unsigned type, inside their views.
        {with([](Fixture& f) {
             // The first float of view 0 is 0.0f; the fourth, 1.0f, reads as 1065353216.
             f.doc["accessors"][1]["sparse"] = {{"count", 1},
                                                {"indices", {{"bufferView", 0}, {"byteOffset", 12}, {"componentType", 5125}}},
                                                {"values", {{"bufferView", 1}}}};
         }),
         "accessors[1].sparse.indices: index 1065353216 is not below the accessor's count 6"},
        {with([](Fixture& f) {
             // Floats cannot number elements: the type of the sparse indices is checked before
             // they are read.
             f.doc["accessors"][0]["sparse"] = {{"count", 1},
                                                {"indices", {{"bufferView", 1}, {"componentType", 5126}}},
                                                {"values", {{"bufferView", 0}}}};
         }),
         "accessors[0].sparse.indices.componentType: 5126 is not an unsigned integer type"},
        {with([](Fixture& f) {
             // Four one-byte indices fit into the 12 bytes of view 1, but four positions of 12
             // bytes need 48.
             f.doc["accessors"][0]["sparse"] = {{"count", 4},
                                                {"indices", {{"bufferView", 1}, {"componentType", 5121}}},
                                                {"values", {{"bufferView", 1}}}};
         }),
         "accessors[0].sparse.values: 4 values from offset 0 run past the end of bufferViews[1]"},
        {with([](Fixture& f) {
             // Three indices of 4 bytes starting at 4 end at 16, past the view's 12 bytes.
             f.doc["accessors"][0]["sparse"] = {{"count", 3},
                                                {"indices", {{"bufferView", 1}, {"componentType", 5125}, {"byteOffset", 4}}},
                                                {"values", {{"bufferView", 0}}}};
         }),
         "accessors[0].sparse.indices: 3 indices from offset 4 run past the end of bufferViews[1]"},
        {with([](Fixture& f) {
             // Without a view there are no bytes that bound the count, and the elements would have
             // to be made up as zeros. Hence a fixed limit, 2^24 elements, against the 2^40 asked
             // for here.
             f.doc["accessors"][0].erase("bufferView");
             f.doc["accessors"][0]["count"] = uint64_t{1} << 40;
             f.doc["accessors"][0]["sparse"] = {{"count", 1},
                                                {"indices", {{"bufferView", 1}, {"componentType", 5121}}},
                                                {"values", {{"bufferView", 0}}}};
         }),
         "accessors[0]: 1099511627776 elements without a buffer view exceed the limit of 16777216"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].second);
        EXPECT_EQ(failure(cases[i].first, "v" + std::to_string(i) + ".glb"), "gltf import error: " + cases[i].second);
    }
}

TEST_F(GltfTest, ReferencesAreDataUrisOrRelativeFilesOnly) {
    // The uri is set in the document and not passed to finish_buffer, which leaves out an empty
    // one; the empty uri is a case of its own.
    auto with_uri = [](const std::string& uri) {
        Fixture f = quad();
        f.finish_buffer();
        f.doc["buffers"][0]["uri"] = uri;
        return f.doc.dump();
    };
    // The scheme is recognised in any case but quoted as written. A path that starts with two
    // slashes counts as absolute. A percent sign needs two hex digits, so the one at offset 1 is
    // refused, and an escaped NUL is refused since it would end the path early in a system call.
    // The last row decodes well but gives 3 bytes where 60 are declared.
    const std::pair<std::string, std::string> cases[] = {
        {"http://example.invalid/q.bin", "buffers[0]: URI scheme \"http:\" is not supported (only data: URIs and relative paths)"},
        {"HTTPS://example.invalid/q.bin", "buffers[0]: URI scheme \"HTTPS:\" is not supported (only data: URIs and relative paths)"},
        {"file:///etc/passwd", "buffers[0]: URI scheme \"file:\" is not supported (only data: URIs and relative paths)"},
        {"/etc/passwd", "buffers[0]: absolute path \"/etc/passwd\" is not supported (only relative paths)"},
        {"//host/share/q.bin", "buffers[0]: absolute path \"//host/share/q.bin\" is not supported (only relative paths)"},
        {"", "buffers[0]: empty URI"},
        {"q%2.bin", "buffers[0]: invalid percent-encoding at offset 1"},
        {"q%00.bin", "buffers[0]: URI names a path with a NUL byte"},
        {"missing.bin", "buffers[0]: failed to read " + (dir_ / "missing.bin").string() + ": No such file or directory (os error 2)"},
        {"data:application/octet-stream,abc", "buffers[0]: data URI is not Base64"},
        {"data:application/octet-stream;base64", "buffers[0]: data URI has no \",\""},
        {"data:application/octet-stream;base64,AAA*", "buffers[0]: data URI: invalid Base64 character '*' at offset 3"},
        {"data:;base64,AAAA", "buffers[0]: holds 3 bytes, fewer than its byteLength 60"},
    };
    for (const auto& [uri, message] : cases) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(failure(with_uri(uri)), "gltf import error: " + message);
    }
    // Unpadded Base64 and an upper-case scheme name still load.
    Fixture f = quad();
    std::string b64 = support::base64_encode(f.bin);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    f.finish_buffer("DATA:application/gltf-buffer;BASE64," + b64);
    EXPECT_EQ(failure(f.doc.dump()), "(loaded)");
}

TEST_F(GltfTest, ImagesMustLoadButAreNotDecoded) {
    // glb() does not touch "images", so the list can be added before it.
    auto with_image = [](json image) {
        Fixture f = quad();
        f.doc["images"] = json::array({image});
        return f.glb();
    };
    // The file is not a PNG and the load succeeds, so what counts is that the bytes can be
    // fetched, not what they are.
    put("tex/ok.png", "not really a png");
    EXPECT_EQ(failure(with_image({{"uri", "tex/ok.png"}}), "a.glb"), "(loaded)");
    EXPECT_EQ(failure(with_image({{"uri", "data:image/png;base64,AAAA"}}), "b.glb"), "(loaded)");
    // View 0 holds the positions; its bytes are not checked against the mime type.
    EXPECT_EQ(failure(with_image({{"bufferView", 0}, {"mimeType", "image/png"}}), "c.glb"), "(loaded)");
    EXPECT_EQ(failure(with_image({{"uri", "tex/missing.png"}}), "d.glb"),
              "gltf import error: images[0]: failed to read " + (dir_ / "tex/missing.png").string() +
                  ": No such file or directory (os error 2)");
    EXPECT_EQ(failure(with_image({{"uri", "https://example.invalid/a.png"}}), "e.glb"),
              "gltf import error: images[0]: URI scheme \"https:\" is not supported (only data: URIs and relative paths)");
    EXPECT_EQ(failure(with_image(json::object()), "f.glb"), "gltf import error: images[0]: has neither a uri nor a bufferView");
}

TEST_F(GltfTest, QuantizedPositionsWhenTheExtensionIsUsed) {
    Fixture f;
    // One element of three 16-bit numbers in a view with stride 8; the values from 100 on belong
    // to no element.
    int pos = f.accessor({{"bufferView", f.view(pack<int16_t>({0, 32767, -32768, 100, 0, 0}), 8)},
                          {"componentType", 5122}, {"normalized", true}, {"count", 1}, {"type", "VEC3"}});
    int raw = f.accessor({{"bufferView", f.view(pack<uint8_t>({1, 2, 3, 0}))}, {"componentType", 5121}, {"count", 1}, {"type", "VEC3"}});
    f.primitive(pos);
    // The second mesh is not loaded, but its accessor is validated like the first, so plain bytes
    // must be accepted as positions too.
    f.primitive(raw, -1, 1);
    std::string plain = f.glb();
    // Without the extension in the document, the same accessor is refused during validation, and
    // the first one at fault is named.
    EXPECT_EQ(failure(plain, "plain.glb"),
              "gltf import error: meshes[0].primitives[0].attributes.POSITION: accessor 0 is not a VEC3 of FLOAT");
    f.doc["extensionsUsed"] = {"KHR_mesh_quantization"};
    // An extension listed as required stops the load unless it is supported, so this also shows
    // that it is.
    f.doc["extensionsRequired"] = {"KHR_mesh_quantization"};
    auto mesh = mesh_of(f.glb(), "quantized.glb");
    ASSERT_TRUE(mesh.ok()) << mesh.error().message();
    // Normalized 16-bit values are divided by 32767. -32768 would come to slightly less than -1
    // and is held at -1.
    EXPECT_EQ(mesh->vertices, (std::vector<Vertex>{{{0.0f, 1.0f, -1.0f}}}));
}

TEST_F(GltfTest, SpecialFilesFailAtOnce) {
    auto fifo = (dir_ / "pipe.glb").string();
    // Opening a pipe for reading normally waits until someone opens it for writing, and nobody
    // does here. A loader that did not look at the kind of file first would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_ / "pipe.bin").c_str(), 0600), 0);
    GltfStore store;
    auto events = load(store, 1, fifo);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<GltfFailed>(events[0]).message, "gltf import error: failed to read " + fifo + ": not a regular file");
    Fixture f = quad();
    f.finish_buffer("pipe.bin");
    EXPECT_EQ(failure(f.doc.dump()),
              "gltf import error: buffers[0]: failed to read " + (dir_ / "pipe.bin").string() + ": not a regular file");
    // Reading this device to its end would not finish. An absolute path is refused for another
    // reason, so the way leads up from the temporary directory; surplus ".." steps at the root
    // stay there.
    f.doc["buffers"][0]["uri"] = "../../../../../../../../dev/zero";
    EXPECT_EQ(failure(f.doc.dump()),
              "gltf import error: buffers[0]: failed to read " + (dir_ / "../../../../../../../../dev/zero").string() +
                  ": not a regular file");
}

TEST_F(GltfTest, StoreRepliesAndKeepsMeshesById) {
    GltfStore store;
    auto quad_path = put("quad.glb", quad().glb());
    Fixture tri;
    tri.primitive(tri.positions(floats({0, 0, 0, 1, 0, 0, 0, 1, 0}), 3));
    auto tri_path = put("tri.glb", tri.glb());
    auto bad_path = put("bad.glb", "glTF");

    // Each load answers with exactly one event, and the ids come out of order so that the sorting
    // shows.
    for (uint32_t id : {9u, 2u, 5u}) EXPECT_EQ(load(store, id, quad_path), std::vector<GltfEvent>{GltfLoaded{id}});
    EXPECT_EQ(store.loaded_ids(), (std::vector<uint32_t>{2, 5, 9}));
    // Each entry is the id, the number of vertices and the number of triangles: 4 and 2 for the
    // quad.
    EXPECT_EQ(store.snapshot(), (std::vector<GltfMeshSnapshot>{{2, 4, 2}, {5, 4, 2}, {9, 4, 2}}));
    ASSERT_NE(store.path(5), nullptr);
    EXPECT_EQ(*store.path(5), quad_path);

    // A failing load keeps the earlier mesh and path; a good one replaces both.
    auto failed = load(store, 5, bad_path);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(std::get<GltfFailed>(failed[0]), (GltfFailed{5, "gltf import error: GLB header is cut short: 4 of 12 bytes"}));
    EXPECT_EQ(*store.path(5), quad_path);
    // Still the two triangles of the quad: a failed load must not disturb what is stored under the
    // id.
    EXPECT_EQ(store.get(5)->triangles.size(), 2u);
    EXPECT_EQ(load(store, 5, tri_path), std::vector<GltfEvent>{GltfLoaded{5}});
    EXPECT_EQ(*store.path(5), tri_path);
    EXPECT_EQ(store.get(5)->vertices.size(), 3u);

    auto missing = load(store, 7, (dir_ / "none.gltf").string());
    EXPECT_EQ(std::get<GltfFailed>(missing[0]).message,
              "gltf import error: failed to read " + (dir_ / "none.gltf").string() + ": No such file or directory (os error 2)");
    // After a failed first load nothing is stored under the id, not even an empty mesh.
    EXPECT_EQ(store.get(7), nullptr);

    // The id is the first four bytes, 9; the fifth is ignored.
    store.process_event("gltf:unload", Bytes{9, 0, 0, 0, 1});
    store.unload(42);  // not loaded: no error
    EXPECT_EQ(store.loaded_ids(), (std::vector<uint32_t>{2, 5}));
    // Unloading drops the path together with the mesh.
    EXPECT_EQ(store.path(9), nullptr);
}

TEST_F(GltfTest, StorePayloadRules) {
    GltfStore store;
    // Three bytes do not hold an id, so there is nothing to address a failure to, and no event
    // comes back.
    EXPECT_TRUE(store.process_event("gltf:load", Bytes{1, 0, 0}).empty());
    // Here the id can be read, so the failure carries it; an empty path is not accepted.
    EXPECT_EQ(store.process_event("gltf:load", Bytes{1, 0, 0, 0}), std::vector<GltfEvent>{(GltfFailed{1, "invalid payload"})});
    // C3 begins a two-byte UTF-8 character that never ends, so the path is not valid text.
    EXPECT_EQ(store.process_event("gltf:load", Bytes{2, 0, 0, 0, 0xC3}),
              std::vector<GltfEvent>{(GltfFailed{2, "invalid payload"})});
    EXPECT_TRUE(store.process_event("gltf:unload", Bytes{1, 0, 0}).empty());
    // This is the name of a reply, not of a request. Names are also compared with their case, as
    // the next line shows.
    EXPECT_TRUE(store.process_event("gltf:loaded", Bytes{1, 0, 0, 0, 'a'}).empty());
    EXPECT_TRUE(store.process_event("GLTF:LOAD", Bytes{1, 0, 0, 0, 'a'}).empty());
    EXPECT_TRUE(store.loaded_ids().empty());
}

TEST(GltfPayloads, LoadedAndFailedLayouts) {
    EXPECT_EQ(encode_loaded_payload(1, 2, 3), (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
    // Bytes after the twelfth are ignored, while eleven are too few.
    EXPECT_EQ(decode_loaded_payload(Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9}), (std::array<uint32_t, 3>{1, 2, 3}));
    EXPECT_EQ(decode_loaded_payload(Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0}), std::nullopt);
    EXPECT_EQ(encode_failed_payload(7, "no"), (Bytes{7, 0, 0, 0, 'n', 'o'}));
    // An empty message is allowed, so four bytes are enough.
    EXPECT_EQ(decode_failed_payload(Bytes{7, 0, 0, 0}), (FailedPayload{7, ""}));
    EXPECT_EQ(decode_failed_payload(encode_failed_payload(7, "index count 4 is not a multiple of 3")),
              (FailedPayload{7, "index count 4 is not a multiple of 3"}));
    EXPECT_EQ(decode_failed_payload(Bytes{7, 0, 0}), std::nullopt);
    EXPECT_EQ(decode_failed_payload(Bytes{7, 0, 0, 0, 0xFF}), std::nullopt);
}

// The edges of `triangles` by a plain sort: each side as (low, high), sorted, once.
static std::vector<Edge> plain_edges(const std::vector<Triangle>& triangles) {
    std::vector<Edge> out;
    for (const auto& t : triangles)
        for (int k = 0; k < 3; ++k) {
            // The remainder closes the triangle: for k = 2 the side runs from corner 2 back to
            // corner 0.
            uint16_t a = t[k], b = t[(k + 1) % 3];
            out.push_back(Edge{std::min(a, b), std::max(a, b)});
        }
    std::sort(out.begin(), out.end());
    // unique drops equal neighbours only, so it needs the sort before it.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

TEST(GltfEdges, SortedUniqueAndEqualEndsKept) {
    // The first two triangles share all their sides. The third has a side from 5 to itself, which
    // is kept, and its other two sides are both 1 to 5, which count once.
    EXPECT_EQ(build_edges(tris({{2, 1, 0}, {0, 1, 2}, {5, 5, 1}})), edges({{0, 1}, {0, 2}, {1, 2}, {1, 5}, {5, 5}}));
    // Large inputs take the radix path, split into parts: compare with a plain sort.
    std::vector<Triangle> many;
    // A fixed start value makes the numbers the same in each run, so a failure can be repeated.
    uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
        Triangle t;
        for (auto& v : t) {
            x = x * 1103515245u + 12345u;
            // Takes the upper half, because the low bits of such a generator repeat after short
            // periods.
            v = static_cast<uint16_t>(x >> 16);
        }
        many.push_back(t);
    }
    EXPECT_EQ(build_edges(many), plain_edges(many));
}

TEST(GltfEdges, EveryInputSizeAgreesWithAPlainSort) {
    // Few keys are sorted directly, more by buckets, many in parts: sizes on
    // both sides of each change, on a grid (shared edges) and at random.
    uint32_t x = 777;
    // A triangle gives three keys: 1023 to 1025 triangles lie around 3072 keys, and 174762 and
    // 174763 give 524286 and 524289, on either side of 2^19.
    for (size_t count : {size_t{1}, size_t{2}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{20000},
                         size_t{174762}, size_t{174763}}) {
        for (bool grid : {true, false}) {
            SCOPED_TRACE(std::to_string(count) + (grid ? " grid" : " random"));
            std::vector<Triangle> input;
            const uint32_t width = 300;
            for (size_t i = 0; i < count; ++i) {
                Triangle t;
                if (grid) {
                    // i / 2 is the number of a grid cell, and a its first corner, with width + 1
                    // vertices per row. The walk takes 200 rows and then the next column, and
                    // starts again after 200 * 300 cells. The largest corner is 199 * 301 + 299 +
                    // 302 = 60500, which still fits in 16 bits.
                    auto a = static_cast<uint32_t>(i / 2 % 200 * (width + 1) + i / 2 / 200 % width);
                    // The two triangles of a cell share the diagonal from a to a + width + 2, and
                    // neighbouring cells share their borders, so many keys occur more than once.
                    t = i % 2 ? Triangle{uint16_t(a), uint16_t(a + width + 2), uint16_t(a + width + 1)}
                              : Triangle{uint16_t(a), uint16_t(a + 1), uint16_t(a + width + 2)};
                } else {
                    for (auto& v : t) {
                        x = x * 1103515245u + 12345u;
                        v = static_cast<uint16_t>(x >> 16);
                    }
                }
                input.push_back(t);
            }
            EXPECT_EQ(build_edges(input), plain_edges(input));
        }
    }
}
