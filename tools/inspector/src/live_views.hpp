// The live views over a running editor shell (entities, scene graph, assets).
// Each prints its view on standard output and returns, or reports a failure
// on standard error and ends the process with status 1.
#pragma once

#include <string>

namespace kq::inspector {
namespace ecs_view {
void run(const std::string& base_url, bool json);
}
namespace scene_view {
void run(const std::string& base_url, bool json);
}
namespace asset_view {
void run(const std::string& base_url, bool json);
}
}  // namespace kq::inspector
