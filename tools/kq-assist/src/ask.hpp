// The everyday commands: ask, index, status and config.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config.hpp"
#include "modes.hpp"
#include "output.hpp"
#include "support/error.hpp"

namespace kq::assist {

support::Status run_ask(const OrlixConfig& config, const std::string& question, AssistMode mode,
                        const OutputConfig& output);
support::Status run_index(const OrlixConfig& config, const std::optional<std::string>& dir);
support::Status run_status(const OrlixConfig& config, const OutputConfig& output);
support::Status run_config(const OrlixConfig& config);

// The knowledge-base size as the status line shows it: "N B", "N KB", "N.N MB".
std::string format_size(uint64_t bytes);

}  // namespace kq::assist
