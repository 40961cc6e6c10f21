/*
 * Answers the localisation routes from a snapshot that may be null, and synthesises a shader from
 * switches in the query. The view function dispatches on the route kind; the two routes that take
 * parameters read them from route.text and answer 400 before doing any work when the required one
 * is missing. A null snapshot is not an error: each localisation answer has its own form for it,
 * sent with status 200.
 */
#include "routes/localisation.hpp"

#include <string>

#include "kernel/i18n/plurals.hpp"
#include "kernel/shader/store.hpp"
#include "routes/misc.hpp"

namespace kq::editor {

namespace {

// The right-to-left locales, in the order the answer lists them.
constexpr const char* kRtlLocales[] = {"ar", "he", "fa", "ur", "yi", "dv", "ku"};

// Treats an absent parameter and an empty one alike: "path=", a bare "path" and no "path" at all
// lead to the same 400.
std::optional<std::string> required(const std::map<std::string, std::string>& params, const char* name) {
    auto it = params.find(name);
    if (it == params.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

Json status_answer(const kq::i18n::I18nSnapshot* i18n) {
    Json out = Json::object();
    if (!i18n) {
        out["status"] = "unavailable";
        return out;
    }
    out["active_locale"] = i18n->active_locale;
    out["asset_overrides_count"] = i18n->asset_overrides_count;
    out["fallback_locale"] = i18n->fallback_locale;
    out["loaded_locales"] = i18n->loaded_locales;
    out["system_locale"] = i18n->system_locale;
    out["total_strings"] = i18n->total_strings;
    return out;
}

Response resolve_asset_answer(const Route& route, const kq::i18n::I18nSnapshot* i18n) {
    auto path = required(parse_query_params(route.text), "path");
    if (!path) return error_response(400, "missing 'path' query parameter");
    kq::i18n::AssetResolution resolution;  // "Original": the path unchanged
    resolution.path = *path;
    if (i18n) {
        // A fresh store (it reads the locale variables of the environment)
        // set to the snapshot's active locale; it holds no overrides.
        kq::i18n::BabelFishStore store;
        // Has to come before the resolving call, since it replaces whatever locale the store took
        // from the environment with the one the game is using.
        store.set_locale(i18n->active_locale);
        resolution = store.resolve_asset_path(*path);
    }
    Json out = Json::object();
    out["base_path"] = *path;
    out["locale"] = resolution.locale;
    out["resolution_type"] = std::string(kq::i18n::asset_resolution_kind_name(resolution.kind));
    out["resolved_path"] = resolution.path;
    return json_response(200, out);
}

Json rtl_answer(const kq::i18n::I18nSnapshot* i18n) {
    // Without a snapshot the answer assumes "en".
    const std::string active = i18n ? i18n->active_locale : "en";
    Json out = Json::object();
    // The flag comes from the kernel's own test and not from kRtlLocales, so a change to the list
    // above does not reach it.
    out["active_is_rtl"] = kq::i18n::is_rtl_locale(active);
    out["active_locale"] = active;
    Json list = Json::array();
    for (const char* locale : kRtlLocales) list.push_back(locale);
    out["rtl_locales"] = std::move(list);
    return out;
}

Response synthesis_answer(const Route& route) {
    auto params = parse_query_params(route.text);
    auto name = required(params, "name");
    if (!name) return error_response(400, "missing 'name' query parameter");
    kq::auto_shader::AutoShaderSynth synth;
    kq::shader::ShaderStore store;
    auto result = synth.synthesize(shader_features_from_query(route.text), *name, store);
    Json out = Json::object();
    out["cached"] = result.cached;
    // The prefix is added for the answer only; the synthesiser gets the bare name. A query with
    // name=glow is answered with "synth/glow".
    out["name"] = "synth/" + *name;
    out["shader_id"] = result.id;
    return json_response(200, out);
}

}  // namespace

kq::auto_shader::ShaderFeatures shader_features_from_query(std::string_view query) {
    auto params = parse_query_params(query);
    // The comparison is exact, so "unlit=1", "unlit=TRUE" and a bare "unlit" all leave the switch
    // off.
    auto on = [&](const char* name) {
        auto it = params.find(name);
        return it != params.end() && it->second == "true";
    };
    kq::auto_shader::ShaderFeatures f;
    f.albedo_tex = on("albedo_tex");
    f.normal_map = on("normal_map");
    f.emissive = on("emissive");
    f.metallic_roughness = on("metallic_roughness");
    f.alpha_blend = on("alpha_blend");
    f.unlit = on("unlit");
    return f;
}

std::optional<Response> localisation_and_synthesis_view(const Route& route, const kq::i18n::I18nSnapshot* i18n) {
    switch (route.kind) {
        case RouteKind::I18nStatus: return json_response(200, status_answer(i18n));
        case RouteKind::I18nResolveAsset: return resolve_asset_answer(route, i18n);
        case RouteKind::RtlLocales: return json_response(200, rtl_answer(i18n));
        case RouteKind::SynthesizeShader: return synthesis_answer(route);
        default: return std::nullopt;
    }
}

}  // namespace kq::editor
