// Fuzz target: any bytes given as a scene-inheritance or prefab payload are
// read or refused, never a crash, a hang or unbounded recursion; a scene that
// reads is written back (compact and pretty) to a text that reads as the
// same scene.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kernel/prefab/prefab.hpp"
#include "kernel/scene/inheritance.hpp"
#include "kernel/scene/serialization.hpp"

using namespace kq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> payload(data, size);

    auto scene = scene::scene_data_from_json(payload);
    if (scene) {
        auto compact = scene::scene_data_from_json(scene::to_compact_json(*scene));
        auto pretty = scene::deserialize_from_json(*scene::serialize_to_json(*scene));
        if (!compact || !pretty || !(*compact == *scene) || !(*pretty == *scene)) std::abort();
    }

    scene::SceneInheritanceRegistry registry;
    registry.register_base(scene::SceneData{"b", {scene::SceneNode{1, std::nullopt, {}}, scene::SceneNode{2, 1u, {}}}});
    registry.process_event("scene:define_base", payload);
    if (auto replies = registry.process_event("scene:define_inherited", payload)) {
        // The reply is itself a scene.
        if (!scene::scene_data_from_json(replies->front().second)) std::abort();
    }
    registry.process_event("scene:list_bases", payload);

    prefab::PrefabRegistry prefabs;
    prefabs.process_event("prefab:define", payload);
    prefabs.define(prefab::PrefabDef{"p", {scene::SceneNode{0, std::nullopt, {}}, scene::SceneNode{1, 0u, {}}}});
    if (auto replies = prefabs.process_event("prefab:spawn", payload)) {
        if (replies->empty() || replies->back().first != "prefab:spawned") std::abort();
    }
    return 0;
}
