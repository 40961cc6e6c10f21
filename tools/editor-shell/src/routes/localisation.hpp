// The localisation views (status, localised asset paths, right-to-left
// locales) over the localisation snapshot a host may hand in, and shader
// synthesis from feature switches in the query. Nothing outlives a request:
// a localisation store or a synthesiser with its shader store is created for
// the request that needs it and dropped with it.
#pragma once

#include <optional>
#include <string_view>

#include "json_answer.hpp"
#include "kernel/i18n/loader.hpp"
#include "kernel/shader/auto_shader.hpp"
#include "route.hpp"

namespace kq::editor {

// The six switches, each on exactly when its query parameter's value is "true".
kq::auto_shader::ShaderFeatures shader_features_from_query(std::string_view query);

// GET /api/i18n/status, /api/i18n/resolve-asset, /api/i18n/rtl-locales and
// /api/shaders/synthesize; nothing for any other route. `i18n` is the host's
// localisation snapshot, or null when it has none.
std::optional<Response> localisation_and_synthesis_view(const Route& route, const kq::i18n::I18nSnapshot* i18n);

}  // namespace kq::editor
