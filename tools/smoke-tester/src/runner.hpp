// One smoke run: the kernel started on the IO plugin and a game, the game's
// script fed to it from a detached writer thread, the process polled every
// 50 ms until it ends or is killed at the deadline, and its standard output
// searched for the expected words.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kq::smoke::runner {

struct SmokeConfig {
    std::filesystem::path kernel;
    std::filesystem::path io_wasm;
    std::filesystem::path game_wasm;
    std::string input;                  // the script, lines each ended by a line feed
    std::vector<std::string> patterns;  // expected words, in table order
    std::uint64_t timeout_secs = 10;
};

struct SmokeResult {
    std::string name;
    std::string stdout_text;           // everything kept of standard output; empty when unreadable or not UTF-8
    std::vector<std::string> matched;  // expected words found, as the table writes them
    std::optional<std::string> crash;  // present exactly when `crashed`
    bool passed = false;               // `matched` is not empty
    bool crashed = false;
    bool timed_out = false;
};

// Bounds of a run that the smoke tester fixes; tests make them small.
struct Limits {
    // Standard output kept in memory (cut back to a whole character); the
    // rest is read, checked as UTF-8 and dropped.
    std::size_t stdout_bytes = std::size_t{64} << 20;
    // How long output is still read after the deadline (from a process the
    // game started that holds the pipe open after the kernel has gone).
    std::chrono::milliseconds grace{1000};
    std::chrono::milliseconds poll_interval{50};
};

// Runs one game and judges it; never fails (every problem is part of the
// result). If the writer thread cannot be started, the kernel is killed and
// reaped and the program ends with status 1 ("failed to spawn thread").
SmokeResult run_smoke(std::string name, SmokeConfig config, const Limits& limits = {});

// Which of `patterns` occur in `text`, both lower-cased with the full Unicode
// mapping, in table order.
std::vector<std::string> match_patterns(const std::string& text, const std::vector<std::string>& patterns);

}  // namespace kq::smoke::runner
