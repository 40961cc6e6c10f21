/*
 * Reads per-node changes from JSON and applies them to stored base scenes. Defining a base files
 * it in the registry under its own name; a request for an inherited scene then looks up the base
 * it names, resolves the changes against a copy and replies with the result as JSON. That result
 * is not stored, so a base must be defined before a request that names it, and a resolved scene
 * does not become a base.
 */
#include "kernel/scene/inheritance.hpp"

#include <algorithm>
#include <unordered_set>

namespace kq::scene {

namespace records {

bool read_override_parent(Reader& r, NodeOverride& o) {
    std::optional<uint32_t> id;
    if (!r.read_optional_u32(id)) return false;
    if (id) o.parent = std::optional<uint32_t>(*id);  // null: no change of parent, like an absent key
    return true;
}

// An unset parent and a parent set to none are both written as null; only an id gives a number.
void write_override_parent(Writer& w, const NodeOverride& o) {
    if (o.parent && *o.parent) w.u32(**o.parent);
    else w.null();
}

}  // namespace records

using support::Result;

Result<std::vector<NodeOverride>> read_node_overrides(json_reader::Reader& reader) {
    std::vector<NodeOverride> out;
    if (!records::read_value(reader, out)) return reader.error();
    return out;
}

Result<std::optional<std::string>> read_optional_text(json_reader::Reader& reader) {
    std::optional<std::string> out;
    if (!reader.read_optional_string(out)) return reader.error();
    return out;
}

Result<NodeOverride> node_override_from_json(std::string_view text) { return records::read_text<NodeOverride>(text); }

Result<InheritedSceneData> inherited_scene_from_json(std::string_view text) {
    return records::read_text<InheritedSceneData>(text);
}

Result<InheritedSceneData> inherited_scene_from_json(std::span<const uint8_t> payload) {
    json_reader::Reader r(payload);
    return records::read_document<InheritedSceneData>(r);
}

SceneData SceneInheritance::resolve(const SceneData& base, const InheritedSceneData& inherited) {
    std::unordered_map<uint32_t, SceneNode> nodes;
    std::vector<uint32_t> order;
    nodes.reserve(base.nodes.size() + inherited.overrides.size());
    order.reserve(base.nodes.size() + inherited.overrides.size());
    for (const SceneNode& node : base.nodes) {
        // When the base holds an id twice, the last node wins, while `order` lists the id twice.
        nodes.insert_or_assign(node.id, node);
        order.push_back(node.id);
    }

    std::unordered_set<uint32_t> deleted;
    for (const NodeOverride& o : inherited.overrides) {
        if (o.remove) {
            nodes.erase(o.id);
            // Recorded even when no such node exists, so nodes that point to the id lose their
            // parent too.
            deleted.insert(o.id);
            continue;
        }
        auto it = nodes.find(o.id);
        if (it != nodes.end()) {
            auto& components = it->second.components;
            for (const ComponentEntry& c : o.components) {
                auto same = std::find_if(components.begin(), components.end(),
                                         [&](const ComponentEntry& e) { return e.type_hash == c.type_hash; });
                if (same != components.end()) {
                    same->label = c.label;
                    same->data_b64 = c.data_b64;
                } else {
                    components.push_back(c);
                }
            }
            // A set parent that holds none makes the node a root. A new parent id is not checked
            // against the nodes.
            if (o.parent) it->second.parent = *o.parent;
        } else {
            // A new node takes its components as given, without merging by type. An id deleted
            // earlier comes back through here with nothing of its old node left.
            nodes.emplace(o.id, SceneNode{o.id, o.parent ? *o.parent : std::nullopt, o.components});
            order.push_back(o.id);
        }
    }

    // The deleted set is complete before any parent is cleared: an id deleted
    // and added again still detaches the nodes that point to it.
    if (!deleted.empty()) {
        for (auto& [id, node] : nodes)
            if (node.parent && deleted.contains(*node.parent)) node.parent.reset();
    }

    SceneData out;
    out.name = inherited.name ? *inherited.name : base.name;
    out.nodes.reserve(nodes.size());
    // Erasing after the move makes a later occurrence of the same id find nothing. With base nodes
    // 1, 2 and overrides that delete 1 and add it again, `order` is 1, 2, 1 and the output is 1,
    // 2, the new node 1 in the old place.
    for (uint32_t id : order) {
        auto it = nodes.find(id);
        if (it == nodes.end()) continue;
        out.nodes.push_back(std::move(it->second));
        nodes.erase(it);
    }
    return out;
}

void SceneInheritanceRegistry::register_base(SceneData scene) {
    // Copied first, because the name lives inside the scene that is moved away on the next line.
    std::string key = scene.name;
    bases_.insert_or_assign(std::move(key), std::move(scene));
}

// The pointer stays good while other bases are added, but registering the same name again
// overwrites the scene it points to.
const SceneData* SceneInheritanceRegistry::get_base(std::string_view name) const {
    auto it = bases_.find(std::string(name));
    return it == bases_.end() ? nullptr : &it->second;
}

std::vector<std::string> SceneInheritanceRegistry::base_names() const {
    std::vector<std::string> names;
    names.reserve(bases_.size());
    for (const auto& entry : bases_) names.push_back(entry.first);
    std::sort(names.begin(), names.end());  // std::string orders byte by byte (as unsigned char)
    return names;
}

namespace {

support::Bytes to_bytes(const std::string& text) { return support::Bytes(text.begin(), text.end()); }

}  // namespace

std::optional<std::vector<ReplyEvent>> SceneInheritanceRegistry::process_event(std::string_view name,
                                                                               std::span<const uint8_t> payload) {
    if (name == "scene:define_base") {
        auto scene = scene_data_from_json(payload);
        // A payload that does not read leaves the registry as it was, including a base of that
        // name.
        if (scene) register_base(std::move(*scene));
        return std::nullopt;
    }
    if (name == "scene:define_inherited") {
        auto inherited = inherited_scene_from_json(payload);
        if (!inherited) return std::nullopt;
        const SceneData* base = get_base(inherited->base);
        if (!base) return std::nullopt;
        SceneData resolved = SceneInheritance::resolve(*base, *inherited);
        return std::vector<ReplyEvent>{{"scene:inherited_resolved", to_bytes(to_compact_json(resolved))}};
    }
    if (name == "scene:list_bases") {
        return std::vector<ReplyEvent>{{"scene:bases_listed", to_bytes(records::write_text(base_names(), false))}};
    }
    return std::nullopt;
}

}  // namespace kq::scene
