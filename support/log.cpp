#include "log.hpp"

#include <unistd.h>

#include <string>

#include "process.hpp"

namespace support {

void log_line(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    // One write for the whole line (the rest, if the first write is short);
    // a closed standard error is no reason to die of SIGPIPE.
    (void)write_to_pipe(STDERR_FILENO, text);
}

}  // namespace support
