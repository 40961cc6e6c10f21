#include "kernel/render/mesh3d/lod.hpp"

#include <algorithm>
#include <cmath>

#include "kernel/render/payload.hpp"

namespace kq::render {

namespace {

using detail::f32_at;
using detail::u32_at;

constexpr std::string_view kPrefix = "render3d:";

Vec3 vec3_at(const uint8_t* p, size_t offset) {
    return {f32_at(p, offset), f32_at(p, offset + 4), f32_at(p, offset + 8)};
}

std::array<float, 4> floats4_at(const uint8_t* p, size_t offset) {
    return {f32_at(p, offset), f32_at(p, offset + 4), f32_at(p, offset + 8), f32_at(p, offset + 12)};
}

}  // namespace

void Vaveruzur3A::process_event(std::string_view name, std::span<const uint8_t> payload) {
    if (!name.starts_with(kPrefix)) return;
    const std::string_view verb = name.substr(kPrefix.size());
    const uint8_t* p = payload.data();
    const size_t n = payload.size();
    // By the verb's length first, so that each event costs at most two
    // comparisons.
    switch (verb.size()) {
        case 9:
            if (verb == "draw_mesh") return process_draw_mesh(payload, false);
            if (verb == "add_point") return process_add_point(payload);
            return;
        case 19:
            if (verb == "draw_mesh_with_pass") return process_draw_mesh(payload, true);
            return;
        case 5:
            if (verb == "clear") meshes_.clear();
            return;
        case 10:
            if (verb == "set_camera") {
                if (n < 52) return;
                camera_.eye = vec3_at(p, 0);
                camera_.target = vec3_at(p, 12);
                camera_.up = vec3_at(p, 24);
                camera_.fov_y = f32_at(p, 36);
                camera_.aspect = f32_at(p, 40);
                camera_.near = f32_at(p, 44);
                camera_.far = f32_at(p, 48);
            } else if (verb == "set_skybox") {
                process_set_skybox(payload);
            }
            return;
        case 11:
            if (verb == "set_ambient" && n >= 16) ambient_ = floats4_at(p, 0);
            return;
        case 15:
            if (verb == "add_directional" && n >= 28)
                lights_.push_back(DirectionalLight{floats4_at(p, 0), vec3_at(p, 16)});
            return;
        case 12:
            if (verb == "clear_lights") {
                lights_.clear();
                ambient_ = {0.1f, 0.1f, 0.1f, 0.1f};
            } else if (verb == "clear_skybox") {
                skybox_.reset();
            }
            return;
        case 17:
            if (verb == "set_mesh_material" && n >= 8) mesh_materials_[u32_at(p, 0)] = u32_at(p, 4);
            return;
        default: return;
    }
}

void Vaveruzur3A::process_draw_mesh(std::span<const uint8_t> payload, bool with_pass) {
    if (payload.size() < (with_pass ? 45u : 44u)) return;
    const uint8_t* p = payload.data();
    MeshDraw& m = meshes_.emplace_back();
    m.mesh_id = u32_at(p, 0);
    m.position = vec3_at(p, 4);
    for (size_t i = 0; i < m.values.size(); ++i) m.values[i] = f32_at(p, 16 + 4 * i);
    m.bytes = detail::color_at(p, 40);
    m.translucent = with_pass && p[44] == 1;
}

void Vaveruzur3A::process_add_point(std::span<const uint8_t> payload) {
    if (payload.size() < 32) return;
    const uint8_t* p = payload.data();
    lights_.push_back(PointLight{floats4_at(p, 0), vec3_at(p, 16), f32_at(p, 28)});
}

void Vaveruzur3A::process_set_skybox(std::span<const uint8_t> payload) {
    if (payload.empty()) return;
    const uint8_t* p = payload.data();
    const size_t n = payload.size();
    switch (p[0]) {
        case 0:
            if (n >= 5) skybox_ = SkyboxColor{detail::color_at(p, 1)};
            return;
        case 1:
            if (n >= 9) skybox_ = SkyboxValue64{uint64_t(u32_at(p, 1)) | uint64_t(u32_at(p, 5)) << 32};
            return;
        case 2:
            if (n >= 8) skybox_ = SkyboxValues{u32_at(p, 1), detail::u16_at(p, 5), p[7]};
            return;
        default: return;
    }
}

std::pair<std::vector<const MeshDraw*>, std::vector<const MeshDraw*>> Vaveruzur3A::sorted_passes() const {
    struct Keyed {
        float distance;
        const MeshDraw* mesh;
    };
    std::vector<Keyed> opaque, translucent;
    const Vec3 eye = camera_.eye;
    for (const MeshDraw& m : meshes_) {
        const float dx = m.position.x - eye.x, dy = m.position.y - eye.y, dz = m.position.z - eye.z;
        (m.translucent ? translucent : opaque).push_back({dx * dx + dy * dy + dz * dz, &m});
    }
    // NaN sorts as farther than every number, which keeps both orders strict
    // weak orders; NaN distances are equal to each other.
    std::stable_sort(opaque.begin(), opaque.end(), [](const Keyed& a, const Keyed& b) {
        return !std::isnan(a.distance) && (std::isnan(b.distance) || a.distance < b.distance);
    });
    std::stable_sort(translucent.begin(), translucent.end(), [](const Keyed& a, const Keyed& b) {
        return !std::isnan(b.distance) && (std::isnan(a.distance) || a.distance > b.distance);
    });
    std::pair<std::vector<const MeshDraw*>, std::vector<const MeshDraw*>> out;
    out.first.reserve(opaque.size());
    out.second.reserve(translucent.size());
    for (const Keyed& k : opaque) out.first.push_back(k.mesh);
    for (const Keyed& k : translucent) out.second.push_back(k.mesh);
    return out;
}

std::optional<uint32_t> Vaveruzur3A::material_id_for(uint32_t mesh_id) const {
    auto it = mesh_materials_.find(mesh_id);
    if (it == mesh_materials_.end()) return std::nullopt;
    return it->second;
}

Render3dSnapshot Vaveruzur3A::snapshot() const {
    Render3dSnapshot s;
    s.total = meshes_.size();
    s.light_count = lights_.size();
    s.material_binding_count = mesh_materials_.size();
    // The pass sizes are the pass counts of sorted_passes; counting needs no sort.
    s.translucent_count =
        uint64_t(std::count_if(meshes_.begin(), meshes_.end(), [](const MeshDraw& m) { return m.translucent; }));
    s.opaque_count = s.total - s.translucent_count;
    s.eye = camera_.eye;
    s.target = camera_.target;
    s.fov_y_rad = camera_.fov_y;
    s.ambient_intensity = ambient_[3];
    s.skybox = skybox_;
    return s;
}

}  // namespace kq::render
