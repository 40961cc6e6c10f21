/*
 * Drives a 3D scene through its event interface: packed payloads go in through process_event, and
 * the tests read back meshes, lights, camera, skybox, material bindings and the sorted draw
 * passes. Several tests also send a payload one byte short, to show that it leaves the scene as it
 * was. Each test builds its own scene, so no state passes between tests, but within a test the
 * events accumulate and their order matters.
 */
#include "kernel/render/mesh3d/lod.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "tests/common/payload.hpp"

using namespace kq::render;
using support::Bytes;
using P = kq_test::Payload;
using kq_test::cut;

namespace {

// A mesh at (x, y, z); the six further floats 1-6 and the bytes 7, 8, 9, 10.
Bytes mesh(uint32_t id, float x, float y, float z) {
    P p;
    // The id takes 4 bytes, the nine floats 36 and the closing bytes 4, so a complete draw_mesh
    // payload is 44 bytes. The length checks below depend on that sum.
    p.u(id).f(x).f(y).f(z);
    for (int i = 1; i <= 6; ++i) p.f(float(i));
    return p.b(7).b(8).b(9).b(10);
}

// Appends the pass byte to the common layout, which gives the 45 bytes that draw_mesh_with_pass
// accepts.
Bytes mesh_with_pass(uint32_t id, float x, float y, float z, uint8_t pass) {
    Bytes b = mesh(id, x, y, z);
    b.push_back(pass);
    return b;
}

// Copies the ids out in pass order, so that an expected order can be written as a plain list of
// numbers instead of pointers.
std::vector<uint32_t> ids(const std::vector<const MeshDraw*>& pass) {
    std::vector<uint32_t> out;
    for (const MeshDraw* m : pass) out.push_back(m->mesh_id);
    return out;
}

// NaN compares unequal even to itself, so the test that uses it compares mesh ids and not whole
// meshes.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(Render3d, FreshScene) {
    Vaveruzur3A scene;
    const Render3dSnapshot s = scene.snapshot();
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.light_count, 0u);
    EXPECT_EQ(s.material_binding_count, 0u);
    EXPECT_EQ(s.opaque_count, 0u);
    EXPECT_EQ(s.translucent_count, 0u);
    // The two sorting tests place their meshes around this default eye without setting a camera
    // first. If the default moves, their expected orders must be worked out again.
    EXPECT_EQ(s.eye, (Vec3{0, 0, 5}));
    EXPECT_EQ(s.target, (Vec3{0, 0, 0}));
    // The float defaults are compared exactly, so a default that rounds differently fails here.
    EXPECT_EQ(s.fov_y_rad, 0.7853982f);
    EXPECT_EQ(s.ambient_intensity, 0.1f);
    EXPECT_FALSE(s.skybox.has_value());
    EXPECT_EQ(scene.ambient(), (std::array<float, 4>{0.1f, 0.1f, 0.1f, 0.1f}));
    const Camera3D& cam = scene.camera();
    EXPECT_EQ(cam.up, (Vec3{0, 1, 0}));
    EXPECT_EQ(cam.aspect, 1.7777778f);
    EXPECT_EQ(cam.near, 0.1f);
    EXPECT_EQ(cam.far, 1000.0f);
}

TEST(Render3d, MeshesAndTheirPass) {
    Vaveruzur3A scene;
    scene.process_event("render3d:draw_mesh", mesh(1, 1, 2, 3));
    scene.process_event("render3d:draw_mesh", cut(mesh(2, 0, 0, 0), 1));  // 43 bytes: ignored
    scene.process_event("render3d:draw_mesh_with_pass", mesh(3, 0, 0, 0));  // 44 bytes: ignored
    // Pass byte 1 is translucent; 0, 2 and anything else opaque.
    const std::pair<uint8_t, bool> passes[] = {{0, false}, {1, true}, {2, false}, {255, false}};
    // The ids become 10, 11, 12 and 265, so a mesh can be traced back to the pass byte that
    // produced it.
    for (const auto& [byte, translucent] : passes)
        scene.process_event("render3d:draw_mesh_with_pass", mesh_with_pass(10 + byte, 0, 0, 0, byte));
    // One plain mesh and four with a pass byte; the two payloads of the wrong length added
    // nothing.
    ASSERT_EQ(scene.meshes().size(), 5u);
    EXPECT_EQ(scene.meshes()[0],
              (MeshDraw{1, {1, 2, 3}, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10}, false}));
    // Meshes are kept in arrival order and mesh 1 holds slot 0, hence the offset of one.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(scene.meshes()[i + 1].mesh_id, 10u + passes[i].first);
        // The cast prints the pass byte as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(scene.meshes()[i + 1].translucent, passes[i].second) << int(passes[i].first);
    }
    const auto s = scene.snapshot();
    EXPECT_EQ(s.total, 5u);
    EXPECT_EQ(s.opaque_count, 4u);
    EXPECT_EQ(s.translucent_count, 1u);
    const auto [opaque, translucent] = scene.sorted_passes();
    EXPECT_EQ(opaque.size(), 4u);
    EXPECT_EQ(ids(translucent), std::vector<uint32_t>{11});
}

TEST(Render3d, PassOrderByDistanceToTheEye) {
    Vaveruzur3A scene;  // eye at (0, 0, 5)
    // Distances 3, 1, 2 in arrival order, in each pass; then ties.
    for (uint8_t pass : {0, 1}) {
        // The offset of 100 keeps the ids of the two passes apart: 1, 2, 3 and 21 are opaque, 101,
        // 102, 103 and 121 translucent.
        const uint32_t base = pass * 100;
        scene.process_event("render3d:draw_mesh_with_pass", mesh_with_pass(base + 3, 0, 0, 2, pass));
        scene.process_event("render3d:draw_mesh_with_pass", mesh_with_pass(base + 1, 0, 0, 4, pass));
        scene.process_event("render3d:draw_mesh_with_pass", mesh_with_pass(base + 2, 0, 2, 5, pass));
        scene.process_event("render3d:draw_mesh_with_pass", mesh_with_pass(base + 21, 2, 0, 5, pass));  // ties with 2
    }
    const auto [opaque, translucent] = scene.sorted_passes();
    // Opaque meshes run from near to far. Meshes 2 and 21 both lie at distance 2 and stay in
    // arrival order.
    EXPECT_EQ(ids(opaque), (std::vector<uint32_t>{1, 2, 21, 3}));
    // Translucent meshes run from far to near, yet ties still keep arrival order. Reversing a
    // near-to-far list would wrongly put 121 before 102.
    EXPECT_EQ(ids(translucent), (std::vector<uint32_t>{103, 102, 121, 101}));

    // A new camera changes the order; "render3d:clear" empties the frame.
    Bytes camera = P().f(0).f(0).f(-10).f(0).f(0).f(0).f(0).f(1).f(0).f(1.0f).f(1.5f).f(0.5f).f(50);
    scene.process_event("render3d:set_camera", camera);
    // From the eye at (0, 0, -10), mesh 3 is 12 away, mesh 1 is 14, and meshes 2 and 21 are both
    // sqrt(4 + 225), about 15.1.
    EXPECT_EQ(ids(scene.sorted_passes().first), (std::vector<uint32_t>{3, 1, 2, 21}));
    scene.process_event("render3d:clear", {});
    EXPECT_TRUE(scene.sorted_passes().first.empty());
    EXPECT_TRUE(scene.sorted_passes().second.empty());
}

TEST(Render3d, NaNDistancesSortAsFarthest) {
    Vaveruzur3A scene;
    for (uint8_t pass : {0, 1}) {
        const uint32_t base = pass * 100;
        scene.process_event("render3d:draw_mesh_with_pass", mesh_with_pass(base + 1, 0, 0, kNaN, pass));
        scene.process_event("render3d:draw_mesh_with_pass", mesh_with_pass(base + 2, 0, 0, 3, pass));
        scene.process_event("render3d:draw_mesh_with_pass", mesh_with_pass(base + 3, kNaN, 0, 0, pass));
        scene.process_event("render3d:draw_mesh_with_pass", mesh_with_pass(base + 4, 0, 0, 4, pass));
        scene.process_event("render3d:draw_mesh_with_pass",
                            mesh_with_pass(base + 5, 0, 0, std::numeric_limits<float>::infinity(), pass));
    }
    // Left non-const because std::tie assigns new passes to both names further down.
    auto [opaque, translucent] = scene.sorted_passes();
    // Meshes 4, 2 and 5 are at distances 1, 2 and infinity. NaN ranks beyond infinity, and the NaN
    // meshes 1 and 3 count as a tie, so they keep arrival order.
    EXPECT_EQ(ids(opaque), (std::vector<uint32_t>{4, 2, 5, 1, 3}));
    // Farthest comes first here, so the NaN meshes lead, still in arrival order, followed by
    // infinity, 2 and 1.
    EXPECT_EQ(ids(translucent), (std::vector<uint32_t>{101, 103, 105, 102, 104}));

    // An eye holding NaN makes every distance NaN: arrival order in both passes.
    scene.process_event("render3d:set_camera",
                        P().f(kNaN).f(0).f(5).f(0).f(0).f(0).f(0).f(1).f(0).f(1).f(1).f(1).f(9));
    std::tie(opaque, translucent) = scene.sorted_passes();
    EXPECT_EQ(ids(opaque), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ids(translucent), (std::vector<uint32_t>{101, 102, 103, 104, 105}));
}

TEST(Render3d, CameraLightsAmbient) {
    Vaveruzur3A scene;
    // Thirteen floats: eye, target, up, vertical field of view, aspect, near and far, in the field
    // order of Camera3D.
    Bytes camera = P().f(1).f(2).f(3).f(4).f(5).f(6).f(0).f(0).f(1).f(0.5f).f(2).f(0.25f).f(100);
    scene.process_event("render3d:set_camera", cut(camera, 1));
    // The short camera payload is dropped whole; none of its leading fields reach the stored
    // camera.
    EXPECT_EQ(scene.camera(), Camera3D{});
    scene.process_event("render3d:set_camera", camera);
    EXPECT_EQ(scene.camera(), (Camera3D{{1, 2, 3}, {4, 5, 6}, {0, 0, 1}, 0.5f, 2, 0.25f, 100}));

    scene.process_event("render3d:add_directional", P().f(1).f(0.5f).f(0.25f).f(2).f(0).f(-1).f(0));
    scene.process_event("render3d:add_directional", cut(P().f(1).f(1).f(1).f(1).f(0).f(-1).f(0), 1));
    scene.process_event("render3d:add_point", P().f(1).f(1).f(1).f(3).f(4).f(5).f(6).f(7));
    scene.process_event("render3d:add_point", cut(P().f(1).f(1).f(1).f(3).f(4).f(5).f(6).f(7), 1));
    // Two of the four light events were one byte short, so one light of each kind remains, in
    // arrival order across kinds.
    ASSERT_EQ(scene.lights().size(), 2u);
    EXPECT_EQ(scene.lights()[0], Light(DirectionalLight{{1, 0.5f, 0.25f, 2}, {0, -1, 0}}));
    EXPECT_EQ(scene.lights()[1], Light(PointLight{{1, 1, 1, 3}, {4, 5, 6}, 7}));

    scene.process_event("render3d:set_ambient", P().f(0.2f).f(0.3f).f(0.4f));  // 12 bytes: ignored
    scene.process_event("render3d:set_ambient", P().f(0.2f).f(0.3f).f(0.4f).f(0.9f));
    // The snapshot reports the fourth ambient value as the intensity, so 0.9 and not one of the
    // first three.
    EXPECT_EQ(scene.snapshot().ambient_intensity, 0.9f);

    scene.process_event("render3d:draw_mesh", mesh(1, 0, 0, 0));
    scene.process_event("render3d:clear", {});
    EXPECT_EQ(scene.snapshot().total, 0u);
    EXPECT_EQ(scene.snapshot().light_count, 2u);  // lights stay
    EXPECT_EQ(scene.snapshot().ambient_intensity, 0.9f);

    scene.process_event("render3d:clear_lights", {});
    EXPECT_TRUE(scene.lights().empty());
    // Clearing the lights also puts ambient back to its default, whereas the plain clear above
    // kept the 0.9.
    EXPECT_EQ(scene.ambient(), (std::array<float, 4>{0.1f, 0.1f, 0.1f, 0.1f}));
    EXPECT_EQ(scene.camera().eye, (Vec3{1, 2, 3}));  // the camera stays
}

TEST(Render3d, SkyboxKindsAndLengths) {
    struct Case {
        const char* label;
        Bytes payload;
        std::optional<Skybox> want;  // nothing: unchanged
    };
    // Matches the skybox set first in each case. Starting from a known value tells a rejected
    // payload, which leaves it in place, from one that wrongly clears it.
    const Skybox before = SkyboxColor{{9, 9, 9, 9}};
    // The first byte selects the kind. Multi-byte values are little-endian: after kind 2, bytes 1
    // to 4 give 0x04030201, bytes 5 and 6 give 0x0605, and 7 stands alone. Extra bytes after those
    // are ignored.
    const Case cases[] = {
        {"colour", Bytes{0, 1, 2, 3, 4}, SkyboxColor{{1, 2, 3, 4}}},
        {"colour one short", Bytes{0, 1, 2, 3}, std::nullopt},
        {"64-bit", Bytes{1, 1, 2, 3, 4, 5, 6, 7, 8}, SkyboxValue64{0x0807060504030201ull}},
        {"64-bit one short", Bytes{1, 1, 2, 3, 4, 5, 6, 7}, std::nullopt},
        {"three values", Bytes{2, 1, 2, 3, 4, 5, 6, 7}, SkyboxValues{0x04030201u, 0x0605, 7}},
        {"three values one short", Bytes{2, 1, 2, 3, 4, 5, 6}, std::nullopt},
        {"three values, trailing bytes", Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8, 9}, SkyboxValues{0x04030201u, 0x0605, 7}},
        {"unknown kind", Bytes{3, 1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
    for (const auto& c : cases) {
        Vaveruzur3A scene;
        scene.process_event("render3d:set_skybox", Bytes{0, 9, 9, 9, 9});
        scene.process_event("render3d:set_skybox", c.payload);
        EXPECT_EQ(scene.skybox(), c.want.value_or(before)) << c.label;
        EXPECT_EQ(scene.snapshot().skybox, scene.skybox()) << c.label;
        scene.process_event("render3d:clear_skybox", {});
        EXPECT_FALSE(scene.skybox().has_value()) << c.label;
    }
}

TEST(Render3d, MaterialBindings) {
    Vaveruzur3A scene;
    EXPECT_FALSE(scene.material_id_for(5).has_value());
    scene.process_event("render3d:set_mesh_material", P().u(5).u(40));
    // A second binding for mesh 5 replaces the first, so it counts once in the total below.
    scene.process_event("render3d:set_mesh_material", P().u(5).u(41));
    scene.process_event("render3d:set_mesh_material", P().u(6).b(1).b(2).b(3));  // 7 bytes: ignored
    scene.process_event("render3d:set_mesh_material", P().u(7).u(0));
    EXPECT_EQ(scene.material_id_for(5), 41u);
    EXPECT_FALSE(scene.material_id_for(6).has_value());
    // Material 0 is an ordinary id, distinct from the empty result for an unbound mesh.
    EXPECT_EQ(scene.material_id_for(7), 0u);
    EXPECT_EQ(scene.snapshot().material_binding_count, 2u);
    scene.process_event("render3d:clear", {});
    scene.process_event("render3d:clear_lights", {});
    EXPECT_EQ(scene.material_id_for(5), 41u);  // bindings are never removed
}

TEST(Render3d, NamesMatchExactly) {
    Vaveruzur3A scene;
    for (const char* name : {"render3d:draw_mesh ", "render3d:draw_mesh2", "render3d:Draw_mesh", "render:draw_mesh",
                             "render3d:draw_mesh_with_pas", "render3d:add_pointx", "render3d:", "draw_mesh",
                             "render3d:set_skyboxx", "render3d:clear_light"}) {
        // Two payload shapes go to each name, 45 bytes for a mesh with its pass and then 32 bytes
        // for a point light, so a name matched loosely by prefix or case could find a payload it
        // accepts.
        scene.process_event(name, mesh_with_pass(1, 0, 0, 0, 1));
        scene.process_event(name, P().f(0.5f).f(0.5f).f(0.5f).f(0.5f).f(0).f(0).f(0).f(1));
    }
    EXPECT_EQ(scene.snapshot(), Vaveruzur3A().snapshot());
    EXPECT_TRUE(scene.meshes().empty());
    EXPECT_TRUE(scene.lights().empty());
}
