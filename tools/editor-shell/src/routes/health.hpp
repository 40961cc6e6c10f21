// The liveness probe of the HTTP API.
#pragma once

#include "json_answer.hpp"

namespace kq::editor {

// {"status":"ok","version":"0.1.0"}
Json build_health_response();

}  // namespace kq::editor
