/*
 * Starts the built kq-apidocs program as a child process in throwaway workspaces and checks its
 * exit status, both output streams and the files it leaves. The fixture gives each test a small
 * tree from make_workspace, whose 3 modules, 5 items and 3 events are repeated in the literals
 * below, so a change to that tree has to be carried over here. Tests that need another shape build
 * a tree of their own and remove it. The later tests run the same command under changed conditions
 * (one processor or all, a failing system call, a memory measurement) and hold the result against
 * an undisturbed run or a bound.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <map>
#include <random>

#include "helpers.hpp"
#include "tests/common/fault_inject.hpp"
#include "tests/common/peak_memory.hpp"

using namespace kq_apidocs_test;

namespace {

// Compared byte for byte with standard error. The three escapes are the UTF-8 bytes of a dash; the
// space after them matters, since a hexadecimal escape takes in every hexadecimal digit that
// follows it.
const std::string kUsage =
    "kq-apidocs \xE2\x80\x94 API documentation generator for Zandrel\n"
    "\n"
    "Usage:\n"
    "  kq-apidocs generate [--out <dir>]     Scan source, write markdown + HTML docs\n"
    "  kq-apidocs serve [--port <port>]       Serve generated docs via HTTP (default: 4242)\n"
    "  kq-apidocs list                        List all discovered public APIs\n"
    "  kq-apidocs events [--namespace <ns>]   List all event kinds from source\n"
    "\n"
    "Options:\n"
    "  --out <dir>         Output directory (default: apidocs/)\n"
    "  --port <port>       Server port (default: 4242)\n"
    "  --namespace <ns>    Filter events by namespace\n"
    "  --help, -h          Show this help\n";

// Each test has its own fixture object and so its own tree. Output directories given relative to
// root_ land inside it and go with it in TearDown; trees made with temp_dir in a test body are
// removed there.
class KqApidocs : public ::testing::Test {
protected:
    void SetUp() override { root_ = make_workspace("apidocs_cli"); }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

}  // namespace

// Running with no command is a mistake (status 1) and asking for help is not (status 0), yet both
// write the same text to standard error and leave standard output empty for scripts that read it.
TEST_F(KqApidocs, UsageAndCommands) {
    auto none = run_apidocs(root_, {});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, kUsage);
    EXPECT_EQ(none.out, "");
    // The extra word shows that help is decided by the first argument alone: what follows is not
    // reported as unknown.
    for (const char* word : {"help", "--help", "-h"}) {
        auto r = run_apidocs(root_, {word, "ignored"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, kUsage);
    }
    // Command words are matched exactly: another case or a leading "--" makes an unknown command,
    // and the message repeats the word as it was typed.
    for (const char* word : {"frobnicate", "LIST", "--list"}) {
        auto r = run_apidocs(root_, {word});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Error: Unknown command: ") + word + ". Run `kq-apidocs --help` for usage.\n");
        EXPECT_EQ(r.out, "");
    }
}

// Both listing commands against the small fixture, then against a workspace with nothing to list.
TEST_F(KqApidocs, ListAndEvents) {
    // Started three directories below the root, so the command has to climb to the Cargo.toml that
    // holds the marker before it can scan.
    auto list = run_apidocs(root_ / "kernel/src/audio", {"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    // The dashes are as long as the heading: "kernel/audio" is 12 characters and " (3 items)" 10,
    // hence 22. Mixer shows its doc; the first doc line of play is empty, so nothing follows its
    // dash; NodeId has no doc and gets no dash at all. The doc of LIMIT is 56 times "x", a
    // two-byte character and "yyyy": it is shortened before that character, never in the middle of
    // its bytes.
    EXPECT_EQ(list.out,
              "\nkernel/audio (3 items)\n" + std::string(22, '-') +
                  "\n"
                  "  struct Mixer  \xE2\x80\x94 Plays sounds.\n"
                  "  fn     play  \xE2\x80\x94 \n"
                  "  const  LIMIT  \xE2\x80\x94 " + std::string(56, 'x') + "...\n"
                  "\nkernel/scene/graph (1 items)\n" + std::string(28, '-') +
                  "\n"
                  "  type   NodeId\n"
                  "\nsdk/lib (1 items)\n" + std::string(17, '-') +
                  "\n"
                  "  trait  Plugin\n"
                  "\n3 modules, 5 items total\n");

    // Both emit and event_kind calls count as sources of events. The "io:hidden" string in the SDK
    // file stands in a comment and must not raise the io count to 2.
    auto events = run_apidocs(root_, {"events"});
    EXPECT_EQ(events.status, 0);
    EXPECT_EQ(events.out,
              "3 event namespaces, 3 events total:\n\n"
              "audio/ (1 events)\n  audio:play\n\n"
              "io/ (1 events)\n  io:print\n\n"
              "scene/ (1 events)\n  scene:spawn\n\n");
    // With a namespace given, each kind also names its file and line; the emit call is on the
    // third line of the SDK fixture file.
    auto io = run_apidocs(root_, {"events", "--namespace", "io"});
    EXPECT_EQ(io.out, "1 events in namespace 'io':\n  io:print (" + (root_ / "sdk/kq_sdk/src/lib.rs").string() + ":3)\n");
    // A namespace without events is an answer, not an error: the status stays 0 and the text goes
    // to standard output.
    auto nosuch = run_apidocs(root_, {"events", "--namespace", "nosuch"});
    EXPECT_EQ(nosuch.status, 0);
    EXPECT_EQ(nosuch.out, "No events found in namespace 'nosuch'.\n");
    // An option name that is the last argument has no value.
    EXPECT_EQ(run_apidocs(root_, {"events", "--namespace"}).out, events.out);

    // A root without any source directory: the missing trees are no error, and each command prints
    // a sentence instead of an empty list with zero totals.
    fs::path bare = temp_dir("apidocs_bare");
    put(bare / "Cargo.toml", "[workspace]\n");
    EXPECT_EQ(run_apidocs(bare, {"list"}).out, "No public API items found.\n");
    EXPECT_EQ(run_apidocs(bare, {"events"}).out, "No event kinds found in source.\n");
    fs::remove_all(bare);
}

// Directories linked twice at every level of a deep chain: the paths
// double at every level, but each directory is listed once, so the run
// ends at once with each module once.
TEST_F(KqApidocs, ListOverDirectoriesLinkedTwiceEndsWithEachModuleOnce) {
    // With two links per level there are 2 to the power 25, about 33 million, paths to the deepest
    // directory, but only 26 directories (levels 0 to 25). A walk that follows paths instead of
    // remembering directories cannot finish in time.
    constexpr int kLevels = 25;
    // The fixture's own kernel tree makes way for a kernel/src that is itself a link. The sdk tree
    // stays and supplies the one module outside the chain.
    fs::remove_all(root_ / "kernel");
    for (int i = 0; i <= kLevels; ++i)
        put(root_ / "levels" / std::to_string(i) / "lvl.rs", "pub fn level" + std::to_string(i) + "() {}\n");
    // A relative link target is resolved from the directory holding the link, so levels/3/a with
    // target "../4" leads to levels/4. The last level gets no links, which ends the chain.
    for (int i = 0; i < kLevels; ++i)
        for (const char* link : {"a", "b"})
            fs::create_directory_symlink("../" + std::to_string(i + 1), root_ / "levels" / std::to_string(i) / link);
    // Only the parent is created here; kernel/src must not exist yet, or making the link of that
    // name would fail.
    fs::create_directories(root_ / "kernel");
    fs::create_directory_symlink(root_ / "levels/0", root_ / "kernel/src");

    // Module names sort as "kernel/a/lvl" before "kernel/lvl": the deepest level first.
    std::string expected;
    // Each level is expected under the path that takes "a" at every step, the first of its many
    // paths in sorted order: level 2 is "kernel/a/a/lvl". The dashes cover the name and the 10
    // characters of " (1 items)".
    for (int i = kLevels; i >= 0; --i) {
        std::string name = "kernel/";
        for (int k = 0; k < i; ++k) name += "a/";
        name += "lvl";
        expected += "\n" + name + " (1 items)\n" + std::string(name.size() + 10, '-') + "\n  fn     level" +
                    std::to_string(i) + "\n";
    }
    // 26 levels and sdk/lib make 27 modules with one item each.
    expected += "\nsdk/lib (1 items)\n-----------------\n  trait  Plugin\n\n27 modules, 27 items total\n";
    // Spawned directly and not through run_apidocs, which sets no limits. With a time limit and a
    // cap on the captured output, a walk that repeats directories fails this test instead of
    // hanging the suite or filling memory.
    support::SpawnOptions opts;
    opts.cwd = root_;
    opts.out = opts.err = support::Stdio::Pipe;
    auto r = support::run_capture_for({kApidocsBinary, "list"}, opts, std::chrono::seconds(60), {}, 1 << 20);
    // These three stop the test at once: the result may only be read when the run started, and
    // comparing the text of a run that was cut short would bury the real cause.
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->timed_out) << "the walk never ends";
    ASSERT_FALSE(r->output_truncated) << "modules are listed again and again";
    EXPECT_EQ(r->status.code, 0) << r->err;
    EXPECT_EQ(r->out, expected);
}

// Every command that scans needs the marker and fails in the same way without it.
TEST_F(KqApidocs, WorkspaceRoot) {
    fs::path outside = temp_dir("apidocs_outside");
    // Neither file counts as the root: the outer one has no "[workspace]" text, and in the inner
    // one a byte that is not valid UTF-8 stands before the closing bracket. The inner file is met
    // first, and the result shows that it is neither accepted nor reported as a separate error.
    put(outside / "Cargo.toml", "[package]\nname = \"no marker\"\n");
    put(outside / "sub/Cargo.toml", "[workspace\xFF]\n");
    for (const char* command : {"generate", "list", "events"}) {
        auto r = run_apidocs(outside / "sub", {command});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Could not find workspace root (Cargo.toml with [workspace])\n");
    }
    fs::remove_all(outside);
}

// One successful run with its page set, then two failures at different stages to show how far the
// work gets before it stops.
TEST_F(KqApidocs, Generate) {
    // Started in kernel, so the scan climbs to the root while the relative output path stays under
    // kernel. Of two --out options the first wins. The path is printed as given with a "/" added,
    // which is why the message ends in two slashes.
    auto r = run_apidocs(root_ / "kernel", {"generate", "--out", "docs/ref/", "--out", "ignored"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Scanning source from: " + root_.string() +
                         "\nGenerated docs in docs/ref//\n"
                         "  3 modules, 5 API items, 3 event namespaces, 3 events\n"
                         "  index.html \xE2\x80\x94 browsable HTML docs\n"
                         "  index.md   \xE2\x80\x94 markdown index\n");
    // The output directory is relative to where the command runs.
    for (const char* page : {"index.md", "index.html", "kernel/audio.md", "kernel/scene_graph.md", "sdk/lib.md",
                             "events/audio.md", "events/io.md", "events/scene.md"})
        EXPECT_TRUE(fs::is_regular_file(root_ / "kernel/docs/ref" / page)) << page;
    EXPECT_FALSE(fs::exists(root_ / "ignored"));

    // The output path names a regular file, so making the first subdirectory fails. By then the
    // scanning line is already on standard output, but no "Generated docs" summary may follow it.
    put(root_ / "plain", "x");
    auto failed = run_apidocs(root_, {"generate", "--out", "plain"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "Error: Failed to create plain/kernel: Not a directory (os error 20)\n");
    EXPECT_EQ(failed.out, "Scanning source from: " + root_.string() + "\n");

    // A failed Markdown write stops before the HTML page.
    fs::create_directories(root_ / "blocked/index.md");
    // The directory named index.md blocks just that page. Module pages are written before the
    // index and so remain, as the last check shows.
    auto blocked = run_apidocs(root_, {"generate", "--out", "blocked"});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.err, "Error: Failed to write blocked/index.md: Is a directory (os error 21)\n");
    EXPECT_FALSE(fs::exists(root_ / "blocked/index.html"));
    EXPECT_TRUE(fs::exists(root_ / "blocked/kernel/audio.md"));
}

// Arguments that fail before serve starts listening, so none of these runs has to be stopped.
TEST_F(KqApidocs, ServeArguments) {
    // One example for each way to be invalid: above the 65535 a port can hold, negative, not a
    // number, empty, a sign without digits, and a value too large even for 64 bits.
    for (const char* port : {"70000", "-1", "abc", "", "+", "99999999999999999999"}) {
        auto r = run_apidocs(root_, {"serve", "--out", "nowhere", "--port", port});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Error: Invalid port: ") + port + "\n");
        EXPECT_EQ(r.out, "");
    }
    // The port is checked before the output directory; serve needs no workspace.
    fs::path elsewhere = temp_dir("apidocs_serve_args");
    // Port 0 passes the port check, so the complaint is about the pages. The default directory
    // appears as "apidocs", without the slash shown in the usage text.
    auto missing = run_apidocs(elsewhere, {"serve", "--port", "0"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: No index.html found in apidocs. Run `kq-apidocs generate` first.\n");
    // A plus sign before digits is accepted, unlike the bare "+" above.
    auto other = run_apidocs(elsewhere, {"serve", "--out", "x", "--port", "+0"});
    EXPECT_EQ(other.err, "Error: No index.html found in x. Run `kq-apidocs generate` first.\n");
    fs::remove_all(elsewhere);
}

namespace {

// A workspace of a few hundred files whose modules and events only come out
// in the right order when the files are put back in order after a scan on
// several threads: module names that sort apart from their paths, one name
// from two files, kinds met in many files, files of very different sizes,
// a file that is not UTF-8 and one with Windows line ends.
fs::path make_busy_workspace(const std::string& tag) {
    // The caller removes the tree. Files go in by index order, which is not the order of their
    // paths or module names.
    fs::path root = temp_dir(tag);
    put(root / "Cargo.toml", "[workspace]\n");
    // A fixed seed repeats the same draws in every run of the test, so a difference between two
    // scans can be reproduced.
    std::mt19937 rng(2024);
    const char* kinds[] = {"struct", "enum", "fn", "type", "const", "trait"};
    const char* spaces[] = {"audio", "render", "scene", "ui", "ai"};
    // Each line is drawn from five forms. Names come from small ranges (50 item numbers, five
    // namespaces with 40 kinds each), so the same event turns up in many files, and which file is
    // reported for it depends on the order in which results are merged.
    auto file_text = [&](size_t n, size_t lines) {
        std::string text;
        for (size_t l = 0; l < lines; ++l) {
            switch (rng() % 5) {
                case 0: text += "/// Doc " + std::to_string(n) + "." + std::to_string(l) + " \xC3\xA9\n"; break;
                case 1:
                    text += "pub " + std::string(kinds[rng() % 6]) + " Item" + std::to_string(rng() % 50) + " {}\n";
                    break;
                case 2:
                    text += "emit(\"" + std::string(spaces[rng() % 5]) + ":k" + std::to_string(rng() % 40) + "\");\n";
                    break;
                case 3: text += "event_kind(\"x" + std::to_string(rng() % 9) + ":y\");\n"; break;
                default: text += "fn private() {}\n";
            }
        }
        return text;
    };
    // File 7 becomes kernel/src/m7/s3/f7.rs and file 9 becomes sdk/kq_sdk/src/m9/f9.rs: every
    // fifth file goes to the SDK, every third has no "s" directory.
    for (size_t i = 0; i < 400; ++i) {
        const std::string tree = i % 5 == 4 ? "sdk/kq_sdk/src/" : "kernel/src/";
        const std::string dir = "m" + std::to_string(i % 13) + (i % 3 ? "/s" + std::to_string(i % 4) + "/" : "/");
        // Every fiftieth file has 3000 lines and the rest 5 to 64, so workers finish in an order
        // unlike the one they started in.
        put(root / (tree + dir + "f" + std::to_string(i) + ".rs"), file_text(i, i % 50 == 0 ? 3000 : 5 + rng() % 60));
    }
    // Both audio.rs and audio/mod.rs give the module name kernel/audio. Their items have different
    // names so that the order of the two modules can be told from the list.
    put(root / "kernel/src/audio.rs", "pub struct Late;\nemit(\"audio:k1\");\n");
    put(root / "kernel/src/audio/mod.rs", "pub struct Early;\nemit(\"audio:k1\");\n");
    // As names, "kernel/a-b" sorts before "kernel/a/z" because "-" is a smaller byte than "/"; in
    // a walk by directory entry, "a" comes before "a-b.rs".
    put(root / "kernel/src/a-b.rs", "pub fn dash() {}\n");
    put(root / "kernel/src/a/z.rs", "pub fn nested() {}\n");
    // The first line is valid on its own, and so is the emit call. The stray byte at the end is
    // what tells whether a file is dropped whole or in part.
    put(root / "kernel/src/bad.rs", "pub fn bad() {}\nemit(\"audio:only_here\"); \xFF\n");
    put(root / "kernel/src/crlf.rs", "/// Doc.\r\npub fn crlf() {}\r\nemit(\"ui:crlf\");\r\n");
    return root;
}

// The files below `dir` with their contents.
std::map<std::string, std::string> tree_contents(const fs::path& dir) {
    // Directory iteration has no fixed order. The map sorts by relative name, so two trees compare
    // with == and are walked alike.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().lexically_relative(dir).string()] = slurp(e.path());
    return files;
}

// Runs the program's commands with the process's CPU set limited to `cpus`
// processors (the program takes one worker per processor it may use).
std::vector<std::string> all_outputs(const fs::path& root, const fs::path& out, int cpus) {
    // The mask is set on this thread because a child process inherits it. It is saved first and
    // put back after the runs, or later runs would stay limited too. With cpus at 0 the mask is
    // left alone.
    cpu_set_t saved, one;
    EXPECT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    if (cpus > 0) {
        CPU_ZERO(&one);
        // Takes the first processors this process may already use. Processor 0 need not be among
        // them, for instance in a container, and a mask holding no permitted processor is refused.
        for (int c = 0, set = 0; c < CPU_SETSIZE && set < cpus; ++c)
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &one);
                ++set;
            }
        EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    }
    // The order is part of the result: entries 0 to 3 are the outputs of list, events, events for
    // audio and generate, and after them comes one entry per written file. The test below uses
    // these positions.
    std::vector<std::string> outputs;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"events"}, {"events", "--namespace", "audio"},
          {"generate", "--out", out.string()}}) {
        auto r = run_apidocs(root, args);
        EXPECT_EQ(r.status, 0) << r.err;
        outputs.push_back(r.out);
    }
    ::sched_setaffinity(0, sizeof saved, &saved);
    for (const auto& [name, text] : tree_contents(out)) outputs.push_back(name + "\n" + text);
    return outputs;
}

}  // namespace

// One worker gives a natural reference order; many workers have to give the same text for every
// command and every page.
TEST_F(KqApidocs, SameOutputOnOneProcessorAndOnAll) {
    fs::path root = make_busy_workspace("apidocs_busy");
    auto one = all_outputs(root, root / "out1", 1);
    auto all = all_outputs(root, root / "out2", 0);
    // Stops here on a difference, since the loop would otherwise read past the end of the shorter
    // list.
    ASSERT_EQ(one.size(), all.size());
    for (size_t i = 0; i < one.size(); ++i) {
        if (i == 3) continue;  // names its own output directory
        EXPECT_EQ(one[i], all[i]) << i;
    }
    // Of the two files named kernel/audio, audio/mod.rs comes first. A plain byte comparison of
    // the paths would put audio.rs first, since "." is smaller than "/", so this pins the order
    // and not only its stability.
    EXPECT_NE(one[0].find("\nkernel/audio (1 items)\n" + std::string(22, '-') + "\n  struct Early\n"
                          "\nkernel/audio (1 items)\n" + std::string(22, '-') + "\n  struct Late\n"),
              std::string::npos);
    // The file that is not UTF-8 gives no items, not even from its valid first line; the matching
    // check below shows the same for its event.
    EXPECT_EQ(one[0].find("bad"), std::string::npos);
    // Several files can emit audio:k1. The one reported is the first in path order, here
    // audio/mod.rs ahead of audio.rs and the "m" directories.
    EXPECT_NE(one[2].find("  audio:k1 (" + (root / "kernel/src/audio/mod.rs").string() + ":2)\n"), std::string::npos);
    EXPECT_EQ(one[2].find("only_here"), std::string::npos);
    // Guards the comparison loop: two runs that wrote hardly any pages would also agree with each
    // other.
    EXPECT_GT(one.size(), 400u);
    fs::remove_all(root);
}

// The two added files lead to one stem, a_b, and without separate names the second page would
// overwrite the first.
TEST_F(KqApidocs, ModulesOfOneStemGetPagesOfTheirOwn) {
    put(root_ / "kernel/src/a/b.rs", "/// Nested.\npub fn nested() {}\n");
    put(root_ / "kernel/src/a_b.rs", "/// Flat.\npub struct Flat;\n");
    auto r = run_apidocs(root_, {"generate", "--out", "fresh"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fixture's 3 modules and 5 items, plus one of each from either new file.
    EXPECT_NE(r.out.find("  5 modules, 7 API items,"), std::string::npos) << r.out;
    const auto first = tree_contents(root_ / "fresh");
    EXPECT_EQ(first.at("kernel/a_b.md"), "# a/b\n\n**Source:** `" + (root_ / "kernel/src/a/b.rs").string() +
                                             "`\n\n## Functions\n\n### `nested`\n\n```rust\npub fn nested() {}\n```\n\n"
                                             "Nested.\n\n*Line 2*\n\n---\n\n");
    EXPECT_EQ(first.at("kernel/a_b~2.md"), "# a_b\n\n**Source:** `" + (root_ / "kernel/src/a_b.rs").string() +
                                               "`\n\n## Structs\n\n### `Flat`\n\n```rust\npub struct Flat;\n```\n\n"
                                               "Flat.\n\n*Line 2*\n\n---\n\n");
    // The index must link to the names the pages really got, including the "~2".
    const std::string& index = first.at("index.md");
    EXPECT_NE(index.find("- [a/b](kernel/a_b.md) \xE2\x80\x94 1 item(s)\n"
                         "- [a_b](kernel/a_b~2.md) \xE2\x80\x94 1 item(s)\n"),
              std::string::npos)
        << index;
    // Over an earlier run's pages (one under the shared stem holding the
    // other module's text, as an earlier version left it), and over its own
    // output, the result is the same.
    put(root_ / "ref/kernel/a_b.md", "# a_b\n\nthe flat module's page, longer than the new one " + std::string(200, 'x'));
    // The first pass writes over the foreign page, the second over this program's own output.
    // Comparing whole trees also catches extra files left behind. Pages name their source but not
    // their output directory, so "fresh" and "ref" can be equal.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(run_apidocs(root_, {"generate", "--out", "ref"}).status, 0);
        EXPECT_EQ(tree_contents(root_ / "ref"), first) << run;
    }
}

// Fails every step of writing index.html in turn and expects the page to stay as it was, with no
// temporary beside it.
TEST_F(KqApidocs, AFailedPageWriteLeavesTheEarlierPageWhole) {
    ASSERT_EQ(run_apidocs(root_, {"generate", "--out", "ref"}).status, 0);
    const fs::path page = root_ / "ref/index.html";
    const std::string before = slurp(page);
    // A new item makes the next page differ from the earlier one; with equal pages, a wrongly
    // replaced page would pass unnoticed.
    put(root_ / "kernel/src/more.rs", "/// More.\npub fn more() {}\n");
    const fs::path counts = root_ / "fault.count";
    // The four steps of writing a temporary and moving it into place. Closing is among them
    // because some write errors are reported only then.
    for (const char* op : {"open", "write", "close", "rename"}) {
        // Call number 0 matches no call, so this run succeeds and just records how many calls of
        // this kind concern the page. That number bounds the loop below.
        kq_test::Fault count{op, 0, "index.html", "EIO", counts.string()};
        ASSERT_EQ(run_apidocs(root_, {"generate", "--out", "ref"}, kq_test::fault_env(count)).status, 0);
        const long calls = kq_test::read_fault_count(counts);
        // Without a counted call the loop would not run and the test would pass having checked
        // nothing.
        EXPECT_GT(calls, 0) << op;
        // Every counted call on the page's way to disk, failing in turn.
        for (long n = 1; n <= calls; ++n) {
            for (const char* err : {"EIO", "ENOSPC"}) {
                SCOPED_TRACE(std::string(op) + " #" + std::to_string(n) + " " + err);
                ASSERT_TRUE(fs::remove(page) || true);
                // Every round starts from the same earlier page, whatever the round before left.
                put(page, before);
                kq_test::Fault fault{op, n, "index.html", err, ""};
                auto r = run_apidocs(root_, {"generate", "--out", "ref"}, kq_test::fault_env(fault));
                EXPECT_EQ(r.status, 1);
                // The error number must reach the message unchanged, even though the temporary is
                // cleaned up between the failure and the report.
                const std::string text = std::string(err) == "EIO" ? "Input/output error (os error 5)"
                                                                   : "No space left on device (os error 28)";
                EXPECT_EQ(r.err, "Error: Failed to write ref/index.html: " + text + "\n");
                EXPECT_EQ(slurp(page), before);
                EXPECT_FALSE(fs::exists(root_ / "ref/index.html.tmp"));
            }
        }
    }
    // Without a fault the new page takes the old one's place.
    ASSERT_EQ(run_apidocs(root_, {"generate", "--out", "ref"}).status, 0);
    EXPECT_NE(slurp(page).find("more"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "ref/index.html.tmp"));
}

// A module page written over the one an earlier run left: whichever write
// or truncation fails, the page is the earlier one whole or the start of the
// new one, never the new page's start followed by the earlier page's end.
TEST_F(KqApidocs, AFailedModulePageHoldsNoOldBytesAfterNewOnes) {
    const fs::path source = root_ / "kernel/src/audio/mod.rs";
    const fs::path page = root_ / "ref/kernel/audio.md";
    std::string long_source;
    // 200 documented functions against one, so the earlier page is far longer than the one that
    // replaces it.
    for (int i = 0; i < 200; ++i) long_source += "/// Item " + std::to_string(i) + ".\npub fn item" + std::to_string(i) + "() {}\n";
    const std::string short_source = "/// Plays.\npub fn play() {}\n";
    // The page the short source gives, and the long one an earlier run left.
    put(source, short_source);
    // The order of these runs matters: first the short source for the page to expect, then the
    // long one for the page to overwrite, and the short source is put back before the faults
    // start.
    ASSERT_EQ(run_apidocs(root_, {"generate", "--out", "ref"}).status, 0);
    const std::string fresh = slurp(page);
    put(source, long_source);
    ASSERT_EQ(run_apidocs(root_, {"generate", "--out", "ref"}).status, 0);
    const std::string earlier = slurp(page);
    // The lengths must differ clearly, or bytes left over from the earlier page would not show.
    ASSERT_GT(earlier.size(), fresh.size() + 1000);
    put(source, short_source);
    std::map<std::string, int> runs;
    // The first function puts the long page back, the second runs the program with one fault, and
    // the third judges what is left on disk.
    kq_test::each_single_fault(
        {"write", "truncate"}, "kernel/audio.md", root_ / "fault.count", [&] { put(page, earlier); },
        [&](const kq_test::Fault& fault) {
            return run_apidocs(root_, {"generate", "--out", "ref"}, kq_test::fault_env(fault));
        },
        [&](const kq_test::Fault& fault, const auto& r) {
            SCOPED_TRACE(kq_test::describe(fault));
            // Tallied by operation so that the checks after the call can tell that both kinds of
            // fault really occurred.
            ++runs[fault.op];
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("Error: Failed to write ref/kernel/audio.md: ", 0), 0u) << r.err;
            const std::string left = slurp(page);
            // An empty page passes as well, being the start of any text: that is the state when
            // the old content is gone and the first write fails.
            EXPECT_TRUE(left == earlier || fresh.starts_with(left)) << left;
        });
    EXPECT_GT(runs["write"], 0);
    EXPECT_GT(runs["truncate"], 0);
    // Without a fault the shorter page replaces the longer one exactly, with no tail left.
    put(page, earlier);
    ASSERT_EQ(run_apidocs(root_, {"generate", "--out", "ref"}).status, 0);
    EXPECT_EQ(slurp(page), fresh);
}

// Measures the peak memory of a run whose HTML page is much larger than its source.
TEST_F(KqApidocs, GenerateDoesNotHoldThePageInMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own bookkeeping adds to resident memory, so the bound would say nothing
    // about the program.
    GTEST_SKIP() << "memory is not measured under the address sanitizer";
#endif
    // Items whose signatures and documentation are double quotes: six bytes
    // of page for each byte of source, so the page outgrows what the scan
    // keeps many times over.
    fs::path root = temp_dir("apidocs_memory");
    put(root / "Cargo.toml", "[workspace]\n");
    const std::string quotes(1000, '"');
    // 2000 files with 5 items of 2000 quotes each are about 20 MB of source. Every quote becomes
    // the six bytes of "&quot;", so the page is about 120 MB.
    for (int f = 0; f < 2000; ++f) {
        std::string text;
        for (int i = 0; i < 5; ++i) text += "/// " + quotes + "\npub fn f" + std::to_string(i) + "() -> " + quotes + "\n";
        put(root / ("kernel/src/m" + std::to_string(f) + ".rs"), text);
    }
    support::SpawnOptions options;
    options.cwd = root;
    const auto run = kq_test::run_measuring_memory({kApidocsBinary, "generate", "--out", "out"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    // The measurement is in KiB and the file size in bytes; both are compared in bytes.
    const long peak = run.peak_rss_kib * 1024;
    const auto page = static_cast<long>(fs::file_size(root / "out/index.html"));
    // Makes sure the page is big enough for the bound to mean something: against a small page, the
    // program's basic memory use would decide the result.
    EXPECT_GT(page, 100L << 20);
    // Held whole, the page alone would be twice this.
    EXPECT_LT(peak, page / 2) << "peak " << (peak >> 20) << " MiB for a page of " << (page >> 20) << " MiB";
    fs::remove_all(root);
}
