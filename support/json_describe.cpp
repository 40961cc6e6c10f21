/*
 * Words type-mismatch errors for JSON values: scalars show their content, arrays and objects only
 * their kind, so messages stay short.
 */
#include "support/json_describe.hpp"

namespace support::json {

std::string describe_value(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
        // Needs its own getter: 18446744073709551615 read as int64_t would print as -1.
        case Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
        // Whole doubles keep ".0", so 5.0 is not mistaken for integer 5.
        case Value::value_t::number_float: return "floating point `" + format_double(value.get<double>()) + "`";
        case Value::value_t::string: return "string " + quote(value.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        // Reached by the library's binary and discarded kinds.
        default: return "value";
    }
}

Error invalid_type(const Value& value, std::string_view expected) {
    return Error("invalid type: " + describe_value(value) + ", expected " + std::string(expected));
}

}  // namespace support::json
