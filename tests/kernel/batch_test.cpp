// Pieces spread over threads, without R: long pieces cut between threads
// must give what one scanner gives piece by piece (regions, the piece each
// came from, their bases, totals and the first piece not all ASCII), for
// 1 to 8 threads, one piece or many, dense G4s or none near the cuts,
// several windows and bounds, with case folding or without. Built with a
// small TARNWELL_SPLIT_BYTES so that short pieces are cut too, and at many
// places; each run of pieces calls before() once, which counts the runs.
//
//   g++ -O2 -pthread -DTARNWELL_SPLIT_BYTES=64 -Isrc/scan -Itests/kernel tests/kernel/batch_test.cpp -o batch_test && ./batch_test
//
// Prints "N passed, N failed" and exits non-zero on any failure.
#include "tarn_batch.h"

#include "counts.h"
#include "planted.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using tarnwell::batch::Batch;
using tarnwell::batch::PieceBytes;
using tarnwell::scan::Options;
using tarnwell::scan::Region;

std::mt19937_64 rng(20270101);

using counts::check;

// Random bases with G4 motifs planted every `gap` bases on average.
std::string random_piece(std::size_t n, std::size_t gap) {
    return planted_sequence(rng, n, gap ? n / gap + 1 : 0, false);
}

// G runs whose windows sum to about the bound of a window of 25 (36 to
// 40), with runs of C among them: windows near a cut are kept or not by a
// base or two, and a run cut short at the edge of a stretch changes them.
std::string near_bound_piece(std::size_t n) {
    static const char* units[] = {"GGGATT", "GGGATTT", "GGGAT", "CCCC", "CC", "A", "TGGGG"};
    std::string s;
    s.reserve(n + 8);
    while (s.size() < n) s += units[rng() % 7];
    s.resize(n);
    return s;
}

bool same_region(const Region& a, const Region& b) {
    return a.start == b.start && a.end == b.end && a.strand == b.strand && a.sum == b.sum && a.max_sum == b.max_sum;
}

// One scanner, piece by piece.
void serial(const Options& o, const std::vector<std::string>& pieces, Batch* out, std::ptrdiff_t* bad) {
    out->scanner = tarnwell::batch::make_scanner(o);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        tarnwell::batch::scan_piece(
            o, static_cast<std::ptrdiff_t>(k),
            PieceBytes(reinterpret_cast<const unsigned char*>(pieces[k].data()), pieces[k].size()), out, bad);
    }
}

// The pieces spread over `threads` threads; the number of runs into *runs.
void spread(const Options& o, const std::vector<std::string>& pieces, int threads, Batch* out, std::ptrdiff_t* bad,
            int* runs) {
    auto piece = [&](std::ptrdiff_t k) {
        const std::string& s = pieces[static_cast<std::size_t>(k)];
        return PieceBytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    std::atomic<int> count(0);
    tarnwell::batch::scan_spread(
        o, 0, static_cast<std::ptrdiff_t>(pieces.size()), piece, threads, out, bad,
        [&](std::ptrdiff_t, std::ptrdiff_t) { ++count; }, true);
    *runs = count;
}

void compare(const Options& o, const std::vector<std::string>& pieces, int threads, const std::string& what,
             int* most_runs) {
    Batch want, got;
    std::ptrdiff_t want_bad = 0, got_bad = 0;
    int runs = 0;
    serial(o, pieces, &want, &want_bad);
    spread(o, pieces, threads, &got, &got_bad, &runs);
    *most_runs = std::max(*most_runs, runs);
    const std::string label = what + ", " + std::to_string(threads) + " threads (" + std::to_string(runs) + " runs)";
    bool regions = want.regions.size() == got.regions.size() && want.seq == got.seq && want.text == got.text;
    for (std::size_t i = 0; regions && i < want.regions.size(); ++i) {
        regions = same_region(want.regions[i], got.regions[i]);
    }
    check(regions, label + ": regions");
    check(want.totals == got.totals, label + ": totals");
    check(want_bad == got_bad, label + ": first piece not all ASCII");
}

}  // namespace

int main() {
    struct Shape {
        const char* what;
        std::vector<std::size_t> lengths;
        std::size_t gap;  // bases between planted motifs (0: none; 1: near_bound_piece())
    };
    const std::vector<Shape> shapes = {
        {"one piece, dense G4s", {200000}, 60},
        {"one piece, sparse G4s", {150000}, 3000},
        {"one piece, no motifs", {120000}, 0},
        {"a long piece among short ones", {300, 90000, 5, 0, 40, 2000}, 200},
        {"pieces of like lengths", {30000, 31000, 29000, 30500}, 150},
        {"two long pieces", {70000, 110000}, 100},
        {"one piece near the bound", {200000}, 1},
    };
    struct Setting {
        std::int64_t window, bound;
        bool fold, hits, text;
    };
    const std::vector<Setting> settings = {
        {25, 38, true, true, true},  {25, 30, false, true, true}, {25, 38, true, false, false},
        {8, 10, true, true, false},  {40, 70, true, true, true},  {25, 38, false, false, false},
        {12, 200, true, true, true},  // a bound above 4w: nothing kept
    };
    int most_runs = 0;
    for (const Shape& shape : shapes) {
        std::vector<std::string> pieces;
        for (std::size_t n : shape.lengths) {
            pieces.push_back(shape.gap == 1 ? near_bound_piece(n) : random_piece(n, shape.gap));
        }
        for (const Setting& st : settings) {
            Options o;
            o.window = st.window;
            o.bound = st.bound;
            o.fold = st.fold;
            o.hits = st.hits;
            o.text = st.text;
            for (int threads = 1; threads <= 8; ++threads) {
                compare(o, pieces, threads,
                        std::string(shape.what) + ", w " + std::to_string(st.window) + ", bound " +
                            std::to_string(st.bound) + (st.fold ? "" : ", no fold") + (st.hits ? "" : ", totals"),
                        &most_runs);
            }
        }
    }
    // a piece of G-runs throughout has no place to cut: one run, the same result
    {
        Options o;
        std::vector<std::string> pieces = {std::string(100000, 'G')};
        int runs = 0;
        compare(o, pieces, 6, "all G", &runs);
        check(runs == 1, "all G: no cut (runs " + std::to_string(runs) + ")");
    }
    // a byte that is no ASCII in the second part of a cut piece, and in a later piece
    {
        Options o;
        std::vector<std::string> pieces = {random_piece(100000, 100), random_piece(5000, 100)};
        pieces[0][80000] = static_cast<char>(0xE9);
        int runs = 0;
        compare(o, pieces, 4, "a byte above 0x7F", &runs);
        pieces[0][80000] = 'A';
        pieces[1][10] = static_cast<char>(0xC3);
        compare(o, pieces, 4, "a byte above 0x7F in the last piece", &runs);
    }
    // the cuts are made: one piece on 8 threads takes 8 runs
    check(most_runs == 8, "a single piece is cut for every thread (" + std::to_string(most_runs) + " runs at most)");
    return counts::report();
}
