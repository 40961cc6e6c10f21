/*
 * Turns names into indices, stores each dependency as an edge from the item needed to the item
 * needing it, and emits items as their count of unmet dependencies falls to 0. Items whose count
 * never gets there become the failure result.
 */
#include "kernel/dep_sort/dep_sort.hpp"

#include <deque>
#include <unordered_map>

namespace kq {

DepSortResult dep_sort(const std::vector<std::string>& names, const std::vector<std::vector<std::string>>& deps) {
    const size_t n = names.size();
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < n; ++i) index[names[i]] = i;  // a later repeat wins

    std::vector<std::vector<size_t>> dependents(n);
    std::vector<size_t> unmet(n, 0);
    for (size_t i = 0; i < n && i < deps.size(); ++i) {
        for (const auto& d : deps[i]) {
            auto it = index.find(d);
            if (it == index.end()) continue;
            // A dependency listed twice adds two edges and two counts, so the count still reaches
            // 0. An item that names itself never does.
            dependents[it->second].push_back(i);
            ++unmet[i];
        }
    }

    std::deque<size_t> ready;
    // Ascending seeding makes the order repeatable: if item 0 needs item 2 of three, the result is
    // 1, 2, 0.
    for (size_t i = 0; i < n; ++i)
        if (unmet[i] == 0) ready.push_back(i);
    DepSortResult result;
    result.indices.reserve(n);
    while (!ready.empty()) {
        size_t k = ready.front();
        ready.pop_front();
        result.indices.push_back(k);
        for (size_t i : dependents[k])
            if (--unmet[i] == 0) ready.push_back(i);
    }
    if (result.indices.size() == n) return result;

    result.ok = false;
    result.indices.clear();
    for (size_t i = 0; i < n; ++i)
        if (unmet[i] > 0) result.indices.push_back(i);
    return result;
}

}  // namespace kq
