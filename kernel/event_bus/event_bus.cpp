/*
 * Keeps names, schemas and subscribers in parallel arrays indexed by event id, and the payloads of
 * emitted events end to end in one buffer. Both registration calls look the name up first, so a
 * name keeps its id for good. Emitting only appends to the queue and the buffer; subscribers are
 * not called.
 */
#include "kernel/event_bus/event_bus.hpp"

#include <algorithm>
#include <limits>

namespace kq {

std::string_view event_namespace(std::string_view name) {
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

EventSchema::EventSchema(std::string name_, uint32_t version_, std::vector<FieldDef> fields_, uint32_t tag_)
    : name(std::move(name_)), version(version_), fields(std::move(fields_)), tag(tag_) {
    namespace_ = std::string(event_namespace(name));
}

// The caller must have found the name missing from ids_: emplace would keep an old id while the
// arrays grew. All three arrays grow together, so each id stays a valid index into them.
uint32_t EventBus::add_name(std::string_view name, std::optional<EventSchema> schema) {
    const uint32_t id = next_id_++;
    ids_.emplace(std::string(name), id);
    names_.emplace_back(name);
    schemas_.push_back(std::move(schema));
    subscribers_.emplace_back();
    return id;
}

uint32_t EventBus::register_event(std::string_view name) {
    auto it = ids_.find(std::string(name));
    if (it != ids_.end()) return it->second;
    return add_name(name, std::nullopt);
}

std::variant<uint32_t, SchemaConflict> EventBus::register_with_schema(EventSchema schema) {
    auto it = ids_.find(schema.name);
    if (it == ids_.end()) {
        // The name is copied because the schema, with its own name, is moved away in the same
        // call.
        std::string name = schema.name;
        return add_name(name, std::move(schema));
    }
    const uint32_t id = it->second;
    auto& slot = schemas_[id];
    if (!slot) {
        slot = std::move(schema);
        return id;
    }
    // Equality covers the fields and the tag too, so a conflict can report the same version number
    // twice.
    if (*slot == schema) return id;
    return SchemaConflict{schema.name, slot->version, schema.version};
}

void EventBus::subscribe(uint32_t event_id, size_t subscriber) {
    if (event_id >= subscribers_.size()) return;
    auto& list = subscribers_[event_id];
    if (std::find(list.begin(), list.end(), subscriber) == list.end()) list.push_back(subscriber);
}

bool EventBus::emit(uint32_t event_id, std::span<const uint8_t> payload) {
    constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
    // Subtracting avoids an overflowing sum and relies on the buffer never exceeding kMax, which
    // this check maintains. With 4294967290 bytes stored, 5 more are accepted and 6 refused.
    if (payload.size() > kMax - payloads_.size()) return false;
    // Taken before the insert, so it marks where this payload starts: payloads of 3 and 2 bytes
    // get offsets 0 and 3.
    const auto offset = static_cast<uint32_t>(payloads_.size());
    payloads_.insert(payloads_.end(), payload.begin(), payload.end());
    queue_.push_back(RawEvent{event_id, offset, static_cast<uint32_t>(payload.size())});
    return true;
}

bool EventBus::emit(uint32_t event_id, std::string_view payload) {
    return emit(event_id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

std::vector<std::pair<RawEvent, std::vector<uint8_t>>> EventBus::drain_events() const {
    std::vector<std::pair<RawEvent, std::vector<uint8_t>>> out;
    out.reserve(queue_.size());
    for (const RawEvent& e : queue_) {
        auto begin = payloads_.begin() + e.offset;
        out.emplace_back(e, std::vector<uint8_t>(begin, begin + e.len));
    }
    return out;
}

// Names and schema pointers in the listings refer to the bus's own storage. Registering another
// name may reallocate it, so use the listings before that.
std::vector<EventListing> EventBus::all_events() const {
    std::vector<EventListing> out;
    out.reserve(names_.size());
    for (uint32_t id = 0; id < next_id_; ++id)
        out.push_back({names_[id], id, schemas_[id] ? &*schemas_[id] : nullptr});
    return out;
}

std::vector<EventListing> EventBus::events_in_namespace(std::string_view ns) const {
    std::vector<EventListing> out;
    // An empty ns matches names without a colon and also names that begin with one.
    for (uint32_t id = 0; id < next_id_; ++id)
        if (event_namespace(names_[id]) == ns) out.push_back({names_[id], id, schemas_[id] ? &*schemas_[id] : nullptr});
    return out;
}

const std::vector<size_t>& EventBus::subscribers(uint32_t event_id) const {
    // Static, so the returned reference stays valid after the call.
    static const std::vector<size_t> kNone;
    return event_id < subscribers_.size() ? subscribers_[event_id] : kNone;
}

}  // namespace kq
