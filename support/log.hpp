// Whole log lines on standard error, for programs with several threads.
#pragma once

#include <string_view>

namespace support {

// Writes `line` and a line end to standard error in one call, so that lines
// written by several threads at once never mix; a line of the pipe's atomic
// size (4096 bytes) or less is never split. Failures to write are ignored.
void log_line(std::string_view line);

}  // namespace support
