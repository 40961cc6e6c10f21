/*
 * Keeps the raw contributions of each table and folds them into one sorted set of rows on every
 * read, so removing a plugin needs no undo. Events enter at process_event, which decodes the
 * payload, updates or reads the tables and encodes the reply. Contributions are folded in arrival
 * order, which decides the winner for a key. Row values are held as JSON text and parsed again
 * only when a deep merge has to combine two of them. Nothing here locks, so concurrent use needs a
 * lock held by the caller.
 */
#include "kernel/data_merge/merger.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace kq::data_merge {

namespace json = support::json;

namespace {

// Value texts and entry lists are read like any JSON document: a repeated
// key keeps its last value.
json::ParseOptions lenient_keys() {
    json::ParseOptions options;
    options.reject_duplicate_keys = false;
    return options;
}

// The view borrows the payload's bytes; callers copy or parse it while the payload is alive.
std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

support::Bytes to_bytes(std::string_view text) { return support::Bytes(text.begin(), text.end()); }

// The merged value of a key under deep merge.
std::string deep_merge_text(const std::string& present, const std::string& incoming) {
    auto base = json::parse(present, lenient_keys());
    // Unless both texts parse to objects, the incoming text wins exactly as written, even when it
    // is not valid JSON. Otherwise {"a":1,"b":{"c":2}} with {"b":{"d":3}} gives
    // {"a":1,"b":{"c":2,"d":3}}.
    if (!base || !base->is_object()) return incoming;
    auto overlay = json::parse(incoming, lenient_keys());
    if (!overlay || !overlay->is_object()) return incoming;
    deep_merge_values(*base, std::move(*overlay));
    return json::dump(*base);
}

}  // namespace

json::OrderedValue DataTableSnapshot::to_json() const {
    json::OrderedValue out = json::OrderedValue::object();
    out["table"] = table;
    out["entries"] = json::OrderedValue::array();
    for (const auto& e : entries) {
        json::OrderedValue entry = json::OrderedValue::object();
        entry["key"] = e.key;
        // The value stays a string holding JSON text; it is not embedded as a nested JSON value.
        entry["value"] = e.value;
        out["entries"].push_back(std::move(entry));
    }
    return out;
}

void deep_merge_values(json::Value& base, json::Value overlay) {
    if (!base.is_object() || !overlay.is_object()) return;
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        auto existing = base.find(it.key());
        // Only a pair of objects recurses. Arrays are replaced whole, not joined.
        if (existing != base.end() && existing->is_object() && it.value().is_object()) {
            deep_merge_values(*existing, std::move(it.value()));
        } else {
            base[it.key()] = std::move(it.value());
        }
    }
}

std::optional<std::vector<DataEntry>> parse_entries_json(std::string_view text) {
    if (!support::is_valid_utf8(text)) return std::nullopt;
    auto doc = json::parse(text, lenient_keys());
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<DataEntry> out;
    for (const auto& item : *doc) {
        if (!item.is_object()) continue;
        auto key = item.find("key");
        if (key == item.end() || !key->is_string()) continue;
        // The entry starts with the text "null", which stands when the element has no "value"
        // member.
        DataEntry entry{key->get<std::string>(), "null"};
        auto value = item.find("value");
        if (value != item.end()) {
            // A string value becomes its quoted (and escaped) JSON text.
            entry.value = value->is_string() ? json::quote(value->get_ref<const std::string&>()) : json::dump(*value);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::string entries_json(const std::vector<DataEntry>& entries) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& e : entries) {
        json::OrderedValue entry = json::OrderedValue::object();
        entry["key"] = e.key;
        // The value text is written as a JSON string, so the text 5 goes out as "5".
        // parse_entries_json keeps the quotes of string values, so reading that back yields the
        // text "5" with its quotes, not 5.
        entry["value"] = e.value;
        list.push_back(std::move(entry));
    }
    return json::dump(list);
}

std::optional<support::Bytes> encode_contribute_payload(std::string_view table, uint8_t strategy,
                                                        const std::vector<DataEntry>& entries) {
    support::ByteWriter w;
    if (!w.string_u16(table)) return std::nullopt;
    // Layout: length-prefixed table name, one strategy byte, then the entries' JSON up to the end
    // of the payload without a length of its own. The strategy is not checked here, but the
    // decoder refuses values above 2.
    w.u8(strategy).bytes(entries_json(entries));
    return w.take();
}

std::optional<ContributeRequest> decode_contribute_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto table = r.string_u16();
    if (!table || !support::is_valid_utf8(*table)) return std::nullopt;
    auto strategy = r.u8();
    // Keeps unknown strategies out of event contributions, which merge_table would otherwise treat
    // as deep merge.
    if (!strategy || *strategy > kStrategyDeepMerge) return std::nullopt;
    auto entries = parse_entries_json(as_text(r.rest()));
    if (!entries) return std::nullopt;
    return ContributeRequest{std::move(*table), std::move(*entries), *strategy};
}

// The payload is the bare name with no length prefix, unlike the other payloads that carry a table
// name. An empty payload therefore decodes to an empty name.
support::Bytes encode_get_table_payload(std::string_view table) { return to_bytes(table); }

std::optional<std::string> decode_get_table_payload(std::span<const uint8_t> payload) {
    auto text = as_text(payload);
    if (!support::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

std::optional<support::Bytes> encode_table_response(std::string_view table, const std::vector<DataEntry>& entries) {
    support::ByteWriter w;
    if (!w.string_u16(table)) return std::nullopt;
    // Same layout as a contribution, but without the strategy byte.
    w.bytes(entries_json(entries));
    return w.take();
}

std::optional<MergedTable> decode_table_response(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto table = r.string_u16();
    if (!table || !support::is_valid_utf8(*table)) return std::nullopt;
    auto entries = parse_entries_json(as_text(r.rest()));
    if (!entries) return std::nullopt;
    return MergedTable{std::move(*table), std::move(*entries)};
}

support::Bytes encode_tables_response(const std::vector<std::string>& names) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& n : names) list.push_back(n);
    return to_bytes(json::dump(list));
}

std::optional<std::vector<std::string>> decode_tables_response(std::span<const uint8_t> payload) {
    auto text = as_text(payload);
    if (!support::is_valid_utf8(text)) return std::nullopt;
    auto doc = json::parse(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *doc) {
        // Stricter than parse_entries_json: one element that is not a string rejects the whole
        // list instead of being skipped.
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

void OxpMerger::contribute(DataContribution contribution) {
    auto it = tables_.find(contribution.table);
    // The map key is copied from the contribution before the contribution is moved into the list.
    if (it == tables_.end()) it = tables_.emplace(contribution.table, std::vector<DataContribution>{}).first;
    it->second.push_back(std::move(contribution));
}

void OxpMerger::remove_plugin(std::string_view plugin) {
    for (auto it = tables_.begin(); it != tables_.end();) {
        // Contributions that came in as events share the name in kEventPlugin, so removing that
        // name drops them all, whoever sent them.
        std::erase_if(it->second, [&](const DataContribution& c) { return c.plugin == plugin; });
        // erase returns the next iterator, so the loop header must not advance. Dropping emptied
        // lists keeps the table out of table_names and merge_all.
        it = it->second.empty() ? tables_.erase(it) : std::next(it);
    }
}

std::vector<std::string> OxpMerger::table_names() const {
    std::vector<std::string> out;
    out.reserve(tables_.size());
    for (const auto& [name, list] : tables_)
        if (!list.empty()) out.push_back(name);
    return out;
}

std::optional<MergedTable> OxpMerger::merge_table(std::string_view table) const {
    auto it = tables_.find(table);
    if (it == tables_.end() || it->second.empty()) return std::nullopt;
    // An ordered map gives one row per key and the sorted result. A table whose contributions hold
    // no rows still merges to a table, just an empty one.
    std::map<std::string, std::string> merged;
    for (const auto& c : it->second) {
        switch (c.strategy) {
            case kStrategyReplace:
                // Discards everything folded so far, but not what follows. Override k=1, then
                // replace j=2, then override k=3 ends as j=2, k=3.
                merged.clear();
                for (const auto& e : c.entries) merged[e.key] = e.value;
                break;
            case kStrategyOverride:
                for (const auto& e : c.entries) merged[e.key] = e.value;
                break;
            // Takes deep merge and also any unknown strategy passed straight to contribute. A key
            // repeated within one contribution merges with its own earlier row, whereas in the
            // branches above the last row wins.
            default:
                for (const auto& e : c.entries) {
                    auto found = merged.find(e.key);
                    if (found == merged.end())
                        merged.emplace(e.key, e.value);
                    else
                        found->second = deep_merge_text(found->second, e.value);
                }
                break;
        }
    }
    MergedTable out{std::string(table), {}};
    out.entries.reserve(merged.size());
    // Map keys are const and get copied; only the values can be moved out.
    for (auto& [k, v] : merged) out.entries.push_back({k, std::move(v)});
    return out;
}

std::vector<MergedTable> OxpMerger::merge_all() const {
    std::vector<MergedTable> out;
    for (const auto& [name, list] : tables_)
        if (auto merged = merge_table(name)) out.push_back(std::move(*merged));
    return out;
}

std::vector<DataTableSnapshot> OxpMerger::snapshot() const {
    std::vector<DataTableSnapshot> out;
    // The merged tables are temporaries owned by this loop, so their strings can be moved into the
    // snapshot without touching the stored contributions.
    for (auto& merged : merge_all()) {
        DataTableSnapshot snap{std::move(merged.table), {}};
        for (auto& e : merged.entries) snap.entries.push_back({std::move(e.key), std::move(e.value)});
        out.push_back(std::move(snap));
    }
    return out;
}

std::optional<std::vector<ReplyEvent>> OxpMerger::process_event(std::string_view name,
                                                                std::span<const uint8_t> payload) {
    if (name == "data:contribute") {
        // An undecodable contribution is dropped, and the sender gets no reply in either case.
        if (auto req = decode_contribute_payload(payload))
            contribute(DataContribution{std::string(kEventPlugin), std::move(req->table), std::move(req->entries),
                                        req->strategy});
        return std::nullopt;
    }
    if (name == "data:get_table") {
        auto table = decode_get_table_payload(payload);
        if (!table) return std::nullopt;
        auto merged = merge_table(*table);
        // An unknown table is answered with an empty entry list, so the requester cannot tell it
        // from a table without rows.
        auto bytes = encode_table_response(*table, merged ? merged->entries : std::vector<DataEntry>{});
        // A name too long for the reply's length field gets no reply.
        if (!bytes) return std::nullopt;
        return std::vector<ReplyEvent>{{"data:table", std::move(*bytes)}};
    }
    if (name == "data:list_tables") {
        // The payload is ignored, and a reply is sent even when there are no tables.
        return std::vector<ReplyEvent>{{"data:tables", encode_tables_response(table_names())}};
    }
    return std::nullopt;
}

}  // namespace kq::data_merge
