#include "routes/projects.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "routes/plugin_dirs.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::editor {

namespace fs = std::filesystem;

namespace {

struct NewProjectRequest {
    std::string name;
    std::optional<std::string> preset;
};

// Whether the top-level object names a member twice. Repeated keys inside a
// member's value are that value's own: the member is skipped whatever it holds.
class RepeatedMember final : public support::json::Events {
public:
    bool found = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool integer(std::int64_t) override { return true; }
    bool unsigned_integer(std::uint64_t) override { return true; }
    bool floating(double, std::string_view) override { return true; }
    bool string(std::string&) override { return true; }
    bool start_object() override { return ++depth_, true; }
    bool key(std::string& key) override {
        if (depth_ == 1 && !seen_.insert(key).second) found = true;
        return true;
    }
    bool end_object() override { return --depth_, true; }
    bool start_array() override { return ++depth_, true; }
    bool end_array() override { return --depth_, true; }

private:
    int depth_ = 0;
    std::set<std::string> seen_;
};

// An object with a text "name" and a text or null "preset"; other members are
// skipped whatever their value, a member given twice is an error. The body is
// one JSON value with white space around it and nothing else (no byte-order
// mark).
std::optional<NewProjectRequest> decode_request(std::string_view body) {
    auto value = parse_json_text(body);
    if (!value || !value->is_object()) return std::nullopt;
    RepeatedMember repeated;
    if (!support::json::read_events(body, repeated) || repeated.found) return std::nullopt;
    auto name = value->find("name");
    if (name == value->end() || !name->is_string()) return std::nullopt;
    NewProjectRequest request{name->get<std::string>(), std::nullopt};
    auto preset = value->find("preset");
    if (preset != value->end() && !preset->is_null()) {
        if (!preset->is_string()) return std::nullopt;
        request.preset = preset->get<std::string>();
    }
    return request;
}

// ASCII letters, digits, '-' and '_', at least one: no dot, no separator, no
// leading '-' (it would reach the tool as an option).
bool is_project_name(std::string_view name) {
    if (name.empty() || name.front() == '-') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

constexpr std::array<std::string_view, 4> kPassedPresets = {"sandbox", "menu-shell", "platformer", "text-adventure"};

std::string failure_text(const support::CapturedOutput& run) {
    for (const std::string* stream : {&run.err, &run.out}) {
        std::string text(support::trim(support::utf8_lossy(*stream)));
        if (!text.empty()) return text;
    }
    return "kq init failed";
}

std::string seconds_text(std::chrono::milliseconds ms) {
    auto count = ms.count();
    if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
    return std::to_string(count) + " ms";
}

}  // namespace

support::Result<support::CapturedOutput> run_kq_init(const fs::path& dir, const std::string& name,
                                                      const std::optional<std::string>& preset,
                                                      const ProjectLimits& limits) {
    std::vector<std::string> argv = {"kq", "init", name};
    if (preset) {
        argv.push_back("--preset");
        argv.push_back(*preset);
    }
    support::SpawnOptions options;
    options.in = support::Stdio::Null;
    options.out = support::Stdio::Pipe;
    options.err = support::Stdio::Pipe;
    if (!dir.empty()) options.cwd = dir;
    // A time or output limit kills the whole group: whatever the tool started
    // goes with it.
    options.own_process_group = true;
    return support::run_capture_for(argv, options, limits.kq_init_timeout, {}, limits.kq_init_output_cap);
}

Response handle_project_new(const fs::path& plugins_dir, std::string_view body, std::vector<std::string>* events_out,
                            const ProjectLimits& limits) {
    auto request = decode_request(body);
    if (!request) return error_response(400, "invalid payload");

    std::string name(support::trim(request->name));
    if (!is_project_name(name)) return error_response(400, "project name must use only letters, numbers, '-' or '_'");

    std::optional<std::string> preset;
    if (request->preset) {
        std::string trimmed(support::trim(*request->preset));
        if (!trimmed.empty() && trimmed != "starter") {
            if (std::find(kPassedPresets.begin(), kPassedPresets.end(), trimmed) == kPassedPresets.end())
                return error_response(400, "unsupported preset '" + trimmed + "'");
            preset = trimmed;
        }
    }

    fs::path base = beside_plugins_dir(plugins_dir);
    fs::path project = base / name;
    if (support::path_exists(project)) return error_response(409, "project already exists");

    auto run = run_kq_init(base, name, preset, limits);
    if (!run) return error_response(500, run.error().message());
    if (run->timed_out)
        return error_response(500, "kq init did not finish within " + seconds_text(limits.kq_init_timeout));
    // A tool ended by a signal failed, whatever it printed.
    if (!run->status.success()) return error_response(500, failure_text(*run));

    if (events_out) events_out->push_back("project_created:" + name);
    OrderedJson out = OrderedJson::object();
    out["created"] = true;
    out["name"] = name;
    out["path"] = support::display_path(project);
    out["preset"] = preset ? *preset : "starter";
    return Response{201, kJsonType, support::json::dump(out)};
}

}  // namespace kq::editor
