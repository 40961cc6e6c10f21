// The scene graph: parent/child links between entity ids.
//
// An entity is known exactly while it takes part in at least one link.
// Cycles are accepted (attaching an entity under its own descendant is not
// refused); every walk up or down keeps a visited set so that it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kq::scene {

struct SceneNodeSnapshot {
    uint32_t entity_id = 0;
    std::optional<uint32_t> parent;
    std::vector<uint32_t> children;
    uint32_t depth = 0;  // the number of ancestors
    bool operator==(const SceneNodeSnapshot&) const = default;
};

class SceneGraph {
public:
    SceneGraph() = default;

    void set_parent(uint32_t child, uint32_t parent);
    void remove_parent(uint32_t entity);
    void remove_entity(uint32_t entity);

    std::optional<uint32_t> parent_of(uint32_t entity) const;
    // The entity's children in attachment order (empty when it has none);
    // valid until the graph changes.
    std::span<const uint32_t> children_of(uint32_t entity) const;
    // Nearest first; stops where the chain meets an id already listed.
    std::vector<uint32_t> ancestors(uint32_t entity) const;
    // Depth-first pre-order, children in attachment order, each entity once,
    // never the entity itself.
    std::vector<uint32_t> descendants(uint32_t entity) const;
    uint32_t depth(uint32_t entity) const;
    // True when `candidate` is among the ancestors of `entity`.
    bool is_ancestor_of(uint32_t candidate, uint32_t entity) const;

    // Known entities without a parent, ascending.
    std::vector<uint32_t> roots() const;
    // One record per known entity, ascending by id.
    std::vector<SceneNodeSnapshot> snapshot() const;

    // "scene:set_parent" (child, parent), "scene:remove_parent" (entity) and
    // "scene:remove_entity" (entity), u32 little-endian; shorter payloads and
    // other names are ignored. The graph never replies.
    void process_event(std::string_view name, std::span<const uint8_t> payload);

private:
    // One record per known entity, kept dense so that whole-graph walks
    // (snapshot, roots) read memory in order; a forgotten entity's slot is
    // filled by the last record.
    struct Node {
        uint32_t id = 0;
        uint32_t parent = 0;
        bool has_parent = false;
        std::vector<uint32_t> children;  // attachment order
    };
    Node* find(uint32_t id);
    const Node* find(uint32_t id) const;
    Node& ensure(uint32_t id);
    // Forgets the entity when it no longer takes part in any link.
    void forget_if_unlinked(uint32_t id);

    std::vector<Node> nodes_;
    std::unordered_map<uint32_t, uint32_t> slot_;  // entity id -> index in nodes_
};

}  // namespace kq::scene
