/*
 * Exercises locale detection, the translation store and the byte formats of its requests and
 * replies. A store reads the system locale when it is built, then takes tables, an active locale
 * and asset overrides through direct calls or through named events with byte payloads. Lookups go
 * from the active locale to the fallback locale and end with the key itself. Names and paths that
 * are followed by more data carry a one-byte length, which is why texts over 255 bytes get no
 * reply. Tests that depend on the environment change it for the whole process, so they must not
 * run on parallel threads.
 */
#include "kernel/i18n/formatter.hpp"
#include "kernel/i18n/loader.hpp"
#include "kernel/i18n/plurals.hpp"

#include <gtest/gtest.h>

#include "support/toml.hpp"

#include <cstdlib>
#include <optional>
#include <string>

using kq::i18n::AssetResolution;
using kq::i18n::AssetResolutionKind;
using kq::i18n::BabelFishStore;
using kq::i18n::EventList;
using kq::i18n::I18nSnapshot;
using support::Bytes;
using namespace std::string_literals;

namespace {

// Copies by length, so zero bytes inside the view survive.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Puts the length in one byte ahead of the text, the form the payloads use: "fr" becomes 02 'f'
// 'r'. The text must be at most 255 bytes long, since a larger size does not fit that byte.
std::string u8len(std::string_view s) { return std::string(1, static_cast<char>(s.size())) + std::string(s); }

// Sets (or unsets, for nullopt) the three locale variables for one case and
// puts back what was there before.
class LocaleEnv {
public:
    // The arguments come in the order of kNames, which apply() relies on because it pairs values
    // with names by index.
    LocaleEnv(std::optional<std::string> lc_all, std::optional<std::string> lc_messages,
              std::optional<std::string> lang) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            // The text is copied at once because the pointer from getenv may become invalid when
            // the environment is changed.
            saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
        }
        apply({lc_all, lc_messages, lang});
    }
    // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
    ~LocaleEnv() { apply(saved_); }

private:
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    static void apply(const std::vector<std::optional<std::string>>& values) {
        for (size_t i = 0; i < 3; ++i) {
            // An absent value is unset and not written as an empty string, so a variable that did
            // not exist before does not exist afterwards.
            if (values[i]) setenv(kNames[i], values[i]->c_str(), 1);
            else unsetenv(kNames[i]);
        }
    }
    std::vector<std::optional<std::string>> saved_;
};

std::optional<EventList> send(BabelFishStore& s, std::string_view name, std::string_view payload = {}) {
    // A named buffer keeps the payload bytes alive for the whole call.
    Bytes p = B(payload);
    return s.process_event(name, p);
}

// The one reply of a request, as (name, payload text); ("", "") when none.
std::pair<std::string, std::string> reply(BabelFishStore& s, std::string_view name, std::string_view payload = {}) {
    auto r = send(s, name, payload);
    if (!r) return {};
    EXPECT_EQ(r->size(), 1u);
    return {(*r)[0].first, S((*r)[0].second)};
}

TEST(LocaleDetection, EnvironmentTable) {
    using O = std::optional<std::string>;
    struct Case {
        O lc_all, lc_messages, lang;
        std::string want;
    };
    // The variables are tried in the order LC_ALL, LC_MESSAGES, LANG, and the first that is
    // neither blank nor invalid UTF-8 decides, even if a later one would give a better answer. The
    // value is trimmed, an exact "C" or "POSIX" becomes "en", and otherwise the text is cut at the
    // dot and underscores turn into hyphens: "de_DE.UTF-8" gives "de-DE". When nothing usable
    // remains, the result is "en".
    const Case cases[] = {
        {std::nullopt, O(" \t "), O("de_DE.UTF-8"), "de-DE"},  // blank value passed over
        {O("C"), std::nullopt, O("fr_FR.UTF-8"), "en"},       // C decides, LANG never read
        {O("POSIX"), std::nullopt, std::nullopt, "en"},
        {O("C.UTF-8"), std::nullopt, std::nullopt, "C"},       // exact test comes before the cut
        {O("c"), std::nullopt, std::nullopt, "c"},             // the test is case-sensitive
        {std::nullopt, std::nullopt, std::nullopt, "en"},
        {O(""), O(""), O(""), "en"},
        {O(" fr_FR "), std::nullopt, std::nullopt, "fr-FR"},
        {O("\xE2\x80\x83pt_BR\xC2\xA0"), std::nullopt, std::nullopt, "pt-BR"},  // Unicode white space
        {O("\xFF\xFE"), O("it_IT"), O("es_ES"), "it-IT"},    // not UTF-8: passed over
        {std::nullopt, O("nl_NL@euro"), O("es_ES"), "nl-NL@euro"},
        {O(".UTF-8"), O("it_IT"), std::nullopt, "en"},       // decides, but no language part
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so each case starts from the original environment.
        LocaleEnv env(c.lc_all, c.lc_messages, c.lang);
        EXPECT_EQ(kq::i18n::detect_system_locale(), c.want)
            << c.lc_all.value_or("<unset>") << " / " << c.lc_messages.value_or("<unset>") << " / "
            << c.lang.value_or("<unset>");
    }
}

TEST(LocaleDetection, StoreTakesSystemLocaleOnceAtCreation) {
    // The optional delays construction until the first environment is in place, and lets the store
    // outlive it.
    std::optional<BabelFishStore> store;
    {
        LocaleEnv env(std::nullopt, std::nullopt, std::string("ja_JP.UTF-8"));
        store.emplace();
    }
    // A store that read the environment on each call would answer "ko-KR" from here on.
    LocaleEnv later(std::string("ko_KR"), std::nullopt, std::nullopt);
    EXPECT_EQ(store->system_locale(), "ja-JP");
    EXPECT_EQ(reply(*store, "i18n:get_system_locale", "ignored"),
              (std::pair<std::string, std::string>{"i18n:system_locale", "ja-JP"}));
}

TEST(LocaleStrings, ParseAndRightToLeft) {
    // The text is cut at the first dot, which also takes a later "@euro" with it, and the
    // remaining underscores become hyphens. Letter case is kept, so "EN_us" gives "EN-us", and
    // text starting with a dot leaves nothing.
    const std::pair<const char*, const char*> parsed[] = {
        {"en_US.UTF-8", "en-US"}, {"pt_BR", "pt-BR"}, {"zh_Hant_TW", "zh-Hant-TW"}, {"en", "en"},
        {".UTF-8", ""},           {"de_DE.UTF-8@euro", "de-DE"}, {"EN_us", "EN-us"},
    };
    for (auto [in, want] : parsed) EXPECT_EQ(kq::i18n::parse_locale_string(in), want) << in;

    // The language code must be lower case and must be followed by '_', '-' or the end of the
    // text. "fa_IR.UTF-8" passes because the underscore ends the code, while "ar.UTF-8" fails
    // because a dot does not, and "ara" fails because a matching prefix is not enough.
    for (const char* rtl : {"ar", "ar_EG", "ar-SA", "he-IL", "fa_IR.UTF-8", "ur", "yi", "dv", "ku"})
        EXPECT_TRUE(kq::i18n::is_rtl_locale(rtl)) << rtl;
    for (const char* ltr : {"AR", "ara", "arb-x", "en", "", "a", "ar.UTF-8", "Ar-EG", "de-ar"})
        EXPECT_FALSE(kq::i18n::is_rtl_locale(ltr)) << ltr;
}

TEST(BabelFishStore, NewStoreIsEmpty) {
    // Clears the variables so that the system locale in the snapshot below is "en" on any machine.
    LocaleEnv env(std::nullopt, std::nullopt, std::nullopt);
    BabelFishStore s;
    EXPECT_EQ(s.get("menu.start"), "menu.start");
    EXPECT_TRUE(s.list_locales().empty());
    EXPECT_EQ(reply(s, "i18n:list_locales"), (std::pair<std::string, std::string>{"i18n:locales_listed", "[]"}));
    I18nSnapshot snap = s.snapshot();
    // In order: active locale, fallback locale, loaded locales, number of strings, system locale,
    // number of asset overrides.
    EXPECT_EQ(snap, (I18nSnapshot{"en", "en", {}, 0, "en", 0}));
    EXPECT_FALSE(s.active_locale_is_rtl());
}

TEST(BabelFishStore, TablesAndFallback) {
    BabelFishStore s;
    // A successful load returns the number of strings taken from the table, not the total in the
    // store.
    ASSERT_EQ(s.load_table("en", "[strings]\ntitle = \"Dragon Quest\"\nquit = \"Quit\"\n").value(), 2u);
    s.set_locale("fr");
    EXPECT_EQ(s.get("title"), "Dragon Quest");  // fr has no table: fallback
    ASSERT_EQ(s.load_table("fr", "[strings]\nother = \"x\"\n").value(), 1u);
    EXPECT_EQ(s.get("title"), "Dragon Quest");  // fr lacks the key: fallback
    ASSERT_EQ(s.load_table("fr", "[strings]\ntitle = \"Quête\"\n").value(), 1u);
    EXPECT_EQ(s.get("title"), "Quête");
    EXPECT_EQ(s.get("other"), "other");          // the second fr table replaced the first
    EXPECT_EQ(s.strings_for_locale("fr"), 1u);
    EXPECT_EQ(s.strings_for_locale("de"), 0u);
    // Counts over all locales: title and quit in en, plus title in fr.
    EXPECT_EQ(s.total_strings(), 3u);
    EXPECT_EQ(s.get("missing"), "missing");

    s.set_locale("");  // accepted; lookups go to the fallback
    EXPECT_EQ(s.get("quit"), "Quit");
    s.set_locale("ar-EG");
    // No table for ar-EG is loaded; the direction follows from the locale name alone.
    EXPECT_TRUE(s.active_locale_is_rtl());

    // Values come back exactly as stored: no placeholder handling.
    ASSERT_TRUE(s.load_table("en", "[strings]\ngreet = \"Hello, {name}! %s\"\n"));
    EXPECT_EQ(s.get("greet"), "Hello, {name}! %s");
    EXPECT_EQ(s.get("title"), "title");  // en was replaced too
}

TEST(BabelFishStore, TableContents) {
    BabelFishStore s;
    // Only string entries count; a dotted key builds a sub-table (skipped), a
    // quoted one is a key of its own; other top-level keys are ignored.
    auto n = s.load_table("en",
                          "title = \"top level, ignored\"\n"
                          "[strings]\n"
                          "name = \"Name\"\n"
                          "count = 5\n"
                          "list = [\"a\", \"b\"]\n"
                          "flag = true\n"
                          "when = 1979-05-27\n"
                          "menu.start = \"dotted\"\n"
                          "\"menu.quit\" = \"Quit\"\n"
                          "[strings.sub]\n"
                          "deep = \"x\"\n"
                          "[other]\n"
                          "name = \"y\"\n");
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(s.get("menu.quit"), "Quit");
    // A lookup does not walk into sub-tables by splitting the key at dots, so the unquoted entry
    // is not found and the key comes back. The quoted menu.quit above is found under its full
    // name.
    EXPECT_EQ(s.get("menu.start"), "menu.start");
    EXPECT_EQ(s.get("name"), "Name");
    EXPECT_EQ(s.get("title"), "title");
}

TEST(BabelFishStore, LoadTableFailuresChangeNothing) {
    BabelFishStore s;
    ASSERT_TRUE(s.load_table("en", "[strings]\nkeep = \"kept\"\n"));
    // All four documents are valid TOML. An absent strings entry and one of the wrong type, text
    // or array, give the same error.
    for (const char* doc : {"", "[other]\na = \"b\"\n", "strings = \"not a table\"\n", "strings = [\"x\"]\n"}) {
        auto r = s.load_table("en", doc);
        ASSERT_FALSE(r) << doc;
        EXPECT_EQ(r.error().message(), "missing [strings] table") << doc;
    }
    auto syntax = s.load_table("en", "[strings]\nbroken = \n");
    ASSERT_FALSE(syntax);
    // The TOML reader's message, unchanged.
    EXPECT_EQ(syntax.error().message(), support::parse_toml("[strings]\nbroken = \n").error().message());
    // A load has to succeed completely before it may replace the old table. Five failed loads for
    // en have run by now, and its single string is still there.
    EXPECT_EQ(s.get("keep"), "kept");
    EXPECT_EQ(s.total_strings(), 1u);
}

TEST(BabelFishStore, AssetPaths) {
    // The locale folder goes in right before the file name, after the last slash: "music/a/b.ogg"
    // becomes "music/a/locale/fr/b.ogg". With nothing after the last slash there is no file name,
    // and so no localised path.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"ui/logo.png", "ui/locale/fr/logo.png"},
        {"logo.png", "locale/fr/logo.png"},
        {"/logo.png", "/locale/fr/logo.png"},
        {"music/a/b.ogg", "music/a/locale/fr/b.ogg"},
        {"dir\\file.png", "locale/fr/dir\\file.png"},  // a backslash is an ordinary character
        {"ui/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(kq::i18n::build_locale_asset_path(path, "fr"), want) << path;

    BabelFishStore s;
    s.set_locale("fr");
    // When no localised path can be built, the input comes back unchanged as Original with an
    // empty locale.
    EXPECT_EQ(s.resolve_asset_path(""), (AssetResolution{AssetResolutionKind::Original, "", ""}));
    EXPECT_EQ(s.resolve_asset_path("ui/"), (AssetResolution{AssetResolutionKind::Original, "", "ui/"}));
    // The path is put together from the text alone, so LocaleMatch does not promise that such a
    // file exists.
    EXPECT_EQ(s.resolve_asset_path("ui/no-such-file.png"),
              (AssetResolution{AssetResolutionKind::LocaleMatch, "fr", "ui/locale/fr/no-such-file.png"}));

    // An override belongs to one locale and one exact path, and it wins over the path that would
    // be built.
    s.register_asset_override("fr", "ui/logo.png", "ui/fr-logo.png");
    EXPECT_EQ(s.resolve_asset_path("ui/logo.png"),
              (AssetResolution{AssetResolutionKind::ExplicitOverride, "fr", "ui/fr-logo.png"}));
    EXPECT_EQ(s.resolve_asset_path("ui/logo.png2").kind, AssetResolutionKind::LocaleMatch);  // exact path only
    s.set_locale("de");
    // The override for fr is not consulted while de is active, although it is still registered, as
    // the direct lookup below shows.
    EXPECT_EQ(s.resolve_asset_path("ui/logo.png"),
              (AssetResolution{AssetResolutionKind::LocaleMatch, "de", "ui/locale/de/logo.png"}));
    EXPECT_EQ(s.lookup_asset_override("fr", "ui/logo.png"), "ui/fr-logo.png");
    EXPECT_EQ(s.lookup_asset_override("de", "ui/logo.png"), std::nullopt);
}

TEST(BabelFishStore, Requests) {
    // Fixes the system locale at "en" for the snapshot comparison near the end.
    LocaleEnv env(std::nullopt, std::nullopt, std::nullopt);
    BabelFishStore s;
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(reply(s, "i18n:set_locale", "fr"), (P{"i18n:locale_changed", "fr"}));
    EXPECT_EQ(s.active_locale(), "fr");

    // The payload is the locale with its length byte, then the TOML text, which runs to the end
    // and needs no length.
    EXPECT_EQ(reply(s, "i18n:load_table", u8len("fr") + "[strings]\nhi = \"Salut\"\n"), (P{"i18n:table_loaded", "fr"}));
    EXPECT_EQ(reply(s, "i18n:load_table", u8len("en") + "[strings]\nhi = \"Hi\"\nbye = \"Bye\"\n"),
              (P{"i18n:table_loaded", "en"}));
    // The reply repeats the key with its length byte and then gives the value up to the end: 02
    // 'h' 'i' followed by "Salut".
    EXPECT_EQ(reply(s, "i18n:get", "hi"), (P{"i18n:value", u8len("hi") + "Salut"}));
    // Only en has this key, so the answer comes through the fallback while fr is active.
    EXPECT_EQ(reply(s, "i18n:get", "bye"), (P{"i18n:value", u8len("bye") + "Bye"}));
    // A key without a translation is still answered, with the key as its own value, so a caller
    // cannot tell a miss from a string equal to its key.
    EXPECT_EQ(reply(s, "i18n:get", "nope"), (P{"i18n:value", u8len("nope") + "nope"}));
    // Sorted by name and not by load order, since fr was loaded first.
    EXPECT_EQ(reply(s, "i18n:list_locales"), (P{"i18n:locales_listed", "[\"en\",\"fr\"]"}));

    // A five-byte file name while fr is active; the empty path.
    EXPECT_EQ(reply(s, "i18n:resolve_asset", "a.png"),
              (P{"i18n:asset_resolved", std::string("\x0f") + "locale/fr/a.png" + std::string(1, '\0') + "fr"}));
    // Path length 0, kind 3 for Original, and no locale. The explicit size of 2 keeps the leading
    // zero byte.
    EXPECT_EQ(reply(s, "i18n:resolve_asset", ""), (P{"i18n:asset_resolved", std::string("\x00\x03", 2)}));

    auto over = kq::i18n::encode_i18n_register_asset_override("fr", "a.png", "fr/special.png");
    ASSERT_TRUE(over);
    EXPECT_EQ(reply(s, "i18n:register_asset_override", S(*over)),
              (P{"i18n:asset_override_registered", u8len("fr") + "a.png"}));
    // Kind 2 marks an explicit override. The "fr" stays in a literal of its own because 'f' is a
    // hex digit and would be read as part of the escape.
    EXPECT_EQ(reply(s, "i18n:resolve_asset", "a.png"),
              (P{"i18n:asset_resolved", u8len("fr/special.png") + "\x02" + "fr"}));
    // Registering the same locale and path again replaces the old target, so the count below stays
    // at 1.
    auto again = kq::i18n::encode_i18n_register_asset_override("fr", "a.png", "fr/other.png");
    EXPECT_EQ(reply(s, "i18n:register_asset_override", S(*again)).first, "i18n:asset_override_registered");
    EXPECT_EQ(s.snapshot().asset_overrides_count, 1u);
    EXPECT_EQ(s.lookup_asset_override("fr", "a.png"), "fr/other.png");

    // The 3 strings are hi in fr and hi and bye in en. Reads, such as the miss on "nope", add
    // nothing.
    EXPECT_EQ(s.snapshot(), (I18nSnapshot{"fr", "en", {"en", "fr"}, 3, "en", 1}));
    // Event names must match in full and in case; anything else yields no reply at all, not an
    // error event.
    EXPECT_FALSE(send(s, "i18n:unknown"));
    EXPECT_FALSE(send(s, "i18n:get_x", "hi"));
    EXPECT_FALSE(send(s, "I18N:get", "hi"));
}

TEST(BabelFishStore, RequestsThatGetNoReplyChangeNothing) {
    BabelFishStore s;
    ASSERT_TRUE(s.load_table("en", "[strings]\nkeep = \"kept\"\n"));
    // C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one.
    const std::string bad_utf8 = "\xC3\x28";
    // Several cases sit right at a length limit. In the second, the length byte says 5 but only 4
    // bytes follow; in the third, exactly 5 follow, so the whole rest is the locale and the table
    // text is empty.
    const std::pair<const char*, std::string> silent[] = {
        {"i18n:load_table", ""},
        {"i18n:load_table", std::string("\x05") + "abcd"},                   // n not below the length
        {"i18n:load_table", std::string("\x05") + "enxxx"},                  // empty table text: no [strings]
        {"i18n:load_table", u8len("en") + "[strings]\nkeep = \"x\"\n" + bad_utf8},  // text not UTF-8
        {"i18n:load_table", u8len(bad_utf8) + "[strings]\n"},               // locale not UTF-8
        {"i18n:load_table", u8len("en") + "[strings]\nbroken = \n"},        // TOML syntax error
        {"i18n:set_locale", bad_utf8},
        {"i18n:get", bad_utf8},
        {"i18n:get", std::string(300, 'k')},                                // key cannot travel in the reply
        {"i18n:resolve_asset", bad_utf8},
        {"i18n:resolve_asset", std::string(256, 'p')},                      // path cannot travel in the reply
        {"i18n:register_asset_override", ""},
        {"i18n:register_asset_override", std::string("\x02") + "fr"},       // no asset path length
        {"i18n:register_asset_override", u8len("fr") + std::string("\x05") + "a.pn"},
        {"i18n:register_asset_override", u8len("fr") + u8len("a.png") + bad_utf8},
    };
    // Prints the payload size and not its bytes, which may be unprintable.
    for (const auto& [name, payload] : silent) EXPECT_FALSE(send(s, name, payload)) << name << " " << payload.size();
    // The checks from here on show that a refused request leaves locale, tables and overrides as
    // they were.
    EXPECT_EQ(s.active_locale(), "en");
    EXPECT_EQ(s.get("keep"), "kept");
    EXPECT_EQ(s.list_locales(), std::vector<std::string>{"en"});
    EXPECT_EQ(s.snapshot().asset_overrides_count, 0u);

    // A long override path resolves fine directly but cannot be answered.
    s.register_asset_override("en", "a.png", std::string(300, 'o'));
    EXPECT_EQ(s.resolve_asset_path("a.png").path.size(), 300u);
    EXPECT_FALSE(send(s, "i18n:resolve_asset", "a.png"));
}

TEST(I18nCodecs, RoundTripsAndRefusals) {
    // An empty value is legal: the encoded form then ends right after the key.
    auto value = kq::i18n::encode_i18n_value("k", "");
    ASSERT_TRUE(value);
    EXPECT_EQ(S(*value), "\x01k");
    EXPECT_EQ(kq::i18n::decode_i18n_value(*value), (std::pair<std::string, std::string>{"k", ""}));
    // 255 is the largest length one byte can hold, so 256 is the first size refused.
    EXPECT_FALSE(kq::i18n::encode_i18n_value(std::string(256, 'k'), "v"));
    EXPECT_TRUE(kq::i18n::encode_i18n_value(std::string(255, 'k'), "v"));
    EXPECT_FALSE(kq::i18n::decode_i18n_value(B("")));
    // The length byte promises two bytes of key, but only one follows.
    EXPECT_FALSE(kq::i18n::decode_i18n_value(B("\x02k")));
    EXPECT_FALSE(kq::i18n::decode_i18n_value(B("\x01k\xFF")));

    // One raw reply with its expected decoding; nullopt means the bytes must be refused.
    struct Resolved {
        std::string bytes;
        std::optional<kq::i18n::DecodedAssetResolved> want;
    };
    // The literals are split so that a following 'a' or 'f' is not read as part of the hex escape,
    // and the s suffix keeps what comes after a zero byte. An unknown kind such as 9 is read as
    // Original, while a missing kind byte or a path that is not UTF-8 is refused.
    const Resolved resolved[] = {
        {"\x03" "a/b" "\x00" "fr"s, kq::i18n::DecodedAssetResolved{"a/b", "LocaleMatch", "fr"}},
        {"\x03" "a/b" "\x01" "en", kq::i18n::DecodedAssetResolved{"a/b", "FallbackLocale", "en"}},
        {"\x03" "a/b" "\x02", kq::i18n::DecodedAssetResolved{"a/b", "ExplicitOverride", ""}},
        {"\x03" "a/b" "\x09", kq::i18n::DecodedAssetResolved{"a/b", "Original", ""}},
        {"\x03" "a/b", std::nullopt},
        {"", std::nullopt},
        {"\x01\xFF\x00"s, std::nullopt},
    };
    for (const auto& c : resolved) EXPECT_EQ(kq::i18n::decode_i18n_asset_resolved(B(c.bytes)), c.want) << c.bytes;
    EXPECT_FALSE(kq::i18n::encode_i18n_asset_resolved({AssetResolutionKind::Original, "", std::string(256, 'p')}));

    // The list travels as compact JSON, so a quote inside a name is escaped.
    EXPECT_EQ(S(kq::i18n::encode_i18n_locales_listed({"en", "a\"b"})), R"(["en","a\"b"])");
    // Blanks, tabs and line ends around or inside the array are accepted, as JSON allows.
    EXPECT_EQ(kq::i18n::decode_i18n_locales_listed(B(" \t[\"en\", \"fr\"]\r\n")),
              (std::vector<std::string>{"en", "fr"}));
    // Refused here are non-arrays, elements that are not strings, text after the array, a byte
    // order mark, a vertical tab, which JSON does not count as white space, and a trailing comma.
    for (const char* bad : {"", "{}", "[1]", "[\"a\"] x", "\xEF\xBB\xBF[]", "\x0b[]", "[\"a\",]"})
        EXPECT_FALSE(kq::i18n::decode_i18n_locales_listed(B(bad))) << bad;

    // The override path has no length of its own and takes the rest of the payload, so a request
    // that stops after the asset path is valid and means an empty override.
    auto req = kq::i18n::decode_i18n_register_asset_override(B(u8len("fr") + u8len("a.png")));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->override_path, "");
    EXPECT_FALSE(kq::i18n::encode_i18n_register_asset_override(std::string(256, 'l'), "a", "b"));
}

TEST(I18nSnapshot, JsonFormAndReadingBack) {
    I18nSnapshot snap{"fr", "en", {"en", "fr"}, 12, "de-DE", 3};
    std::string text = support::json::dump(kq::i18n::to_json(snap));
    // Comparing the whole text also pins the order of the fields and the absence of spaces.
    EXPECT_EQ(text,
              R"({"active_locale":"fr","fallback_locale":"en","loaded_locales":["en","fr"],"total_strings":12,)"
              R"("system_locale":"de-DE","asset_overrides_count":3})");
    auto back = kq::i18n::i18n_snapshot_from_json_text(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, snap);

    auto wrong = kq::i18n::i18n_snapshot_from_json_text("[1]");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid type: sequence, expected struct I18nSnapshot");
    auto wrong2 = kq::i18n::i18n_snapshot_from_json_text("\"x\"");
    ASSERT_FALSE(wrong2);
    EXPECT_EQ(wrong2.error().message(), "invalid type: string \"x\", expected struct I18nSnapshot");
    auto missing = kq::i18n::i18n_snapshot_from_json_text(R"({"active_locale":"fr"})");
    ASSERT_FALSE(missing);
    // Only part of the message is compared, so the test does not depend on which of the absent
    // fields is reported.
    EXPECT_NE(missing.error().message().find("missing field"), std::string::npos);
    // All fields are present and only active_locale has the wrong type, so the error can come from
    // that field alone.
    auto field = kq::i18n::i18n_snapshot_from_json_text(
        R"({"active_locale":1,"fallback_locale":"en","loaded_locales":[],"total_strings":0,)"
        R"("system_locale":"en","asset_overrides_count":0})");
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().message(), "invalid type: integer `1`, expected a string");
}

}  // namespace
