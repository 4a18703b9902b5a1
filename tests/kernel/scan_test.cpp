// Differential test of the G4 scanner, without R: regions, window sums and
// totals must match a whole-sequence reference exactly, whatever the sizes
// of the pieces the sequence is fed in, for both prefix-sum widths. Inputs
// are random sequences with planted runs and G4 motifs in upper and lower
// case, every window from 1 to 60, several thresholds and bounds that sums
// meet exactly. Pieces are copied into exactly sized heap buffers, so a read
// past a piece is seen by the sanitizers.
//
//   g++ -O2 -Isrc/scan -Itests/kernel tests/kernel/scan_test.cpp -o scan_test && ./scan_test
//
// Prints "N passed, N failed" and exits non-zero on any mismatch.
#include "planted.h"
#include "scan_reference.h"
#include "tarn_scan.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using tarnwell::scan::Options;
using tarnwell::scan::Region;

long passed = 0, failed = 0;
std::mt19937_64 rng(20261221);

std::int64_t bound_for(double threshold, std::int64_t w) {
    const double base = std::floor(threshold * static_cast<double>(w));
    for (int d = -2; d <= 2; ++d) {
        if ((base + d) / static_cast<double>(w) >= threshold) return static_cast<std::int64_t>(base + d);
    }
    return static_cast<std::int64_t>(base + 3);
}

std::string random_sequence(std::size_t n) { return planted_sequence(rng, n, n / 40 + 1, true); }

template <typename Prefix>
struct Result {
    std::vector<Region> regions;
    std::vector<double> windows;
    std::int64_t total = 0;
};

// Feeds s in pieces whose sizes come from `next_size`.
template <typename Prefix, typename Sizes>
Result<Prefix> scan(const std::string& s, const Options& o, Sizes next_size) {
    tarnwell::scan::Scanner<Prefix> scanner(o);
    Result<Prefix> res;
    const std::int64_t n = static_cast<std::int64_t>(s.size());
    res.windows.assign(n >= o.window ? n - o.window + 1 : 0, -99.0);
    scanner.set_window_sink(res.windows.data(), 0, static_cast<std::int64_t>(res.windows.size()));
    std::size_t at = 0;
    while (at < s.size()) {
        const std::size_t len = std::min<std::size_t>(next_size(), s.size() - at);
        std::unique_ptr<unsigned char[]> piece(new unsigned char[len]);
        std::memcpy(piece.get(), s.data() + at, len);
        scanner.feed(piece.get(), len);
        at += len;
    }
    scanner.finish();
    res.regions = scanner.regions();
    res.total = scanner.total();
    return res;
}

void report(bool ok, const std::string& s, const Options& o, const char* what) {
    if (ok) {
        ++passed;
        return;
    }
    if (++failed <= 10) {
        std::printf("FAIL %s: window %lld bound %lld refine %d fold %d on \"%s\"\n", what,
                    static_cast<long long>(o.window), static_cast<long long>(o.bound), o.refine, o.fold,
                    s.size() < 300 ? s.c_str() : "(long)");
    }
}

template <typename Prefix, typename Sizes>
void check(const std::string& s, const Options& o, Sizes sizes, const char* what) {
    const std::vector<Region> want = reference::hits(s, o);
    const std::vector<int> p = reference::run_scores(s, o.fold);
    Result<Prefix> got = scan<Prefix>(s, o, sizes);
    report(reference::same(got.regions, want), s, o, what);
    bool windows_ok = true;
    std::int64_t total = 0;
    for (int v : p) total += v;
    for (std::size_t i = 0; i < got.windows.size(); ++i) {
        std::int64_t sum = 0;
        for (std::int64_t k = 0; k < o.window; ++k) sum += p[i + k];
        windows_ok = windows_ok && got.windows[i] == static_cast<double>(sum) / static_cast<double>(o.window);
    }
    report(windows_ok && got.total == total, s, o, "window sums and total");
}

}  // namespace

// every case, on the loops in use
static void run_all() {
    const double thresholds[] = {1.0, 1.2, 1.5, 2.0, 4.0};
    for (int iter = 0; iter < 1500; ++iter) {
        const std::string s = random_sequence(rng() % 400);
        Options o;
        o.window = 1 + static_cast<std::int64_t>(rng() % 60);
        o.refine = rng() % 4 != 0;
        o.fold = rng() % 3 != 0;
        if (iter % 3 == 0) {
            // a bound that some window sum meets exactly
            const std::vector<int> p = reference::run_scores(s, o.fold);
            std::int64_t best = 1;
            for (std::size_t i = 0; i + o.window <= p.size(); ++i) {
                std::int64_t sum = 0;
                for (std::int64_t k = 0; k < o.window; ++k) sum += p[i + k];
                if (std::llabs(sum) > best && rng() % 4 == 0) best = std::llabs(sum);
            }
            o.bound = best;
        } else {
            o.bound = bound_for(thresholds[rng() % 5], o.window);
        }
        check<std::uint32_t>(
            s, o, [&] { return s.size() + 1; }, "whole");
        const std::size_t fixed = 1 + rng() % 300;
        check<std::uint32_t>(
            s, o, [&] { return fixed; }, "fixed pieces");
        check<std::uint64_t>(
            s, o, [&] { return 1 + rng() % 40; }, "random pieces (64-bit)");
    }
    // every piece size from 1 to 300 on a few sequences
    for (int iter = 0; iter < 4; ++iter) {
        const std::string s = random_sequence(600 + 200 * iter);
        Options o;
        o.window = 25;
        o.bound = bound_for(iter % 2 ? 1.2 : 1.5, 25);
        o.refine = iter != 3;
        for (std::size_t size = 1; size <= 300; ++size) {
            check<std::uint32_t>(
                s, o, [&] { return size; }, "each piece size");
        }
    }
    // long runs, and fused regions much longer than the buffer
    {
        std::string s = random_sequence(3000);
        s += std::string(70000, 'G') + "ACGT" + std::string(5000, 'c') + random_sequence(2000);
        for (int k = 0; k < 9000; ++k) s += "GGGAT";
        s += random_sequence(50000);
        Options o;
        o.window = 25;
        o.bound = bound_for(1.5, 25);
        check<std::uint32_t>(
            s, o, [&] { return 1 + rng() % 100000; }, "long runs");
        o.refine = false;
        check<std::uint32_t>(
            s, o, [&] { return 4096; }, "long runs, unrefined");
        o.refine = true;
        o.window = 5000;
        o.bound = bound_for(1.2, 5000);
        check<std::uint64_t>(
            s, o, [&] { return 1 + rng() % 30000; }, "wide window");
    }
    // nothing can be kept, and sequences shorter than the window
    {
        Options o;
        o.window = 10;
        o.bound = 41;
        check<std::uint32_t>(
            std::string(50, 'G'), o, [&] { return 7; }, "bound above 4w");
        o.bound = 40;
        check<std::uint32_t>(
            std::string(50, 'G'), o, [&] { return 7; }, "bound at 4w");
        check<std::uint32_t>(
            "GGGG", o, [&] { return 1; }, "shorter than window");
        check<std::uint32_t>(
            "", o, [&] { return 1; }, "empty");
    }
}

int main() {
    run_all();
#ifdef TARNWELL_AVX2
    // the same cases on the 16-byte loops, where the AVX2 ones ran above
    if (tarnwell::scan::detail::avx2_on()) {
        tarnwell::scan::detail::avx2_on() = false;
        run_all();
    } else {
        std::printf("this processor has no AVX2: its loops are not tested\n");
    }
#endif
    std::printf("%ld passed, %ld failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
