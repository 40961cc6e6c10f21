// Fixtures for the smoke tester's tests: workspaces, stand-in kernel games
// and small fake kernels.
#pragma once

#include <string>

#include "tests/common/tool_test.hpp"

namespace kq_smoke_test {

using namespace kq_test;

inline const fs::path kStandin = fs::path(KQ_TESTBIN_DIR) / "kq-kernel";
inline const fs::path kSmoke = fs::path(KQ_BIN_DIR) / "kq-smoke";

// A game for the stand-in kernel: its script directives, one per line.
inline fs::path standin_game(const fs::path& path, const std::string& directives) {
    return put(path, "# kq-kernel script\n" + directives);
}

// An executable shell script.
inline fs::path shell_script(const fs::path& path, const std::string& body) {
    put(path, "#!/bin/sh\n" + body);
    make_executable(path);
    return path;
}

// A workspace root: a Cargo.toml holding "[workspace]".
inline fs::path workspace(const fs::path& dir) {
    put(dir / "Cargo.toml", "[workspace]\nmembers = [\"plugins/*\"]\n");
    return dir;
}

inline fs::path game_module(const fs::path& root, const std::string& package) {
    return root / "target/wasm32-unknown-unknown/debug" / (package + ".wasm");
}

}  // namespace kq_smoke_test
