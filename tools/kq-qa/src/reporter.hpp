// Text, JSON and summary forms of scripted session results.
#pragma once

#include <string>
#include <vector>

#include "runner.hpp"

namespace kq::qa::reporter {

std::string format_text(const SessionResult& result);
std::string format_json(const SessionResult& result);
std::string format_summary(const std::vector<SessionResult>& results);

}  // namespace kq::qa::reporter
