/*
 * Each builder walks the caller's summaries once, in order, and copies what it selects into a new
 * Json, so the span is needed only during the call. No matches give a count of 0 and an empty
 * list, except in the lookup by name, which answers with an error object.
 */
#include "routes/flags.hpp"

namespace kq::editor {

namespace {

// A summary in its own JSON form, its keys then written in sorted order.
Json summary_json(const kq::flagging::FlagSummarySnapshot& summary) { return Json(summary.to_json()); }

}  // namespace

Json build_all_flags_response(FlagSummaries summaries) {
    Json list = Json::array();
    for (const auto& summary : summaries) list.push_back(summary_json(summary));
    Json out = Json::object();
    // The size has to be read before the list is moved away on the next line.
    out["count"] = list.size();
    out["flagged_plugins"] = std::move(list);
    return out;
}

Json build_auto_hidden_response(FlagSummaries summaries) {
    Json list = Json::array();
    for (const auto& summary : summaries)
        if (summary.status == "AutoHidden") list.push_back(summary_json(summary));
    Json out = Json::object();
    out["auto_hidden_plugins"] = std::move(list);
    // The list has already been moved, so it is counted in its new place.
    out["count"] = out["auto_hidden_plugins"].size();
    return out;
}

Json build_delisted_response(FlagSummaries summaries) {
    Json names = Json::array();
    for (const auto& summary : summaries)
        if (summary.status == "Delisted") names.push_back(summary.plugin_name);
    Json out = Json::object();
    out["count"] = names.size();
    out["delisted_plugins"] = std::move(names);
    return out;
}

Json build_flag_summary_response(FlagSummaries summaries, std::string_view name) {
    for (const auto& summary : summaries)
        if (summary.plugin_name == name) return summary_json(summary);
    return error_object("no flags found for plugin");
}

}  // namespace kq::editor
