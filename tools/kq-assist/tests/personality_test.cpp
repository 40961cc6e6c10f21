/*
 * Runs the built kq-assist program against a throwaway home directory and compares its exit
 * status, stdout and stderr with exact texts for listing, showing and creating personalities. The
 * fixture makes the home with an empty personalities directory. Tests drop TOML files there or let
 * the program create them, and some then load PersonalityRegistry in this process to check that
 * the files read back the same way. Since many comparisons cover whole outputs, a change to the
 * program's wording, column widths or sort order has to be made here too.
 */
#include <gtest/gtest.h>

#include "personality.hpp"
#include "test_support.hpp"
#include "tests/common/fault_inject.hpp"

using namespace kq::assist;
using namespace kq_assist_test;
namespace fs = std::filesystem;

namespace {

// The arguments go into the TOML text unescaped, so a quote in a name would give a broken file.
// The bad-utf8 case relies on this to get a raw byte into the name. The prompt starts right after
// the opening triple quote and ends right before the closing one, so a line break passed in stays
// part of the prompt.
std::string personality_file(const std::string& name, const std::string& prompt = "Be brief.",
                             const std::string& description = "A test personality") {
    return "[personality]\nname = \"" + name + "\"\ndisplay_name = \"Display " + name + "\"\ndescription = \"" +
           description + "\"\nsystem_prompt = \"\"\"" + prompt + "\"\"\"\n";
}

// Each test gets its own home, so files and settings from one cannot change what another lists.
// The home also serves as the working directory of the child process.
class Personalities : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = temp_dir("assist_pers");
        dir_ = home_ / ".kq" / "personalities";
        // Made up front, so tests can write or link into it before the program has run. It also
        // means the create tests start from an existing directory unless they remove it.
        fs::create_directories(dir_);
        // Positional order is cwd, home, env, input, and the first two have the same type, so
        // swapping them would compile without complaint.
        opts_ = RunOptions{home_, home_, {}, {}};
    }
    void TearDown() override { fs::remove_all(home_); }
    fs::path home_, dir_;
    RunOptions opts_;
};

}  // namespace

TEST_F(Personalities, BuiltInListWithActiveMarker) {
    auto r = kq_assist({"personality"}, opts_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // With no assist.toml in the home, the marker falls on assistant. Names are padded to 20
    // columns plus one blank: "assistant" has 9 letters and is followed by 12 blanks.
    EXPECT_EQ(r.out,
              "7 personalities available:\n\n"
              "  [built-in] assistant            Helpful, direct, professional. Just answers the question. ← active\n"
              "  [built-in] orlix                Cheerful, enthusiastic assistant. Loves game development.\n"
              "  [built-in] marvin               Depressed but genius. Technically accurate despite the complaints.\n"
              "  [built-in] guide                Encyclopedic, dry wit. Concise entries on all things game dev.\n"
              "  [built-in] oberquill            Patient, detail-oriented craftsman. Takes pride in the work.\n"
              "  [built-in] dolphins             Cryptic, prescient, a bit smug. They knew all along.\n"
              "  [built-in] deep-thought         Extremely slow, extremely accurate. Will answer 42. Every time.\n"
              "\nTo switch: set `personality.name` in ~/.kq/assist.toml\n"
              "Custom personalities: place .toml files in ~/.kq/personalities/\n");
    // --no-emoji leaves the arrow alone; "personalities ls" is the same listing.
    EXPECT_EQ(kq_assist({"personalities", "ls", "--no-emoji"}, opts_).out, r.out);
}

TEST_F(Personalities, CustomFilesReplaceSkipAndSort) {
    put(dir_ / "bots.toml", personality_file("quest-bot"));
    // The name equals a built-in one, so this entry must take its place instead of standing beside
    // it. The prompt's final line break is there for the show check further down.
    put(dir_ / "marvin.toml", personality_file("marvin", "Line one\nline two\n"));
    put(dir_ / "z.toml", personality_file("zeta"));
    // Alpha and alpha differ only in case and must stay two entries. The order expected below is
    // that of bytes: upper case first, then "a-key" before "alpha" because '-' is lower than 'l'.
    put(dir_ / "A.toml", personality_file("Alpha"));
    put(dir_ / "a.toml", personality_file("alpha"));
    // At 25 characters this name is wider than the 20-column field. It must be printed whole, with
    // a single blank before the description, not cut.
    put(dir_ / "long.toml", personality_file("a-key-of-25-characters-xy"));
    // Both files claim the name dup, so the list may hold it only once. The differing prompts
    // reveal which file won.
    put(dir_ / "dup1.toml", personality_file("dup", "first"));
    put(dir_ / "dup2.toml", personality_file("dup", "second"));
    // Passed over in silence:
    put(dir_ / "missing.toml", "[personality]\nname = \"missing\"\ndescription = \"d\"\nsystem_prompt = \"p\"\n");
    // The extension is matched by case, so .TOML does not count. The entry before this one is
    // well-formed TOML but lacks display_name, which is enough to drop it.
    put(dir_ / "note.TOML", personality_file("upper-ext"));
    // For std::filesystem a name made of one leading dot and letters is all stem and has an empty
    // extension.
    put(dir_ / ".toml", personality_file("dot-only"));
    // A directory whose name ends in .toml must not be opened as a file or stop the scan.
    fs::create_directories(dir_ / "old.toml");
    put(dir_ / "broken.toml", "[personality\n");
    // Valid TOML with all four keys, but name is an integer where a string is needed.
    put(dir_ / "typed.toml", "[personality]\nname = 1\ndisplay_name = \"x\"\ndescription = \"d\"\nsystem_prompt = \"p\"\n");
    // The byte 0xff cannot occur in UTF-8, which TOML requires of a document.
    put(dir_ / "bad-utf8.toml", personality_file("bad\xff"));
    put(home_ / ".kq" / "assist.toml", "[personality]\nname = \"zeta\"\n");

    auto r = kq_assist({"personality", "list"}, opts_);
    EXPECT_EQ(r.status, 0);
    // Begins with the last built-in line and ends with the hint, so a match proves that the custom
    // entries follow the built-ins directly and that nothing from the skipped files slipped in
    // between or after.
    const std::string custom_tail =
        "  [built-in] deep-thought         Extremely slow, extremely accurate. Will answer 42. Every time.\n"
        "  [custom]   Alpha                A test personality\n"
        "  [custom]   a-key-of-25-characters-xy A test personality\n"
        "  [custom]   alpha                A test personality\n"
        "  [custom]   dup                  A test personality\n"
        "  [custom]   marvin               A test personality\n"
        "  [custom]   quest-bot            A test personality\n"
        "  [custom]   zeta                 A test personality ← active\n"
        "\nTo switch:";
    // Calling rfind with position 0 can match only at the start, so comparing with 0 is a
    // starts-with test. The 13 is 7 built-ins less the replaced marvin, which makes 6, plus 7
    // distinct custom names.
    EXPECT_EQ(r.out.rfind("13 personalities available:\n\n  [built-in] assistant ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(custom_tail), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[built-in] marvin"), std::string::npos);

    auto quest = kq_assist({"personality", "show", "quest-bot"}, opts_);
    EXPECT_EQ(quest.status, 0);
    EXPECT_EQ(quest.out,
              "Custom personality: Display quest-bot\nName:         quest-bot\nDescription:  A test personality\n\n"
              "System Prompt:\n  Be brief.\n");
    // The file bots.toml holds the name quest-bot. Lookup goes by the name inside the file, so
    // asking for the file's stem must fail.
    auto by_file_name = kq_assist({"personality", "show", "bots"}, opts_);
    EXPECT_EQ(by_file_name.status, 1);
    EXPECT_EQ(by_file_name.out, "");
    EXPECT_EQ(by_file_name.err,
              "Personality 'bots' not found.\nRun `kq-assist personality list` to see available personalities.\n");

    // A prompt ending in a line break ends with a line of two blanks.
    auto marvin = kq_assist({"personality", "show", "marvin"}, opts_);
    EXPECT_EQ(marvin.out.rfind("Custom personality: Display marvin\n", 0), 0u);
    // The prompt "Line one\nline two\n" splits into three pieces, the last one empty, and each is
    // indented by two blanks.
    EXPECT_NE(marvin.out.find("System Prompt:\n  Line one\n  line two\n  \n"), std::string::npos) << marvin.out;

    auto registry = PersonalityRegistry::load_from(dir_);
    EXPECT_EQ(registry.get("dup").system_prompt, "second");  // read last in byte order of file names
    // An unknown name makes get fall back to assistant, while find reports it as a null pointer.
    // Code that must tell the two cases apart needs find.
    EXPECT_EQ(registry.get("no-such").key, "assistant");
    EXPECT_EQ(registry.find("no-such"), nullptr);
    // No directory at all and a directory that does not exist both leave the 7 built-ins and are
    // not errors.
    EXPECT_EQ(PersonalityRegistry::load_from(std::nullopt).list().size(), 7u);
    EXPECT_EQ(PersonalityRegistry::load_from(home_ / "absent").list().size(), 7u);
}

TEST_F(Personalities, ShowBuiltInsAndErrors) {
    // Without a name, show prints orlix, although list marks assistant as active under the same
    // empty settings.
    auto orlix = kq_assist({"personality", "show"}, opts_);
    EXPECT_EQ(orlix.status, 0);
    EXPECT_EQ(orlix.out.rfind("Built-in personality: Orlix\nName:         orlix\n"
                              "Description:  Cheerful, enthusiastic assistant. Loves game development.\n\n"
                              "System Prompt:\n  You are Orlix",
                              0),
              0u);
    auto assistant = kq_assist({"personality", "show", "assistant"}, opts_);
    // If the heading were absent, find would return npos and substr would throw, which also fails
    // the test. The prompt has to come out as one long line, without wrapping.
    EXPECT_EQ(assistant.out.substr(assistant.out.find("System Prompt:\n")),
              "System Prompt:\n  You are a helpful assistant for the Zandrel game engine. You help game developers "
              "build games using Rust, WASM plugins, and the KQ event bus. You have access to engine documentation "
              "and can answer questions about game development, plugin APIs, Rust, and the KQ framework. Be "
              "concise, practical, and accurate. If you don't know the answer, say so clearly.\n");

    auto bad_sub = kq_assist({"personality", "delete"}, opts_);
    EXPECT_EQ(bad_sub.status, 1);
    EXPECT_EQ(bad_sub.err, "Unknown personality subcommand: 'delete'\nAvailable: list, show <name>, create <name>\n");

    // An integer name makes the settings unreadable. The loop then shows that settings are read
    // before the subcommand is looked at: even "delete" reports the parse failure, not the unknown
    // subcommand.
    put(home_ / ".kq" / "assist.toml", "[personality]\nname = 7\n");
    for (std::vector<std::string> args : {std::vector<std::string>{"personality", "list"},
                                          std::vector<std::string>{"personality", "delete"}}) {
        auto r = kq_assist(args, opts_);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Oh no! Orlix encountered an error — this is most embarrassing: Failed to parse "
                         "assist.toml — check the format!\n");
    }
}

TEST_F(Personalities, CreateTemplate) {
    auto created = kq_assist({"personality", "create", "my-cool-bot"}, opts_);
    EXPECT_EQ(created.status, 0) << created.err;
    const fs::path file = dir_ / "my-cool-bot.toml";
    EXPECT_EQ(created.out, "Created personality template: " + file.string() +
                               "\nEdit the file to define your personality, then use it with:\n"
                               "  personality.name = \"my-cool-bot\" in ~/.kq/assist.toml\n");
    // The prompt text begins on the line after the opening quotes. TOML drops a line break in that
    // place, so the loaded prompt starts with "You are", as checked below.
    EXPECT_EQ(slurp(file),
              "# Custom personality for kq-assist\n"
              "# Place this file in ~/.kq/personalities/my-cool-bot.toml\n"
              "\n"
              "[personality]\n"
              "name = \"my-cool-bot\"\n"
              "display_name = \"My Cool Bot\"\n"
              "description = \"A custom personality for the KQ engine assistant\"\n"
              "system_prompt = \"\"\"\n"
              "You are a helpful assistant for the Zandrel game engine.\n"
              "Replace this prompt with your personality's voice and instructions.\n"
              "\n"
              "When answering questions:\n"
              "- Be helpful and accurate\n"
              "- Keep responses concise\n"
              "- Focus on practical solutions\n"
              "\n"
              "If you don't know something, say so clearly.\n"
              "\"\"\"\n");
    auto registry = PersonalityRegistry::load_from(dir_);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(registry.find("my-cool-bot"), nullptr);
    EXPECT_EQ(registry.find("my-cool-bot")->system_prompt.rfind("You are a helpful assistant", 0), 0u);

    // A second create must refuse, so that a personality the user has already edited is not
    // overwritten by the template.
    auto again = kq_assist({"personality", "create", "my-cool-bot"}, opts_);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "Personality file already exists: " + file.string() + "\nEdit it directly, or delete it first.\n");

    auto usage = kq_assist({"personality", "create"}, opts_);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "Usage: kq-assist personality create <name>\n");

    // A name with a quote is written as a TOML string and reads back.
    auto quoted = kq_assist({"personality", "create", "say\"hi-x"}, opts_);
    EXPECT_EQ(quoted.status, 0) << quoted.err;
    auto list = kq_assist({"personality", "list"}, opts_);
    EXPECT_NE(list.out.find("  [custom]   say\"hi-x             A custom personality for the KQ engine assistant\n"),
              std::string::npos)
        << list.out;
    // Only the hyphen starts a new word. It becomes a blank and x turns into X, while the h after
    // the quote stays lower case.
    EXPECT_EQ(PersonalityRegistry::load_from(dir_).get("say\"hi-x").display_name, "Say\"hi X");
}

// A failing write, flush, close or rename, or a kill right after any
// file-system call, leaves no personality file or a whole one - never an
// empty file that `create` calls existing and `show` cannot find.
TEST_F(Personalities, CreateLeavesNoFileOrAWholeOne) {
    // An undisturbed run supplies the reference bytes that each file surviving a fault is compared
    // with.
    ASSERT_EQ(kq_assist({"personality", "create", "bot"}, opts_).status, 0);
    const fs::path file = dir_ / "bot.toml";
    const std::string whole = slurp(file);
    // Removes the directory itself, so the next run has to create it again and those calls are
    // open to faults as well.
    auto reset = [&] { fs::remove_all(dir_); };
    // The fault travels to the child process through its environment. Changing a copy keeps opts_
    // free of it for later runs.
    auto run_with = [&](const kq_test::Fault& fault) {
        RunOptions opts = opts_;
        opts.env = kq_test::fault_env(fault);
        return kq_assist({"personality", "create", "bot"}, opts);
    };
    // Judges the state on disk first and the exit status second, as a killed run has no useful
    // status.
    auto check = [&](const kq_test::Fault& fault, const kq_assist_test::Run& run) {
        const std::string label = kq_test::describe(fault);
        const bool there = fs::exists(file);
        if (there) {
            EXPECT_EQ(slurp(file), whole) << label;
        }
        // The registry must find bot exactly when the file exists. A file that is present but
        // cannot be loaded would block create and still be invisible to show.
        EXPECT_EQ(PersonalityRegistry::load_from(dir_).find("bot") != nullptr, there) << label;
        // A killed process cannot remove its temporary or report an error, so the checks below
        // apply only to runs that reached their own end.
        if (fault.err == "KILL") return;
        if (!there) {
            EXPECT_EQ(run.status, 1) << label;
        }
        // A failed write takes its temporary with it.
        size_t entries = 0;
        // The fault may strike before the directory is made. The error code then turns the missing
        // directory into a count of zero instead of an exception.
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); ++it) ++entries;
        EXPECT_EQ(entries, there ? 1u : 0u) << label;
    };
    // Lies outside dir_, so reset does not delete it and the entry count in check does not include
    // it.
    const fs::path count = home_ / "count";
    EXPECT_GT(kq_test::each_single_fault("personalities", count, reset, run_with, check), 0);
    EXPECT_GT(kq_test::each_single_kill("personalities", count, reset, run_with, check), 0);
}

TEST_F(Personalities, CreateRefusesNamesThatAreNotOneFileName) {
    // Covers an empty name, the two dot names, both kinds of slash and a control character:
    // "tab\there" is "tab", a tab, then "here".
    for (std::string name : {"", ".", "..", "../escape", "a/b", "a\\b", "tab\there"}) {
        auto r = kq_assist({"personality", "create", name}, opts_);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err.rfind("Oh no! Orlix encountered an error — this is most embarrassing: invalid personality "
                              "name '",
                              0),
                  0u)
            << r.err;
    }
    // The fixture made this directory empty, so anything in it now, a leftover temporary included,
    // came from a refused create.
    EXPECT_TRUE(fs::is_empty(dir_));
    // Joined to the personalities directory, "../escape" would land one level up, in .kq.
    EXPECT_FALSE(fs::exists(home_ / ".kq" / "escape.toml"));

    // A link planted at the target is never written through, dangling or not.
    fs::create_symlink(home_ / "elsewhere.toml", dir_ / "planted.toml");
    // The link's target does not exist, so a check that follows links would report no file here.
    // The refusal must come from the link itself being there.
    auto planted = kq_assist({"personality", "create", "planted"}, opts_);
    EXPECT_EQ(planted.status, 1);
    EXPECT_NE(planted.err.find("Personality file already exists: "), std::string::npos);
    EXPECT_FALSE(fs::exists(home_ / "elsewhere.toml"));
}

TEST_F(Personalities, DisplayNames) {
    // Each hyphen becomes one blank, even when doubled or at an end, and the first letter of each
    // piece is put in upper case. A leading ß grows to SS while the one inside "straße" stays, é
    // becomes É, and a digit is left alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"my-cool-bot", "My Cool Bot"}, {"a--b", "A  B"},     {"-x-", " X "},
        {"straße-ßig", "Straße SSig"},  {"élan", "Élan"},     {"9lives", "9lives"},
    };
    for (const auto& [name, display] : cases) EXPECT_EQ(display_name_for(name), display) << name;
}

TEST_F(Personalities, WithoutHomeTheCurrentDirectoryIsUsed) {
    auto cwd = temp_dir("assist_pers_cwd");
    // The env entry is applied after the helper sets HOME, so nullopt removes it again. The
    // directory is separate from home_, which proves that the files land under the working
    // directory; TearDown does not know it, hence the removal at the end.
    RunOptions opts{cwd, cwd, {{"HOME", std::nullopt}}, {}};
    auto created = kq_assist({"personality", "create", "local"}, opts);
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_TRUE(fs::exists(cwd / ".kq" / "personalities" / "local.toml"));
    EXPECT_NE(kq_assist({"personality", "list"}, opts).out.find("[custom]   local "), std::string::npos);
    fs::remove_all(cwd);
}

TEST_F(Personalities, DeepThoughtAnswersWithoutModelOrNetwork) {
    // The provider address is one where no model is expected to listen, so an attempt to ask it
    // should show up as a failure.
    put(home_ / ".kq" / "assist.toml", "[personality]\nname = \"deep-thought\"\n[provider]\nbase_url = \"http://0.0.0.0:1\"\n");
    auto r = kq_assist({"ask", "what", "is", "the", "answer?"}, opts_);
    EXPECT_EQ(r.status, 0) << r.err;
    // Stdout carries the answer alone. The pondering text goes to stderr, so a pipe receives just
    // "42.".
    EXPECT_EQ(r.out, "42.\n");
    EXPECT_EQ(r.err, "Deep Thought is pondering your question...\n(7.5 million years elapsed)\n\n");
}
