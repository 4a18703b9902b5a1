// Variant effects on plain C++ types: how one SNV or indel, applied alone to
// a reference sequence, changes its window scores and G4 regions. Nothing
// here rescans the whole sequence: each variant reads a neighbourhood.
//
// A variant's effect follows the G4s it touches, not region edges.
// Positions map between the sequences: bases before the allele stay, bases
// after it shift by len(alt) - len(ref), and a start (end) inside the allele
// goes to the other allele's first (last) base. Per strand, Rb is the
// reference regions over the ref allele, plus those over the mapped-back
// span of an alternate region over the alt allele; Ra is the alternate
// regions over the alt allele, plus those over the mapped span of a
// reference region over the ref allele. The strand is lost (only Ra empty),
// gained (only Rb empty), none (both), or else weakened, strengthened or
// unchanged as Ra's largest |max_sum| compares with Rb's; the variant takes
// the first of those labels (in that order) that either strand has.
//
// Windows a variant can change are those overlapping the bases whose run
// score can change, [pos - 3, pos + len(allele) + 2] (a run score depends on
// three bases on each side). Regions are those of the scanner (tarn_scan.h)
// with refinement. In the alternate sequence, only the fused region chain
// through the changed windows can differ from the reference's: it is found
// by widening the changed span [a, b] over every reference region (as fused
// window spans) that comes within w + 8 bases of it, and scanning that
// stretch with w + 10 bases to spare on each side.
//
// Why that is enough: the chain's kept windows start at a or later and end
// at b or earlier, and its refined region reaches at most 3 bases beyond
// (see tarn_scan.h), all read with their full context. Only the three bases
// at each end of the stretch lack theirs, so only windows holding them can
// come out wrong. Those start at a - w - 8 or earlier (b + 9 or later), more
// than w from any of the chain's windows, so they cannot fuse with it, and
// their refined regions end by a - 7 (start from b + 6), so they neither
// touch the chain's region nor reach the allele.
//
// Most variants need no scan at all. If none of a sequence's changed windows
// is kept, its kept windows all end before the allele's changed bases or
// start after them, at least w + 6 apart across the allele, so no region
// spans it; and a region reaches at most 2 bases beyond its last window and
// 3 before its first, which leaves the allele's own bases outside every
// region. Where the alt allele leaves every run score as it was, both
// sequences have the same regions.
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

// Intervals of one strand (regions, or fused window spans), sorted by start
// and disjoint (so sorted by end too), 0-based and inclusive.
class Intervals {
public:
    void add(const scan::Region& r) {
        start_.push_back(r.start);
        end_.push_back(r.end);
        max_sum_.push_back(r.max_sum);
    }
    std::size_t size() const { return start_.size(); }
    std::int64_t start(std::size_t i) const { return start_[i]; }
    std::int64_t end(std::size_t i) const { return end_[i]; }
    std::int64_t max_sum(std::size_t i) const { return max_sum_[i]; }
    // The first interval ending at or after x.
    std::size_t first_ending_at_or_after(std::int64_t x) const {
        return static_cast<std::size_t>(std::lower_bound(end_.begin(), end_.end(), x) - end_.begin());
    }

private:
    std::vector<std::int64_t> start_, end_, max_sum_;
};

// How a variant changes the G4s of one strand, or of the sequence: the
// first label either strand has, in this order, is the variant's effect.
enum Outcome { kLost = 0, kGained, kWeakened, kStrengthened, kUnchanged, kNone };

struct Effect {
    bool has_before = false, has_after = false;  // scores defined (sequence >= window)
    std::int64_t best_before = 0, best_after = 0;  // window sum of largest magnitude
    // The G4s involved, both strands, by start: those of the reference (in
    // its coordinates) and of the alternate sequence (in its own).
    std::vector<scan::Region> before, after;
    Outcome outcome = kNone;
};

// The larger in magnitude; on a tie of magnitude, the positive one.
inline std::int64_t larger(std::int64_t a, std::int64_t b) {
    const std::int64_t ma = a < 0 ? -a : a, mb = b < 0 ? -b : b;
    if (ma != mb) return ma > mb ? a : b;
    return a > b ? a : b;
}

namespace detail {

#ifdef TARNWELL_SCAN_SSE2
// The sum of sc[0, w) for w <= 8191: bytes biased to unsigned (x ^ 0x80 =
// x + 128), summed by psadbw.
inline int first_window_sum(const std::int8_t* sc, std::int64_t w) {
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i bytes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i acc = _mm_setzero_si128();
    for (std::int64_t k = 0; k < w; k += 16) {
        __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sc + k)), bias);
        if (w - k < 16) {
            x = _mm_and_si128(x, _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(w - k))));
        }
        acc = _mm_add_epi64(acc, _mm_sad_epu8(x, _mm_setzero_si128()));
    }
    return _mm_cvtsi128_si32(_mm_add_epi64(acc, _mm_unpackhi_epi64(acc, acc))) - 128 * static_cast<int>(w);
}

// window_extremes() for w <= 31, from S(0) = s0 and `steps` later windows:
// sums of at most 124 in magnitude fit a byte, 16 at a time, kept biased by
// 128 so that unsigned byte order is the order of sums.
inline void window_extremes_8(const std::int8_t* sc, std::size_t steps, std::int64_t w, int s0, std::int64_t* top,
                              std::int64_t* bottom) {
    const __m128i bytes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i first = _mm_set1_epi8(static_cast<char>(s0 + 128));
    __m128i hi = first, lo = first, carry = first;
    for (std::size_t j = 0; j < steps; j += 16) {
        __m128i x = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sc + j + w)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(sc + j)));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi8(x, carry);
        carry = _mm_unpackhi_epi8(x, x);  // byte 15 to every byte
        carry = _mm_shufflehi_epi16(carry, 0xFF);
        carry = _mm_unpackhi_epi64(carry, carry);
        if (steps - j < 16) {  // lanes past the last window count as the first
            const __m128i m = _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(steps - j)));
            x = _mm_or_si128(_mm_and_si128(m, x), _mm_andnot_si128(m, first));
        }
        hi = _mm_max_epu8(hi, x);
        lo = _mm_min_epu8(lo, x);
    }
    hi = _mm_max_epu8(hi, _mm_shuffle_epi32(hi, 0x4E));
    hi = _mm_max_epu8(hi, _mm_shuffle_epi32(hi, 0xB1));
    hi = _mm_max_epu8(hi, _mm_shufflelo_epi16(hi, 0xB1));
    hi = _mm_max_epu8(hi, _mm_srli_epi16(hi, 8));
    lo = _mm_min_epu8(lo, _mm_shuffle_epi32(lo, 0x4E));
    lo = _mm_min_epu8(lo, _mm_shuffle_epi32(lo, 0xB1));
    lo = _mm_min_epu8(lo, _mm_shufflelo_epi16(lo, 0xB1));
    lo = _mm_min_epu8(lo, _mm_srli_epi16(lo, 8));
    *top = (_mm_cvtsi128_si32(hi) & 0xFF) - 128;
    *bottom = (_mm_cvtsi128_si32(lo) & 0xFF) - 128;
}

// window_extremes() for 31 < w <= 8191: the same in 16-bit lanes, 8 at a
// time.
inline void window_extremes_16(const std::int8_t* sc, std::size_t steps, std::int64_t w, int s0,
                               std::int64_t* top, std::int64_t* bottom) {
    const __m128i first = _mm_set1_epi16(static_cast<short>(s0));
    __m128i hi = first, lo = first, carry = first;
    const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    for (std::size_t j = 0; j < steps; j += 8) {
        const __m128i d8 = _mm_sub_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc + j + w)),
                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc + j)));
        __m128i x = _mm_unpacklo_epi8(d8, _mm_cmpgt_epi8(_mm_setzero_si128(), d8));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi16(x, carry);
        carry = _mm_shufflehi_epi16(x, 0xFF);
        carry = _mm_unpackhi_epi64(carry, carry);
        if (steps - j < 8) {  // lanes past the last window count as the first
            const __m128i m = _mm_cmplt_epi16(lanes, _mm_set1_epi16(static_cast<short>(steps - j)));
            x = _mm_or_si128(_mm_and_si128(m, x), _mm_andnot_si128(m, first));
        }
        hi = _mm_max_epi16(hi, x);
        lo = _mm_min_epi16(lo, x);
    }
    hi = _mm_max_epi16(hi, _mm_shuffle_epi32(hi, 0x4E));
    hi = _mm_max_epi16(hi, _mm_shuffle_epi32(hi, 0xB1));
    hi = _mm_max_epi16(hi, _mm_shufflelo_epi16(hi, 0xB1));
    lo = _mm_min_epi16(lo, _mm_shuffle_epi32(lo, 0x4E));
    lo = _mm_min_epi16(lo, _mm_shuffle_epi32(lo, 0xB1));
    lo = _mm_min_epi16(lo, _mm_shufflelo_epi16(lo, 0xB1));
    *top = static_cast<std::int16_t>(_mm_cvtsi128_si32(hi) & 0xFFFF);
    *bottom = static_cast<std::int16_t>(_mm_cvtsi128_si32(lo) & 0xFFFF);
}
#endif

// window_extremes() in plain 64-bit sums, for any w.
inline void window_extremes_64(const std::int8_t* sc, std::size_t nw, std::int64_t w, std::int64_t* top,
                               std::int64_t* bottom) {
    const std::size_t count = nw + static_cast<std::size_t>(w) - 1;
    std::int64_t sum = 0;
    for (std::int64_t k = 0; k < w; ++k) sum += sc[k];
    std::int64_t hi = sum, lo = sum;
    for (std::size_t k = static_cast<std::size_t>(w); k < count; ++k) {
        sum += sc[k] - sc[k - static_cast<std::size_t>(w)];
        hi = std::max(hi, sum);
        lo = std::min(lo, sum);
    }
    *top = hi;
    *bottom = lo;
}

// The largest and smallest sum of w consecutive scores among the windows
// starting at sc[0], ..., sc[nw - 1] (nw >= 1). sc holds nw + w - 1 scores
// and is readable (any values) 32 scores beyond.
//
// S(k + 1) = S(k) + sc[k + w] - sc[k]: with vector code the sums are S(0)
// plus running sums of those differences in lanes of 8 or 16 bits, which
// wrap; a window sum, at most 4w in magnitude, still comes out exact while
// it fits the lane.
inline void window_extremes(const std::int8_t* sc, std::size_t nw, std::int64_t w, std::int64_t* top,
                            std::int64_t* bottom) {
#ifdef TARNWELL_SCAN_SSE2
    if (w <= 8191) {
        const int s0 = first_window_sum(sc, w);
        const std::size_t steps = nw - 1;  // differences, one per later window
        if (w <= 31) {
            window_extremes_8(sc, steps, w, s0, top, bottom);
        } else {
            window_extremes_16(sc, steps, w, s0, top, bottom);
        }
        return;
    }
#endif
    window_extremes_64(sc, nw, w, top, bottom);
}

}  // namespace detail

template <typename Prefix>
class Analyser {
public:
    // s: the reference, n bytes. Its one full scan, in the constructor,
    // gives the refined regions and the fused window spans of each strand.
    Analyser(const unsigned char* s, std::int64_t n, const scan::Options& o)
        : s_(s), n_(n), opt_(o), w_(o.window), scanner_(hit_options(o)) {
        scan::Options whole = hit_options(o);
        whole.spans = true;
        scan::Scanner<Prefix> reference(whole);
        reference.feed(s, static_cast<std::size_t>(n));
        reference.finish();
        ascii_ = reference.ascii();
        for (const scan::Region& r : reference.regions()) regions_[r.strand > 0 ? 0 : 1].add(r);
        for (int k = 0; k < 2; ++k) {
            for (const scan::Region& r : reference.spans(k)) spans_[k].add(r);
        }
    }

    // Whether the reference is plain ASCII.
    bool ascii() const { return ascii_; }

    // The variant replacing ref_len bases at p (0-based) by alt, into e
    // (whose vectors are reused from one variant to the next).
    void analyse(std::int64_t p, std::int64_t ref_len, const unsigned char* alt, std::int64_t alt_len, Effect& e) {
        start_variant(p, ref_len, alt, alt_len, e);
        bool kept_before = false, kept_after = false;
        const bool same = changed_windows_scored(e, &kept_before, &kept_after);
        // With none of its changed windows kept, a sequence has no region
        // over the allele (see the top of this file), so neither has G4s
        // the variant touches.
        if (!kept_before && !kept_after) return;
        if (same) {
            same_regions(e);
            return;
        }
        rescan_near_allele();
        outcomes(e);
        sort_by_start(e.before);
        sort_by_start(e.after);
    }

private:
    void start_variant(std::int64_t p, std::int64_t ref_len, const unsigned char* alt, std::int64_t alt_len,
                       Effect& e) {
        e.has_before = e.has_after = false;
        e.best_before = e.best_after = 0;
        e.before.clear();
        e.after.clear();
        e.outcome = kNone;
        p_ = p;
        ref_len_ = ref_len;
        alt_ = alt;
        alt_len_ = alt_len;
        n_alt_ = n_ - ref_len + alt_len;
    }

    // The changed windows of each sequence scored, their best sums into e
    // and whether any is kept. The alternate sequence's run scores are the
    // reference's but for bases within three of the alt allele, so only
    // those are scored again. Returns whether they equal the reference's
    // (same length, same scores), in which case so does everything else.
    bool changed_windows_scored(Effect& e, bool* kept_before, bool* kept_after) {
        const std::int64_t p = p_, ref_len = ref_len_, alt_len = alt_len_;
        const std::int64_t delta = alt_len - ref_len;
        bool same = false;
        if (n_ >= w_) {
            e.has_before = true;
            const Windows wb = changed_windows(n_, p - 3, p + ref_len + 2);
            ref_scores_.resize(std::max(ref_scores_.size(), wb.count + 32));
            score_bases(false, wb.first, wb.count, ref_scores_.data());
            e.best_before = best_of(ref_scores_.data(), wb, kept_before);
        }
        if (n_alt_ >= w_) {
            e.has_after = true;
            const Windows wa = changed_windows(n_alt_, p - 3, p + alt_len + 2);
            alt_scores_.resize(std::max(alt_scores_.size(), wa.count + 32));
            std::int8_t* sa = alt_scores_.data();
            if (n_ >= w_) {
                // wa.first is the reference windows' first too; bases from
                // `to` on sit delta bases further on in the alternate sequence
                const std::int64_t end = wa.first + static_cast<std::int64_t>(wa.count);
                const std::int64_t from = std::min(std::max(wa.first, p - 3), end);
                const std::int64_t to = std::min(p + alt_len + 3, end);
                const std::int8_t* sb = ref_scores_.data();
                const std::size_t head = static_cast<std::size_t>(from - wa.first);
                const std::size_t changed = static_cast<std::size_t>(to - from);
                score_bases(true, from, changed, sa + head);
                same = delta == 0;
                for (std::size_t k = head; same && k < head + changed; ++k) same = sa[k] == sb[k];
                if (!same) {
                    std::memcpy(sa, sb, head);
                    std::memcpy(sa + head + changed, sb + head + changed - delta,
                                static_cast<std::size_t>(end - to));
                }
            } else {
                score_bases(true, wa.first, wa.count, sa);
            }
            if (same) {
                e.best_after = e.best_before;
                *kept_after = *kept_before;
            } else {
                e.best_after = best_of(sa, wa, kept_after);
            }
        }
        return same;
    }

    // The same run scores give the same regions: those over the allele,
    // unchanged.
    void same_regions(Effect& e) {
        const std::int64_t p = p_, ref_len = ref_len_;
        for (int k = 0; k < 2; ++k) {
            const Intervals& r = regions_[k];
            const Range b = overlapping(r, p, p + ref_len - 1);
            for (std::size_t i = b.first; i < b.last; ++i) e.before.push_back(region_at(r, i, k));
        }
        sort_by_start(e.before);
        e.after = e.before;
        e.outcome = e.before.empty() ? kNone : kUnchanged;
    }

    // The alternate sequence's regions near the allele, into near_: the
    // chain through the changed windows, rescanned. Those overlapping
    // [a - 6, b + 5] are the alternate sequence's own there (the top of
    // this file), and they are all it has there.
    void rescan_near_allele() {
        const std::int64_t p = p_, alt_len = alt_len_;
        const std::int64_t margin = w_ + 8;
        std::int64_t a = std::max<std::int64_t>(0, p - 3 - w_ + 1);
        std::int64_t b = std::min<std::int64_t>(n_alt_ - 1, p + alt_len + 2 + w_ - 1);
        for (bool grew = true; grew;) {
            grew = false;
            for (int k = 0; k < 2; ++k) {
                const Intervals& sp = spans_[k];
                // spans (in alternate coordinates) meeting [a - margin, b + margin]
                std::size_t i = first_ending_at_or_after(sp, a - margin);
                for (; i < sp.size(); ++i) {
                    const std::int64_t s0 = to_alt(sp.start(i), false);
                    if (s0 > b + margin) break;
                    const std::int64_t e0 = to_alt(sp.end(i), true);
                    if (s0 < a) { a = s0; grew = true; }
                    if (e0 > b) { b = e0; grew = true; }
                }
            }
        }
        const std::int64_t lo = std::max<std::int64_t>(0, a - w_ - 10);
        const std::int64_t hi = std::min<std::int64_t>(n_alt_, b + w_ + 11);
        buffer_.resize(static_cast<std::size_t>(hi - lo));
        copy_bases(true, lo, hi, buffer_.data());
        scanner_.reset();
        scanner_.feed(buffer_.data(), buffer_.size());
        scanner_.finish();
        near_[0].clear();
        near_[1].clear();
        for (scan::Region r : scanner_.regions()) {
            r.start += lo;
            r.end += lo;
            if (r.end >= a - 6 && r.start <= b + 5) near_[r.strand > 0 ? 0 : 1].push_back(r);
        }
    }

    // The variant's outcome, the first of both strands' in the order of
    // Outcome, with the regions of Rb and Ra into e.
    void outcomes(Effect& e) {
        for (int k = 0; k < 2; ++k) e.outcome = std::min(e.outcome, strand_outcome(k, e));
    }

    // Strand k: Rb, the reference regions over the ref allele and over the
    // mapped-back span of each alternate region over the alt allele; Ra,
    // the alternate regions over the alt allele and over the mapped span of
    // each reference region over the ref allele. Every such span overlaps
    // the allele on its side, so each set is the regions overlapping one
    // interval. The outcome compares the largest |max_sum| of each.
    Outcome strand_outcome(int k, Effect& e) {
        const std::int64_t p = p_, ref_len = ref_len_, alt_len = alt_len_;
        const Intervals& r = regions_[k];
        const std::vector<scan::Region>& alt_regions = near_[k];
        const Range b1 = overlapping(r, p, p + ref_len - 1);
        std::int64_t from = p, to = p + alt_len - 1;  // in the alternate sequence
        for (std::size_t i = b1.first; i < b1.last; ++i) {
            from = std::min(from, to_alt(r.start(i), false));
            to = std::max(to, to_alt(r.end(i), true));
        }
        std::int64_t ref_from = p, ref_to = p + ref_len - 1;
        std::int64_t top_after = -1, top_before = -1;  // largest |max_sum|
        for (const scan::Region& x : alt_regions) {
            if (x.end >= p && x.start <= p + alt_len - 1) {
                ref_from = std::min(ref_from, to_ref(x.start, false));
                ref_to = std::max(ref_to, to_ref(x.end, true));
            }
            if (x.end >= from && x.start <= to) {
                e.after.push_back(x);
                top_after = std::max(top_after, x.max_sum < 0 ? -x.max_sum : x.max_sum);
            }
        }
        const Range rb = overlapping(r, ref_from, ref_to);
        for (std::size_t i = rb.first; i < rb.last; ++i) {
            e.before.push_back(region_at(r, i, k));
            top_before = std::max(top_before, r.max_sum(i) < 0 ? -r.max_sum(i) : r.max_sum(i));
        }
        if (top_before < 0) return top_after < 0 ? kNone : kGained;
        if (top_after < 0) return kLost;
        return top_after < top_before ? kWeakened : top_after > top_before ? kStrengthened : kUnchanged;
    }

    static scan::Options hit_options(scan::Options o) {
        o.refine = true;
        o.hits = true;
        return o;
    }

    // A reference position in alternate coordinates, and back: bases
    // before the allele stay, those after it shift by the length change,
    // and a start (end) inside the allele goes to the other allele's first
    // (last) base.
    std::int64_t to_alt(std::int64_t x, bool end) const {
        if (x < p_) return x;
        if (x >= p_ + ref_len_) return x + alt_len_ - ref_len_;
        return end ? p_ + alt_len_ - 1 : p_;
    }
    std::int64_t to_ref(std::int64_t x, bool end) const {
        if (x < p_) return x;
        if (x >= p_ + alt_len_) return x - alt_len_ + ref_len_;
        return end ? p_ + ref_len_ - 1 : p_;
    }

    // The regions of r overlapping [from, to]: indexes first to last - 1.
    struct Range {
        std::size_t first, last;
    };
    static Range overlapping(const Intervals& r, std::int64_t from, std::int64_t to) {
        Range x;
        x.first = x.last = r.first_ending_at_or_after(from);
        while (x.last < r.size() && r.start(x.last) <= to) ++x.last;
        return x;
    }

    static scan::Region region_at(const Intervals& r, std::size_t i, int k) {
        scan::Region x;
        x.start = r.start(i);
        x.end = r.end(i);
        x.strand = k == 0 ? 1 : -1;
        x.sum = 0;
        x.max_sum = r.max_sum(i);
        return x;
    }

    static void sort_by_start(std::vector<scan::Region>& v) {
        if (v.size() < 2) return;
        std::sort(v.begin(), v.end(), [](const scan::Region& x, const scan::Region& y) {
            return x.start != y.start ? x.start < y.start : x.strand > y.strand;
        });
    }

    // the first span whose end, in alternate coordinates, is at or after x
    std::size_t first_ending_at_or_after(const Intervals& sp, std::int64_t x) const {
        std::size_t lo = 0, hi = sp.size();
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (to_alt(sp.end(mid), true) < x) lo = mid + 1; else hi = mid;
        }
        return lo;
    }

    // Windows of a sequence of n >= w bases that overlap bases [from, to]:
    // the first, how many, and the bases they cover.
    struct Windows {
        std::int64_t first;
        std::size_t windows, count;
    };
    Windows changed_windows(std::int64_t n, std::int64_t from, std::int64_t to) const {
        Windows c;
        c.first = std::max<std::int64_t>(0, from - w_ + 1);
        c.windows = static_cast<std::size_t>(std::min<std::int64_t>(n - w_, to) - c.first + 1);
        c.count = c.windows + static_cast<std::size_t>(w_) - 1;
        return c;
    }

    // Run scores of bases [lo, lo + count) of the reference (alt = false)
    // or the alternate sequence into out, scored in whole blocks of 16 (so
    // out must hold count + 15 scores); bases beyond the sequence's ends
    // count as 0.
    void score_bases(bool alt, std::int64_t lo, std::size_t count, std::int8_t* out) {
        if (count == 0) return;
        const std::size_t blocks = (count + 15) / 16 * 16;
        const std::int64_t from = lo - 3, to = lo + static_cast<std::int64_t>(blocks) + 3;
        const unsigned char* b;
        if (!alt && from >= 0 && to <= n_) {
            b = s_ + from;  // read in place
        } else if (alt && blocks == 16 && lo == p_ - 3 && alt_len_ <= 10 && p_ >= 6 && p_ + ref_len_ + 16 <= n_) {
            // the bases around a short alt allele, well inside the sequence:
            // 6 before it, the allele, then the reference after the ref allele
            if (bytes_.size() < 32) bytes_.resize(32);
            unsigned char* near = bytes_.data();
            std::memcpy(near, s_ + p_ - 6, 8);
            for (std::int64_t k = 0; k < alt_len_; ++k) near[6 + k] = alt_[k];
            std::memcpy(near + 6 + alt_len_, s_ + p_ + ref_len_, 16);
            b = near;
        } else {
            if (bytes_.size() < blocks + 6) bytes_.resize(blocks + 6);
            copy_bases(alt, from, to, bytes_.data());
            b = bytes_.data();
        }
        if (opt_.fold) {
            scan::detail::score_range<true>(b + 3, blocks, out);
        } else {
            scan::detail::score_range<false>(b + 3, blocks, out);
        }
    }

    // The window sum of largest magnitude (ties: positive) among windows c
    // of the scores sc (from c.first on); `kept` tells whether any of them
    // is kept.
    std::int64_t best_of(const std::int8_t* sc, const Windows& c, bool* kept) {
        std::int64_t top, bottom;
        detail::window_extremes(sc, c.windows, w_, &top, &bottom);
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
    Intervals regions_[2], spans_[2];
    scan::Scanner<Prefix> scanner_;
    std::vector<unsigned char> buffer_, bytes_;
    std::vector<std::int8_t> ref_scores_, alt_scores_;
    std::vector<scan::Region> near_[2];  // the alternate regions near the allele, per strand
    std::int64_t p_ = 0, ref_len_ = 0, alt_len_ = 0, n_alt_ = 0;
    bool ascii_ = true;
    const unsigned char* alt_ = nullptr;
};

}  // namespace variants
}  // namespace tarnwell

#endif  // TARNWELL_TARN_VARIANTS_H
