// A strict JSON reader for record forms that are read by key.
//
// The general JSON value collapses repeated keys, but the scene record forms
// must tell a repeated known key (an error) from a repeated unknown key
// (skipped). This reader keeps every member of an object in its written
// order, so that the record readers can decide. The text is still parsed by
// the same JSON parser as support::json (one value, only white space after
// it, strings checked for UTF-8, nesting limited).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace kq::scene::json_reader {

struct Node {
    struct Member;
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t integer = 0;    // Kind::Integer (negative numbers)
    uint64_t unsigned_value = 0;  // Kind::Unsigned
    double number = 0.0;    // Kind::Float (written with a fraction or exponent)
    std::string text;       // Kind::String; for Kind::Float the number as written
    std::vector<Node> items;                           // Kind::Array
    std::vector<Member> members;  // Kind::Object, every member in written order
};

struct Node::Member {
    std::string key;
    Node value;
};

inline constexpr size_t kMaxDepth = 128;

// Parses a whole text (or payload bytes) as one JSON value.
support::Result<Node> parse(std::string_view text);
support::Result<Node> parse(std::span<const uint8_t> bytes);

// A short description of a value for error messages ("string \"a\"", "integer -1").
std::string describe(const Node& node);

// Typed readers of one value. `path` names the value in messages.
support::Result<uint32_t> read_u32(const Node& node, const std::string& path);
support::Result<std::optional<uint32_t>> read_optional_u32(const Node& node, const std::string& path);
support::Result<std::string> read_string(const Node& node, const std::string& path);
support::Result<std::optional<std::string>> read_optional_string(const Node& node, const std::string& path);
support::Result<bool> read_bool(const Node& node, const std::string& path);

// Reads an array, each element with `item(element, element_path)`.
template <typename T>
support::Result<std::vector<T>> read_array(const Node& node, const std::string& path,
                                           const std::function<support::Result<T>(const Node&, const std::string&)>& item);

// Key-by-key reading of one object: `fields` lists the known keys in their
// declared order, with whether each is required. `on_field(index, value,
// value_path)` is called once per known key in the order written; unknown
// keys are skipped whatever their value, a known key given twice fails, and
// after the object the first missing required key (in declared order) fails.
struct FieldSpec {
    std::string_view key;
    bool required;
};
support::Status read_object(const Node& node, const std::string& path, std::string_view record,
                            std::initializer_list<FieldSpec> fields,
                            const std::function<support::Status(size_t, const Node&, const std::string&)>& on_field);

// "path.key" (or "key" at the top).
std::string member_path(const std::string& path, std::string_view key);

template <typename T>
support::Result<std::vector<T>> read_array(const Node& node, const std::string& path,
                                           const std::function<support::Result<T>(const Node&, const std::string&)>& item) {
    if (node.kind != Node::Kind::Array)
        return support::Error((path.empty() ? std::string() : path + ": ") + "invalid type: " + describe(node) +
                              ", expected an array");
    std::vector<T> out;
    out.reserve(node.items.size());
    for (size_t i = 0; i < node.items.size(); ++i) {
        auto value = item(node.items[i], path + "[" + std::to_string(i) + "]");
        if (!value) return std::move(value).error();
        out.push_back(std::move(*value));
    }
    return out;
}

}  // namespace kq::scene::json_reader
