// Whether the scanner library's headers use SSE2 (x86-64 always has it):
// TARNWELL_SCAN_SSE2 is set when the compiler targets SSE2, unless
// TARNWELL_NO_SIMD is defined (the build switch that forces the portable
// paths, which give the same results and are tested too).
#ifndef TARNWELL_TARN_SIMD_H
#define TARNWELL_TARN_SIMD_H

#if defined(__SSE2__) && !defined(TARNWELL_NO_SIMD)
#define TARNWELL_SCAN_SSE2 1
#include <emmintrin.h>
#endif

#endif  // TARNWELL_TARN_SIMD_H
