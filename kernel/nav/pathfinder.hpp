// DeepThoughtNavigator: the event-driven store that keeps navigation grids
// by id and answers the "nav:" events.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "kernel/nav/grid.hpp"

namespace kq::nav {

class DeepThoughtNavigator {
public:
    DeepThoughtNavigator() = default;

    // Files a new all-walkable grid under the next id and returns the id.
    // A size above kMaxGridCells is refused: none, and no id is used up.
    std::optional<uint32_t> create_grid(uint32_t width, uint32_t height, float cell_size);
    void remove_grid(uint32_t id);
    const NavGrid* get_grid(uint32_t id) const;
    NavGrid* get_grid_mut(uint32_t id);
    // None when no grid has that id.
    std::optional<PathResult> find_path(uint32_t grid_id, int32_t start_x, int32_t start_y, int32_t goal_x,
                                        int32_t goal_y) const;

    // Handles one "nav:" request; returns the reply when it has one.
    std::optional<Event> process_event(std::string_view name, std::span<const uint8_t> payload);

    std::unordered_map<uint32_t, NavGrid> grids;
    uint32_t next_grid_id = 1;
};

}  // namespace kq::nav
