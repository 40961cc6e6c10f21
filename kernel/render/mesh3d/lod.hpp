// Vaveruzur3A, the 3D scene of a running game, collected from "render3d:"
// events: the meshes drawn this frame, the lights, the ambient light, the
// skybox, the camera and each mesh's material. The kernel executable reads
// it back for rendering (sorted_passes, material_id_for) and the editor's 3D
// views read its snapshot. It never answers with events.
//
// Payloads are little-endian, floats IEEE-754 single precision; a payload
// shorter than its event needs is ignored; bytes after the fields are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/render/draw_cmd.hpp"
#include "kernel/render/mesh3d/geometry.hpp"

namespace kq::render {

struct MeshDraw {
    uint32_t mesh_id = 0;
    Vec3 position;
    std::array<float, 6> values{};   // payload offsets 16-39, carried unchanged
    std::array<uint8_t, 4> bytes{};  // payload offsets 40-43, carried unchanged
    bool translucent = false;        // selects the pass
    bool operator==(const MeshDraw&) const = default;
};

struct DirectionalLight {
    std::array<float, 4> color{};  // payload offsets 0-15
    Vec3 direction;
    bool operator==(const DirectionalLight&) const = default;
};

struct PointLight {
    std::array<float, 4> color{};  // payload offsets 0-15
    Vec3 position;
    float value = 0;  // payload offset 28
    bool operator==(const PointLight&) const = default;
};

using Light = std::variant<DirectionalLight, PointLight>;

// The three skybox kinds; the variant's index is the kind byte (0, 1, 2).
// What their values mean is the renderer's.
struct SkyboxColor {
    Color color{};
    bool operator==(const SkyboxColor&) const = default;
};
struct SkyboxValue64 {
    uint64_t value = 0;
    bool operator==(const SkyboxValue64&) const = default;
};
struct SkyboxValues {
    uint32_t value32 = 0;
    uint16_t value16 = 0;
    uint8_t value8 = 0;
    bool operator==(const SkyboxValues&) const = default;
};
using Skybox = std::variant<SkyboxColor, SkyboxValue64, SkyboxValues>;

// What the editor's 3D views show of the scene. A plain record.
struct Render3dSnapshot {
    uint64_t total = 0;  // meshes in the current frame
    uint64_t light_count = 0;
    uint64_t material_binding_count = 0;
    uint64_t opaque_count = 0;
    uint64_t translucent_count = 0;
    Vec3 eye;
    Vec3 target;
    float fov_y_rad = 0;
    float ambient_intensity = 0;  // the fourth ambient value
    std::optional<Skybox> skybox;
    bool operator==(const Render3dSnapshot&) const = default;
};

class Vaveruzur3A {
public:
    // No meshes, lights or bindings; ambient 0.1, 0.1, 0.1, 0.1; no skybox;
    // the default camera (eye 0, 0, 5 looking at the origin).
    Vaveruzur3A() = default;

    // The "render3d:" requests, matched exactly; other names are ignored.
    void process_event(std::string_view name, std::span<const uint8_t> payload);
    void process_add_point(std::span<const uint8_t> payload);
    void process_set_skybox(std::span<const uint8_t> payload);

    // The current frame's meshes split by pass: opaque ones nearest first,
    // translucent ones farthest first, by squared distance (single
    // precision) from the camera's eye; equal distances keep arrival order.
    // A distance that is NaN counts as farther than any number.
    std::pair<std::vector<const MeshDraw*>, std::vector<const MeshDraw*>> sorted_passes() const;

    std::optional<uint32_t> material_id_for(uint32_t mesh_id) const;
    Render3dSnapshot snapshot() const;

    const std::vector<MeshDraw>& meshes() const { return meshes_; }
    const std::vector<Light>& lights() const { return lights_; }
    const std::array<float, 4>& ambient() const { return ambient_; }
    const std::optional<Skybox>& skybox() const { return skybox_; }
    const Camera3D& camera() const { return camera_; }

private:
    void process_draw_mesh(std::span<const uint8_t> payload, bool with_pass);

    std::vector<MeshDraw> meshes_;
    std::vector<Light> lights_;
    std::array<float, 4> ambient_{0.1f, 0.1f, 0.1f, 0.1f};
    std::unordered_map<uint32_t, uint32_t> mesh_materials_;
    std::optional<Skybox> skybox_;
    Camera3D camera_;
};

}  // namespace kq::render
