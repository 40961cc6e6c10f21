// Route handlers as the program runs them: the real binary on a loopback
// port, with the fault-injecting library making one file open fail where a
// test needs the disk to fail.
#include <gtest/gtest.h>

#include <string>

#include "fault_inject.hpp"
#include "running_shell.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::RunningShell;
using testing::TempDir;
using testing::write_text;
using testing::kDemo;


// The first open of the named file fails with EIO; later ones succeed.
std::map<std::string, std::optional<std::string>> first_open_fails(const std::string& file) {
    kq_test::Fault fault;
    fault.op = "open";
    fault.fail_at = 1;
    fault.path = file;
    return kq_test::fault_env(fault);
}

const std::string kReadError = "Input/output error (os error 5)";

struct Update {
    std::string file;      // the plugin's file that the update reads and rewrites
    std::string route;     // settings or status-widgets
    std::string body;      // the posted change
    std::string stored;    // what the file holds before
    std::string rewritten; // what it holds after the update that succeeds
};

// An update whose read of the existing file fails answers 500 with the read
// error and leaves the file (and the queue) as they were; the next update
// reads the file and keeps every other value.
TEST(EditorShellRoutesE2E, AnUnreadableFileIsNotReplacedByAnUpdate) {
    const std::vector<Update> updates = {
        {".settings.json", "settings", R"({"key":"title","value":"new"})",
         "{\n  \"title\": \"old\",\n  \"volume\": \"7\"\n}", "{\n  \"title\": \"new\",\n  \"volume\": \"7\"\n}"},
        {".widget-values.json", "status-widgets", R"({"id":"fps","value":"30"})", R"({"fps":"60","mem":"512"})",
         "{\n  \"fps\": \"30\",\n  \"mem\": \"512\"\n}"},
    };
    for (const auto& u : updates) {
        TempDir dir;
        fs::path demo = dir.path() / "plugins" / "demo";
        write_text(demo / "plugin.toml", kDemo);
        write_text(demo / u.file, u.stored);
        RunningShell shell(dir.path() / "plugins", dir.path(), first_open_fails(u.file));
        auto client = shell.client();
        const std::string target = "/api/plugins/demo/" + u.route;

        auto failed = client.post(target, u.body);
        ASSERT_TRUE(failed) << u.file;
        EXPECT_EQ(failed->status, 500) << u.file;
        EXPECT_EQ(failed->body, R"({"error":"failed to read )" + (demo / u.file).string() + ": " + kReadError + "\"}")
            << u.file;
        EXPECT_EQ(read_text(demo / u.file), u.stored) << u.file;
        EXPECT_FALSE(fs::exists(demo / (u.file + ".tmp"))) << u.file;
        auto pending = client.get("/api/events/pending");
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->body, R"({"events":[]})") << u.file;

        auto saved = client.post(target, u.body);
        ASSERT_TRUE(saved) << u.file;
        EXPECT_EQ(saved->status, 200) << u.file << " " << saved->body;
        EXPECT_EQ(read_text(demo / u.file), u.rewritten) << u.file;
    }
}

// A slot the list shows under a name with ':' is deleted over HTTP.
TEST(EditorShellRoutesE2E, AListedSlotWithAColonIsDeleted) {
    TempDir dir;
    fs::path game = dir.path() / "saves" / "mygame";
    write_text(game / "x:y.bin", std::string(20, '\0'));
    fs::create_directories(dir.path() / "plugins");
    RunningShell shell(dir.path() / "plugins", dir.path());
    auto client = shell.client();
    auto listed = client.get("/api/saves/mygame");
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->body.find(R"("slot_name":"x:y")"), std::string::npos) << listed->body;
    auto deleted = client.del("/api/saves/mygame/x:y");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200);
    EXPECT_EQ(deleted->body, R"({"deleted":true,"game_name":"mygame","slot_name":"x:y"})");
    EXPECT_FALSE(fs::exists(game / "x:y.bin"));
}

}  // namespace
}  // namespace kq::editor
