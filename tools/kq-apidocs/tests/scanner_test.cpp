/*
 * Checks the path from source text to documentation entries and event kinds, and the directory
 * walk that finds the source files. The line matchers are held against regular expressions on
 * generated lines, the text scan against a plain line-by-line reading, and the parallel file
 * listing against a sequential walker, so each fast routine has a slow and simple twin.
 * Hand-written cases fix the rules that the twins would not show clearly, such as where a doc
 * block ends. Tests that need files build a small workspace in a temporary directory and remove it
 * at the end. Generated input comes from fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "events.hpp"
#include "scanner.hpp"
#include "support/walk.hpp"
#include "tests/common/tool_test.hpp"

using namespace kq::apidocs;
namespace fs = std::filesystem;
using kq_test::put;
using kq_test::temp_dir;

namespace {

// \s spelled out as the Unicode White_Space characters (RE2's own \s is ASCII).
const std::string kWs = "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
                        "\\x{205F}\\x{3000}]";

// Random lines: half from the pieces the patterns care about, half shaped
// like declarations and event-kind arguments with a random slip in any part.
std::vector<std::string> generated_lines(unsigned seed, size_t count) {
    // Entries listed twice are drawn twice as often. The escaped bytes are a no-break space, an
    // ideographic space, a line separator and an accented letter, so matching has to cope with
    // characters of several bytes.
    static const char* pieces[] = {
        " ", " ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\r", "\x0B", "pub", "pub", "pub(crate)",
        "struct", "enum", "fn", "type", "const", "trait", "Foo", "_x", "9a", "<T>", "{", "//", "///", "\"",
        "\"", ":", "::", "audio", "a_b", "Nav", "UI", "event_kind", "kernel_event_kind", "my_event_kind", "(", ")",
        "\"io:print\"", "\"audio:play\"", "x", "-", "\xC3\xA9", "a:b", "\"\"", "play", "z9",
    };
    // The last two are traps: U+200B looks like a space but lies just past the U+2000 to U+200A
    // range of kWs, and "x" is no space at all.
    static const char* spaces[] = {"", " ", "  ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x8B", "x"};
    static const char* keywords[] = {"struct", "enum", "fn", "type", "const", "trait", "static", "structs", "Fn"};
    static const char* names[] = {"Point", "_a1", "9x", "", "<T>", "a-b", "\xC3\xA9t"};
    static const char* openers[] = {"(", ":", "\"", "x", ""};
    static const char* captures[] = {"nav:find", "a:b:c", "noColon", ":x", "", "Nav Mesh:Go!", "\""};
    std::mt19937 rng(seed);
    // Takes the list by reference to an array, since std::size needs the array's length and would
    // not compile on a decayed pointer.
    auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        std::string line;
        // Values 2 and 3 both fall to the default, which gives the half made of loose pieces; 0
        // and 1 take a quarter each.
        switch (rng() % 4) {
            case 0:
                // "pub" is misspelt one time in eight, and the keyword, spacing and name lists
                // hold wrong entries too, so a line may be off in one place and right everywhere
                // else.
                line = pick(spaces) + (rng() % 8 ? "pub" : "pbu") + pick(spaces) + pick(keywords) + pick(spaces) +
                       pick(names) + pick(pieces);
                break;
            case 1:
                // Each quote is left out one time in six, independently of the other, which yields
                // unclosed and unopened strings.
                line = pick(pieces) + (rng() % 2 ? "kernel_event_kind" : "event_kind") + pick(spaces) + pick(openers) +
                       pick(spaces) + (rng() % 6 ? "\"" : "") + pick(captures) + (rng() % 6 ? "\"" : "") + pick(pieces);
                break;
            default: {
                size_t n = 1 + rng() % 10;
                for (size_t k = 0; k < n; ++k) line += pick(pieces);
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// One match of a pattern; b stays empty for patterns with a single capture group, so both sorts
// compare with the same operator.
struct Found {
    std::string a, b;
    bool operator==(const Found&) const = default;
};

// Lets a failed comparison print the captures in readable form instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Found& f) { return os << "(" << f.a << "|" << f.b << ")"; }

// Collects matches from left to right without overlap, because FindAndConsume moves input past
// each one. The branch is needed since RE2 reports no match when it is handed more outputs than
// the pattern has groups.
std::vector<Found> all_matches(const RE2& re, const std::string& line) {
    std::vector<Found> out;
    re2::StringPiece input(line);
    std::string a, b;
    if (re.NumberOfCapturingGroups() == 2) {
        while (RE2::FindAndConsume(&input, re, &a, &b)) out.push_back({a, b});
    } else {
        while (RE2::FindAndConsume(&input, re, &a)) out.push_back({a, ""});
    }
    return out;
}

}  // namespace

TEST(ApidocsScanner, DeclarationLines) {
    struct Case {
        const char* line;
        const char* kind;  // nullptr: not an item
        const char* name;
    };
    // The first keyword after "pub" decides the kind and the next identifier is the name, so "pub
    // const fn make()" comes out as a const called "fn". Words such as async, unsafe and static
    // are not among the keywords, and "pub(crate)" fails because white space must follow "pub".
    const Case cases[] = {
        {"pub struct Point {", "struct", "Point"},
        {"    pub fn update(&mut self) {}", "fn", "update"},
        {"pub struct Point<T> {", "struct", "Point"},
        {"pub const fn make() -> u32 { 1 }", "const", "fn"},
        {"pub trait Plugin: Send {", "trait", "Plugin"},
        {"pub type Id = u32;", "type", "Id"},
        {"pub enum Kind { A }", "enum", "Kind"},
        {"\xE3\x80\x80pub\xC2\xA0" "fn\tunicode_spaces()", "fn", "unicode_spaces"},
        {"pub(crate) struct S;", nullptr, nullptr},
        {"pub async fn f() {}", nullptr, nullptr},
        {"pub unsafe fn f() {}", nullptr, nullptr},
        {"pub static X: u32 = 1;", nullptr, nullptr},
        {"pub mod m;", nullptr, nullptr},
        {"pub use x::y;", nullptr, nullptr},
        {"// pub fn commented()", nullptr, nullptr},
        {"pub fn 9lives()", nullptr, nullptr},
        {"pub fnx()", nullptr, nullptr},
        {"pubfn x()", nullptr, nullptr},
        {"x pub fn y()", nullptr, nullptr},
        {"pub struct", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto d = match_declaration(c.line);
        if (!c.kind) {
            EXPECT_FALSE(d) << c.line;
            // Rejected lines carry null for kind and name, which must not reach the comparisons
            // below.
            continue;
        }
        ASSERT_TRUE(d) << c.line;
        EXPECT_EQ(kind_word(d->kind), c.kind) << c.line;
        EXPECT_EQ(d->name, c.name) << c.line;
    }
}

TEST(ApidocsScanner, MatchersAgreeWithTheRegularExpressions) {
    // Anchored at the start only: what follows the name is left open, so "pub struct Point<T> {"
    // gives Point.
    const RE2 declaration("^" + kWs + "*pub" + kWs + "+(struct|enum|fn|type|const|trait)" + kWs +
                          "+([A-Za-z_][A-Za-z0-9_]*)");
    // A match uses up its closing quote, so in "a:b"c:d" only a:b is found; the rest, c:d", has no
    // opening quote left.
    const RE2 quoted("\"([a-z][a-z0-9_]*):([a-z][a-z0-9_]*)\"");
    // Nothing is asked of the character before the function name, so my_event_kind("x:y") matches
    // as well.
    const RE2 argument("(?:kernel_event_kind|event_kind)" + kWs + "*[\\(:\"]" + kWs + "*\"([^\"]+)\"");
    ASSERT_TRUE(declaration.ok() && quoted.ok() && argument.ok());
    size_t declarations = 0, quotes = 0, arguments = 0;
    for (const auto& line : generated_lines(42, 60000)) {
        std::string kind, name;
        bool expected = RE2::PartialMatch(line, declaration, &kind, &name);
        auto d = match_declaration(line);
        ASSERT_EQ(d.has_value(), expected) << line;
        if (d) {
            EXPECT_EQ(kind_word(d->kind), kind) << line;
            EXPECT_EQ(d->name, name) << line;
            ++declarations;
        }

        std::vector<Found> ours;
        for (const auto& m : match_quoted_names(line)) ours.push_back({std::string(m.namespace_), std::string(m.name)});
        EXPECT_EQ(ours, all_matches(quoted, line)) << line;
        quotes += ours.size();

        std::vector<Found> args;
        for (const auto& m : match_event_kind_arguments(line)) {
            args.push_back({std::string(m.kind), ""});
            // Namespace and name must be the two sides of one colon in the kind, with nothing lost
            // between them.
            EXPECT_EQ(std::string(m.namespace_) + ":" + std::string(m.name), m.kind);
        }
        std::vector<Found> expected_args;
        // The pattern also captures arguments without a colon, such as "noColon". They are dropped
        // after the search, not excluded by the pattern, so that the text they use up is still
        // skipped.
        for (auto& f : all_matches(argument, line))
            if (f.a.find(':') != std::string::npos) expected_args.push_back(f);
        EXPECT_EQ(args, expected_args) << line;
        arguments += args.size();
    }
    // The generated lines reach every pattern often.
    EXPECT_GT(declarations, 100u);
    // Without these floors the comparison could pass on lines that no pattern ever matches.
    EXPECT_GT(quotes, 100u);
    EXPECT_GT(arguments, 100u);
}

TEST(ApidocsScanner, DocumentationAbove) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> items;  // name, doc
    };
    // The walk goes upwards from the item. Blank lines and #[ attributes are passed over until the
    // first /// line is kept; after that any line that is not /// ends it. In the first case "///
    // indented" loses the marker and one space, leaving three, a bare "///" gives an empty line,
    // and "////" leaves "/". In the case of item i, the #[x] above "/// b" ends the walk before
    // "/// a" is reached.
    const Case cases[] = {
        {"attached across blanks and attributes",
         "/// Line one.\n///    indented\n///\n////\n\n#[derive(Debug)]\n  #[repr(C)]\npub struct A;\n",
         {{"A", "Line one.\n   indented\n\n/"}}},
        {"only the lower block", "/// upper\n\n/// lower\npub fn f() {}\n", {{"f", "lower"}}},
        {"inner docs end the walk", "//! crate docs\npub fn g() {}\n", {{"g", ""}}},
        {"inner attribute ends the walk", "/// kept\n#![allow(x)]\npub fn h() {}\n", {{"h", ""}}},
        {"a blank line after a kept one ends the walk", "/// a\n\n#[x]\n/// b\n#[y]\n\npub fn i() {}\n",
         {{"i", "b"}}},
        {"code ends the walk", "/// doc\nlet x = 1;\npub fn j() {}\n", {{"j", ""}}},
        {"first line of the file", "pub enum First {}\n/// next\npub type T = u8;", {{"First", ""}, {"T", "next"}}},
        {"CRLF and indented docs", "    /// spaced  \r\n    pub fn k() {}\r\n", {{"k", "spaced"}}},
        {"items inside blocks", "impl A {\n    /// new\n    pub fn new() -> Self {}\n}\n", {{"new", "new"}}},
    };
    for (const auto& c : cases) {
        auto scanned = scan_text(c.text);  // holds the texts the entries view
        const auto& entries = scanned.entries;
        // Must be fatal: the loop below indexes the expected items by the number of entries.
        ASSERT_EQ(entries.size(), c.items.size()) << c.name;
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].name, c.items[i].first) << c.name;
            EXPECT_EQ(entries[i].doc, c.items[i].second) << c.name;
        }
    }
    auto head = scan_text("// head\n\n  pub struct Point<T> {  \n");
    const auto& lines = head.entries;
    ASSERT_EQ(lines.size(), 1u);
    // Lines count from 1, and the signature is the whole line with the white space trimmed from
    // both ends.
    EXPECT_EQ(lines[0].line, 3u);
    EXPECT_EQ(lines[0].signature, "pub struct Point<T> {");
    auto scanned = scan_text("pub fn a() {}\nxx pub\n\n\npub fn b() {}\npub fn c() {}");
    const auto& numbered = scanned.entries;
    ASSERT_EQ(numbered.size(), 3u);
    EXPECT_EQ(numbered[1].line, 5u);
    EXPECT_EQ(numbered[2].line, 6u);
}

TEST(ApidocsScanner, LongTextsAgreeWithALineByLineReading) {
    // Lines of every kind in random order, long enough that items fall on
    // every offset of the block-wise search; checked against a plain reading
    // line by line.
    static const char* kinds[] = {"pub fn f{}()", "    pub struct S{} {", "pub(crate) fn g()", "/// doc {}",
                                  "///", "#[derive(Debug)]", "", "  ", "let pub_x = 1;", "x pub fn no()",
                                  "\tpub const C{}: u8 = 0;", "pub\xC2\xA0trait T{}", "caf\xC3\xA9 pub fn n()",
                                  "// pub fn c()", "}", "pub enum E{} { A }\r"};
    std::mt19937 rng(7);
    std::string text;
    for (int i = 0; i < 5000; ++i) {
        std::string line = kinds[rng() % std::size(kinds)];
        // Puts the line's index into the name, so an entry matched to the wrong line shows up as a
        // wrong name.
        if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, std::to_string(i));
        text += line;
        // Every line but the last gets a newline; for the last one the generator decides.
        if (i + 1 < 5000 || rng() % 2) text += '\n';
    }
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        // The carriage return is dropped only as part of a line ending, so one at the very end of
        // a text without a final newline stays in the line.
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // For a last line without a newline end is text.size(), so start passes the size and the
        // loop stops.
        start = end + 1;
    }
    auto scanned = scan_text(text);
    // Index of the entry expected next: entries must come in line order, one for each line the
    // matcher accepts.
    size_t next = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        auto decl = match_declaration(lines[i]);
        if (!decl) continue;
        std::vector<std::string> kept;
        // Tests k before lowering it, so the walk runs from line i - 1 down to 0, and not at all
        // for the first line, without the unsigned index wrapping.
        for (size_t k = i; k-- > 0;) {
            std::string_view t = text::trim(lines[k]);
            if (t.starts_with("///")) {
                t.remove_prefix(3);
                if (t.starts_with(' ')) t.remove_prefix(1);
                kept.emplace_back(t);
            } else if (!(t.empty() || t.starts_with("#[")) || !kept.empty()) {
                // Reached at code or an ordinary comment, and also at a blank line or an attribute
                // once a doc line has been kept.
                break;
            }
        }
        std::string doc;
        // The lines were gathered from the bottom up, so they are joined in reverse, with a
        // newline before each but the first.
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) doc += (it == kept.rbegin() ? "" : "\n") + *it;
        ASSERT_LT(next, scanned.entries.size()) << "line " << i + 1;
        const auto& e = scanned.entries[next++];
        EXPECT_EQ(e.line, i + 1);
        EXPECT_EQ(e.name, decl->name);
        EXPECT_EQ(e.kind, decl->kind);
        EXPECT_EQ(e.signature, text::trim(lines[i]));
        EXPECT_EQ(e.doc, doc) << "line " << i + 1;
    }
    // Catches surplus entries, which the loop cannot see because it only looks for the ones it
    // expects.
    EXPECT_EQ(next, scanned.entries.size());
    // Five of the 16 kinds of line are items, so about 5000 * 5 / 16 = 1562 entries are likely.
    EXPECT_GT(next, 1000u);
}

TEST(ApidocsScanner, ModuleNames) {
    // A trailing "mod" or "lib" gives way to its directory, but only one such part goes:
    // x/lib/mod.rs keeps its lib. At the top of the tree there is no directory to stand in, so
    // lib.rs stays kernel/lib.
    const std::pair<const char*, const char*> kernel[] = {
        {"audio/mod.rs", "kernel/audio"}, {"scene/graph.rs", "kernel/scene/graph"}, {"lib.rs", "kernel/lib"},
        {"mod.rs", "kernel/mod"},         {"a.b.rs", "kernel/a.b"},                {"x/lib/mod.rs", "kernel/x/lib"},
    };
    for (const auto& [file, name] : kernel) EXPECT_EQ(module_name("kernel", file), name) << file;
    EXPECT_EQ(module_name("sdk", "net/lib.rs"), "sdk/net");
    // The lone byte E9 is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(module_name("sdk", "caf\xE9.rs"), "sdk/caf\xEF\xBF\xBD");
}

TEST(ApidocsScanner, WorkspaceTrees) {
    fs::path root = temp_dir("apidocs_scan");
    put(root / "kernel/src/audio.rs", "pub struct Late;\n");
    put(root / "kernel/src/audio/mod.rs", "/// Audio.\npub struct Early;\n");
    put(root / "kernel/src/a-b.rs", "pub fn dash() {}\n");
    put(root / "kernel/src/a/z.rs", "pub fn nested() {}\n");
    // The extension must be exactly "rs" in lower case, so neither this file nor old.rs.bak is
    // expected below.
    put(root / "kernel/src/UPPER.RS", "pub fn upper() {}\n");
    put(root / "kernel/src/old.rs.bak", "pub fn old() {}\n");
    // A file without public items yields no module at all, not an empty one.
    put(root / "kernel/src/none.rs", "fn private() {}\n");
    // A lone E9 byte makes the content invalid UTF-8, and the file is expected to be left out
    // although its line starts like an item.
    put(root / "kernel/src/latin1.rs", "pub fn caf\xE9() {}\n");
    put(root / "kernel/src/dir.rs/inner.rs", "pub fn inner() {}\n");
    put(root / "sdk/kq_sdk/src/lib.rs", "pub trait Plugin {}\n");
    // A link back up the tree is not walked again.
    fs::create_directory_symlink("..", root / "kernel/src/a/up");
    auto modules = GuideScanner(root).scan_all();
    std::vector<std::string> names, paths;
    for (const auto& m : modules) {
        names.push_back(m.name);
        paths.push_back(m.path.lexically_relative(root).string());
    }
    // Modules are ordered by the bytes of their names: '-' sorts before '/', so a-b comes before
    // a/z. The two files named kernel/audio tie, and audio/mod.rs goes first because the directory
    // "audio" sorts before "audio.rs".
    EXPECT_EQ(names, (std::vector<std::string>{"kernel/a-b", "kernel/a/z", "kernel/audio", "kernel/audio",
                                               "kernel/dir.rs/inner", "sdk/lib"}));
    EXPECT_EQ(paths, (std::vector<std::string>{"kernel/src/a-b.rs", "kernel/src/a/z.rs", "kernel/src/audio/mod.rs",
                                               "kernel/src/audio.rs", "kernel/src/dir.rs/inner.rs",
                                               "sdk/kq_sdk/src/lib.rs"}));
    EXPECT_EQ(modules[2].path, root / "kernel/src/audio/mod.rs");
    EXPECT_EQ(modules[2].entries.at(0).doc, "Audio.");
    // A missing workspace gives an empty result, not an error.
    EXPECT_TRUE(GuideScanner(root / "nowhere").scan_all().empty());
    fs::remove_all(root);
}

// The source files the walk finds, as "path => module" lines in walk order,
// against a depth-first walk of each tree with support's walker: the
// directories are listed side by side, and the order, the links followed,
// the loops left and the files kept must be those of the walk one directory
// after another.
TEST(ApidocsScanner, SideBySideWalkAgreesWithTheWalker) {
    fs::path root = temp_dir("apidocs_walk");
    put(root / "Cargo.toml", "[workspace]\n");
    const fs::path kernel = root / "kernel/src";
    // Many directories, a few levels deep, and one directory whose listing
    // takes several reads.
    for (int a = 0; a < 12; ++a)
        for (int b = 0; b < 5; ++b) put(kernel / ("m" + std::to_string(a)) / ("s" + std::to_string(b)) / "f.rs", "x");
    for (int i = 0; i < 3000; ++i) put(kernel / "wide" / ("file_with_a_long_name_" + std::to_string(i) + ".rs"), "x");
    // Names whose bytes sort differently as signed and unsigned characters,
    // and names on either side of the separator in byte order.
    put(kernel / "\xC3\xA9t\xC3\xA9.rs", "x");
    put(kernel / "zeta.rs", "x");
    put(kernel / "a-b.rs", "x");
    put(kernel / "a/z.rs", "x");
    put(kernel / "a.rs", "x");
    put(kernel / "dir.rs/inner.rs", "x");
    put(kernel / "notes.txt", "x");
    // Links: to a directory elsewhere (walked under the first link's name
    // in walk order, once however often it is linked), back up the tree (a
    // loop, left alone), to a file, and to nothing; a FIFO with a source
    // file's name.
    put(root / "elsewhere/shared.rs", "x");
    put(root / "elsewhere/sub/deeper.rs", "x");
    fs::create_directory_symlink(root / "elsewhere", kernel / "m3/linked");
    fs::create_directory_symlink(root / "elsewhere", kernel / "m7/s2/again");
    fs::create_directory_symlink(root / "elsewhere/sub", kernel / "m1/sub-first");
    // A link to a directory of the tree that comes before the directory
    // itself in walk order: the files are listed below the link.
    fs::create_directory_symlink(kernel / "m9", kernel / "m0/to-m9");
    // A relative target is resolved from the link's own directory, so from m5/s1 this leads back
    // to kernel/src.
    fs::create_directory_symlink("../..", kernel / "m5/s1/up");
    fs::create_directory_symlink(kernel, kernel / "m5/top");
    fs::create_symlink(kernel / "zeta.rs", kernel / "m1/alias.rs");
    fs::create_symlink(root / "missing.rs", kernel / "m2/dangling.rs");
    ASSERT_EQ(::mkfifo((kernel / "m4/pipe.rs").c_str(), 0644), 0);
    put(root / "sdk/kq_sdk/src/lib.rs", "x");
    // The expected list is built by a separate walk for each tree, so having met m0 under kernel
    // does not keep it out of the sdk tree.
    fs::create_directory_symlink(kernel / "m0", root / "sdk/kq_sdk/src/from_kernel");

    std::vector<std::string> expected;
    for (const auto& tree : kSourceTrees) {
        support::WalkOptions options;
        options.follow_links = true;
        auto entries = support::walk_all(root / tree.relative, options);
        ASSERT_TRUE(entries.ok());
        for (const auto& e : *entries) {
            const std::string name = e.path.filename().string();
            const size_t dot = name.rfind('.');
            // A dot in first place starts a hidden name and not an extension, so a file called
            // just ".rs" would not count. The text after the last dot decides, which rules out
            // notes.txt.
            if (e.type == support::WalkType::Directory || dot == std::string::npos || dot == 0 ||
                name.substr(dot + 1) != "rs")
                continue;
            expected.push_back(e.path.string() + " => " + module_name(tree.group, e.relative.string()));
        }
    }
    // The listing side by side meets each directory along whichever path
    // a thread reaches first; the result must not depend on it.
    for (int round = 0; round < 5; ++round) {
        SourceList list = collect_source_files(root);
        std::vector<std::string> found;
        for (size_t i = 0; i < list.files.size(); ++i) {
            const auto& f = list.files[i];
            EXPECT_EQ(f.walk_index, i);
            // Reads one byte past the view on purpose: the path has to be followed by a NUL, so
            // that it can be handed to calls that take a C string.
            EXPECT_EQ(f.path.data()[f.path.size()], '\0');
            found.push_back(std::string(f.path) + " => " + std::string(f.module));
        }
        ASSERT_EQ(found, expected);
    }
    // The m directories hold 12 * 5 = 60 files and "wide" holds 3000, so passing 3060 needs some
    // of the single files and links as well.
    EXPECT_GT(expected.size(), 3060u);
    // Counts in the expected list, which the rounds above have shown to equal the collected one,
    // so the checks below hold for both.
    auto listed = [&](const std::string& below, const std::string& module) {
        return std::count(expected.begin(), expected.end(), (kernel / below).string() + " => " + module);
    };
    EXPECT_EQ(listed("m3/linked/shared.rs", "kernel/m3/linked/shared"), 1);
    EXPECT_EQ(listed("m1/sub-first/deeper.rs", "kernel/m1/sub-first/deeper"), 1);
    EXPECT_EQ(listed("m0/to-m9/s0/f.rs", "kernel/m0/to-m9/s0/f"), 1);
    // Zero because an earlier path took the directory: m3/linked precedes m7/s2/again,
    // m1/sub-first precedes m3/linked/sub, and m0/to-m9 precedes m9.
    EXPECT_EQ(listed("m7/s2/again/shared.rs", "kernel/m7/s2/again/shared"), 0);
    EXPECT_EQ(listed("m3/linked/sub/deeper.rs", "kernel/m3/linked/sub/deeper"), 0);
    EXPECT_EQ(listed("m9/s0/f.rs", "kernel/m9/s0/f"), 0);
    fs::remove_all(root);
}

// A chain of directories, each holding a source file and two links to the
// next: no loop, but the paths to the last level double at every level.
// Each directory is listed once, below the first link.
TEST(ApidocsScanner, DirectoriesLinkedTwiceAreListedOnce) {
    fs::path root = temp_dir("apidocs_chain");
    // Two links on each of 12 levels make 2^12 = 4096 paths to the last directory, while only 13
    // files should be listed.
    constexpr int kLevels = 12;
    for (int i = 0; i <= kLevels; ++i) put(root / "levels" / std::to_string(i) / "lvl.rs", "pub fn f() {}\n");
    for (int i = 0; i < kLevels; ++i)
        for (const char* link : {"a", "b"})
            fs::create_directory_symlink("../" + std::to_string(i + 1), root / "levels" / std::to_string(i) / link);
    fs::create_directories(root / "kernel");
    fs::create_directory_symlink(root / "levels/0", root / "kernel/src");

    std::vector<std::string> expected;
    std::string below;
    for (int i = 0; i <= kLevels; ++i) {
        expected.push_back((root / "kernel/src" / below / "lvl.rs").string() + " => kernel/" + below + "lvl");
        below += "a/";
    }
    // "a" comes before "lvl.rs": the deepest level first.
    std::reverse(expected.begin(), expected.end());
    for (int round = 0; round < 3; ++round) {
        SourceList list = collect_source_files(root);
        std::vector<std::string> found;
        for (const auto& f : list.files) found.push_back(std::string(f.path) + " => " + std::string(f.module));
        ASSERT_EQ(found, expected);
    }
    fs::remove_all(root);
}

TEST(ApidocsEvents, PatternsAndGrouping) {
    std::vector<EventKind> found;
    scan_event_text(
        "let a = \"audio:play\"; let b = \"audio:play now\"; audio:stop\n"    // 1
        "let n = \"nav:find_path\"; event_kind(\"nav:find_path\")\n"           // 2
        "kernel_event_kind(\"nav:k\") my_event_kind(\"nav:m\") event_kind: \"nav:f\"\n"  // 3
        "event_kind(\"Nav Mesh:Find Path!\") event_kind(\"a:b:c\") event_kind(\"noColon\")\n"  // 4
        "event_kind(\":x\") event_kind(\"x:\") \"UI:Click\"\n"                 // 5
        "// \"io:print\" in a comment\n"                                       // 6
        "/// \"io:doc\" in documentation\n"                                   // 7
        "call(); // \"io:trailing\"\r\n"                                       // 8
        "\"ui:one\" \"ui:two\"\n",                                              // 9
        "kernel/src/a.rs", found);
    std::vector<std::string> kinds;
    for (const auto& k : found) kinds.push_back(k.kind + "@" + std::to_string(k.line));
    EXPECT_EQ(kinds, (std::vector<std::string>{"audio:play@1", "nav:find_path@2", "nav:k@3", "nav:m@3", "nav:f@3",
                                               "Nav Mesh:Find Path!@4", "a:b:c@4", ":x@5", "x:@5", "io:doc@7",
                                               "io:trailing@8", "ui:one@9", "ui:two@9"}));
    EXPECT_EQ(found[5].namespace_, "Nav Mesh");
    EXPECT_EQ(found[5].name, "Find Path!");
    // The first colon splits the kind, so later ones stay in the name; either side may be empty,
    // as ":x" and "x:" show.
    EXPECT_EQ(found[6].namespace_, "a");
    EXPECT_EQ(found[6].name, "b:c");
    EXPECT_EQ(found[7].namespace_, "");
    EXPECT_EQ(found[8].name, "");

    // Each kind once, at the first file (by path) and its lowest line.
    std::vector<EventKind> spread;
    scan_event_text("\n\nx(\"audio:play\")\n", "kernel/src/b.rs", spread);
    scan_event_text(std::string(39, '\n') + "\"audio:play\" \"audio:mute\"\n", "kernel/src/a.rs", spread);
    scan_event_text(std::string(50, '\n') + "\"audio:play\"\n", "kernel/src/a.rs", spread);
    auto map = group_event_kinds(spread);
    ASSERT_EQ(map.size(), 1u);
    const auto& audio = map.at("audio");
    ASSERT_EQ(audio.size(), 2u);
    // Within a namespace the list is sorted by kind, so mute comes before play although it was
    // found later.
    EXPECT_EQ(audio[0].kind, "audio:mute");
    EXPECT_EQ(audio[1].kind, "audio:play");
    EXPECT_EQ(audio[1].file, "kernel/src/a.rs");
    EXPECT_EQ(audio[1].line, 40u);
}

TEST(ApidocsEvents, WorkspaceScan) {
    fs::path root = temp_dir("apidocs_events");
    put(root / "kernel/src/a.rs", "emit(\"audio:play\");\n");
    put(root / "sdk/kq_sdk/src/lib.rs", "emit(\"io:print\"); let k = event_kind(\"custom:thing\");\n");
    // FF never occurs in UTF-8, and the whole file is dropped for it: the well-formed audio:never
    // on its second line must not appear, which leaves audio with one entry.
    put(root / "kernel/src/bad.rs", "emit(\"audio:\xFF\");\n\"audio:never\"\n");
    DivIrarScanner scanner(root);
    auto map = scanner.scan_all();
    std::vector<std::string> keys;
    for (const auto& [ns, list] : map) keys.push_back(ns);
    EXPECT_EQ(keys, (std::vector<std::string>{"audio", "custom", "io"}));
    EXPECT_EQ(map.at("audio").size(), 1u);
    EXPECT_EQ(scanner.scan_namespace("io").at(0).file, root / "sdk/kq_sdk/src/lib.rs");
    // Namespaces are looked up with their case, and an unknown one gives an empty list.
    EXPECT_TRUE(scanner.scan_namespace("Audio").empty());
    fs::remove_all(root);
}
