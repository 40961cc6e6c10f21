// The assistant's settings, `assist.toml` in `.kq` under the home directory,
// and the helpers for its per-user paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace kq::assist {

struct ProviderConfig {
    std::string kind = default_kind();
    std::string base_url = default_base_url();
    std::string model = default_model();
    std::string api_key;
    uint32_t max_tokens = 1024;
    double temperature = 0.7;

    static std::string default_kind() { return "openai"; }
    static std::string default_base_url() { return "https://api.openai.com/v1"; }
    static std::string default_model() { return "gpt-4o-mini"; }
};

struct KbConfig {
    std::string db_path = default_db_path();
    std::vector<std::string> index_dirs = default_index_dirs();

    static std::string default_db_path() { return "~/.kq/assist.db"; }
    static std::vector<std::string> default_index_dirs() { return {"docs/", "~/.kq/engine-docs/"}; }
};

struct PersonalityConfig {
    std::string name = "assistant";
};

struct OrlixConfig {
    ProviderConfig provider;
    KbConfig kb;
    PersonalityConfig personality;

    // Reads `config_path()`: a missing file gives the defaults; a file that
    // cannot be read or parsed is an error, never a partial configuration.
    static support::Result<OrlixConfig> load();
    // The mapping of a settings text onto the records (the parse step of load).
    static support::Result<OrlixConfig> from_toml(std::string_view text);

    // The key to send: the configured one, else KQ_ASSIST_API_KEY (even when
    // empty), else KQ_ORLIX_API_KEY, else none. Reads the environment each call.
    std::optional<std::string> api_key() const;
    std::filesystem::path db_path() const;
    std::vector<std::filesystem::path> index_dirs() const;

    // The TOML text that `kq-assist config` shows; a configured key is replaced
    // by a fixed marker.
    std::string shown_form() const;
};

// What stands for a configured API key in the shown form.
inline constexpr const char* kRedactedKey = "<redacted>";

// An environment variable that is set and whose value is valid UTF-8 (an
// empty value counts as set).
std::optional<std::string> env_text(const char* name);

// HOME, else USERPROFILE, else HOMEDRIVE followed by HOMEPATH, else ".".
std::filesystem::path home_dir();
// "~" and "~/rest" are taken relative to the home directory; anything else is unchanged.
std::filesystem::path expand_tilde(const std::string& text);
// home_dir()/.kq/assist.toml
std::filesystem::path config_path();

}  // namespace kq::assist
