// How a JSON value found in a document is named in "invalid type: {}, expected {}"
// messages when a record is read back from JSON: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map" - the
// same words as the TOML reader's value descriptions.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace support::json {

std::string describe_value(const Value& value);

// "invalid type: <description of value>, expected <expected>".
Error invalid_type(const Value& value, std::string_view expected);

}  // namespace support::json
