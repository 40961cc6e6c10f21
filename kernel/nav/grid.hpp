// Rectangular walkability grids, the shortest-path search on them and the
// payload codecs of the "nav:" events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace kq::nav {

// One reply or request: event name and payload bytes.
using Event = std::pair<std::string, support::Bytes>;

// A cell coordinate: column x, row y.
struct GridPos {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const GridPos&) const = default;
};

struct GridPosHash {
    size_t operator()(const GridPos& p) const noexcept {
        return std::hash<uint64_t>{}((uint64_t(uint32_t(p.x)) << 32) | uint32_t(p.y));
    }
};

// Largest grid the navigator accepts, in cells (4096 x 4096). The grid keeps
// one byte per cell and a search four more bytes per cell of scratch (plus
// its open set), so this caps one grid at 16 MiB and one search at about
// 64 MiB.
// Larger sizes (and sizes whose cell count does not fit in 32 bits) are
// refused rather than risking an allocation failure in a running game.
inline constexpr uint64_t kMaxGridCells = uint64_t(1) << 24;

class NavGrid {
public:
    // An empty 0 x 0 grid.
    NavGrid() = default;

    // A grid with every cell walkable, or none when width x height exceeds
    // kMaxGridCells.
    static std::optional<NavGrid> create(uint32_t width, uint32_t height, float cell_size);

    bool is_walkable(int32_t x, int32_t y) const;
    // Sets one cell; coordinates outside the grid change nothing. Returns
    // whether the cell lies inside the grid.
    bool set_walkable(int32_t x, int32_t y, bool walkable);
    // The in-grid axis neighbours in the order up, down, left, right.
    std::vector<GridPos> neighbors(int32_t x, int32_t y) const;

    bool contains(int32_t x, int32_t y) const {
        return x >= 0 && y >= 0 && uint32_t(x) < width && uint32_t(y) < height;
    }
    uint32_t index(int32_t x, int32_t y) const { return uint32_t(x) + uint32_t(y) * width; }

    uint32_t width = 0;
    uint32_t height = 0;
    float cell_size = 0.0f;  // kept with the grid; no search reads it
    // Row-major, one entry per cell: 1 walkable, 0 blocked.
    std::vector<uint8_t> cells;
};

struct PathResult {
    std::vector<GridPos> path;  // first step after the start .. the goal
    bool found = false;
    bool operator==(const PathResult&) const = default;
};

// A* over the four axis neighbours, every step costing 1, with a Manhattan
// heuristic. Among several shortest paths the one returned is fixed by the
// order of neighbours and the exact moves of the open-set heap. When
// `expanded` is given it receives the number of cells expanded (closed).
PathResult find_path(const NavGrid& grid, GridPos start, GridPos goal, uint64_t* expanded = nullptr);

// Payload codecs.
support::Bytes encode_create_grid_payload(uint32_t width, uint32_t height, float cell_size);
support::Bytes encode_remove_grid_payload(uint32_t grid_id);
support::Bytes encode_set_walkable_payload(uint32_t grid_id, int32_t x, int32_t y, bool walkable);
support::Bytes encode_query_walkable_payload(uint32_t grid_id, int32_t x, int32_t y);
support::Bytes encode_find_path_payload(uint32_t grid_id, int32_t start_x, int32_t start_y, int32_t goal_x,
                                        int32_t goal_y);
support::Bytes encode_path_found_payload(uint32_t grid_id, const PathResult& result);

struct PathFoundPayload {
    uint32_t grid_id = 0;
    bool found = false;
    std::vector<GridPos> path;
    bool operator==(const PathFoundPayload&) const = default;
};

std::optional<uint32_t> decode_grid_created_payload(std::span<const uint8_t> payload);
std::optional<PathFoundPayload> decode_path_found_payload(std::span<const uint8_t> payload);

}  // namespace kq::nav
