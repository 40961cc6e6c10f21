/*
 * Checks that deflate pieces compressed separately join into one valid zlib stream. The helpers
 * make repeatable input, build a stream as header, pieces and a joined Adler-32 trailer, and
 * inflate it with zlib itself as an independent judge. The tests then compare the round trip for
 * several cuts and levels, bound the size cost of cutting, and check the header and checksum
 * functions alone.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/deflate.hpp"

using namespace support;

namespace {

// Text-like bytes with repeats across piece borders, so priming matters.
std::string sample(size_t n) {
    std::mt19937 rng(11);
    std::string out;
    const std::string words[] = {"alpha ", "beta ", "gamma ", "delta\n", "\x01\x02\x03"};
    while (out.size() < n) out += words[rng() % 5];
    out.resize(n);
    return out;
}

std::string inflate_zlib(const std::string& stream, int& rc) {
    std::string out(1 << 22, '\0');
    // Goes in as the buffer's capacity and comes back as the bytes written, hence the resize
    // below.
    uLongf size = static_cast<uLongf>(out.size());
    rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(stream.data()),
                    static_cast<uLong>(stream.size()));
    out.resize(size);
    return out;
}

// A zlib stream built from pieces compressed separately, as threads would.
std::string in_pieces(const std::string& data, const std::vector<size_t>& cuts, int level) {
    std::string stream = zlib_header(level);
    // Adler-32 of no bytes is 1, the neutral start for joining.
    std::uint32_t adler = 1;
    size_t at = 0;
    // One more piece than cuts; cuts must ascend within the data, or `end - at` wraps around.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : data.size();
        const std::string_view all(data);
        auto piece = deflate_piece(all.substr(0, at), all.substr(at, end - at), i == cuts.size(), level);
        EXPECT_TRUE(piece.ok());
        if (!piece) return {};
        stream += *piece;
        adler = adler32_join(adler, adler32_of(all.substr(at, end - at)), end - at);
        at = end;
    }
    // The trailer is big-endian: 0x11E60398 goes out as 11 E6 03 98.
    for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>((adler >> shift) & 0xFF);
    return stream;
}

}  // namespace

TEST(Deflate, PiecesJoinIntoOneZlibStream) {
    const std::string data = sample(300000);
    struct Case {
        std::vector<size_t> cuts;
        int level;
    };
    // The third case gives pieces of 1, 1, 69998, 0, 229999 and 1 bytes.
    const std::vector<Case> cases = {
        {{}, 6},
        {{100000, 200000}, 6},
        {{1, 2, 70000, 70000, 299999}, 6},  // tiny and empty pieces too
        {{150000}, 1},
        {{150000}, 9},
    };
    for (const auto& c : cases) {
        const std::string stream = in_pieces(data, c.cuts, c.level);
        int rc = Z_OK;
        EXPECT_EQ(inflate_zlib(stream, rc), data) << c.cuts.size() << "/" << c.level;
        EXPECT_EQ(rc, Z_OK) << c.cuts.size() << "/" << c.level;
    }
    // Priming keeps the ratio close to a single pass.
    const size_t one = in_pieces(data, {}, 6).size();
    const size_t three = in_pieces(data, {100000, 200000}, 6).size();
    EXPECT_LT(three, one + one / 50);
}

TEST(Deflate, HeaderAndChecksums) {
    for (int level : {1, 3, 6, 9}) {
        const std::string h = zlib_header(level);
        ASSERT_EQ(h.size(), 2u);
        // For level 6, 0x789C is 30876, or 31 * 996.
        EXPECT_EQ((static_cast<unsigned char>(h[0]) * 256 + static_cast<unsigned char>(h[1])) % 31, 0u) << level;
    }
    EXPECT_EQ(zlib_header(6), "\x78\x9C");
    const std::string a = "Wikipedia", b = " is free";
    EXPECT_EQ(adler32_of("Wikipedia"), 0x11E60398u);
    EXPECT_EQ(adler32_join(adler32_of(a), adler32_of(b), b.size()), adler32_of(a + b));
}
