/*
 * Calls the Markdown and HTML writers directly on modules and events built by hand and compares
 * page text, page names and error messages. The fixtures hold the awkward cases on purpose: kinds
 * out of order, two modules sharing a stem, and namespaces containing path steps or markup. Their
 * totals (4 modules, 10 items, 3 namespaces, 4 events) appear in the expected pages, so an added
 * entry changes those too. Just one test goes through the scanner, to show that such namespaces
 * can come from source text.
 */
#include <gtest/gtest.h>

#include "events.hpp"
#include "renderer.hpp"
#include "tests/common/tool_test.hpp"
#include "writer.hpp"

using namespace kq::apidocs;
namespace fs = std::filesystem;
using kq_test::put;
using kq_test::slurp;
using kq_test::temp_dir;

namespace {

// Entries viewing string literals, which live for the whole test.
GuideEntry item(GuideEntryKind kind, const char* name, const char* signature, std::uint64_t line, const char* doc = "") {
    // The fields follow the struct's order, which is not the order of the parameters: doc comes
    // before signature. All three texts would be accepted in any order, so a swap would compile.
    return GuideEntry{name, doc, signature, line, kind};
}

// The audio items are mixed by kind, with the two structs apart, which makes regrouping visible in
// Markdown and source order visible in HTML. The signature of get holds "<", ">" and "&" for the
// escaping checks.
std::vector<GuideModule> fixture_modules() {
    return {
        {"kernel/audio",
         "ws/kernel/src/audio/mod.rs",
         {item(GuideEntryKind::Fn, "play", "pub fn play(id: u32)", 3, "Plays a sound.\nOnce."),
          item(GuideEntryKind::Struct, "Mixer", "pub struct Mixer {", 10),
          item(GuideEntryKind::Trait, "Source", "pub trait Source {", 20),
          item(GuideEntryKind::Enum, "Bus", "pub enum Bus {", 30),
          item(GuideEntryKind::Struct, "Voice", "pub struct Voice;", 40, "A voice.")}},
        {"kernel/scene/graph",
         "ws/kernel/src/scene/graph.rs",
         {item(GuideEntryKind::Type, "NodeId", "pub type NodeId = u64;", 1),
          item(GuideEntryKind::Const, "ROOT", "pub const ROOT: NodeId = 0;", 2),
          item(GuideEntryKind::Fn, "get", "pub fn get<T>(x: &T) -> Option<T>", 3, "a < b\nsecond line")}},
        {"kernel/scene_graph", "ws/kernel/src/scene_graph.rs", {item(GuideEntryKind::Fn, "other", "pub fn other()", 1)}},
        {"sdk/lib", "ws/sdk/kq_sdk/src/lib.rs", {item(GuideEntryKind::Trait, "Plugin", "pub trait Plugin {", 5)}},
    };
}

// The entries are added with audio first, but pages list them by key: "../../x", "<b>", "audio".
EventMap fixture_events() {
    EventMap map;
    map["audio"] = {{"audio", "play", "audio:play", "ws/kernel/src/a.rs", 4},
                    {"audio", "stop", "audio:stop", "ws/kernel/src/b.rs", 9}};
    // Used unchanged as a file name under events/, this would climb two levels and put x.md beside
    // the output directory.
    map["../../x"] = {{"../../x", "y", "../../x:y", "ws/kernel/src/c.rs", 1}};
    map["<b>"] = {{"<b>", "i", "<b>:i", "ws/kernel/src/c.rs", 2}};
    return map;
}

}  // namespace

TEST(ApidocsMarkdown, PagesAndIndex) {
    // The output lies one level down, so the test can look at and place files beside it, and
    // removing the parent clears everything.
    fs::path out = temp_dir("apidocs_md") / "out";
    // Belongs to no module in the fixture; it is here to show what happens to pages a run does not
    // write.
    put(out / "kernel/stale.md", "old page");
    put(out / "kernel/audio.md", std::string(10000, 'o'));  // an earlier run's page is replaced whole
    ASSERT_TRUE(write_all(out, fixture_modules(), fixture_events()));

    EXPECT_EQ(slurp(out / "kernel/audio.md"),
              "# audio\n\n**Source:** `ws/kernel/src/audio/mod.rs`\n\n"
              "## Structs\n\n"
              "### `Mixer`\n\n```rust\npub struct Mixer {\n```\n\n*Line 10*\n\n---\n\n"
              "### `Voice`\n\n```rust\npub struct Voice;\n```\n\nA voice.\n\n*Line 40*\n\n---\n\n"
              "## Enums\n\n"
              "### `Bus`\n\n```rust\npub enum Bus {\n```\n\n*Line 30*\n\n---\n\n"
              "## Traits\n\n"
              "### `Source`\n\n```rust\npub trait Source {\n```\n\n*Line 20*\n\n---\n\n"
              "## Functions\n\n"
              "### `play`\n\n```rust\npub fn play(id: u32)\n```\n\nPlays a sound.\nOnce.\n\n*Line 3*\n\n---\n\n");
    // kernel/scene/graph and kernel/scene_graph share a stem: the first keeps
    // it, the later one has a page of its own.
    EXPECT_EQ(slurp(out / "kernel/scene_graph.md").rfind("# scene/graph\n\n**Source:** `ws/kernel/src/scene/graph.rs`", 0),
              0u);
    EXPECT_EQ(slurp(out / "kernel/scene_graph~2.md").rfind("# scene_graph\n\n**Source:** `ws/kernel/src/scene_graph.rs`", 0),
              0u);
    EXPECT_EQ(slurp(out / "sdk/lib.md").rfind("# lib\n\n**Source:** `ws/sdk/kq_sdk/src/lib.rs`\n\n## Traits\n", 0), 0u);
    // The table rows keep the order of the events in the map entry, and the heading count is the
    // number of rows.
    EXPECT_EQ(slurp(out / "events/audio.md"),
              "# audio Events\n\nEvent namespace `audio` \xE2\x80\x94 2 event kind(s) discovered.\n\n"
              "| Event | Source | Line |\n|-------|--------|------|\n"
              "| `audio:play` | `ws/kernel/src/a.rs` | 4 |\n| `audio:stop` | `ws/kernel/src/b.rs` | 9 |\n\n");
    // A namespace cannot lead the page out of the output directory.
    EXPECT_TRUE(fs::exists(out / "events/~2E~2E~2F~2E~2E~2Fx.md"));
    // "<" is byte 3C and ">" is byte 3E, so "<b>" becomes "~3Cb~3E".
    EXPECT_TRUE(fs::exists(out / "events/~3Cb~3E.md"));
    // This is where events/../../x.md would have ended up.
    EXPECT_FALSE(fs::exists(out.parent_path() / "x.md"));
    // A run replaces the pages it produces and deletes no others, so the page of a module that is
    // gone stays.
    EXPECT_EQ(slurp(out / "kernel/stale.md"), "old page");
    // The pages are written over where they are; a shorter earlier page
    // grows to the new one, and a page with a second name is replaced by a
    // new file, so the other name keeps what it held.
    const std::string audio = slurp(out / "kernel/audio.md");
    put(out / "kernel/audio.md", "short");
    put(out / "sdk/lib.md", "kept elsewhere");
    // Both names now refer to one file. Writing into that file would change the text under either
    // name, so the outside name tells whether the page was replaced or overwritten.
    fs::create_hard_link(out / "sdk/lib.md", out.parent_path() / "other-name.md");
    ASSERT_TRUE(write_all(out, fixture_modules(), fixture_events()));
    EXPECT_EQ(slurp(out / "kernel/audio.md"), audio);
    EXPECT_EQ(slurp(out / "sdk/lib.md").rfind("# lib\n", 0), 0u);
    EXPECT_EQ(slurp(out.parent_path() / "other-name.md"), "kept elsewhere");

    // Link texts show names as they are, while link targets use the page stems, "~2" included.
    // Every total in the last line is a sum over the sections: 5 + 3 + 1 + 1 items and 1 + 1 + 2
    // events.
    EXPECT_EQ(slurp(out / "index.md"),
              "# API Reference\n\nAuto-generated API documentation for the Zandrel engine.\n\n"
              "## Kernel Modules\n\n"
              "- [audio](kernel/audio.md) \xE2\x80\x94 5 item(s)\n"
              "- [scene/graph](kernel/scene_graph.md) \xE2\x80\x94 3 item(s)\n"
              "- [scene_graph](kernel/scene_graph~2.md) \xE2\x80\x94 1 item(s)\n\n"
              "## SDK Modules\n\n- [lib](sdk/lib.md) \xE2\x80\x94 1 item(s)\n\n"
              "## Event Namespaces\n\n"
              "- [../../x](events/~2E~2E~2F~2E~2E~2Fx.md) \xE2\x80\x94 1 event(s)\n"
              "- [<b>](events/~3Cb~3E.md) \xE2\x80\x94 1 event(s)\n"
              "- [audio](events/audio.md) \xE2\x80\x94 2 event(s)\n\n"
              "---\n\n*4 modules, 10 API items, 3 event namespaces, 4 event kinds.*\n");

    // With nothing to document there are no section headings, but the index and the three
    // subdirectories are still made.
    fs::path empty = out.parent_path() / "empty";
    ASSERT_TRUE(write_all(empty, {}, {}));
    EXPECT_EQ(slurp(empty / "index.md"),
              "# API Reference\n\nAuto-generated API documentation for the Zandrel engine.\n\n---\n\n"
              "*0 modules, 0 API items, 0 event namespaces, 0 event kinds.*\n");
    for (const char* dir : {"kernel", "sdk", "events"}) EXPECT_TRUE(fs::is_directory(empty / dir));

    // A regular file in place of the output directory: the first subdirectory cannot be created,
    // and nothing is written.
    fs::path file = put(out.parent_path() / "plain");
    auto failed = write_all(file, fixture_modules(), fixture_events());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to create " + file.string() + "/kernel: Not a directory (os error 20)");
    // A directory stands where the first module page belongs. The error names that page, and the
    // missing index.md shows that writing stops at the first failure.
    fs::create_directories(out.parent_path() / "blocked/kernel/audio.md");
    auto blocked = write_all(out.parent_path() / "blocked", fixture_modules(), fixture_events());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "Failed to write " + (out.parent_path() / "blocked/kernel/audio.md").string() +
                                             ": Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(out.parent_path() / "blocked/index.md"));
    fs::remove_all(out.parent_path());
}

TEST(ApidocsMarkdown, EveryModuleHasAPageOfItsOwn) {
    using Names = std::vector<std::string_view>;
    using Stems = std::vector<std::string>;
    // Each case pairs module names with the stems expected in the same order. In the last one
    // "a_b~2" keeps its own stem, "a/b~2" clashes with it and becomes "a_b~2~2", "a/b" takes
    // "a_b", and the final "a_b" skips the taken 2 and becomes "a_b~3". Groups are numbered apart,
    // since they have separate directories: "sdk/lib" and "lib" may both be "lib".
    const std::pair<Names, Stems> cases[] = {
        // No clash: every module keeps module_stem's name.
        {{"kernel/audio", "kernel/scene/graph", "sdk/lib", "lib", "sdk/scene/graph"},
         {"audio", "scene_graph", "lib", "lib", "scene_graph"}},
        {{}, {}},
        // The first in order keeps the stem, whichever spelling it has.
        {{"kernel/a/b", "kernel/a_b"}, {"a_b", "a_b~2"}},
        {{"kernel/a_b", "kernel/a/b"}, {"a_b", "a_b~2"}},
        // Three ways, one name from two files among them; a name without a
        // group word is in kernel.
        {{"kernel/a/b/c", "kernel/a_b/c", "kernel/x", "a_b_c", "kernel/x"}, {"a_b_c", "a_b_c~2", "x", "a_b_c~3", "x~2"}},
        // "a_b~2" is a module's own stem, before or after the clash: the next number.
        {{"kernel/a/b", "kernel/a_b", "kernel/a_b~2"}, {"a_b", "a_b~3", "a_b~2"}},
        {{"kernel/a_b~2", "kernel/a/b", "kernel/a_b", "kernel/a/b~3", "kernel/a_b"},
         {"a_b~2", "a_b", "a_b~4", "a_b~3", "a_b~5"}},
        // A clash on a stem that holds "~" is numbered the same way.
        {{"kernel/a_b~2", "kernel/a/b~2", "kernel/a/b", "kernel/a_b"}, {"a_b~2", "a_b~2~2", "a_b", "a_b~3"}},
    };
    for (const auto& [names, stems] : cases) EXPECT_EQ(module_page_stems(names), stems) << ::testing::PrintToString(names);
}

// Checks the stems alone first, then that the pages and the index use them.
TEST(ApidocsMarkdown, EveryNamespaceHasAPageOfItsOwn) {
    const std::string long_plain(300, 'a');
    // The "." is escaped to the three bytes "~2E", placed so that the length limit falls inside
    // them.
    const std::string long_dotted = std::string(158, 'a') + "." + std::string(100, 'b');
    // "~" is itself escaped, as 7E. Otherwise a namespace spelled "a~2Eb" would get the same stem
    // as "a.b". Characters outside ASCII are escaped byte by byte, so one accented letter gives
    // two escapes.
    const std::pair<std::string, std::string> stems[] = {
        {"audio", "audio"},
        {"Nav-Mesh_2", "Nav-Mesh_2"},
        {"a_b", "a_b"},
        {"a.b", "a~2Eb"},
        {"a/b", "a~2Fb"},
        {"..", "~2E~2E"},
        {"Nav Mesh", "Nav~20Mesh"},
        {"a~2Eb", "a~7E2Eb"},
        {"caf\xC3\xA9", "caf~C3~A9"},
        {"", ""},
    };
    for (const auto& [ns, stem] : stems) EXPECT_EQ(namespace_stem(ns), stem) << ns;
    // Too long for a file name: cut (never inside an escape) and told apart by a digest.
    for (const std::string& ns : {long_plain, long_dotted, long_plain + "x"}) {
        const std::string stem = namespace_stem(ns);
        // Common file systems allow 255 bytes in a file name; the bound leaves room for the page's
        // extension and a temporary suffix.
        EXPECT_LE(stem.size(), 200u) << ns;
        EXPECT_EQ(stem.find('/'), std::string::npos);
        // The tail is the two "~" and 32 digits, 34 in all. Searching for the first "~~" finds it,
        // because in an escape "~" is followed by a digit or letter.
        EXPECT_EQ(stem.size() - stem.find("~~"), 34u) << stem;
    }
    // The escape that did not fit is dropped whole: the 158 letters are followed directly by the
    // tail, not by part of "~2E".
    EXPECT_EQ(namespace_stem(long_dotted).substr(0, 160), std::string(158, 'a') + "~~");
    // Both are cut to the same letters, so only the digest keeps them apart.
    EXPECT_NE(namespace_stem(long_plain), namespace_stem(long_plain + "x"));

    // Namespaces that the old stems mixed up get pages of their own, each
    // linked from the index.
    EventMap map;
    // The first four differ in a single character between "a" and "b"; the last two differ only
    // beyond the point where the stem is cut.
    std::vector<std::string> names = {"a.b", "a_b", "a/b", "a b", "..", long_plain, long_plain + "x"};
    for (const auto& ns : names) map[ns] = {{ns, "x", ns + ":x", "ws/kernel/src/e.rs", 1}};
    fs::path out = temp_dir("apidocs_stems") / "out";
    ASSERT_TRUE(write_all(out, {}, map));
    const std::string index = slurp(out / "index.md");
    // If two namespaces shared a page, the later one would overwrite the earlier and the count
    // would fall short of the number of names.
    size_t pages = 0;
    for (const auto& e : fs::directory_iterator(out / "events")) {
        ++pages;
        EXPECT_EQ(e.path().parent_path(), out / "events");
    }
    EXPECT_EQ(pages, names.size());
    for (const auto& ns : names) {
        const std::string link = "- [" + ns + "](events/" + namespace_stem(ns) + ".md)";
        EXPECT_NE(index.find(link), std::string::npos) << ns;
        // The page found under the stem must carry this very namespace in its heading, which a
        // count of files alone would not show.
        EXPECT_EQ(slurp(out / "events" / (namespace_stem(ns) + ".md")).rfind("# " + ns + " Events\n", 0), 0u) << ns;
    }
    fs::remove_all(out.parent_path());
}

TEST(ApidocsHtml, PageParts) {
    // Single quotes stay as they are. That is enough for attribute values written in double
    // quotes, as they are on this page.
    EXPECT_EQ(escape_html("a < b & \"c\" 'd' >"), "a &lt; b &amp; &quot;c&quot; 'd' &gt;");
    EXPECT_EQ(slug_from_name("kernel/scene/graph"), "kernel-scene-graph");
    // Lower-casing is not limited to ASCII: the two bytes of a capital letter with umlaut become
    // those of the small one. Both "/" and the space turn into "-".
    EXPECT_EQ(slug_from_name("Kernel/My Mod/\xC3\x84"), "kernel-my-mod-\xC3\xA4");

    auto modules = fixture_modules();
    // An unescaped quote here would end an attribute early. Added after the SDK module, it must
    // still appear under Kernel in the sidebar. It raises the totals to 5 modules and 11 items.
    modules.push_back({"kernel/we\"ird", "ws/kernel/src/we\"ird.rs", {item(GuideEntryKind::Fn, "f", "pub fn f()", 1)}});
    const std::string page = render_html(modules, fixture_events());
    // Each piece is searched for on its own, so the style and script need not be repeated in full.
    // Within a piece the order is fixed: the sections keep the items in source order, play before
    // Mixer, unlike the Markdown page, and line breaks in a doc become "<br>".
    for (const char* piece : {
             "<title>API Reference \xE2\x80\x94 Zandrel</title>\n<style>\n\n* { margin: 0;",
             "\n</style>\n</head>\n<body>\n<nav id=\"sidebar\">\n<div class=\"nav-title\">API Reference</div>\n"
             "<div class=\"nav-subtitle\">Zandrel Engine</div>\n<div class=\"nav-section\">Kernel</div>\n"
             "<a href=\"#kernel-audio\" class=\"nav-link\">audio</a>\n"
             "<a href=\"#kernel-scene-graph\" class=\"nav-link\">scene/graph</a>\n",
             "<a href=\"#kernel-we&quot;ird\" class=\"nav-link\">we&quot;ird</a>\n<div class=\"nav-section\">SDK</div>\n"
             "<a href=\"#sdk-lib\" class=\"nav-link\">lib</a>\n<div class=\"nav-section\">Events</div>\n"
             "<a href=\"#event-../../x\" class=\"nav-link\">../../x</a>\n"
             "<a href=\"#event-&lt;b&gt;\" class=\"nav-link\">&lt;b&gt;</a>\n"
             "<a href=\"#event-audio\" class=\"nav-link\">audio</a>\n\n</nav>\n<main id=\"content\">\n"
             "<section id=\"overview\">\n<h1>API Reference</h1>\n"
             "<p class=\"summary\">5 modules &middot; 11 API items &middot; 3 event namespaces &middot; 4 events</p>\n"
             "</section>\n<hr>\n<section id=\"kernel-audio\">\n<h1>kernel/audio</h1>\n"
             "<p class=\"source-path\"><code>ws/kernel/src/audio/mod.rs</code></p>\n"
             "<div class=\"entry\">\n<h3><span class=\"badge\">fn</span> play</h3>\n"
             "<pre><code>pub fn play(id: u32)</code></pre>\n<div class=\"doc\">Plays a sound.<br>Once.</div>\n"
             "<span class=\"line-ref\">Line 3</span>\n</div>\n<div class=\"entry\">\n"
             "<h3><span class=\"badge\">struct</span> Mixer</h3>\n",
             "<pre><code>pub fn get&lt;T&gt;(x: &amp;T) -&gt; Option&lt;T&gt;</code></pre>\n"
             "<div class=\"doc\">a &lt; b<br>second line</div>\n",
             "<section id=\"kernel-we&quot;ird\">\n<h1>kernel/we&quot;ird</h1>\n",
             "<section id=\"event-&lt;b&gt;\">\n<h1>&lt;b&gt; Events</h1>\n"
             "<p>1 event kind(s) in the <code>&lt;b&gt;</code> namespace.</p>\n<table>\n"
             "<thead><tr><th>Event</th><th>Source</th><th>Line</th></tr></thead>\n<tbody>\n"
             "<tr><td><code>&lt;b&gt;:i</code></td><td><code>ws/kernel/src/c.rs</code></td><td>2</td></tr>\n"
             "</tbody>\n</table>\n</section>\n<hr>\n",
             "</section>\n<hr>\n\n</main>\n<script>\n// Sidebar link highlighting\n",
             "    a.classList.add('active');\n  });\n});\n</script>\n</body>\n</html>\n",
         })
        EXPECT_NE(page.find(piece), std::string::npos) << piece;
    // No place in the page may hold the raw name, including places the pieces above do not cover.
    EXPECT_EQ(page.find("we\"ird"), std::string::npos);

    // A namespace is source text (the argument of event_kind): markup in it
    // reaches no attribute, and each link's target is its section's id.
    std::vector<EventKind> found;
    // The text before the colon becomes the namespace, so "a&b:x" is grouped under "a&b". The scan
    // adds to the list it is given, and the grouping turns that list into the map the renderer
    // takes.
    scan_event_text("let k = event_kind(\"a&b:x\");\nlet l = event_kind(\"<i>'q':y\");\n", "ws/e.rs", found);
    EventMap odd = group_event_kinds(found);
    ASSERT_EQ(odd.count("a&b"), 1u);
    ASSERT_EQ(odd.count("<i>'q'"), 1u);
    // Added by hand, because a bare double quote would end the string literal in scanned source.
    odd["a\"b"] = {{"a\"b", "z", "a\"b:z", "ws/e.rs", 3}};
    const std::string odd_page = render_html({}, odd);
    // Browsers decode the escapes in both attributes before matching them, so link and section
    // only have to be escaped alike.
    for (const auto& [ns, attribute] : {std::pair<std::string, std::string>{"a&b", "event-a&amp;b"},
                                        {"<i>'q'", "event-&lt;i&gt;'q'"},
                                        {"a\"b", "event-a&quot;b"}}) {
        SCOPED_TRACE(ns);
        EXPECT_NE(odd_page.find("<a href=\"#" + attribute + "\" class=\"nav-link\">"), std::string::npos);
        EXPECT_NE(odd_page.find("<section id=\"" + attribute + "\">"), std::string::npos);
    }
    // Searching the whole page works because its own markup contains none of these texts.
    for (const char* raw : {"a&b", "<i>", "a\"b"}) EXPECT_EQ(odd_page.find(raw), std::string::npos) << raw;

    // Without modules and events the sidebar has no section titles, but the overview with its zero
    // totals is still there.
    const std::string empty = render_html({}, {});
    EXPECT_NE(empty.find("<div class=\"nav-subtitle\">Zandrel Engine</div>\n\n</nav>\n<main id=\"content\">\n"
                         "<section id=\"overview\">\n<h1>API Reference</h1>\n<p class=\"summary\">0 modules &middot; "
                         "0 API items &middot; 0 event namespaces &middot; 0 events</p>\n</section>\n<hr>\n\n</main>\n"),
              std::string::npos);

    fs::path dir = temp_dir("apidocs_html");
    // The file must equal the rendered string, so the checks made on the string hold for the
    // written page too.
    ASSERT_TRUE(write_html(dir, modules, fixture_events()));
    EXPECT_EQ(slurp(dir / "index.html"), page);
    // Unlike write_all, write_html does not create its output directory; a missing one is reported
    // as a failure to write the page.
    auto failed = write_html(dir / "missing", {}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "Failed to write " + (dir / "missing/index.html").string() + ": No such file or directory (os error 2)");
    fs::remove_all(dir);
}
