// Test of the variant reference's scan on a thread of its own (ScanAside),
// without R: records of random bases with G and C runs, fed in pieces of
// random sizes (many across its blocks), one record after another through
// one ScanAside, must give the regions, chains and ASCII flag of one scan
// of each whole record. Built with -fsanitize=thread it checks the hand-
// overs between the two threads too.
//
//   g++ -O2 -pthread -Isrc/scan -Itests/kernel tests/kernel/aside_test.cpp -o aside_test -lz && ./aside_test
//
// Prints "N passed, N failed" and exits non-zero on any mismatch.
#include "tarn_jobs.h"

#include "counts.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using tarnwell::jobs::ScanAside;
using tarnwell::variants::Reference;

using counts::check;

bool same(const Reference& a, const Reference& b) {
    if (a.ascii != b.ascii || a.bound != b.bound) return false;
    for (int k = 0; k < 2; ++k) {
        if (a.regions[k].size() != b.regions[k].size() || a.chains[k].size() != b.chains[k].size()) return false;
        for (std::size_t i = 0; i < a.regions[k].size(); ++i) {
            if (a.regions[k].start(i) != b.regions[k].start(i) || a.regions[k].end(i) != b.regions[k].end(i) ||
                a.regions[k].max_sum(i) != b.regions[k].max_sum(i)) {
                return false;
            }
        }
        for (std::size_t i = 0; i < a.chains[k].size(); ++i) {
            const tarnwell::scan::Chain &x = a.chains[k][i], &y = b.chains[k][i];
            if (x.first != y.first || x.last != y.last || x.start != y.start || x.end != y.end ||
                x.max_sum != y.max_sum || x.joins != y.joins) {
                return false;
            }
        }
    }
    return true;
}

// Random bases, mostly short runs, with G and C runs of 3 to 6 often enough
// that windows are kept on both strands; now and then a byte above 127.
std::string random_record(std::mt19937_64& rng, std::size_t n, bool high_byte) {
    std::string s;
    s.reserve(n);
    const char bases[] = "ACGTacgtN";
    while (s.size() < n) {
        if (rng() % 20 == 0) {
            s.append(3 + rng() % 4, rng() % 2 ? 'G' : 'C');
        } else {
            s.push_back(bases[rng() % 9]);
        }
    }
    s.resize(n);
    if (high_byte && n) s[rng() % n] = static_cast<char>(0xC3);
    return s;
}

}  // namespace

int main() {
    std::mt19937_64 rng(20261231);
    const bool small = std::getenv("TARNWELL_SMALL_TESTS") != nullptr;
    tarnwell::scan::Options o;
    o.window = 25;
    o.bound = 38;
    ScanAside aside;
    if (!aside.start()) {
        std::printf("0 passed, 1 failed\n");
        return 1;
    }
    const std::size_t sizes[] = {0, 17, (1u << 20) - 1, 1u << 20, small ? 1500000u : 3300000u, 40000, 2500000};
    int record = 0;
    for (std::size_t n : sizes) {
        for (const bool fold : {true, false}) {
            o.fold = fold;
            const std::string s = random_record(rng, n, record % 3 == 2);
            const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
            Reference whole, streamed;
            tarnwell::scan::with_prefix(
                o.window, [&](auto prefix) { tarnwell::variants::scan_reference<decltype(prefix)>(p, n, o, &whole); });
            aside.begin(tarnwell::variants::make_reference_scan(o));
            for (std::size_t at = 0; at < n;) {
                const std::size_t m = std::min<std::size_t>(n - at, 1 + rng() % (rng() % 4 ? 5000 : 400000));
                aside.feed(p + at, m);
                at += m;
            }
            aside.finish(&streamed);
            check(same(whole, streamed), "record " + std::to_string(record) + " of " + std::to_string(n) + " bases" +
                                             (fold ? "" : ", case kept"));
            ++record;
        }
    }
    return counts::report();
}
