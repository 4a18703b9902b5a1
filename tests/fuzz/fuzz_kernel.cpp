// libFuzzer harness for the run-score kernel: arbitrary bytes go to both
// implementations, whose output must match a plain reference bit for bit.
// Built with clang and the address and undefined-behaviour sanitizers by
// tools/fuzz.sh; libFuzzer hands each input over in a buffer of exactly its
// size, so a read past the last byte is caught.
#include "tarn_kernel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void reference(const unsigned char* s, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && s[j] == s[i]) ++j;
        double v = 0.0;
        if (s[i] == 'G' || s[i] == 'C') {
            v = static_cast<double>(j - i < 4 ? j - i : 4);
            if (s[i] == 'C') v = -v;
        }
        for (std::size_t k = i; k < j; ++k) out[k] = v;
        i = j;
    }
}

void expect_same(const std::vector<double>& want, const double* got, std::size_t n) {
    if (n && std::memcmp(want.data(), got, n * sizeof(double)) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<double> want(size);
    reference(data, size, want.data());
    // exactly sized outputs on the heap, so a write past the end is caught
    double* got = static_cast<double*>(std::malloc((size ? size : 1) * sizeof(double)));
    tarnwell::translate_runs_scalar(data, size, got);
    expect_same(want, got, size);
#ifdef TARNWELL_SSE2
    tarnwell::translate_runs_sse2(data, size, got);
    expect_same(want, got, size);
#endif
    std::free(got);
    return 0;
}
