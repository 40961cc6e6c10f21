// One Deflate stream (RFC 1951) compressed in pieces, so that several threads
// can share the work: each piece is compressed with the window primed from
// the input just before it, and every piece but the last ends on a byte
// boundary, so the pieces joined in order form one valid stream whose ratio
// is close to that of a single pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

// The window a piece is primed with: the up to 32 KiB of input before it.
inline constexpr size_t kDeflateWindow = 32 * 1024;

// Compresses `data` at `level` (zlib's levels, 6 its default) as the piece
// of a stream that follows `dictionary` (the preceding input; only its last
// kDeflateWindow bytes are used). The last piece ends the stream.
Result<std::string> deflate_piece(std::string_view dictionary, std::string_view data, bool last, int level = 6);

// The two header bytes of a zlib stream (RFC 1950) at `level`, without a
// preset dictionary; the stream ends with the Adler-32 of the input,
// big-endian (`adler32_of`, joined across pieces with `adler32_join`).
std::string zlib_header(int level = 6);
std::uint32_t adler32_of(std::string_view data, std::uint32_t start = 1);
std::uint32_t adler32_join(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

}  // namespace support
