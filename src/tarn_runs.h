// The run rule, on plain C++ types, for both libraries: the scoring
// routine's kernel (tarn_kernel.h) and the scanner (scan/tarn_scan.h).
//
// A base of a run of 'G' scores the run's length capped at 4, a base of a
// run of 'C' the negated capped length, any other byte 0. A run longer
// than 4 scores 4 whatever its length, so a base's score depends on the
// three bytes on each side of it alone: it is 1 + (matching bytes just
// left, up to 3) + (matching bytes just right, up to 3), capped at 4. With
// Fold, 'g' and 'c' count as 'G' and 'C'.
//
// TARNWELL_SSE2 is the one SIMD switch of the package: set when the
// compiler targets SSE2 (x86-64 always does), unless TARNWELL_NO_SIMD is
// defined (the build switch that forces the portable paths, which give the
// same results and are tested too).
#ifndef TARNWELL_TARN_RUNS_H
#define TARNWELL_TARN_RUNS_H

#include <cstddef>

#if defined(__SSE2__) && !defined(TARNWELL_NO_SIMD)
#define TARNWELL_SSE2 1
#include <emmintrin.h>
#endif

// (forced inline where the compiler allows: these are the inner loops of
// the scanner and of the scoring routine)
#if defined(__GNUC__)
#define TARNWELL_RUNS_INLINE inline __attribute__((always_inline))
#else
#define TARNWELL_RUNS_INLINE inline
#endif

namespace tarnwell {
namespace runs {

template <bool Fold>
TARNWELL_RUNS_INLINE unsigned char folded(unsigned char b) {
    return (Fold && (b == 'g' || b == 'c')) ? static_cast<unsigned char>(b - 32) : b;
}

// The score of the byte at s[0], of which `left` bytes before and `right`
// bytes after may be read (only 3 on each side ever are).
template <bool Fold>
TARNWELL_RUNS_INLINE int score_at(const unsigned char* s, std::size_t left, std::size_t right) {
    const unsigned char b = folded<Fold>(s[0]);
    if (b != 'G' && b != 'C') return 0;
    int len = 1;
    for (std::size_t k = 1; k <= 3 && k <= left && folded<Fold>(s[-static_cast<std::ptrdiff_t>(k)]) == b; ++k) ++len;
    for (std::size_t k = 1; k <= 3 && k <= right && folded<Fold>(s[k]) == b; ++k) ++len;
    const int v = len < 4 ? len : 4;
    return b == 'G' ? v : -v;
}

#ifdef TARNWELL_SSE2

// The rule for 16 bytes at once, as byte masks (0xFF where true): from x,
// the 16 bytes starting k - 3 bytes before the first for k = 0 to 6 (so
// x[3] holds the bytes themselves), whether each is a C, whether it is a G
// or a C at all, and whether its run is at least 2, 3 and 4 long.
struct Masks16 {
    __m128i is_c, in_run, ge2, ge3, ge4;
};

// With Fold, bytes are compared with their 0x20 bit set, which makes G and
// g (and C and c) equal. It makes other letter pairs equal too, but a score
// needs a G or C in the middle, and only g or G then matches it.
template <bool Fold>
TARNWELL_RUNS_INLINE __m128i folded16(__m128i v) {
    return Fold ? _mm_or_si128(v, _mm_set1_epi8(0x20)) : v;
}

template <bool Fold>
TARNWELL_RUNS_INLINE Masks16 masks16(__m128i x0, __m128i x1, __m128i x2, __m128i x3, __m128i x4, __m128i x5,
                                     __m128i x6) {
    const __m128i c = folded16<Fold>(x3);
    Masks16 m;
    m.is_c = _mm_cmpeq_epi8(c, _mm_set1_epi8(Fold ? 'c' : 'C'));
    m.in_run = _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8(Fold ? 'g' : 'G')), m.is_c);
    const __m128i l1 = _mm_cmpeq_epi8(folded16<Fold>(x2), c);
    const __m128i l2 = _mm_and_si128(l1, _mm_cmpeq_epi8(folded16<Fold>(x1), c));
    const __m128i l3 = _mm_and_si128(l2, _mm_cmpeq_epi8(folded16<Fold>(x0), c));
    const __m128i r1 = _mm_cmpeq_epi8(folded16<Fold>(x4), c);
    const __m128i r2 = _mm_and_si128(r1, _mm_cmpeq_epi8(folded16<Fold>(x5), c));
    const __m128i r3 = _mm_and_si128(r2, _mm_cmpeq_epi8(folded16<Fold>(x6), c));
    m.ge2 = _mm_or_si128(l1, r1);
    m.ge3 = _mm_or_si128(_mm_or_si128(l2, r2), _mm_and_si128(l1, r1));
    m.ge4 = _mm_or_si128(_mm_or_si128(l3, r3), _mm_or_si128(_mm_and_si128(l2, r1), _mm_and_si128(l1, r2)));
    return m;
}

template <bool Fold>
TARNWELL_RUNS_INLINE Masks16 masks16(const __m128i* x) {
    return masks16<Fold>(x[0], x[1], x[2], x[3], x[4], x[5], x[6]);
}

TARNWELL_RUNS_INLINE __m128i load16(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The masks of the 16 bytes at s[0, 16), read from memory; reads s[-3, 19).
template <bool Fold>
TARNWELL_RUNS_INLINE Masks16 masks16_at(const unsigned char* s) {
    return masks16<Fold>(load16(s - 3), load16(s - 2), load16(s - 1), load16(s), load16(s + 1), load16(s + 2),
                         load16(s + 3));
}

#endif  // TARNWELL_SSE2

}  // namespace runs
}  // namespace tarnwell

#endif  // TARNWELL_TARN_RUNS_H
