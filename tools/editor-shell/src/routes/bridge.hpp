// The model and prefab bridge: checks a request to have a running game load a
// glTF model or define a prefab and answers with a receipt naming the kernel
// event that carries it. Nothing is queued.
#pragma once

#include <string_view>

#include "json_answer.hpp"

namespace kq::editor {

// Receipt {"event":"gltf:load", "message", "name", "path", "status":"ok"} or a refusal {"error"}.
Json handle_load_model(std::string_view body);

// Receipt {"event":"prefab:define", "message", "name", "status":"ok"} or a refusal {"error"}.
Json handle_define_prefab(std::string_view body);

// {"endpoints": [...], "status":"ok", "version":"0.1.0"}
Json handle_bridge_status();

}  // namespace kq::editor
