// The views over a running game's media: loaded and streaming assets, the 3D
// scene and its render passes, imported glTF meshes, materials, shaders, the
// sound-key table and the menus. Pure builders over records that a host hands
// in; nothing here is kept between requests.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "json_answer.hpp"
#include "kernel/assets/asset_store.hpp"
#include "kernel/assets/streaming.hpp"
#include "kernel/gltf/gltf_loader.hpp"
#include "kernel/material/store.hpp"
#include "kernel/menu/render.hpp"
#include "kernel/render/mesh3d/lod.hpp"
#include "kernel/shader/store.hpp"
#include "route.hpp"

namespace kq::editor {

struct LiveState;

// One entry of the audio service's sound-key table: key, path.
using SoundKeyPair = std::pair<std::string, std::string>;

// {"assets": [{"id", "mime_type"?, "path", "size_bytes"}, ...], "count": n};
// an asset without a MIME type has no "mime_type" key.
Json build_assets_response(std::span<const kq::assets::AssetSnapshot> assets);
// The asset's object as in the list, or {"error":"asset not found"}.
Json build_asset_response(const kq::assets::AssetSnapshot* asset);
// {"count": n, "streaming_assets": [{"id", "path", "status"}, ...]}
Json build_streaming_assets_response(std::span<const kq::assets::StreamAssetSnapshot> records);

// {"albedo": [r, g, b, a], "alpha", "emissive": [r, g, b, a], "emissive_strength",
//  "id", "metallic", "name", "normal_map_path"?, "roughness", "texture_path"?}:
// channels as integers in stored order, factors widened to double (null when
// not finite), texture paths only when set.
Json build_material_json(const kq::material::MaterialSnapshot& material);
// {"id", "kind", "name", "param_count", "params": [{"default", "kind", "name"}, ...],
//  "wgsl_len"}: the counts copied from the record, not recounted.
Json build_shader_json(const kq::shader::ShaderSnapshot& shader);

// {"ambient_intensity", "camera": {"eye", "fov_y_rad", "target"}, "draw_count",
//  "light_count"}, or {"camera":null,"draw_count":0} without a scene.
Json build_render3d_scene_response(const kq::render::Render3dSnapshot* scene);
// {"opaque_count", "total": opaque + translucent, "translucent_count"}; zeros without a scene.
Json build_render3d_passes_response(const kq::render::Render3dSnapshot* scene);

// {"count": n, "meshes": [{"id", "triangle_count", "vertex_count"}, ...]}
Json build_gltf_meshes_response(std::span<const kq::gltf::GltfMeshSnapshot> meshes);
// {"count": n, "sound_keys": [{"key", "path"}, ...]} in input order.
Json build_sound_keys_response(std::span<const SoundKeyPair> keys);
// [{"active", "cancelable", "id", "item_count", "title"}, ...]
Json build_menus_response(std::span<const kq::menu::MenuSnapshot> menus);
// The menu ids, bottom first, as an array of texts.
Json build_menu_stack_response(std::span<const std::string> stack);

// The answer of a media-state route over the host's live state, or nothing
// for a route that is not one of them.
std::optional<Response> live_media_view(const Route& route, const LiveState& live);

}  // namespace kq::editor
