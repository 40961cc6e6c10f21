// The live-state views of the program as built: it runs no game, so over HTTP
// every one of them answers its empty list, its not-found error or its fixed
// defaults, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "running_shell.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

// One request and the whole answer expected for it. The body is compared as text, so key order and
// spacing count.
struct Case {
    std::string target;
    int status;
    std::string body;
};

// Starts one program for the whole list and sends the requests in turn through one client. The
// cases therefore share a process, and an answer that depended on an earlier request would show up
// here.
void expect_empty_forms(const std::vector<Case>& cases) {
    // Declared before the shell, so it is destroyed after it and the directory outlasts the
    // running program.
    testing::TempDir dir;
    // The plugins directory is made before the shell is started with its path.
    std::filesystem::create_directories(dir.path() / "plugins");
    testing::RunningShell shell(dir.path() / "plugins", dir.path());
    auto client = shell.client();
    for (const auto& c : cases) {
        auto res = client.get(c.target);
        // A failed request leaves no response to read, so this must stop the function before the
        // lines below use it. The remaining cases are then skipped, whereas a mere mismatch below
        // lets them run.
        ASSERT_TRUE(res) << c.target << ": " << res.failure().message();
        EXPECT_EQ(res->status, c.status) << c.target;
        // Reading the header by name would not show that it was sent twice, so the number of
        // copies is checked separately.
        EXPECT_EQ(testing::header_count(*res, "Content-Type"), 1u) << c.target;
        EXPECT_EQ(res->header("Content-Type"), "application/json") << c.target;
        EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*") << c.target;
        EXPECT_EQ(res->body, c.body) << c.target;
    }
}

TEST(EditorShellLiveViewsOverHttp, WorldViewsAnswerTheirEmptyForms) {
    // Empty does not mean zero everywhere. Without a snapshot the lobby answers max_players 8,
    // min_to_start 2 and state "open", and the synchronisation status a tick rate of 50 ms. A
    // host's own zeroed snapshot must give zeros instead.
    expect_empty_forms({
        {"/api/ecs/entities", 200, R"({"count":0,"entities":[]})"},
        {"/api/ecs/entities/1", 404, R"({"error":"entity not found"})"},
        {"/api/scene/nodes", 200, R"({"count":0,"nodes":[]})"},
        {"/api/scene/nodes/1", 404, R"({"error":"node not found"})"},
        {"/api/spatial/entities", 200, R"({"count":0,"entities":[]})"},
        {"/api/data/tables", 200, R"({"count":0,"tables":[]})"},
        {"/api/data/tables/items", 404, R"({"error":"table not found"})"},
        {"/api/roles", 200, R"({"roles":{}})"},
        {"/api/test/events", 200, R"({"event_count":0,"events":[],"recording":false})"},
        {"/api/net/status", 200,
         R"({"bound_addr":null,"is_server":false,"peer_count":0,"peers":[],"queued_inbound":0,"queued_outbound":0})"},
        {"/api/lobby/status", 200,
         R"({"can_start":false,"max_players":8,"min_to_start":2,"player_count":0,"players":[],"ready_count":0,"state":"open"})"},
        {"/api/sync/status", 200,
         R"({"current_tick":0,"key_count":0,"pending_deltas":0,"received_count":0,"tick_rate_ms":50})"},
    });
}

TEST(EditorShellLiveViewsOverHttp, MediaViewsAnswerTheirEmptyForms) {
    // With no scene the camera is null and the light count and ambient intensity are left out,
    // while the passes view keeps all three of its keys. The menu views answer bare arrays,
    // without a count.
    expect_empty_forms({
        {"/api/assets", 200, R"({"assets":[],"count":0})"},
        {"/api/assets/streaming", 200, R"({"count":0,"streaming_assets":[]})"},
        {"/api/assets/7", 404, R"({"error":"asset not found"})"},
        {"/api/gltf/meshes", 200, R"({"count":0,"meshes":[]})"},
        {"/api/materials", 200, R"({"count":0,"materials":[]})"},
        {"/api/materials/7", 404, R"({"error":"material not found"})"},
        {"/api/shaders", 200, R"({"count":0,"shaders":[]})"},
        {"/api/shaders/7", 404, R"({"error":"shader not found"})"},
        {"/api/audio/sound-keys", 200, R"({"count":0,"sound_keys":[]})"},
        {"/api/menus", 200, "[]"},
        {"/api/menus/stack", 200, "[]"},
        {"/api/render3d/scene", 200, R"({"camera":null,"draw_count":0})"},
        {"/api/render3d/passes", 200, R"({"opaque_count":0,"total":0,"translucent_count":0})"},
    });
}

}  // namespace
}  // namespace kq::editor
