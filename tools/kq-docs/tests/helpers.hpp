// kq-docs started as a user starts it, in fixture projects.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/common/tool_test.hpp"

namespace kq_docs_test {

namespace fs = std::filesystem;
using namespace kq_test;

inline const std::string kDocsBinary = std::string(KQ_BIN_DIR) + "/kq-docs";

struct Outcome {
    // Keeps -1 when run_capture fails, so a test that expects 0 or 1 fails as well.
    int status = -1;
    std::string out, err;
};

inline Outcome run_docs(const fs::path& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kDocsBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnOptions opts;
    opts.cwd = cwd;
    // NO_COLOR keeps escape sequences out, so the output can be compared byte for byte with
    // block().
    opts.env = {{"NO_COLOR", "1"}};
    auto r = support::run_capture(argv, opts);
    EXPECT_TRUE(r.ok());
    // EXPECT_TRUE only records the failure, so this return is what keeps r from being read without
    // a result.
    if (!r.ok()) return {};
    return {r->status.shell_code(), r->out, r->err};
}

// The error block as print_error_message writes it without colour.
inline std::string block(const std::string& failure, const std::string& hint) {
    // Nine spaces are the width of "kq-docs: ", seven characters plus colon and space.
    std::string pad(9, ' ');
    return "kq-docs: " + failure + "\n" + pad + "\n" + pad + "Suggestion\n" + pad + "\xE2\x80\xA2 " + hint + "\n";
}

inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace kq_docs_test
