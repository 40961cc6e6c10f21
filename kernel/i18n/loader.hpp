// BabelFishStore, the localisation service: string tables per locale loaded
// from TOML text, an active and a fallback locale for lookups, the locale
// detected from the environment, and per-locale overrides of asset paths.
// It answers seven "i18n:" requests with one reply each.
//
// Texts that travel behind a one-byte length never exceed 255 bytes: the
// encoders refuse longer ones (none), and a request whose reply cannot be
// written gets no reply and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kq::i18n {

using Event = std::pair<std::string, support::Bytes>;
using EventList = std::vector<Event>;

// How an asset path was resolved; the kind code travels on the wire.
enum class AssetResolutionKind : uint8_t {
    LocaleMatch = 0,     // localised for the active locale
    FallbackLocale = 1,  // localised for the fallback locale (never produced by resolve_asset_path)
    ExplicitOverride = 2,
    Original = 3,        // the path unchanged; carries no locale
};

// "LocaleMatch", "FallbackLocale", "ExplicitOverride", "Original".
std::string_view asset_resolution_kind_name(AssetResolutionKind kind);

struct AssetResolution {
    AssetResolutionKind kind = AssetResolutionKind::Original;
    std::string locale;  // empty for Original
    std::string path;
    bool operator==(const AssetResolution&) const = default;
};

// The localisation status record of the editor's views.
struct I18nSnapshot {
    std::string active_locale;
    std::string fallback_locale;
    std::vector<std::string> loaded_locales;  // sorted ascending, byte-wise
    uint64_t total_strings = 0;
    std::string system_locale;
    uint64_t asset_overrides_count = 0;
    bool operator==(const I18nSnapshot&) const = default;
};

// JSON object with the field names as keys, in field order.
support::json::OrderedValue to_json(const I18nSnapshot& snapshot);
// Reads the record back by key; a value of the wrong JSON type fails with
// "invalid type: …, expected struct I18nSnapshot" (or naming the field's type).
support::Result<I18nSnapshot> i18n_snapshot_from_json(const support::json::Value& value);
support::Result<I18nSnapshot> i18n_snapshot_from_json_text(std::string_view text);

// "{dir}/locale/{locale}/{file}" or "locale/{locale}/{path}"; none for the
// empty path and for a path ending in "/". Only "/" separates components.
std::optional<std::string> build_locale_asset_path(std::string_view asset_path, std::string_view locale);

class BabelFishStore {
public:
    // Active and fallback locale "en"; the system locale read from the
    // environment now, once.
    BabelFishStore();

    void set_locale(std::string_view locale) { active_.assign(locale); }
    const std::string& active_locale() const { return active_; }
    const std::string& fallback_locale() const { return fallback_; }
    const std::string& system_locale() const { return system_; }

    // Loads the `strings` table of a TOML document (string entries only) as
    // the whole table of the locale, replacing any earlier one. The error is
    // the TOML reader's own message or "missing [strings] table"; on error
    // nothing changes.
    support::Result<uint64_t> load_table(std::string_view locale, std::string_view toml_text);

    // The active locale's value, else the fallback locale's, else the key.
    std::string get(std::string_view key) const;

    std::vector<std::string> list_locales() const;
    uint64_t strings_for_locale(std::string_view locale) const;
    uint64_t total_strings() const;
    bool active_locale_is_rtl() const;

    void register_asset_override(std::string_view locale, std::string_view asset_path, std::string_view override_path);
    std::optional<std::string> lookup_asset_override(std::string_view locale, std::string_view asset_path) const;
    // Override for the active locale, else the localised path, else the
    // original path. Touches no file.
    AssetResolution resolve_asset_path(std::string_view asset_path) const;

    I18nSnapshot snapshot() const;

    std::optional<EventList> process_event(std::string_view name, std::span<const uint8_t> payload);

private:
    using Table = std::unordered_map<std::string, std::string>;
    struct PairHash {
        size_t operator()(const std::pair<std::string, std::string>& p) const {
            size_t a = std::hash<std::string>{}(p.first);
            return a ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
        }
    };

    std::string active_ = "en";
    std::string fallback_ = "en";
    std::string system_;
    std::unordered_map<std::string, Table> tables_;
    std::unordered_map<std::pair<std::string, std::string>, std::string, PairHash> overrides_;
};

// One byte key length, the key, the value to the end. None for a key over 255 bytes.
std::optional<support::Bytes> encode_i18n_value(std::string_view key, std::string_view value);
std::optional<std::pair<std::string, std::string>> decode_i18n_value(std::span<const uint8_t> bytes);

// One byte path length, the path, the kind code, the locale to the end (none
// for Original). None for a path over 255 bytes.
std::optional<support::Bytes> encode_i18n_asset_resolved(const AssetResolution& resolution);

struct DecodedAssetResolved {
    std::string path;
    std::string kind;  // the variant name; kind codes above 2 read as "Original"
    std::string locale;
    bool operator==(const DecodedAssetResolved&) const = default;
};
std::optional<DecodedAssetResolved> decode_i18n_asset_resolved(std::span<const uint8_t> bytes);

// A compact JSON array of strings (also the menu store's stack reply).
support::Bytes encode_i18n_locales_listed(const std::vector<std::string>& locales);
// One JSON array of strings, only JSON white space around it.
std::optional<std::vector<std::string>> decode_i18n_locales_listed(std::span<const uint8_t> bytes);

struct AssetOverrideRequest {
    std::string locale;
    std::string asset_path;
    std::string override_path;
    bool operator==(const AssetOverrideRequest&) const = default;
};
// One byte locale length, the locale, one byte asset path length, the asset
// path, the override path to the end. None when the locale or asset path is
// over 255 bytes.
std::optional<support::Bytes> encode_i18n_register_asset_override(std::string_view locale, std::string_view asset_path,
                                                                  std::string_view override_path);
std::optional<AssetOverrideRequest> decode_i18n_register_asset_override(std::span<const uint8_t> bytes);

}  // namespace kq::i18n
