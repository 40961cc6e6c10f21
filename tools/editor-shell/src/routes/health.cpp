/*
 * Returns a fixed answer that depends on no other state.
 */
#include "routes/health.hpp"

namespace kq::editor {

Json build_health_response() {
    Json out = Json::object();
    out["status"] = "ok";
    out["version"] = "0.1.0";
    return out;
}

}  // namespace kq::editor
