// The PNG encoder: pixel data only (IHDR, IDAT, IEND), every row with the
// filter type None, zlib at its default level 6; the one zlib stream is
// compressed in pieces on several threads and written out in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kq::convert {

struct PixelRows {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned channels = 0;          // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    unsigned bytes_per_sample = 1;  // 1, or 2 for 16-bit samples in the machine's byte order
    std::vector<const unsigned char*> rows;  // the first byte of each row, top to bottom
};

// Encodes the image and hands the file's bytes to `sink` in order; the
// first error (the sink's or the encoder's) ends the encoding.
support::Status encode_png(const PixelRows& image, unsigned threads,
                           const std::function<support::Status(std::string_view)>& sink);

// Rows that arrive while the image is being encoded (decoded as it goes).
// The encoder's threads call these concurrently.
class RowSource {
public:
    virtual ~RowSource() = default;
    // Blocks until rows [0, end) can be read; false when they never will
    // (the source failed or gave up), which ends the encoding.
    virtual bool wait_rows(std::uint64_t end) = 0;
    // The first byte of row `y`, once waited for and until released.
    virtual const unsigned char* row(std::uint64_t y) = 0;
    // Rows above `first` will not be read again.
    virtual void release_below(std::uint64_t first) = 0;
    // The encoding has failed: no further rows are wanted, and waiting for
    // them returns false at once.
    virtual void cancel() = 0;
};

// The same encoding (byte for byte) of `shape` (its `rows` unused) with the
// rows taken from `source` as they come: a piece is compressed as soon as
// its rows are there, and rows no piece still needs are released.
support::Status encode_png(const PixelRows& shape, RowSource& source, unsigned threads,
                           const std::function<support::Status(std::string_view)>& sink);

}  // namespace kq::convert
