// The run-score kernel on plain C++ types: n bytes in, n doubles out.
//
// Each byte of a run of consecutive 'G' bytes scores the run's length capped
// at 4, each byte of a run of 'C' bytes the negated capped length, and every
// other byte +0.0. The header has no dependency on R, so the package's
// native routine, the C++ tests and the fuzzer all drive the same code.
//
// Two implementations give bit-identical results:
//   translate_runs_scalar  one left-to-right scan over the runs;
//   translate_runs_sse2    16 bytes at a time (x86-64 always has SSE2), by
//                          the rule of tarn_runs.h, which the scanner
//                          library scores by too.
// translate_runs() picks the SSE2 one where TARNWELL_SSE2 is set
// (tarn_runs.h: the compiler targets SSE2 and TARNWELL_NO_SIMD, the build
// switch that forces the fallback, is not defined).
#ifndef TARNWELL_TARN_KERNEL_H
#define TARNWELL_TARN_KERNEL_H

#include <cstddef>

#include "tarn_runs.h"

namespace tarnwell {

// Writes the score of every byte of s[0, n) to out[0, n), each element once.
inline void translate_runs_scalar(const unsigned char* s, std::size_t n, double* out) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b != 'G' && b != 'C') {
            out[i++] = 0.0;
            continue;
        }
        std::size_t k = 1;
        while (k < n - i && s[i + k] == b) ++k;
        const double v = static_cast<double>(k < 4 ? k : 4);
        const double score = (b == 'G') ? v : -v;
        for (std::size_t j = 0; j < k; ++j) out[i + j] = score;
        i += k;
    }
}

// The score of byte i from its three neighbours on each side (tarn_runs.h).
inline double score_at(const unsigned char* s, std::size_t n, std::size_t i) {
    return static_cast<double>(runs::score_at<false>(s + i, i, n - 1 - i));
}

#ifdef TARNWELL_SSE2

namespace detail {

// Scores the 16 bytes at s[0, 16) into out[0, 16); reads s[-3, 19).
//
// A score of +-1, +-2, +-3 or +-4 is a double whose low six bytes are zero,
// so the vector builds only the top two bytes of each result:
//   |v| = 1: 3F F0    2: 40 00    3: 40 08    4: 40 10
// with 0x80 added to the top byte for a C run, and both bytes zero outside
// runs (+0.0). Unpacking against zero then widens them into place.
inline void score16(const unsigned char* s, double* out) {
    const runs::Masks16 m = runs::masks16_at<false>(s);
    const __m128i is_c = m.is_c, in_run = m.in_run, ge2 = m.ge2, ge3 = m.ge3, ge4 = m.ge4;

    __m128i hi = _mm_add_epi8(_mm_set1_epi8(0x3F), _mm_and_si128(ge2, _mm_set1_epi8(1)));
    hi = _mm_and_si128(_mm_or_si128(hi, _mm_and_si128(is_c, _mm_set1_epi8(static_cast<char>(0x80)))), in_run);
    __m128i lo = _mm_andnot_si128(ge2, _mm_set1_epi8(static_cast<char>(0xF0)));
    const __m128i eight = _mm_set1_epi8(8);
    lo = _mm_add_epi8(lo, _mm_and_si128(ge3, eight));
    lo = _mm_add_epi8(lo, _mm_and_si128(ge4, eight));
    lo = _mm_and_si128(lo, in_run);

    const __m128i zero = _mm_setzero_si128();
    const __m128i words[2] = {_mm_unpacklo_epi8(lo, hi), _mm_unpackhi_epi8(lo, hi)};
    __m128i* dst = reinterpret_cast<__m128i*>(out);
    for (int h = 0; h < 2; ++h) {
        const __m128i d0 = _mm_unpacklo_epi16(zero, words[h]);
        const __m128i d1 = _mm_unpackhi_epi16(zero, words[h]);
        _mm_storeu_si128(dst + 4 * h + 0, _mm_unpacklo_epi32(zero, d0));
        _mm_storeu_si128(dst + 4 * h + 1, _mm_unpackhi_epi32(zero, d0));
        _mm_storeu_si128(dst + 4 * h + 2, _mm_unpacklo_epi32(zero, d1));
        _mm_storeu_si128(dst + 4 * h + 3, _mm_unpackhi_epi32(zero, d1));
    }
}

}  // namespace detail

// Writes the score of every byte of s[0, n) to out[0, n), each element once.
// The first and last few bytes, whose neighbourhood runs off the string, are
// scored one at a time; everything between 16 at a time.
inline void translate_runs_sse2(const unsigned char* s, std::size_t n, double* out) {
    const std::size_t reach = 3;
    if (n < 2 * reach + 16) {
        for (std::size_t i = 0; i < n; ++i) out[i] = score_at(s, n, i);
        return;
    }
    std::size_t i = 0;
    for (; i < reach; ++i) out[i] = score_at(s, n, i);
    for (; i + 16 + reach <= n; i += 16) detail::score16(s + i, out + i);
    for (; i < n; ++i) out[i] = score_at(s, n, i);
}

#endif  // TARNWELL_SSE2

inline void translate_runs(const unsigned char* s, std::size_t n, double* out) {
#ifdef TARNWELL_SSE2
    translate_runs_sse2(s, n, out);
#else
    translate_runs_scalar(s, n, out);
#endif
}

}  // namespace tarnwell

#endif  // TARNWELL_TARN_KERNEL_H
