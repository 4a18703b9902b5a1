// The shuffles behind profiles' backgrounds, without R: each keeps every
// count of neighbouring pairs of bytes and the first and last byte, is the
// same for the same seed, differs between seeds, and reaches the orderings
// that a sequence's pairs allow about equally often; and the bins of a
// shuffle are those of the window sums the scanner finds.
//
//   g++ -O2 -Isrc/scan tests/kernel/profile_test.cpp -o profile_test && ./profile_test
//
// Prints "N passed, N failed" and exits non-zero on any failure.
#include "tarn_profile.h"

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

long passed = 0, failed = 0;

void expect(bool ok, const char* what, const std::string& s) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s for \"%s\"\n", what, s.substr(0, 60).c_str());
    }
}

std::map<std::pair<int, int>, int> pairs_of(const std::string& s) {
    std::map<std::pair<int, int>, int> p;
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        ++p[{static_cast<unsigned char>(s[i]), static_cast<unsigned char>(s[i + 1])}];
    return p;
}

std::string shuffled(const std::string& s, std::uint64_t seed) {
    tarnwell::profile::Random rng(seed);
    tarnwell::profile::Shuffler sh;
    std::string out(s.size(), '\0');
    sh.shuffle(reinterpret_cast<const unsigned char*>(s.data()), s.size(), rng,
               reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

}  // namespace

int main() {
    std::mt19937_64 rng(2026);
    const char* alphabets[] = {"ACGT", "GC", "ACGTacgt", "ACGTNacgtn", "G", "AGGGGGGGT"};
    for (const char* letters : alphabets) {
        const std::string a(letters);
        for (int t = 0; t < 200; ++t) {
            const std::size_t n = rng() % 300;
            std::string s(n, 'A');
            for (char& c : s) c = a[rng() % a.size()];
            const std::string x = shuffled(s, 1 + t), y = shuffled(s, 1 + t), z = shuffled(s, 1000 + t);
            expect(pairs_of(x) == pairs_of(s), "every pair kept as often", s);
            expect(x.size() == s.size() && (n == 0 || (x.front() == s.front() && x.back() == s.back())),
                   "the first and last byte kept", s);
            expect(x == y, "the same seed, the same shuffle", s);
            if (n > 200 && a.size() == 4) expect(x != z, "another seed, another shuffle", s);
            // a group of shuffles made side by side: each the one its seed makes alone
            tarnwell::profile::Shuffler sh;
            sh.prepare(reinterpret_cast<const unsigned char*>(s.data()), n);
            tarnwell::profile::Random rngs[5] = {tarnwell::profile::Random(1 + t), tarnwell::profile::Random(1000 + t),
                                                 tarnwell::profile::Random(5), tarnwell::profile::Random(6),
                                                 tarnwell::profile::Random(7)};
            std::vector<std::string> group(5, std::string(n, '\0'));
            unsigned char* outs[5];
            for (int k = 0; k < 5; ++k) outs[k] = reinterpret_cast<unsigned char*>(&group[k][0]);
            sh.shuffle_group(rngs, outs, 4 + t % 2);
            expect(group[0] == x && group[1] == z && group[2] == shuffled(s, 5) && group[3] == shuffled(s, 6) &&
                       (t % 2 == 0 || group[4] == shuffled(s, 7)),
                   "a group's shuffles are those made alone", s);
        }
    }
    // stretches of 2^15 pairs and more, walked through memory, keep their pairs too
    for (std::size_t n : {std::size_t(32768), std::size_t(32769), std::size_t(40000)}) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        const std::string x = shuffled(s, n);
        expect(pairs_of(x) == pairs_of(s) && x.front() == s.front() && x.back() == s.back() && x != s,
               "a long stretch's pairs kept", std::to_string(n));
    }
    // "ACAGA..." style: a sequence whose pairs allow few orderings; each of
    // them turns up, about as often as the others
    const std::string small = "AACAGCA";
    std::map<std::string, int> seen;
    for (int t = 0; t < 6000; ++t) ++seen[shuffled(small, 7 + t)];
    int lo = 1 << 30, hi = 0;
    for (const auto& kv : seen) {
        expect(pairs_of(kv.first) == pairs_of(small), "a small sequence's pairs kept", kv.first);
        lo = std::min(lo, kv.second);
        hi = std::max(hi, kv.second);
    }
    expect(seen.size() > 1 && hi < 2 * lo, "the orderings come about equally often", small);
    // a shuffle's bins, scored in one pass, are those of the scanner's window
    // sums, in either case rule, for stretches shorter than a window, and for
    // a window too wide for 32-bit prefix sums; and the scanner keeps any run
    // of window sums alone
    const std::string runs[] = {"G", "GG", "GGGG", "GGGGGG", "C", "CCC", "CCCCC",
                                "A", "T",  "g",    "cc",     "N", "-",   "\x80"};
    for (int t = 0; t < 400; ++t) {
        std::string s;
        const std::size_t parts = rng() % 700;
        for (std::size_t k = 0; k < parts; ++k) s += runs[rng() % 14];
        for (bool fold : {true, false}) {
            tarnwell::scan::Options o;
            o.window = 1 + static_cast<std::int64_t>(rng() % 40);
            o.fold = fold;
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(s.data());
            const std::int64_t n = static_cast<std::int64_t>(s.size());
            tarnwell::profile::Stretch a;
            tarnwell::profile::StretchScanner<std::uint32_t>(o).scan(bytes, n, 0, n, &a);
            tarnwell::profile::Anchor anchor;
            anchor.len = n;
            anchor.record_len = n;
            anchor.at = static_cast<std::int64_t>(rng() % (s.size() + 1));
            anchor.dir = rng() % 2 ? 1 : -1;
            tarnwell::profile::Layout lay;
            lay.bin = 1 + static_cast<std::int64_t>(rng() % 30);
            lay.flank = lay.bin * (1 + static_cast<std::int64_t>(rng() % 20));
            tarnwell::profile::BinRanges range;
            tarnwell::profile::bin_ranges(anchor, 0, static_cast<std::int64_t>(a.sums.size()), o.window, lay, &range);
            tarnwell::profile::AnchorBins want, got, wide;
            tarnwell::profile::bin_sums(anchor, a, o.window, range, &want);
            tarnwell::profile::PlainBins<std::uint32_t>(o).bins(anchor, bytes, n, range, &got);
            tarnwell::profile::PlainBins<std::uint64_t>(o).bins(anchor, bytes, n, range, &wide);
            expect(got.same == want.same && got.opposite == want.opposite && got.count == want.count,
                   "a shuffle's bins are those of the scanner's window sums", s);
            expect(wide.same == want.same && wide.opposite == want.opposite, "the same with 64-bit prefix sums", s);
            const std::int64_t first = static_cast<std::int64_t>(rng() % (s.size() + 1)), count = rng() % 100;
            tarnwell::profile::Stretch part;
            tarnwell::profile::StretchScanner<std::uint32_t>(o).scan(bytes, n, first, count, &part);
            const std::size_t from = std::min(a.sums.size(), static_cast<std::size_t>(first));
            const std::vector<std::int64_t> kept(a.sums.begin() + from,
                                                 a.sums.begin() + std::min(a.sums.size(), from + count));
            expect(part.sums == kept && part.first == static_cast<std::int64_t>(from), "a run of window sums kept", s);
        }
    }
    // bins wider than 32-bit lanes can sum at once (wide windows of G runs),
    // with 32-bit prefix sums and with the 16-bit ones of windows up to 8191
    for (const std::int64_t window : {std::int64_t(50000), std::int64_t(8191)}) {
        std::string s(520000, 'G');
        for (std::size_t k = 0; k < s.size(); k += 7) s[k] = 'A';
        tarnwell::scan::Options o;
        o.window = window;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(s.data());
        const std::int64_t n = static_cast<std::int64_t>(s.size());
        tarnwell::profile::Stretch a;
        tarnwell::profile::StretchScanner<std::uint32_t>(o).scan(bytes, n, 0, n, &a);
        tarnwell::profile::Anchor anchor;
        anchor.len = anchor.record_len = n;
        anchor.at = n / 2;
        tarnwell::profile::Layout lay;
        lay.bin = window > 10000 ? 100000 : 250000;
        lay.flank = window > 10000 ? 200000 : 250000;
        tarnwell::profile::BinRanges range;
        tarnwell::profile::bin_ranges(anchor, 0, static_cast<std::int64_t>(a.sums.size()), o.window, lay, &range);
        tarnwell::profile::AnchorBins want, got;
        tarnwell::profile::bin_sums(anchor, a, o.window, range, &want);
        tarnwell::profile::PlainBins<std::uint32_t>(o).bins(anchor, bytes, n, range, &got);
        expect(got.same == want.same && want.same[1] > (std::int64_t(1) << 32), "wide bins summed whole",
               "window " + std::to_string(window));
    }
    std::printf("%ld passed, %ld failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
