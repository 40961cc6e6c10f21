// Standard output checked before a program ends. What a program prints -
// through std::cout, C stdio (printf, fwrite, puts) or the functions here -
// may fail to reach its destination: a full disk, a closed pipe while SIGPIPE
// is ignored, an error a network file system reports only when the file is
// closed. Such a failure must never end in exit status 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// Writes the one-line report of a failure (`message` is, for example,
// "failed to write to standard output: No space left on device (os error 28)")
// to standard error in the program's own style.
using StdoutReport = void (*)(std::string_view message);

// The first call in every program's main. From then on std::cout keeps the
// cause of its first failed write, and when the process exits (a return from
// main or std::exit, from any thread) standard output is flushed and checked.
// On a failure, `report` gets the message; an exit status of 0 becomes 1, any
// other status (the program's own failure, a child's status passed through)
// stays. A process killed by a signal (SIGPIPE included) is not checked.
void check_standard_output_at_exit(StdoutReport report);

// The same, reported as one line: `prefix` (such as "Error: "), the message
// and a line end.
void check_standard_output_at_exit(std::string_view prefix);

// Flushes std::cout and C stdio's stdout, for code that empties standard
// output before it writes to standard error. False when a write failed; the
// cause is kept for the check at exit.
bool flush_standard_output();

// Writes `bytes` to standard output through C stdio (buffered as stdout is),
// keeping the cause of a failure. False when the write failed.
bool write_standard_output(std::string_view bytes);

// After a flush: nothing when everything printed so far was written, else the
// message naming standard output and the cause ("failed to write to standard
// output: <system text>"; without the cause when a write failed earlier in a
// way that left none, as a failed fwrite whose result was ignored).
std::optional<std::string> standard_output_failure();

}  // namespace support
