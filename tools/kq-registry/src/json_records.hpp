// Typed reading of JSON records (the marketplace's answers, the catalog file)
// over the support library's streaming strict reader: values go straight
// into the C++ records as they are read, nothing else is built.
//
// Rules: keys match exactly; keys a record does not know are skipped,
// whatever their value; a repeated key fails with "duplicate field `x`", a
// missing required key with "missing field `x`", a value of the wrong JSON
// type with "invalid type: {found}, expected {what}" and a negative whole
// number where an unsigned one belongs with "invalid value: integer `-5`,
// expected u64"; every message ends with " at line L column C". Optional
// texts take null as absent; lists and nested records do not take null.
//
// A record type R describes itself with a specialisation of RecordSpec<R>:
//
//     template <> struct RecordSpec<Thing> {
//         static constexpr std::string_view name = "Thing";
//         static const std::vector<Field<Thing>>& fields() {
//             static const std::vector<Field<Thing>> f = {
//                 field<&Thing::id>("id", Required),
//                 field<&Thing::label>("label", Optional)};
//             return f;
//         }
//     };
//
// Fields of type std::string, std::uint64_t, std::optional<std::string>,
// std::vector<std::string>, another record, or std::vector of records are
// supported. An optional field keeps the value the record was built with
// when its key is absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace kq::registry::json_records {

class Reader;

// One scalar JSON value as read.
struct Scalar {
    enum class Kind { Null, Boolean, Integer, Unsigned, Floating, String } kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_value = 0;
    std::string_view number_text;  // floating numbers as written
    std::string* text = nullptr;   // strings; may be moved from
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"".
std::string describe(const Scalar& value);

// How values of one C++ type are read; `target` points at such a value.
class SlotType {
public:
    virtual ~SlotType() = default;
    virtual std::string_view expected() const = 0;  // "a string", "u64", "a sequence", "struct X"
    virtual bool scalar(Reader& reader, void* target, Scalar& value) const;
    virtual bool object(Reader& reader, void* target) const;  // at "{"
    virtual bool array(Reader& reader, void* target) const;   // at "["
};

enum Presence { Required, Optional };

template <typename R>
struct Field {
    std::string_view key;
    Presence presence;
    const SlotType* type;
    void* (*target)(R&);
};

template <typename R>
struct RecordSpec;  // specialised per record type

template <typename T>
const SlotType& slot_type();

template <auto Member, typename R, typename M>
void* member_of(R& record) {
    return &(record.*Member);
}

template <auto Member>
struct MemberTraits;
template <typename R, typename M, M R::*Member>
struct MemberTraits<Member> {
    using Record = R;
    using Type = M;
};

// A field descriptor for a data member.
template <auto Member>
Field<typename MemberTraits<Member>::Record> field(std::string_view key, Presence presence) {
    using R = typename MemberTraits<Member>::Record;
    using M = typename MemberTraits<Member>::Type;
    return {key, presence, &slot_type<M>(), &member_of<Member, R, M>};
}

// The frames of the objects and arrays being read.
class Frame {
public:
    virtual ~Frame() = default;
    // Objects: a key arrived; set the reader's slot for its value.
    virtual bool key(Reader& reader, std::string& key);
    // Arrays: the slot for the next element.
    virtual bool element(Reader& reader);
    // "}" or "]".
    virtual bool end(Reader& reader) = 0;
    bool is_array = false;
};

class Reader : public support::json::Events {
public:
    Reader(const SlotType* root_type, void* root_target) : slot_type_(root_type), slot_target_(root_target) {}

    // For slot types and frames.
    void set_slot(const SlotType* type, void* target) {
        slot_type_ = type;
        slot_target_ = target;
    }
    void push(std::unique_ptr<Frame> frame) { frames_.push_back(std::move(frame)); }
    bool refuse(std::string message) { return fail(std::move(message)); }
    bool invalid_type(std::string found, const SlotType& expected) {
        return fail("invalid type: " + found + ", expected " + std::string(expected.expected()));
    }

    bool null() override;
    bool boolean(bool value) override;
    bool integer(std::int64_t value) override;
    bool unsigned_integer(std::uint64_t value) override;
    bool floating(double value, std::string_view text) override;
    bool string(std::string& value) override;
    bool start_object() override;
    bool key(std::string& key) override;
    bool end_object() override;
    bool start_array() override;
    bool end_array() override;

private:
    bool take_slot(const SlotType*& type, void*& target);
    bool scalar(Scalar& value);
    bool end();

    std::vector<std::unique_ptr<Frame>> frames_;
    const SlotType* slot_type_;
    void* slot_target_;
};

// Skips one value of any shape.
const SlotType& skip_slot();

template <typename R>
class RecordFrame : public Frame {
public:
    explicit RecordFrame(R* target) : target_(target) {}
    bool key(Reader& reader, std::string& key) override {
        const auto& fields = RecordSpec<R>::fields();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key) continue;
            if (seen_ & (std::uint64_t{1} << i)) return reader.refuse("duplicate field `" + key + "`");
            seen_ |= std::uint64_t{1} << i;
            reader.set_slot(fields[i].type, fields[i].target(*target_));
            return true;
        }
        reader.set_slot(&skip_slot(), nullptr);
        return true;
    }
    bool end(Reader& reader) override {
        const auto& fields = RecordSpec<R>::fields();
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].presence == Required && !(seen_ & (std::uint64_t{1} << i)))
                return reader.refuse("missing field `" + std::string(fields[i].key) + "`");
        return true;
    }

private:
    R* target_;
    std::uint64_t seen_ = 0;  // records have fewer than 64 fields
};

template <typename R>
class RecordSlot : public SlotType {
public:
    std::string_view expected() const override { return expected_; }
    bool object(Reader& reader, void* target) const override {
        reader.push(std::make_unique<RecordFrame<R>>(static_cast<R*>(target)));
        return true;
    }

private:
    std::string expected_ = "struct " + std::string(RecordSpec<R>::name);
};

template <typename T>
class ListFrame : public Frame {
public:
    explicit ListFrame(std::vector<T>* target) : target_(target) { is_array = true; }
    bool element(Reader& reader) override {
        reader.set_slot(&slot_type<T>(), &target_->emplace_back());
        return true;
    }
    bool end(Reader&) override { return true; }

private:
    std::vector<T>* target_;
};

template <typename T>
class ListSlot : public SlotType {
public:
    std::string_view expected() const override { return "a sequence"; }
    bool array(Reader& reader, void* target) const override {
        reader.push(std::make_unique<ListFrame<T>>(static_cast<std::vector<T>*>(target)));
        return true;
    }
};

template <>
const SlotType& slot_type<std::string>();
template <>
const SlotType& slot_type<std::optional<std::string>>();
template <>
const SlotType& slot_type<std::uint64_t>();

template <typename T>
const SlotType& slot_type() {
    if constexpr (requires { typename T::value_type; typename T::allocator_type; }) {
        static const ListSlot<typename T::value_type> list;
        return list;
    } else {
        static const RecordSlot<T> record;
        return record;
    }
}

// Reads `text` as one value of type T under the rules above.
template <typename T>
support::Result<T> read(std::string_view text) {
    T value{};
    Reader reader(&slot_type<T>(), &value);
    support::json::ParseOptions options;
    options.report_position = true;
    if (auto st = support::json::read_events(text, reader, options); !st) return std::move(st).error();
    return value;
}

}  // namespace kq::registry::json_records
