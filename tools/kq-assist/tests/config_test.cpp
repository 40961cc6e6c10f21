/*
 * Checks how settings are read from TOML, how defaults fill the gaps, and how the home directory,
 * "~" paths and the API key are worked out from the environment. Most tests set environment
 * variables through a guard and then call the code directly, without running a command. Stored
 * settings keep "~" as written; it is expanded only when the paths are asked for. The shown form
 * closes the circle: it is written as TOML, with the key hidden, and must read back as the same
 * settings.
 */
#include <gtest/gtest.h>

#include "config.hpp"
#include "test_support.hpp"

using namespace kq::assist;
using namespace kq_assist_test;
namespace fs = std::filesystem;

namespace {

// Clears all four variables that the home lookup may consult, so the machine running the tests
// cannot influence a case.
const std::map<std::string, std::optional<std::string>> kNoHomeVars = {
    {"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"HOMEDRIVE", std::nullopt}, {"HOMEPATH", std::nullopt}};

// Shared by the cases without a usable setting. The paths are compared with their "~" because
// loading does not expand them.
void expect_defaults(const OrlixConfig& c) {
    EXPECT_EQ(c.provider.kind, "openai");
    EXPECT_EQ(c.provider.base_url, "https://api.openai.com/v1");
    EXPECT_EQ(c.provider.model, "gpt-4o-mini");
    EXPECT_EQ(c.provider.api_key, "");
    EXPECT_EQ(c.provider.max_tokens, 1024u);
    EXPECT_EQ(c.provider.temperature, 0.7);
    EXPECT_EQ(c.kb.db_path, "~/.kq/assist.db");
    EXPECT_EQ(c.kb.index_dirs, (std::vector<std::string>{"docs/", "~/.kq/engine-docs/"}));
    EXPECT_EQ(c.personality.name, "assistant");
}

}  // namespace

TEST(AssistConfig, MissingEmptyAndCommentOnlyFilesGiveDefaults) {
    auto home = temp_dir("assist_cfg");
    EnvGuard env(Vars{{"HOME", home.string()}});
    auto missing = OrlixConfig::load();
    ASSERT_TRUE(missing.ok());
    expect_defaults(*missing);
    // The file exists in both cases but sets nothing, and that must give the same result as having
    // no file.
    for (std::string text : {"", "# nothing here\n\n# at all\n"}) {
        put(home / ".kq" / "assist.toml", text);
        auto loaded = OrlixConfig::load();
        ASSERT_TRUE(loaded.ok()) << text;
        expect_defaults(*loaded);
    }
    fs::remove_all(home);
}

TEST(AssistConfig, MappingOfKeysAndTypes) {
    // Partial tables keep the other defaults; unknown and differently cased names are ignored.
    auto partial = OrlixConfig::from_toml(
        "[provider]\nmodel = \"m\"\ntemperature = 1\nextra = 5\n"
        "[Provider]\nmodel = \"ignored\"\n[personality]\nNAME = \"x\"\nname = \"marvin\"\n[other]\nk = 1\n");
    ASSERT_TRUE(partial.ok()) << partial.error().joined();
    EXPECT_EQ(partial->provider.model, "m");
    // An integer is accepted for the float setting and becomes 1.0; the reverse, a fraction for
    // max_tokens, is refused below.
    EXPECT_EQ(partial->provider.temperature, 1.0);
    EXPECT_EQ(partial->provider.kind, "openai");
    EXPECT_EQ(partial->personality.name, "marvin");
    EXPECT_EQ(partial->kb.index_dirs.size(), 2u);

    // An empty list is a real value and replaces the two default directories, while a missing key
    // keeps them.
    auto empty_dirs = OrlixConfig::from_toml("[kb]\nindex_dirs = []\n");
    ASSERT_TRUE(empty_dirs.ok());
    EXPECT_TRUE(empty_dirs->kb.index_dirs.empty());
    EXPECT_EQ(empty_dirs->provider.model, "gpt-4o-mini");

    struct Case {
        std::string text;
        bool ok;
    };
    // max_tokens takes the full unsigned 32-bit range, 0 to 4294967295, and nothing beyond it.
    // Values are not converted between text, numbers and booleans, and one wrong element spoils a
    // whole list. The last rows are not valid TOML: a repeated key, a repeated table and an
    // unclosed header.
    const std::vector<Case> cases = {
        {"[provider]\nmax_tokens = 0\n", true},
        {"[provider]\nmax_tokens = 4294967295\n", true},
        {"[provider]\nmax_tokens = -1\n", false},
        {"[provider]\nmax_tokens = 4294967296\n", false},
        {"[provider]\nmax_tokens = 1.5\n", false},
        {"[provider]\ntemperature = \"hot\"\n", false},
        {"[provider]\nmodel = 5\n", false},
        {"[kb]\nindex_dirs = \"docs\"\n", false},
        {"[kb]\nindex_dirs = [\"a\", 1]\n", false},
        {"[kb]\ndb_path = []\n", false},
        {"[personality]\nname = true\n", false},
        {"provider = \"not a table\"\n", false},
        {"[provider]\nmodel = \"a\"\nmodel = \"b\"\n", false},
        {"[kb]\n[kb]\n", false},
        {"[provider\n", false},
    };
    for (const auto& c : cases) {
        auto r = OrlixConfig::from_toml(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
    }

    // A float setting must be a number: nan and inf are refused, naming the key.
    for (const char* value : {"nan", "+nan", "-nan", "inf", "+inf", "-inf"}) {
        auto r = OrlixConfig::from_toml(std::string("[provider]\ntemperature = ") + value + "\n");
        ASSERT_FALSE(r.ok()) << value;
        EXPECT_NE(r.error().message().find("expected a finite number for key `provider.temperature`"),
                  std::string::npos)
            << r.error().message();
    }
}

TEST(AssistConfig, LoadErrorsCarryTheirContexts) {
    auto home = temp_dir("assist_cfg_err");
    EnvGuard env(Vars{{"HOME", home.string()}});
    const fs::path file = home / ".kq" / "assist.toml";

    put(file, "[provider]\nmax_tokens = -1\n");
    auto bad_value = OrlixConfig::load();
    ASSERT_FALSE(bad_value.ok());
    // The message is the outermost context; the chain of two holds it together with the underlying
    // cause.
    EXPECT_EQ(bad_value.error().message(), "Failed to parse assist.toml — check the format!");
    EXPECT_EQ(bad_value.error().chain().size(), 2u);

    // Text that is not UTF-8 fails while reading, before parsing, so the message names the path
    // and not the format.
    put(file, "[personality]\nname = \"\xff\"\n");
    auto not_utf8 = OrlixConfig::load();
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().message(), "Failed to read config from " + file.string());

    // The file must go first, since a directory cannot be created under a name that is already
    // taken by a file.
    fs::remove(file);
    fs::create_directories(file);  // exists, but cannot be read as a file
    auto dir = OrlixConfig::load();
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "Failed to read config from " + file.string());
    fs::remove_all(home);
}

TEST(AssistConfig, HomeDirectoryLookup) {
    struct Case {
        std::map<std::string, std::optional<std::string>> vars;
        std::string home;
    };
    // HOME comes first, then USERPROFILE, then HOMEDRIVE and HOMEPATH joined: "C:" and "\Users\x"
    // give "C:\Users\x". One of that pair alone is not enough, and the result is then ".", the
    // current directory.
    const std::vector<Case> cases = {
        {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h"},
        {{{"HOME", ""}, {"USERPROFILE", "/u"}}, ""},  // an empty HOME is taken
        {{{"USERPROFILE", "/u"}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\x"}}, "/u"},
        {{{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\x"}}, "C:\\Users\\x"},
        {{{"HOMEDRIVE", "C:"}}, "."},
        {{{"HOMEPATH", "\\Users\\x"}}, "."},
        {{{"HOME", "\xff"}, {"USERPROFILE", "/u"}}, "/u"},  // not text: counts as unset
        {{}, "."},
    };
    for (const auto& c : cases) {
        // The order of the guards matters: the first clears everything, the second then sets just
        // what the case lists.
        EnvGuard clear(kNoHomeVars);
        EnvGuard env(c.vars);
        EXPECT_EQ(home_dir().string(), c.home);
    }
    EnvGuard clear(kNoHomeVars);
    EnvGuard env(Vars{{"HOME", "/h"}});
    EXPECT_EQ(config_path(), fs::path("/h/.kq/assist.toml"));
}

TEST(AssistConfig, TildeExpansion) {
    EnvGuard env(Vars{{"HOME", "/home/dev"}});
    // Only a "~" that stands alone or is followed by "/" is replaced. "~dev/x" and "~\x" stay as
    // typed, and so does a "~" further inside a path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~", "/home/dev"},
        {"~/", "/home/dev/"},
        {"~/.kq/assist.db", "/home/dev/.kq/assist.db"},
        {"~dev/x", "~dev/x"},
        {"~\\x", "~\\x"},
        {"docs/", "docs/"},
        {"", ""},
        {"/abs/~/x", "/abs/~/x"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(expand_tilde(text).string(), expected) << text;

    OrlixConfig c;
    EXPECT_EQ(c.db_path(), fs::path("/home/dev/.kq/assist.db"));
    // Expansion works entry by entry: the relative "docs/" is left alone and only the second entry
    // gains the home directory.
    EXPECT_EQ(c.index_dirs(), (std::vector<fs::path>{"docs/", "/home/dev/.kq/engine-docs/"}));
}

TEST(AssistConfig, ApiKeyLookupOrder) {
    struct Case {
        std::string configured;
        std::optional<std::string> assist, orlix;
        std::optional<std::string> expected;
    };
    // An empty key in the settings counts as not set, but an empty variable counts as set: with
    // KQ_ASSIST_API_KEY empty, the result is "" even though KQ_ORLIX_API_KEY holds "o". No value
    // at all comes back only if none of the three is there.
    const std::vector<Case> cases = {
        {"cfg", "a", "o", "cfg"},
        {"", "a", "o", "a"},
        {"", "", "o", ""},  // set but empty still wins
        {"", std::nullopt, "o", "o"},
        {"", std::nullopt, "", ""},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EnvGuard env(Vars{{"KQ_ASSIST_API_KEY", c.assist}, {"KQ_ORLIX_API_KEY", c.orlix}});
        OrlixConfig config;
        config.provider.api_key = c.configured;
        EXPECT_EQ(config.api_key(), c.expected) << c.configured;
    }
}

TEST(AssistConfig, ShownForm) {
    OrlixConfig defaults;
    // An unset key is shown as empty, so a user can tell it from a hidden one. A list of two
    // entries takes one line per entry, while the single entry below stays on one line.
    EXPECT_EQ(defaults.shown_form(),
              "[provider]\n"
              "kind = \"openai\"\n"
              "base_url = \"https://api.openai.com/v1\"\n"
              "model = \"gpt-4o-mini\"\n"
              "api_key = \"\"\n"
              "max_tokens = 1024\n"
              "temperature = 0.7\n"
              "\n"
              "[kb]\n"
              "db_path = \"~/.kq/assist.db\"\n"
              "index_dirs = [\n"
              "    \"docs/\",\n"
              "    \"~/.kq/engine-docs/\",\n"
              "]\n"
              "\n"
              "[personality]\n"
              "name = \"assistant\"\n");

    // After C++ and TOML escaping the directory is "a\b" with one backslash, and the name contains
    // real quotes. Both must be escaped again when shown.
    auto custom = OrlixConfig::from_toml(
        "[provider]\napi_key = \"sk-secret-123\"\ntemperature = 1\n[kb]\nindex_dirs = [\"a\\\\b\"]\n"
        "[personality]\nname = \"say \\\"hi\\\"\"\n");
    ASSERT_TRUE(custom.ok());
    const std::string shown = custom->shown_form();
    EXPECT_EQ(shown.find("sk-secret"), std::string::npos);
    EXPECT_NE(shown.find("api_key = \"<redacted>\"\n"), std::string::npos);
    // The integer 1 is shown as 1.0, since the setting is held as a float.
    EXPECT_NE(shown.find("temperature = 1.0\n"), std::string::npos);
    EXPECT_NE(shown.find("index_dirs = [\"a\\\\b\"]\n"), std::string::npos);
    // The shown form reads back as the same settings, apart from the key.
    auto back = OrlixConfig::from_toml(shown);
    ASSERT_TRUE(back.ok()) << shown;
    EXPECT_EQ(back->personality.name, "say \"hi\"");
    EXPECT_EQ(back->kb.index_dirs, custom->kb.index_dirs);

    OrlixConfig none;
    none.kb.index_dirs.clear();
    // An empty list must be written out; leaving the key away would bring the default directories
    // back on reading.
    EXPECT_NE(none.shown_form().find("index_dirs = []\n"), std::string::npos);
}
