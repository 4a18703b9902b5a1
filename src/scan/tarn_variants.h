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
// unchanged as Ra's largest |max_sum| compares with Rb's, and where those
// are equal, as the bases Ra covers compare with Rb's, then their total
// run scores in magnitude (so "unchanged" is the same G4s, as strong); the
// variant takes the first of those labels (in that order) that either
// strand has.
//
// Windows a variant can change are those overlapping the bases whose run
// score can change, [pos - 3, pos + len(allele) + 2] (a run score depends on
// three bases on each side): windows c1 to c2 in either sequence. Regions
// are those of the scanner (tarn_scan.h): chains of kept windows of one
// sign, each within w of the one before, refined, and refined regions that
// touch fused again. The alternate sequence's regions are rebuilt from the
// reference's chains without scanning what the change cannot reach, so a
// variant costs the same inside a region of a million bases as in a short
// one:
//
// - Its window sums are computed over J = [c1 - W, c2 + W] (W = w + 8),
//   where its kept windows are found and chained afresh. Before J and after
//   it the kept windows are the reference's (shifted by the length change
//   after it), and so are the chains that lie wholly outside J, with their
//   refined ends (refinement reads at most w + 4 bases beyond a chain's
//   windows, short of the changed bases).
// - A reference chain crossing an edge of J always continues into J's first
//   (last) kept window: it holds a kept window within w of the edge, inside
//   J but outside the changed windows. Its part outside J keeps its refined
//   end there, and its largest sum comes from the reference's window sums
//   over that part (kept per block of windows, so a long part costs little).
//   No other outside chain can be within w of J's kept windows: a window W
//   or more from the changed ones is unchanged, so such a chain would
//   already cross the edge in the reference.
// - The refined regions then fuse as the scanner fuses them, starting at the
//   first chain of the reference's fused group before J (groups before that
//   are the reference's and end before anything the variant touches) and
//   going on until past J a chain starts a new group after every region the
//   variant touches.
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
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tarnwell {
namespace variants {

// Regions of one strand, sorted by start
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
    bool has_before = false, has_after = false;    // scores defined (sequence >= window)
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

#ifdef TARNWELL_SSE2
// The first `count` (at most 16) signed bytes of x, biased to unsigned
// (x ^ 0x80 = x + 128) and summed by psadbw into the two halves of acc.
inline __m128i add_biased_bytes(__m128i acc, __m128i x, std::int64_t count) {
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    x = _mm_xor_si128(x, _mm_set1_epi8(static_cast<char>(0x80)));
    if (count < 16) x = _mm_and_si128(x, _mm_cmplt_epi8(lanes, _mm_set1_epi8(static_cast<char>(count))));
    return _mm_add_epi64(acc, _mm_sad_epu8(x, _mm_setzero_si128()));
}

// The sum of w bytes so added, unbiased.
inline int biased_total(__m128i acc, std::int64_t w) {
    return _mm_cvtsi128_si32(_mm_add_epi64(acc, _mm_unpackhi_epi64(acc, acc))) - 128 * static_cast<int>(w);
}

// The sum of sc[0, w) for w <= 8191.
inline int first_window_sum(const std::int8_t* sc, std::int64_t w) {
    __m128i acc = _mm_setzero_si128();
    for (std::int64_t k = 0; k < w; k += 16) {
        acc = add_biased_bytes(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sc + k)), w - k);
    }
    return biased_total(acc, w);
}

// The largest byte of hi and the smallest of lo, sums biased by 128 (see
// fold_extremes()), as the sums they stand for.
inline void byte_extremes(__m128i hi, __m128i lo, std::int64_t* top, std::int64_t* bottom) {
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

inline bool equal16(__m128i a, __m128i b) { return _mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) == 0xFFFF; }

// The sum of the first w <= 31 run scores of x[0] and x[1] (x[1] is read
// only for w > 16).
inline int first_sum(const __m128i* x, std::int64_t w) {
    __m128i acc = add_biased_bytes(_mm_setzero_si128(), x[0], w);
    if (w > 16) acc = add_biased_bytes(acc, x[1], w - 16);
    return biased_total(acc, w);
}

// The sums x (bytes, of which the first `valid` count) into the running
// maxima hi and minima lo, kept biased by 128 so that unsigned byte order
// is the order of sums.
inline void fold_extremes(__m128i x, std::int64_t valid, __m128i& hi, __m128i& lo) {
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i m = _mm_cmplt_epi8(lanes, _mm_set1_epi8(static_cast<char>(std::min<std::int64_t>(16, valid))));
    const __m128i xb = _mm_xor_si128(x, _mm_set1_epi8(static_cast<char>(0x80)));
    hi = _mm_max_epu8(hi, _mm_and_si128(xb, m));
    lo = _mm_min_epu8(lo, _mm_or_si128(xb, _mm_andnot_si128(m, _mm_cmpeq_epi8(lanes, lanes))));
}

// The running sums of the 16 byte steps d, on from carry (the sum so far
// in every byte), which becomes the last of them. Bytes wrap, but a sum
// that fits one comes out exact.
inline __m128i running_sums16(__m128i d, __m128i& carry) {
    d = _mm_add_epi8(d, _mm_slli_si128(d, 1));
    d = _mm_add_epi8(d, _mm_slli_si128(d, 2));
    d = _mm_add_epi8(d, _mm_slli_si128(d, 4));
    d = _mm_add_epi8(d, _mm_slli_si128(d, 8));
    d = _mm_add_epi8(d, carry);
    carry = _mm_unpackhi_epi8(d, d);  // byte 15 to every byte
    carry = _mm_shufflehi_epi16(carry, 0xFF);
    carry = _mm_unpackhi_epi64(carry, carry);
    return d;
}

// The extremes of s0 and the sums after each of `steps` steps, 16 at a
// time: step j adds entering[j / 16] and takes away leaving[j / 16] (lane
// j % 16); the sums are at most 124 in magnitude.
inline void step_extremes(const __m128i* leaving, const __m128i* entering, std::int64_t nu, std::int64_t steps, int s0,
                          std::int64_t* top, std::int64_t* bottom) {
    __m128i carry = _mm_set1_epi8(static_cast<char>(s0));
    __m128i hi = _mm_xor_si128(carry, _mm_set1_epi8(static_cast<char>(0x80))), lo = hi;
    for (std::int64_t u = 0; u < nu; ++u) {
        fold_extremes(running_sums16(_mm_sub_epi8(entering[u], leaving[u]), carry), steps - 16 * u, hi, lo);
    }
    byte_extremes(hi, lo, top, bottom);
}

// window_extremes() for w <= 31, from S(0) = s0 and `steps` later windows:
// sums of at most 124 in magnitude fit a byte, 16 at a time.
inline void window_extremes_8(const std::int8_t* sc, std::size_t steps, std::int64_t w, int s0, std::int64_t* top,
                              std::int64_t* bottom) {
    __m128i carry = _mm_set1_epi8(static_cast<char>(s0));
    __m128i hi = _mm_xor_si128(carry, _mm_set1_epi8(static_cast<char>(0x80))), lo = hi;
    for (std::size_t j = 0; j < steps; j += 16) {
        const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sc + j + w)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(sc + j)));
        fold_extremes(running_sums16(d, carry), static_cast<std::int64_t>(steps - j), hi, lo);
    }
    byte_extremes(hi, lo, top, bottom);
}

// window_extremes() for 31 < w <= 8191: the same in 16-bit lanes, 8 at a
// time.
inline void window_extremes_16(const std::int8_t* sc, std::size_t steps, std::int64_t w, int s0, std::int64_t* top,
                               std::int64_t* bottom) {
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
#ifdef TARNWELL_SSE2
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

// What the reference's one full scan gives the analysis: its refined
// regions and the fused window spans (chains) of each strand. Read-only
// once made, so analysers on several threads share one.
struct Reference {
    Intervals regions[2];
    std::vector<scan::Chain> chains[2];
    std::int64_t bound = 1;  // the scanner's bound, clamped as it clamps it
    bool ascii = true;       // whether the reference is plain ASCII
};

// The reference's scan with the analysis's options o, made as its bytes
// come (in pieces, as a FASTA reader gives them, or all at once).
class ReferenceScan {
public:
    virtual ~ReferenceScan() {}
    virtual void feed(const unsigned char* s, std::size_t n) = 0;
    // The scan of all bytes fed, into *out.
    virtual void finish(Reference* out) = 0;
};

template <typename Prefix>
class ReferenceScanOf : public ReferenceScan {
public:
    explicit ReferenceScanOf(const scan::Options& o) : o_(o), scanner_(whole(o)) {}
    void feed(const unsigned char* s, std::size_t n) { scanner_.feed(s, n); }
    void finish(Reference* out) {
        scanner_.finish();
        out->ascii = scanner_.ascii();
        for (const scan::Region& r : scanner_.regions()) out->regions[r.strand > 0 ? 0 : 1].add(r);
        for (int k = 0; k < 2; ++k) out->chains[k] = scanner_.chains(k);
        out->bound = std::max<std::int64_t>(1, std::min<std::int64_t>(o_.bound, 4 * o_.window + 1));
    }

private:
    static scan::Options whole(scan::Options o) {
        o.refine = true;
        o.hits = true;
        o.chains = true;
        return o;
    }
    scan::Options o_;
    scan::Scanner<Prefix> scanner_;
};

inline std::unique_ptr<ReferenceScan> make_reference_scan(const scan::Options& o) {
    return scan::with_prefix(o.window, [&](auto p) -> std::unique_ptr<ReferenceScan> {
        return std::unique_ptr<ReferenceScan>(new ReferenceScanOf<decltype(p)>(o));
    });
}

// The scan of the reference s (n bytes) into *out.
template <typename Prefix>
void scan_reference(const unsigned char* s, std::int64_t n, const scan::Options& o, Reference* out) {
    ReferenceScanOf<Prefix> reference(o);
    reference.feed(s, static_cast<std::size_t>(n));
    reference.finish(out);
}

// One thread's analysis of variants of one reference: its scratch space and
// caches, and the shared scan (ref), which quick() does not read, so that
// quick() may run before the scan is made or while it is.
template <typename Prefix>
class Analyser {
public:
    // s: the reference, n bytes, scanned with options o into *ref.
    Analyser(const unsigned char* s, std::int64_t n, const scan::Options& o, const Reference* ref)
        : s_(s), n_(n), opt_(o), w_(o.window), ref_(ref) {}

    // The variant replacing ref_len bases at p (0-based) by alt, into e
    // (whose vectors are reused from one variant to the next), for most
    // variants: a short substitution or indel with no kept window near it,
    // read from the reference's bytes alone. True with e filled in, or false (e
    // cleared) when the variant needs analyse_near().
    bool quick(std::int64_t p, std::int64_t ref_len, const unsigned char* alt, std::int64_t alt_len, Effect& e) {
        start_variant(p, ref_len, alt, alt_len, e);
#ifdef TARNWELL_SSE2
        if (ref_len <= kShortAllele && alt_len <= kShortAllele && w_ <= 31) {
            return opt_.fold ? short_unkept<true>(e) : short_unkept<false>(e);
        }
#endif
        return false;
    }

    // The same for a variant quick() refused, once the scan is made.
    void analyse_near(std::int64_t p, std::int64_t ref_len, const unsigned char* alt, std::int64_t alt_len, Effect& e) {
        start_variant(p, ref_len, alt, alt_len, e);
        near_allele(e);
    }

private:
    // The analysis from the changed windows on, after start_variant().
    void near_allele(Effect& e) {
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
        alternate_regions_near_allele();
        outcomes(e);
        sort_by_start(e.before);
        sort_by_start(e.after);
    }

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

#ifdef TARNWELL_SSE2
    // changed_windows_scored() for a short variant (ref and alt of at most
    // kShortAllele bases) with w <= 31, well inside the reference, in vector
    // registers straight from the reference's bytes. Window t + 1's sum is
    // window t's plus the score of the base entering it less that of the
    // base leaving it, so the changed windows' sums are the first one's plus
    // running sums of 16 such steps at a time (in bytes, which wrap: a sum,
    // at most 4w = 124 in magnitude, comes out exact). A substitution's
    // alternate sequence takes the same steps but where its run scores
    // differ (bases p - 3 to p + L + 2); an indel's are scored from a copy
    // of the alternate bases around the allele. Returns true, with e filled
    // in, when it applies and no changed window is kept in either sequence
    // (so the variant touches no G4); false leaves e as start_variant()
    // made it.
    template <bool Fold>
    bool short_unkept(Effect& e) {
        const std::int64_t w = w_, L = ref_len_, La = alt_len_, p = p_;
        const std::int64_t c = p - w - 2;      // the first changed window
        const std::int64_t steps = w + L + 4;  // from one changed window to the next
        const std::int64_t nu = (steps + 15) / 16;
        // the reads below stay inside the reference: up to base c + w + 16nu
        // + 2 here, and kAltBytes alternate bases from c - 3 for an indel
        if (c < 3 || c + w + 16 * nu + 3 > n_ || p + L + kAltBytes > n_) return false;
        // leaving[u]: the scores of bases c + 16u on, which leave windows;
        // entering[u]: those of the bases w further on, which enter them
        __m128i leaving[3], entering[3], alt_leaving[3], alt_entering[3];
        for (std::int64_t u = 0; u < nu; ++u) {
            const std::int64_t q = c + 16 * u;
            leaving[u] = scan::detail::score16_at<Fold>(s_ + q);
            entering[u] = scan::detail::score16_at<Fold>(s_ + q + w);
        }
        const std::int64_t bound = opt_.bound;
        std::int64_t top_b, bottom_b, top_a, bottom_a;
        detail::step_extremes(leaving, entering, nu, steps, detail::first_sum(leaving, w), &top_b, &bottom_b);
        if (top_b >= bound || bottom_b <= -bound) return false;
        if (La == L) {
            bool same = true;
            for (std::int64_t u = 0; u < nu; ++u) {
                const std::int64_t q = c + 16 * u;
                alt_leaving[u] = leaving[u];
                alt_entering[u] = entering[u];
                // bases c + w - 1 = p - 3 to p + L + 2 can score differently:
                // some of the leaving ones, and the first entering ones
                if (q + 15 >= p - 3 && q <= p + L + 2) {
                    alt_leaving[u] = substituted_scores16<Fold>(q);
                    same = same && detail::equal16(alt_leaving[u], leaving[u]);
                }
            }
            alt_entering[0] = substituted_scores16<Fold>(c + w);
            same = same && detail::equal16(alt_entering[0], entering[0]);
            if (same) {
                top_a = top_b;
                bottom_a = bottom_b;
            } else {
                detail::step_extremes(alt_leaving, alt_entering, nu, steps, detail::first_sum(alt_leaving, w), &top_a,
                                      &bottom_a);
            }
        } else {
            // the alternate bases from c - 3 on: the reference's up to the
            // allele, the alt allele, then the reference after the ref allele
            unsigned char b[kAltBytes];
            const std::int64_t head = p - (c - 3);
            std::memcpy(b, s_ + c - 3, static_cast<std::size_t>(head));
            std::memcpy(b + head, alt_, static_cast<std::size_t>(La));
            std::memcpy(b + head + La, s_ + p + L, static_cast<std::size_t>(kAltBytes - head - La));
            const std::int64_t alt_steps = w + La + 4;
            const std::int64_t alt_nu = (alt_steps + 15) / 16;
            for (std::int64_t u = 0; u < alt_nu; ++u) {
                alt_leaving[u] = scan::detail::score16_at<Fold>(b + 3 + 16 * u);
                alt_entering[u] = scan::detail::score16_at<Fold>(b + 3 + 16 * u + w);
            }
            detail::step_extremes(alt_leaving, alt_entering, alt_nu, alt_steps, detail::first_sum(alt_leaving, w),
                                  &top_a, &bottom_a);
        }
        if (top_a >= bound || bottom_a <= -bound) return false;
        e.has_before = e.has_after = true;
        e.best_before = top_b >= -bottom_b ? top_b : bottom_b;  // a tie of magnitude goes to the positive
        e.best_after = top_a >= -bottom_a ? top_a : bottom_a;
        return true;
    }

    // The alternate sequence's run scores of bases q to q + 15 for a
    // substitution: score16_at()'s bytes with the alt allele blended in.
    template <bool Fold>
    __m128i substituted_scores16(std::int64_t q) const {
        const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        using scan::detail::load16;
        const unsigned char* b = s_ + q;
        __m128i x0 = load16(b - 3), x1 = load16(b - 2), x2 = load16(b - 1), x3 = load16(b), x4 = load16(b + 1),
                x5 = load16(b + 2), x6 = load16(b + 3);
        for (std::int64_t i = 0; i < ref_len_; ++i) {
            // lane j of x<k> holds base q + j + k - 3, so base p + i where
            // p + i - q - j (`where`) equals k - 3
            const __m128i where = _mm_sub_epi8(_mm_set1_epi8(static_cast<char>(p_ + i - q)), lanes);
            const __m128i base = _mm_set1_epi8(static_cast<char>(alt_[i]));
            auto put = [&](__m128i& x, int shift) {
                const __m128i m = _mm_cmpeq_epi8(where, _mm_set1_epi8(static_cast<char>(shift)));
                x = _mm_or_si128(_mm_and_si128(m, base), _mm_andnot_si128(m, x));
            };
            put(x0, -3);
            put(x1, -2);
            put(x2, -1);
            put(x3, 0);
            put(x4, 1);
            put(x5, 2);
            put(x6, 3);
        }
        const __m128i x[7] = {x0, x1, x2, x3, x4, x5, x6};
        return scan::detail::score16_of<Fold>(x);
    }
#endif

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
                    std::memcpy(sa + head + changed, sb + head + changed - delta, static_cast<std::size_t>(end - to));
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
            const Intervals& r = ref_->regions[k];
            const Range b = overlapping(r, p, p + ref_len - 1);
            for (std::size_t i = b.first; i < b.last; ++i) e.before.push_back(region_at(r, i, k));
        }
        sort_by_start(e.before);
        e.after = e.before;
        e.outcome = e.before.empty() ? kNone : kUnchanged;
    }

    // The alternate sequence's regions near the allele, into near_ (the
    // top of this file): every one that overlaps the alt allele or the
    // mapped span of a reference region over the ref allele, and maybe a
    // few more, each exactly as a scan of the whole sequence gives it.
    void alternate_regions_near_allele() {
        near_[0].clear();
        near_[1].clear();
        if (n_alt_ < w_) return;
        const std::int64_t W = w_ + 8;
        const std::int64_t c1 = std::max<std::int64_t>(0, p_ - 3 - w_ + 1);
        const std::int64_t c2 = std::min<std::int64_t>(n_alt_ - w_, p_ + alt_len_ + 2);
        const std::int64_t j0 = std::max<std::int64_t>(0, c1 - W);
        const std::int64_t j1 = std::min<std::int64_t>(n_alt_ - w_, c2 + W);
        // run scores of bases [j0 - 3, j1 + w + 3), which refining a chain of
        // J's windows reads, and their running sums
        local_from_ = j0 - 3;
        const std::size_t count = static_cast<std::size_t>(j1 - j0 + w_ + 6);
        local_count_ = static_cast<std::int64_t>(count);
        local_scores_.resize(std::max(local_scores_.size(), count + 32));
        score_bases(true, local_from_, count, local_scores_.data());
        local_sums_.resize(count + 1);
        local_sums_[0] = 0;
        for (std::size_t k = 0; k < count; ++k) local_sums_[k + 1] = local_sums_[k] + local_scores_[k];
        for (int k = 0; k < 2; ++k) strand_near_allele(k, j0, j1, &near_[k]);
    }

    // One strand of alternate_regions_near_allele().
    void strand_near_allele(int k, std::int64_t j0, std::int64_t j1, std::vector<scan::Region>* out) {
        const int sign = k == 0 ? 1 : -1;
        const std::int64_t delta = alt_len_ - ref_len_;
        const std::vector<scan::Chain>& ch = ref_->chains[k];
        const std::int64_t jr = j1 - delta;  // J's last window, in the reference
        // chains [0, left) end before J, chains [right, size) start after it
        const std::size_t left =
            static_cast<std::size_t>(std::lower_bound(ch.begin(), ch.end(), j0,
                                                      [](const scan::Chain& c, std::int64_t x) { return c.last < x; }) -
                                     ch.begin());
        const std::size_t right = static_cast<std::size_t>(
            std::upper_bound(ch.begin(), ch.end(), jr,
                             [](std::int64_t x, const scan::Chain& c) { return x < c.first; }) -
            ch.begin());
        const bool cross_left = left < ch.size() && ch[left].first < j0;
        const bool cross_right = right > 0 && ch[right - 1].last > jr;

        // the chains through J, refined
        pieces_.clear();
        Piece cur{0, 0, 0, false, false};
        bool open = false;
        if (cross_left) {
            cur = Piece{ch[left].first, j0 - 1, sign * ref_extreme(ch[left].first, j0 - 1, sign), true, false};
            open = true;
        }
        const std::int32_t* ps = local_sums_.data();  // ps[x - local_from_]: scores of bases before x
        for (std::int64_t j = j0; j <= j1; ++j) {
            const std::size_t at = static_cast<std::size_t>(j - local_from_);
            const std::int64_t v = sign * static_cast<std::int64_t>(ps[at + static_cast<std::size_t>(w_)] - ps[at]);
            if (v < ref_->bound) continue;
            if (open && (j - cur.last <= w_ || (cur.from_left && cur.last == j0 - 1))) {
                cur.last = j;
                cur.top = std::max(cur.top, v);
                continue;
            }
            if (open) pieces_.push_back(cur);
            cur = Piece{j, j, v, false, false};
            open = true;
        }
        // a chain crossing J's end holds kept windows in J's last W, which
        // opened a piece (the top of this file)
        if (cross_right && open) {
            const scan::Chain& c = ch[right - 1];
            cur.last = c.last + delta;
            cur.top = std::max(cur.top, sign * ref_extreme(jr + 1, c.last, sign));
            cur.to_right = true;
        }
        if (open) pieces_.push_back(cur);

        // refined regions fused, from the first chain of the reference's
        // group before J
        Fuser f{sign, out};
        std::size_t i = left;
        if (i > 0) {
            --i;
            while (i > 0 && ch[i].joins) --i;
        }
        for (; i < left; ++i) f.add(ch[i].start, ch[i].end, sign * ch[i].max_sum);
        for (const Piece& x : pieces_) {
            const std::int64_t start = x.from_left ? ch[left].start : refined_start(x.first, sign);
            const std::int64_t end = x.to_right ? ch[right - 1].end + delta : refined_end(x.last, sign);
            f.add(start, end, x.top);
        }
        // the last of the regions the variant can touch ends by `until`
        std::int64_t until = p_ + alt_len_ - 1;
        const Range over = overlapping(ref_->regions[k], p_, p_ + ref_len_ - 1);
        if (over.last > over.first) until = std::max(until, to_alt(ref_->regions[k].end(over.last - 1), true));
        for (i = right; i < ch.size(); ++i) {
            const std::int64_t start = ch[i].start + delta;
            if (!f.joins(start) && start > until) break;
            f.add(start, ch[i].end + delta, sign * ch[i].max_sum);
        }
        f.flush();
    }

    // A chain of kept windows through J: its first and last window (in the
    // alternate sequence), its largest |sum|, and whether it continues a
    // reference chain before J or after it.
    struct Piece {
        std::int64_t first, last, top;
        bool from_left, to_right;
    };

    // Refined regions of one strand fused as the scanner fuses them.
    struct Fuser {
        int sign;
        std::vector<scan::Region>* out;
        bool live = false;
        scan::Region q{};
        bool joins(std::int64_t start) const { return live && start <= q.end + 1; }
        void add(std::int64_t start, std::int64_t end, std::int64_t top) {
            if (joins(start)) {
                q.end = std::max(q.end, end);
                if (top > sign * q.max_sum) q.max_sum = sign * top;
                return;
            }
            flush();
            live = true;
            q.start = start;
            q.end = end;
            q.strand = sign;
            q.sum = 0;
            q.max_sum = sign * top;
        }
        void flush() {
            if (live) out->push_back(q);
            live = false;
        }
    };

    // The scanner's refinement of a chain's ends, on the scores of J.
    int local_sign(std::int64_t x) const {
        const std::int8_t v = local_scores_[static_cast<std::size_t>(x - local_from_)];
        return (v > 0) - (v < 0);
    }
    std::int64_t refined_start(std::int64_t first, int sign) const {
        std::int64_t f = first;
        while (local_sign(f) != sign) ++f;  // a kept window holds a base of its sign
        while (f > 0 && local_sign(f - 1) == sign) --f;
        return f;
    }
    std::int64_t refined_end(std::int64_t last, int sign) const {
        std::int64_t e = last + w_ - 1;
        while (local_sign(e) != sign) --e;
        while (e + 1 < n_alt_ && local_sign(e + 1) == sign) ++e;
        return e;
    }

    // The largest (sign > 0) or smallest window sum of the reference over
    // windows [a, b]: whole blocks of windows from a cache filled as they
    // are first asked for, the ends scored on the spot.
    std::int64_t ref_extreme(std::int64_t a, std::int64_t b, int sign) {
        const std::int64_t B = kExtremeBlock;
        std::int64_t best =
            sign > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        auto take = [&](std::int64_t top, std::int64_t bottom) {
            best = sign > 0 ? std::max(best, top) : std::min(best, bottom);
        };
        std::int64_t top, bottom;
        const std::int64_t fb = (a + B - 1) / B, lb = (b + 1) / B;  // whole blocks fb to lb - 1
        if (lb - fb < 2) {
            windows_extremes(a, b - a + 1, &top, &bottom);
            take(top, bottom);
            return best;
        }
        if (a < fb * B) {
            windows_extremes(a, fb * B - a, &top, &bottom);
            take(top, bottom);
        }
        if (block_top_.empty()) {
            const std::size_t blocks = static_cast<std::size_t>((n_ - w_ + 1) / B + 1);
            block_top_.resize(blocks);
            block_bottom_.resize(blocks);
            block_done_.assign(blocks, 0);
        }
        for (std::int64_t blk = fb; blk < lb; ++blk) {
            const std::size_t u = static_cast<std::size_t>(blk);
            if (!block_done_[u]) {
                windows_extremes(blk * B, B, &top, &bottom);
                block_top_[u] = top;
                block_bottom_[u] = bottom;
                block_done_[u] = 1;
            }
            take(block_top_[u], block_bottom_[u]);
        }
        if (lb * B <= b) {
            windows_extremes(lb * B, b - lb * B + 1, &top, &bottom);
            take(top, bottom);
        }
        return best;
    }

    // The extremes of the reference's window sums over the nw >= 1 windows
    // from window a on.
    void windows_extremes(std::int64_t a, std::int64_t nw, std::int64_t* top, std::int64_t* bottom) {
        const std::size_t count = static_cast<std::size_t>(nw + w_ - 1);
        extreme_scores_.resize(std::max(extreme_scores_.size(), count + 48));
        score_bases(false, a, count, extreme_scores_.data());
        detail::window_extremes(extreme_scores_.data(), static_cast<std::size_t>(nw), w_, top, bottom);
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
        const Intervals& r = ref_->regions[k];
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
        }
        const std::size_t after_from = e.after.size();
        for (const scan::Region& x : alt_regions) {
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
        if (top_after != top_before) return top_after < top_before ? kWeakened : kStrengthened;
        return by_extent(r, rb.first, rb.last, e.after.data() + after_from, e.after.size() - after_from,
                         k == 0 ? 1 : -1);
    }

    // With the strongest windows alike, the G4s of one strand compare by the
    // bases they cover, then by the run scores of those bases (magnitude):
    // the reference regions first to last - 1 of r against the n alternate
    // ones at ra.
    // Only the stretch local_ (bases local_from_ to local_from_ +
    // local_count_ of the alternate sequence, the same stretch of the
    // reference after the allele shifted back) is counted: beyond it both
    // sets cover the same bases with the same scores (the top of this
    // file), so the comparison is the whole regions' and costs the same
    // however long they are.
    Outcome by_extent(const Intervals& r, std::size_t first, std::size_t last, const scan::Region* ra, std::size_t n,
                      int sign) {
        const std::int64_t a0 = local_from_, a1 = local_from_ + local_count_;
        const std::int64_t b0 = a0, b1 = a1 - (alt_len_ - ref_len_);
        const std::size_t count = static_cast<std::size_t>(b1 - b0);
        ref_scores_.resize(std::max(ref_scores_.size(), count + 32));
        score_bases(false, b0, count, ref_scores_.data());
        std::int64_t width = 0, total = 0;  // alternate less reference
        for (std::size_t j = 0; j < n; ++j) {
            const std::int64_t lo = std::max(ra[j].start, a0), hi = std::min(ra[j].end, a1 - 1);
            if (lo > hi) continue;
            width += hi - lo + 1;
            total +=
                local_sums_[static_cast<std::size_t>(hi + 1 - a0)] - local_sums_[static_cast<std::size_t>(lo - a0)];
        }
        for (std::size_t i = first; i < last; ++i) {
            const std::int64_t lo = std::max(r.start(i), b0), hi = std::min(r.end(i), b1 - 1);
            if (lo > hi) continue;
            width -= hi - lo + 1;
            for (std::int64_t x = lo; x <= hi; ++x) total -= ref_scores_[static_cast<std::size_t>(x - b0)];
        }
        if (width) return width < 0 ? kWeakened : kStrengthened;
        total *= sign;
        return total < 0 ? kWeakened : total > 0 ? kStrengthened : kUnchanged;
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
    const Reference* ref_;  // the scan, shared
    std::vector<unsigned char> bytes_;
    std::vector<std::int8_t> ref_scores_, alt_scores_;
    // the alternate sequence near the allele, and its chains through J
    std::int64_t local_from_ = 0, local_count_ = 0;
    std::vector<std::int8_t> local_scores_;
    std::vector<std::int32_t> local_sums_;
    std::vector<Piece> pieces_;
    // the longest alleles short_unkept() takes, and the alternate bases it
    // copies for an indel: 3 before the first changed window, then at most
    // 16 * 3 + 31 + 19 that its vectors read (41 steps at most)
    static constexpr std::int64_t kShortAllele = 6;
    static constexpr std::int64_t kAltBytes = 104;
    // the reference's window sum extremes per block of windows
    static constexpr std::int64_t kExtremeBlock = static_cast<std::int64_t>(scan::kBlock / 4);
    std::vector<std::int64_t> block_top_, block_bottom_;
    std::vector<unsigned char> block_done_;
    std::vector<std::int8_t> extreme_scores_;
    std::vector<scan::Region> near_[2];  // the alternate regions near the allele, per strand
    std::int64_t p_ = 0, ref_len_ = 0, alt_len_ = 0, n_alt_ = 0;
    const unsigned char* alt_ = nullptr;
};

}  // namespace variants
}  // namespace tarnwell

#endif  // TARNWELL_TARN_VARIANTS_H
