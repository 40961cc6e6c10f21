// Text, JSON and summary forms of scripted session results.
#pragma once

#include <string>
#include <vector>

#include "runner.hpp"

namespace kq::qa::reporter {

std::string format_text(const SessionResult& result);
std::string format_json(const SessionResult& result);
// The same report, with the steps' outputs moved into it rather than copied
// (a step keeps up to 64 MiB): `result` keeps everything else, and its
// steps' outputs are empty afterwards.
std::string format_json_taking_outputs(SessionResult& result);
std::string format_summary(const std::vector<SessionResult>& results);

}  // namespace kq::qa::reporter
