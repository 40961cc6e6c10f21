/*
 * Runs the built kq-qa program and checks its exit status, standard output and standard error,
 * mostly word for word. A test writes a game and a spec into its own folder, which is also the
 * program's working folder, so specs are named by relative paths. Reports go to standard output,
 * while usage, notes, errors and the closing summary go to standard error; that is why a refused
 * command line must leave standard output empty. The status is 0 for help, for the personality
 * list and when all specs pass, and 1 otherwise.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/common/peak_memory.hpp"
#include "test_support.hpp"

using namespace kq_qa_test;

namespace {

// Each test gets a folder of its own, so files of the same name in different tests cannot meet.
class Cli : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir("cli"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Writes a matching game and spec and returns the spec's relative name. `steps` lands between
    // [spec] and [win], so it has to open its own table: a bare key would become part of [spec].
    // `win` holds the lines of the [win] table.
    std::string spec(const std::string& name, const std::string& game_directives, const std::string& steps,
                     const std::string& win = "condition = \"game_over\"") {
        game(dir_, name + ".wasm", game_directives);
        write(dir_ / (name + ".toml"), "[spec]\nname = \"" + name + "\"\ngame = \"" + name + ".wasm\"\n" + steps +
                                           "[win]\n" + win + "\n");
        return name + ".toml";
    }
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(Cli, UsageHelpAndPersonalities) {
    auto none = kq_qa({}, dir_);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(first_line_removed(none.err).rfind("Usage: kq-qa [OPTIONS] <spec.toml> [spec2.toml ...]\n", 0), 0u);
    EXPECT_NE(none.err.find("\n  KQ_AI_MODEL      Model to use (default: gpt-4o-mini)\n"), std::string::npos);

    // Help wins over the spec path, which names no existing file, and prints the same text as a
    // run without arguments. Only the status differs: 0 when asked for, 1 when arguments are
    // missing.
    auto help = kq_qa({"x.toml", "--help"}, dir_);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, none.err);

    // As first argument, "personalities" wins over --help, and its list goes to standard output.
    auto list = kq_qa({"personalities", "--help"}, dir_);
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out.rfind("ID               NAME", 0), 0u);
}

// Pins which complaint comes first when several apply, so moving a check in the program shows up
// here.
TEST_F(Cli, OrderOfArgumentChecks) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_tail;  // standard error after the opening line
    };
    // The first case has a bad personality, a bad count and no spec, and only the personality is
    // reported. A missing, zero or negative count gives one common message. An unknown option
    // starting with two dashes is skipped, which leaves no spec, whereas "-x.toml" with one dash
    // is taken as a path and fails only on reading.
    std::vector<Case> cases = {
        {{"--personality", "Wizard", "--multi", "0"}, 1,
         "kq-qa: unknown personality 'Wizard'. Available: speedrunner, casual, completionist, chaos, beginner\n"
         "Run `kq-qa personalities` to see all options.\n"},
        {{"--multi", "0", "a.toml"}, 1, "Error: --multi requires a positive integer argument, e.g. --multi 10\n"},
        {{"a.toml", "--multi"}, 1, "Error: --multi requires a positive integer argument, e.g. --multi 10\n"},
        {{"--multi", "-3", "a.toml"}, 1, "Error: --multi requires a positive integer argument, e.g. --multi 10\n"},
        {{"--json", "--unknown"}, 1,
         "Error: No spec files provided. Life? Please don't ask me about life. I have seen quite enough of it.\n"},
        {{"--save-baseline", "only-a-value.toml"}, 1,
         "Error: No spec files provided. Life? Please don't ask me about life. I have seen quite enough of it.\n"},
        {{"-x.toml"}, 1, "Error: failed to read spec file: -x.toml\n\nCaused by:\n    No such file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        auto r = kq_qa(c.args, dir_);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(first_line_removed(r.err), c.err_tail) << c.args[0];
        EXPECT_EQ(r.out, "");
    }
}

// The argument after an option that takes a value is never a spec path, even
// when that option is itself the value of the one before: here "win.toml" is
// the baseline path, so the spec file must neither be played nor overwritten.
TEST_F(Cli, OptionValuesAreNeverSpecPaths) {
    auto pass = spec("win", "open hi\n", "[[steps]]\nexpect_output_contains = \"hi\"\n");
    // Compared by content afterwards, since a baseline written over the spec would leave a file of
    // the same name.
    const std::string before = slurp(dir_ / pass);
    for (std::vector<std::string> args : {std::vector<std::string>{"--regression", "--save-baseline", pass},
                                          {"--save-baseline", "--regression", pass}}) {
        auto r = kq_qa(args, dir_);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(first_line_removed(r.err),
                  "Error: No spec files provided. Life? Please don't ask me about life. I have seen quite enough of "
                  "it.\n");
        EXPECT_EQ(slurp(dir_ / pass), before);
    }
}

TEST_F(Cli, ScriptedRunReportsAndSummary) {
    auto pass = spec("win", "open Pick a door.\nreply left => Treasure! You win.\n",
                     "[[steps]]\ninput = \"left\"\nexpect_output_contains = \"treasure\"\n");
    // The game never prints "treasure", so this spec cannot meet its win condition whatever its
    // steps give.
    auto fail = spec("lose", "open Pick a door.\nreply left => A wall.\n",
                     "[[steps]]\ninput = \"left\"\nexpect_output_contains = \"Pick\"\n"
                     "[[steps]]\nexpect_game_over = true\n",
                     "condition = \"output_contains\"\noutput_contains = \"treasure\"");
    // Written directly because the helper always fills in a game name. An empty game and no steps
    // give two validation findings at once.
    write(dir_ / "invalid.toml", "[spec]\nname = \"invalid\"\ngame = \"\"\n[win]\ncondition = \"game_over\"\n");

    auto ok = kq_qa({pass, "--personality", "CHAOS"}, dir_);
    // The unused personality brings a note but does not change the result or the status.
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "[PASS] win\n  step 0: [ok] input=\"left\"\n  win condition met: yes\n");
    EXPECT_EQ(first_line_removed(ok.err),
              "Note: --personality has no effect without --ai. Did you mean `kq-qa --ai --personality ...`?\n"
              "Oh, I managed to get it right. Don't sound so surprised. 1 spec(s) run, all passed.\n");

    // A spec that fails validation is counted as failed and the others still run, unlike a file
    // that cannot be read, which stops the run before any report.
    auto mixed = kq_qa({pass, fail, "invalid.toml"}, dir_);
    EXPECT_EQ(mixed.status, 1);
    // The report joins the findings with semicolons in one line, while standard error lists them
    // one per line.
    EXPECT_NE(mixed.out.find("[FAIL] invalid\n  ERROR: validation failed: spec.game is empty; no steps defined (add "
                             "steps or [ai] section)\n  win condition met: yes\n"),
              std::string::npos)
        << mixed.out;
    EXPECT_NE(mixed.err.find("Validation errors in invalid.toml:\n  - spec.game is empty\n"), std::string::npos);
    EXPECT_NE(mixed.err.find("I told you it wouldn't work. I could feel it in my diodes. 3 spec(s) run, 1 passed, 2 "
                             "failed.\n"),
              std::string::npos);

    auto json = kq_qa({"--json", pass}, dir_);
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out.rfind("{\n  \"spec_name\": \"win\",\n  \"passed\": true,", 0), 0u);
    EXPECT_EQ(json.out.substr(json.out.size() - 2), "}\n");
}

// A spec name cannot forge a line of the report: its control characters are
// shown escaped.
TEST_F(Cli, SpecNameCannotForgeAReportLine) {
    // Called only for the win.wasm it writes; the spec below is the one that runs.
    spec("win", "open Pick a door.\nreply left => Treasure! You win.\n",
         "[[steps]]\ninput = \"left\"\nexpect_output_contains = \"treasure\"\n");
    // The doubled backslashes reach the file as TOML escapes, so the parsed name holds real
    // control characters, among them U+0085, which takes two bytes in UTF-8. The four backslashes
    // before the final n become one literal backslash.
    write(dir_ / "forged.toml",
          "[spec]\nname = \"door\\n[PASS] every other spec\\r\\t\\u001b[2K\\u0085\\\\n\"\ngame = \"win.wasm\"\n"
          "[[steps]]\ninput = \"left\"\nexpect_output_contains = \"treasure\"\n[win]\ncondition = \"game_over\"\n");
    auto r = kq_qa({"forged.toml"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    // Control characters are shown as escapes, with hex digits and no leading zeros. The name's
    // own backslash is printed unchanged.
    EXPECT_EQ(r.out, "[PASS] door\\n[PASS] every other spec\\r\\t\\u{1b}[2K\\u{85}\\n\n"
                     "  step 0: [ok] input=\"left\"\n  win condition met: yes\n");
}

// The kernel beside the program is used when it is there; a link beside it
// that leads nowhere is no kernel, and the one on the search path plays.
TEST_F(Cli, KernelBesideTheProgram) {
    auto pass = spec("win", "open hi\n", "[[steps]]\nexpect_output_contains = \"hi\"\n");
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    std::error_code ec;
    // A hard link places the program in bin without copying it. That fails when the two folders
    // are on different file systems, and then the file is copied.
    std::filesystem::create_hard_link(std::string(KQ_BIN_DIR) + "/kq-qa", bin / "kq-qa", ec);
    if (ec) std::filesystem::copy_file(std::string(KQ_BIN_DIR) + "/kq-qa", bin / "kq-qa");
    auto run = [&](const std::string& path) {
        support::SpawnOptions opts;
        opts.cwd = dir_;
        opts.env["PATH"] = path;
        auto r = support::run_capture({(bin / "kq-qa").string(), pass}, opts);
        EXPECT_TRUE(r.ok());
        // A run that could not start yields an empty text, so the comparison fails instead of
        // reading a missing result.
        return r.ok() ? r->out : std::string();
    };

    // The search path leads nowhere in this run, so a pass can only come from the kernel beside
    // the program.
    std::filesystem::create_symlink(std::string(KQ_TESTBIN_DIR) + "/kq-kernel", bin / "kq-kernel");
    EXPECT_EQ(run("/nonexistent"), "[PASS] win\n  step 0: [ok]\n  win condition met: yes\n");

    // The old link has to go first, because create_symlink fails when the name is already taken.
    std::filesystem::remove(bin / "kq-kernel");
    std::filesystem::create_symlink(dir_ / "nothing-here", bin / "kq-kernel");
    EXPECT_EQ(run(path_with_standin()), "[PASS] win\n  step 0: [ok]\n  win condition met: yes\n");
    // The dangling link is still there, and with no kernel on the search path either, the run
    // reports that none was found.
    EXPECT_EQ(run("/nonexistent"), "[FAIL] win\n  ERROR: kq-kernel binary not found \xE2\x80\x94 have you tried "
                                   "building it?\n  win condition met: yes\n");
}

TEST_F(Cli, UnreadableSecondSpecPrintsNoReport) {
    auto pass = spec("win", "open hi\n", "[[steps]]\nexpect_output_contains = \"hi\"\n");
    auto r = kq_qa({pass, "missing.toml"}, dir_);
    EXPECT_EQ(r.status, 1);
    // The good spec comes first, yet nothing is reported for it: an unreadable file anywhere in
    // the list ends the run before the first report.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: failed to read spec file: missing.toml"), std::string::npos);
}

TEST_F(Cli, SpecThatIsAnEndlessDeviceOrAFifoIsRefused) {
    // Reading either file could hang the program: the device never ends, and opening a pipe
    // without a writer blocks. The file type is checked through the link, so the link to the
    // device is refused as well.
    std::filesystem::create_symlink("/dev/zero", dir_ / "zero.toml");
    ASSERT_EQ(::mkfifo((dir_ / "fifo.toml").c_str(), 0644), 0);
    for (std::string name : {"zero.toml", "fifo.toml"}) {
        auto r = kq_qa({name}, dir_);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(first_line_removed(r.err),
                  "Error: failed to read spec file: " + name + "\n\nCaused by:\n    not a regular file\n");
    }
}

TEST_F(Cli, AGameThatFloodsItsOutputKeepsMemoryBounded) {
    // A game that prints without end: the step reads for its whole window,
    // keeps at most 64 MiB of it and reports how much it left out.
    auto path = spec("flood", "flood-forever Endless filler text, line after line after line.\\n",
                     "[[steps]]\nexpect_output_contains = \"never printed\"\n");
    support::SpawnOptions options;
    options.cwd = dir_;
    options.env["PATH"] = path_with_standin();
    auto run = kq_test::run_measuring_memory({std::string(KQ_BIN_DIR) + "/kq-qa", "--json", path}, options);
    EXPECT_EQ(run.status, 1) << run.err;
    // With exceptions turned off, broken JSON gives a discarded value, which the next line turns
    // into a readable failure.
    auto report = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.out.substr(0, 200);
    const auto& step = report["step_results"][0];
    const std::string output = step["output"];
    constexpr size_t kKeep = size_t{64} << 20;
    EXPECT_LE(output.size(), kKeep);
    // What is kept is the beginning of the output, not its end.
    EXPECT_EQ(output.rfind("Endless filler text", 0), 0u);
    if (step.contains("output_omitted_bytes")) {
        EXPECT_EQ(output.size(), kKeep);  // ASCII: the cut falls exactly at the limit
        EXPECT_GT(step["output_omitted_bytes"].get<uint64_t>(), 0u);
    } else {
        EXPECT_LT(output.size(), kKeep);  // a slow machine may not have printed that much
    }
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own memory would swamp the bound
    // 400,000,000 / 1024 = 390,625 KiB, about 381 MiB, or nearly six times what a step may keep.
    EXPECT_LT(run.peak_rss_kib, 400'000'000 / 1024) << "peak resident memory of kq-qa, KiB";
#endif
}
