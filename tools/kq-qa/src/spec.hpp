// QA spec files: a TOML description of one test of one game.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kq::qa {

struct SpecMeta {
    std::string name;
    std::string game;
    uint32_t max_ticks = 100;
};

struct Step {
    std::optional<std::string> input;
    std::optional<std::string> expect_output_contains;
    std::optional<bool> expect_game_over;
};

struct WinCondition {
    std::string condition;
    std::optional<std::string> output_contains;
};

struct AiConfig {
    std::optional<std::string> system_prompt;
    uint32_t max_rounds = 20;
};

struct SpecFile {
    SpecMeta spec;
    std::vector<Step> steps;
    WinCondition win;
    std::optional<AiConfig> ai;
};

// Parses the whole text of a spec file. The error is the TOML reader's
// message (with the position of the offending text where it is known).
support::Result<SpecFile> parse_spec(std::string_view text);

// Every problem of a parsed spec, in check order; empty when it is valid.
std::vector<std::string> validate_spec(const SpecFile& spec);

// Reads and parses a spec file by path: "failed to read spec file: {}" or
// "failed to parse spec: {}" (the path as given), with the cause beneath.
support::Result<SpecFile> load_spec(const std::string& path);

// The first half of load_spec: the file's text, checked to be UTF-8.
support::Result<std::string> read_spec_text(const std::string& path);

}  // namespace kq::qa
