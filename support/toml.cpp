#include "support/toml.hpp"

#include <optional>
#include <sstream>

#include "support/toml_guard.hpp"

namespace support {

std::string TomlFailure::message() const {
    if (line == 0) return description;
    return description + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

namespace {

// Text order, with an unknown position (line 0) last.
bool earlier(const toml::source_position& a, const toml::source_position& b) {
    if (a.line == 0 || b.line == 0) return b.line == 0 && a.line != 0;
    return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// Finds, among the tables and arrays `level` levels below the root, those
// deeper than `limit`, and keeps the one that comes first in the text.
// The guard's scan has bounded the recursion to twice the limit.
void find_too_deep(const toml::node& node, size_t level, size_t limit, std::optional<toml::source_position>& first) {
    // Plain values add no level; only tables and arrays count.
    if (!node.is_table() && !node.is_array()) return;
    // The root is level 0, so with a limit of 2 the header [a.b.c] puts c at level 3 and is
    // reported. The walk stops there, since anything inside is deeper still, but siblings are
    // still visited because table iteration need not follow text order.
    if (level > limit) {
        const auto& at = node.source().begin;
        if (!first || earlier(at, *first)) first = at;
        return;
    }
    if (const auto* table = node.as_table())
        for (const auto& [key, child] : *table) find_too_deep(child, level + 1, limit, first);
    else
        for (const auto& child : *node.as_array()) find_too_deep(child, level + 1, limit, first);
}

}  // namespace

TomlDocument parse_toml_document(std::string_view text, size_t max_depth) {
    TomlDocument doc;
    if (auto excess = find_toml_nesting_excess(text, max_depth)) {
        doc.failure.description = "nesting deeper than " + std::to_string(max_depth) + " levels";
        doc.failure.line = excess->line;
        doc.failure.column = excess->column;
        return doc;
    }
    try {
        doc.table = toml::parse(text);
        // A header reaching into an array of tables nests deeper than the
        // scan can see: measure what was built.
        std::optional<toml::source_position> too_deep;
        find_too_deep(*doc.table, 0, max_depth, too_deep);
        if (too_deep) {
            // Drops the tree that was built, so a document with this failure carries no table.
            doc.table.reset();
            doc.failure.description = "nesting deeper than " + std::to_string(max_depth) + " levels";
            doc.failure.line = too_deep->line;
            doc.failure.column = too_deep->column;
        }
    } catch (const toml::parse_error& err) {
        // The parser's error covers a region, so this branch also records where it ends; the
        // nesting failures give only a start.
        doc.failure.description = std::string(err.description());
        doc.failure.line = err.source().begin.line;
        doc.failure.column = err.source().begin.column;
        doc.failure.end_line = err.source().end.line;
        doc.failure.end_column = err.source().end.column;
    } catch (const std::bad_alloc&) {
        doc.failure.description = "out of memory while reading the TOML text";
    }
    return doc;
}

Result<toml::table> parse_toml(std::string_view text, size_t max_depth) {
    auto doc = parse_toml_document(text, max_depth);
    if (!doc) return Error(doc.failure.message());
    // Moves the table out of the local document instead of copying the whole tree.
    return std::move(*doc.table);
}

// Appends to `out`, quotes included, leaving what it already holds in place. Bytes from 0x80 up
// pass through unchanged, so UTF-8 text stays as it is.
void append_toml_basic_string(std::string& out, std::string_view text) {
    static const char* const kHex = "0123456789ABCDEF";
    out += '"';
    for (char ch : text) {
        // Unsigned, because a negative char would pass the c < 0x20 test and index kHex out of
        // range.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Starts with a space so that it can be appended straight to a message; an unknown position adds
// nothing.
std::string toml_position(const toml::source_region& where) {
    if (where.begin.line == 0) return {};
    return " at line " + std::to_string(where.begin.line) + ", column " + std::to_string(where.begin.column);
}

// Gives the kind of a value and, for strings, numbers and booleans, the value too, as in integer
// `42`. Tables and arrays are named "map" and "sequence" without their contents.
std::string describe_toml_value(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: {
            std::string out = "string \"";
            // Escapes quotes, backslashes and line breaks so the text stays on one line within its
            // quotes; other control characters except tab are copied as they are.
            for (char c : node.as_string()->get()) {
                switch (c) {
                    case '"': out += "\\\""; break;
                    case '\\': out += "\\\\"; break;
                    case '\n': out += "\\n"; break;
                    case '\r': out += "\\r"; break;
                    case '\t': out += "\\t"; break;
                    default: out += c;
                }
            }
            return out + "\"";
        }
        case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
        case toml::node_type::floating_point: {
            // Default stream formatting keeps six significant digits: 3.14159265 shows as 3.14159
            // and 1.0 as 1.
            std::ostringstream os;
            os << node.as_floating_point()->get();
            return "floating point `" + os.str() + "`";
        }
        case toml::node_type::boolean:
            return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
        case toml::node_type::table: return "map";
        case toml::node_type::array: return "sequence";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        default: return "value";
    }
}

}  // namespace support
