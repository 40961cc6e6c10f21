// One pass over a text that finds every place where a short trigger starts
// (such as "pub", or a double quote) together with the start and number of
// its line, sixty-four bytes at a time, and tells whether any byte was
// above 0x7F (so plain ASCII texts need no further UTF-8 check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kq::apidocs::text {

// Set bits of a 16-bit mask and of a 64-bit one (the baseline instruction
// set has no popcount).
inline unsigned bit_count(unsigned x) {
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
}

inline unsigned bit_count64(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
}

// Calls `hit(line_start, at, line_index)` (index 0-based) for every place
// `at` where the trigger starts, in order; the trigger is
// `Trigger::block(p)` (a byte mask of the 16 places from p, which may look
// up to `Trigger::kReach` bytes further) and `Trigger::at(data, i, n)` for
// single places. Returns whether any byte was above 0x7F.
template <typename Trigger, typename Hit>
bool scan_lines(std::string_view text, Hit&& hit) {
    const char* data = text.data();
    const size_t n = text.size();
    size_t i = 0;
    std::uint64_t lines = 0;  // line feeds before the block being scanned
    size_t line_start = 0;    // start of the line the block begins in
    bool non_ascii = false;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    __m128i high = _mm_setzero_si128();
    // Sixty-four bytes at a time: a mask of line feeds and a mask of
    // trigger starts, one bit per byte.
    for (; i + 64 + Trigger::kReach <= n; i += 64) {
        std::uint64_t nl = 0, found = 0;
        for (int k = 0; k < 4; ++k) {
            const char* at = data + i + 16 * k;
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            high = _mm_or_si128(high, b0);
            nl |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b0, newline))))
                  << (16 * k);
            found |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(Trigger::block(at, b0))))
                     << (16 * k);
        }
        while (found) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctzll(found));
            const std::uint64_t below = nl & ((std::uint64_t{1} << bit) - 1);
            const size_t start = below ? i + (63 - static_cast<unsigned>(__builtin_clzll(below))) + 1 : line_start;
            hit(start, i + bit, lines + bit_count64(below));
            found &= found - 1;
        }
        if (nl) {
            lines += bit_count64(nl);
            line_start = i + (63 - static_cast<unsigned>(__builtin_clzll(nl))) + 1;
        }
    }
    for (; i + 16 + Trigger::kReach <= n; i += 16) {
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        high = _mm_or_si128(high, b0);
        const unsigned nl = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b0, newline)));
        unsigned found = static_cast<unsigned>(_mm_movemask_epi8(Trigger::block(data + i, b0)));
        while (found) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(found));
            const unsigned below = nl & ((1u << bit) - 1);
            const size_t start = below ? i + (31 - static_cast<unsigned>(__builtin_clz(below))) + 1 : line_start;
            hit(start, i + bit, lines + bit_count(below));
            found &= found - 1;
        }
        if (nl) {
            lines += bit_count(nl);
            line_start = i + (31 - static_cast<unsigned>(__builtin_clz(nl))) + 1;
        }
    }
    non_ascii = _mm_movemask_epi8(high) != 0;
#endif
    for (; i < n; ++i) {
        const char c = data[i];
        if (static_cast<unsigned char>(c) >= 0x80) non_ascii = true;
        if (c == '\n') {
            ++lines;
            line_start = i + 1;
        } else if (Trigger::at(data, i, n)) {
            hit(line_start, i, lines);
        }
    }
    return non_ascii;
}

// "pub".
struct PubTrigger {
    static constexpr size_t kReach = 2;
#if defined(__SSE2__)
    static __m128i block(const char* at, __m128i b0) {
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
        return _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, _mm_set1_epi8('p')), _mm_cmpeq_epi8(b1, _mm_set1_epi8('u'))),
                             _mm_cmpeq_epi8(b2, _mm_set1_epi8('b')));
    }
#endif
    static bool at(const char* data, size_t i, size_t n) {
        return data[i] == 'p' && i + 3 <= n && data[i + 1] == 'u' && data[i + 2] == 'b';
    }
};

// A double quote.
struct QuoteTrigger {
    static constexpr size_t kReach = 0;
#if defined(__SSE2__)
    static __m128i block(const char*, __m128i b0) { return _mm_cmpeq_epi8(b0, _mm_set1_epi8('"')); }
#endif
    static bool at(const char* data, size_t i, size_t) { return data[i] == '"'; }
};

}  // namespace kq::apidocs::text
