// The event bus: small dense identifiers for event names, an optional schema
// per event, the subscribers of each event, and a record of every emitted
// event with its payload bytes in emission order. The bus records; it does
// not deliver. A plain value with no threads, locks or I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kq {

// The namespace of an event name: the text before its first colon; empty
// when the name has no colon.
std::string_view event_namespace(std::string_view name);

struct FieldDef {
    std::string name;
    uint8_t kind = 0;
    uint8_t flag = 0;
    bool operator==(const FieldDef&) const = default;
};

struct EventSchema {
    std::string name;
    std::string namespace_;  // derived from `name` on construction
    uint32_t version = 0;
    std::vector<FieldDef> fields;
    uint32_t tag = 0;

    EventSchema(std::string name, uint32_t version, std::vector<FieldDef> fields, uint32_t tag);
    bool operator==(const EventSchema&) const = default;
};

struct SchemaConflict {
    std::string name;
    uint32_t registered_version = 0;
    uint32_t offered_version = 0;
    bool operator==(const SchemaConflict&) const = default;
};

struct RawEvent {
    uint32_t event_id = 0;
    uint32_t offset = 0;  // start of the payload in the bus's payload buffer
    uint32_t len = 0;
    bool operator==(const RawEvent&) const = default;
};

// One registered event as the listings give it.
struct EventListing {
    std::string_view name;
    uint32_t id = 0;
    const EventSchema* schema = nullptr;  // none when the event has no schema
};

class EventBus {
public:
    EventBus() = default;

    // The identifier of `name`, registering it on first sight (0, 1, 2, …).
    uint32_t register_event(std::string_view name);
    // Registers `name` with its schema, attaches the schema to a name that has
    // none, accepts an equal schema again; a different schema is a conflict
    // and leaves the bus unchanged.
    std::variant<uint32_t, SchemaConflict> register_with_schema(EventSchema schema);
    // Adds a subscriber once; unknown identifiers are ignored.
    void subscribe(uint32_t event_id, size_t subscriber);
    // Records an event (the identifier is not checked). Returns false, and
    // records nothing, when the payload buffer would pass 2^32 - 1 bytes,
    // the most that 32-bit offsets can address.
    bool emit(uint32_t event_id, std::span<const uint8_t> payload);
    bool emit(uint32_t event_id, std::string_view payload);

    // Every event emitted so far with a copy of its payload, in emission
    // order. Reading does not empty the bus.
    std::vector<std::pair<RawEvent, std::vector<uint8_t>>> drain_events() const;
    // One listing per identifier, ascending.
    std::vector<EventListing> all_events() const;
    // The listings whose namespace equals `ns` exactly, ascending.
    std::vector<EventListing> events_in_namespace(std::string_view ns) const;

    // The subscribers of an event in the order they subscribed; empty for an
    // unknown identifier.
    const std::vector<size_t>& subscribers(uint32_t event_id) const;
    size_t event_count() const { return names_.size(); }

private:
    uint32_t add_name(std::string_view name, std::optional<EventSchema> schema);

    std::unordered_map<std::string, uint32_t> ids_;
    std::vector<std::string> names_;
    std::vector<std::optional<EventSchema>> schemas_;
    std::vector<std::vector<size_t>> subscribers_;
    uint32_t next_id_ = 0;
    std::vector<RawEvent> queue_;
    std::vector<uint8_t> payloads_;
};

}  // namespace kq
