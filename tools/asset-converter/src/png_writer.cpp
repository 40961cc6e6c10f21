/*
 * Encodes pixel rows as a PNG while the rows may still be arriving. The calling thread sends the
 * signature and IHDR to the sink, then acts as the writer: it takes finished pieces in index
 * order, joins their checksums and emits one IDAT for each. Meanwhile compressor threads wait for
 * a piece's rows, filter and deflate them, and leave the result in a slot for the writer. One
 * mutex and condition variable guard the slots and progress counters, and a failure stops the
 * compressors before the function returns.
 */
#include "png_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "support/deflate.hpp"
#include "support/parallel.hpp"

namespace kq::convert {

using support::parallel_for;
using support::worker_count;

namespace {

void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A whole chunk: length, type, data, CRC of type and data.
std::string png_chunk(const char* type, std::string_view data) {
    std::string out;
    out.reserve(data.size() + 12);
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    out.append(type, 4);
    out.append(data);
    // The length field is not covered. The second call continues the first; zlib restarts the CRC
    // on a null buffer, so an empty chunk needs a non-null pointer, as the literal for IEND gives.
    uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
    put_be32(out, static_cast<std::uint32_t>(crc));
    return out;
}

// Index 0 is filler: the channel check in encode_png keeps the index within 1 to 4, so 3 channels
// give 2 and 4 give 6.
constexpr unsigned char kColourType[] = {0, 0, 4, 2, 6};  // by channel count

struct Piece {
    std::string compressed;  // the zlib stream's bytes of these rows (the first with its header)
    std::uint32_t adler = 1;
    std::uint64_t length = 0;  // filtered bytes compressed
    std::optional<support::Error> error;
};

}  // namespace

namespace {

// Rows all in memory already.
class RowsAtHand final : public RowSource {
public:
    explicit RowsAtHand(const PixelRows& image) : image_(image) {}
    bool wait_rows(std::uint64_t) override { return true; }
    const unsigned char* row(std::uint64_t y) override { return image_.rows[y]; }
    void release_below(std::uint64_t) override {}
    void cancel() override {}

private:
    const PixelRows& image_;
};

}  // namespace

support::Status encode_png(const PixelRows& image, unsigned threads,
                           const std::function<support::Status(std::string_view)>& sink) {
    // RowsAtHand indexes the rows without a bounds check, so their count must match the height
    // before it is used.
    if (image.rows.size() != image.height) return support::Error("the image cannot be written as PNG");
    RowsAtHand source(image);
    return encode_png(image, source, threads, sink);
}

support::Status encode_png(const PixelRows& image, RowSource& source, unsigned threads,
                           const std::function<support::Status(std::string_view)>& sink) {
    const unsigned C = image.channels, B = image.bytes_per_sample;
    if (C < 1 || C > 4 || (B != 1 && B != 2) || image.width == 0 || image.height == 0 ||
        image.width > 0x7FFFFFFFu || image.height > 0x7FFFFFFFu)
        return support::Error("the image cannot be written as PNG");
    const std::uint64_t row_bytes = std::uint64_t(image.width) * C * B;
    const std::uint64_t line = row_bytes + 1;  // the filter-type byte, then the samples

    std::string ihdr;
    put_be32(ihdr, image.width);
    put_be32(ihdr, image.height);
    ihdr += static_cast<char>(B * 8);
    ihdr += static_cast<char>(kColourType[C]);
    ihdr += std::string(3, '\0');  // Deflate, adaptive filtering method, no interlace
    std::string head("\x89PNG\r\n\x1a\n", 8);
    head += png_chunk("IHDR", ihdr);
    if (auto st = sink(head); !st) return st;

    // Pieces of whole rows, a few for each thread, none much above 2 MiB.
    const std::uint64_t total = line * image.height;
    // For 1920x1080 RGB at 8 bits with 8 threads, line is 5761 and total 6221880; dividing by 33
    // gives 188541, within the clamp. That makes 32 rows per piece and 34 pieces, the last with 24
    // rows.
    const std::uint64_t target = std::clamp<std::uint64_t>(total / (std::uint64_t(threads) * 4 + 1), 64 << 10, 2 << 20);
    const std::uint64_t rows_per_piece = std::max<std::uint64_t>(1, target / line);
    const std::size_t pieces = static_cast<std::size_t>((image.height + rows_per_piece - 1) / rows_per_piece);
    const std::uint64_t window_rows = (support::kDeflateWindow + line - 1) / line;

    // The filtered bytes of rows [first, last): a zero byte (filter None)
    // before each row, samples big-endian.
    auto filtered = [&](std::uint64_t first, std::uint64_t last, std::string& out) {
        out.resize((last - first) * line);
        char* p = out.data();
        for (std::uint64_t y = first; y < last; ++y) {
            *p++ = 0;
            const unsigned char* src = source.row(y);
            if (B == 1) {
                std::memcpy(p, src, row_bytes);
            } else {
                for (std::uint64_t i = 0; i < row_bytes; i += 2) {
                    // Copying into v avoids an unaligned read, and the shifts give big-endian
                    // output on any machine: 0x1234 becomes 12 34.
                    std::uint16_t v;
                    std::memcpy(&v, src + i, 2);
                    p[i] = static_cast<char>(v >> 8);
                    p[i + 1] = static_cast<char>(v & 0xFF);
                }
            }
            p += row_bytes;
        }
    };

    std::vector<Piece> done(pieces);
    // A vector<bool> packs flags together, so even different indices may be touched only under the
    // lock.
    std::vector<bool> ready(pieces, false);
    std::mutex lock;
    std::condition_variable cv;
    bool stop = false;
    // While the writer runs beside the compressors, they keep at most this
    // many pieces ahead of it, so compressed pieces do not pile up.
    bool throttle = false;
    const std::size_t ahead = 2 * std::size_t(std::max(1u, threads)) + 2;
    std::size_t written = 0;    // the piece the writer waits for next
    std::size_t compressed = 0;  // every piece below this one is done
    // First row of the dictionary for piece i: enough preceding rows to fill the Deflate window,
    // or from row 0 near the top. With 32 rows per piece and 6 window rows, piece 1 starts at row
    // 26.
    auto dict_first_of = [&](std::size_t i) {
        const std::uint64_t first = i * rows_per_piece;
        return first > window_rows ? first - window_rows : 0;
    };

    auto compress = [&](std::size_t i) {
        {
            std::unique_lock guard(lock);
            // The piece the writer is waiting for has i equal to written, so the throttle never
            // holds it back.
            cv.wait(guard, [&] { return stop || !throttle || i < written + ahead; });
            if (stop) return;
        }
        Piece piece;
        const std::uint64_t first = i * rows_per_piece;
        const std::uint64_t last = std::min<std::uint64_t>(image.height, first + rows_per_piece);
        const std::uint64_t dict_first = dict_first_of(i);
        std::string bytes;
        try {
            if (!source.wait_rows(last)) {
                piece.error = support::Error("the image rows could not be read");
            } else {
                filtered(dict_first, last, bytes);
                const std::string_view all(bytes);
                const std::size_t dict = static_cast<std::size_t>((first - dict_first) * line);
                const std::string_view data = all.substr(dict);
                auto z = support::deflate_piece(all.substr(0, dict), data, i + 1 == pieces);
                if (!z) {
                    piece.error = std::move(z).error();
                } else {
                    piece.compressed = i == 0 ? support::zlib_header() + *z : std::move(*z);
                    // The dictionary rows are left out, since the previous pieces already count
                    // them.
                    piece.adler = support::adler32_of(data);
                    piece.length = data.size();
                }
            }
        } catch (const std::bad_alloc&) {
            // An exception leaving a thread would end the process, so it travels to the writer as
            // the piece's error.
            piece.error = support::Error("out of memory");
        }
        std::uint64_t needed;
        {
            std::lock_guard guard(lock);
            done[i] = std::move(piece);
            ready[i] = true;
            while (compressed < pieces && ready[compressed]) ++compressed;
            // Pieces can finish out of order: with 0 and 2 done but 1 pending, the rows from piece
            // 1's dictionary onwards must stay.
            needed = compressed < pieces ? dict_first_of(compressed) : image.height;
        }
        cv.notify_all();
        // Called outside the lock, so a smaller bound may reach the source after a larger one.
        source.release_below(needed);
    };

    // The workers compress; this thread writes the pieces out in order as they come.
    std::optional<support::Error> failure;
    std::thread compressors;
    try {
        throttle = true;
        compressors = std::thread([&] { parallel_for(pieces, std::max(1u, threads), compress); });
    } catch (const std::system_error&) {
        // No writer runs during this fallback, so a throttled piece would wait forever.
        throttle = false;
        parallel_for(pieces, 1, compress);  // no thread to be had: compress everything first
    }
    std::uint32_t adler = 1;
    for (std::size_t i = 0; i < pieces && !failure; ++i) {
        Piece piece;
        {
            std::unique_lock guard(lock);
            written = i;
            cv.notify_all();
            cv.wait(guard, [&] { return ready[i]; });
            piece = std::move(done[i]);
        }
        if (piece.error) {
            failure = std::move(piece.error);
            break;
        }
        adler = i == 0 ? piece.adler : support::adler32_join(adler, piece.adler, piece.length);
        // The zlib stream ends with the checksum of all filtered bytes, known only once the last
        // piece is joined.
        if (i + 1 == pieces) put_be32(piece.compressed, adler);
        if (auto st = sink(png_chunk("IDAT", piece.compressed)); !st) failure = std::move(st).error();
    }
    if (failure) {
        {
            std::lock_guard guard(lock);
            // Set under the lock so that a compressor about to sleep cannot miss it.
            stop = true;
        }
        source.cancel();  // a compressor waiting for rows gives up
    }
    cv.notify_all();
    // The compressors use this function's locals by reference, so they must end before any return.
    if (compressors.joinable()) compressors.join();
    if (failure) return std::move(*failure);
    return sink(png_chunk("IEND", ""));
}

}  // namespace kq::convert
