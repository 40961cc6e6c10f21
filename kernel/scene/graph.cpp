/*
 * Keeps parent and child links between entity ids, edits them by call or by named event, and
 * answers questions about the hierarchy. Records sit in a dense vector, with a hash map from id to
 * position. Each link is stored twice, in the child's record and in the parent's child list, so an
 * edit updates both ends and then drops records left without links. Adding or dropping a record
 * can move others, so pointers to records must not be kept across such a step.
 */
#include "kernel/scene/graph.hpp"

#include <algorithm>
#include <unordered_set>

#include "support/bytes.hpp"

namespace kq::scene {

namespace {

// Sorts items ascending by a u32 key in linear time (least significant
// digit first, three passes of 11 bits; stable).
template <typename T, typename Key>
void radix_sort_by(std::vector<T>& items, Key key) {
    if (items.size() < 256) {
        std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
        return;
    }
    std::vector<T> scratch(items.size());
    constexpr uint32_t kBits = 11, kBuckets = 1u << kBits;
    std::vector<size_t> count(kBuckets);
    // The shifts are 0, 11 and 22, so the last pass sees only the top 10 bits. A pass must keep
    // the order of equal digits, because that order carries the result of the lower digits.
    for (uint32_t shift = 0; shift < 32; shift += kBits) {
        std::fill(count.begin(), count.end(), 0);
        for (const T& item : items) ++count[(key(item) >> shift) & (kBuckets - 1)];
        size_t sum = 0;
        // Turns counts into start positions: counts 2, 0, 3 become 0, 2, 2. The scatter below
        // advances a start each time it places an item.
        for (size_t& c : count) {
            size_t here = c;
            c = sum;
            sum += here;
        }
        for (T& item : items) scratch[count[(key(item) >> shift) & (kBuckets - 1)]++] = std::move(item);
        items.swap(scratch);
    }
}

void radix_sort(std::vector<uint32_t>& ids) {
    radix_sort_by(ids, [](uint32_t id) { return id; });
}

}  // namespace

SceneGraph::Node* SceneGraph::find(uint32_t id) {
    auto it = slot_.find(id);
    return it == slot_.end() ? nullptr : &nodes_[it->second];
}

const SceneGraph::Node* SceneGraph::find(uint32_t id) const {
    auto it = slot_.find(id);
    return it == slot_.end() ? nullptr : &nodes_[it->second];
}

SceneGraph::Node& SceneGraph::ensure(uint32_t id) {
    auto [it, inserted] = slot_.try_emplace(id, static_cast<uint32_t>(nodes_.size()));
    if (inserted) nodes_.push_back(Node{id, 0, false, {}});
    return nodes_[it->second];
}

// Fills the gap with the last record, which changes the record order: with records 5, 8, 9,
// forgetting 5 leaves 9, 8, and the map entry of 9 becomes 0.
void SceneGraph::forget_if_unlinked(uint32_t id) {
    auto it = slot_.find(id);
    if (it == slot_.end()) return;
    const uint32_t at = it->second;
    if (nodes_[at].has_parent || !nodes_[at].children.empty()) return;
    slot_.erase(it);
    // Skipped when the record is the last one: the map write would then bring back the id just
    // erased.
    if (at + 1 != nodes_.size()) {
        nodes_[at] = std::move(nodes_.back());
        slot_[nodes_[at].id] = at;
    }
    nodes_.pop_back();
}

// Linking an entity to itself is refused before anything changes, so its present parent stays.
// Otherwise the old link goes first, which keeps a child in one list only; attaching again to the
// same parent moves the child to the end of that list.
void SceneGraph::set_parent(uint32_t child, uint32_t parent) {
    if (child == parent) return;
    remove_parent(child);
    ensure(parent);
    Node& c = ensure(child);  // after ensure(parent): a new record may move the vector
    c.parent = parent;
    c.has_parent = true;
    find(parent)->children.push_back(child);
}

void SceneGraph::remove_parent(uint32_t entity) {
    Node* node = find(entity);
    if (!node || !node->has_parent) return;
    const uint32_t former = node->parent;
    node->has_parent = false;
    if (Node* p = find(former)) std::erase(p->children, entity);
    // This call may move or drop records, so `node` is not used after it and the next call goes by
    // id.
    forget_if_unlinked(former);
    forget_if_unlinked(entity);
}

void SceneGraph::remove_entity(uint32_t entity) {
    remove_parent(entity);
    // Looked up only after remove_parent, which has already forgotten an entity without children.
    Node* node = find(entity);
    if (!node) return;
    // The list is taken out because forgetting a child can move this record. The empty list left
    // behind lets the last call forget the entity; children with children of their own stay as
    // roots.
    std::vector<uint32_t> kids = std::move(node->children);
    node->children.clear();
    for (uint32_t child : kids)
        if (Node* c = find(child)) c->has_parent = false;
    for (uint32_t child : kids) forget_if_unlinked(child);
    forget_if_unlinked(entity);
}

std::optional<uint32_t> SceneGraph::parent_of(uint32_t entity) const {
    const Node* node = find(entity);
    if (!node || !node->has_parent) return std::nullopt;
    return node->parent;
}

std::span<const uint32_t> SceneGraph::children_of(uint32_t entity) const {
    const Node* node = find(entity);
    if (!node) return {};
    return node->children;
}

// Starting with the entity in the set keeps it out of its own result: when 1 has parent 2, 2 has
// parent 3 and 3 has parent 1, the ancestors of 1 are 2 and 3.
std::vector<uint32_t> SceneGraph::ancestors(uint32_t entity) const {
    std::vector<uint32_t> out;
    std::unordered_set<uint32_t> visited{entity};
    uint32_t current = entity;
    for (;;) {
        const Node* node = find(current);
        if (!node || !node->has_parent) break;
        if (!visited.insert(node->parent).second) break;  // a cycle
        out.push_back(node->parent);
        current = node->parent;
    }
    return out;
}

std::vector<uint32_t> SceneGraph::descendants(uint32_t entity) const {
    std::vector<uint32_t> out;
    std::unordered_set<uint32_t> visited{entity};
    std::vector<uint32_t> stack;
    auto push_children = [&](uint32_t id) {
        const Node* node = find(id);
        if (!node) return;
        stack.insert(stack.end(), node->children.rbegin(), node->children.rend());
    };
    push_children(entity);
    while (!stack.empty()) {
        uint32_t id = stack.back();
        stack.pop_back();
        // A cycle leads back to the starting entity, which is skipped here.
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

std::vector<uint32_t> SceneGraph::roots() const {
    std::vector<uint32_t> out;
    for (const Node& node : nodes_)
        if (!node.has_parent) out.push_back(node.id);
    radix_sort(out);
    return out;
}

std::vector<SceneNodeSnapshot> SceneGraph::snapshot() const {
    // The records in id order; parents' positions by sorting the links by
    // parent and merging them with the sorted ids (no hash probe per entity).
    const size_t n = nodes_.size();
    struct Entry {
        uint32_t id, slot;
    };
    std::vector<Entry> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = Entry{nodes_[i].id, i};
    radix_sort_by(order, [](const Entry& e) { return e.id; });
    constexpr uint32_t kNone = UINT32_MAX;

    struct Link {
        uint32_t parent, child_pos;
    };
    std::vector<Link> links;
    links.reserve(n);
    for (uint32_t pos = 0; pos < n; ++pos) {
        const Node& node = nodes_[order[pos].slot];
        if (node.has_parent) links.push_back(Link{node.parent, pos});
    }
    radix_sort_by(links, [](const Link& l) { return l.parent; });
    std::vector<uint32_t> parent_at(n, kNone);  // position of each entity's parent
    // Links and ids both ascend, so the cursor only moves forward, and links with the same parent
    // reuse its place.
    size_t cursor = 0;
    for (const Link& l : links) {
        while (order[cursor].id != l.parent) ++cursor;  // every parent is a known entity
        parent_at[l.child_pos] = static_cast<uint32_t>(cursor);
    }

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
            // An earlier walk left a depth on each entity it marked, so a mark without a depth
            // comes from this walk.
            if (walk_of[at] == start) {
                // A cycle: `at` and everything after it on the path.
                size_t k = path.size();
                while (path[k - 1] != at) --k;
                // Now the index of `at`, no longer one past it. For a path a, b, c, d where the
                // parent of d is b, k is 1 and m is 3: b, c and d get depth 2, and a, still on the
                // path, gets 3 below.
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
        // Unwinds from the entity nearest the known depth back to `start`, one deeper each step:
        // with d at 0 and two entries, the last gets 1 and `start` gets 2.
        for (size_t j = path.size(); j-- > 0;) depth[path[j]] = ++d;
    }

    std::vector<SceneNodeSnapshot> out(n);
    for (size_t i = 0; i < n; ++i) {
        const Node& node = nodes_[order[i].slot];
        SceneNodeSnapshot& s = out[i];
        s.entity_id = node.id;
        if (node.has_parent) s.parent = node.parent;
        s.children = node.children;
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
