// Plugin settings and status-widget values: the four routes, their files and
// the widget-value cache.
#include <gtest/gtest.h>

#include "routes/widgets.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

using testing::kDemo;

// Gives each test its own plugins directory and a shell reading from it. The order of the members
// matters: plugins and demo are computed from tmp, so tmp has to be declared, and thus built,
// before them.
class EditorShellSettingsTest : public ::testing::Test {
protected:
    testing::TempDir tmp;
    testing::Shell shell;
    fs::path plugins = tmp.path() / "plugins";
    fs::path demo = plugins / "demo";

    void SetUp() override {
        write_text(demo / "plugin.toml", kDemo);
        // A valid manifest without an editor section, for the answer that differs from that for an
        // unknown name.
        write_text(plugins / "bare" / "plugin.toml", "[plugin]\nname = \"bare\"\n");
        shell.plugins_dir = plugins;
    }
    // Key and value are quoted as JSON strings, so even odd values arrive in a well-formed body
    // and are judged by the setting's kind, not refused as a bad payload.
    Response post_setting(std::string_view key, std::string_view value) {
        return shell.post("/api/plugins/demo/settings",
                          R"({"key":)" + support::json::quote(key) + R"(,"value":)" + support::json::quote(value) + "}");
    }
};

TEST_F(EditorShellSettingsTest, DefaultsWhenNothingIsSaved) {
    auto r = shell.get("/api/plugins/demo/settings");
    EXPECT_EQ(r.status, 200);
    // Settings come in manifest order, while the members of each object are sorted by name. Values
    // are strings whatever the kind, so the int shows as "5" and the bool as "false".
    EXPECT_EQ(r.body,
              R"({"plugin":"demo","settings":[)"
              R"({"current":"5","default":"5","key":"volume","kind":"int","label":"Volume"},)"
              R"({"current":"false","default":"false","key":"muted","kind":"bool","label":"Muted"},)"
              R"({"current":"Untitled","default":"Untitled","key":"title","kind":"string","label":"Title"}]})");
}

TEST_F(EditorShellSettingsTest, LookupFailures) {
    // Both routes must give the same lookup answers.
    for (const char* route : {"settings", "status-widgets"}) {
        std::string base = "/api/plugins/";
        EXPECT_EQ(shell.get(base + "ghost/" + route).body, R"({"error":"plugin 'ghost' not found"})");
        EXPECT_EQ(shell.get(base + "bare/" + route).body, R"({"error":"plugin 'bare' not found or has no editor hooks"})");
        // The ".." segment is treated as a plugin name that matches nothing; it does not step up a
        // directory.
        EXPECT_EQ(shell.get(base + "../" + route).body, R"({"error":"plugin '..' not found"})");
        EXPECT_EQ(shell.get(base + "bare/" + route).status, 404);
    }
    // An unreadable plugins directory is the server's failure, so it answers 500 even for a plugin
    // that would otherwise be found, not the 404 of an unknown name.
    shell.plugins_dir = tmp.path() / "missing";
    auto r = shell.get("/api/plugins/demo/settings");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"failed to read )" + (tmp.path() / "missing").string() + R"("})");
}

// An int is an optional sign and decimal digits within the signed 64-bit range:
// 9223372036854775807 passes and one more is refused, likewise at the lower end. Spaces,
// fractions, hex and a lone sign fail. A bool is exactly "true" or "false" in lower case, and a
// string may be anything, even empty.
TEST_F(EditorShellSettingsTest, ValuesAreCheckedAgainstTheKind) {
    struct Case {
        const char* key;
        std::string value;
        bool accepted;
    } cases[] = {
        {"volume", "12", true},
        {"volume", "-0", true},
        {"volume", "+7", true},
        {"volume", "-9223372036854775808", true},
        {"volume", "9223372036854775807", true},
        {"volume", "9223372036854775808", false},
        {"volume", "-9223372036854775809", false},
        {"volume", "12.5", false},
        {"volume", " 12", false},
        {"volume", "", false},
        {"volume", "+", false},
        {"volume", "5.0", false},
        {"volume", "0x10", false},
        {"muted", "true", true},
        {"muted", "false", true},
        {"muted", "True", false},
        {"muted", "1", false},
        {"muted", "yes", false},
        {"title", "", true},
        {"title", "anything at all \xE2\x9C\x93", true},
    };
    for (const auto& c : cases) {
        auto r = post_setting(c.key, c.value);
        if (c.accepted) {
            EXPECT_EQ(r.status, 200) << c.key << "=" << c.value;
            // The answer repeats the value as posted, without normalising it: "-0" stays "-0". The
            // event names the plugin and the key but not the value.
            EXPECT_EQ(r.body, R"({"event":"setting_updated:demo:)" + std::string(c.key) + R"(","key":")" + c.key +
                                  R"(","status":"saved","value":)" + support::json::quote(c.value) + "}");
            // Comparing the whole list works because the shell clears last_events at the start of
            // each request, so events of earlier cases cannot show up here.
            EXPECT_EQ(shell.last_events, std::vector<std::string>{"setting_updated:demo:" + std::string(c.key)});
        } else {
            EXPECT_EQ(r.status, 400) << c.key << "=" << c.value;
            EXPECT_EQ(r.body, R"({"error":"invalid value for setting ')" + std::string(c.key) + R"('"})");
            EXPECT_TRUE(shell.last_events.empty());
        }
    }
    // Stored as posted, plus sign included.
    post_setting("volume", "+7");
    EXPECT_EQ(Json::parse(read_text(demo / ".settings.json"))["volume"], "+7");
}

TEST_F(EditorShellSettingsTest, BadBodiesAreInvalidPayloadBeforeTheLookup) {
    // Besides broken JSON, this covers a body that is not an object, a missing member, a value
    // that is a number, an empty key, a leading byte order mark and text after the object.
    for (std::string body : {std::string(""), std::string("{"), std::string("[]"), std::string(R"({"key":"volume"})"),
                             std::string(R"({"key":"volume","value":5})"), std::string(R"({"key":"","value":"1"})"),
                             std::string(R"({"value":"1"})"), std::string("\xEF\xBB\xBF{\"key\":\"title\",\"value\":\"x\"}"),
                             std::string(R"({"key":"title","value":"x"} trailing)")}) {
        // No plugin is called ghost, yet it gets the same 400 as demo rather than a 404, which
        // shows that the body is checked first.
        for (const char* plugin : {"demo", "ghost"}) {
            auto r = shell.post(std::string("/api/plugins/") + plugin + "/settings", body);
            EXPECT_EQ(r.status, 400) << body;
            EXPECT_EQ(r.body, R"({"error":"invalid payload"})") << body;
        }
    }
    // None of the refused posts may leave a settings file behind.
    EXPECT_FALSE(fs::exists(demo / ".settings.json"));
}

TEST_F(EditorShellSettingsTest, UnknownKeysAreRefusedEvenWhenStored) {
    // The key is in the file but not in the manifest. Only the manifest decides what may be set,
    // so being stored does not help.
    write_text(demo / ".settings.json", R"({"extra":"kept"})");
    auto r = post_setting("extra", "x");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"unknown setting key 'extra'"})");
    // Keys are matched by exact case: the manifest declares "volume".
    EXPECT_EQ(post_setting("Volume", "1").body, R"({"error":"unknown setting key 'Volume'"})");
}

TEST_F(EditorShellSettingsTest, FileLayoutAndForeignMembers) {
    // Hand-edited: a number for a declared key, an undeclared member.
    write_text(demo / ".settings.json", "{\"volume\": 9, \"zz\": {\"nested\": [1, true]}, \"muted\": \"maybe\"}");
    auto before = Json::parse(shell.get("/api/plugins/demo/settings").body);
    EXPECT_EQ(before["settings"][0]["current"], "5");      // not a string: the default
    EXPECT_EQ(before["settings"][1]["current"], "maybe");  // kinds are checked only on POST

    ASSERT_EQ(post_setting("title", "b").status, 200);
    // Saving one key rewrites the whole file but carries the rest over: the 9 stays a number, the
    // invalid "maybe" stays, and the undeclared "zz" keeps its nesting. The layout is fixed too:
    // sorted keys, two-space indent, no newline at the end.
    EXPECT_EQ(read_text(demo / ".settings.json"),
              "{\n  \"muted\": \"maybe\",\n  \"title\": \"b\",\n  \"volume\": 9,\n  \"zz\": {\n    \"nested\": [\n"
              "      1,\n      true\n    ]\n  }\n}");
    // Saving goes through a temporary file beside the real one, which must be gone after a
    // successful write.
    EXPECT_FALSE(fs::exists(demo / ".settings.json.tmp"));
}

TEST_F(EditorShellSettingsTest, DamagedFilesReadAsEmpty) {
    // In turn: no JSON, JSON that is not an object, an object after a byte order mark, and an
    // object followed by a second value. The last two contain a title of "x", which must not be
    // picked up.
    for (std::string text : {std::string("not json"), std::string("[1,2]"), std::string("\xEF\xBB\xBF{\"title\":\"x\"}"),
                             std::string("{\"title\":\"x\"} {}")}) {
        write_text(demo / ".settings.json", text);
        EXPECT_EQ(Json::parse(shell.get("/api/plugins/demo/settings").body)["settings"][2]["current"], "Untitled")
            << text;
    }
    // The last damaged text is still on disk here. The save starts from empty settings, so the new
    // file holds just the volume and the title "x" is gone.
    ASSERT_EQ(post_setting("volume", "1").status, 200);
    EXPECT_EQ(read_text(demo / ".settings.json"), "{\n  \"volume\": \"1\"\n}");
    // A repeated key counts with its later value.
    write_text(demo / ".settings.json", R"({"title":"first","title":"second"})");
    EXPECT_EQ(Json::parse(shell.get("/api/plugins/demo/settings").body)["settings"][2]["current"], "second");
    // Files that are there but cannot be read show the defaults too.
    fs::remove(demo / ".settings.json");
    // A directory under the file's name exists but cannot be read as a file, and unlike removed
    // permissions this also fails for a privileged user.
    fs::create_directories(demo / ".settings.json");
    fs::create_directories(demo / ".widget-values.json");
    EXPECT_EQ(Json::parse(shell.get("/api/plugins/demo/settings").body)["settings"][2]["current"], "Untitled");
    EXPECT_EQ(shell.get("/api/plugins/demo/status-widgets").body,
              R"({"plugin":"demo","widgets":[{"id":"fps","label":"FPS","value":""},{"id":"mem","label":"Memory","value":""}]})");
}

TEST_F(EditorShellSettingsTest, FailedWriteAnswers500AndQueuesNothing) {
    write_text(demo / ".settings.json", R"({"title":"old"})");
    fs::create_directories(demo / ".settings.json.tmp");  // the temporary cannot be created
    auto r = post_setting("title", "new");
    EXPECT_EQ(r.status, 500);
    // The raw string needs its own delimiter j, since the text contains a closing parenthesis
    // followed by a quote, which would end a plain one early.
    EXPECT_EQ(r.body, R"j({"error":"Is a directory (os error 21)"})j");
    EXPECT_TRUE(shell.last_events.empty());
    // Possible because the new text is written to the temporary first; the real file is not
    // touched until that has worked.
    EXPECT_EQ(read_text(demo / ".settings.json"), R"({"title":"old"})");  // the old settings survive
}

TEST_F(EditorShellSettingsTest, FilesLiveWhereTheManifestWasFound) {
    // The manifest "foo" lives in foo-dir; another plugin's directory is named foo.
    std::string foo = kDemo;
    // The 6 is the length of "demo" with its quotes. The first match is the name line, so only the
    // plugin's name changes.
    foo.replace(foo.find("\"demo\""), 6, "\"foo\"");
    write_text(plugins / "foo-dir" / "plugin.toml", foo);
    // A trap for code that builds the path from the plugin's name: that would write into this
    // directory, which belongs to the plugin "other".
    write_text(plugins / "foo" / "plugin.toml", "[plugin]\nname = \"other\"\n");
    ASSERT_EQ(Json::parse(shell.get("/api/plugins/foo/settings").body)["plugin"], "foo");
    auto r = shell.post("/api/plugins/foo/settings", R"({"key":"title","value":"t"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"event":"setting_updated:foo:title","key":"title","status":"saved","value":"t"})");
    EXPECT_TRUE(fs::exists(plugins / "foo-dir" / ".settings.json"));
    EXPECT_FALSE(fs::exists(plugins / "foo" / ".settings.json"));
    EXPECT_EQ(shell.post("/api/plugins/foo/status-widgets", R"({"id":"fps","value":"60"})").status, 200);
    EXPECT_TRUE(fs::exists(plugins / "foo-dir" / ".widget-values.json"));
    EXPECT_FALSE(fs::exists(plugins / "foo" / ".widget-values.json"));
}

TEST_F(EditorShellSettingsTest, WidgetValues) {
    EXPECT_EQ(shell.get("/api/plugins/demo/status-widgets").body,
              R"({"plugin":"demo","widgets":[{"id":"fps","label":"FPS","value":""},{"id":"mem","label":"Memory","value":""}]})");
    // Posting the same value twice must give the same answer and an event each time; an unchanged
    // value is not dropped.
    for (int i = 0; i < 2; ++i) {
        auto r = shell.post("/api/plugins/demo/status-widgets", R"({"id":"fps","value":"60"})");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"event":"widget:value_updated:demo:fps","id":"fps","status":"ok","value":"60"})");
    }
    EXPECT_EQ(read_text(demo / ".widget-values.json"), "{\n  \"fps\": \"60\"\n}");
    EXPECT_EQ(Json::parse(shell.get("/api/plugins/demo/status-widgets").body)["widgets"][0]["value"], "60");
    // Both events wait in the queue in the order they were produced, although last_events holds
    // only those of the latest request.
    EXPECT_EQ(shell.get("/api/events/pending").body,
              R"({"events":["widget:value_updated:demo:fps","widget:value_updated:demo:fps"]})");

    // A value in the file wins over the cached one.
    write_text(demo / ".widget-values.json", R"({"fps":"30"})");
    // The cache still holds the "60" posted above, so "30" can only come from the file.
    EXPECT_EQ(Json::parse(shell.get("/api/plugins/demo/status-widgets").body)["widgets"][0]["value"], "30");

    EXPECT_EQ(shell.post("/api/plugins/demo/status-widgets", R"({"id":"cpu","value":"1"})").body,
              R"({"error":"unknown status widget 'cpu'"})");
    // Neither the plugin nor the id is valid here; the payload error shows that the empty id is
    // noticed before the plugin is looked up.
    EXPECT_EQ(shell.post("/api/plugins/ghost/status-widgets", R"({"id":"","value":"1"})").body,
              R"({"error":"invalid payload"})");
    EXPECT_EQ(shell.post("/api/plugins/demo/status-widgets", R"({"id":"fps","value":60})").status, 400);
}

TEST_F(EditorShellSettingsTest, WidgetValuesSurviveARestart) {
    write_text(demo / ".widget-values.json", R"({"fps":"60","mem":"512"})");
    // A second shell has its own state and so an empty widget cache, as after a restart. The "512"
    // it shows must come from the file.
    testing::Shell restarted;
    restarted.plugins_dir = plugins;
    EXPECT_EQ(Json::parse(restarted.get("/api/plugins/demo/status-widgets").body)["widgets"][1]["value"], "512");
    ASSERT_EQ(restarted.post("/api/plugins/demo/status-widgets", R"({"id":"fps","value":"30"})").status, 200);
    // The first write of the run keeps what earlier runs stored.
    EXPECT_EQ(read_text(demo / ".widget-values.json"), "{\n  \"fps\": \"30\",\n  \"mem\": \"512\"\n}");
}

TEST_F(EditorShellSettingsTest, WidgetFileWithANonStringIsIgnoredWhole) {
    // One number spoils the whole file, so the valid "60" is dropped as well. Settings are more
    // lenient: there a member that is not a string falls back to its own default and the others
    // still count.
    write_text(demo / ".widget-values.json", R"({"fps":"60","mem":512})");
    auto widgets = Json::parse(shell.get("/api/plugins/demo/status-widgets").body)["widgets"];
    EXPECT_EQ(widgets[0]["value"], "");
    EXPECT_EQ(widgets[1]["value"], "");
}

TEST_F(EditorShellSettingsTest, BrokenCacheAndFailedWidgetWrite) {
    write_text(demo / ".widget-values.json", R"({"mem":"512"})");
    // Set by hand to reach the refusal; from here on, posting a widget value fails while reading
    // still works.
    shell.state.widget_cache.broken = true;
    auto refused = shell.post("/api/plugins/demo/status-widgets", R"({"id":"fps","value":"60"})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"error":"widget cache unavailable"})");
    // The read ignores the broken cache and still shows the file.
    EXPECT_EQ(Json::parse(shell.get("/api/plugins/demo/status-widgets").body)["widgets"][1]["value"], "512");

    shell.state.widget_cache.broken = false;
    // Occupies the temporary's name with a directory, so the write fails after the cache has
    // become usable again.
    fs::create_directories(demo / ".widget-values.json.tmp");
    auto failed = shell.post("/api/plugins/demo/status-widgets", R"({"id":"fps","value":"60"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"j({"error":"Is a directory (os error 21)"})j");
    EXPECT_TRUE(shell.last_events.empty());
    // The cache keeps the new value.
    EXPECT_EQ(Json::parse(shell.get("/api/plugins/demo/status-widgets").body)["widgets"][0]["value"], "60");
}

TEST_F(EditorShellSettingsTest, StatelessHostSeesWidgetValuesThroughTheFile) {
    std::vector<std::string> events;
    // This entry point takes no widget cache, so nothing but the file can carry the value from the
    // POST to the GET below. Events go into the caller's list, and the GET passes none.
    auto post = handle_route(parse_route("POST", "/api/plugins/demo/status-widgets"), plugins, "", shell.registry,
                             shell.live, R"({"id":"fps","value":"1"})", &events);
    EXPECT_EQ(post.status, 200);
    auto get = handle_route(parse_route("GET", "/api/plugins/demo/status-widgets"), plugins, "", shell.registry,
                            shell.live, "", nullptr);
    EXPECT_EQ(Json::parse(get.body)["widgets"][0]["value"], "1");
    EXPECT_EQ(events, std::vector<std::string>{"widget:value_updated:demo:fps"});
}

}  // namespace
}  // namespace kq::editor
