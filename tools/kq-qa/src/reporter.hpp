// Text, JSON and summary forms of scripted session results.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner.hpp"

namespace kq::qa::reporter {

// A spec name as the text reports show it: control characters escaped (\n,
// \r, \t, the others as \u{1b} and the like), so a name cannot break its
// line or forge another report line; everything else as it is.
std::string shown_name(std::string_view name);

std::string format_text(const SessionResult& result);
std::string format_json(const SessionResult& result);
// The same report, with the steps' outputs moved into it rather than copied
// (a step keeps up to 64 MiB): `result` keeps everything else, and its
// steps' outputs are empty afterwards.
std::string format_json_taking_outputs(SessionResult& result);
std::string format_summary(const std::vector<SessionResult>& results);

}  // namespace kq::qa::reporter
