// The pass and fail counts of a native test, and its last line,
// "N passed, N failed", which CI reads.
#ifndef TARNWELL_TESTS_COUNTS_H
#define TARNWELL_TESTS_COUNTS_H

#include <cstdio>
#include <string>

namespace counts {

struct Totals {
    long passed = 0, failed = 0;
};
inline Totals& totals() {
    static Totals t;
    return t;
}

inline void check(bool ok, const std::string& what) {
    if (ok) {
        ++totals().passed;
    } else {
        ++totals().failed;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
}

// Prints the counts; the test's exit status.
inline int report() {
    std::printf("%ld passed, %ld failed\n", totals().passed, totals().failed);
    return totals().failed ? 1 : 0;
}

}  // namespace counts

#endif  // TARNWELL_TESTS_COUNTS_H
