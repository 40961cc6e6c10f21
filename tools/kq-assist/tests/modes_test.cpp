/*
 * Checks how a question is given a task mode and how the mode command reports the modes. An
 * identifier is resolved by from_id, a "/mode <id>" prefix is split off by strip_slash_prefix, and
 * detect_mode combines an explicit choice, that prefix and keywords in the question. The first
 * three tests are tables of inputs and expected results, and each failing row prints its input.
 * The last one runs the command itself and compares its exit status and its text.
 */
#include <gtest/gtest.h>

#include "modes.hpp"
#include "test_support.hpp"

using namespace kq::assist;
using namespace kq_assist_test;

TEST(AssistModes, IdentifiersAndAliases) {
    // Case is ignored and a few aliases are accepted, but nothing is trimmed: " code" is unknown.
    // The last literal is split because "\x893" would be read as one overlong hex escape.
    const std::vector<std::pair<std::string, std::optional<AssistMode>>> cases = {
        {"general", AssistMode::General}, {"Design", AssistMode::Design}, {"CODE", AssistMode::Code},
        {"3D", AssistMode::Assets},       {"asset", AssistMode::Assets},  {"ASSET", AssistMode::Assets},
        {"Sound", AssistMode::Audio},     {"audio", AssistMode::Audio},   {"debug", AssistMode::Debug},
        {"publish", AssistMode::Publish}, {"assetz", std::nullopt},       {"", std::nullopt},
        {" code", std::nullopt},          {"\xC3\x89" "3", std::nullopt},
    };
    for (const auto& [id, mode] : cases) EXPECT_EQ(AssistMode::from_id(id), mode) << id;
}

TEST(AssistModes, SlashPrefix) {
    using Pair = std::optional<std::pair<std::string, std::string>>;
    // The pair is (mode id, question), and the id is not checked here: "x" passes. A prefix with
    // no question gives an empty second part, which differs from no match at all. The word must be
    // lower case, come first apart from white space, and be followed by white space and an id.
    const std::vector<std::pair<std::string, Pair>> cases = {
        {"/mode code how do I emit events?", Pair({"code", "how do I emit events?"})},
        {"/mode\tdebug   it crashes", Pair({"debug", "it crashes"})},
        {"/mode code", Pair({"code", ""})},
        {"   /mode design how?  ", Pair({"design", "how?"})},
        {"\xE3\x80\x80/mode x\xC2\xA0rest", Pair({"x", "rest"})},  // U+3000 and U+00A0 are white space
        {"/mode ", std::nullopt},
        {"/mode", std::nullopt},
        {"/mode   \t ", std::nullopt},
        {"/MODE code x", std::nullopt},
        {"/modes code x", std::nullopt},
        {"ask /mode code x", std::nullopt},
    };
    for (const auto& [question, expected] : cases) {
        auto got = strip_slash_prefix(question);
        Pair as_strings;
        if (got) as_strings = Pair({std::string(got->first), std::string(got->second)});
        EXPECT_EQ(as_strings, expected) << question;
    }
}

TEST(AssistModes, DetectionOrder) {
    // Several rows hold words of more than one mode, so they fix the order of precedence: "publish
    // my plugin" is Code, though "publish on Steam" is Publish. A known id in the prefix beats the
    // keywords, as "/mode code why does it crash" shows. An unknown id such as xyz is passed over
    // and the keywords decide.
    const std::vector<std::pair<std::string, AssistMode>> cases = {
        {"How do I make a sprite follow the player?", AssistMode::Code},
        {"The game feels slow", AssistMode::Debug},
        {"I need a function", AssistMode::Code},
        {"this is fun", AssistMode::Design},
        {"Where do I publish on Steam?", AssistMode::Publish},
        {"Where do I publish my plugin?", AssistMode::Code},
        {"hello", AssistMode::General},
        {"/mode xyz the music fades too early", AssistMode::Audio},
        {"/mode code why does it crash", AssistMode::Code},
        {"/mode xyz why does it crash", AssistMode::Debug},
        {"A MESH question", AssistMode::Assets},
        {"", AssistMode::General},
    };
    for (const auto& [question, mode] : cases) EXPECT_EQ(detect_mode(question), mode) << question;
    // An explicit mode beats the keywords, aliases included. An unknown one gives General and does
    // not fall back to "crash", unlike an unknown id in the slash prefix.
    EXPECT_EQ(detect_mode("fix the crash", std::string_view("sound")), AssistMode::Audio);
    EXPECT_EQ(detect_mode("fix the crash", std::string_view("nonsense")), AssistMode::General);
    // A keyword matches anywhere inside a word: "debug" contains "bug". This is why the order of
    // the modes matters: "function" contains "fun", yet the table above expects Code for it.
    EXPECT_TRUE(keyword_match("debug", {"bug"}));
    EXPECT_FALSE(keyword_match("hello", {"bug", "fun"}));
}

TEST(AssistModes, ModeCommand) {
    auto home = temp_dir("assist_modes");
    RunOptions opts{home, home, {}, {}};
    // A settings file that cannot be parsed does not matter to the mode command.
    put(home / ".kq" / "assist.toml", "[provider\n");

    auto list = kq_assist({"mode"}, opts);
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.out,
              "Available task modes:\n\n"
              "  general      General game development Q&A\n"
              "  design       Game mechanics, systems design, player psychology\n"
              "  code         Rust plugin code, APIs, patterns, debugging\n"
              "  assets       Models, textures, glTF pipeline, Blender workflow\n"
              "  audio        Sound effects, music, spatial audio, Dezavoza Doze\n"
              "  debug        Crashes, errors, performance, log reading\n"
              "  publish      Distribution, packaging, kq-pack, KQ Marketplace\n"
              "\nUse: kq-assist ask --mode <id> \"question\"\n"
              "  or: kq-assist ask \"/mode <id> question\"\n"
              "  or: let Orlix auto-detect from your question keywords\n");
    // The plural command and the short subcommand are aliases and must print the very same list.
    EXPECT_EQ(kq_assist({"modes", "ls"}, opts).out, list.out);

    // Without a name, show falls back to the general mode.
    auto show_default = kq_assist({"mode", "show"}, opts);
    EXPECT_EQ(show_default.status, 0);
    // rfind with position 0 tests for a prefix. Only the start and the end of the preview are
    // fixed, so the middle of the prompt can change without breaking this test.
    EXPECT_EQ(show_default.out.rfind("Mode: General (general)\nDescription: General game development Q&A\n\n"
                                     "System prompt preview:\n---\nYou are a game development assistant",
                                     0),
              0u);
    const std::string tail = "plugin architecture and event bus system.\n---\n";
    EXPECT_EQ(show_default.out.substr(show_default.out.size() - tail.size()), tail);

    // An alias is resolved first, so the heading shows the mode's own identifier, assets, and not
    // the 3d that was typed.
    auto show_3d = kq_assist({"mode", "show", "3d"}, opts);
    EXPECT_EQ(show_3d.out.rfind("Mode: 3D Assets (assets)\n", 0), 0u);

    auto unknown = kq_assist({"mode", "show", "Nope"}, opts);
    // The failure goes to the error stream alone, and the message repeats the name with the case
    // the user typed.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err,
              "Unknown mode: 'Nope'\nAvailable modes:\n  general\n  design\n  code\n  assets\n  audio\n  debug\n"
              "  publish\n");

    // An unknown subcommand is refused as well; it is not taken as the name of a mode.
    auto bad_sub = kq_assist({"mode", "edit"}, opts);
    EXPECT_EQ(bad_sub.status, 1);
    EXPECT_EQ(bad_sub.err, "Unknown mode subcommand: 'edit'\nAvailable: list, show <name>\n");
    std::filesystem::remove_all(home);
}
