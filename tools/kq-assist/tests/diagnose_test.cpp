/*
 * Checks how a crash log becomes a request to a language model, first through the library calls
 * and then through the built kq-assist program. The CrashLog tests call the line selection, the
 * plugin source lookup and the message builders directly. The DiagnoseCommand tests run the
 * program against a fake model server and read back the request it recorded. The command tests
 * reuse select_log_lines or short literals as the expected log, so they rely on the CrashLog tests
 * having pinned that selection down. The last tests use logs of about 88 MB to 256 MiB and also
 * bound the program's peak memory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "diagnose.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "tests/common/peak_memory.hpp"
#include "fake_llm.hpp"
#include "personality.hpp"

using namespace kq::assist;
using namespace kq_assist_test;
namespace fs = std::filesystem;

namespace {

std::string numbered_lines(int count, const char* ending) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += "line " + std::to_string(i) + ending;
    return out;
}

// Runs a test body with the current directory set to `dir`.
class InDirectory {
public:
    // The initializer list runs before the body, so old_ holds the directory from before the
    // change, and the destructor can go back even when a failed ASSERT leaves the test early.
    explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

}  // namespace

TEST(CrashLog, LineSelection) {
    // Exactly at the limit the text must come back byte for byte. One line more switches to the
    // rebuilt form below: the marker, then the kept lines joined with plain "\n", without carriage
    // returns and without a final line feed.
    const std::string crlf200 = numbered_lines(200, "\r\n");
    EXPECT_EQ(select_log_lines(crlf200, 200), crlf200);  // whole and unchanged, carriage returns kept

    const std::string crlf201 = numbered_lines(201, "\r\n");
    std::string expected = "... (truncated)\n";
    for (int i = 2; i <= 201; ++i) expected += "line " + std::to_string(i) + (i < 201 ? "\n" : "");
    EXPECT_EQ(select_log_lines(crlf201, 200), expected);

    // A limit of 0 drops both lines and leaves the bare marker, while an empty log has nothing to
    // drop and gets no marker.
    EXPECT_EQ(select_log_lines("a\nb\n", 0), "... (truncated)\n");
    EXPECT_EQ(select_log_lines("", 0), "");
    EXPECT_EQ(select_log_lines("a\nb\nc", 2), "... (truncated)\nb\nc");
    EXPECT_EQ(select_log_lines("a\nb\n", 2), "a\nb\n");
    // Blank lines count as lines. "a\n\n\n" holds "a" and two empty lines; keeping two leaves
    // empty + "\n" + empty, hence the single extra line feed after the marker.
    EXPECT_EQ(select_log_lines("a\n\n\n", 2), "... (truncated)\n\n");
}

TEST(CrashLog, LogFedInPiecesGivesTheSameSelection) {
    const std::vector<std::string> logs = {
        "", "a", "a\n", "a\r\n", "a\r", "\n", "\n\n\n", "a\nb\nc", "a\r\nb\r\nc\r\n", "one\ntwo\r\nthree\rfour\n",
        "x\r\n\r\ny\r", numbered_lines(30, "\r\n"),
    };
    for (const auto& log : logs) {
        // 29 against the 30-line log drops exactly one line, and 200 drops nothing from these
        // logs, so both the rebuilt and the unchanged form are compared.
        for (uint64_t max : {0u, 1u, 2u, 3u, 29u, 200u}) {
            const std::string whole = select_log_lines(log, max);
            // Pieces of one byte put the "\r" and "\n" of a line ending into separate feed calls,
            // so LogTail has to carry that state from one call to the next.
            for (size_t piece = 1; piece <= 7; ++piece) {
                LogTail tail(max);
                for (size_t at = 0; at < log.size(); at += piece) tail.feed(std::string_view(log).substr(at, piece));
                // finish is called on an rvalue and uses the tail up, which is why each piece size
                // starts with a new LogTail.
                EXPECT_EQ(std::move(tail).finish(), whole) << "max " << max << ", pieces of " << piece << ": " << log;
            }
        }
    }
    // Long logs, where the kept text is moved down as earlier lines are left out.
    std::string big;
    // Every third event ends in "\r\n", so kept text that is rebuilt has carriage returns to
    // remove. With 50,000 lines, a limit of 49,999 drops one line and a limit of 50,000 drops
    // none.
    for (int i = 0; i < 50'000; ++i) big += "event " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
    for (uint64_t max : {1u, 200u, 49'999u, 50'000u}) {
        LogTail tail(max);
        for (size_t at = 0; at < big.size(); at += 4093) tail.feed(std::string_view(big).substr(at, 4093));
        EXPECT_EQ(std::move(tail).finish(), select_log_lines(big, max)) << max;
    }
    // Built by hand, because the loop above compares two ways of making the selection with each
    // other and would miss a mistake they share. Keeping 200 of 50,000 lines starts at event
    // 50,000 - 200 = 49,800.
    std::string expected = "... (truncated)\n";
    for (int i = 49'800; i < 50'000; ++i) expected += "event " + std::to_string(i) + (i < 49'999 ? "\n" : "");
    EXPECT_EQ(select_log_lines(big, 200), expected);
}

TEST(CrashLog, PluginSourcesAndLabels) {
    auto dir = temp_dir("assist_diag");
    // The fixtures separate the search steps: snake is found in plugins, empty has something
    // readable in games but not in plugins, and deep exists in tools alone.
    put(dir / "plugins/snake/src/lib.rs", "// snake in plugins");
    put(dir / "plugins/empty/README.md", "nothing to read");
    put(dir / "games/empty/plugin.toml", "[plugin]\nname = \"empty\"\n");
    put(dir / "games/empty/Cargo.toml", "[package]\n");
    put(dir / "tools/deep/src/lib.rs", "tool");
    put(dir / "x/y/src/lib.rs", "lib");
    put(dir / "x/y/plugin.toml", "manifest");
    put(dir / "afile", "not a directory");
    // The lookups below use relative paths, so they depend on the current directory being the
    // fixture. This object also outlives the remove_all at the end of the test and then returns to
    // the earlier directory.
    InDirectory cwd(dir);

    // Compares labels alone, in the order returned: src/lib.rs comes first, then Cargo.toml, then
    // plugin.toml. That order is also the order of the sections in the prompt.
    auto labels = [](const std::vector<PluginSource>& sources) {
        std::vector<std::string> out;
        for (const auto& s : sources) out.push_back(s.label);
        return out;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(labels(gather_plugin_sources({std::nullopt, "snake", std::nullopt, 200})), L{"snake/src/lib.rs"});
    // A directory with none of the three files passes on to the next search directory.
    EXPECT_EQ(labels(gather_plugin_sources({std::nullopt, "empty", std::nullopt, 200})),
              (L{"empty/Cargo.toml", "empty/plugin.toml"}));
    EXPECT_EQ(labels(gather_plugin_sources({std::nullopt, "deep", std::nullopt, 200})), L{"deep/src/lib.rs"});
    EXPECT_TRUE(gather_plugin_sources({std::nullopt, "missing", std::nullopt, 200}).empty());
    EXPECT_EQ(labels(gather_plugin_sources({std::nullopt, std::nullopt, "./x/y", 200})),
              (L{"y/src/lib.rs", "y/plugin.toml"}));
    // A trailing slash must not produce an empty label: the last named directory, y, is still
    // used.
    EXPECT_EQ(labels(gather_plugin_sources({std::nullopt, std::nullopt, "./x/y/", 200})),
              (L{"y/src/lib.rs", "y/plugin.toml"}));
    // This path reaches the same files as x/y, but its last component is "..", which gives no
    // usable name, so the label falls back to "plugin".
    EXPECT_EQ(labels(gather_plugin_sources({std::nullopt, std::nullopt, "x/y/src/..", 200})),
              (L{"plugin/src/lib.rs", "plugin/plugin.toml"}));
    // A path naming a file replaces whatever --plugin found with nothing.
    EXPECT_TRUE(gather_plugin_sources({std::nullopt, "snake", "afile", 200}).empty());
    auto sources = gather_plugin_sources({std::nullopt, "snake", std::nullopt, 200});
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].content, "// snake in plugins");
    fs::remove_all(dir);
}

TEST(CrashLog, Messages) {
    // An empty log still gets its fenced block, and with no sources the "Plugin Source" heading is
    // left out altogether.
    EXPECT_EQ(diagnose_user_message("", {}), "## Crash Log\n\n```\n\n```");
    // The log goes in as it is and a line feed is added before the closing fence, so "boom\n"
    // leaves a blank line there. Manifests are fenced as rust, like the sources.
    EXPECT_EQ(diagnose_user_message("boom\n", {{"a/src/lib.rs", "fn a() {}"}, {"a/plugin.toml", "[plugin]"}}),
              "## Crash Log\n\n```\nboom\n\n```\n\n## Plugin Source\n\n### a/src/lib.rs\n\n```rust\nfn a() {}\n```"
              "\n\n### a/plugin.toml\n\n```rust\n[plugin]\n```");

    auto home = temp_dir("assist_diag_home");
    put(home / ".kq/personalities/mine.toml",
        "[personality]\nname = \"mine\"\ndisplay_name = \"M\"\ndescription = \"d\"\nsystem_prompt = \"Custom voice.\"\n");
    // HOME has to point at the fixture before the registry is loaded and the messages are built,
    // or the personality "mine" would not be found.
    EnvGuard env(Vars{{"HOME", home.string()}});
    const std::string debug =
        "You are an expert Rust/WASM game engine debugger. The user has a crash log from the Zandrel game engine. "
        "Identify the root cause and suggest the most likely fix. Be concise and specific.";
    const auto registry = PersonalityRegistry::load();
    // Naming "assistant" sends the debugging prompt alone. The unknown name "nobody" falls back to
    // the assistant personality but does put its prompt in front, so the two results differ.
    EXPECT_EQ(diagnose_system_message("assistant"), debug);
    EXPECT_EQ(diagnose_system_message("marvin"), registry.get("marvin").system_prompt + "\n\n" + debug);
    EXPECT_EQ(diagnose_system_message("mine"), "Custom voice.\n\n" + debug);
    EXPECT_EQ(diagnose_system_message("nobody"), registry.get("assistant").system_prompt + "\n\n" + debug);
    fs::remove_all(home);
}

namespace {

// Gives each test a fresh home directory and its own fake model. The directory serves as both
// working directory and home, so relative log names and the settings resolve in the same place.
class DiagnoseCommand : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = temp_dir("assist_diag_cmd");
        opts_ = RunOptions{home_, home_, {}, {}};
        // llm_ is a member and therefore already constructed when SetUp runs, so its address can
        // be written into the settings the program will read.
        write_settings(home_, llm_.base_url());
    }
    void TearDown() override { fs::remove_all(home_); }
    // The log block of the last request's user message.
    std::string sent_log() const {
        const std::string user = llm_.last_user();
        const std::string head = "## Crash Log\n\n```\n";
        if (user.rfind(head, 0) != 0) return "<no log block>";
        size_t end = user.find("\n```", head.size());
        return user.substr(head.size(), end - head.size());
    }
    FakeLlm llm_{"Root cause: \xE2\x9A\xA0 a null handle."};
    fs::path home_;
    RunOptions opts_;
};

}  // namespace

TEST_F(DiagnoseCommand, LogSelectionOnTheWire) {
    put(home_ / "crash.log", numbered_lines(201, "\r\n"));
    // Covers the short command name, an extra option and a second file name, none of which may
    // disturb the run. Removing the warning sign leaves the spaces on both sides of it, hence the
    // two spaces in the expected output.
    auto r = kq_assist({"diag", "--verbose", "crash.log", "ignored.log", "--no-emoji"}, opts_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Root cause:  a null handle.\n");
    EXPECT_EQ(r.err, "");
    // 201 lines without --max-lines show the default of 200: one line is dropped.
    EXPECT_EQ(sent_log(), select_log_lines(numbered_lines(201, "\r\n"), 200));
    EXPECT_EQ(llm_.last_system(),
              "You are an expert Rust/WASM game engine debugger. The user has a crash log from the Zandrel game "
              "engine. Identify the root cause and suggest the most likely fix. Be concise and specific.");

    struct Case {
        std::vector<std::string> args;
        std::string log;
    };
    const std::string ten = numbered_lines(10, "\n");
    put(home_ / "ten.log", ten);
    // Text, a negative number, an empty value and a number too large for 64 bits all fall back to
    // the default, which keeps the ten lines unchanged. "+3" is read as 3. The last value given
    // wins, even an empty one, but a final --max-lines with nothing after it leaves the earlier 3
    // in force.
    const std::vector<Case> cases = {
        {{"diagnose", "ten.log", "--max-lines", "abc"}, ten},
        {{"diagnose", "ten.log", "--max-lines", "-5"}, ten},
        {{"diagnose", "--max-lines", "+3", "ten.log"}, "... (truncated)\nline 8\nline 9\nline 10"},
        {{"diagnose", "--max-lines", "3", "--max-lines", "", "ten.log"}, ten},
        {{"diagnose", "--max-lines", "0", "ten.log"}, "... (truncated)\n"},
        {{"diagnose", "--max-lines", "3", "ten.log", "--max-lines"}, "... (truncated)\nline 8\nline 9\nline 10"},
        {{"diagnose", "--max-lines", "99999999999999999999999", "ten.log"}, ten},
    };
    for (const auto& c : cases) {
        auto run = kq_assist(c.args, opts_);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(sent_log(), c.log) << c.args[2];
    }
}

TEST_F(DiagnoseCommand, StandardInputSourcesAndErrors) {
    RunOptions piped = opts_;
    piped.input = "";
    ASSERT_EQ(kq_assist({"diag"}, piped).status, 0);
    // Empty standard input is not an error: the request still goes out, with an empty block.
    EXPECT_EQ(llm_.last_user(), "## Crash Log\n\n```\n\n```");

    piped.input = "panicked at src/lib.rs:3\n";
    // The name snake exists under both plugins and games. The first directory that has a readable
    // file wins and the two are not merged, so the games manifest must be absent from the message.
    put(home_ / "plugins/snake/src/lib.rs", "fn update() { panic!() }");
    put(home_ / "games/snake/plugin.toml", "[plugin]\nname = \"snake\"\n");
    ASSERT_EQ(kq_assist({"diagnose", "--plugin", "snake"}, piped).status, 0);
    EXPECT_EQ(llm_.last_user(), "## Crash Log\n\n```\npanicked at src/lib.rs:3\n\n```\n\n## Plugin Source\n\n"
                                "### snake/src/lib.rs\n\n```rust\nfn update() { panic!() }\n```");

    put(home_ / "x/y/Cargo.toml", "[package]");
    // An explicit path replaces the lookup by name, so nothing labelled snake/ may remain.
    ASSERT_EQ(kq_assist({"diagnose", "--plugin", "snake", "--plugin-path", "./x/y"}, piped).status, 0);
    EXPECT_NE(llm_.last_user().find("### y/Cargo.toml\n\n```rust\n[package]\n```"), std::string::npos);
    EXPECT_EQ(llm_.last_user().find("snake/"), std::string::npos);

    // A log that cannot be read: the one error line names the cause.
    const std::string sorry = "Oh no! Orlix encountered an error — this is most embarrassing: ";
    auto missing = kq_assist({"diagnose", "nope.log"}, opts_);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, sorry + "Failed to read log file: nope.log: No such file or directory (os error 2)\n");
    // A directory exists but cannot be read as a log, and has to be told apart from a missing file
    // by its own system error.
    fs::create_directories(home_ / "logs.d");
    EXPECT_EQ(kq_assist({"diagnose", "logs.d"}, opts_).err,
              sorry + "Failed to read log file: logs.d: Is a directory (os error 21)\n");
    // The bytes 0xFF and 0xFE cannot occur anywhere in UTF-8, so this log is invalid from its
    // first byte.
    put(home_ / "bin.log", "\xff\xfe");
    EXPECT_EQ(kq_assist({"diagnose", "bin.log"}, opts_).err,
              sorry + "Failed to read log file: bin.log: stream did not contain valid UTF-8\n");
    piped.input = "\xff";
    EXPECT_EQ(kq_assist({"diagnose"}, piped).err,
              sorry + "Failed to read from stdin: stream did not contain valid UTF-8\n");
    // The two bytes are a correct start of a three-byte character. The fault shows only once the
    // input ends, so checking each piece as it arrives is not enough.
    piped.input = "fine until the last byte \xE2\x82";  // a character cut off at the end
    EXPECT_EQ(kq_assist({"diagnose"}, piped).err,
              sorry + "Failed to read from stdin: stream did not contain valid UTF-8\n");

    write_settings(home_, llm_.base_url(), "[personality]\nname = \"marvin\"\n");
    piped.input = "x";
    ASSERT_EQ(kq_assist({"diagnose"}, piped).status, 0);
    // rfind with position 0 can match at the very start or not at all, so a result of 0 means
    // "begins with".
    EXPECT_EQ(llm_.last_system().rfind(PersonalityRegistry::load_from(std::nullopt).get("marvin").system_prompt +
                                           "\n\nYou are an expert Rust/WASM game engine debugger.",
                                       0),
              0u);
}

TEST_F(DiagnoseCommand, LogsOfAnySizeAreReadAsAStream) {
    // A file past the 64 MiB that whole-file reads take: its last lines go out.
    std::string lines;
    // One block is about 1.47 MB and ends with frame 19999, so a log made of whole blocks has the
    // same last lines however often the block is repeated.
    for (int i = 0; i < 20'000; ++i) lines += "frame " + std::to_string(i) + ": " + std::string(60, '.') + "\n";
    {
        // The inner scope closes the stream, which flushes it before the size is checked and the
        // program reads the file.
        std::ofstream big(home_ / "big.log", std::ios::binary);
        for (int round = 0; round < 60; ++round) big << lines;  // about 88 MB
    }
    ASSERT_GT(fs::file_size(home_ / "big.log"), uint64_t{70} << 20);
    auto file = kq_assist({"diagnose", "big.log", "--max-lines", "3"}, opts_);
    ASSERT_EQ(file.status, 0) << file.err;
    const std::string dots(60, '.');
    EXPECT_EQ(sent_log(), "... (truncated)\nframe 19997: " + dots + "\nframe 19998: " + dots + "\nframe 19999: " + dots);

    // 256 MiB on standard input, fed as it is read: the program's memory stays
    // far below the size of the log.
    support::SpawnOptions options;
    options.cwd = home_;
    options.env["HOME"] = home_.string();
    options.env["KQ_ASSIST_API_KEY"] = std::nullopt;
    options.env["KQ_ORLIX_API_KEY"] = std::nullopt;
    auto run = kq_test::run_measuring_memory({std::string(KQ_BIN_DIR) + "/kq-assist", "diagnose"}, options,
                                             [&](int fd) {
                                                 // Whole blocks are written until at least 256 MiB
                                                 // have gone out. If the program stops reading early,
                                                 // the writer gives up and the status check below
                                                 // reports the failure.
                                                 for (size_t sent = 0; sent < (size_t{256} << 20); sent += lines.size())
                                                     if (!support::write_to_pipe(fd, lines).ok()) return;
                                                 (void)support::write_to_pipe(fd, "the end\n");
                                             });
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string sent = sent_log();
    // "the end" is the last of the 200 kept lines, which leaves 199 frames: 19801 to 19999.
    EXPECT_EQ(sent.rfind("... (truncated)\nframe 19801: ", 0), 0u) << sent.substr(0, 100);
    EXPECT_TRUE(sent.ends_with("frame 19999: " + dots + "\nthe end"));
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own memory would swamp the bound
    // 100,000 KiB is about 98 MiB, well under half of what was piped in, so holding the whole log
    // would break the bound.
    EXPECT_LT(run.peak_rss_kib, 100'000) << "peak resident memory of kq-assist, KiB";
#endif
}

TEST(CrashLog, KeptTextIsBoundedInBytes) {
    // The selected lines are cut to their last bytes, at a whole character.
    struct Case {
        std::string log;
        uint64_t max_lines, limit;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";
    // The limit counts a final line feed that the result then omits: the last 6 bytes of
    // "ab\ncd\nef\n" are "cd\nef\n", shown as "cd\nef", and a limit of 5 already loses the "c". A
    // cut inside a character moves forward: of "x€€", the last 5 bytes begin within the first "€",
    // so just the second is kept. The marker's own bytes are not counted.
    const std::vector<Case> cases = {
        {"abcdefghij", 200, 4, "... (truncated)\nghij"},
        {"abcd", 200, 4, "abcd"},
        {"ab\ncd\nef\n", 200, 6, "... (truncated)\ncd\nef"},
        {"ab\ncd\nef\n", 200, 5, "... (truncated)\nd\nef"},
        {"ab\ncd\nef\n", 200, 4, "... (truncated)\n\nef"},
        {"ab\ncd\nef\n", 200, 3, "... (truncated)\nef"},
        {"ab\r\ncdefgh", 200, 7, "... (truncated)\n\ncdefgh"},
        {"one\ntwo\nthree", 2, 4, "... (truncated)\nhree"},
        {"one\ntwo\nthree", 2, 9, "... (truncated)\ntwo\nthree"},
        {"x" + euro + euro, 200, 5, "... (truncated)\n" + euro},
        {"x" + euro + euro, 200, 4, "... (truncated)\n" + euro},
        {"x" + euro + euro, 200, 6, "... (truncated)\n" + euro + euro},
        {euro + "\n" + euro, 200, 5, "... (truncated)\n\n" + euro},
        {"abc", 0, 1, "... (truncated)\n"},
    };
    for (const auto& c : cases) {
        for (size_t piece = 1; piece <= 5; ++piece) {
            LogTail tail(c.max_lines, c.limit);
            for (size_t at = 0; at < c.log.size(); at += piece) tail.feed(std::string_view(c.log).substr(at, piece));
            EXPECT_EQ(std::move(tail).finish(), c.expected) << c.log << ", limit " << c.limit << ", pieces " << piece;
        }
    }
    // A long log fed in pieces is cut back as it grows and ends as the same tail.
    std::string big;
    // A line feed follows every seventh event and a "€" the others, giving 2,858 lines of up to
    // about 96 bytes. Three lines stay below the 1000-byte limit, so there the line count decides;
    // with 50,000 lines allowed, the byte limit does the cutting.
    for (int i = 0; i < 20'000; ++i) big += "event " + std::to_string(i) + (i % 7 ? euro : "\n");
    for (uint64_t max : {3u, 200u, 50'000u}) {
        for (uint64_t limit : {1u, 10u, 1000u, 65'537u}) {
            // Feeding the log in one call gives the reference that the run in pieces must match.
            LogTail whole(max, limit);
            whole.feed(big);
            const std::string expected = std::move(whole).finish();
            EXPECT_TRUE(support::is_valid_utf8(expected));
            EXPECT_LE(expected.size(), limit + std::string("... (truncated)\n").size());
            LogTail tail(max, limit);
            for (size_t at = 0; at < big.size(); at += 4093) tail.feed(std::string_view(big).substr(at, 4093));
            EXPECT_EQ(std::move(tail).finish(), expected) << max << " " << limit;
        }
    }
}

TEST_F(DiagnoseCommand, OneHugeLineIsSentAsItsTail) {
    // About 100 MB without a line feed, on standard input and as a file: the
    // last 64 MiB go out, cut before a whole character, and memory stays
    // bounded. The log is made in pieces, so this test holds little of it.
    const std::string unit = "\xC3\xA9\xE2\x82\xAC";  // "é€"
    std::string block;
    for (int i = 0; i < 200'000; ++i) block += unit;  // 1 MB
    // Hands the log out piece by piece through a callback, so the file and the pipe receive the
    // same bytes. The callback returns false to stop the writing.
    auto write_log = [&](const std::function<bool(std::string_view)>& put_piece) {
        if (!put_piece("the head ")) return;
        for (int i = 0; i < 100; ++i)
            if (!put_piece(block)) return;
        (void)put_piece("the end");
    };
    // 9 + 100,000,000 + 7 bytes: the last 64 MiB begin two bytes into a "€",
    // so the tail sent is whole units and the end.
    const size_t units = ((size_t{64} << 20) - 2 - 7) / unit.size();
    ASSERT_EQ(units * unit.size() + 7, (size_t{64} << 20) - 2);
    auto is_expected_tail = [&](const std::string& sent) {
        const std::string head = "... (truncated)\n";
        if (sent.size() != head.size() + units * unit.size() + 7 || !sent.starts_with(head) || !sent.ends_with("the end"))
            return false;
        // Compares unit by unit in place, which needs no second string of 64 MiB and no huge dump
        // when it fails.
        for (size_t i = 0; i < units; ++i)
            if (sent.compare(head.size() + i * unit.size(), unit.size(), unit) != 0) return false;
        return true;
    };
    {
        std::ofstream out(home_ / "one-line.log", std::ios::binary);
        write_log([&](std::string_view piece) { return static_cast<bool>(out.write(piece.data(), piece.size())); });
    }
    ASSERT_EQ(fs::file_size(home_ / "one-line.log"), 100'000'016u);
    support::SpawnOptions options;
    options.cwd = home_;
    options.env["HOME"] = home_.string();
    options.env["KQ_ASSIST_API_KEY"] = std::nullopt;
    options.env["KQ_ORLIX_API_KEY"] = std::nullopt;
    const std::string program = std::string(KQ_BIN_DIR) + "/kq-assist";
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file" : "standard input");
        // Forgets the previous round, so the count of one below belongs to this run.
        llm_.server().clear_requests();
        auto run = from_file ? kq_test::run_measuring_memory({program, "diagnose", "one-line.log"}, options)
                             : kq_test::run_measuring_memory({program, "diagnose"}, options, [&](int fd) {
                                   write_log([fd](std::string_view piece) {
                                       return support::write_to_pipe(fd, piece).ok();
                                   });
                               });
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(llm_.request_count(), 1u);
        const std::string sent = sent_log();
        EXPECT_TRUE(is_expected_tail(sent)) << sent.size() << ": " << sent.substr(0, 40);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own memory would swamp the bound
        // 400,000 KiB is about six times the 64 MiB tail, which leaves room for a few copies of it
        // on the way into the request.
        EXPECT_LT(run.peak_rss_kib, 400'000) << "peak resident memory of kq-assist, KiB";
#endif
    }
    // Releases the last recorded request, which carries a message of about 64 MiB.
    llm_.server().clear_requests();
}
