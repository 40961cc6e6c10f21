#include "kernel/render/mesh3d/geometry.hpp"

#include <cmath>

namespace kq::render {

namespace {

Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

Vec3 normalized(Vec3 v) {
    const float len = std::sqrt(dot(v, v));
    if (len < 1e-12f) return {0, 0, 0};
    return {v.x / len, v.y / len, v.z / len};
}

}  // namespace

Mat4 mat_mul(const Mat4& a, const Mat4& b) {
    Mat4 out{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[i][k] * b[k][j];
            out[i][j] = sum;
        }
    return out;
}

Mat4 Camera3D::view_matrix() const {
    const Vec3 f = normalized(sub(target, eye));
    const Vec3 s = normalized(cross(f, up));
    const Vec3 u = cross(s, f);
    return {{
        {s.x, s.y, s.z, -dot(s, eye)},
        {u.x, u.y, u.z, -dot(u, eye)},
        {-f.x, -f.y, -f.z, dot(f, eye)},
        {0, 0, 0, 1},
    }};
}

Mat4 Camera3D::proj_matrix() const {
    const float t = std::tan(fov_y / 2);
    return {{
        {1 / (t * aspect), 0, 0, 0},
        {0, 1 / t, 0, 0},
        {0, 0, (near + far) / (near - far), 2 * far * near / (near - far)},
        {0, 0, -1, 0},
    }};
}

Mat4 Camera3D::view_proj() const { return mat_mul(proj_matrix(), view_matrix()); }

Vec4 Camera3D::transform_point(float x, float y, float z) const {
    const Mat4 m = view_proj();
    const float in[4] = {x, y, z, 1};
    Vec4 out{};
    for (int i = 0; i < 4; ++i) {
        float sum = 0;
        for (int k = 0; k < 4; ++k) sum += m[i][k] * in[k];
        out[i] = sum;
    }
    return out;
}

std::optional<Vec3> Camera3D::project_ndc(float x, float y, float z) const {
    const Vec4 clip = transform_point(x, y, z);
    if (clip[3] <= 0) return std::nullopt;
    return Vec3{clip[0] / clip[3], clip[1] / clip[3], clip[2] / clip[3]};
}

}  // namespace kq::render
