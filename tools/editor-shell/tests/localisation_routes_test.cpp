// The localisation views (with and without a host's localisation snapshot)
// and shader synthesis, through the router and the dispatcher, and the
// program's own answers over HTTP.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "running_shell.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

using testing::Shell;

using testing::expect_answers;

// Sets (or removes) an environment variable for the life of the object.
class EnvVar {
public:
    // The old value is copied into a string before the variable is changed, because the pointer
    // from getenv may no longer be valid after setenv or unsetenv. An empty optional removes the
    // variable, which is not the same as setting it to an empty string.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Puts back the old value, or removes the variable if it was not set before, so later tests in
    // the same process see the environment they would have had.
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A piece of a JSON object without its braces, to be joined into larger bodies. The list holds
// bare language codes and its order is part of the expected text.
const std::string kRtlList = R"("rtl_locales":["ar","he","fa","ur","yi","dv","ku"])";

TEST(EditorShellLocalisation, AnswersWithoutASnapshot) {
    Shell shell;
    // Without a snapshot the three views differ: the status says it is unavailable, the asset path
    // comes back unchanged with an empty locale, and the right-to-left view assumes "en". An empty
    // path is refused just like a missing one.
    expect_answers(shell, {
        {"/api/i18n/status", 200, R"({"status":"unavailable"})"},
        {"/api/i18n/resolve-asset?path=ui/logo.png", 200,
         R"({"base_path":"ui/logo.png","locale":"","resolution_type":"Original","resolved_path":"ui/logo.png"})"},
        // Values are literal: no percent-decoding; only the first "?" splits.
        {"/api/i18n/resolve-asset?path=a%20b", 200,
         R"({"base_path":"a%20b","locale":"","resolution_type":"Original","resolved_path":"a%20b"})"},
        {"/api/i18n/resolve-asset?path=a?b", 200,
         R"({"base_path":"a?b","locale":"","resolution_type":"Original","resolved_path":"a?b"})"},
        {"/api/i18n/resolve-asset?path=", 400, R"({"error":"missing 'path' query parameter"})"},
        {"/api/i18n/resolve-asset?other=1", 400, R"({"error":"missing 'path' query parameter"})"},
        {"/api/i18n/resolve-asset", 400, R"({"error":"missing 'path' query parameter"})"},
        {"/api/i18n/rtl-locales", 200, R"({"active_is_rtl":false,"active_locale":"en",)" + kRtlList + "}"},
    });
}

TEST(EditorShellLocalisation, AnswersFromAHostsSnapshot) {
    // In order: active locale, fallback locale, loaded locales, string count, system locale and
    // override count. The two counts and the three locales all differ, so a mix-up would show.
    const i18n::I18nSnapshot arabic{"ar_EG", "en", {"ar_EG", "en"}, 42, "de_DE", 3};
    Shell shell;
    shell.live.i18n = &arabic;
    // "ar_EG" is not in the right-to-left list itself; it counts as such through its language part
    // "ar". For the asset, the locale directory goes in just before the file name, so ui/logo.png
    // becomes ui/locale/ar_EG/logo.png.
    expect_answers(shell, {
        {"/api/i18n/status", 200,
         R"({"active_locale":"ar_EG","asset_overrides_count":3,"fallback_locale":"en",)"
         R"("loaded_locales":["ar_EG","en"],"system_locale":"de_DE","total_strings":42})"},
        {"/api/i18n/rtl-locales", 200, R"({"active_is_rtl":true,"active_locale":"ar_EG",)" + kRtlList + "}"},
        // A fresh store at the snapshot's locale: the localised path, never an override.
        {"/api/i18n/resolve-asset?path=ui/logo.png", 200,
         R"({"base_path":"ui/logo.png","locale":"ar_EG","resolution_type":"LocaleMatch",)"
         R"("resolved_path":"ui/locale/ar_EG/logo.png"})"},
        // A path with nothing to localise stays the original.
        {"/api/i18n/resolve-asset?path=ui/", 200,
         R"({"base_path":"ui/","locale":"","resolution_type":"Original","resolved_path":"ui/"})"},
    });
    // A snapshot with nothing loaded still gives the full status with an empty list and zeros, not
    // the "unavailable" answer.
    const i18n::I18nSnapshot english{"en", "en", {}, 0, "en", 0};
    shell.live.i18n = &english;
    expect_answers(shell, {
        {"/api/i18n/rtl-locales", 200, R"({"active_is_rtl":false,"active_locale":"en",)" + kRtlList + "}"},
        {"/api/i18n/status", 200,
         R"({"active_locale":"en","asset_overrides_count":0,"fallback_locale":"en","loaded_locales":[],)"
         R"("system_locale":"en","total_strings":0})"},
    });
}

TEST(EditorShellLocalisation, TheEnvironmentNeverShowsThrough) {
    // Only the resolve route with a snapshot builds a store, which reads
    // LC_ALL and its neighbours (here a value that is not text); its answer
    // depends on the snapshot alone, and so does every other answer.
    EnvVar lc_all("LC_ALL", std::string("\xff\xfe"));
    // Both variables are restored when the test ends, after the shell is gone, since locals are
    // destroyed in reverse order.
    EnvVar lang("LANG", std::nullopt);
    // The system locale "x" matches nothing in the environment set above, so the status body shows
    // where the value came from. The asset a.png has no directory, so its localised path starts at
    // locale/fr.
    const i18n::I18nSnapshot snapshot{"fr", "en", {"fr"}, 1, "x", 0};
    Shell shell;
    shell.live.i18n = &snapshot;
    expect_answers(shell, {
        {"/api/i18n/resolve-asset?path=a.png", 200,
         R"({"base_path":"a.png","locale":"fr","resolution_type":"LocaleMatch","resolved_path":"locale/fr/a.png"})"},
        // The status answer is the snapshot's own system locale, not the environment's.
        {"/api/i18n/status", 200,
         R"({"active_locale":"fr","asset_overrides_count":0,"fallback_locale":"en","loaded_locales":["fr"],)"
         R"("system_locale":"x","total_strings":1})"},
    });
}

TEST(EditorShellSynthesis, FreshSynthesiserPerRequest) {
    Shell shell;
    const std::string water = R"({"cached":false,"name":"synth/water","shader_id":1})";
    // The repeated request must again answer cached false and id 1; a synthesiser kept between
    // requests could report a cached shader. When a name is given twice the last one wins, and
    // "%2F" stays undecoded in the result.
    expect_answers(shell, {
        {"/api/shaders/synthesize?name=water&normal_map=true&unlit=TRUE", 200, water},
        {"/api/shaders/synthesize?name=water&normal_map=true&unlit=TRUE", 200, water},  // nothing survives
        {"/api/shaders/synthesize?name=a&name=b", 200, R"({"cached":false,"name":"synth/b","shader_id":1})"},
        {"/api/shaders/synthesize?name=a%2Fb", 200, R"({"cached":false,"name":"synth/a%2Fb","shader_id":1})"},
        {"/api/shaders/synthesize?name=&albedo_tex=true", 400, R"({"error":"missing 'name' query parameter"})"},
        {"/api/shaders/synthesize", 400, R"({"error":"missing 'name' query parameter"})"},
    });
}

// The query parser is called directly, because the synthesis answer does not show which features
// were switched on.
TEST(EditorShellSynthesis, SwitchesAreOnOnlyForTrue) {
    struct Case {
        std::string query;
        std::uint8_t bits;
    };
    // Each switch has its own bit, and all six give 1 + 2 + 4 + 8 + 16 + 32 = 63. Only the exact
    // lower-case "true" counts, so "1", "TRUE", "yes", an empty value and a bare name all leave
    // the bits at 0. In the repeated case the last value decides: unlit ends on, emissive ends
    // off, leaving 32.
    const std::vector<Case> cases = {
        {"name=x", 0},
        {"albedo_tex=true", 1 << 0},
        {"normal_map=true", 1 << 1},
        {"emissive=true", 1 << 2},
        {"metallic_roughness=true", 1 << 3},
        {"alpha_blend=true", 1 << 4},
        {"unlit=true", 1 << 5},
        {"albedo_tex=1&normal_map=TRUE&emissive=yes&metallic_roughness=&alpha_blend&unlit=True", 0},
        {"unlit=false&unlit=true&emissive=true&emissive=no", 1 << 5},
        {"albedo_tex=true&normal_map=true&emissive=true&metallic_roughness=true&alpha_blend=true&unlit=true", 63},
    };
    for (const auto& c : cases) EXPECT_EQ(shader_features_from_query(c.query).bits(), c.bits) << c.query;
}

// Repeats some of the snapshot-free cases against the running program, so that the answers are
// also checked through a real HTTP exchange.
TEST(EditorShellLocalisationOverHttp, ProgramAnswersWithoutState) {
    // The directory must outlive the shell that runs on it, hence its place ahead of the shell.
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "plugins");
    testing::RunningShell shell(dir.path() / "plugins", dir.path());
    auto client = shell.client();
    const std::vector<testing::AnswerCase> cases = {
        {"/api/i18n/status", 200, R"({"status":"unavailable"})"},
        {"/api/i18n/resolve-asset?path=ui/logo.png", 200,
         R"({"base_path":"ui/logo.png","locale":"","resolution_type":"Original","resolved_path":"ui/logo.png"})"},
        {"/api/i18n/rtl-locales", 200, R"({"active_is_rtl":false,"active_locale":"en",)" + kRtlList + "}"},
        {"/api/shaders/synthesize?name=water&normal_map=true", 200,
         R"({"cached":false,"name":"synth/water","shader_id":1})"},
        {"/api/shaders/synthesize?name=", 400, R"({"error":"missing 'name' query parameter"})"},
    };
    for (const auto& c : cases) {
        auto res = client.get(c.target);
        // Ends the test on a failed request, since the checks below read the response.
        ASSERT_TRUE(res) << c.target;
        EXPECT_EQ(res->status, c.status) << c.target;
        EXPECT_EQ(res->header("Content-Type"), "application/json") << c.target;
        EXPECT_EQ(res->body, c.body) << c.target;
    }
}

}  // namespace
}  // namespace kq::editor
