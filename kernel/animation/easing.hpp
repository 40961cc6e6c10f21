// The easing curves of tweens and keyframe animation, in single precision.
// p is the progress, normally in [0, 1].
//
//   0 linear         p
//   1 cubic in       p³
//   2 cubic out      1 − (1 − p)³
//   3 cubic in-out   4p³ when p < 0.5, else 1 − (2 − 2p)³ × 0.5
//   4 step           0 when p < 1, else 1
//   5 bounce out     piecewise n·q² + c with n = 7.5625 (tweens only)
//   6 elastic out    0 at p = 0, 1 at p = 1, else 2^(−10p) × sin((10p − 0.75) × 2π/3) + 1 (tweens only)
//
// Any other value is linear. Animation tracks know only 0-4: a track easing
// of 5 or more is linear there (see ease_track).
#pragma once

#include <cstdint>

namespace kq::animation {

enum class Easing : uint8_t { Linear = 0, CubicIn = 1, CubicOut = 2, CubicInOut = 3, Step = 4, BounceOut = 5, ElasticOut = 6 };

float ease(uint8_t easing, float p);

// The easing of an animation track: values 5 and above are linear.
inline float ease_track(uint8_t easing, float f) { return ease(easing < 5 ? easing : 0, f); }

}  // namespace kq::animation
