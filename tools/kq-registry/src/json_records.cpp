/*
 * Turns the strict JSON parser's events into values stored directly in C++ objects. The reader
 * holds one pending slot, which is a slot type with the address to fill, and a stack of frames for
 * the open objects and arrays. A scalar event uses up the slot, and the slot type stores or
 * refuses the value. An opening bracket uses it up too and pushes a frame, which supplies the slot
 * for each value inside. A refusal travels back to the parser as false.
 */
#include "json_records.hpp"

namespace kq::registry::json_records {

std::string describe(const Scalar& value) {
    switch (value.kind) {
        case Scalar::Kind::Null: return "null";
        case Scalar::Kind::Boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
        case Scalar::Kind::Integer: return "integer `" + std::to_string(value.integer) + "`";
        case Scalar::Kind::Unsigned: return "integer `" + std::to_string(value.unsigned_value) + "`";
        case Scalar::Kind::Floating: return "floating point `" + std::string(value.number_text) + "`";
        case Scalar::Kind::String: return "string " + support::json::quote(*value.text);
    }
    return "a value";
}

// A slot type overrides only the shapes it takes and inherits a refusal for the rest, so the
// string "x" in a u64 field gives: invalid type: string "x", expected u64.
bool SlotType::scalar(Reader& reader, void*, Scalar& value) const {
    return reader.invalid_type(describe(value), *this);
}
bool SlotType::object(Reader& reader, void*) const { return reader.invalid_type("map", *this); }
bool SlotType::array(Reader& reader, void*) const { return reader.invalid_type("sequence", *this); }

bool Frame::key(Reader& reader, std::string&) { return reader.refuse("unexpected key"); }
bool Frame::element(Reader& reader) { return reader.refuse("unexpected element"); }

namespace {

class StringSlot : public SlotType {
public:
    std::string_view expected() const override { return "a string"; }
    bool scalar(Reader& reader, void* target, Scalar& value) const override {
        // Null is refused here as well, which is what separates this slot from the optional one.
        if (value.kind != Scalar::Kind::String) return SlotType::scalar(reader, target, value);
        *static_cast<std::string*>(target) = std::move(*value.text);
        return true;
    }
};

class OptionalStringSlot : public SlotType {
public:
    std::string_view expected() const override { return "a string"; }
    bool scalar(Reader& reader, void* target, Scalar& value) const override {
        auto& out = *static_cast<std::optional<std::string>*>(target);
        // Null overwrites the target, so a default the record was built with is lost, whereas an
        // absent key keeps it.
        if (value.kind == Scalar::Kind::Null) {
            out.reset();
            return true;
        }
        if (value.kind != Scalar::Kind::String) return SlotType::scalar(reader, target, value);
        out = std::move(*value.text);
        return true;
    }
};

class U64Slot : public SlotType {
public:
    std::string_view expected() const override { return "u64"; }
    bool scalar(Reader& reader, void* target, Scalar& value) const override {
        if (value.kind == Scalar::Kind::Unsigned) {
            *static_cast<std::uint64_t*>(target) = value.unsigned_value;
            return true;
        }
        // A negative number has the right type but the wrong range, hence its own message;
        // fractions and other kinds fall through to the type error.
        if (value.kind == Scalar::Kind::Integer)
            return reader.refuse("invalid value: " + describe(value) + ", expected u64");
        return SlotType::scalar(reader, target, value);
    }
};

// Keeps the frame stack in step with the brackets inside a skipped value: in {"a":[1]} the object
// and the list each push a frame, popped at its own end. The null target is fine because the skip
// slot does not touch it.
class SkipFrame : public Frame {
public:
    explicit SkipFrame(bool array) { is_array = array; }
    bool key(Reader& reader, std::string&) override {
        reader.set_slot(&skip_slot(), nullptr);
        return true;
    }
    bool element(Reader& reader) override {
        reader.set_slot(&skip_slot(), nullptr);
        return true;
    }
    bool end(Reader&) override { return true; }
};

class SkipSlot : public SlotType {
public:
    std::string_view expected() const override { return "any value"; }
    bool scalar(Reader&, void*, Scalar&) const override { return true; }
    bool object(Reader& reader, void*) const override {
        reader.push(std::make_unique<SkipFrame>(false));
        return true;
    }
    bool array(Reader& reader, void*) const override {
        reader.push(std::make_unique<SkipFrame>(true));
        return true;
    }
};

}  // namespace

const SlotType& skip_slot() {
    static const SkipSlot slot;
    return slot;
}

// std::string has both value_type and allocator_type, so without this specialisation the generic
// template would read it as a list of char.
template <>
const SlotType& slot_type<std::string>() {
    static const StringSlot slot;
    return slot;
}

template <>
const SlotType& slot_type<std::optional<std::string>>() {
    static const OptionalStringSlot slot;
    return slot;
}

template <>
const SlotType& slot_type<std::uint64_t>() {
    static const U64Slot slot;
    return slot;
}

bool Reader::take_slot(const SlotType*& type, void*& target) {
    if (!frames_.empty() && frames_.back()->is_array && !frames_.back()->element(*this)) return false;
    type = slot_type_;
    target = slot_target_;
    // Cleared so that one slot serves one value: a second value without a new key or element finds
    // none and is refused.
    slot_type_ = nullptr;
    if (type == nullptr) return refuse("unexpected value");
    return true;
}

bool Reader::scalar(Scalar& value) {
    const SlotType* type;
    void* target;
    // When an array frame refuses the element, type and target are still unset, so take_slot must
    // stay on the left of the &&.
    return take_slot(type, target) && type->scalar(*this, target, value);
}

bool Reader::null() {
    Scalar v;
    return scalar(v);
}

bool Reader::boolean(bool value) {
    Scalar v;
    v.kind = Scalar::Kind::Boolean;
    v.boolean = value;
    return scalar(v);
}

bool Reader::integer(std::int64_t value) {
    Scalar v;
    v.kind = Scalar::Kind::Integer;
    v.integer = value;
    return scalar(v);
}

bool Reader::unsigned_integer(std::uint64_t value) {
    Scalar v;
    v.kind = Scalar::Kind::Unsigned;
    v.unsigned_value = value;
    return scalar(v);
}

bool Reader::floating(double, std::string_view text) {
    Scalar v;
    v.kind = Scalar::Kind::Floating;
    v.number_text = text;
    return scalar(v);
}

bool Reader::string(std::string& value) {
    Scalar v;
    v.kind = Scalar::Kind::String;
    v.text = &value;
    return scalar(v);
}

bool Reader::start_object() {
    const SlotType* type;
    void* target;
    return take_slot(type, target) && type->object(*this, target);
}

bool Reader::start_array() {
    const SlotType* type;
    void* target;
    return take_slot(type, target) && type->array(*this, target);
}

bool Reader::key(std::string& key) { return frames_.back()->key(*this, key); }

bool Reader::end() {
    // The frame checks itself before it is popped, because the keys seen so far, needed to find a
    // missing required field, live in it.
    bool ok = frames_.back()->end(*this);
    frames_.pop_back();
    return ok;
}

bool Reader::end_object() { return end(); }
bool Reader::end_array() { return end(); }

}  // namespace kq::registry::json_records
