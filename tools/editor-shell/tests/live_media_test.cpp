// The media-state views with a host's snapshots: assets, streaming assets,
// the 3D scene and its passes, glTF meshes, materials, shaders, sound keys and
// menus, through the router and the dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernel/audio/sound_keys.hpp"
#include "kernel/menu/state.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

using testing::Shell;

using testing::expect_answers;

// The snapshots are filled first and the shell declared after them, so they outlive it whichever
// way its live fields refer to them. The same order is kept in the other tests here. Each request
// is then given as a target, a status and the exact body expected.
TEST(EditorShellLiveMedia, AssetsAndStreamingAssets) {
    // Two records share id 7, so a lookup and a list can be told apart: the list shows both, the
    // lookup only the first. The last record holds the largest 32-bit id and 64-bit size. A size
    // that passed through a double would round up to 18446744073709551616, so this one must stay
    // an integer all the way.
    const std::vector<assets::AssetSnapshot> loaded = {
        {7, "sprites/hero.png", std::string("image/png"), 1024},
        {8, "data/blob.bin", std::nullopt, 0},
        {7, "sprites/later.png", std::string("image/png"), 1},
        {4294967295u, "big.ogg", std::string("audio/ogg"), 18446744073709551615ull},
    };
    // The ids run 3, then 1, so a view that sorted its records would fail. The empty path must
    // come out as an empty string, not as a missing key.
    const std::vector<assets::StreamAssetSnapshot> streaming = {
        {3, "music/theme.ogg", "loading"},
        {1, "", "ready"},
    };
    Shell shell;
    shell.live.assets = loaded;
    shell.live.streaming_assets = streaming;
    // Keys stand in alphabetical order in the expected text, not in the order of the record's
    // fields.
    const std::string hero = R"({"id":7,"mime_type":"image/png","path":"sprites/hero.png","size_bytes":1024})";
    // The absent MIME type drops its key, while a size of zero is still written.
    const std::string blob = R"({"id":8,"path":"data/blob.bin","size_bytes":0})";
    expect_answers(shell, {
        {"/api/assets", 200,
         R"({"assets":[)" + hero + "," + blob +
             R"(,{"id":7,"mime_type":"image/png","path":"sprites/later.png","size_bytes":1},)"
             R"({"id":4294967295,"mime_type":"audio/ogg","path":"big.ogg","size_bytes":18446744073709551615}],"count":4})"},
        // The first asset with the id answers; one without a MIME type has no such key.
        {"/api/assets/7", 200, hero},
        {"/api/assets/8", 200, blob},
        {"/api/assets/9", 404, R"({"error":"asset not found"})"},
        // Always the streaming list, never a lookup among the loaded assets.
        {"/api/assets/streaming", 200,
         R"({"count":2,"streaming_assets":[{"id":3,"path":"music/theme.ogg","status":"loading"},)"
         R"({"id":1,"path":"","status":"ready"}]})"},
    });
}

TEST(EditorShellLiveMedia, MaterialsAndShaders) {
    auto plain = material::MaterialDef::default_with_name("plain");
    // The id is set by hand because no store assigns one here.
    plain.id = 4;
    material::MaterialSnapshot shiny;
    shiny.id = 5;
    shiny.name = "shiny";
    shiny.albedo = {1, 2, 3, 4};
    shiny.emissive = {250, 0, 128, 255};
    // Floats are widened to double before printing, so 0.1f shows as 0.10000000149011612 rather
    // than 0.1. Expected values must be written with the widened digits.
    shiny.metallic = 0.1f;
    // JSON has no form for NaN or infinity. Both this roughness and the infinite emissive strength
    // below are expected as null, with their keys kept.
    shiny.roughness = std::nanf("");
    shiny.emissive_strength = std::numeric_limits<float>::infinity();
    shiny.alpha = 0.3f;
    shiny.texture_path = "tex/shiny.png";
    // A path that is set but empty is still written as an empty string. Only an unset one loses
    // its key, as the plain material shows for both of its paths.
    shiny.normal_map_path = "";
    // The mode appears in none of the expected bodies, so a view that began to print it would fail
    // here.
    shiny.mode = 2;
    // Sharing id 4 with the plain material makes the order matter: the lookup must stop at the
    // first match, while the list still counts three.
    auto namesake = material::MaterialDef::default_with_name("namesake");
    namesake.id = 4;
    const std::vector<material::MaterialSnapshot> materials = {plain, shiny, namesake};

    // The two numbers after the kind are the source length and the parameter count. They differ in
    // every record, so swapping them would show: "flat" must give wgsl_len 0 and param_count 3,
    // "later" 1 and 0.
    const std::vector<shader::ShaderSnapshot> shaders = {
        {1, "flat", "Unlit", 0, 3, {}},  // the count is the record's, not the list's length
        {2, "glow \"hot\"", "Custom", 4096, 2,
         {{"tint", "Vec4", "1,1,1,1"}, {"map", "Texture", ""}}},
        {1, "later", "Pbr", 1, 0, {}},
    };
    Shell shell;
    shell.live.materials = materials;
    shell.live.shaders = shaders;
    const std::string plain_json =
        R"({"albedo":[255,255,255,255],"alpha":1.0,"emissive":[0,0,0,0],"emissive_strength":0.0,"id":4,)"
        R"("metallic":0.0,"name":"plain","roughness":0.5})";
    const std::string shiny_json =
        R"({"albedo":[1,2,3,4],"alpha":0.30000001192092896,"emissive":[250,0,128,255],"emissive_strength":null,)"
        R"("id":5,"metallic":0.10000000149011612,"name":"shiny","normal_map_path":"","roughness":null,)"
        R"("texture_path":"tex/shiny.png"})";
    const std::string flat_json = R"({"id":1,"kind":"Unlit","name":"flat","param_count":3,"params":[],"wgsl_len":0})";
    // The quotes in the name must be escaped. Each parameter is given as name, kind and default
    // but printed in key order, with the default first, and the empty default is kept.
    const std::string glow_json =
        R"({"id":2,"kind":"Custom","name":"glow \"hot\"","param_count":2,"params":[)"
        R"({"default":"1,1,1,1","kind":"Vec4","name":"tint"},{"default":"","kind":"Texture","name":"map"}],"wgsl_len":4096})";
    expect_answers(shell, {
        {"/api/materials", 200,
         R"({"count":3,"materials":[)" + plain_json + "," + shiny_json +
             R"(,{"albedo":[255,255,255,255],"alpha":1.0,"emissive":[0,0,0,0],"emissive_strength":0.0,"id":4,)"
             R"("metallic":0.0,"name":"namesake","roughness":0.5}]})"},
        {"/api/materials/4", 200, plain_json},
        {"/api/materials/5", 200, shiny_json},
        {"/api/materials/0", 404, R"({"error":"material not found"})"},
        {"/api/shaders", 200,
         R"({"count":3,"shaders":[)" + flat_json + "," + glow_json +
             R"(,{"id":1,"kind":"Pbr","name":"later","param_count":0,"params":[],"wgsl_len":1}]})"},
        {"/api/shaders/1", 200, flat_json},
        {"/api/shaders/2", 200, glow_json},
        {"/api/shaders/3", 404, R"({"error":"shader not found"})"},
    });
}

TEST(EditorShellLiveMedia, SceneAndPasses) {
    render::Render3dSnapshot scene;
    // The scene view prints this as draw_count. Here it equals 3 opaque plus 2 translucent, so
    // this first round cannot tell whether the passes view copies it or adds up the two counts;
    // the second round below can.
    scene.total = 5;
    scene.light_count = 2;
    // Neither view prints this count. The value 9 occurs nowhere else in the scene, so it would
    // stand out if it leaked into a body.
    scene.material_binding_count = 9;
    scene.opaque_count = 3;
    scene.translucent_count = 2;
    scene.eye = {1.0f, 0.5f, -2.0f};
    // Only the infinite coordinate becomes null. Its neighbours keep their places, so the array
    // still has three elements.
    scene.target = {0.1f, std::numeric_limits<float>::infinity(), 0.0f};
    scene.fov_y_rad = 0.785398f;
    // Small values are printed with an exponent and no padding zero, as e-6 and not e-06.
    scene.ambient_intensity = 2.5e-6f;
    Shell shell;
    // The shell keeps the address, not a copy. That is why the second round can change the scene
    // in place and see new answers without setting this field again.
    shell.live.scene3d = &scene;
    expect_answers(shell, {
        {"/api/render3d/scene", 200,
         R"({"ambient_intensity":2.499999936844688e-6,"camera":{"eye":[1.0,0.5,-2.0],"fov_y_rad":0.785398006439209,)"
         R"("target":[0.10000000149011612,null,0.0]},"draw_count":5,"light_count":2})"},
        {"/api/render3d/passes", 200, R"({"opaque_count":3,"total":5,"translucent_count":2})"},
    });

    // The passes' total is their sum, whatever the scene's own total says.
    scene = {};
    // The two totals now disagree: the scene view must answer the stored 1, the passes view 4 + 0
    // = 4. The other fields were reset to zero, and the camera is still printed in full because a
    // scene is present.
    scene.total = 1;
    scene.opaque_count = 4;
    scene.translucent_count = 0;
    expect_answers(shell, {
        {"/api/render3d/scene", 200,
         R"({"ambient_intensity":0.0,"camera":{"eye":[0.0,0.0,0.0],"fov_y_rad":0.0,"target":[0.0,0.0,0.0]},)"
         R"("draw_count":1,"light_count":0})"},
        {"/api/render3d/passes", 200, R"({"opaque_count":4,"total":4,"translucent_count":0})"},
    });
}

TEST(EditorShellLiveMedia, MeshesSoundKeysAndMenus) {
    // The order is id, vertex count, triangle count, so 24 vertices and 12 triangles. A mesh with
    // no geometry is still listed.
    const std::vector<gltf::GltfMeshSnapshot> meshes = {{2, 24, 12}, {1, 0, 0}};
    // Letters outside ASCII are sent as plain UTF-8, not as escapes, so the expected body holds
    // the letters themselves. The pair with an empty key and path is not dropped.
    const std::vector<SoundKeyPair> keys = {{"zap", "sfx/zap.ogg"}, {"boom", "sfx/b\u00f6\u00f6m.wav"}, {"", ""}};
    const std::vector<menu::MenuSnapshot> menus = {
        {"pause", "Paused", 3, false, false},
        {"main", "Main \"menu\"", 0, true, true},
    };
    // No menu called "options" is given above. The stack is reported as it stands, without being
    // matched against the menus.
    const std::vector<std::string> stack = {"main", "options"};
    Shell shell;
    shell.live.gltf_meshes = meshes;
    shell.live.sound_keys = keys;
    shell.live.menus = menus;
    shell.live.menu_stack = stack;
    expect_answers(shell, {
        {"/api/gltf/meshes", 200,
         R"({"count":2,"meshes":[{"id":2,"triangle_count":12,"vertex_count":24},{"id":1,"triangle_count":0,"vertex_count":0}]})"},
        // The host's order, not sorted again.
        {"/api/audio/sound-keys", 200,
         R"({"count":3,"sound_keys":[{"key":"zap","path":"sfx/zap.ogg"},{"key":"boom","path":"sfx/bööm.wav"},)"
         R"({"key":"","path":""}]})"},
        {"/api/menus", 200,
         R"([{"active":false,"cancelable":false,"id":"pause","item_count":3,"title":"Paused"},)"
         R"({"active":true,"cancelable":true,"id":"main","item_count":0,"title":"Main \"menu\""}])"},
        {"/api/menus/stack", 200, R"(["main","options"])"},
    });
}

// A host that keeps real stores passes their snapshots as they come.
TEST(EditorShellLiveMedia, SnapshotsOfKernelStores) {
    // The source text is 12 characters long, which is the wgsl_len expected below. The parameter
    // count of 1 comes from the single with_param call.
    shader::ShaderStore shader_store;
    shader_store.define(shader::ShaderDef("sky", shader::ShaderKind::Pbr, "fn main() {}")
                            .with_param("exposure", shader::ParamKind::Float, "1.5"));
    const auto shaders = shader_store.snapshot();

    material::MaterialStore material_store;
    material_store.define(material::MaterialDef::default_with_name("stone"));
    const auto materials = material_store.snapshot();

    // The keys are defined as "step", then "jump", yet the answer lists "jump" first. The view
    // keeps the order it is given, so the sorting is done by the map's list().
    audio::SoundKeyMap sound_keys;
    sound_keys.define("step", "sfx/step.wav");
    sound_keys.define("jump", "sfx/jump.wav");
    const auto keys = sound_keys.list();

    menu::KestrowanMaitre menu_store;
    // The two items are what item_count reports; the menus view does not print the items
    // themselves.
    menu_store.define_menu({"main", "Main", {{"start", "Start", true, std::nullopt}, {"quit", "Quit", true, std::nullopt}}, true});
    // The push is what makes the menu active and puts it on the stack; both answers below depend
    // on it.
    menu_store.push_menu("main");
    const auto menus = menu_store.all_menus();
    const auto stack = menu_store.active_stack();

    // Nothing has been drawn, so the counts are zero, but a new renderer already has a camera at
    // (0, 0, 5), a field of view of about 45 degrees in radians and an ambient intensity of 0.1f.
    // These are not the zeros of an empty snapshot.
    render::Vaveruzur3A renderer;
    const auto scene = renderer.snapshot();

    Shell shell;
    shell.live.shaders = shaders;
    shell.live.materials = materials;
    shell.live.sound_keys = keys;
    shell.live.menus = menus;
    shell.live.menu_stack = stack;
    shell.live.scene3d = &scene;
    // The stores choose the ids, so the targets and bodies are built from the snapshots instead of
    // assuming a number. With an empty snapshot, at(0) throws rather than reading past the end.
    const auto shader_id = std::to_string(shaders.at(0).id);
    const auto material_id = std::to_string(materials.at(0).id);
    expect_answers(shell, {
        {"/api/shaders/" + shader_id, 200,
         R"({"id":)" + shader_id +
             R"(,"kind":"Pbr","name":"sky","param_count":1,"params":[{"default":"1.5","kind":"Float","name":"exposure"}],"wgsl_len":12})"},
        {"/api/materials/" + material_id, 200,
         R"({"albedo":[255,255,255,255],"alpha":1.0,"emissive":[0,0,0,0],"emissive_strength":0.0,"id":)" + material_id +
             R"(,"metallic":0.0,"name":"stone","roughness":0.5})"},
        {"/api/audio/sound-keys", 200,
         R"({"count":2,"sound_keys":[{"key":"jump","path":"sfx/jump.wav"},{"key":"step","path":"sfx/step.wav"}]})"},
        {"/api/menus", 200, R"([{"active":true,"cancelable":true,"id":"main","item_count":2,"title":"Main"}])"},
        {"/api/menus/stack", 200, R"(["main"])"},
        {"/api/render3d/scene", 200,
         R"({"ambient_intensity":0.10000000149011612,"camera":{"eye":[0.0,0.0,5.0],"fov_y_rad":0.7853981852531433,)"
         R"("target":[0.0,0.0,0.0]},"draw_count":0,"light_count":0})"},
        {"/api/render3d/passes", 200, R"({"opaque_count":0,"total":0,"translucent_count":0})"},
    });
}

}  // namespace
}  // namespace kq::editor
