#include "support/deflate.hpp"

#include <zlib.h>

#include <limits>

namespace support {

Result<std::string> deflate_piece(std::string_view dictionary, std::string_view data, bool last, int level) {
    if (dictionary.size() > kDeflateWindow) dictionary = dictionary.substr(dictionary.size() - kDeflateWindow);
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Error("the compressor could not be started");
    if (!dictionary.empty())
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    const uLong bound = deflateBound(&z, static_cast<uLong>(data.size())) + 16;
    // zlib counts in 32-bit units; pieces are meant to be a few MiB at most.
    if (data.size() > std::numeric_limits<uInt>::max() / 2 || bound > std::numeric_limits<uInt>::max()) {
        deflateEnd(&z);
        return Error("a piece of " + std::to_string(data.size()) + " bytes is too large to compress at once");
    }
    std::string out(bound, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // A piece that is not the last ends on a byte boundary (a sync flush), so
    // that the next piece's bytes can simply follow.
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool ok = last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0);
    out.resize(static_cast<size_t>(z.next_out - reinterpret_cast<Bytef*>(out.data())));
    deflateEnd(&z);
    if (!ok) return Error("compression failed");
    return out;
}

std::string zlib_header(int level) {
    // CMF: Deflate with a 32 KiB window. FLG: the level class, no dictionary,
    // and the check bits that make CMF*256+FLG a multiple of 31.
    const unsigned cmf = 0x78;
    const unsigned flevel = level < 0 || level == 6 ? 2 : level <= 1 ? 0 : level <= 5 ? 1 : 3;
    unsigned flg = flevel << 6;
    flg += (31 - (cmf * 256 + flg) % 31) % 31;
    return std::string{static_cast<char>(cmf), static_cast<char>(flg)};
}

std::uint32_t adler32_of(std::string_view data, std::uint32_t start) {
    return static_cast<std::uint32_t>(
        adler32_z(start, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

std::uint32_t adler32_join(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
    return static_cast<std::uint32_t>(adler32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}

}  // namespace support
