/*
 * Checks the Markdown and TOML renderers by comparing whole output strings, so a changed newline
 * or tag order counts as a failure. The Markdown half runs a table of small documents through
 * markdown_to_html, then calls the helpers for patterns, escaping and table rows directly. The
 * TOML half formats single values first, then whole specs, including one that does not parse. The
 * tests share no state, and their inputs are strings in memory.
 */
#include <gtest/gtest.h>

#include "render.hpp"
#include "scaffold.hpp"
#include "support/toml.hpp"

using namespace kq::docs;

namespace {

struct Case {
    const char* name;
    std::string markdown;
    std::string html;
};

}  // namespace

TEST(DocsMarkdown, RendersTheDialect) {
    // Some results look odd but follow from simple passes. In "***x***" the strong markers pair up
    // first and leave one asterisk on each side for the emphasis pass, so the tags cross. Code
    // spans are not shielded from that pass, hence the em inside code. An ordered item keeps what
    // follows the first ". ": "3.x. y" gives y, and "1.5 apples", which has none, gives an empty
    // item.
    const Case cases[] = {
        {"heading levels", "# Title\n## Two\n### Three\n#### Four",
         "<h1>Title</h1>\n<h2>Two</h2>\n<h3>Three</h3>\n<h4>Four</h4>\n"},
        {"not headings", "#Title\n##### Deep\n#", "<p>#Title ##### Deep #</p>\n"},
        {"escaping keeps the apostrophe", "a & b <c> \"q\" it's", "<p>a &amp; b &lt;c&gt; &quot;q&quot; it's</p>\n"},
        {"emphasis", "**bold** and *it*", "<p><strong>bold</strong> and <em>it</em></p>\n"},
        {"a lone asterisk", "2 * 3", "<p>2 * 3</p>\n"},
        {"empty strong", "****", "<p><strong></strong></p>\n"},
        {"crossed tags", "***x***", "<p><strong><em>x</strong></em></p>\n"},
        {"emphasis inside code", "use `a*b*c` here", "<p>use <code>a<em>b</em>c</code> here</p>\n"},
        {"open code span", "an `open span", "<p>an <code>open span</code></p>\n"},
        {"paragraph lines joined", "one\n  two  \n\nthree", "<p>one two</p>\n<p>three</p>\n"},
        {"paragraph flushed before a list", "text\n- item", "<p>text</p>\n<ul>\n<li>item</li>\n</ul>\n"},
        {"list kinds switch", "- a\n- b\n1. c",
         "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ol>\n<li>c</li>\n</ol>\n"},
        {"star items and back", "* a\n2. b\n- c",
         "<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>\n<ul>\n<li>c</li>\n</ul>\n"},
        {"ordered item forms", "1.5 apples\n2024. A year\n3.x. y",
         "<ol>\n<li></li>\n<li>A year</li>\n<li>y</li>\n</ol>\n"},
        {"item text is not trimmed", "-  spaced", "<ul>\n<li> spaced</li>\n</ul>\n"},
        {"indented dash is text", "  - x", "<p>- x</p>\n"},
        {"text closes a list", "- a\nafter", "<ul>\n<li>a</li>\n</ul>\n<p>after</p>\n"},
        {"rules", "---\n  ***  \n___", "<hr>\n<hr>\n<hr>\n"},
        {"spaced dashes are an item", "- - -", "<ul>\n<li>- -</li>\n</ul>\n"},
        {"spaced stars are an item", "* * *", "<ul>\n<li><em> </em></li>\n</ul>\n"},
        {"block quotes stay apart", "> one *a*\n> two", "<blockquote>one <em>a</em></blockquote>\n<blockquote>two</blockquote>\n"},
        {"quote needs its blank", ">tight", "<p>&gt;tight</p>\n"},
        {"table with header", "| A | B |\n|---|:-:|\n| 1 | **2** |\nafter",
         "<table>\n<tr><th>A</th><th>B</th></tr>\n<tr><td>1</td><td><strong>2</strong></td></tr>\n</table>\n"
         "<p>after</p>\n"},
        {"table without separator", "| A | B |\n| 1 | 2 |",
         "<table>\n<tr><td>A</td><td>B</td></tr>\n<tr><td>1</td><td>2</td></tr>\n</table>\n"},
        {"empty line splits tables", "| a |\n\n| b |",
         "<table>\n<tr><td>a</td></tr>\n</table>\n<table>\n<tr><td>b</td></tr>\n</table>\n"},
        {"outer bars all go", "||x||\n|  |", "<table>\n<tr><th>x</th></tr>\n</table>\n"},
        {"lone bar", "|", "<table>\n<tr><td></td></tr>\n</table>\n"},
        {"table row closes a list", "- a\n| t |", "<ul>\n<li>a</li>\n</ul>\n<table>\n<tr><td>t</td></tr>\n</table>\n"},
        {"separator needs bars at both ends", "| A |\n|---", "<table>\n<tr><td>A</td></tr>\n</table>\n<p>|---</p>\n"},
        {"fenced code", "```sh\n# not a heading\n  <b> & x\n```\nafter",
         "<pre><code># not a heading\n  &lt;b&gt; &amp; x\n</code></pre>\n<p>after</p>\n"},
        {"fence left open", "text\n```\ncode", "<p>text</p>\n<pre><code>code\n</code></pre>\n"},
        {"fence closes a list and a table", "- a\n```\n```\n| t |\n```\n```",
         "<ul>\n<li>a</li>\n</ul>\n<pre><code></code></pre>\n<table>\n<tr><td>t</td></tr>\n</table>\n"
         "<pre><code></code></pre>\n"},
        {"heading inside a list ends it", "- a\n# H", "<ul>\n<li>a</li>\n</ul>\n<h1>H</h1>\n"},
        {"CRLF line ends", "# T\r\nline\r\n\r\n- i\r\n", "<h1>T</h1>\n<p>line</p>\n<ul>\n<li>i</li>\n</ul>\n"},
        {"a lone CR stays", "a\rb", "<p>a\rb</p>\n"},
        {"Unicode white space trims", "\xE3\x80\x80word\xC2\xA0", "<p>word</p>\n"},
        {"empty text", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(markdown_to_html(c.markdown), c.html) << c.name;
}

TEST(DocsMarkdown, BuildingBlocks) {
    // Markers are used up in pairs from the left: the first two become the tags, while the third
    // has no partner and stays as text.
    EXPECT_EQ(apply_pattern("a**b**c**d", "**", "<s>", "</s>"), "a<s>b</s>c**d");
    EXPECT_EQ(apply_pattern("**", "**", "<s>", "</s>"), "**");
    EXPECT_EQ(apply_pattern("xx", "x", "[", "]"), "[]");
    // Escaping has to come before the tags are inserted; the other way round the code and em tags
    // would be escaped too.
    EXPECT_EQ(inline_format("`<a>` *x*"), "<code>&lt;a&gt;</code> <em>x</em>");
    // Blank cells count as a separator row, which is why "||x||" followed by "|  |" gives a header
    // cell in the cases above.
    EXPECT_TRUE(is_table_separator("|  |"));
    EXPECT_TRUE(is_table_separator("  |:--|--:|  "));
    EXPECT_FALSE(is_table_separator("|-\t-|"));
    EXPECT_FALSE(is_table_separator("|-x-|"));
    EXPECT_FALSE(is_table_separator(""));
    // Bars are stripped at the ends only, so the doubled bar in the middle leaves an empty cell.
    // With "||" nothing remains after stripping, and that still counts as one cell.
    EXPECT_EQ(parse_table_cells("| a || b |"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(parse_table_cells("||"), (std::vector<std::string>{""}));
    // The ampersand of an existing entity is escaped again, so passing text through escape_html
    // twice changes it.
    EXPECT_EQ(escape_html("&lt;'\""), "&amp;lt;'&quot;");
}

TEST(DocsToml, ValueCells) {
    // The array a mixes kinds: its nested array [3.0] is shown by its own elements, as 3, while
    // its table becomes "...", just as tab, the date and the times do.
    auto doc = support::parse_toml(
        "s = \"<x>\"\ni = -42\nf1 = 1.0\nf2 = 1.5\nf3 = 1e21\nf4 = 0.1\nf5 = -2.5e-3\n"
        "f6 = 1e23\nf7 = -2.1520217579844227e32\n"
        "pinf = inf\nninf = -inf\nnan = nan\nb = false\na = [1, \"two\", [3.0], {k = 1}]\n"
        "d = 1979-05-27\nt = 07:32:00\ndt = 1979-05-27T07:32:00Z\ntab = {x = 1}\n");
    // The loop below dereferences doc, so a failed parse has to end the test here.
    ASSERT_TRUE(doc) << doc.error().message();
    const std::pair<const char*, const char*> expected[] = {
        {"s", "&lt;x&gt;"}, {"i", "-42"},      {"f1", "1"},       {"f2", "1.5"},
        {"f3", "1000000000000000000000"},      {"f4", "0.1"},     {"f5", "-0.0025"},
        // Large values: the fewest digits that read back, then zeros (not the
        // exact binary value, 99999999999999991611392 for 1e23).
        {"f6", "100000000000000000000000"},    {"f7", "-215202175798442270000000000000000"},
        {"pinf", "inf"},    {"ninf", "-inf"}, {"nan", "NaN"},     {"b", "false"},
        {"a", "1, two, 3, ..."},               {"d", "..."},      {"t", "..."},
        {"dt", "..."},      {"tab", "..."},
    };
    for (const auto& [key, text] : expected) EXPECT_EQ(format_toml_value(*doc->get(key)), text) << key;
}

// In the second document Beta comes before alpha because upper-case letters have lower byte
// values. Its two numbers are not tables and supply no columns, so it renders as one empty header
// row and two empty rows. The plain value name gets no output, and the empty array zeta gets a
// sentence instead of a table.
TEST(DocsToml, TablesPerTopLevelArray) {
    // The scaffolded enemies spec: columns in byte order, the float shown whole.
    std::string enemies;
    for (const auto& [path, content] : scaffold_files("G"))
        if (path == "specs/enemies.toml") enemies = content;
    EXPECT_EQ(toml_to_html_table("enemies.toml", enemies),
              "<h3>enemies.toml</h3>\n<table>\n"
              "<tr><th>behavior</th><th>damage</th><th>description</th><th>hp</th><th>name</th><th>speed</th></tr>\n"
              "<tr><td>patrol</td><td>2</td><td>A basic enemy. Not very bright, but persistent.</td><td>10</td>"
              "<td>Example Grunt</td><td>1</td></tr>\n</table>\n");

    // Keys of the document and of the rows in byte order; columns as first seen;
    // a missing cell is a dash; plain values and non-table elements.
    EXPECT_EQ(toml_to_html_table("<mix>.toml",
                                 "name = \"x\"\nzeta = []\nBeta = [1, 2]\n"
                                 "[[alpha]]\nb = 1\na = \"<a>\"\n[[alpha]]\nc = true\na = \"2\"\n"),
              "<h3>&lt;mix&gt;.toml</h3>\n"
              "<table>\n<tr></tr>\n<tr></tr>\n<tr></tr>\n</table>\n"
              "<table>\n<tr><th>a</th><th>b</th><th>c</th></tr>\n"
              "<tr><td>&lt;a&gt;</td><td>1</td><td>\xE2\x80\x94</td></tr>\n"
              "<tr><td>2</td><td>\xE2\x80\x94</td><td>true</td></tr>\n</table>\n"
              "<p>No zeta entries.</p>\n");

    auto broken = toml_to_html_table("bad.toml", "a = [1,\nb = \"<\"");
    // With position 0 rfind can match only at the start, so this tests the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(broken.rfind("<h3>bad.toml</h3>\n<p class=\"error\">Parse error: ", 0), 0u) << broken;
    EXPECT_EQ(broken.substr(broken.size() - 5), "</p>\n");
    // Offset 40 lies inside "Parse error: ", which starts at 35, and so is past both opening tags.
    // The first "<" from there must be the closing tag, five characters from the end; a raw one in
    // the message would be found earlier.
    EXPECT_EQ(broken.find('<', 40), broken.size() - 5) << "the message is escaped";
}
