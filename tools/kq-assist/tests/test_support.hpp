// Helpers of the assistant's tests: environment overrides, fixture files and
// running the built program in a temporary home directory.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/common/tool_test.hpp"

namespace kq_assist_test {

using namespace kq_test;

using Vars = std::map<std::string, std::optional<std::string>>;

// Sets (or, with nullopt, removes) environment variables for one scope.
class EnvGuard {
public:
    // Each old value is read before the new one is set, and nullopt records a variable that was
    // not set, so the destructor can remove it again instead of leaving it empty.
    explicit EnvGuard(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            apply(name, value);
        }
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) apply(name, value);
    }
    // A copy would restore the same variables a second time, possibly after other code had changed
    // them.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// The status stays -1 when the program could not be run, so a test expecting 0 or 1 fails.
struct Run {
    int status = -1;
    std::string out, err;
};

struct RunOptions {
    std::filesystem::path cwd;
    std::filesystem::path home;
    // Applied over the helper's own settings; nullopt removes a variable.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;
};

// Runs build/bin/kq-assist with HOME set to `home` and the API-key variables removed.
inline Run kq_assist(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv = {std::string(KQ_BIN_DIR) + "/kq-assist"};
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnOptions spawn;
    spawn.in = support::Stdio::Pipe;
    spawn.out = support::Stdio::Pipe;
    spawn.err = support::Stdio::Pipe;
    spawn.cwd = options.cwd;
    spawn.env["HOME"] = options.home.string();
    // Keys set in the developer's shell would otherwise reach the child and change what it sends.
    spawn.env["KQ_ASSIST_API_KEY"] = std::nullopt;
    spawn.env["KQ_ORLIX_API_KEY"] = std::nullopt;
    spawn.env["USERPROFILE"] = std::nullopt;
    // Comes last so that a test can override anything above, HOME included.
    for (const auto& [k, v] : options.env) spawn.env[k] = v;
    auto r = support::run_capture(argv, spawn, options.input);
    EXPECT_TRUE(r.ok());
    // EXPECT does not stop the function, so this return keeps the failed result from being read.
    if (!r.ok()) return {};
    return {r->status.code, r->out, r->err};
}

}  // namespace kq_assist_test

