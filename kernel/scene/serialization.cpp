/*
 * Converts scenes between graph, records and JSON, and turns their parent links into load events.
 * Parsing and writing go through the generic record routines, so the field tables alone decide the
 * JSON keys. Whole-document readers refuse trailing text, while read_scene_nodes() works inside a
 * larger one.
 */
#include "kernel/scene/serialization.hpp"

namespace kq::scene {

using support::Result;

// Reads one array at the reader's position and does not call finish(), so the caller can go on
// with what follows. On failure the error path starts at the element index, such as `[2]`.
Result<std::vector<SceneNode>> read_scene_nodes(json_reader::Reader& reader) {
    std::vector<SceneNode> nodes;
    if (!records::read_value(reader, nodes)) return reader.error();
    return nodes;
}

Result<SceneData> scene_data_from_json(std::string_view text) { return records::read_text<SceneData>(text); }

Result<SceneData> scene_data_from_json(std::span<const uint8_t> payload) {
    json_reader::Reader r(payload);
    return records::read_document<SceneData>(r);
}

Result<SceneNode> scene_node_from_json(std::string_view text) { return records::read_text<SceneNode>(text); }

Result<std::vector<SceneNode>> scene_nodes_from_json(std::string_view text) {
    return records::read_text<std::vector<SceneNode>>(text);
}

Result<std::vector<SceneNode>> scene_nodes_from_json(std::span<const uint8_t> payload) {
    json_reader::Reader r(payload);
    return records::read_document<std::vector<SceneNode>>(r);
}

Result<ComponentEntry> component_entry_from_json(std::string_view text) {
    return records::read_text<ComponentEntry>(text);
}

std::string to_compact_json(const SceneData& scene) { return records::write_text(scene, false); }

// Flattens the graph: each root comes first, without a parent, followed by its descendants with
// theirs. The last member of each node is left empty.
SceneData serialize_scene(std::string_view name, const SceneGraph& graph) {
    SceneData scene;
    scene.name = std::string(name);
    for (uint32_t root : graph.roots()) {
        scene.nodes.push_back(SceneNode{root, std::nullopt, {}});
        for (uint32_t id : graph.descendants(root)) scene.nodes.push_back(SceneNode{id, graph.parent_of(id), {}});
    }
    return scene;
}

Result<std::string> serialize_to_json(const SceneData& scene) {
    std::string out;
    // About 60 bytes per node without components; one reservation saves the regrowth.
    out.reserve(64 + scene.nodes.size() * 72);
    records::Writer w(out, true);
    records::write_value(w, scene);
    return out;
}

Result<SceneData> deserialize_from_json(std::string_view text) { return records::read_text<SceneData>(text); }

// Roots give no event. The others give one each, in node order, with the node's id written before
// its parent's.
std::vector<SceneLoadEvent> emit_scene_load_events(const SceneData& scene) {
    std::vector<SceneLoadEvent> events;
    for (const SceneNode& node : scene.nodes) {
        if (!node.parent) continue;
        support::ByteWriter w;
        w.u32(node.id).u32(*node.parent);
        events.push_back(SceneLoadEvent{"scene:set_parent", w.take()});
    }
    return events;
}

}  // namespace kq::scene
