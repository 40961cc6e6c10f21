// The stretch of coordinates a grid is laid over.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

namespace kq::spatial {

// From the 1st to the 99th percentile of a sample of the coordinates,
// widened by a quarter on each side and never past their true minimum and
// maximum: a few far outliers do not stretch the grid (cells map them to its
// border instead). The sample must not be empty; it is reordered.
inline std::pair<double, double> trimmed_extent(std::span<float> sample, float min, float max) {
    const size_t n = sample.size(), cut = n / 100;
    std::nth_element(sample.begin(), sample.begin() + ptrdiff_t(cut), sample.end());
    const double q_lo = sample[cut];
    std::nth_element(sample.begin(), sample.end() - 1 - ptrdiff_t(cut), sample.end());
    const double q_hi = sample[n - 1 - cut];
    const double margin = (q_hi - q_lo) / 4;
    return {std::max(double(min), q_lo - margin), std::min(double(max), q_hi + margin)};
}

// The cell holding coordinate `v` along an axis of `count` cells, the first
// beginning at `lo`, each 1 / `inv` wide: the cell below `lo` (and NaN) is
// the first, beyond the last the last.
inline uint32_t clamped_cell(double v, double lo, double inv, uint32_t count) {
    const double u = (v - lo) * inv;
    if (!(u > 0)) return 0;
    if (u >= double(count - 1)) return count - 1;
    return uint32_t(u);
}

}  // namespace kq::spatial
