// The plugin list, enable and disable, and the documentation route, over
// fixture plugin trees in a temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "routes/plugins.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The extra text follows the name line unchanged, so bare keys in it belong to [plugin] until it
// opens a table of its own, as a test below does with [editor]. The name is not escaped: a double
// quote or backslash in it would change the TOML.
std::string manifest(std::string_view name, std::string_view extra = "") {
    return "[plugin]\nname = \"" + std::string(name) + "\"\n" + std::string(extra);
}

// Each test gets its own temporary tree and its own Shell, so markers, links and permissions set
// by one test cannot reach another. Requests go through shell.get and shell.post and read whatever
// the test has put under plugins.
class EditorShellPluginDirTest : public ::testing::Test {
protected:
    // Has to stay above plugins: members are initialised in declaration order, and the initialiser
    // of plugins calls tmp.path().
    testing::TempDir tmp;
    testing::Shell shell;
    fs::path plugins = tmp.path() / "plugins";

    void SetUp() override {
        // Made up front so that a test adding no plugin sees an empty directory, which is a
        // different case from a missing one.
        fs::create_directories(plugins);
        shell.plugins_dir = plugins;
    }
    // Writes the manifest and nothing else, so a plugin starts without a marker and is listed as
    // enabled. The directory is joined as a path, so "../outside/linked" lands beside the plugins
    // directory, not in it.
    void add(const std::string& dir, std::string_view toml) { write_text(plugins / dir / "plugin.toml", toml); }
};

TEST_F(EditorShellPluginDirTest, EmptyAndMissingDirectories) {
    auto empty = shell.get("/api/plugins");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "[]");

    // A directory that cannot be read is an error and not an empty list, and the message repeats
    // the path just as it was configured.
    shell.plugins_dir = "plugins-that-are-not-there";
    auto missing = shell.get("/api/plugins");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, R"({"error":"failed to read plugins-that-are-not-there"})");
}

TEST_F(EditorShellPluginDirTest, ListRowsAndKeyOrder) {
    add("full", manifest("full-plugin",
                         "version = \"1.2.0\"\ndescription = \"Does <b>things</b>\"\n"
                         "contexts = [\"game\", \"editor\"]\nlatency = \"async\"\n"));
    // This manifest has just a name, so its row shows the defaults: context game, latency
    // realtime, version 0.0.1. The description has no default, and its key is left out of the row.
    add("plain", manifest("plain"));
    auto r = shell.get("/api/plugins");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    // The whole body is compared as text, which fixes the key order and the lack of spaces as well
    // as the values. Markup in a description stays as written, because JSON does not need it
    // escaped.
    EXPECT_EQ(r.body,
              R"([{"contexts":["game","editor"],"description":"Does <b>things</b>","dir_name":"full","enabled":true,)"
              R"("latency":"async","name":"full-plugin","version":"1.2.0"},)"
              R"({"contexts":["game"],"dir_name":"plain","enabled":true,"latency":"realtime","name":"plain","version":"0.0.1"}])");
}

TEST_F(EditorShellPluginDirTest, ListSortsByteWiseAndKeepsOddDirectories) {
    // The names are added out of order and picked so that byte order differs from dictionary
    // order: '.' is 0x2E, 'Z' 0x5A and 'a' 0x61, while '-' (0x2D) puts a-b before a_b ('_' is
    // 0x5F).
    for (std::string name : {"Zeta", "alpha", "a_b", "a-b", ".hidden"}) add(name, manifest(name));
    // Neither a directory without plugin.toml nor a plain file gives a row, and neither makes the
    // request fail.
    fs::create_directories(plugins / "no-manifest");
    write_text(plugins / "loose-file", "x");
    // A link to a plugin elsewhere counts as a directory; a broken link does not.
    add("../outside/linked", manifest("linked"));
    fs::create_directory_symlink(tmp.path() / "outside" / "linked", plugins / "link");
    fs::create_directory_symlink(tmp.path() / "nowhere", plugins / "broken");
    // A name that is not UTF-8 is shown with the replacement character.
    add("bad\xFFname", manifest("latin"));

    auto r = shell.get("/api/plugins");
    ASSERT_EQ(r.status, 200);
    auto rows = Json::parse(r.body);
    std::vector<std::string> dirs;
    for (const auto& row : rows) dirs.push_back(row["dir_name"]);
    // The linked plugin appears under the name of the link, "link", not under "linked", the
    // directory it leads to. The byte FF comes back as EF BF BD, the UTF-8 form of U+FFFD; without
    // that replacement the name could not stand in valid JSON.
    EXPECT_EQ(dirs, (std::vector<std::string>{".hidden", "Zeta", "a-b", "a_b", "alpha", "bad\xEF\xBF\xBDname", "link"}));
}

TEST_F(EditorShellPluginDirTest, BrokenManifestIsSkippedWithAWarning) {
    add("good", manifest("good"));
    // The table header is never closed, so this fails as TOML. The next manifest parses as TOML
    // but has a context value that is refused, because contexts are matched with their case:
    // "Game" is not "game".
    add("broken", "[plugin\nname = ");
    add("badctx", manifest("badctx", "contexts = [\"Game\"]\n"));
    ::testing::internal::CaptureStderr();
    // The request has to run between the start of the capture and the fetch of the captured text,
    // as the warnings go to stderr and not into the response.
    auto r = shell.get("/api/plugins");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body).size(), 1u);
    // The three escaped bytes are an em dash in UTF-8. The warning gives the full path of the
    // plugin directory, so the expected text is built from the temporary path.
    EXPECT_NE(err.find("Warning: skipping " + (plugins / "broken").string() + " \xE2\x80\x94 failed to parse plugin.toml\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Warning: skipping " + (plugins / "badctx").string() +
                       " \xE2\x80\x94 invalid context 'Game' (expected 'editor' or 'game')\n"),
              std::string::npos)
        << err;
}

TEST_F(EditorShellPluginDirTest, HostileDescriptionIsOnlyEverJsonData) {
    // The text ends in a double quote, so the manifest has four quotes in a row. TOML allows a
    // quote just before the closing three, and the value keeps it. U+2028 is a line separator that
    // older JavaScript did not accept inside string literals.
    const std::string hostile = "</script><script>alert(1)</script><img src=x onerror=alert(2)>\u2028\"";
    add("evil", manifest("</script><b>evil</b>", "description = \"\"\"" + hostile + "\"\"\"\n"));
    auto r = shell.get("/api/plugins");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");  // never served as a page
    auto rows = Json::parse(r.body);
    // Parsing the body gives back the same text, with U+2028 as the bytes E2 80 A8: the list
    // neither strips nor rewrites markup.
    EXPECT_EQ(rows[0]["description"], "</script><script>alert(1)</script><img src=x onerror=alert(2)>\xE2\x80\xA8\"");
    EXPECT_EQ(rows[0]["name"], "</script><b>evil</b>");
    // The one HTML answer that carries a plugin's name escapes it.
    write_text(plugins / "evil" / "plugin.toml",
               manifest("<script>alert(1)<b onclick='x'>evil", "[editor]\npanel_url = \"/panel.html\"\n"));
    // The panel is found by manifest name, since the directory is still called evil. The name was
    // rewritten without a '/', because a plugin name in a route is a single path segment and the
    // earlier "</script>" would have split it.
    auto page = shell.get("/api/plugins/<script>alert(1)<b onclick='x'>evil/panel");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("<b onclick"), std::string::npos);
    EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
    // Angle brackets and single quotes both turn into entities. This positive check is needed
    // because the two searches before it would also pass on a page that left the name out.
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;b onclick=&#39;x&#39;&gt;evil Panel"), std::string::npos);
}

TEST_F(EditorShellPluginDirTest, SameManifestNameTwiceIsListedTwice) {
    add("one", manifest("twin"));
    add("two", manifest("twin"));
    auto rows = Json::parse(shell.get("/api/plugins").body);
    // ASSERT stops the test here if a row is missing, before the indexing below. The rows are told
    // apart by directory name, and "one" sorts before "two".
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["dir_name"], "one");
    EXPECT_EQ(rows[1]["dir_name"], "two");
    EXPECT_EQ(rows[1]["name"], "twin");
}

TEST_F(EditorShellPluginDirTest, EnableAndDisable) {
    add("demo", manifest("demo-plugin"));
    // The second round finds the marker already there and must give the same answer, so disabling
    // is idempotent. The enabling loop below checks the same for a marker that is already gone.
    for (int i = 0; i < 2; ++i) {
        auto r = shell.post("/api/plugins/demo/disable");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"plugin":"demo","status":"disabled"})");
    }
    // The disabled state is an empty regular file inside the plugin's directory, and the list
    // turns its presence into "enabled": false.
    EXPECT_TRUE(fs::is_regular_file(plugins / "demo" / ".disabled"));
    EXPECT_EQ(fs::file_size(plugins / "demo" / ".disabled"), 0u);
    EXPECT_EQ(Json::parse(shell.get("/api/plugins").body)[0]["enabled"], false);

    for (int i = 0; i < 2; ++i) {
        auto r = shell.post("/api/plugins/demo/enable");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"plugin":"demo","status":"enabled"})");
    }
    EXPECT_FALSE(fs::exists(plugins / "demo" / ".disabled"));
    EXPECT_EQ(Json::parse(shell.get("/api/plugins").body)[0]["enabled"], true);
    // Enable and disable go by directory name, not by manifest name.
    EXPECT_EQ(shell.post("/api/plugins/demo-plugin/disable").status, 404);
    // Switching a plugin on or off leaves the shell's last_events empty, after the successful
    // calls and the refused one alike.
    EXPECT_TRUE(shell.last_events.empty());
}

TEST_F(EditorShellPluginDirTest, EnableAndDisableRefuseNamesOutsideThePluginsDirectory) {
    // The parent of the plugins directory holds a manifest, so ".." would
    // name a plugin directory if it were used as a path.
    write_text(tmp.path() / "plugin.toml", manifest("parent"));
    // "..%2F" is not percent-decoded and backslashes are ordinary characters, so these are just
    // names that match no plugin. They get the same 404 body as "ghost", which simply does not
    // exist.
    for (const char* target : {"/api/plugins/../disable", "/api/plugins/./disable", "/api/plugins/..%2F/disable",
                               "/api/plugins/ghost/disable", "/api/plugins/a\\..\\../disable"}) {
        auto r = shell.post(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, R"({"error":"plugin not found"})") << target;
    }
    EXPECT_EQ(shell.post("/api/plugins/../enable").status, 404);
    // The status alone would not show a marker written one level too high, so the parent directory
    // is checked as well.
    EXPECT_FALSE(fs::exists(tmp.path() / ".disabled"));
    // The length is given because the text holds a NUL, where a plain C string would end: 13 bytes
    // of prefix, 3 for the name and 8 for "/disable" make 24.
    std::string with_nul("/api/plugins/a\0b/disable", 24);
    EXPECT_EQ(shell.post(with_nul).status, 404);
}

TEST_F(EditorShellPluginDirTest, MarkerThatIsADirectory) {
    add("demo", manifest("demo"));
    fs::create_directories(plugins / "demo" / ".disabled");
    // Something named .disabled is already there, so disabling has nothing to create and succeeds.
    auto disable = shell.post("/api/plugins/demo/disable");
    EXPECT_EQ(disable.status, 200);
    auto enable = shell.post("/api/plugins/demo/enable");
    // std::filesystem::remove would delete an empty directory, so this status pins that enabling
    // refuses a marker of that kind. The plugin then stays disabled, as the list confirms below.
    EXPECT_EQ(enable.status, 500);
    EXPECT_EQ(enable.body, R"({"error":"failed to remove )" + (plugins / "demo" / ".disabled").string() + R"("})");
    EXPECT_TRUE(fs::is_directory(plugins / "demo" / ".disabled"));
    EXPECT_EQ(Json::parse(shell.get("/api/plugins").body)[0]["enabled"], false);
}

// A .disabled link is the marker itself: disable creates nothing where it
// points, the list shows the plugin disabled, enable removes only the link.
TEST_F(EditorShellPluginDirTest, MarkerThatIsALinkIsNeverFollowed) {
    add("demo", manifest("demo"));
    // The link's parent directory has to exist: only then would a disable that followed the link
    // be able to create the file, which is what the check on outside/marker looks for.
    fs::create_directories(tmp.path() / "outside");
    fs::create_symlink(tmp.path() / "outside" / "marker", plugins / "demo" / ".disabled");
    auto disable = shell.post("/api/plugins/demo/disable");
    EXPECT_EQ(disable.status, 200);
    EXPECT_EQ(disable.body, R"({"plugin":"demo","status":"disabled"})");
    EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "marker"));
    EXPECT_EQ(Json::parse(shell.get("/api/plugins").body)[0]["enabled"], false);
    EXPECT_EQ(shell.post("/api/plugins/demo/enable").status, 200);
    // symlink_status looks at the link itself. A plain exists() follows it, and since the target
    // is missing it would report false even if the link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(plugins / "demo" / ".disabled")));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "outside"));
    EXPECT_EQ(Json::parse(shell.get("/api/plugins").body)[0]["enabled"], true);
}

TEST_F(EditorShellPluginDirTest, DisableInAReadOnlyDirectory) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
    add("demo", manifest("demo"));
    // Read and search without write: the manifest can still be found, but no new entry can be made
    // in the directory, so creating the marker fails.
    fs::permissions(plugins / "demo", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = shell.post("/api/plugins/demo/disable");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"failed to create )" + (plugins / "demo" / ".disabled").string() + R"("})");
}

TEST_F(EditorShellPluginDirTest, DocsChooseTheFirstReadme) {
    add("both", manifest("both"));
    write_text(plugins / "both" / "README.md", "# Top\n");
    write_text(plugins / "both" / "docs" / "README.md", "# Nested\n");
    add("nested", manifest("nested"));
    write_text(plugins / "nested" / "docs" / "README.md", "# Nested\n");

    auto both = shell.get("/api/plugins/both/docs");
    EXPECT_EQ(both.status, 200);
    EXPECT_EQ(both.body, R"({"html":"<h1>Top</h1>\n","found":true})");
    EXPECT_EQ(shell.get("/api/plugins/nested/docs").body, R"({"html":"<h1>Nested</h1>\n","found":true})");

    // For documentation an unknown or refused name is no error: the answer is 200 with found
    // false, where enable and disable give 404.
    for (const char* target : {"/api/plugins/ghost/docs", "/api/plugins/../docs", "/api/plugins/a%2Fb/docs"}) {
        auto none = shell.get(target);
        EXPECT_EQ(none.status, 200) << target;
        EXPECT_EQ(none.body, R"({"html":"","found":false})") << target;
    }
    // The documentation route needs no manifest.
    write_text(plugins / "loose" / "README.md", "");
    // An empty README still counts as found, so a caller has to test found and not whether html is
    // empty.
    EXPECT_EQ(shell.get("/api/plugins/loose/docs").body, R"({"html":"","found":true})");
}

TEST_F(EditorShellPluginDirTest, DocsRenderTablesAndStrikethrough) {
    // Tables and strikethrough are extensions to core Markdown. Without them the pipes and tildes
    // would come out as plain text.
    write_text(plugins / "p" / "README.md", "| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~\n");
    auto html = Json::parse(shell.get("/api/plugins/p/docs").body)["html"].get<std::string>();
    EXPECT_NE(html.find("<table>"), std::string::npos) << html;
    EXPECT_NE(html.find("<td>1</td>"), std::string::npos) << html;
    EXPECT_NE(html.find("<del>gone</del>"), std::string::npos) << html;
}

TEST_F(EditorShellPluginDirTest, HostileReadmeLeavesNoScript) {
    write_text(plugins / "evil" / "README.md",
               "# Hi\n\n<script>alert(1)</script>\n\n<SCRIPT>alert(2)</SCRIPT>\n\n"
               "Inline <script>alert(3)</script> and <img src=x onerror=alert(4)>.\n\n"
               "<div onclick=\"alert(5)\">click</div>\n\n<iframe src=\"https://example.com\"></iframe>\n\n"
               "[link](javascript:alert(6)) [v](vbscript:x) <javascript:alert(7)> [J](JaVaScRiPt:alert(8))\n\n"
               "![img](data:text/html;base64,PHNjcmlwdD4=)\n\n"
               "| cell |\n|---|\n| <script>alert(9)</script> |\n\n"
               "```html\n<script>shown as code</script>\n```\n");
    auto r = shell.get("/api/plugins/evil/docs");
    ASSERT_EQ(r.status, 200);
    std::string html = Json::parse(r.body)["html"];
    std::string lower = html;
    // The search runs on a lower-case copy so that spellings such as <SCRIPT> or JaVaScRiPt: are
    // caught too. The unsigned char parameter matters because std::tolower is undefined for
    // negative values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Link texts may keep the words; no attribute carries them.
    for (const char* bad : {"<script", "</script", "onerror=", "onclick=", "<iframe", "=\"javascript:", "=\"vbscript:",
                            "=\"data:text/html"})
        EXPECT_EQ(lower.find(bad), std::string::npos) << bad << " in " << html;
    // Code keeps its text, escaped.
    EXPECT_NE(html.find("&lt;script&gt;shown as code&lt;/script&gt;"), std::string::npos) << html;
}

TEST_F(EditorShellPluginDirTest, DocsThatCannotBeRead) {
    // E9 followed by a newline is not valid UTF-8. Unlike a directory name, which is shown with a
    // replacement character, such a README is refused as a whole.
    write_text(plugins / "latin" / "README.md", "caf\xE9\n");
    auto latin = shell.get("/api/plugins/latin/docs");
    EXPECT_EQ(latin.status, 500);
    EXPECT_EQ(latin.body, R"({"error":"failed to read )" + (plugins / "latin" / "README.md").string() + R"("})");
    // A README.md that is a directory is chosen and fails; docs/ is not tried.
    fs::create_directories(plugins / "dir" / "README.md");
    write_text(plugins / "dir" / "docs" / "README.md", "# fallback\n");
    EXPECT_EQ(shell.get("/api/plugins/dir/docs").status, 500);
}

TEST(EditorShellRenderMarkdown, NeutralisesScriptTagsLeftInText) {
    // Text that the renderer passes through (here: inside an HTML-escaped code
    // span it cannot occur) is still rewritten as the last step.
    EXPECT_EQ(render_markdown("plain"), "<p>plain</p>\n");
    EXPECT_EQ(render_markdown("<script>x</script>").find("<script"), std::string::npos);
}

}  // namespace
}  // namespace kq::editor
