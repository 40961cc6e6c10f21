/*
 * Tests the local registry from the index text up to publishing, installing and the command line
 * helpers. Data runs from a plugin directory through publish_plugin into copies and an index.toml
 * under the registry root, and from there through install_plugin into a project's plugins
 * directory. The fixture reopens the store from disk for each step, so its tests see what was
 * really saved and not what a store object still holds in memory. Many checks pin exact text,
 * because the index layout, the tables and the error messages are part of the behaviour that must
 * not drift.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include <cstdlib>
#include <sys/stat.h>

#include "cli.hpp"
#include "install.hpp"
#include "keys.hpp"
#include "publish.hpp"
#include "registry.hpp"
#include "search.hpp"
#include "sign.hpp"
#include "support/json.hpp"
#include "test_util.hpp"
#include "util.hpp"

using namespace kq::registry;
using namespace kq::registry::registry;
using namespace kq_registry_test;

namespace {

// Builds an entry whose paths and digest are made up, so it suits tests that do not read those
// files. Name and version are moved into the entry first, and the paths are then built from the
// entry's members, as the parameters may be empty by that point.
IndexEntry make_entry(std::string name, std::string version, std::string description = "",
                      std::string author = "me") {
    IndexEntry e;
    e.name = std::move(name);
    e.version = std::move(version);
    e.description = std::move(description);
    e.author = std::move(author);
    e.published_at = "2024-05-01T10:00:00+00:00";
    e.wasm_path = "/r/plugins/" + e.name + "/" + e.version + "/m.wasm";
    e.manifest_path = "/r/plugins/" + e.name + "/" + e.version + "/plugin.toml";
    e.sha256 = std::string(64, 'a');
    return e;
}

// Holds just the required keys and ends with a line break. Text appended to it therefore continues
// the same entry, which the tests use to add one key or a marketplace section.
const char* const kMinimalEntry =
    "[[plugins]]\n"
    "name = \"demo\"\n"
    "version = \"1.0.0\"\n"
    "description = \"d\"\n"
    "author = \"a\"\n"
    "published_at = \"2024-05-01T10:00:00+00:00\"\n"
    "wasm_path = \"w\"\n"
    "manifest_path = \"m\"\n"
    "sha256 = \"s\"\n";

// The "(parsed)" mark cannot be taken for a reader's message, so a text accepted by mistake fails
// its comparison.
std::string parse_error(const std::string& text) {
    auto r = parse_index(text);
    return r.ok() ? std::string("(parsed)") : r.error().message();
}

}  // namespace

// Versions are split at the dots and compared part by part as unsigned 64-bit numbers. A part that
// is no such number counts as 0, and when one version runs out first with all parts equal, it is
// the lesser.
TEST(RegistryVersionCmp, Order) {
    using O = std::strong_ordering;
    struct Case {
        const char* a;
        const char* b;
        O want;
    };
    // "1.0.0-beta" ends in "0-beta", which is no number and counts as 0, hence equal to "1.0.0".
    // "v2.0" becomes 0.0 and falls below 1.0. "1..2" has an empty middle part and reads as 1.0.2,
    // so it is below 1.1.
    const Case cases[] = {
        {"1.10.0", "1.9.0", O::greater},
        {"1.0", "1.0.0", O::less},
        {"1.0.0", "01.0.0", O::equal},
        {"1.0.0-beta", "1.0.0", O::equal},
        {"v2.0", "1.0", O::less},
        {"+3", "3", O::equal},
        {"1..2", "1.0.2", O::equal},
        {"1..2", "1.1", O::less},
        {"", "0", O::equal},
        {"1.2.", "1.2.0", O::equal},
        {"18446744073709551615", "18446744073709551614", O::greater},
        {"18446744073709551616", "0", O::equal},  // too large: counts as 0
        {"+", "0", O::equal},
        {"-1", "0", O::equal},
        {"1 ", "0", O::equal},
    };
    for (const auto& c : cases) EXPECT_EQ(version_cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(RegistryIndexFile, ReadingDefaultsAndEmptyForms) {
    // An empty file, an explicit empty array and a file without the plugins key all mean an empty
    // registry, not an error.
    for (const char* empty : {"", "plugins = []\n", "other = 1\n"}) {
        auto r = parse_index(empty);
        ASSERT_TRUE(r.ok()) << empty;
        EXPECT_TRUE(r->plugins.empty());
    }
    // The appended key belongs to the entry, not to the top level, because in TOML a key goes to
    // the table header before it.
    auto r = parse_index(std::string(kMinimalEntry) + "unknown = 5\n");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->plugins.size(), 1u);
    const auto& e = r->plugins[0];
    EXPECT_TRUE(e.contexts.empty());
    EXPECT_EQ(e.latency, "async");
    EXPECT_EQ(e.trust_tier, "sideloaded");
    EXPECT_EQ(e.license, "");
    EXPECT_EQ(e.signature, "");
    EXPECT_EQ(e.public_key_hex, "");
    EXPECT_FALSE(e.signed_);
    EXPECT_EQ(e.marketplace, MarketplaceMetadata{});
    // The next save writes every key, drops the unknown one, adds the marketplace section.
    const std::string saved = write_index(*r);
    EXPECT_EQ(saved.find("unknown"), std::string::npos);
    // Shows three things at once: the default for signed is written out, a blank line comes before
    // the section, and the two lists appear even when empty while the absent title, description
    // and price do not.
    EXPECT_NE(saved.find("signed = false\n\n[plugins.marketplace]\ntags = []\nscreenshots = []\n"),
              std::string::npos);

    // Inline tables are entries too.
    auto inline_form = parse_index(
        "plugins = [{name = \"x\", version = \"1\", description = \"\", author = \"\", "
        "published_at = \"t\", wasm_path = \"w\", manifest_path = \"m\", sha256 = \"s\", "
        "marketplace = {tags = [\"t\"], price = \"Free\"}}]\n");
    ASSERT_TRUE(inline_form.ok()) << inline_form.error().message();
    EXPECT_EQ(inline_form->plugins.at(0).marketplace.tags, std::vector<std::string>{"t"});
    EXPECT_EQ(inline_form->plugins.at(0).marketplace.price, "Free");
}

// The index reader is strict where the manifest reader is lenient: a wrong type or a missing
// required key fails the whole file and does not drop just that entry.
TEST(RegistryIndexFile, StrictReadingErrors) {
    const std::string base = kMinimalEntry;
    // Removes one whole line. The + 1 takes the line break along; for sha256 that is the 12
    // characters of the line and the break. The key must occur in the base text, since the search
    // result is used unchecked.
    auto without = [&](const std::string& key) {
        std::string text = base;
        auto pos = text.find(key + " = ");
        text.erase(pos, text.find('\n', pos) - pos + 1);
        return text;
    };
    struct Case {
        std::string text;
        std::string starts_with;
    };
    // Some texts hold a valid entry and spoil a single value, so the message can come from that
    // value alone. The last case writes the date without quotes, which TOML reads as a date-time
    // and not as a string.
    const Case cases[] = {
        {without("sha256"), "missing field `sha256`"},
        {without("version") + "", "missing field `version`"},
        {without("author").substr(0) , "missing field `author`"},
        {"plugins = \"x\"\n", "invalid type: string \"x\", expected a sequence"},
        {"[plugins]\nname = \"x\"\n", "invalid type: map, expected a sequence"},
        {"plugins = [1]\n", "invalid type: integer `1`, expected struct IndexEntry"},
        {"plugins = [true]\n", "invalid type: boolean `true`, expected struct IndexEntry"},
        {base + "contexts = [\"a\", 3]\n", "invalid type: integer `3`, expected a string"},
        {base + "contexts = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
        {base + "signed = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        {base + "latency = 5\n", "invalid type: integer `5`, expected a string"},
        {base + "marketplace = \"x\"\n", "invalid type: string \"x\", expected struct MarketplaceMetadata"},
        {base + "[plugins.marketplace]\ntags = [\"a\", 1]\n", "invalid type: integer `1`, expected a string"},
        {base + "[plugins.marketplace]\nprice = 4.5\n", "invalid type: floating point `4.5`, expected a string"},
        {without("published_at") + "published_at = 2024-05-01T10:00:00Z\n", "invalid type: date-time, expected a string"},
    };
    for (const auto& c : cases) {
        std::string msg = parse_error(c.text);
        // The message must begin with the expected words; the place in the file, which varies with
        // the text, is checked separately below.
        EXPECT_EQ(msg.rfind(c.starts_with, 0), 0u) << "got: " << msg << "\nfor:\n" << c.text;
        EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
    }
    // Syntax errors come from the TOML reader, with a place.
    std::string syntax = parse_error("plugins = [\n");
    EXPECT_NE(syntax.find("at line"), std::string::npos) << syntax;
    // A key given twice is refused.
    EXPECT_NE(parse_error(base + "name = \"again\"\n"), "(parsed)");
}

// Pins the saved layout byte by byte. Lists with two items go on separate indented lines with a
// trailing comma, while lists with one item or none stay on one line. The two entries are chosen
// so that signed and unsigned, full and empty metadata, and the different string quotings all
// occur.
TEST(RegistryIndexFile, WrittenLayoutIsExactAndRoundTrips) {
    RegistryIndex index;
    IndexEntry a = make_entry("demo", "1.0.0", "A demo", "Ann");
    a.contexts = {"ui", "audio"};
    a.license = "MIT";
    a.signature = std::string(128, 'b');
    a.public_key_hex = std::string(64, 'c');
    a.signed_ = true;
    a.marketplace.title = "Demo";
    a.marketplace.description = "Shiny";
    a.marketplace.tags = {"one"};
    a.marketplace.price = "4.99";
    a.marketplace.screenshots = {"s1.png", "s2.png"};
    IndexEntry b = make_entry("other", "2.0", "", "unknown");
    b.contexts = {"game"};
    b.wasm_path = "C:\\reg\\o.wasm";                  // backslashes: literal string
    b.description = "say \"hi\"";                     // double quote: literal string
    b.author = "it's \"both\"";                       // both quotes: escaped
    b.license = "line\nbreak\tand tab";               // line break: escaped
    index.plugins = {a, b};
    const std::string expected =
        "[[plugins]]\n"
        "name = \"demo\"\n"
        "version = \"1.0.0\"\n"
        "description = \"A demo\"\n"
        "author = \"Ann\"\n"
        "contexts = [\n"
        "    \"ui\",\n"
        "    \"audio\",\n"
        "]\n"
        "latency = \"async\"\n"
        "published_at = \"2024-05-01T10:00:00+00:00\"\n"
        "wasm_path = \"/r/plugins/demo/1.0.0/m.wasm\"\n"
        "manifest_path = \"/r/plugins/demo/1.0.0/plugin.toml\"\n"
        "sha256 = \"" + std::string(64, 'a') + "\"\n"
        "trust_tier = \"sideloaded\"\n"
        "license = \"MIT\"\n"
        "signature = \"" + std::string(128, 'b') + "\"\n"
        "public_key_hex = \"" + std::string(64, 'c') + "\"\n"
        "signed = true\n"
        "\n"
        "[plugins.marketplace]\n"
        "title = \"Demo\"\n"
        "description = \"Shiny\"\n"
        "tags = [\"one\"]\n"
        "price = \"4.99\"\n"
        "screenshots = [\n"
        "    \"s1.png\",\n"
        "    \"s2.png\",\n"
        "]\n"
        "\n"
        "[[plugins]]\n"
        "name = \"other\"\n"
        "version = \"2.0\"\n"
        "description = 'say \"hi\"'\n"
        "author = \"it's \\\"both\\\"\"\n"
        "contexts = [\"game\"]\n"
        "latency = \"async\"\n"
        "published_at = \"2024-05-01T10:00:00+00:00\"\n"
        "wasm_path = 'C:\\reg\\o.wasm'\n"
        "manifest_path = \"/r/plugins/other/2.0/plugin.toml\"\n"
        "sha256 = \"" + std::string(64, 'a') + "\"\n"
        "trust_tier = \"sideloaded\"\n"
        "license = \"line\\nbreak\\tand tab\"\n"
        "signature = \"\"\n"
        "public_key_hex = \"\"\n"
        "signed = false\n"
        "\n"
        "[plugins.marketplace]\n"
        "tags = []\n"
        "screenshots = []\n";
    EXPECT_EQ(write_index(index), expected);
    auto back = parse_index(expected);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Equality with the source shows that nothing is lost in reading. Writing once more and
    // getting the same text shows that repeated saves do not alter the file.
    EXPECT_EQ(*back, index);
    EXPECT_EQ(write_index(*back), expected);
    // An empty index still writes the key, so the file is never an empty one.
    EXPECT_EQ(write_index(RegistryIndex{}), "plugins = []\n");
}

// Follows one store through opening, saving, replacing and removing, then reopens it to compare
// the file with memory.
TEST(RegistryStoreOps, OpenSaveAndEdits) {
    TempDir dir;
    // The parent directories do not exist either, so the first save must create the whole path.
    const auto root = dir / "home/.kq/registry";
    auto store = RegistryStore::open(root);
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE(store->index.plugins.empty());
    EXPECT_FALSE(fs::exists(root));  // opening creates nothing
    ASSERT_TRUE(store->save().ok());
    EXPECT_EQ(read_bytes(root / "index.toml"), "plugins = []\n");
    // The finished index takes its place through a temporary file, and none may remain after a
    // successful save.
    EXPECT_FALSE(fs::exists(root / "index.tmp"));

    store->upsert(make_entry("demo", "1.0.0"));
    store->upsert(make_entry("demo", "2.0.0"));
    store->upsert(make_entry("other", "1.0.0"));
    auto again = make_entry("demo", "1.0.0", "new");
    store->upsert(again);  // replaced and moved to the end
    // Four upserts leave three entries, since name and version together form the key and the
    // second demo 1.0.0 replaces the first.
    ASSERT_EQ(store->index.plugins.size(), 3u);
    EXPECT_EQ(store->index.plugins.back(), again);
    EXPECT_EQ(store->index.plugins.front().version, "2.0.0");
    // The result points into the index vector. An upsert or a remove may move the entries, so such
    // a pointer must not be kept across either.
    EXPECT_EQ(store->find_exact("demo", "1.0.0"), &store->index.plugins.back());
    EXPECT_EQ(store->find_exact("demo", "1.0"), nullptr);

    EXPECT_EQ(store->remove("Demo", std::nullopt), 0u);  // case-sensitive
    EXPECT_EQ(store->remove("demo", std::string("9")), 0u);
    EXPECT_EQ(store->remove("demo", std::string("2.0.0")), 1u);
    ASSERT_TRUE(store->save().ok());
    auto reopened = RegistryStore::open(root);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->index, store->index);
    // After 2.0.0 was removed and saved, the file holds other and demo 1.0.0. Removing without a
    // version takes each remaining demo, here one, and leaves other.
    EXPECT_EQ(reopened->remove("demo", std::nullopt), 1u);
    EXPECT_EQ(reopened->index.plugins.size(), 1u);
}

// The newest version stands in the middle, so neither the first nor the last position can give the
// right answer by accident. As text, "1.2.0" would beat "1.10.0"; as numbers it does not.
TEST(RegistryStoreOps, FindLatest) {
    RegistryStore store;
    for (const char* v : {"0.9.0", "1.10.0", "1.2.0"}) store.upsert(make_entry("p", v));
    ASSERT_NE(store.find_latest("p"), nullptr);
    EXPECT_EQ(store.find_latest("p")->version, "1.10.0");
    EXPECT_EQ(store.find_latest("P"), nullptr);
    // Versions that compare equal: the later entry wins.
    RegistryStore ties;
    // The two version texts differ, so upsert keeps both entries, yet they compare as equal. The
    // older 0.1 is added last to show that the later entry wins only among equals.
    ties.upsert(make_entry("q", "1.00.0", "first"));
    ties.upsert(make_entry("q", "1.0.0", "second"));
    ties.upsert(make_entry("q", "0.1", "older"));
    EXPECT_EQ(ties.find_latest("q")->description, "second");
}

// Covers an index that cannot be parsed, one that cannot be read as text, and a save that cannot
// complete. In the first two, the message names the index file.
TEST(RegistryStoreOps, OpenFailuresNameTheIndex) {
    TempDir dir;
    const auto index = dir / "index.toml";
    // The 12 characters sha256 = "s" turn into a "#", which leaves valid TOML with an empty
    // comment and one required key missing.
    write_bytes(index, std::string(kMinimalEntry).replace(std::string(kMinimalEntry).find("sha256"), 12, "#"));
    auto bad = RegistryStore::open(dir.path());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "parsing " + index.string());
    EXPECT_EQ(bad.error().causes().at(0).rfind("missing field `sha256`", 0), 0u)
        << bad.error().causes().at(0);

    // The byte ff never occurs in UTF-8. It stands inside a comment, where no value is affected,
    // and still the file is refused, at the reading step and before any parsing.
    write_bytes(index, "plugins = []\n# \xff\n");
    auto not_utf8 = RegistryStore::open(dir.path());
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().message(), "reading " + index.string());

    // A failed save leaves the previous index whole: here the temporary's
    // place is taken by a directory.
    write_bytes(index, kMinimalEntry);
    auto store = RegistryStore::open(dir.path());
    ASSERT_TRUE(store.ok());
    fs::create_directory(dir / "index.tmp");
    // Changes the index in memory, so that a save that went through in spite of the blocked
    // temporary would show as a different file.
    store->index.plugins.clear();
    EXPECT_FALSE(store->save().ok());
    EXPECT_EQ(read_bytes(index), kMinimalEntry);
}

TEST(RegistryRoot, FollowsHome) {
    const char* saved = std::getenv("HOME");
    // Copies the value because the pointer from getenv may become invalid once setenv changes the
    // variable.
    std::string keep = saved ? saved : "";
    ::setenv("HOME", "/somewhere/home", 1);
    EXPECT_EQ(default_registry_root(), fs::path("/somewhere/home/.kq/registry"));
    ::setenv("HOME", "", 1);
    // An empty HOME and a missing one differ: the first gives a path without a leading dot, the
    // second falls back to "./". The path comparison goes element by element, so the two forms are
    // not equal.
    EXPECT_EQ(default_registry_root(), fs::path(".kq/registry"));
    ::setenv("HOME", "/bad\xff", 1);
    EXPECT_EQ(default_registry_root(), fs::path("./.kq/registry"));
    ::unsetenv("HOME");
    EXPECT_EQ(default_registry_root(), fs::path("./.kq/registry"));
    // When HOME was not set at the start, the unsetenv above has already restored that state.
    if (saved) ::setenv("HOME", keep.c_str(), 1);
}

// Reading the marketplace section of a plugin's manifest does not fail on bad data. Each value of
// the wrong type is treated as absent and the good ones around it are kept.
TEST(RegistryMarketplace, FromManifestIsLenient) {
    auto meta = [](const char* text) { return MarketplaceMetadata::from_manifest(toml::parse(text)); };
    EXPECT_EQ(meta("[plugin]\nname = \"x\"\n"), MarketplaceMetadata{});
    EXPECT_EQ(meta("marketplace = 3\n"), MarketplaceMetadata{});
    auto m = meta(
        "[marketplace]\ntitle = \"T\"\ndescription = 7\ntags = [\"a\", 3, \"b\"]\nprice = 5\n"
        "screenshots = \"one.png\"\nextra = true\n");
    EXPECT_EQ(m.title, "T");
    EXPECT_EQ(m.description, std::nullopt);
    // The number between the two strings is dropped without losing the rest of the list. A string
    // in place of a list, as for screenshots, gives an empty list and not a list of one.
    EXPECT_EQ(m.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.price, std::nullopt);
    EXPECT_TRUE(m.screenshots.empty());
    EXPECT_EQ(meta("[marketplace]\nprice = \"4.99\"\n").price, "4.99");
}

// Covers which entries a query selects and how the selection is printed as a table and as JSON.
TEST(RegistrySearch, SelectionAndFormats) {
    RegistryStore store;
    store.upsert(make_entry("my-ui-kit", "1.0.0", "Widgets", "ann"));
    store.upsert(make_entry("sound", "0.1", "Ui sounds", "bob"));
    store.upsert(make_entry("net", "2.0", "Networking", "ui-person"));
    store.upsert(make_entry("my-ui-kit", "1.1.0", "Widgets", "ann"));
    // A selection holds pointers into the store, so the store must outlive it and must not be
    // edited while it is in use.
    auto names = [](const search::Selection& s) {
        std::vector<std::string> out;
        for (const auto* e : s) out.push_back(e->name + "@" + e->version);
        return out;
    };
    EXPECT_EQ(names(search::search_plugins(store, std::nullopt)),
              (std::vector<std::string>{"my-ui-kit@1.0.0", "sound@0.1", "net@2.0", "my-ui-kit@1.1.0"}));
    // The query matches without regard to case in the name or the description. "sound" is found
    // through its description, while "net" is left out although its author contains "ui". The
    // order is that of the index, and both versions of one plugin are listed.
    EXPECT_EQ(names(search::search_plugins(store, std::string("UI"))),
              (std::vector<std::string>{"my-ui-kit@1.0.0", "sound@0.1", "my-ui-kit@1.1.0"}));
    // An empty query is contained in any text and so selects all four entries, as does no query.
    EXPECT_EQ(search::search_plugins(store, std::string("")).size(), 4u);
    EXPECT_TRUE(search::search_plugins(store, std::string("zzz")).empty());

    EXPECT_EQ(search::format_table({}), "No plugins found.");
    // No entries still give a valid JSON array, with the line breaks of the frame left in.
    EXPECT_EQ(search::format_json({}), "[\n\n]");

    RegistryStore one;
    one.upsert(make_entry("a", "1.0.0", "x", "b"));
    auto sel = search::search_plugins(one, std::nullopt);
    EXPECT_EQ(search::format_table(sel),
              "NAME  VERSION  DESCRIPTION  AUTHOR\n"
              "----  -------  -----------  ------\n"
              "a     1.0.0    x            b     \n");
    EXPECT_EQ(search::format_json(sel),
              "[\n  {\"name\": \"a\", \"version\": \"1.0.0\", \"description\": \"x\", \"author\": \"b\"}\n]");

    // Widths count bytes, padding counts characters: "é" (2 bytes) makes the
    // column 6 bytes wide, and every cell comes out 6 characters wide.
    RegistryStore wide;
    wide.upsert(make_entry("caf\xc3\xa9s", "1", "quote \" and \\", "z"));
    wide.upsert(make_entry("ab", "2", "", "z"));
    auto wsel = search::search_plugins(wide, std::nullopt);
    EXPECT_EQ(search::format_table(wsel),
              "NAME    VERSION  DESCRIPTION    AUTHOR\n"
              "------  -------  -------------  ------\n"
              "caf\xc3\xa9s   1        quote \" and \\  z     \n"
              "ab      2                       z     \n");
    // Reads the output back with a parser, which fails if the quote or the backslash were written
    // without an escape.
    auto json = support::json::parse(search::format_json(wsel));
    ASSERT_TRUE(json.ok());
    EXPECT_EQ((*json)[0]["description"], "quote \" and \\");
}

// Labels are padded so that values start at column 15. Empty contexts leave the bare label with
// its padding, and the last line has no line break, so whoever prints the text must add one.
TEST(RegistrySearch, InfoLines) {
    IndexEntry e = make_entry("demo", "1.0.0", "Desc", "Ann");
    e.license = "MIT";
    EXPECT_EQ(search::format_info(e),
              "Name:         demo\n"
              "Version:      1.0.0\n"
              "Description:  Desc\n"
              "Author:       Ann\n"
              "License:      MIT\n"
              "Contexts:     \n"
              "Latency:      async\n"
              "Trust tier:   sideloaded\n"
              "Published:    2024-05-01T10:00:00+00:00\n"
              "SHA-256:      " + std::string(64, 'a') + "\n"
              "WASM path:    /r/plugins/demo/1.0.0/m.wasm\n"
              "Manifest:     /r/plugins/demo/1.0.0/plugin.toml");
    e.contexts = {"ui", "audio"};
    EXPECT_NE(search::format_info(e).find("\nContexts:     ui, audio\n"), std::string::npos);
}

TEST(RegistryPublish, Rfc3339Text) {
    EXPECT_EQ(publish::rfc3339_utc(0, 0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(publish::rfc3339_utc(1714557600, 500000000), "2024-05-01T10:00:00.500+00:00");
    EXPECT_EQ(publish::rfc3339_utc(1714557600, 1000), "2024-05-01T10:00:00.000001+00:00");
    EXPECT_EQ(publish::rfc3339_utc(1714557600, 7), "2024-05-01T10:00:00.000000007+00:00");
}

// Gives each test a temporary directory with three places below it: the registry, the plugin to
// publish and the project to install into. None of them is created up front, so a test can check
// that an operation left one of them uncreated.
class RegistryPublishInstall : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root() const { return dir / "registry"; }
    fs::path plugin() const { return dir / "plugin"; }
    fs::path project() const { return dir / "project"; }
    // Opens the registry from disk each time and hands it over by value, so a later publish does
    // not show up in a store obtained earlier. On failure the test is marked as failed and goes on
    // with an empty store.
    RegistryStore store() {
        auto s = RegistryStore::open(root());
        EXPECT_TRUE(s.ok());
        return s.ok() ? std::move(*s) : RegistryStore{};
    }
    void manifest(const std::string& text) { write_bytes(plugin() / "plugin.toml", text); }
    // Works on a store of its own that is dropped on return. What a test finds afterwards through
    // store() must therefore have been written to disk by the publish.
    support::Result<publish::PublishResult> publish(const std::optional<fs::path>& key = std::nullopt) {
        auto s = store();
        return publish::publish_plugin(s, plugin(), key);
    }
    // The "(published)" mark makes an unexpected success visible, since it matches no expected
    // error.
    std::string publish_error(const std::optional<fs::path>& key = std::nullopt) {
        auto r = publish(key);
        return r.ok() ? "(published)" : r.error().joined(": ");
    }
};

// A manifest with just a name and a version still publishes, with defaults for the rest. The tier
// it claims for itself is not taken over, and the number among the contexts is dropped. With no
// [wasm] path given, the module is found by its extension.
TEST_F(RegistryPublishInstall, PublishDefaultsAndCopies) {
    manifest(
        "[plugin]\nname = \"demo\"\nversion = \"1.0.0\"\ntrust_tier = \"official\"\n"
        "contexts = [\"ui\", 3, \"audio\"]\n");
    write_bytes(plugin() / "game.wasm", "module");
    auto r = publish();
    ASSERT_TRUE(r.ok()) << r.error().joined(": ");
    EXPECT_EQ(r->name, "demo");
    EXPECT_EQ(r->version, "1.0.0");
    auto s = store();
    ASSERT_EQ(s.index.plugins.size(), 1u);
    const auto& e = s.index.plugins[0];
    EXPECT_EQ(e.description, "");
    EXPECT_EQ(e.author, "unknown");
    EXPECT_EQ(e.license, "");
    EXPECT_EQ(e.contexts, (std::vector<std::string>{"ui", "audio"}));
    EXPECT_EQ(e.latency, "async");
    EXPECT_EQ(e.trust_tier, "sideloaded");
    EXPECT_FALSE(e.signed_);
    EXPECT_EQ(e.signature, "");
    EXPECT_EQ(e.public_key_hex, "");
    EXPECT_EQ(e.sha256, sign::compute_wasm_hash("module"));
    EXPECT_EQ(e.wasm_path, (root() / "plugins/demo/1.0.0/game.wasm").string());
    EXPECT_EQ(e.manifest_path, (root() / "plugins/demo/1.0.0/plugin.toml").string());
    EXPECT_EQ(read_bytes(e.wasm_path), "module");
    // The manifest is copied byte for byte, not written anew from the parsed values.
    EXPECT_EQ(read_bytes(e.manifest_path), read_bytes(plugin() / "plugin.toml"));
    EXPECT_FALSE(fs::exists(root() / "plugins/demo/1.0.0/game.tmp"));
    // The time itself changes from run to run, so the test checks the last six characters, the UTC
    // offset.
    EXPECT_EQ(e.published_at.substr(e.published_at.size() - 6), "+00:00");

    // Publishing again replaces the entry and the copy.
    write_bytes(plugin() / "game.wasm", "module v2");
    ASSERT_TRUE(publish().ok());
    auto s2 = store();
    // Same name and version, so the count stays at one while digest and stored module both change.
    ASSERT_EQ(s2.index.plugins.size(), 1u);
    EXPECT_EQ(s2.index.plugins[0].sha256, sign::compute_wasm_hash("module v2"));
    EXPECT_EQ(read_bytes(s2.index.plugins[0].wasm_path), "module v2");
}

// With a key file, publishing signs the module and stores the signature and the public key in the
// entry. The check below verifies against the original bytes and the key made here, not against
// the key stored in the entry.
TEST_F(RegistryPublishInstall, PublishSigned) {
    manifest("[plugin]\nname = \"demo\"\nversion = \"1.0.0\"\n[wasm]\npath = \"out/x.wasm\"\n");
    write_bytes(plugin() / "out/x.wasm", "signed module");
    auto key = keys::QuennetKeeper::generate();
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->save_private_key(dir / "private.key").ok());
    ASSERT_TRUE(publish(dir / "private.key").ok());
    auto s = store();
    // A reference into s, so s must stay alive and unchanged while e is used.
    const auto& e = s.index.plugins.at(0);
    EXPECT_TRUE(e.signed_);
    EXPECT_EQ(e.public_key_hex, key->public_key_hex());
    EXPECT_TRUE(keys::verify_wasm_signature(key->public_key(), "signed module", e.signature).ok());
    // The registry keeps the file name alone; the directory out from the manifest's path is not
    // repeated there.
    EXPECT_TRUE(fs::exists(root() / "plugins/demo/1.0.0/x.wasm"));
}

// Each refusal must come before the registry root is created. The checks for its absence further
// down cover all the attempts made before them, so no successful publish may be added in between.
TEST_F(RegistryPublishInstall, PublishFailuresWriteNothing) {
    const std::string dirs = plugin().string();
    EXPECT_EQ(publish_error(), "No plugin.toml found in " + dirs);
    struct Case {
        std::string manifest;
        std::string error;
    };
    // The name is checked before the version, so an empty [plugin] table complains about the name.
    // A version given as a number counts as missing. A [wasm] path that leads nowhere is an error
    // even though real.wasm lies next to it.
    const Case cases[] = {
        {"[plugin]\nversion = \"1\"\n", "plugin.toml missing [plugin].name"},
        {"[plugin]\n", "plugin.toml missing [plugin].name"},
        {"[plugin]\nname = \"demo\"\nversion = 1\n", "plugin.toml missing [plugin].version"},
        {"plugin = \"flat\"\n", "plugin.toml missing [plugin].name"},
        {"[plugin]\nname = \"demo\"\nversion = \"1\"\n[wasm]\npath = \"missing.wasm\"\n",
         "WASM file not found: " + dirs + "/missing.wasm"},
    };
    write_bytes(plugin() / "real.wasm", "m");
    for (const auto& c : cases) {
        manifest(c.manifest);
        EXPECT_EQ(publish_error(), c.error) << c.manifest;
    }
    manifest("[plugin\n");
    EXPECT_EQ(publish_error().rfind("parsing " + dirs + "/plugin.toml: ", 0), 0u);

    // Hostile names and versions are refused before anything is written.
    for (const std::string& name : std::vector<std::string>{"..", ".", "", "a/b", "..\\x", std::string("a\0b", 3), "../../escape"}) {
        std::string escaped;
        // Writes NUL and the backslash as TOML escapes. Unescaped, they would break the manifest's
        // syntax or change its meaning, and the name check would not be reached with the intended
        // characters.
        for (char c : name) escaped += c == '\0' ? std::string("\\u0000") : c == '\\' ? std::string("\\\\") : std::string(1, c);
        manifest("[plugin]\nname = \"" + escaped + "\"\nversion = \"1\"\n");
        std::string err = publish_error();
        EXPECT_EQ(err.rfind("unusable plugin name", 0), 0u) << err;
        // The same text is tried as a version with a good name, because both become directory
        // names below plugins/.
        manifest("[plugin]\nname = \"ok\"\nversion = \"" + escaped + "\"\n");
        err = publish_error();
        EXPECT_EQ(err.rfind("unusable plugin version", 0), 0u) << err;
    }
    // A key file of the wrong length fails before any directory is made.
    manifest("[plugin]\nname = \"demo\"\nversion = \"1\"\n");
    // One byte short of the 32 that a key file needs. Manifest and module are both fine here, so
    // the key is the reason for the failure.
    write_bytes(dir / "short.key", std::string(31, 'k'));
    EXPECT_EQ(publish_error(dir / "short.key"),
              "Invalid key file " + (dir / "short.key").string() + ": expected 32 bytes, got 31");
    EXPECT_FALSE(fs::exists(root()));

    // Without [wasm] path, only a lower-case "wasm" extension is a module.
    fs::remove(plugin() / "real.wasm");
    write_bytes(plugin() / "upper.WASM", "m");
    // For std::filesystem a name that starts with its only dot has no extension, so this file is
    // all stem.
    write_bytes(plugin() / ".wasm", "m");
    EXPECT_EQ(publish_error(), "No .wasm file found in " + dirs);
    EXPECT_FALSE(fs::exists(root()));
}

// Publishes two versions and installs them in turn, then damages the registry copies one by one.
// The later steps build on the damage done by the earlier ones, so their order matters.
TEST_F(RegistryPublishInstall, InstallChecksAndWrites) {
    manifest("[plugin]\nname = \"demo\"\nversion = \"1.2.0\"\n");
    write_bytes(plugin() / "demo.wasm", "old");
    ASSERT_TRUE(publish().ok());
    manifest("[plugin]\nname = \"demo\"\nversion = \"1.10.0\"\n");
    write_bytes(plugin() / "demo.wasm", "new");
    ASSERT_TRUE(publish().ok());
    // Opened after both publishes, as a store read earlier would not know the second version.
    auto s = store();

    auto latest = install::install_plugin(s, "demo", std::nullopt, project());
    ASSERT_TRUE(latest.ok()) << latest.error().joined(": ");
    EXPECT_EQ(latest->version, "1.10.0");
    // The reported path is relative to the project and does not contain the project directory
    // itself.
    EXPECT_EQ(latest->path, "plugins/demo/");
    EXPECT_EQ(read_bytes(project() / "plugins/demo/demo.wasm"), "new");
    EXPECT_EQ(read_bytes(project() / "plugins/demo/plugin.toml"), read_bytes(plugin() / "plugin.toml"));
    EXPECT_FALSE(fs::exists(project() / "plugins/demo/demo.tmp"));

    // Installs over the newer version. Both modules have the same file name, so the old bytes
    // replace the new ones, and going back to an older version is allowed when it is asked for.
    auto older = install::install_plugin(s, "demo", std::string("1.2.0"), project());
    ASSERT_TRUE(older.ok());
    EXPECT_EQ(read_bytes(project() / "plugins/demo/demo.wasm"), "old");

    auto missing_version = install::install_plugin(s, "demo", std::string("1.3"), project());
    ASSERT_FALSE(missing_version.ok());
    EXPECT_EQ(missing_version.error().message(), "Plugin 'demo' v1.3 not found in registry");
    auto missing = install::install_plugin(s, "nope", std::nullopt, project());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Plugin 'nope' not found in registry");

    // A changed registry copy fails the digest check and writes nothing.
    const std::string wasm = s.find_latest("demo")->wasm_path;
    write_bytes(wasm, "tampered");
    // A fresh target, because the project already holds an install and could not show that nothing
    // was written.
    TempDir other;
    auto bad = install::install_plugin(s, "demo", std::nullopt, other.path());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().joined(": "),
              "integrity check failed for demo v1.10.0: SHA-256 mismatch: expected " +
                  sign::compute_wasm_hash("new") + ", got " + sign::compute_wasm_hash("tampered"));
    // The digest is compared before the first file or directory is made, so a refused install
    // leaves not even plugins/ behind.
    EXPECT_TRUE(fs::is_empty(other.path()));

    // A deleted module, and a deleted manifest copy.
    fs::remove(wasm);
    auto gone = install::install_plugin(s, "demo", std::nullopt, other.path());
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message(), "Registry WASM file missing: " + wasm);
    fs::remove(s.find_exact("demo", "1.2.0")->manifest_path);
    // A missing manifest copy is tolerated, unlike a missing module: the install succeeds with the
    // module alone. Version 1.2.0 is used because its module is still whole.
    auto module_only = install::install_plugin(s, "demo", std::string("1.2.0"), other.path());
    ASSERT_TRUE(module_only.ok());
    EXPECT_TRUE(fs::exists(other / "plugins/demo/demo.wasm"));
    EXPECT_FALSE(fs::exists(other / "plugins/demo/plugin.toml"));
}

TEST_F(RegistryPublishInstall, ModuleNamesThatMeetATemporary) {
    // "x.tmp" would be its own temporary; "plugin.toml.wasm" would share the
    // manifest's. Both publish and install with their own bytes.
    for (const std::string module : {"x.tmp", "plugin.toml.wasm", "plugin.toml.tmp"}) {
        SCOPED_TRACE(module);
        const std::string manifest_text = "[plugin]\nname = \"odd\"\nversion = \"1.0.0\"\n[wasm]\npath = \"" + module + "\"\n";
        manifest(manifest_text);
        write_bytes(plugin() / module, "module " + module);
        // These names lack a .wasm extension or collide with a temporary, yet they publish because
        // the manifest names the module outright.
        auto published = publish();
        ASSERT_TRUE(published.ok()) << published.error().joined(": ");
        const fs::path copy = root() / "plugins/odd/1.0.0";
        EXPECT_EQ(read_bytes(copy / module), "module " + module);
        EXPECT_EQ(read_bytes(copy / "plugin.toml"), manifest_text);

        TempDir target;
        auto s = store();
        auto installed = install::install_plugin(s, "odd", std::nullopt, target.path());
        ASSERT_TRUE(installed.ok()) << installed.error().joined(": ");
        EXPECT_EQ(read_bytes(target / "plugins/odd" / module), "module " + module);
        EXPECT_EQ(read_bytes(target / "plugins/odd/plugin.toml"), manifest_text);
        std::vector<std::string> names;
        // Lists the whole directory and does not ask for one temporary's name, since the name
        // chosen depends on the module. Directory order is unspecified, so both lists are sorted
        // before they are compared.
        for (const auto& entry : fs::directory_iterator(target / "plugins/odd"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = {module, "plugin.toml"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected) << "no temporary left behind";
        fs::remove(plugin() / module);
        // The rounds share one plugin name and version, so the registry is emptied to keep files
        // of one round out of the next.
        fs::remove_all(root());
    }
}

// A change replaces several files together, each through its own temporary. The rule is that a
// temporary may equal neither a target of the change nor another file's temporary; otherwise one
// file's bytes would overwrite another's.
TEST(RegistryPaths, TemporariesOfAChange) {
    auto temps = [](std::vector<fs::path> targets, std::vector<fs::path> given) {
        std::vector<support::FileReplacement> files;
        for (size_t i = 0; i < targets.size(); ++i) files.push_back({targets[i], given[i], ""});
        // Rewrites the temp member of each element in place. An empty given name leaves the choice
        // wholly to the function.
        choose_temporaries(files);
        std::vector<fs::path> out;
        for (const auto& f : files) out.push_back(f.temp);
        return out;
    };
    using P = std::vector<fs::path>;
    // Names as before when nothing meets.
    EXPECT_EQ(temps({"d/game.wasm", "d/plugin.toml", "r/index.toml"}, {"d/game.tmp", "d/plugin.toml.tmp", "r/index.tmp"}),
              (P{"d/game.tmp", "d/plugin.toml.tmp", "r/index.tmp"}));
    // The proposed name is the target itself, so .tmp is appended to the full name instead.
    EXPECT_EQ(temps({"d/x.tmp", "d/plugin.toml"}, {"d/x.tmp", "d/plugin.toml.tmp"}), (P{"d/x.tmp.tmp", "d/plugin.toml.tmp"}));
    // Both files propose the same name. The first keeps it, and the second gets the form in which
    // .tmp takes the place of the extension.
    EXPECT_EQ(temps({"d/plugin.toml.wasm", "d/plugin.toml"}, {"d/plugin.toml.tmp", "d/plugin.toml.tmp"}),
              (P{"d/plugin.toml.tmp", "d/plugin.tmp"}));
    // Every name taken: a numbered one.
    EXPECT_EQ(temps({"d/a.tmp", "d/a.tmp.tmp"}, {"", ""}), (P{"d/a.tmp.1.tmp", "d/a.tmp.tmp.tmp"}));
    // For d/a, both appending and replacing give d/a.tmp, which is the other target, so a number
    // is put in. For d/a.tmp, appending gives a free name.
    EXPECT_EQ(temps({"d/a", "d/a.tmp"}, {"", ""}), (P{"d/a.1.tmp", "d/a.tmp.tmp"}));
}

// Install checks the names again on its own, because an index can hold entries that never went
// through publish.
TEST_F(RegistryPublishInstall, InstallRefusesHostileIndexEntries) {
    // An index edited by hand: names that would lead out of plugins/, and a
    // module path ending in "..".
    RegistryStore s;
    s.root = root();
    write_bytes(dir / "m.wasm", "m");
    for (const std::string& name : std::vector<std::string>{"../../outside", "..", "a/b", ""}) {
        IndexEntry e = make_entry(name, "1");
        e.wasm_path = (dir / "m.wasm").string();
        // Module and digest match, so the integrity check would pass and the name alone can cause
        // the refusal.
        e.sha256 = sign::compute_wasm_hash("m");
        s.upsert(e);
        auto r = install::install_plugin(s, name, std::nullopt, project());
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message().rfind("unusable plugin name", 0), 0u) << r.error().message();
    }
    EXPECT_FALSE(fs::exists(project()));
    // From the project's plugins directory, "../../outside" would lead to exactly this place.
    EXPECT_FALSE(fs::exists(dir / "outside"));

}

// file_name_of gives the last real component, passing over a trailing slash or ".", and nothing
// when the path ends in ".." or has no component. tmp_path_for replaces just the last extension
// and appends .tmp when there is none.
TEST(RegistryPaths, FileNamesAndTemporaries) {
    EXPECT_EQ(file_name_of("/a/b/game.wasm"), fs::path("game.wasm"));
    EXPECT_EQ(file_name_of("a/b/"), fs::path("b"));
    EXPECT_EQ(file_name_of("a/b/."), fs::path("b"));
    EXPECT_EQ(file_name_of("a/.."), std::nullopt);
    EXPECT_EQ(file_name_of("/"), std::nullopt);
    EXPECT_EQ(file_name_of(""), std::nullopt);
    EXPECT_EQ(tmp_path_for("d/game.wasm"), fs::path("d/game.tmp"));
    EXPECT_EQ(tmp_path_for("d/a.b.wasm"), fs::path("d/a.b.tmp"));
    EXPECT_EQ(tmp_path_for("d/noext"), fs::path("d/noext.tmp"));
    EXPECT_EQ(tmp_path_for("d/index.toml"), fs::path("d/index.tmp"));
}

// Pins how the words of a command are sorted into positional arguments, options with a value and
// flags.
TEST(RegistryCommandLine, ArgumentHelpers) {
    using A = Args;
    EXPECT_EQ(positional_args(A{"foo", "--version", "1.0", "bar"}), (A{"foo", "bar"}));
    EXPECT_EQ(positional_args(A{"--verbose", "-v", "x", "-"}), (A{"-v", "x", "-"}));
    // An option that takes a value swallows the next word even when it looks like an option, so
    // --json is not seen as a positional argument or a flag here.
    EXPECT_EQ(positional_args(A{"--base-url", "--json", "q"}), (A{"q"}));
    EXPECT_EQ(positional_args(A{"foo", "--version"}), (A{"foo"}));
    EXPECT_EQ(positional_args(A{"--id"}), A{});
    // The bare "--" is dropped like other words that begin with two dashes, while a single dash,
    // as above, counts as positional.
    EXPECT_EQ(positional_args(A{"--", "a"}), A{"a"});

    EXPECT_EQ(option_value(A{"foo", "--version"}, "--version"), std::nullopt);
    // The first occurrence wins when an option is repeated.
    EXPECT_EQ(option_value(A{"--version", "1", "--version", "2"}, "--version"), "1");
    EXPECT_EQ(option_value(A{"--version"}, "--version"), std::nullopt);
    EXPECT_EQ(option_value(A{"--version", "--remote"}, "--version"), "--remote");
    // has_flag looks at each word without regard to its place, so it finds --remote even where
    // option_value would hand it out as the value of --version.
    EXPECT_TRUE(has_flag(A{"foo", "--version", "--remote"}, "--remote"));
    EXPECT_FALSE(has_flag(A{"--remotex"}, "--remote"));

    struct Case {
        A args;
        // Empty marks a case that must succeed; then the id is compared, otherwise the error text.
        std::string error;
        std::uint64_t id;
    };
    // The id is an unsigned 64-bit number with an optional plus sign. 18446744073709551615 is the
    // largest that fits, and one more gets its own message about size. No value at all is reported
    // as missing, while an empty one is reported as invalid.
    const Case cases[] = {
        {{"--id", "42"}, "", 42},
        {{"--id", "+7"}, "", 7},
        {{"--id", "18446744073709551615"}, "", 18446744073709551615ull},
        {{"--id"}, "Missing required --id <n> for remote plugin lookup", 0},
        {{}, "Missing required --id <n> for remote plugin lookup", 0},
        {{"--id", ""}, "Invalid plugin id '': cannot parse integer from empty string", 0},
        {{"--id", "-5"}, "Invalid plugin id '-5': invalid digit found in string", 0},
        {{"--id", "1x"}, "Invalid plugin id '1x': invalid digit found in string", 0},
        {{"--id", " 1"}, "Invalid plugin id ' 1': invalid digit found in string", 0},
        {{"--id", "+"}, "Invalid plugin id '+': invalid digit found in string", 0},
        {{"--id", "18446744073709551616"},
         "Invalid plugin id '18446744073709551616': number too large to fit in target type", 0},
    };
    for (const auto& c : cases) {
        auto r = parse_plugin_id(c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, c.id);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(RegistryCommandLine, HelpHas53Lines) {
    const std::string help = help_text();
    // 53 lines have 52 line breaks between them, because the text does not end with one.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 52);
    EXPECT_NE(help.back(), '\n');
    EXPECT_EQ(help.rfind("kq-registry — Local plugin registry for the Zandrel Engine\n\nUSAGE:\n", 0), 0u);
    // Compares with the constant, so the help text cannot name a default address other than the
    // one the program uses.
    EXPECT_NE(help.find("(default: " + std::string(kDefaultBaseUrl) + ")\n"), std::string::npos);
    EXPECT_NE(std::string(kDefaultBaseUrl).find("/wp-json/kq/v1"), std::string::npos);
    EXPECT_EQ(std::string(kDefaultBaseUrl).rfind("https://", 0), 0u);
}
