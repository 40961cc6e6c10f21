/*
 * Keeps walkability grids in a map keyed by id and offers them through direct calls or named
 * events. An event's payload is read field by field in a fixed order, and the matching method runs
 * only when the fields it needs are present. A grid must be created first, since later requests
 * name it by the returned id. Cell edits happen in place, so the next query or search sees them.
 */
#include "kernel/nav/pathfinder.hpp"

namespace kq::nav {

std::optional<uint32_t> DeepThoughtNavigator::create_grid(uint32_t width, uint32_t height, float cell_size) {
    auto grid = NavGrid::create(width, height, cell_size);
    if (!grid) return std::nullopt;
    uint32_t id = next_grid_id++;
    grids.insert_or_assign(id, std::move(*grid));
    return id;
}

void DeepThoughtNavigator::remove_grid(uint32_t id) { grids.erase(id); }

const NavGrid* DeepThoughtNavigator::get_grid(uint32_t id) const {
    auto it = grids.find(id);
    return it == grids.end() ? nullptr : &it->second;
}

// The pointer survives adding or removing other grids, because unordered_map does not move its
// elements, but it dangles once this grid is removed.
NavGrid* DeepThoughtNavigator::get_grid_mut(uint32_t id) {
    auto it = grids.find(id);
    return it == grids.end() ? nullptr : &it->second;
}

std::optional<PathResult> DeepThoughtNavigator::find_path(uint32_t grid_id, int32_t start_x, int32_t start_y,
                                                          int32_t goal_x, int32_t goal_y) const {
    const NavGrid* grid = get_grid(grid_id);
    if (!grid) return std::nullopt;
    // The nav:: prefix is needed: inside the class the plain name finds this member, not the free
    // search function.
    return nav::find_path(*grid, GridPos{start_x, start_y}, GridPos{goal_x, goal_y});
}

std::optional<Event> DeepThoughtNavigator::process_event(std::string_view name, std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    if (name == "nav:create_grid") {
        auto width = r.u32();
        auto height = r.u32();
        auto cell_size = r.f32();
        if (!width || !height || !cell_size) return std::nullopt;
        auto id = create_grid(*width, *height, *cell_size);
        if (!id) return std::nullopt;
        support::ByteWriter w;
        w.u32(*id);
        return Event{"nav:grid_created", w.take()};
    }
    if (name == "nav:remove_grid") {
        auto id = r.u32();
        if (id) remove_grid(*id);
        return std::nullopt;
    }
    if (name == "nav:set_walkable") {
        auto id = r.u32();
        auto x = r.i32();
        auto y = r.i32();
        auto flag = r.flag();
        if (!id || !x || !y || !flag) return std::nullopt;
        if (NavGrid* grid = get_grid_mut(*id)) grid->set_walkable(*x, *y, *flag);
        return std::nullopt;
    }
    if (name == "nav:query_walkable") {
        auto id = r.u32();
        auto x = r.i32();
        auto y = r.i32();
        if (!id || !x || !y) return std::nullopt;
        const NavGrid* grid = get_grid(*id);
        // An unknown grid id answers 0, the same as a blocked cell.
        bool walkable = grid && grid->is_walkable(*x, *y);
        return Event{"nav:walkable_result", support::Bytes{uint8_t(walkable ? 1 : 0)}};
    }
    if (name == "nav:find_path") {
        auto id = r.u32();
        auto sx = r.i32();
        auto sy = r.i32();
        auto gx = r.i32();
        auto gy = r.i32();
        if (!id || !sx || !sy || !gx || !gy) return std::nullopt;
        auto result = find_path(*id, *sx, *sy, *gx, *gy);
        // An unknown grid id still gets a reply, carrying that id with found false and an empty
        // path.
        return Event{"nav:path_found", encode_path_found_payload(*id, result ? *result : PathResult{})};
    }
    return std::nullopt;
}

}  // namespace kq::nav
