/*
 * Reads the TOML settings text into an OrlixConfig, prints that record back as TOML and resolves
 * the paths below the home directory. Loading runs from the path to a check that the file exists,
 * then the read, a UTF-8 check and the parse. Parsing starts from the default record and hands one
 * table after another to a callback that overwrites single fields; the first error ends it and is
 * returned in place of a configuration. Paths stay in the record as typed, and the accessors
 * expand them when called.
 */
#include "config.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/toml.hpp"
#include "support/utf8.hpp"

namespace kq::assist {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

// A value that is not valid UTF-8 reads the same as an unset variable, so callers with a fallback
// go on to their next source.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text(value);
    if (!support::is_valid_utf8(text)) return std::nullopt;
    return text;
}

fs::path home_dir() {
    // An empty HOME still counts as set and gives an empty path, so the settings path then becomes
    // the relative ".kq/assist.toml".
    if (auto home = env_text("HOME")) return fs::path(*home);
    if (auto profile = env_text("USERPROFILE")) return fs::path(*profile);
    auto drive = env_text("HOMEDRIVE");
    auto path = env_text("HOMEPATH");
    // Both halves are needed, and they are joined as plain text: "C:" and "\Users\me" give
    // "C:\Users\me". With one of them unset the current directory is used.
    if (drive && path) return fs::path(*drive + *path);
    return fs::path(".");
}

fs::path expand_tilde(const std::string& text) {
    if (text == "~") return home_dir();
    // The slash is cut off together with the tilde, because joining a path that starts with "/"
    // would discard the home directory. "~/.kq/assist.db" joins ".kq/assist.db" to it, while
    // "~other/x" does not match and stays as typed.
    if (text.size() > 1 && text.compare(0, 2, "~/") == 0) return home_dir() / text.substr(2);
    return fs::path(text);
}

fs::path config_path() { return home_dir() / ".kq" / "assist.toml"; }

namespace {

Error type_error(const toml::node& node, const std::string& key, const char* expected) {
    return Error("invalid type: " + support::describe_toml_value(node) + ", expected " + expected + " for key `" +
                 key + "`" + support::toml_position(node.source()));
}

Result<std::string> read_string(const toml::node& node, const std::string& key) {
    if (auto s = node.as_string()) return s->get();
    return type_error(node, key, "a string");
}

// Reads one table of the settings; a missing table keeps the record's defaults.
template <typename Fn>
support::Status read_table(const toml::table& root, const char* name, Fn&& fn) {
    const toml::node* node = root.get(name);
    if (!node) return {};
    const toml::table* table = node->as_table();
    // A name that exists but holds something else, as in `kb = 3`, is an error and does not fall
    // back to the defaults.
    if (!table) return type_error(*node, name, "a table");
    for (const auto& [key, value] : *table) {
        // The callback picks the field by the bare key and uses the dotted form, such as
        // "provider.max_tokens", in its error messages.
        std::string full = std::string(name) + "." + std::string(key.str());
        auto st = fn(std::string(key.str()), value, full);
        if (!st) return st;
    }
    return {};
}

}  // namespace

Result<OrlixConfig> OrlixConfig::from_toml(std::string_view text) {
    auto parsed = support::parse_toml(text);
    if (!parsed) return std::move(parsed).error();
    const toml::table& root = *parsed;
    // Begins with the defaults filled in, so a key absent from the text leaves its field at the
    // default.
    OrlixConfig config;

    auto provider = read_table(root, "provider", [&](const std::string& key, const toml::node& value,
                                                      const std::string& full) -> support::Status {
        ProviderConfig& p = config.provider;
        // The four text keys share one read through this pointer. Null sends the key on to the
        // numeric branches, and a key that matches none of those is ignored without an error.
        std::string* text_field = key == "kind"       ? &p.kind
                                  : key == "base_url" ? &p.base_url
                                  : key == "model"    ? &p.model
                                  : key == "api_key"  ? &p.api_key
                                                      : nullptr;
        if (text_field) {
            auto s = read_string(value, full);
            if (!s) return std::move(s).error();
            *text_field = std::move(*s);
        } else if (key == "max_tokens") {
            auto i = value.as_integer();
            if (!i) return type_error(value, full, "an unsigned 32-bit integer");
            int64_t v = i->get();
            // TOML integers are signed 64-bit, so the range is tested before narrowing: 4294967295
            // passes, while the cast would turn 4294967296 into 0.
            if (v < 0 || v > static_cast<int64_t>(UINT32_MAX))
                return Error("invalid value: integer `" + std::to_string(v) +
                             "`, expected an unsigned 32-bit integer for key `" + full + "`" +
                             support::toml_position(value.source()));
            p.max_tokens = static_cast<uint32_t>(v);
        } else if (key == "temperature") {
            // Integers are taken too, so `temperature = 1` is read as 1.0 through the second
            // branch.
            if (auto f = value.as_floating_point()) {
                // nan and inf are TOML floats, but no temperature: the request would carry null.
                const double v = f->get();
                if (!std::isfinite(v))
                    return Error(std::string("invalid value: floating point `") +
                                 (std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf") + "`, expected a finite number for key `" +
                                 full + "`" + support::toml_position(value.source()));
                p.temperature = v;
            } else if (auto i = value.as_integer())
                p.temperature = static_cast<double>(i->get());
            else
                return type_error(value, full, "a float");
        }
        return {};
    });
    if (!provider) return std::move(provider).error();

    auto kb = read_table(root, "kb", [&](const std::string& key, const toml::node& value,
                                          const std::string& full) -> support::Status {
        if (key == "db_path") {
            auto s = read_string(value, full);
            if (!s) return std::move(s).error();
            config.kb.db_path = std::move(*s);
        } else if (key == "index_dirs") {
            auto array = value.as_array();
            if (!array) return type_error(value, full, "a sequence of strings");
            // Collected apart from the record, which changes once every element has been read. The
            // list replaces the default directories and does not add to them, so an empty array
            // leaves none.
            std::vector<std::string> dirs;
            for (size_t i = 0; i < array->size(); ++i) {
                // The index goes into the key name, so a bad second element is reported as
                // `kb.index_dirs[1]`.
                auto s = read_string(*array->get(i), full + "[" + std::to_string(i) + "]");
                if (!s) return std::move(s).error();
                dirs.push_back(std::move(*s));
            }
            config.kb.index_dirs = std::move(dirs);
        }
        return {};
    });
    if (!kb) return std::move(kb).error();

    auto personality = read_table(root, "personality", [&](const std::string& key, const toml::node& value,
                                                            const std::string& full) -> support::Status {
        if (key == "name") {
            auto s = read_string(value, full);
            if (!s) return std::move(s).error();
            config.personality.name = std::move(*s);
        }
        return {};
    });
    if (!personality) return std::move(personality).error();
    return config;
}

Result<OrlixConfig> OrlixConfig::load() {
    fs::path path = config_path();
    struct stat st {};
    // Tested ahead of the read so that an absent file gives the defaults, while a failed read of
    // an existing one is reported as an error.
    if (::stat(path.c_str(), &st) != 0) return OrlixConfig{};
    const std::string shown = support::display_path(path);
    auto text = support::read_file(path);
    if (!text) return std::move(text).error().context("Failed to read config from " + shown);
    if (!support::is_valid_utf8(*text))
        return Error("stream did not contain valid UTF-8").context("Failed to read config from " + shown);
    auto config = from_toml(*text);
    if (!config) return std::move(config).error().context("Failed to parse assist.toml — check the format!");
    return config;
}

std::optional<std::string> OrlixConfig::api_key() const {
    // An empty configured key, which is also the default, counts as not configured and passes on
    // to the environment.
    if (!provider.api_key.empty()) return provider.api_key;
    if (auto key = env_text("KQ_ASSIST_API_KEY")) return key;
    if (auto key = env_text("KQ_ORLIX_API_KEY")) return key;
    return std::nullopt;
}

// Expanded on each call, so the record keeps its "~" and the shown form prints the path as it was
// typed.
fs::path OrlixConfig::db_path() const { return expand_tilde(kb.db_path); }

std::vector<fs::path> OrlixConfig::index_dirs() const {
    std::vector<fs::path> out;
    out.reserve(kb.index_dirs.size());
    for (const auto& dir : kb.index_dirs) out.push_back(expand_tilde(dir));
    return out;
}

namespace {

std::string toml_string(std::string_view text) {
    std::string out;
    support::append_toml_basic_string(out, text);
    return out;
}

// A TOML float: the shortest form that reads back the same, always with a
// decimal point or an exponent; inf and nan in TOML's own words.
std::string toml_float(double value) {
    // The sign bit is asked because a NaN compares false with every number, so `value < 0` could
    // not tell the two spellings apart.
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return support::json::format_double(value);
}

}  // namespace

std::string OrlixConfig::shown_form() const {
    std::string out;
    out += "[provider]\n";
    out += "kind = " + toml_string(provider.kind) + "\n";
    out += "base_url = " + toml_string(provider.base_url) + "\n";
    out += "model = " + toml_string(provider.model) + "\n";
    // An empty key is printed as empty, which lets a reader tell whether the record holds one. A
    // key taken from the environment does not appear here.
    out += "api_key = " + toml_string(provider.api_key.empty() ? "" : kRedactedKey) + "\n";
    out += "max_tokens = " + std::to_string(provider.max_tokens) + "\n";
    out += "temperature = " + toml_float(provider.temperature) + "\n";
    out += "\n[kb]\n";
    out += "db_path = " + toml_string(kb.db_path) + "\n";
    out += "index_dirs = ";
    // None or one directory fits on a single line, as `[]` or `["docs/"]`. From two on, each gets
    // its own line with a comma after the last as well, which TOML allows in arrays.
    if (kb.index_dirs.size() < 2) {
        out += "[";
        if (!kb.index_dirs.empty()) out += toml_string(kb.index_dirs.front());
        out += "]\n";
    } else {
        out += "[\n";
        for (const auto& dir : kb.index_dirs) out += "    " + toml_string(dir) + ",\n";
        out += "]\n";
    }
    out += "\n[personality]\n";
    out += "name = " + toml_string(personality.name) + "\n";
    return out;
}

}  // namespace kq::assist
