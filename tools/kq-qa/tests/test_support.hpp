// Game scripts for the stand-in kernel, and the search path that finds it.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/common/tool_test.hpp"

namespace kq_qa_test {

using namespace kq_test;

inline std::filesystem::path make_temp_dir(const std::string& tag) { return temp_dir("qa_" + tag); }
inline std::filesystem::path write(const std::filesystem::path& path, const std::string& text) { return put(path, text); }

// A game for the stand-in kernel: its script directives, one per line.
inline std::filesystem::path game(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& directives) {
    return put(dir / name, "# kq-kernel script\n" + directives);
}

// PATH with the stand-in kernel's directory in front.
inline std::string path_with_standin() {
    const char* old = std::getenv("PATH");
    return std::string(KQ_TESTBIN_DIR) + ":" + (old ? old : "/usr/bin:/bin");
}

struct Run {
    int status;
    std::string out, err;
};

// Runs the kq-qa program in `cwd` with the stand-in kernel on the search path
// (or `path` in its place) and more environment variables.
inline Run kq_qa(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 const std::map<std::string, std::optional<std::string>>& env = {},
                 const std::string& path = path_with_standin()) {
    std::vector<std::string> argv = {std::string(KQ_BIN_DIR) + "/kq-qa"};
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnOptions opts;
    opts.cwd = cwd;
    opts.env["PATH"] = path;
    for (const auto& [k, v] : env) opts.env[k] = v;
    auto r = support::run_capture(argv, opts);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {-1, "", ""};
    return {r->status.code, r->out, r->err};
}

// Standard error without the opening remark that every run prints first.
inline std::string first_line_removed(const std::string& err) { return err.substr(err.find('\n') + 1); }

}  // namespace kq_qa_test
