// A plain, whole-sequence reading of the window-mean method, as the
// scanner's oracle in the C++ tests and the fuzzer: per-base scores of the
// (folded) sequence, every window sum, fusion, refinement and re-fusion, one
// step after another, with no streaming and no buffers.
#ifndef TARNWELL_SCAN_REFERENCE_H
#define TARNWELL_SCAN_REFERENCE_H

#include "tarn_scan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace reference {

// With fold off, g and c score 0 and end a run of capitals. With it on, "GGGGGc" scores 4, 4, 4,
// 4, 4, -1.
inline std::vector<int> run_scores(const std::string& raw, bool fold) {
    std::string s = raw;
    if (fold) {
        for (char& c : s) {
            if (c == 'g') c = 'G';
            if (c == 'c') c = 'C';
        }
    }
    std::vector<int> p(s.size(), 0);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] == s[i]) ++j;
        if (s[i] == 'G' || s[i] == 'C') {
            int v = static_cast<int>(j - i > 4 ? 4 : j - i);
            for (std::size_t k = i; k < j; ++k) p[k] = s[i] == 'G' ? v : -v;
        }
        i = j;
    }
    return p;
}

// Region ends are inclusive, 0-based positions. A sequence shorter than the window returns before
// n - w + 1 could go negative as a size.
inline std::vector<tarnwell::scan::Region> hits(const std::string& s, const tarnwell::scan::Options& o) {
    typedef tarnwell::scan::Region Region;
    const std::vector<int> p = run_scores(s, o.fold);
    const std::int64_t n = static_cast<std::int64_t>(p.size()), w = o.window;
    std::vector<Region> out;
    if (n < w) return out;
    std::vector<std::int64_t> sum(n - w + 1, 0);
    for (std::int64_t i = 0; i + w <= n; ++i) {
        for (std::int64_t k = i; k < i + w; ++k) sum[i] += p[k];
    }
    std::vector<Region> by_strand[2];
    // Multiplying by sign lets the same comparisons serve both strands, while sum and max_sum stay
    // signed, so they are negative for C-rich regions.
    for (int sign : {1, -1}) {
        std::vector<Region>& regions = by_strand[sign > 0 ? 0 : 1];
        for (std::int64_t i = 0; i + w <= n; ++i) {
            if (sign * sum[i] < o.bound) continue;
            // The + 1 fuses windows that merely touch: with w = 10, starts 0 and 10 give one
            // region 0..19, but a start at 11 opens a second.
            if (!regions.empty() && i <= regions.back().end + 1) {
                regions.back().end = i + w - 1;
                if (sign * sum[i] > sign * regions.back().max_sum) regions.back().max_sum = sum[i];
            } else {
                regions.push_back(Region{i, i + w - 1, sign, 0, sum[i]});
            }
        }
        if (o.refine && !regions.empty()) {
            // The two trimming loops have no range check. They stop inside the region because a
            // bound of at least 1 means each kept window holds a base scoring in this strand's
            // direction. The other two then take in the rest of a run the window edge had cut.
            for (Region& r : regions) {
                while (sign * p[r.start] <= 0) ++r.start;
                while (sign * p[r.end] <= 0) --r.end;
                while (r.start > 0 && sign * p[r.start - 1] > 0) --r.start;
                while (r.end + 1 < n && sign * p[r.end + 1] > 0) ++r.end;
            }
            // Growing can bring neighbours together, as when both reach into the same G run
            // between them, so they are fused a second time.
            std::vector<Region> fused(1, regions[0]);
            for (std::size_t k = 1; k < regions.size(); ++k) {
                Region& last = fused.back();
                if (regions[k].start <= last.end + 1) {
                    if (regions[k].end > last.end) last.end = regions[k].end;
                    if (sign * regions[k].max_sum > sign * last.max_sum) last.max_sum = regions[k].max_sum;
                } else {
                    fused.push_back(regions[k]);
                }
            }
            regions = fused;
        }
        // Summed only now that the edges are final; max_sum stays the best whole-window sum, even
        // if trimming left less than a window.
        for (Region& r : regions) {
            r.sum = 0;
            for (std::int64_t k = r.start; k <= r.end; ++k) r.sum += p[k];
        }
    }
    std::vector<Region> all;
    std::size_t a = 0, b = 0;
    while (a < by_strand[0].size() || b < by_strand[1].size()) {
        // Merges the two strands' lists, each already ordered by start, into one ascending list.
        if (b == by_strand[1].size() || (a < by_strand[0].size() && by_strand[0][a].start < by_strand[1][b].start)) {
            all.push_back(by_strand[0][a++]);
        } else {
            all.push_back(by_strand[1][b++]);
        }
    }
    return all;
}

// Order counts too, and integer sums allow exact comparison without a tolerance.
inline bool same(const std::vector<tarnwell::scan::Region>& a, const std::vector<tarnwell::scan::Region>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].start != b[k].start || a[k].end != b[k].end || a[k].strand != b[k].strand || a[k].sum != b[k].sum ||
            a[k].max_sum != b[k].max_sum) {
            return false;
        }
    }
    return true;
}

}  // namespace reference

#endif  // TARNWELL_SCAN_REFERENCE_H
