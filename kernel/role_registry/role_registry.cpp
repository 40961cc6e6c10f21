/*
 * Keeps a list of weighted type names for each role and answers role events in JSON. process_event
 * matches the event name, a parse method turns the payload into a record or nothing, the table is
 * read or changed, and an encode method writes the reply. Registration order matters to pick_type,
 * which walks the entries in that order. Lookups hand out views into the table that are good only
 * until it changes, so process_event copies them into its reply records.
 */
#include "kernel/role_registry/role_registry.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "support/utf8.hpp"

namespace kq::role_registry {

namespace json = support::json;

namespace {

// A view, not a copy: it is valid only while the payload bytes live.
std::string_view as_text(std::span<const uint8_t> payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

support::Bytes to_bytes(const std::string& text) { return support::Bytes(text.begin(), text.end()); }

// The payload as one JSON object, or nothing.
std::optional<json::Value> parse_object(std::span<const uint8_t> payload) {
    auto text = as_text(payload);
    if (!support::is_valid_utf8(text)) return std::nullopt;
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    return std::move(*doc);
}

// A missing key and a value of another type give the same empty result, so callers cannot tell
// them apart.
std::optional<std::string> string_field(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Negative numbers and numbers with a fraction are not unsigned and are refused. A value above max
// is refused too, not clamped.
std::optional<uint64_t> unsigned_field(const json::Value& obj, const char* key, uint64_t max) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<uint64_t>();
    if (v > max) return std::nullopt;
    return v;
}

std::optional<float> float_field(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    // The unsigned case has its own branch because values above the int64 range would not survive
    // the signed read below.
    if (it->is_number_unsigned()) return static_cast<float>(it->get<uint64_t>());
    if (it->is_number_integer()) return static_cast<float>(it->get<int64_t>());
    if (it->is_number_float()) {
        double d = it->get<double>();
        // Only a literal beyond the double range reads as infinite.
        if (!std::isfinite(d)) return std::nullopt;
        return static_cast<float>(d);
    }
    return std::nullopt;
}

}  // namespace

// Goes from float to text to double. Widening 0.1f directly would print as 0.10000000149011612;
// its shortest text is "0.1", and the double read from that prints as 0.1 again.
json::OrderedValue weight_json(float weight) {
    // JSON has no form for NaN or infinity, so they become null.
    if (!std::isfinite(weight)) return json::OrderedValue(nullptr);
    // The shortest digits that read back as this float, carried as the
    // double nearest to them so the writer prints the same digits.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, weight);
    double wide = 0;
    // to_chars writes no terminator, so res.ptr marks where the digits end.
    std::from_chars(buf, res.ptr, wide);
    // A whole number is written without a fraction ("3", not "3.0"); from
    // 1e16 on the writer's exponent form ("1e20") is the shorter one. Minus
    // zero keeps the writer's "-0.0", which reads back with its sign.
    if (std::trunc(wide) == wide && std::fabs(wide) < 1e16 && !(wide == 0 && std::signbit(wide)))
        return json::OrderedValue(static_cast<int64_t>(wide));
    // Fractions, magnitudes from 1e16 up and minus zero end here. The 1e16 limit also keeps the
    // integer cast above within the int64 range.
    return json::OrderedValue(wide);
}

json::OrderedValue RoleEntry::to_json() const {
    json::OrderedValue out = json::OrderedValue::object();
    out["type_name"] = type_name;
    out["weight"] = weight_json(weight);
    return out;
}

// Comparing bits also means that 0.0 and -0.0 count as different weights.
bool RoleEntry::operator==(const RoleEntry& other) const {
    return type_name == other.type_name && std::bit_cast<uint32_t>(weight) == std::bit_cast<uint32_t>(other.weight);
}

std::optional<RegisterPayload> RegisterPayload::parse(std::span<const uint8_t> payload) {
    auto obj = parse_object(payload);
    if (!obj) return std::nullopt;
    auto role = string_field(*obj, "role");
    auto type_name = string_field(*obj, "type_name");
    auto weight = float_field(*obj, "weight");
    // All three fields are required: one bad field rejects the whole request, with no default
    // weight.
    if (!role || !type_name || !weight) return std::nullopt;
    return RegisterPayload{std::move(*role), std::move(*type_name), *weight};
}

std::optional<UnregisterPayload> UnregisterPayload::parse(std::span<const uint8_t> payload) {
    auto obj = parse_object(payload);
    if (!obj) return std::nullopt;
    auto role = string_field(*obj, "role");
    auto type_name = string_field(*obj, "type_name");
    if (!role || !type_name) return std::nullopt;
    return UnregisterPayload{std::move(*role), std::move(*type_name)};
}

std::optional<ListTypesPayload> ListTypesPayload::parse(std::span<const uint8_t> payload) {
    auto obj = parse_object(payload);
    if (!obj) return std::nullopt;
    auto role = string_field(*obj, "role");
    if (!role) return std::nullopt;
    return ListTypesPayload{std::move(*role)};
}

std::optional<SpawnPayload> SpawnPayload::parse(std::span<const uint8_t> payload) {
    auto obj = parse_object(payload);
    if (!obj) return std::nullopt;
    auto role = string_field(*obj, "role");
    auto seed = unsigned_field(*obj, "seed", UINT64_MAX);
    // The UINT32_MAX limit makes the narrowing cast below lossless; a count of 4294967296 is
    // refused instead of becoming 0.
    auto count = unsigned_field(*obj, "count", UINT32_MAX);
    if (!role || !seed || !count) return std::nullopt;
    return SpawnPayload{std::move(*role), *seed, static_cast<uint32_t>(*count)};
}

support::Bytes ListedPayload::encode() const {
    json::OrderedValue out = json::OrderedValue::object();
    // Set before the loop so that an empty list is still written as an array.
    out["roles"] = json::OrderedValue::array();
    for (const auto& r : roles) out["roles"].push_back(r);
    return to_bytes(json::dump(out));
}

support::Bytes TypesPayload::encode() const {
    json::OrderedValue out = json::OrderedValue::object();
    out["role"] = role;
    out["entries"] = json::OrderedValue::array();
    for (const auto& e : entries) out["entries"].push_back(e.to_json());
    return to_bytes(json::dump(out));
}

support::Bytes SpawnedPayload::encode() const {
    json::OrderedValue out = json::OrderedValue::object();
    out["role"] = role;
    out["types"] = json::OrderedValue::array();
    for (const auto& t : types) out["types"].push_back(t);
    return to_bytes(json::dump(out));
}

// The pointer leads into the table and stays good until that role is erased. Null means the role
// is absent.
const std::vector<RoleEntry>* RoleRegistry::find(std::string_view role) const {
    auto it = table_.find(std::string(role));
    return it == table_.end() ? nullptr : &it->second;
}

void RoleRegistry::register_type(std::string_view role, std::string_view type_name, float weight) {
    // Creates the role on first use; the push_back below then fills it, so no empty list is left
    // behind.
    auto& list = table_[std::string(role)];
    for (auto& e : list) {
        if (e.type_name == type_name) {
            // The entry keeps its place, so a new weight changes its share of the picks but not
            // the order in which pick_type visits it.
            e.weight = weight;
            return;
        }
    }
    list.push_back(RoleEntry{std::string(type_name), weight});
}

void RoleRegistry::unregister_type(std::string_view role, std::string_view type_name) {
    auto it = table_.find(std::string(role));
    if (it == table_.end()) return;
    auto& list = it->second;
    auto removed = std::erase_if(list, [&](const RoleEntry& e) { return e.type_name == type_name; });
    // Erasing the role destroys the vector that list refers to, so this has to be the last step.
    if (removed > 0 && list.empty()) table_.erase(it);
}

// The span points at the stored entries; registering or unregistering types for this role can
// invalidate it.
std::span<const RoleEntry> RoleRegistry::types_for_role(std::string_view role) const {
    const auto* list = find(role);
    if (!list) return {};
    return {list->data(), list->size()};
}

std::vector<std::string> RoleRegistry::roles() const {
    std::vector<std::string> out;
    out.reserve(table_.size());
    for (const auto& [name, list] : table_)
        if (!list.empty()) out.push_back(name);
    // The hash table has no fixed order, so sorting is what makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// Turns the seed into a point between 0 and the total weight and returns the entry whose running
// sum first passes it. With weights 1 and 3, seed 2499 gives a target near 0.9996 and picks the
// first; seed 2500 gives 1.0, which the first sum does not exceed, so the second is picked.
std::optional<std::string_view> RoleRegistry::pick_type(std::string_view role, uint64_t seed) const {
    const auto* list = find(role);
    if (!list || list->empty()) return std::nullopt;
    float total = 0.0f;
    for (const auto& e : *list) total += e.weight;
    float target = static_cast<float>(seed % 10000) / 10000.0f * total;
    float running = 0.0f;
    for (const auto& e : *list) {
        running += e.weight;
        // The strict comparison keeps an entry of weight 0 from being chosen here, even when the
        // target is 0.
        if (running > target) return std::string_view(e.type_name);
    }
    // Reached when no sum passes the target, for example when all weights are 0; the last entry
    // then stands in.
    return std::string_view(list->back().type_name);
}

RoleSnapshot RoleRegistry::snapshot() const { return RoleSnapshot{table_}; }

std::optional<std::vector<ReplyEvent>> RoleRegistry::process_event(std::string_view name,
                                                                   std::span<const uint8_t> payload) {
    auto reply = [](const char* event, support::Bytes bytes) {
        return std::optional<std::vector<ReplyEvent>>(std::vector<ReplyEvent>{{event, std::move(bytes)}});
    };
    if (name == "role:register") {
        // A payload that does not parse changes nothing, and the sender gets no reply in either
        // case.
        if (auto p = RegisterPayload::parse(payload)) register_type(p->role, p->type_name, p->weight);
        return std::nullopt;
    }
    if (name == "role:unregister") {
        if (auto p = UnregisterPayload::parse(payload)) unregister_type(p->role, p->type_name);
        return std::nullopt;
    }
    if (name == "role:list") {
        // The payload is not looked at, so whatever it holds is accepted.
        return reply("role:listed", ListedPayload{roles()}.encode());
    }
    if (name == "role:list_types") {
        auto p = ListTypesPayload::parse(payload);
        if (!p) return std::nullopt;
        // An unknown role gives an empty span, so the reply still goes out with an empty entries
        // array.
        auto entries = types_for_role(p->role);
        return reply("role:types", TypesPayload{p->role, {entries.begin(), entries.end()}}.encode());
    }
    if (name == "role:spawn") {
        auto p = SpawnPayload::parse(payload);
        if (!p) return std::nullopt;
        SpawnedPayload out{p->role, {}};
        uint32_t count = std::min(p->count, kMaxSpawnCount);
        for (uint32_t i = 0; i < count; ++i) {
            auto picked = pick_type(p->role, p->seed + i);  // wraps around
            // With no entries the first pick already fails and the loop ends at once.
            if (!picked) break;
            out.types.emplace_back(*picked);
        }
        // Covers both a role without entries and a requested count of 0: neither gets a reply.
        if (out.types.empty()) return std::nullopt;
        return reply("role:spawned", out.encode());
    }
    return std::nullopt;
}

}  // namespace kq::role_registry
