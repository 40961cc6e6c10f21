// Views of the user flags against plugins, from the flag summaries a host
// hands to the dispatcher (the editor shell program hands none).
#pragma once

#include <span>
#include <string_view>

#include "json_answer.hpp"
#include "kernel/flagging/flagging.hpp"

namespace kq::editor {

using FlagSummaries = std::span<const kq::flagging::FlagSummarySnapshot>;

// {"count", "flagged_plugins": [every summary, in list order]}.
Json build_all_flags_response(FlagSummaries summaries);
// {"auto_hidden_plugins": [summaries whose status is exactly "AutoHidden"], "count"}.
Json build_auto_hidden_response(FlagSummaries summaries);
// {"count", "delisted_plugins": [plugin names of summaries whose status is exactly "Delisted"]}.
Json build_delisted_response(FlagSummaries summaries);
// The first summary whose plugin name is exactly `name`, or
// {"error":"no flags found for plugin"}.
Json build_flag_summary_response(FlagSummaries summaries, std::string_view name);

}  // namespace kq::editor
