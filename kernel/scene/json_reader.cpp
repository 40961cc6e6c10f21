#include "kernel/scene/json_reader.hpp"

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace kq::scene::json_reader {

namespace {

// Builds the member-preserving tree from the parser's events.
class TreeBuilder {
public:
    using json = nlohmann::json;

    bool null() { return put(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.boolean = v;
        return put(std::move(n));
    }
    bool number_integer(json::number_integer_t v) {
        Node n;
        if (v >= 0) {
            n.kind = Node::Kind::Unsigned;
            n.unsigned_value = uint64_t(v);
        } else {
            n.kind = Node::Kind::Integer;
            n.integer = v;
        }
        return put(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node n;
        n.kind = Node::Kind::Unsigned;
        n.unsigned_value = v;
        return put(std::move(n));
    }
    bool number_float(json::number_float_t v, const std::string& written) {
        Node n;
        n.kind = Node::Kind::Float;
        n.number = v;
        n.text = written;
        return put(std::move(n));
    }
    bool string(std::string& v) {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(v);
        return put(std::move(n));
    }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) {
        Node n;
        n.kind = Node::Kind::Object;
        return open(std::move(n));
    }
    bool key(std::string& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Node n;
        n.kind = Node::Kind::Array;
        return open(std::move(n));
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) {
            // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
            std::string what = ex.what();
            auto tag_end = what.find("] ");
            error_ = what[0] == '[' && tag_end != std::string::npos ? what.substr(tag_end + 2) : what;
        }
        return false;
    }

    Node result;
    std::string error_;

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    Node* place(Node&& v) {
        if (stack_.empty()) {
            result = std::move(v);
            return &result;
        }
        Node& parent = *stack_.back();
        if (parent.kind == Node::Kind::Array) {
            parent.items.push_back(std::move(v));
            return &parent.items.back();
        }
        parent.members.push_back(Node::Member{std::move(pending_key_), std::move(v)});
        return &parent.members.back().value;
    }
    bool put(Node&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Node&& v) {
        if (stack_.size() >= kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        stack_.push_back(place(std::move(v)));
        return true;
    }

    std::vector<Node*> stack_;
    std::string pending_key_;
};

std::string prefix(const std::string& path) { return path.empty() ? std::string() : path + ": "; }

support::Error type_error(const Node& node, const std::string& path, std::string_view expected) {
    return support::Error(prefix(path) + "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

}  // namespace

support::Result<Node> parse(std::string_view text) {
    TreeBuilder builder;
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (ok) return std::move(builder.result);
    return support::Error(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
}

support::Result<Node> parse(std::span<const uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
        case Node::Kind::Integer: return "integer `" + std::to_string(node.integer) + "`";
        case Node::Kind::Unsigned: return "integer `" + std::to_string(node.unsigned_value) + "`";
        case Node::Kind::Float: return "floating point `" + node.text + "`";
        case Node::Kind::String: return "string " + support::json::quote(node.text);
        case Node::Kind::Array: return "an array";
        case Node::Kind::Object: return "an object";
    }
    return "a value";
}

support::Result<uint32_t> read_u32(const Node& node, const std::string& path) {
    if (node.kind == Node::Kind::Unsigned) {
        if (node.unsigned_value <= 0xFFFFFFFFull) return uint32_t(node.unsigned_value);
        return support::Error(prefix(path) + "invalid value: " + describe(node) + ", expected u32");
    }
    if (node.kind == Node::Kind::Integer)
        return support::Error(prefix(path) + "invalid value: " + describe(node) + ", expected u32");
    return type_error(node, path, "u32");
}

support::Result<std::optional<uint32_t>> read_optional_u32(const Node& node, const std::string& path) {
    if (node.kind == Node::Kind::Null) return std::optional<uint32_t>();
    auto v = read_u32(node, path);
    if (!v) return std::move(v).error();
    return std::optional<uint32_t>(*v);
}

support::Result<std::string> read_string(const Node& node, const std::string& path) {
    if (node.kind != Node::Kind::String) return type_error(node, path, "a string");
    return node.text;
}

support::Result<std::optional<std::string>> read_optional_string(const Node& node, const std::string& path) {
    if (node.kind == Node::Kind::Null) return std::optional<std::string>();
    if (node.kind != Node::Kind::String) return type_error(node, path, "a string or null");
    return std::optional<std::string>(node.text);
}

support::Result<bool> read_bool(const Node& node, const std::string& path) {
    if (node.kind != Node::Kind::Bool) return type_error(node, path, "a boolean");
    return node.boolean;
}

std::string member_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

support::Status read_object(const Node& node, const std::string& path, std::string_view record,
                            std::initializer_list<FieldSpec> fields,
                            const std::function<support::Status(size_t, const Node&, const std::string&)>& on_field) {
    if (node.kind != Node::Kind::Object) return type_error(node, path, "struct " + std::string(record));
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : node.members) {
        size_t index = 0;
        const FieldSpec* spec = nullptr;
        for (const FieldSpec& f : fields) {
            if (f.key == key) {
                spec = &f;
                break;
            }
            ++index;
        }
        if (!spec) continue;  // unknown keys are skipped with their values
        if (seen[index])
            return support::Error(prefix(path) + "duplicate field `" + std::string(key) + "` in " + std::string(record));
        seen[index] = true;
        auto status = on_field(index, value, member_path(path, key));
        if (!status) return status;
    }
    size_t index = 0;
    for (const FieldSpec& f : fields) {
        if (f.required && !seen[index])
            return support::Error(prefix(path) + "missing field `" + std::string(f.key) + "` in " + std::string(record));
        ++index;
    }
    return {};
}

}  // namespace kq::scene::json_reader
