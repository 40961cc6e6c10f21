// Creating a game project beside the plugins directory through the `kq`
// tool's init command.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_answer.hpp"
#include "support/error.hpp"
#include "support/process.hpp"

namespace kq::editor {

struct ProjectLimits {
    // How long `kq init` may run before it is killed: while it runs the whole
    // shell waits, so a tool that hangs must not freeze it for good.
    std::chrono::milliseconds kq_init_timeout{300'000};
    // The most of each of its output streams that is kept (1 MiB): a tool
    // that prints more is killed then, and its failure is told with what was
    // kept, so neither the shell's memory nor the answer grows with the output.
    size_t kq_init_output_cap = size_t{1} << 20;
};

// Runs `kq init <name> [--preset <preset>]` in `dir` (the current directory
// when empty), standard input empty, both outputs captured up to the cap,
// until it ends or the time or output limit kills it. The error is the start
// failure's text.
support::Result<support::CapturedOutput> run_kq_init(const std::filesystem::path& dir, const std::string& name,
                                                      const std::optional<std::string>& preset,
                                                      const ProjectLimits& limits = {});

// POST /api/projects/new: checks the body, the name, the preset and that
// nothing exists at the project path, runs `kq init`, and on success answers
// 201 {"created", "name", "path", "preset"} and appends
// "project_created:<name>" to `events_out` (when given). Failures: 400, 409
// or 500 with {"error": ...}; nothing is queued.
Response handle_project_new(const std::filesystem::path& plugins_dir, std::string_view body,
                            std::vector<std::string>* events_out, const ProjectLimits& limits = {});

}  // namespace kq::editor
