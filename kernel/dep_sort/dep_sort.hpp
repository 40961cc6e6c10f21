// Orders plugins so that every plugin comes after the plugins it depends on
// (Kahn's algorithm with a first-in first-out queue), or reports the plugins
// that cannot be ordered because of a dependency cycle. Only names count.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kq {

struct DepSortResult {
    bool ok = true;
    // When ok: every index of `names` once, dependencies first. Otherwise the
    // indices, ascending, of the plugins on a cycle and of every plugin that
    // depends on one, directly or through others.
    std::vector<size_t> indices;
    bool operator==(const DepSortResult&) const = default;
};

// `deps[i]` lists the names plugin i depends on; a missing list means none,
// lists beyond the last name are ignored, and names that are no plugin are
// ignored. When a name occurs twice, dependencies on it refer to its last
// occurrence.
DepSortResult dep_sort(const std::vector<std::string>& names, const std::vector<std::vector<std::string>>& deps);

}  // namespace kq
