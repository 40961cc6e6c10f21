// Reports of AI sessions: a short block for people, pretty JSON for machines.
#pragma once

#include <string>
#include <vector>

#include "ai_session.hpp"
#include "personalities.hpp"
#include "support/error.hpp"

namespace kq::qa {

std::string format_ai_text(const AiSessionResult& result);
std::string format_ai_json(const AiSessionResult& result);

// The AI mode of the command line: plays every spec, prints the reports and
// the closing remark, and returns the exit status, or the error that ends the
// run (a spec that cannot be read or parsed).
support::Result<int> run_ai_mode(const std::vector<std::string>& spec_paths, bool json,
                                 const PlaytesterPersonality* personality, const AiLimits& limits = {});

}  // namespace kq::qa
