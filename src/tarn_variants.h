// Variant effects on plain C++ types: how one SNV or indel, applied alone to
// a reference sequence, changes its window scores and G4 regions. Nothing
// here rescans the whole sequence: each variant reads a neighbourhood.
//
// Windows a variant can change are those overlapping the bases whose run
// score can change, [pos - 3, pos + len(allele) + 2] (a run score depends on
// three bases on each side). Regions are those of the scanner (tarn_scan.h)
// with refinement. In the alternate sequence, only the fused region chain
// through the changed windows can differ from the reference's: it is found
// by widening the changed span over every reference region (as fused window
// spans) that comes within w + 8 bases of it, and scanning that stretch with
// 2w + 16 bases to spare on each side. Windows whose context the stretch
// cuts lie within w + 3 bases of its ends, where they cannot join the chain:
// no kept window comes within w + 8 bases of it on either side.
#ifndef TARNWELL_TARN_VARIANTS_H
#define TARNWELL_TARN_VARIANTS_H

#include "tarn_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarnwell {
namespace variants {

// Regions of one strand, sorted by start and disjoint (0-based, inclusive).
struct Spans {
    std::vector<std::int64_t> start, end, max_sum;
};

struct Effect {
    bool has_before = false, has_after = false;  // scores defined (sequence >= window)
    std::int64_t best_before = 0, best_after = 0;  // window sum of largest magnitude
    bool region_before = false, region_after = false;
    std::int64_t max_before = 0, max_after = 0;  // region max_sum of largest magnitude
};

// The larger in magnitude; on a tie of magnitude, the positive one.
inline std::int64_t larger(std::int64_t a, std::int64_t b) {
    const std::int64_t ma = a < 0 ? -a : a, mb = b < 0 ? -b : b;
    if (ma != mb) return ma > mb ? a : b;
    return a > b ? a : b;
}

class Analyser {
public:
    // s: the reference, n bytes. Its one full scan, in the constructor,
    // gives the refined regions and the fused window spans of each strand.
    Analyser(const unsigned char* s, std::int64_t n, const scan::Options& o)
        : s_(s), n_(n), opt_(o), w_(o.window), scanner_(hit_options(o)) {
        scan::Options whole = hit_options(o);
        whole.spans = true;
        scan::Scanner<std::uint64_t> reference(whole);
        reference.feed(s, static_cast<std::size_t>(n));
        reference.finish();
        ascii_ = reference.ascii();
        for (const scan::Region& r : reference.regions()) {
            Spans& sp = regions_[r.strand > 0 ? 0 : 1];
            sp.start.push_back(r.start);
            sp.end.push_back(r.end);
            sp.max_sum.push_back(r.max_sum);
        }
        for (int k = 0; k < 2; ++k) {
            for (const scan::Region& r : reference.spans(k)) {
                spans_[k].start.push_back(r.start);
                spans_[k].end.push_back(r.end);
                spans_[k].max_sum.push_back(r.max_sum);
            }
        }
    }

    // Whether the reference is plain ASCII.
    bool ascii() const { return ascii_; }

    // The variant replacing ref_len bases at p (0-based) by alt.
    Effect analyse(std::int64_t p, std::int64_t ref_len, const unsigned char* alt, std::int64_t alt_len) {
        Effect e;
        p_ = p;
        ref_len_ = ref_len;
        alt_ = alt;
        alt_len_ = alt_len;
        n_alt_ = n_ - ref_len + alt_len;
        const std::int64_t delta = alt_len - ref_len;

        // scores: the changed windows, in each sequence
        bool kept_after = false;
        if (n_ >= w_) {
            e.has_before = true;
            e.best_before = best_window(false, p - 3, p + ref_len + 2, nullptr);
        }
        if (n_alt_ >= w_) {
            e.has_after = true;
            e.best_after = best_window(true, p - 3, p + alt_len + 2, &kept_after);
        }

        // region before: reference regions over the ref allele
        for (int k = 0; k < 2; ++k) {
            overlap(regions_[k], p, p + ref_len - 1, [&](std::int64_t m) {
                e.max_before = e.region_before ? larger(e.max_before, m) : m;
                e.region_before = true;
            });
        }

        // region after: the chain through the changed windows, rescanned
        if (n_alt_ < w_) return e;
        const std::int64_t margin = w_ + 8;
        std::int64_t a = std::max<std::int64_t>(0, p - 3 - w_ + 1);
        std::int64_t b = std::min<std::int64_t>(n_alt_ - 1, p + alt_len + 2 + w_ - 1);
        bool near = false;
        for (bool grew = true; grew;) {
            grew = false;
            for (int k = 0; k < 2; ++k) {
                const Spans& sp = spans_[k];
                // spans (in alternate coordinates) meeting [a - margin, b + margin]
                std::size_t i = first_ending_at_or_after(sp, a - margin, delta);
                for (; i < sp.start.size(); ++i) {
                    const std::int64_t s0 = to_alt(sp.start[i], false, delta);
                    if (s0 > b + margin) break;
                    const std::int64_t e0 = to_alt(sp.end[i], true, delta);
                    near = true;
                    if (s0 < a) { a = s0; grew = true; }
                    if (e0 > b) { b = e0; grew = true; }
                }
            }
        }
        if (!near && !kept_after) return e;  // nothing can be kept near the allele
        const std::int64_t lo = std::max<std::int64_t>(0, a - 2 * w_ - 16);
        const std::int64_t hi = std::min<std::int64_t>(n_alt_, b + 2 * w_ + 17);
        buffer_.resize(static_cast<std::size_t>(hi - lo));
        for (std::int64_t x = lo; x < hi; ++x) buffer_[x - lo] = alt_at(x);
        scanner_.reset();
        scanner_.feed(buffer_.data(), buffer_.size());
        scanner_.finish();
        for (const scan::Region& r : scanner_.regions()) {
            if (r.end + lo < p || r.start + lo > p + alt_len - 1) continue;
            e.max_after = e.region_after ? larger(e.max_after, r.max_sum) : r.max_sum;
            e.region_after = true;
        }
        return e;
    }

private:
    static scan::Options hit_options(scan::Options o) {
        o.refine = true;
        o.hits = true;
        return o;
    }

    unsigned char ref_at(std::int64_t x) const { return s_[x]; }
    unsigned char alt_at(std::int64_t x) const {
        if (x < p_) return s_[x];
        if (x < p_ + alt_len_) return alt_[x - p_];
        return s_[x - alt_len_ + ref_len_];
    }
    // a reference position in alternate coordinates (bases inside the ref
    // allele go to the alt allele's first or last base)
    std::int64_t to_alt(std::int64_t x, bool end, std::int64_t delta) const {
        if (x < p_) return x;
        if (x >= p_ + ref_len_) return x + delta;
        return end ? p_ + std::max<std::int64_t>(alt_len_, 1) - 1 : p_;
    }

    // the first span whose end, in alternate coordinates, is at or after x
    std::size_t first_ending_at_or_after(const Spans& sp, std::int64_t x, std::int64_t delta) const {
        std::size_t lo = 0, hi = sp.end.size();
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (to_alt(sp.end[mid], true, delta) < x) lo = mid + 1; else hi = mid;
        }
        return lo;
    }

    template <typename F>
    static void overlap(const Spans& sp, std::int64_t from, std::int64_t to, F f) {
        std::size_t i = std::lower_bound(sp.end.begin(), sp.end.end(), from) - sp.end.begin();
        for (; i < sp.start.size() && sp.start[i] <= to; ++i) f(sp.max_sum[i]);
    }

    // The window sum of largest magnitude (ties: positive) among windows of
    // the reference (alt = false) or the alternate sequence overlapping
    // bases [from, to]; `kept` tells whether any of them is kept.
    std::int64_t best_window(bool alt, std::int64_t from, std::int64_t to, bool* kept) {
        const std::int64_t n = alt ? n_alt_ : n_;
        const std::int64_t first = std::max<std::int64_t>(0, from - w_ + 1);
        const std::int64_t last = std::min<std::int64_t>(n - w_, to);
        // bases first .. last + w - 1, with three of context on each side
        // (0 beyond the sequence's ends)
        const std::int64_t lo = first - 3, hi = last + w_ - 1 + 3;
        const std::size_t count = static_cast<std::size_t>(hi - lo + 1) - 6;
        // scored in whole blocks of 16, so the buffer runs on past `hi`
        const std::size_t blocks = (count + 15) / 16 * 16, m = blocks + 6;
        if (bytes_.size() < m) bytes_.resize(m);
        unsigned char* b = bytes_.data();
        copy_bases(alt, lo, lo + static_cast<std::int64_t>(m), b);
        // run scores with the scanner's kernel (case folded as it loads),
        // then their running sums
        if (scores_.size() < blocks) scores_.resize(blocks);
        if (opt_.fold) {
            scan::detail::score_range<true>(b + 3, blocks, scores_.data());
        } else {
            scan::detail::score_range<false>(b + 3, blocks, scores_.data());
        }
        if (prefix_.size() < count + 1) prefix_.resize(count + 1);
        std::int64_t* q = prefix_.data();
        std::int64_t acc = 0;
        q[0] = 0;
        for (std::size_t k = 0; k < count; ++k) {
            acc += scores_[k];
            q[k + 1] = acc;
        }
        std::int64_t top = q[w_] - q[0], bottom = top;
        for (std::int64_t k = 1; k <= last - first; ++k) {
            const std::int64_t sum = q[k + w_] - q[k];
            top = std::max(top, sum);
            bottom = std::min(bottom, sum);
        }
        if (kept && (top >= opt_.bound || bottom <= -opt_.bound)) *kept = true;
        return top >= -bottom ? top : bottom;  // a tie of magnitude goes to the positive
    }

    // Bases [from, to) of the reference or the alternate sequence into out,
    // 0 for positions beyond its ends.
    void copy_bases(bool alt, std::int64_t from, std::int64_t to, unsigned char* out) const {
        const std::int64_t n = alt ? n_alt_ : n_;
        for (std::int64_t x = from; x < to;) {
            if (x < 0 || x >= n) {
                out[x - from] = 0;
                ++x;
                continue;
            }
            // the longest stretch from x that lies in one piece of the sequence
            const unsigned char* src;
            std::int64_t len;
            if (!alt || x < p_) {
                src = s_ + x;
                len = (alt ? p_ : n_) - x;
            } else if (x < p_ + alt_len_) {
                src = alt_ + (x - p_);
                len = p_ + alt_len_ - x;
            } else {
                src = s_ + (x - alt_len_ + ref_len_);
                len = n_alt_ - x;
            }
            len = std::min(len, to - x);
            std::memcpy(out + (x - from), src, static_cast<std::size_t>(len));
            x += len;
        }
    }

    const unsigned char* s_;
    std::int64_t n_;
    scan::Options opt_;
    std::int64_t w_;
    Spans regions_[2], spans_[2];
    scan::Scanner<std::uint64_t> scanner_;
    std::vector<unsigned char> buffer_, bytes_;
    std::vector<std::int8_t> scores_;
    std::vector<std::int64_t> prefix_;
    std::int64_t p_ = 0, ref_len_ = 0, alt_len_ = 0, n_alt_ = 0;
    bool ascii_ = true;
    const unsigned char* alt_ = nullptr;
};

}  // namespace variants
}  // namespace tarnwell

#endif  // TARNWELL_TARN_VARIANTS_H
