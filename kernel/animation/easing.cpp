/*
 * Maps a progress value to an eased one by switching on the curve number, with helpers for the
 * bounce and elastic curves.
 */
#include "kernel/animation/easing.hpp"

#include <cmath>

namespace kq::animation {

namespace {

// Four parabolas that meet at 1. At p = 4/11 the first gives 7.5625 × 16/121 = 1, and the second,
// with q = -2/11, gives 0.25 + 0.75 = 1.
float bounce_out(float p) {
    const float n = 7.5625f;
    if (p < 0.36363637f) return n * p * p;  // 4/11
    if (p < 0.72727275f) {                  // 8/11
        const float q = p - 0.54545456f;    // 6/11
        return n * q * q + 0.75f;
    }
    if (p < 0.90909094f) {                // 10/11
        const float q = p - 0.8181818f;   // 9/11
        return n * q * q + 0.9375f;
    }
    const float q = p - 0.95454544f;  // 21/22
    return n * q * q + 0.984375f;
}

float elastic_out(float p) {
    if (p == 0.0f) return 0.0f;
    // Without this the formula would end near 1.0005 instead of exactly 1.
    if (p == 1.0f) return 1.0f;
    const float c = 2.0943952f;  // 2π/3
    return std::pow(2.0f, -10.0f * p) * std::sin((10.0f * p - 0.75f) * c) + 1.0f;
}

}  // namespace

float ease(uint8_t easing, float p) {
    switch (Easing(easing)) {
        case Easing::Linear: return p;
        case Easing::CubicIn: return p * p * p;
        case Easing::CubicOut: {
            const float q = 1.0f - p;
            return 1.0f - q * q * q;
        }
        case Easing::CubicInOut: {
            // The halves join at 0.5: 4 × 0.125 on this side, 1 − 0.5 on the other.
            if (p < 0.5f) return 4.0f * p * p * p;
            const float r = 2.0f - 2.0f * p;
            return 1.0f - r * r * r * 0.5f;
        }
        case Easing::Step: return p < 1.0f ? 0.0f : 1.0f;
        case Easing::BounceOut: return bounce_out(p);
        case Easing::ElasticOut: return elastic_out(p);
    }
    return p;
}

}  // namespace kq::animation
