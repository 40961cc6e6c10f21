/*
 * Runs the ask, index and status commands and checks the exit status, the two output streams and,
 * for ask, the prompts that reached the model. Every test works in a temporary home directory of
 * its own, whose settings point at a fake model with a canned reply. The usual path is to put
 * files under that home, run a command, and compare what it printed, stored or sent. Documentation
 * reaches a question only through the database, so an index run has to come before an ask that
 * expects hits. An engine listening on port 4242 would add context to the system prompt, so exact
 * prompt checks are skipped when that port answers.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ask.hpp"
#include "fake_llm.hpp"
#include "modes.hpp"
#include "personality.hpp"
#include "support/sqlite.hpp"

using namespace kq::assist;
using namespace kq_assist_test;
namespace fs = std::filesystem;

namespace {

// The fake model is a member, so it already exists when SetUp asks for its URL. GoogleTest builds
// a new fixture for each test, so neither replies registered on the fake nor recorded requests
// carry over to the next one.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = temp_dir("assist_cmd");
        // One directory serves as both home and working directory, so a relative "docs" and the
        // ".kq" files end up in the same temporary tree.
        opts_ = RunOptions{home_, home_, {}, {}};
        write_settings(home_, llm_.base_url());
    }
    void TearDown() override { fs::remove_all(home_); }
    std::string prompt_of(AssistMode mode) const { return std::string(mode.info().system_prompt); }
    // Nothing from home_ is passed to the registry here, so a personality file that a test writes
    // there cannot change the expected text.
    std::string assistant_prompt() const {
        return PersonalityRegistry::load_from(std::nullopt).get("assistant").system_prompt;
    }
    // Two emoji and an em dash: with --no-emoji the emoji must go and the dash must stay, which
    // shows that the filter does not simply drop everything outside ASCII.
    FakeLlm llm_{"Done \xE2\x9C\x85 \xE2\x80\x94 here you go \xF0\x9F\x8E\x89"};
    fs::path home_;
    RunOptions opts_;
};

}  // namespace

TEST_F(Commands, AskWithDocumentationHits) {
    put(home_ / "docs/sprites.md", "Sprite follow: move the sprite toward the player every frame.");
    put(home_ / "docs/audio.md", "Music and sound.");
    // The index has to be built first, because the ask below finds its documentation there and not
    // in the files themselves.
    auto index = kq_assist({"index", "--dir", "docs"}, opts_);
    ASSERT_EQ(index.status, 0) << index.err;

    auto r = kq_assist({"--no-emoji", "ask", "sprite", "player", "frame"}, opts_);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the emoji are removed, not the spaces around them: the check mark leaves two spaces
    // behind "Done", and the party popper leaves one before the final newline.
    EXPECT_EQ(r.out, "Done  \xE2\x80\x94 here you go \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(llm_.last_user(), "sprite player frame");
    // Copied now because the second ask below replaces the last recorded request.
    const std::string system = llm_.last_system();
    // "play" inside "player" makes it an audio question.
    const std::string expected_head = prompt_of(AssistMode::Audio) + "\n\n" + assistant_prompt() +
                                      "\n\n## Relevant Documentation\n\n### docs/sprites.md\n\n"
                                      "Sprite follow: move the sprite toward the player every frame.";
    // The skip comes this late so that the checks of output and user prompt still run with an
    // engine present. It leaves the test, so the second question is not tried then either.
    if (engine_port_in_use()) GTEST_SKIP() << "something answers on port 4242; engine context may be added";
    // Only docs/sprites.md appears, since docs/audio.md holds none of the three words asked for.
    // The order is mode prompt, personality prompt, then documentation.
    EXPECT_EQ(system, expected_head);

    // A question that is not a valid full-text query gives no documentation context, and no error.
    auto odd = kq_assist({"ask", "why does the sprite lag?"}, opts_);
    ASSERT_EQ(odd.status, 0) << odd.err;
    EXPECT_EQ(odd.out, "Done \xE2\x9C\x85 \xE2\x80\x94 here you go \xF0\x9F\x8E\x89\n");
    // There is no documentation section although the sprite file is still indexed. The mode is
    // chosen from the words all the same, here Assets.
    EXPECT_EQ(llm_.last_system(), prompt_of(AssistMode::Assets) + "\n\n" + assistant_prompt());
}

// Checks which of three sources decides the mode: the --mode option, a "/mode" prefix in the
// question, or the words of the question.
TEST_F(Commands, AskModeChoice) {
    if (engine_port_in_use()) GTEST_SKIP() << "something answers on port 4242; engine context may be added";
    struct Case {
        std::vector<std::string> args;
        AssistMode mode;
        std::string question;
    };
    // An unknown name is treated differently by source: "--mode nonsense" gives General even
    // though the question mentions a crash, while "/mode xyz" is dropped and the remaining words
    // give Debug. Once --mode is present, a "/mode code" prefix stays in the question as plain
    // text. "sound" is accepted as another name for Audio, and a --mode without a value still
    // sends an empty question.
    const std::vector<Case> cases = {
        {{"ask", "--mode", "code"}, AssistMode::Code, ""},
        {{"ask", "--mode", "sound", "fix the crash"}, AssistMode::Audio, "fix the crash"},
        {{"ask", "fix", "--mode", "nonsense", "the crash"}, AssistMode::General, "fix the crash"},
        {{"ask", "/mode code why does it crash"}, AssistMode::Code, "why does it crash"},
        {{"ask", "/mode xyz why does it crash"}, AssistMode::Debug, "why does it crash"},
        {{"ask", "--mode"}, AssistMode::General, ""},
        {{"ask", "--mode", "design", "/mode code keep the prefix"}, AssistMode::Design, "/mode code keep the prefix"},
        {{"ask", "hello", "--no-emoji", "there"}, AssistMode::General, "hello there"},
    };
    for (const auto& c : cases) {
        auto r = kq_assist(c.args, opts_);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(llm_.last_user(), c.question) << c.args.back();
        // The system prompt is compared whole, so a documentation section or a wrong mode would
        // both show up here.
        EXPECT_EQ(llm_.last_system(), prompt_of(c.mode) + "\n\n" + assistant_prompt()) << c.args.back();
    }
}

TEST_F(Commands, AskWithACustomPersonalityAndAFailingModel) {
    put(home_ / ".kq/personalities/pirate.toml",
        "[personality]\nname = \"pirate\"\ndisplay_name = \"P\"\ndescription = \"d\"\nsystem_prompt = \"Arr.\"\n");
    // Rewrites the settings made by SetUp, this time with a personality table that selects the
    // file above.
    write_settings(home_, llm_.base_url(), "[personality]\nname = \"pirate\"\n");
    auto r = kq_assist({"ask", "hello"}, opts_);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the start is compared: the General prompt plus 6 characters, two newlines and the four
    // of "Arr.". Engine context added behind it therefore does no harm, and no skip is needed.
    EXPECT_EQ(llm_.last_system().substr(0, prompt_of(AssistMode::General).size() + 6),
              prompt_of(AssistMode::General) + "\n\nArr.");

    // Registering the same path again replaces the canned reply, so the next request fails with
    // 401.
    llm_.server().on("/v1/chat/completions", kq_test::Reply::text("invalid key", 401));
    auto failed = kq_assist({"ask", "hello"}, opts_);
    EXPECT_EQ(failed.status, 1);
    // A failed question leaves standard output empty; the apology goes to standard error, so a
    // script reading the answer never takes the error for one.
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Oh no! Orlix encountered an error — this is most embarrassing: LLM returned 401 — invalid "
                          "key. Check your API key and provider config!\n");

    // The key from the environment goes out as a bearer token.
    llm_.server().on("/v1/chat/completions", kq_test::Reply::json("{\"choices\":[{\"message\":{\"content\":\"ok\"}}]}"));
    // Works on a copy, so the key is set for this one run and opts_ stays as SetUp left it.
    RunOptions keyed = opts_;
    keyed.env["KQ_ORLIX_API_KEY"] = "sk-orlix";
    ASSERT_EQ(kq_assist({"ask", "hello"}, keyed).status, 0);
    EXPECT_EQ(llm_.server().requests().back().header("Authorization"), "Bearer sk-orlix");
}

// A chain of directories, each holding a document and two links to the
// next: the paths to the last level double at every level, but each
// directory is indexed once, so the run ends at once.
TEST_F(Commands, IndexOverDirectoriesLinkedTwiceEndsWithEachFileOnce) {
    // Levels 0 to 25 make 26 directories. With two links per level there are 2^25, or 33,554,432,
    // paths to the last one, so a walk that followed every path would not finish in time.
    constexpr int kLevels = 25;
    for (int i = 0; i <= kLevels; ++i) put(home_ / "chain" / std::to_string(i) / "doc.md", "level " + std::to_string(i));
    // A link target is resolved from the directory holding the link, so "../1" inside chain/0
    // leads to chain/1. The last level gets a document but no links.
    for (int i = 0; i < kLevels; ++i)
        for (const char* link : {"a", "b"})
            fs::create_directory_symlink("../" + std::to_string(i + 1), home_ / "chain" / std::to_string(i) / link);
    // The built program runs as a child process with a 60 s limit, so an endless walk ends as a
    // failed check and does not hang the test run.
    support::SpawnOptions spawn;
    spawn.cwd = home_;
    spawn.env = {{"HOME", home_.string()}, {"KQ_ASSIST_API_KEY", std::nullopt}, {"KQ_ORLIX_API_KEY", std::nullopt}};
    auto r = support::run_capture_for({std::string(KQ_BIN_DIR) + "/kq-assist", "index", "--dir", "chain/0"}, spawn,
                                      std::chrono::seconds(60));
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->timed_out) << "the index never ends";
    EXPECT_EQ(r->status.code, 0) << r->err;
    EXPECT_EQ(r->err, "Indexed 26 files from chain/0\nIndexed 26 documents. Knowledge base is ready!\n");
}

TEST_F(Commands, IndexLines) {
    // A directory that does not exist is not an error for --dir: it counts as 0 files, and the
    // database is created all the same.
    auto missing = kq_assist({"index", "--dir", "missing-dir"}, opts_);
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Indexed 0 files from missing-dir\nIndexed 0 documents. Knowledge base is ready!\n");
    EXPECT_TRUE(fs::exists(home_ / ".kq/assist.db"));

    // "~/docs" as typed names a directory literally called "~".
    put(home_ / "~/docs/a.md", "tilde");
    auto tilde = kq_assist({"index", "--dir", "~/docs"}, opts_);
    EXPECT_EQ(tilde.err, "Indexed 1 files from ~/docs\nIndexed 1 documents. Knowledge base is ready!\n");

    // Without --dir the configured directories are used, and there "~" is expanded, unlike in the
    // option above. The total is 0 although the previous run indexed a file, so it does not add up
    // earlier runs.
    auto configured = kq_assist({"index"}, opts_);
    EXPECT_EQ(configured.status, 0);
    EXPECT_EQ(configured.err, "Skipping docs/ — directory not found (that's OK!)\n"
                              "Skipping " + (home_ / ".kq/engine-docs/").string() +
                                  " — directory not found (that's OK!)\n"
                                  "Indexed 0 documents. Knowledge base is ready!\n");

    put(home_ / "docs/one.md", "one");
    put(home_ / "docs/two.toml", "two = 2");
    put(home_ / ".kq/engine-docs/lib.rs", "fn x() {}");
    auto both = kq_assist({"index"}, opts_);
    EXPECT_EQ(both.err, "Indexed 2 files from docs/\nIndexed 1 files from " + (home_ / ".kq/engine-docs/").string() +
                            "\nIndexed 3 documents. Knowledge base is ready!\n");

    // One file that is not valid UTF-8 fails the whole run with status 1, and the message names
    // the file.
    put(home_ / "docs/zz-bad.md", "bad \xff utf-8");
    auto bad = kq_assist({"index"}, opts_);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Oh no! Orlix encountered an error — this is most embarrassing: Failed to read docs/zz-bad.md\n");
}

TEST_F(Commands, ConcurrentIndexRunsShareOneDatabase) {
    // Index runs started together on one home directory while another
    // connection holds the write lock for a moment: each waits its turn for
    // the database (within the 5 s busy time-out), none fails, and the two
    // tables end up holding the same rows.
    constexpr int kFiles = 20, kRuns = 4;
    for (int i = 0; i < kFiles; ++i)
        put(home_ / "docs" / ("note" + std::to_string(i) + ".md"),
            "Note " + std::to_string(i) + " about sprites, " + std::string(static_cast<size_t>(200 + i), 'x'));
    ASSERT_EQ(kq_assist({"index", "--dir", "docs"}, opts_).status, 0);  // every run below replaces what is there

    support::sqlite::OpenOptions options;
    options.busy_timeout = std::chrono::seconds(5);
    auto db = support::sqlite::Database::open((home_ / ".kq/assist.db").string(), options);
    ASSERT_TRUE(db.ok());
    // BEGIN IMMEDIATE takes SQLite's write lock right away; a plain BEGIN would take it only at
    // the first write, and the runs would have nothing to wait for.
    auto held = db->begin("BEGIN IMMEDIATE");
    ASSERT_TRUE(held.ok());
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<kq_assist_test::Run> runs(kRuns);
    std::vector<std::thread> threads;
    for (int r = 0; r < kRuns; ++r)
        threads.emplace_back([&, r] { runs[static_cast<size_t>(r)] = kq_assist({"index", "--dir", "docs"}, opts_); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the runs reach their first file meanwhile
    // The lock must be released before the joins, since the runs cannot finish while it is held.
    ASSERT_TRUE(held->commit().ok());
    for (auto& t : threads) t.join();
    for (const auto& run : runs) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "Indexed 20 files from docs\nIndexed 20 documents. Knowledge base is ready!\n");
    }

    // Uses EXPECT and an early return because the ASSERT macros work only in functions returning
    // void. Each column is copied into a string before the next step, which ends the life of
    // SQLite's column text.
    auto rows = [&](const char* sql) {
        std::vector<std::pair<std::string, std::string>> out;
        auto st = db->prepare(sql);
        EXPECT_TRUE(st.ok());
        if (!st.ok()) return out;
        while (true) {
            auto row = st->step();
            if (!row.ok() || !*row) break;
            out.emplace_back(std::string(st->column_text(0)), std::string(st->column_text(1)));
        }
        return out;
    };
    const auto documents = rows("SELECT path, content FROM documents ORDER BY path");
    EXPECT_EQ(documents.size(), static_cast<size_t>(kFiles));
    // The size of documents was checked above, so equality also rules out duplicate or missing
    // rows in the full-text table.
    EXPECT_EQ(rows("SELECT path, content FROM docs_fts ORDER BY path"), documents);
}

TEST_F(Commands, StatusAndSizes) {
    // Bytes up to 1023, then whole kilobytes rounded down, then megabytes with one decimal.
    // 1048575 / 1024 is 1023.99, shown as "1023 KB"; one byte more switches to "1.0 MB".
    const std::vector<std::pair<uint64_t, std::string>> sizes = {
        {0, "0 B"},          {1023, "1023 B"},     {1024, "1 KB"},          {1048575, "1023 KB"},
        {1048576, "1.0 MB"}, {1572864, "1.5 MB"}, {10485760, "10.0 MB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text);

    // Nothing under home_ defines "ghost", yet status prints the name as configured and succeeds.
    put(home_ / ".kq/assist.toml", "[provider]\nmodel = \"m1\"\nkind = \"local\"\n[personality]\nname = \"ghost\"\n");
    auto r = kq_assist({"status", "extra", "--no-emoji"}, opts_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string db = (home_ / ".kq/assist.db").string();
    // The test probes the port itself, so the expected text fits a machine with or without a
    // running engine.
    const bool engine = engine_port_in_use();
    EXPECT_EQ(r.out, "Orlix v0.1.0 — Your shipboard computer is online!\n"
                     "Config: " + (home_ / ".kq/assist.toml").string() + "\n"
                     "Provider: local (m1)\n"
                     "KB: " + db + " (0 documents, 0 B)\n"
                     "Engine API: http://127.0.0.1:4242 (" +
                         std::string(engine ? "online" : "offline — context injection disabled") + ")\n"
                         "Personality: ghost\n");
    EXPECT_TRUE(fs::exists(db));

    // 1500 / 1024 rounds down to 1 KB. The size counts the indexed text, not the database file: a
    // fresh database showed 0 B above.
    put(home_ / "docs/a.md", std::string(1500, 'a'));
    ASSERT_EQ(kq_assist({"index", "--dir", "docs"}, opts_).status, 0);
    EXPECT_NE(kq_assist({"status"}, opts_).out.find("KB: " + db + " (1 documents, 1 KB)\n"), std::string::npos);

    // A database path that cannot be created.
    put(home_ / "blocker", "a file");
    // "blocker" is a regular file, so no database can be created beneath it. Status reports that
    // in its KB line, with "~" already expanded.
    put(home_ / ".kq/assist.toml", "[kb]\ndb_path = \"~/blocker/kb.db\"\n");
    EXPECT_NE(kq_assist({"status"}, opts_).out.find("KB: " + (home_ / "blocker/kb.db").string() + " (not yet created)\n"),
              std::string::npos);
}
