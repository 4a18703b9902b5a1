// Random bases for the native differential tests: A, C, G, T in either case
// and some N, with G and C runs and four-run G4 motifs planted in them.
#ifndef TARNWELL_TESTS_PLANTED_H
#define TARNWELL_TESTS_PLANTED_H

#include <cstddef>
#include <string>

// n bases with `plants` motifs at random places: each four runs of 3 to 6
// of one letter joined by TA, or (with lone_runs, half the time) one run
// of 1 to 12.
template <class Rng>
std::string planted_sequence(Rng& rng, std::size_t n, std::size_t plants, bool lone_runs) {
    static const char bases[] = "ACGTACGTacgtN";
    std::string s(n, 'A');
    for (char& c : s) c = bases[rng() % 13];
    for (std::size_t k = 0; k < plants && n; ++k) {
        const char letter = "GCgcGC"[rng() % 6];
        std::string motif;
        if (lone_runs && rng() % 2) {
            motif.assign(1 + rng() % 12, letter);
        } else {
            const std::size_t run = 3 + rng() % 4;
            for (int r = 0; r < 4; ++r) {
                if (r) motif += "TA";
                motif.append(run, letter);
            }
        }
        const std::size_t at = rng() % n;
        for (std::size_t j = 0; j < motif.size() && at + j < n; ++j) s[at + j] = motif[j];
    }
    return s;
}

#endif  // TARNWELL_TESTS_PLANTED_H
