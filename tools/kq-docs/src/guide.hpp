// What the commands of Quennet's Guide share: the motto, the error-block
// label, and the error block itself.
#pragma once

#include <string>
#include <string_view>

namespace kq::docs {

// The Guide's motto, the same in every text that carries it.
inline constexpr std::string_view kMotto = "DON'T PANIC";

// The label of every error block.
inline constexpr std::string_view kLabel = "kq-docs";

// A failure line with its hint, as one message: the line, an empty line,
// "Suggestion:" and "• " before the hint.
std::string error_message(std::string_view failure, std::string_view hint);

// Writes the error block for `failure` and `hint` to standard error (after
// flushing standard output) and returns the exit status 1.
int error_block(std::string_view failure, std::string_view hint);

// The number of Unicode scalar values in `text` (invalid bytes count one each),
// the width used when names are padded into columns.
size_t text_width(std::string_view text);

// `text` followed by blanks up to `width` characters (never cut).
std::string pad_right(std::string_view text, size_t width);

}  // namespace kq::docs
