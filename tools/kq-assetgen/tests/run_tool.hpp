// Runs the built kq-assetgen the way a user does, in a directory of the
// test's own, with the key and the service base removed from the
// environment unless the test sets them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/common/tool_test.hpp"

namespace kq_assetgen_test {

using namespace kq_test;

struct Run {
    int status = -1;
    std::string out, err;
};

using Env = std::map<std::string, std::optional<std::string>>;

inline Run assetgen(const std::vector<std::string>& args, const fs::path& cwd, const Env& env = {}) {
    std::vector<std::string> argv = {std::string(KQ_BIN_DIR) + "/kq-assetgen"};
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnOptions spawn;
    spawn.in = support::Stdio::Pipe;
    spawn.out = support::Stdio::Pipe;
    spawn.err = support::Stdio::Pipe;
    spawn.cwd = cwd;
    spawn.env["OPENAI_API_KEY"] = std::nullopt;
    spawn.env["KQ_ASSETGEN_API_BASE"] = std::nullopt;
    // A proxy of the test machine must not catch a request meant to fail.
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        spawn.env[proxy] = std::nullopt;
    for (const auto& [k, v] : env) spawn.env[k] = v;
    auto r = support::run_capture(argv, spawn);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    EXPECT_TRUE(r->status.exited()) << "signal " << r->status.signal << "\n" << r->err;
    return {r->status.code, r->out, r->err};
}

// Every entry below `dir` but the directories (files and links), as paths relative to it.
inline std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::error_code ec;  // a link loop is listed as a file
        if (!entry.is_directory(ec)) out.push_back(entry.path().lexically_relative(dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kq_assetgen_test
