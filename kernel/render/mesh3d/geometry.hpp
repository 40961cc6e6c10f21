// The 3D camera of the 3D scene intake: right-handed look-at view and an
// OpenGL-style perspective projection (clip depth −1 to 1). Matrices are
// 4 × 4 f32 stored row after row; a point is the column (x, y, z, 1)
// multiplied from the right.
#pragma once

#include <array>
#include <optional>

namespace kq::render {

struct Vec3 {
    float x = 0, y = 0, z = 0;
    bool operator==(const Vec3&) const = default;
};

using Vec4 = std::array<float, 4>;
using Mat4 = std::array<std::array<float, 4>, 4>;  // [row][column]

Mat4 mat_mul(const Mat4& a, const Mat4& b);

struct Camera3D {
    Vec3 eye{0, 0, 5};
    Vec3 target{0, 0, 0};
    Vec3 up{0, 1, 0};
    float fov_y = 0.7853982f;   // vertical field of view, radians
    float aspect = 1.7777778f;  // width / height
    float near = 0.1f;
    float far = 1000.0f;

    bool operator==(const Camera3D&) const = default;

    // Rows (s, −s·eye), (u, −u·eye), (−f, f·eye), (0, 0, 0, 1) with
    // f = normalised (target − eye), s = normalised (f × up), u = s × f; a
    // vector shorter than 1e-12 normalises to zero, so degenerate input
    // gives zero rows rather than a failure.
    Mat4 view_matrix() const;
    Mat4 proj_matrix() const;
    Mat4 view_proj() const;  // projection × view
    // The clip-space vector view_proj × (x, y, z, 1).
    Vec4 transform_point(float x, float y, float z) const;
    // Clip x, y, z divided by clip w; nothing when w is 0 or negative (the
    // point is at or behind the camera plane).
    std::optional<Vec3> project_ndc(float x, float y, float z) const;
};

}  // namespace kq::render
