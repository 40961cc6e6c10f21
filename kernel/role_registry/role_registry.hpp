// Role registry: plugins declare implementation types for abstract roles,
// each with a weight, and ask the kernel to pick among them by weight.
// Events form the "role:" namespace; every payload is JSON text.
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
#include "support/json.hpp"

namespace kq::role_registry {

// A reply event: name and payload bytes.
using ReplyEvent = std::pair<std::string, support::Bytes>;

struct RoleEntry {
    std::string type_name;
    float weight = 0.0f;

    // {"type_name": ..., "weight": ...}; the weight in the shortest decimal
    // form that reads back as the same single-precision value, null when it
    // is not finite.
    support::json::OrderedValue to_json() const;

    // Bitwise weight comparison, so NaN weights compare equal to themselves.
    bool operator==(const RoleEntry& other) const;
};

// The JSON number of a single-precision value (null when not finite).
support::json::OrderedValue weight_json(float weight);

// A copy of the whole table: role name -> entries in registration order.
struct RoleSnapshot {
    std::unordered_map<std::string, std::vector<RoleEntry>> roles;
};

// Request records ("role:register", "role:unregister", "role:list_types",
// "role:spawn"). parse() reads the JSON payload strictly: UTF-8, one object,
// every field present once with the right type and range; unknown keys are
// ignored.
struct RegisterPayload {
    std::string role;
    std::string type_name;
    float weight = 0.0f;
    static std::optional<RegisterPayload> parse(std::span<const uint8_t> payload);
};
struct UnregisterPayload {
    std::string role;
    std::string type_name;
    static std::optional<UnregisterPayload> parse(std::span<const uint8_t> payload);
};
struct ListTypesPayload {
    std::string role;
    static std::optional<ListTypesPayload> parse(std::span<const uint8_t> payload);
};
struct SpawnPayload {
    std::string role;
    uint64_t seed = 0;
    uint32_t count = 0;
    static std::optional<SpawnPayload> parse(std::span<const uint8_t> payload);
};

// Reply records, written as compact JSON with keys in field order.
struct ListedPayload {
    std::vector<std::string> roles;
    support::Bytes encode() const;
};
struct TypesPayload {
    std::string role;
    std::vector<RoleEntry> entries;
    support::Bytes encode() const;
};
struct SpawnedPayload {
    std::string role;
    std::vector<std::string> types;
    support::Bytes encode() const;
};

class RoleRegistry {
public:
    // "role:spawn" picks at most this many types per request. Picks repeat
    // with a period of 10,000 seeds, so a longer reply would only repeat.
    static constexpr uint32_t kMaxSpawnCount = 10000;

    RoleRegistry() = default;

    // Adds the type to the role, or updates its weight in place.
    void register_type(std::string_view role, std::string_view type_name, float weight);
    // Removes the type; a role left without entries disappears.
    void unregister_type(std::string_view role, std::string_view type_name);

    // The role's entries in registration order (empty when absent).
    std::span<const RoleEntry> types_for_role(std::string_view role) const;
    // Present roles, sorted byte-wise.
    std::vector<std::string> roles() const;
    // Weighted choice: only seed mod 10000 matters. Nothing when the role has
    // no entries.
    std::optional<std::string_view> pick_type(std::string_view role, uint64_t seed) const;

    RoleSnapshot snapshot() const;

    // Handles a "role:" event. Nothing when there is no reply; otherwise
    // exactly one reply event.
    std::optional<std::vector<ReplyEvent>> process_event(std::string_view name,
                                                         std::span<const uint8_t> payload);

private:
    const std::vector<RoleEntry>* find(std::string_view role) const;

    std::unordered_map<std::string, std::vector<RoleEntry>> table_;
};

}  // namespace kq::role_registry
