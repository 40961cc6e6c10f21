/*
 * Keeps the string tables and asset overrides in memory and serves them through direct calls or
 * through process_event, which decodes a payload, calls the matching store method and encodes the
 * one reply. Lookups start from the active locale, so set_locale changes what later string and
 * asset requests return. Tables and overrides are kept apart: loading a table never touches an
 * override, and an override may name a locale that has no table. The free functions below the
 * store define the byte layouts, and each encoder has a decoder that must stay in step with it.
 * Bad input yields no value or an error, with the store left as it was.
 */
#include "kernel/i18n/loader.hpp"

#include <algorithm>

#include "kernel/i18n/plurals.hpp"
#include "kernel/net/protocol.hpp"
#include "support/json_describe.hpp"
#include "support/toml.hpp"
#include "support/utf8.hpp"

namespace kq::i18n {

using support::ByteReader;
using support::Bytes;
using support::ByteWriter;
using support::Error;

namespace {

// The view borrows the caller's bytes and checks nothing, so it must not outlive them, and code
// that needs UTF-8 tests for it separately.
std::string_view as_text(std::span<const uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A one-byte-length text followed by a second text running to the end; both
// must be UTF-8. Shared by "i18n:value" and the override echo.
std::optional<std::pair<std::string, std::string>> decode_u8_then_rest(std::span<const uint8_t> bytes) {
    // The length byte must be smaller than the total size: a first byte of 3 needs at least 4
    // bytes, so 3 followed by two bytes gives none. A single zero byte passes and yields two empty
    // texts.
    if (bytes.empty() || bytes[0] >= bytes.size()) return std::nullopt;
    std::string_view first = as_text(bytes.subspan(1, bytes[0]));
    std::string_view rest = as_text(bytes.subspan(1 + size_t(bytes[0])));
    if (!support::is_valid_utf8(first) || !support::is_valid_utf8(rest)) return std::nullopt;
    return std::pair{std::string(first), std::string(rest)};
}

}  // namespace

std::string_view asset_resolution_kind_name(AssetResolutionKind kind) {
    switch (kind) {
        case AssetResolutionKind::LocaleMatch: return "LocaleMatch";
        case AssetResolutionKind::FallbackLocale: return "FallbackLocale";
        case AssetResolutionKind::ExplicitOverride: return "ExplicitOverride";
        // Original leaves the switch and shares the final return with any value outside the enum,
        // so the function has a name for every input.
        case AssetResolutionKind::Original: break;
    }
    return "Original";
}

// These keys are the ones i18n_snapshot_from_json looks up, so a renamed key has to change in both
// places.
support::json::OrderedValue to_json(const I18nSnapshot& s) {
    support::json::OrderedValue v = support::json::OrderedValue::object();
    v["active_locale"] = s.active_locale;
    v["fallback_locale"] = s.fallback_locale;
    v["loaded_locales"] = s.loaded_locales;
    v["total_strings"] = s.total_strings;
    v["system_locale"] = s.system_locale;
    v["asset_overrides_count"] = s.asset_overrides_count;
    return v;
}

// Every field is required and unknown keys are ignored. Fields are checked in a fixed order, the
// three strings, the two counts, then the locale list, and the first problem found is the one
// reported.
support::Result<I18nSnapshot> i18n_snapshot_from_json(const support::json::Value& v) {
    using support::json::invalid_type;
    if (!v.is_object()) return invalid_type(v, "struct I18nSnapshot");
    I18nSnapshot s;
    auto field = [&](const char* key) -> const support::json::Value* {
        auto it = v.find(key);
        return it == v.end() ? nullptr : &*it;
    };
    auto missing = [](const char* key) { return Error(std::string("missing field `") + key + "`"); };
    // Each pair ties a key to the member it fills, so one loop body does the checks for all three
    // strings. A failure part way leaves only the local record half filled, and that is discarded.
    for (auto [key, target] : {std::pair{"active_locale", &s.active_locale},
                               std::pair{"fallback_locale", &s.fallback_locale},
                               std::pair{"system_locale", &s.system_locale}}) {
        const auto* f = field(key);
        if (!f) return missing(key);
        if (!f->is_string()) return invalid_type(*f, "a string");
        *target = f->get<std::string>();
    }
    for (auto [key, target] : {std::pair{"total_strings", &s.total_strings},
                               std::pair{"asset_overrides_count", &s.asset_overrides_count}}) {
        const auto* f = field(key);
        if (!f) return missing(key);
        // A count may be held as an unsigned or a signed JSON integer, so both are accepted as
        // long as the value is not negative. -1 and 3.0 are both refused.
        if (f->is_number_unsigned()) *target = f->get<uint64_t>();
        else if (f->is_number_integer() && f->get<int64_t>() >= 0) *target = uint64_t(f->get<int64_t>());
        else if (f->is_number_integer()) return invalid_type(*f, "u64");
        else return invalid_type(*f, "u64");
    }
    const auto* locales = field("loaded_locales");
    if (!locales) return missing("loaded_locales");
    if (!locales->is_array()) return invalid_type(*locales, "a sequence");
    for (const auto& item : *locales) {
        if (!item.is_string()) return invalid_type(item, "a string");
        s.loaded_locales.push_back(item.get<std::string>());
    }
    return s;
}

support::Result<I18nSnapshot> i18n_snapshot_from_json_text(std::string_view text) {
    auto parsed = support::json::parse(text);
    if (!parsed) return std::move(parsed).error();
    return i18n_snapshot_from_json(*parsed);
}

// The locale directory goes in just before the file name: "ui/logo.png" for "de" splits at index 2
// and gives "ui/locale/de/logo.png", while "logo.png" gives "locale/de/logo.png". A leading slash
// survives, since "/logo.png" has an empty directory part and becomes "/locale/de/logo.png".
std::optional<std::string> build_locale_asset_path(std::string_view asset_path, std::string_view locale) {
    size_t slash = asset_path.rfind('/');
    if (slash == std::string_view::npos) {
        if (asset_path.empty()) return std::nullopt;
        return "locale/" + std::string(locale) + "/" + std::string(asset_path);
    }
    std::string_view dir = asset_path.substr(0, slash);
    std::string_view file = asset_path.substr(slash + 1);
    if (file.empty()) return std::nullopt;
    return std::string(dir) + "/locale/" + std::string(locale) + "/" + std::string(file);
}

// Detection fills only the system locale. Lookups keep using "en" until set_locale is called,
// whatever the environment says.
BabelFishStore::BabelFishStore() : system_(detect_system_locale()) {}

support::Result<uint64_t> BabelFishStore::load_table(std::string_view locale, std::string_view toml_text) {
    auto doc = support::parse_toml(toml_text);
    if (!doc) return Error(doc.error().message());
    const toml::table* strings = doc->get_as<toml::table>("strings");
    if (!strings) return Error("missing [strings] table");
    // The new table is built aside and swapped in only after both checks have passed, which keeps
    // the old table on failure. Entries that are not strings, nested tables included, are skipped
    // and not counted. An empty strings table still succeeds with 0 and makes the locale appear in
    // list_locales.
    Table table;
    for (const auto& [key, node] : *strings)
        if (const auto* value = node.as_string()) table.insert_or_assign(std::string(key.str()), value->get());
    uint64_t count = table.size();
    tables_.insert_or_assign(std::string(locale), std::move(table));
    return count;
}

// A locale without a table counts as a miss, just like a missing key, so the search moves on. A
// key stored with an empty value is a hit and returns the empty text.
std::string BabelFishStore::get(std::string_view key) const {
    auto lookup = [&](const std::string& locale) -> const std::string* {
        auto t = tables_.find(locale);
        if (t == tables_.end()) return nullptr;
        auto e = t->second.find(std::string(key));
        return e == t->second.end() ? nullptr : &e->second;
    };
    if (const auto* v = lookup(active_)) return *v;
    // With equal locales a second search would only repeat the miss.
    if (fallback_ != active_)
        if (const auto* v = lookup(fallback_)) return *v;
    return std::string(key);
}

std::vector<std::string> BabelFishStore::list_locales() const {
    std::vector<std::string> out;
    out.reserve(tables_.size());
    for (const auto& [locale, table] : tables_) out.push_back(locale);
    // The hash map has no dependable order; sorting keeps the snapshot and the listing reply the
    // same for the same set of locales.
    std::sort(out.begin(), out.end());
    return out;
}

uint64_t BabelFishStore::strings_for_locale(std::string_view locale) const {
    auto t = tables_.find(std::string(locale));
    return t == tables_.end() ? 0 : t->second.size();
}

// Sums entries per locale, so a key translated in two locales counts twice.
uint64_t BabelFishStore::total_strings() const {
    uint64_t total = 0;
    for (const auto& [locale, table] : tables_) total += table.size();
    return total;
}

bool BabelFishStore::active_locale_is_rtl() const { return is_rtl_locale(active_); }

void BabelFishStore::register_asset_override(std::string_view locale, std::string_view asset_path,
                                             std::string_view override_path) {
    // Locale and path together form the key, matched exactly; registering the same pair again
    // replaces the earlier override.
    overrides_.insert_or_assign(std::pair{std::string(locale), std::string(asset_path)}, std::string(override_path));
}

std::optional<std::string> BabelFishStore::lookup_asset_override(std::string_view locale,
                                                                 std::string_view asset_path) const {
    auto it = overrides_.find(std::pair{std::string(locale), std::string(asset_path)});
    if (it == overrides_.end()) return std::nullopt;
    return it->second;
}

// LocaleMatch says only that a localised path could be built, not that a file exists there or that
// the locale has a table. Original is therefore left for paths without a file name, such as "" or
// "ui/", when no override matches.
AssetResolution BabelFishStore::resolve_asset_path(std::string_view asset_path) const {
    if (auto over = lookup_asset_override(active_, asset_path))
        return {AssetResolutionKind::ExplicitOverride, active_, std::move(*over)};
    if (auto localised = build_locale_asset_path(asset_path, active_))
        return {AssetResolutionKind::LocaleMatch, active_, std::move(*localised)};
    return {AssetResolutionKind::Original, std::string(), std::string(asset_path)};
}

I18nSnapshot BabelFishStore::snapshot() const {
    // The values are given by position and must follow the field order of I18nSnapshot; swapping
    // two string fields there would still compile and mix up the locales.
    return {active_, fallback_, list_locales(), total_strings(), system_, uint64_t(overrides_.size())};
}

// No reply stands for an unknown name as well as for a refused request, so a caller can't tell the
// two apart.
std::optional<EventList> BabelFishStore::process_event(std::string_view name, std::span<const uint8_t> payload) {
    auto one = [](std::string reply, Bytes bytes) { return std::optional<EventList>(EventList{{std::move(reply), std::move(bytes)}}); };
    std::string_view text = as_text(payload);

    if (name == "i18n:set_locale") {
        if (!support::is_valid_utf8(text)) return std::nullopt;
        set_locale(text);
        return one("i18n:locale_changed", to_bytes(active_));
    }
    if (name == "i18n:load_table") {
        // The request reuses the network send layout: its address part carries the locale and its
        // data part the TOML text. A load error becomes no reply, and its message is dropped.
        auto request = kq::net::decode_send_payload(payload);
        if (!request) return std::nullopt;
        std::string_view table_text = as_text(request->data);
        if (!support::is_valid_utf8(table_text)) return std::nullopt;
        if (!load_table(request->addr, table_text)) return std::nullopt;
        return one("i18n:table_loaded", to_bytes(request->addr));
    }
    if (name == "i18n:get") {
        if (!support::is_valid_utf8(text)) return std::nullopt;
        auto reply = encode_i18n_value(text, get(text));
        if (!reply) return std::nullopt;
        return one("i18n:value", std::move(*reply));
    }
    if (name == "i18n:list_locales") return one("i18n:locales_listed", encode_i18n_locales_listed(list_locales()));
    if (name == "i18n:get_system_locale") return one("i18n:system_locale", to_bytes(system_));
    if (name == "i18n:resolve_asset") {
        if (!support::is_valid_utf8(text)) return std::nullopt;
        // The 255-byte limit applies to the resolved path, not the requested one. For "de" the
        // localised path is 10 bytes longer, so a 250-byte request grows to 260 and gets no reply
        // unless a short enough override matches.
        auto reply = encode_i18n_asset_resolved(resolve_asset_path(text));
        if (!reply) return std::nullopt;
        return one("i18n:asset_resolved", std::move(*reply));
    }
    if (name == "i18n:register_asset_override") {
        auto request = decode_i18n_register_asset_override(payload);
        if (!request) return std::nullopt;
        // The locale and the asset path arrived behind one-byte lengths, so the echo always fits.
        auto reply = encode_i18n_value(request->locale, request->asset_path);
        if (!reply) return std::nullopt;
        register_asset_override(request->locale, request->asset_path, request->override_path);
        return one("i18n:asset_override_registered", std::move(*reply));
    }
    return std::nullopt;
}

// Only the key has a length in front; the value ends where the message ends, so its size is free
// but nothing can follow it. Key "ok" with value "Yes" gives the byte 2, then "okYes".
std::optional<Bytes> encode_i18n_value(std::string_view key, std::string_view value) {
    ByteWriter w;
    if (!w.string_u8(key)) return std::nullopt;
    w.bytes(value);
    return w.take();
}

std::optional<std::pair<std::string, std::string>> decode_i18n_value(std::span<const uint8_t> bytes) {
    return decode_u8_then_rest(bytes);
}

std::optional<Bytes> encode_i18n_asset_resolved(const AssetResolution& resolution) {
    ByteWriter w;
    if (!w.string_u8(resolution.path)) return std::nullopt;
    w.u8(static_cast<uint8_t>(resolution.kind));
    // An Original result drops its locale even if the record holds one. Path "a.png" with
    // LocaleMatch and "de" takes 9 bytes: the length 5, five path bytes, the code 0 and two locale
    // bytes.
    if (resolution.kind != AssetResolutionKind::Original) w.bytes(resolution.locale);
    return w.take();
}

std::optional<DecodedAssetResolved> decode_i18n_asset_resolved(std::span<const uint8_t> bytes) {
    // The 2 covers the length byte and the kind code, which must be present even when path and
    // locale are empty. A length of 5 thus needs at least 7 bytes.
    if (bytes.empty() || bytes.size() < size_t(bytes[0]) + 2) return std::nullopt;
    size_t n = bytes[0];
    std::string_view path = as_text(bytes.subspan(1, n));
    uint8_t code = bytes[1 + n];
    std::string_view locale = as_text(bytes.subspan(2 + n));
    if (!support::is_valid_utf8(path) || !support::is_valid_utf8(locale)) return std::nullopt;
    // The code is range-checked before the cast, so an unknown one never becomes an enum value.
    // Locale bytes after such a code, or after 3, are still returned.
    auto kind = code > 2 ? AssetResolutionKind::Original : static_cast<AssetResolutionKind>(code);
    return DecodedAssetResolved{std::string(path), std::string(asset_resolution_kind_name(kind)), std::string(locale)};
}

Bytes encode_i18n_locales_listed(const std::vector<std::string>& locales) {
    std::string out = "[";
    for (size_t i = 0; i < locales.size(); ++i) {
        // The comma goes before every item but the first, so an empty list gives "[]".
        if (i) out += ',';
        support::json::append_string(out, locales[i]);
    }
    out += ']';
    return to_bytes(out);
}

std::optional<std::vector<std::string>> decode_i18n_locales_listed(std::span<const uint8_t> bytes) {
    support::json::ParseOptions options;
    // A leading byte order mark makes the payload invalid instead of being skipped.
    options.allow_byte_order_mark = false;
    auto parsed = support::json::parse(as_text(bytes), options);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(parsed->size());
    for (const auto& item : *parsed) {
        // One item that is not a string rejects the whole list; no partial result is returned.
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<Bytes> encode_i18n_register_asset_override(std::string_view locale, std::string_view asset_path,
                                                         std::string_view override_path) {
    ByteWriter w;
    if (!w.string_u8(locale) || !w.string_u8(asset_path)) return std::nullopt;
    w.bytes(override_path);
    return w.take();
}

std::optional<AssetOverrideRequest> decode_i18n_register_asset_override(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    // Requires room for the locale and for the length byte of the asset path behind it: a locale
    // length of 2 needs at least 4 bytes.
    if (bytes.empty() || bytes.size() < size_t(bytes[0]) + 2) return std::nullopt;
    // Each read moves the reader forward, so these must stay in wire order, with the override path
    // last because it takes whatever remains, possibly nothing.
    auto locale = r.string_u8();
    auto asset_path = r.string_u8();
    if (!locale || !asset_path) return std::nullopt;
    std::string override_path = r.rest_string();
    if (!support::is_valid_utf8(*locale) || !support::is_valid_utf8(*asset_path) ||
        !support::is_valid_utf8(override_path))
        return std::nullopt;
    return AssetOverrideRequest{std::move(*locale), std::move(*asset_path), std::move(override_path)};
}

}  // namespace kq::i18n
