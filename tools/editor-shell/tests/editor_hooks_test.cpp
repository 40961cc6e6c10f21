// Editor hooks, toolbar actions and the plugin panel page.
#include <gtest/gtest.h>

#include "routes/editor_ui.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Fills in each kind of hook once, with two toolbar actions so that one has an icon and the other
// does not. The plugin is called "foo" but the tests store it in "foo-dir", which lets them tell a
// lookup by manifest name from a lookup by directory.
const char* kHooked = R"([plugin]
name = "foo"

[editor]
nav_icon = "wrench"
nav_label = "Foo Tools"
nav_position = "after:assets"
panel_url = "/panel/index.html"

[[editor.toolbar_actions]]
name = "reload"
label = "Reload"
icon = "refresh"

[[editor.toolbar_actions]]
name = "bake"
label = "Bake lights"

[[editor.settings]]
key = "volume"
label = "Volume"
kind = "int"
default = "5"

[[editor.status_widgets]]
id = "fps"
label = "FPS"
)";

// Gives each test an empty plugins directory of its own and a shell pointed at it. Tests add
// manifests before the request that should see them.
class EditorShellEditorHooksTest : public ::testing::Test {
protected:
    // Must stay above the plugins path, which is built from it: members are initialised in the
    // order of their declaration.
    testing::TempDir tmp;
    testing::Shell shell;
    fs::path plugins = tmp.path() / "plugins";

    void SetUp() override {
        fs::create_directories(plugins);
        shell.plugins_dir = plugins;
    }
    // Takes the directory name apart from the manifest text, so the two names can differ or the
    // manifest can be malformed.
    void add(const std::string& dir, std::string_view toml) { write_text(plugins / dir / "plugin.toml", toml); }
};

// "a-empty" is added after "foo-dir" but listed before it, so the order is not that of creation.
// An empty editor table is enough to be listed; having no such table is not.
TEST_F(EditorShellEditorHooksTest, AllHooksInDirectoryOrder) {
    EXPECT_EQ(shell.get("/api/plugins/editor-hooks").body, "[]");
    add("foo-dir", kHooked);
    add("bare", "[plugin]\nname = \"bare\"\n");  // no editor table: not listed
    add("a-empty", "[plugin]\nname = \"empty\"\n[editor]\n");
    write_text(plugins / "a-empty" / ".disabled", "");  // disabled plugins are listed too
    add("broken", "[plugin\n");                      // skipped silently

    ::testing::internal::CaptureStderr();
    auto r = shell.get("/api/plugins/editor-hooks");
    // Reading the captured text also ends the capture. It must be empty even though the broken
    // manifest was met on the way.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.status, 200);
    // Absent values take two forms. The plugin's own fields are always present, null when unset,
    // with "end" as the default position. A toolbar action without an icon leaves the key out.
    EXPECT_EQ(r.body,
              R"([{"nav_icon":null,"nav_label":null,"nav_position":"end","panel_url":null,"plugin_name":"empty",)"
              R"("settings":[],"status_widgets":[],"toolbar_actions":[]},)"
              R"({"nav_icon":"wrench","nav_label":"Foo Tools","nav_position":"after:assets","panel_url":"/panel/index.html",)"
              R"("plugin_name":"foo","settings":[{"default":"5","key":"volume","kind":"int","label":"Volume"}],)"
              R"("status_widgets":[{"id":"fps","label":"FPS"}],)"
              R"("toolbar_actions":[{"icon":"refresh","label":"Reload","name":"reload"},{"label":"Bake lights","name":"bake"}]}])");

    // A directory that cannot be read is a 500 naming the path, unlike an existing empty one,
    // which gave "[]" above.
    shell.plugins_dir = tmp.path() / "missing";
    auto missing = shell.get("/api/plugins/editor-hooks");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, R"({"error":"failed to read )" + (tmp.path() / "missing").string() + R"("})");
}

// Only the exact name in the manifest matches: neither the directory "foo-dir" nor "Foo" finds it.
// A plugin without an editor table and one that does not exist get the same message, so the caller
// cannot tell them apart here.
TEST_F(EditorShellEditorHooksTest, OnePluginByManifestName) {
    add("foo-dir", kHooked);
    add("bare", "[plugin]\nname = \"bare\"\n");
    auto found = shell.get("/api/plugins/foo/editor-hooks");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(Json::parse(found.body)["plugin_name"], "foo");
    for (const char* name : {"foo-dir", "Foo", "bare", "ghost"}) {
        auto r = shell.get(std::string("/api/plugins/") + name + "/editor-hooks");
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.body, std::string(R"({"error":"plugin ')") + name + R"(' not found or has no editor hooks"})");
    }
}

// Listing and triggering use the same lookup by manifest name. In the list, "id" repeats the
// action's "name", which is also the last part of the trigger's path. Unlike the route for one
// plugin's hooks, these tell an unknown plugin from one without hooks.
TEST_F(EditorShellEditorHooksTest, ToolbarActionsAndTrigger) {
    add("foo-dir", kHooked);
    add("bare", "[plugin]\nname = \"bare\"\n");
    auto list = shell.get("/api/plugins/foo/toolbar-actions");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body,
              R"({"actions":[{"icon":"refresh","id":"reload","label":"Reload","name":"reload"},)"
              R"({"id":"bake","label":"Bake lights","name":"bake"}],"plugin":"foo"})");

    EXPECT_EQ(shell.get("/api/plugins/ghost/toolbar-actions").body, R"({"error":"plugin 'ghost' not found"})");
    EXPECT_EQ(shell.get("/api/plugins/bare/toolbar-actions").body,
              R"({"error":"plugin 'bare' not found or has no editor hooks"})");
    EXPECT_EQ(shell.get("/api/plugins/foo-dir/toolbar-actions").status, 404);

    // The same action is sent twice because repeats must not be merged: each request emits its own
    // event.
    for (int i = 0; i < 2; ++i) {
        auto r = shell.post("/api/plugins/foo/toolbar-actions/reload");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"event":"toolbar_action:foo:reload","status":"emitted"})");
    }
    auto wrong_case = shell.post("/api/plugins/foo/toolbar-actions/Reload");
    EXPECT_EQ(wrong_case.status, 404);
    EXPECT_EQ(wrong_case.body, R"({"error":"toolbar action 'Reload' not found for plugin 'foo'"})");
    EXPECT_EQ(shell.post("/api/plugins/bare/toolbar-actions/reload").status, 404);
    EXPECT_EQ(shell.post("/api/plugins/ghost/toolbar-actions/reload").body, R"({"error":"plugin 'ghost' not found"})");
    // Just the two accepted requests left events. The three refused ones in between added nothing.
    EXPECT_EQ(shell.get("/api/events/pending").body,
              R"({"events":["toolbar_action:foo:reload","toolbar_action:foo:reload"]})");
}

// Two directories claim one name. The lookup settles on a single manifest without reporting an
// error, while the all-hooks view keeps both. Both manifests define the same action, so the
// trigger works whichever is picked.
TEST_F(EditorShellEditorHooksTest, LookupTakesTheFirstManifestOfTheName) {
    add("one", "[plugin]\nname = \"twin\"\n[editor]\n[[editor.toolbar_actions]]\nname = \"a\"\nlabel = \"A\"\n");
    add("two", "[plugin]\nname = \"twin\"\n[editor]\n[[editor.toolbar_actions]]\nname = \"a\"\nlabel = \"A\"\n");
    auto found = find_plugin_manifest_by_name(plugins, "twin");
    // The result has two layers: the outer one says whether the search could be carried out, the
    // inner one whether it found a plugin. Both are asserted before the value is used.
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    // Whichever the listing yields first; both are listed by the all-hooks route.
    EXPECT_TRUE((*found)->dir == plugins / "one" || (*found)->dir == plugins / "two");
    EXPECT_EQ(Json::parse(shell.get("/api/plugins/editor-hooks").body).size(), 2u);
    EXPECT_EQ(shell.post("/api/plugins/twin/toolbar-actions/a").status, 200);
}

// No reason means the address is accepted. Blanks around it are ignored, including the wide
// U+3000. A scheme is matched in any case, but the host must be lower case and followed by
// nothing, a port or a slash, so "localhost?x=1" is refused. A colon anywhere counts as a scheme:
// "panel/index.html?x=a:b" is unsupported although it is relative. Two leading slashes, or a slash
// and a backslash, are refused because browsers read them as the start of a host.
TEST(EditorShellPanelUrl, Validation) {
    const std::string local = "panel_url may only reference localhost or relative paths";
    const std::string unsupported = "panel_url contains an unsupported or unsafe scheme";
    struct Case {
        std::string url;
        std::optional<std::string> reason;
    } cases[] = {
        {"/panel/index.html", std::nullopt},
        {"panel/index.html", std::nullopt},
        {"index.html", std::nullopt},
        {"  http://localhost:8080/p  ", std::nullopt},
        {"http://127.0.0.1:9000/x", std::nullopt},
        {"https://127.0.0.1", std::nullopt},
        {"http://[::1]:8080/", std::nullopt},
        {"HTTP://localhost/", std::nullopt},
        {"", "panel_url must not be empty"},
        {" \t\u3000 ", "panel_url must not be empty"},
        {"panel/index.html?x=a:b", unsupported},
        {"ftp://localhost/x", unsupported},
        {"file:///etc/passwd", unsupported},
        {"javascript:alert(1)", "panel_url scheme 'javascript:' is not allowed"},
        {"JaVaScRiPt:alert(1)", "panel_url scheme 'javascript:' is not allowed"},
        {"data:text/html,x", "panel_url scheme 'data:' is not allowed"},
        {"VBScript:x", "panel_url scheme 'vbscript:' is not allowed"},
        {"https://example.com/", local},
        {"http://LOCALHOST/", local},
        {"http://localhost.example.com/", local},
        {"http://user@localhost/", local},
        {"http://localhost@evil.example/", local},
        {"http://localhost?x=1", local},
        {"http://", local},
        {"http:///x", local},
        {"//evil.example/x", local},
        {"/\\evil.example", local},
        {"http://localhost/\x01", local},
        {"/a\nb", local},
        {"http://[::1", local},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_panel_url(c.url), c.reason) << "[" << c.url << "]";
}

// The name appears in element text and in an attribute, the address in an attribute, so quotes
// have to be escaped as well as angle brackets and ampersands.
TEST(EditorShellPanelPage, EscapesBothValues) {
    std::string page = build_plugin_panel_html("x\"<y>", "/p?a=1&b=\"2\"");
    EXPECT_NE(page.find("<title>x&quot;&lt;y&gt; Panel</title>"), std::string::npos);
    EXPECT_NE(page.find(R"(src="/p?a=1&amp;b=&quot;2&quot;")"), std::string::npos);
    EXPECT_NE(page.find(R"(title="x&quot;&lt;y&gt; panel")"), std::string::npos);
    // The raw name must not be left anywhere on the page, which also covers places the checks
    // above do not look at.
    EXPECT_EQ(page.find("x\"<y>"), std::string::npos);
    EXPECT_NE(page.find(R"(sandbox="allow-scripts allow-forms")"), std::string::npos);
    EXPECT_NE(page.find(R"(referrerpolicy="no-referrer")"), std::string::npos);
    EXPECT_NE(page.find("'dt-inject-vars'"), std::string::npos);
    // The adjacent literals join into one string, so the style text has to appear unbroken and in
    // this order.
    EXPECT_NE(page.find(R"(--font:-apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,sans-serif;)"
                        R"(--mono:"JetBrains Mono","Fira Code","Cascadia Code",monospace;color-scheme:dark})"),
              std::string::npos);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
}

TEST_F(EditorShellEditorHooksTest, PanelRoute) {
    add("foo-dir", kHooked);
    add("nopanel", "[plugin]\nname = \"nopanel\"\n[editor]\n");
    add("bare", "[plugin]\nname = \"bare\"\n");
    add("remote", "[plugin]\nname = \"remote\"\n[editor]\npanel_url = \"https://example.com/\"\n");
    add("spaced", "[plugin]\nname = \"spaced\"\n[editor]\npanel_url = \"  /p.html \"\n");
    // After the C++ and TOML escapes are undone, the name is q"<x>, with characters that are
    // special in HTML.
    add("quote", "[plugin]\nname = \"q\\\"<x>\"\n[editor]\npanel_url = \"/p.html\"\n");

    auto page = shell.get("/api/plugins/foo/panel");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // Comparing with the builder's output ties the route to it, so the page's details need
    // checking only in the test above.
    EXPECT_EQ(page.body, build_plugin_panel_html("foo", "/panel/index.html"));

    EXPECT_EQ(shell.get("/api/plugins/ghost/panel").body, R"({"error":"plugin 'ghost' not found"})");
    // An editor table without a panel address and no editor table at all give the same answer, but
    // an unknown plugin gets its own message. Errors stay JSON although the route serves HTML on
    // success.
    for (const char* name : {"nopanel", "bare"}) {
        auto r = shell.get(std::string("/api/plugins/") + name + "/panel");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, std::string(R"({"error":"plugin ')") + name + R"(' does not define a panel URL"})");
    }
    auto remote = shell.get("/api/plugins/remote/panel");
    // An address that is set but refused is a 400 with the validator's reason in it, not the 404
    // of a missing one.
    EXPECT_EQ(remote.status, 400);
    EXPECT_EQ(remote.body,
              R"({"error":"plugin 'remote' panel_url rejected: panel_url may only reference localhost or relative paths"})");
    // Checked trimmed, served as written.
    auto spaced = shell.get("/api/plugins/spaced/panel");
    EXPECT_EQ(spaced.status, 200);
    EXPECT_NE(spaced.body.find(R"(src="  /p.html ")"), std::string::npos);

    // The request target carries the name as it is, without percent-encoding.
    auto quote = shell.get("/api/plugins/q\"<x>/panel");
    EXPECT_EQ(quote.status, 200);
    EXPECT_NE(quote.body.find("<title>q&quot;&lt;x&gt; Panel</title>"), std::string::npos);
    EXPECT_EQ(quote.body.find("q\"<x>"), std::string::npos);
}

}  // namespace
}  // namespace kq::editor
