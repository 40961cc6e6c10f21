// kq-apidocs started as a user starts it, in fixture workspaces.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/common/tool_test.hpp"

namespace kq_apidocs_test {

namespace fs = std::filesystem;
using namespace kq_test;

inline const std::string kApidocsBinary = std::string(KQ_BIN_DIR) + "/kq-apidocs";

struct Outcome {
    int status = -1;
    std::string out, err;
};

inline Outcome run_apidocs(const fs::path& cwd, const std::vector<std::string>& args,
                          std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv = {kApidocsBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnOptions opts;
    opts.cwd = cwd;
    opts.env = std::move(env);
    auto r = support::run_capture(argv, opts);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    return {r->status.shell_code(), r->out, r->err};
}

// A small workspace: the marker only in a comment of Cargo.toml, two kernel
// modules, the SDK root module and a few events.
inline fs::path make_workspace(const std::string& tag) {
    fs::path root = temp_dir(tag);
    put(root / "Cargo.toml", "# this is the [workspace] root\n[package]\nname = \"x\"\n");
    put(root / "kernel/src/audio/mod.rs",
        "/// Plays sounds.\npub struct Mixer;\n\n/// \n/// Second line only.\npub fn play() { emit(\"audio:play\"); }\n"
        "/// " + std::string(56, 'x') + "\xC3\xA9yyyy\npub const LIMIT: u32 = 1;\n");
    put(root / "kernel/src/scene/graph.rs", "pub type NodeId = u64;\nlet e = event_kind(\"scene:spawn\");\n");
    put(root / "sdk/kq_sdk/src/lib.rs", "pub trait Plugin {}\n// \"io:hidden\"\nfn x() { emit(\"io:print\"); }\n");
    return root;
}

}  // namespace kq_apidocs_test
