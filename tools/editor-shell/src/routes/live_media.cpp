/*
 * Snapshots of a running game's assets, scene, materials, shaders, sounds and menus are turned
 * into JSON for the read-only views of the API. live_media_view picks a builder by route kind and
 * wraps its result in a response, and most list views go through count_and_list so that they share
 * one shape. The builders only read the spans and pointers they are given, which must stay valid
 * for the length of the call.
 */
#include "routes/live_media.hpp"

#include "shared_state.hpp"

namespace kq::editor {

namespace {

// A single-precision value widened to double; the writer turns a value that
// is not finite into null.
Json widened(float value) { return Json(static_cast<double>(value)); }

// Each channel passes through uint8_t, so the array holds whole numbers from 0 to 255 in stored
// order.
Json channels(const kq::material::Rgba& rgba) {
    Json out = Json::array();
    for (uint8_t channel : rgba) out.push_back(static_cast<unsigned>(channel));
    return out;
}

Json vec3(const kq::render::Vec3& v) { return Json::array({widened(v.x), widened(v.y), widened(v.z)}); }

Json asset_object(const kq::assets::AssetSnapshot& asset) {
    Json out = Json::object();
    out["id"] = asset.id;
    // The key is left out when the type is unknown, so readers must not expect it in every asset.
    if (asset.mime_type) out["mime_type"] = *asset.mime_type;
    out["path"] = asset.path;
    out["size_bytes"] = asset.size_bytes;
    return out;
}

// The first record in input order whose id equals `id`.
template <typename Record>
const Record* first_with_id(std::span<const Record> records, uint32_t id) {
    // A linear search; with duplicate ids the later records cannot be reached. The pointer refers
    // into the caller's span and is null when nothing matches.
    for (const auto& record : records)
        if (record.id == id) return &record;
    return nullptr;
}

// Calls `build` on each record in input order and filters nothing, so `count` equals the length of
// the list. Two assets under the key `assets` give {"assets":[..., ...],"count":2}, and an empty
// span gives an empty array, not null.
template <typename Record, typename Build>
Json count_and_list(const char* list_key, std::span<const Record> records, Build build) {
    Json list = Json::array();
    for (const auto& record : records) list.push_back(build(record));
    Json out = Json::object();
    out["count"] = records.size();
    out[list_key] = std::move(list);
    return out;
}

}  // namespace

Json build_assets_response(std::span<const kq::assets::AssetSnapshot> assets) {
    return count_and_list("assets", assets, asset_object);
}

// A null pointer stands for "no such asset" and becomes an error object, which live_media_view
// recognises and answers with 404.
Json build_asset_response(const kq::assets::AssetSnapshot* asset) {
    return asset ? asset_object(*asset) : error_object("asset not found");
}

Json build_streaming_assets_response(std::span<const kq::assets::StreamAssetSnapshot> records) {
    return count_and_list("streaming_assets", records, [](const kq::assets::StreamAssetSnapshot& record) {
        Json out = Json::object();
        out["id"] = record.id;
        out["path"] = record.path;
        out["status"] = record.status;
        return out;
    });
}

Json build_material_json(const kq::material::MaterialSnapshot& material) {
    Json out = Json::object();
    out["albedo"] = channels(material.albedo);
    // Widening keeps the float's exact value, so a stored 0.1f is written as about 0.10000000149
    // and not 0.1. Clients should compare with a tolerance.
    out["alpha"] = widened(material.alpha);
    out["emissive"] = channels(material.emissive);
    out["emissive_strength"] = widened(material.emissive_strength);
    out["id"] = material.id;
    out["metallic"] = widened(material.metallic);
    out["name"] = material.name;
    // The two path keys appear only when the material has such a map.
    if (material.normal_map_path) out["normal_map_path"] = *material.normal_map_path;
    out["roughness"] = widened(material.roughness);
    if (material.texture_path) out["texture_path"] = *material.texture_path;
    return out;
}

Json build_shader_json(const kq::shader::ShaderSnapshot& shader) {
    Json params = Json::array();
    for (const auto& param : shader.params) {
        Json p = Json::object();
        p["default"] = param.default_value;
        p["kind"] = param.kind;
        p["name"] = param.name;
        params.push_back(std::move(p));
    }
    Json out = Json::object();
    out["id"] = shader.id;
    out["kind"] = shader.kind;
    out["name"] = shader.name;
    // This is the snapshot's own figure, not the length of the `params` array built above.
    out["param_count"] = shader.param_count;
    out["params"] = std::move(params);
    out["wgsl_len"] = shader.wgsl_len;
    return out;
}

Json build_render3d_scene_response(const kq::render::Render3dSnapshot* scene) {
    Json out = Json::object();
    // Without a scene the answer has just two keys, a null camera and a count of 0;
    // `ambient_intensity` and `light_count` are missing, so a reader should test `camera` first.
    if (!scene) {
        out["camera"] = nullptr;
        out["draw_count"] = 0;
        return out;
    }
    Json camera = Json::object();
    camera["eye"] = vec3(scene->eye);
    camera["fov_y_rad"] = widened(scene->fov_y_rad);
    camera["target"] = vec3(scene->target);
    out["ambient_intensity"] = widened(scene->ambient_intensity);
    out["camera"] = std::move(camera);
    // The snapshot's own total, whereas the passes view adds up its two counts itself.
    out["draw_count"] = scene->total;
    out["light_count"] = scene->light_count;
    return out;
}

Json build_render3d_passes_response(const kq::render::Render3dSnapshot* scene) {
    // A missing scene counts as zero meshes in both passes, so this view has the same three keys
    // with or without a scene.
    const uint64_t opaque = scene ? scene->opaque_count : 0;
    const uint64_t translucent = scene ? scene->translucent_count : 0;
    Json out = Json::object();
    out["opaque_count"] = opaque;
    // Both are counts of the meshes of one frame: their sum cannot wrap.
    out["total"] = opaque + translucent;
    out["translucent_count"] = translucent;
    return out;
}

Json build_gltf_meshes_response(std::span<const kq::gltf::GltfMeshSnapshot> meshes) {
    return count_and_list("meshes", meshes, [](const kq::gltf::GltfMeshSnapshot& mesh) {
        Json out = Json::object();
        out["id"] = mesh.id;
        out["triangle_count"] = mesh.triangle_count;
        out["vertex_count"] = mesh.vertex_count;
        return out;
    });
}

Json build_sound_keys_response(std::span<const SoundKeyPair> keys) {
    // The first half of the pair is the key that names the sound, the second its path.
    return count_and_list("sound_keys", keys, [](const SoundKeyPair& pair) {
        Json out = Json::object();
        out["key"] = pair.first;
        out["path"] = pair.second;
        return out;
    });
}

// A bare array, unlike the views with a count: no menus give [].
Json build_menus_response(std::span<const kq::menu::MenuSnapshot> menus) {
    Json out = Json::array();
    for (const auto& menu : menus) {
        Json m = Json::object();
        m["active"] = menu.active;
        m["cancelable"] = menu.cancelable;
        m["id"] = menu.id;
        m["item_count"] = menu.item_count;
        m["title"] = menu.title;
        out.push_back(std::move(m));
    }
    return out;
}

// The ids keep the order of the stack as it was handed in, with nothing marking which end is the
// top.
Json build_menu_stack_response(std::span<const std::string> stack) {
    Json out = Json::array();
    for (const auto& id : stack) out.push_back(id);
    return out;
}

// An empty optional means the route is not one of these views and the caller has to handle it; a
// record that is not found is still an answer, with status 404.
std::optional<Response> live_media_view(const Route& route, const LiveState& live) {
    auto ok = [](const Json& value) { return json_response(200, value); };
    switch (route.kind) {
        case RouteKind::Assets: return ok(build_assets_response(live.assets));
        case RouteKind::StreamingAssets: return ok(build_streaming_assets_response(live.streaming_assets));
        case RouteKind::AssetById: {
            Json answer = build_asset_response(first_with_id(live.assets, route.id));
            // An asset object never has an `error` key of its own, so the key's presence is enough
            // to choose the status.
            return json_response(has_error_key(answer) ? 404 : 200, answer);
        }
        case RouteKind::Render3dScene: return ok(build_render3d_scene_response(live.scene3d));
        case RouteKind::Render3dPasses: return ok(build_render3d_passes_response(live.scene3d));
        case RouteKind::GltfMeshes: return ok(build_gltf_meshes_response(live.gltf_meshes));
        case RouteKind::Materials: return ok(count_and_list("materials", live.materials, build_material_json));
        // Looks the record up before building, so the 404 is made directly here and not read back
        // from the JSON as for assets.
        case RouteKind::Material:
            if (const auto* material = first_with_id(live.materials, route.id))
                return ok(build_material_json(*material));
            return error_response(404, "material not found");
        case RouteKind::Shaders: return ok(count_and_list("shaders", live.shaders, build_shader_json));
        case RouteKind::Shader:
            if (const auto* shader = first_with_id(live.shaders, route.id)) return ok(build_shader_json(*shader));
            return error_response(404, "shader not found");
        case RouteKind::SoundKeys: return ok(build_sound_keys_response(live.sound_keys));
        case RouteKind::Menus: return ok(build_menus_response(live.menus));
        case RouteKind::MenuStack: return ok(build_menu_stack_response(live.menu_stack));
        // Kinds without a case land here too, so a new live view needs its own case above or it is
        // silently passed back to the caller.
        default: return std::nullopt;
    }
}

}  // namespace kq::editor
