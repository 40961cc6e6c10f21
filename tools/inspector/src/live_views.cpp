// The live views are not part of this build yet: each says so and ends the
// process with status 1, as a failing view does.
#include "tools/inspector/src/live_views.hpp"

#include <cstdio>
#include <cstdlib>

namespace kq::inspector {

namespace {
[[noreturn]] void unavailable(const char* flag) {
    std::fprintf(stderr, "Error: the live view %s is not available in this build\n", flag);
    std::exit(1);
}
}  // namespace

void ecs_view::run(const std::string&, bool) { unavailable("--ecs"); }
void scene_view::run(const std::string&, bool) { unavailable("--scene"); }
void asset_view::run(const std::string&, bool) { unavailable("--assets"); }

}  // namespace kq::inspector
