#include "kernel/scene/graph.hpp"

#include <algorithm>
#include <unordered_set>

#include "support/bytes.hpp"

namespace kq::scene {

namespace {

// Sorts ids ascending in linear time (least significant digit first, three
// passes of 11 bits).
void radix_sort(std::vector<uint32_t>& ids) {
    if (ids.size() < 256) {
        std::sort(ids.begin(), ids.end());
        return;
    }
    std::vector<uint32_t> scratch(ids.size());
    constexpr uint32_t kBits = 11, kBuckets = 1u << kBits;
    std::vector<size_t> count(kBuckets);
    for (uint32_t shift = 0; shift < 32; shift += kBits) {
        std::fill(count.begin(), count.end(), 0);
        for (uint32_t id : ids) ++count[(id >> shift) & (kBuckets - 1)];
        size_t sum = 0;
        for (size_t& c : count) {
            size_t here = c;
            c = sum;
            sum += here;
        }
        for (uint32_t id : ids) scratch[count[(id >> shift) & (kBuckets - 1)]++] = id;
        ids.swap(scratch);
    }
}

// A map from the known ids to their positions in the sorted id list, for
// one snapshot: open addressing over a power-of-two table.
class PositionIndex {
public:
    explicit PositionIndex(const std::vector<uint32_t>& ids) : ids_(ids) {
        size_t size = 16;
        while (size < ids.size() * 2) size *= 2;
        mask_ = size - 1;
        slots_.assign(size, kEmpty);
        for (uint32_t i = 0; i < ids.size(); ++i) {
            size_t s = hash(ids[i]);
            while (slots_[s] != kEmpty) s = (s + 1) & mask_;
            slots_[s] = i;
        }
    }
    // The position of an id (kEmpty for one that is not in the list).
    uint32_t operator[](uint32_t id) const {
        size_t s = hash(id);
        while (slots_[s] != kEmpty && ids_[slots_[s]] != id) s = (s + 1) & mask_;
        return slots_[s];
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    size_t hash(uint32_t id) const { return (uint64_t(id) * 0x9E3779B97F4A7C15ull >> 32) & mask_; }

    const std::vector<uint32_t>& ids_;
    std::vector<uint32_t> slots_;
    size_t mask_ = 0;
};

}  // namespace

void SceneGraph::set_parent(uint32_t child, uint32_t parent) {
    if (child == parent) return;
    remove_parent(child);
    parents_[child] = parent;
    children_[parent].push_back(child);
}

void SceneGraph::remove_parent(uint32_t entity) {
    auto it = parents_.find(entity);
    if (it == parents_.end()) return;
    uint32_t former = it->second;
    parents_.erase(it);
    auto list = children_.find(former);
    if (list == children_.end()) return;
    auto& kids = list->second;
    kids.erase(std::remove(kids.begin(), kids.end(), entity), kids.end());
    if (kids.empty()) children_.erase(list);
}

void SceneGraph::remove_entity(uint32_t entity) {
    remove_parent(entity);
    auto list = children_.find(entity);
    if (list == children_.end()) return;
    std::vector<uint32_t> kids = std::move(list->second);
    children_.erase(list);
    for (uint32_t child : kids) parents_.erase(child);
}

std::optional<uint32_t> SceneGraph::parent_of(uint32_t entity) const {
    auto it = parents_.find(entity);
    if (it == parents_.end()) return std::nullopt;
    return it->second;
}

std::span<const uint32_t> SceneGraph::children_of(uint32_t entity) const {
    auto it = children_.find(entity);
    if (it == children_.end()) return {};
    return it->second;
}

std::vector<uint32_t> SceneGraph::ancestors(uint32_t entity) const {
    std::vector<uint32_t> out;
    std::unordered_set<uint32_t> visited{entity};
    uint32_t current = entity;
    for (;;) {
        auto it = parents_.find(current);
        if (it == parents_.end()) break;
        if (!visited.insert(it->second).second) break;  // a cycle
        out.push_back(it->second);
        current = it->second;
    }
    return out;
}

std::vector<uint32_t> SceneGraph::descendants(uint32_t entity) const {
    std::vector<uint32_t> out;
    std::unordered_set<uint32_t> visited{entity};
    std::vector<uint32_t> stack;
    auto push_children = [&](uint32_t id) {
        auto it = children_.find(id);
        if (it == children_.end()) return;
        stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
    };
    push_children(entity);
    while (!stack.empty()) {
        uint32_t id = stack.back();
        stack.pop_back();
        if (!visited.insert(id).second) continue;
        out.push_back(id);
        push_children(id);
    }
    return out;
}

uint32_t SceneGraph::depth(uint32_t entity) const { return static_cast<uint32_t>(ancestors(entity).size()); }

bool SceneGraph::is_ancestor_of(uint32_t candidate, uint32_t entity) const {
    auto chain = ancestors(entity);
    return std::find(chain.begin(), chain.end(), candidate) != chain.end();
}

std::vector<uint32_t> SceneGraph::known_entities() const {
    // Every parent has a child list, so the known entities are the children
    // and the keys of the child lists.
    std::vector<uint32_t> ids;
    ids.reserve(parents_.size() + children_.size());
    for (const auto& entry : parents_) ids.push_back(entry.first);
    for (const auto& entry : children_) ids.push_back(entry.first);
    radix_sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<uint32_t> SceneGraph::roots() const {
    std::vector<uint32_t> out;
    for (const auto& entry : children_)
        if (!parents_.contains(entry.first)) out.push_back(entry.first);
    radix_sort(out);
    return out;
}

std::vector<SceneNodeSnapshot> SceneGraph::snapshot() const {
    const std::vector<uint32_t> ids = known_entities();
    const size_t n = ids.size();
    constexpr uint32_t kNone = UINT32_MAX;
    PositionIndex position(ids);

    std::vector<uint32_t> parent_at(n, kNone);  // position of each entity's parent
    for (const auto& [child, parent] : parents_) parent_at[position[child]] = position[parent];

    // depth(e) = 1 + depth(parent) for an entity off a cycle (its ancestors
    // are its parent and the parent's ancestors); an entity on a cycle of m
    // entities has the other m - 1 as its ancestors. Each entity is walked
    // once: a walk climbs until it meets a known depth, a root or itself.
    constexpr uint32_t kUnknown = UINT32_MAX;
    std::vector<uint32_t> depth(n, kUnknown);
    std::vector<uint32_t> walk_of(n, kNone);  // which walk put the entity on its path
    std::vector<uint32_t> path;
    for (uint32_t start = 0; start < n; ++start) {
        if (depth[start] != kUnknown) continue;
        path.clear();
        uint32_t at = start;
        uint32_t d = 0;
        for (;;) {
            if (depth[at] != kUnknown) {
                d = depth[at];
                break;
            }
            if (walk_of[at] == start) {
                // A cycle: `at` and everything after it on the path.
                size_t k = path.size();
                while (path[k - 1] != at) --k;
                --k;
                uint32_t m = static_cast<uint32_t>(path.size() - k);
                for (size_t j = k; j < path.size(); ++j) depth[path[j]] = m - 1;
                path.resize(k);
                d = m - 1;
                break;
            }
            walk_of[at] = start;
            if (parent_at[at] == kNone) {
                depth[at] = 0;
                d = 0;
                break;
            }
            path.push_back(at);
            at = parent_at[at];
        }
        for (size_t j = path.size(); j-- > 0;) depth[path[j]] = ++d;
    }

    std::vector<const std::vector<uint32_t>*> kids(n, nullptr);
    for (const auto& [parent, list] : children_) kids[position[parent]] = &list;

    std::vector<SceneNodeSnapshot> out(n);
    for (size_t i = 0; i < n; ++i) {
        SceneNodeSnapshot& s = out[i];
        s.entity_id = ids[i];
        if (parent_at[i] != kNone) s.parent = ids[parent_at[i]];
        if (kids[i]) s.children = *kids[i];
        s.depth = depth[i];
    }
    return out;
}

void SceneGraph::process_event(std::string_view name, std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    if (name == "scene:set_parent") {
        auto child = r.u32();
        auto parent = r.u32();
        if (child && parent) set_parent(*child, *parent);
    } else if (name == "scene:remove_parent") {
        if (auto entity = r.u32()) remove_parent(*entity);
    } else if (name == "scene:remove_entity") {
        if (auto entity = r.u32()) remove_entity(*entity);
    }
}

}  // namespace kq::scene
