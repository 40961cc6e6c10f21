// The numbering rule of the id-keyed definition stores (shaders, materials):
// ids start at 1; a definition with id 0 receives the next id, one with
// another id keeps it and moves the counter past it. After an explicit id of
// 4294967295 the counter wraps; automatic numbering then skips 0 and every
// id already stored, so an automatic id never replaces a definition.
#pragma once

#include <cstdint>

namespace kq::store_ids {

// Gives the id a definition is stored under and advances `next_id`.
template <typename Map>
uint32_t assign(const Map& stored, uint32_t requested, uint32_t& next_id) {
    if (requested != 0) {
        if (requested >= next_id) next_id = requested + 1u;  // wraps to 0 after the largest id
        return requested;
    }
    uint32_t id = next_id;
    while (id == 0 || stored.contains(id)) ++id;
    next_id = id + 1u;
    return id;
}

}  // namespace kq::store_ids
