// G4 profiles around anchors (transcription start sites, peak summits) on
// plain C++ types (no R in here): per-base window means and G4 regions of a
// stretch of genome around each anchor, summed into bins of positions taken
// in the anchor's direction and split by strand relative to the anchor; and
// dinucleotide-preserving shuffles of a stretch, for the level to expect by
// chance.
//
// For an anchor on strand d (+1 for "+" and "*", -1 for "-") and a base at
// offset o from it (upstream negative), v = d * w, w the mean of the window
// centred at the base (window i, 1-based, is centred at base i + (w - 1) / 2
// rounded down, as in tracks). The base adds max(v, 0) to the bin's "same"
// sum, max(-v, 0) to its "opposite" sum and 1 to its count; it is covered on
// the same (opposite) strand when a region of the anchor's (the other)
// strand holds it. A base without a centred window (too near a record's
// end) adds nothing.
#ifndef TARNWELL_TARN_PROFILE_H
#define TARNWELL_TARN_PROFILE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn_scan.h"

namespace tarnwell {
namespace profile {

// Where the bins lie: `flank` bases on each side of the anchor, in bins of
// `bin` bases (flank / bin on each side); or, with `body` > 0, upstream
// flank / bin bins before the range's 5' end, body / bin bins over the range
// (its bases shared out in proportion to their place in it), and flank / bin
// bins after its 3' end.
struct Layout {
    std::int64_t flank = 1000, bin = 10, body = 0;
    std::int64_t side() const { return flank / bin; }
    std::int64_t body_bins() const { return body / bin; }
    std::int64_t bins() const { return 2 * side() + body_bins(); }
};

// One anchor: the stretch of its record read for it (len bytes that begin at
// record base `from`, 0-based, in a record of record_len bases); the anchor
// (base `at`, 0-based in the record) and its direction; with a body, the
// range's bases [start, end] (0-based, inclusive).
struct Anchor {
    const unsigned char* bytes = nullptr;
    std::int64_t len = 0, from = 0, record_len = 0, at = 0;
    int dir = 1;
    std::int64_t start = 0, end = 0;
};

// The sums of one anchor's bins, `bins` of each, as whole numbers: same and
// opposite in window sums (w times the means), count and the covers in
// bases.
struct AnchorBins {
    std::vector<std::int64_t> same, opposite, count, cover_same, cover_opposite;
    void reset(std::int64_t bins) {
        const std::size_t n = static_cast<std::size_t>(bins);
        for (std::vector<std::int64_t>* v : {&same, &opposite, &count, &cover_same, &cover_opposite}) v->assign(n, 0);
    }
};

// The window sums and regions of a stretch, scanned on its own.
struct Stretch {
    // sums[k], the sum of window first + k (window i, 0-based, starts at the
    // stretch's base i): w times its mean
    std::vector<std::int64_t> sums;
    std::int64_t first = 0;
    std::vector<scan::Region> regions;
    bool ascii = true;
};

// Scans stretch after stretch with one scanner, whose buffers (a block of
// scores and the prefix sums) are made once rather than for every stretch:
// the stretches are short and many, and making the buffers would cost more
// than scanning them.
template <typename Prefix>
class StretchScanner {
public:
    explicit StretchScanner(const scan::Options& o) : scanner_(o), window_(o.window) {}

    // Scans `len` bytes, keeping the sums of windows [first, first + count)
    // that the stretch has.
    void scan(const unsigned char* bytes, std::int64_t len, std::int64_t first, std::int64_t count, Stretch* out) {
        const std::int64_t windows = std::max<std::int64_t>(0, len - window_ + 1);
        first = std::min(std::max<std::int64_t>(first, 0), windows);
        count = std::max<std::int64_t>(0, std::min(count, windows - first));
        // every window kept is written by the scanner: no need to clear them
        out->sums.resize(static_cast<std::size_t>(count));
        out->first = first;
        scanner_.reset();
        if (count > 0) scanner_.set_sum_sink(out->sums.data(), first, count);
        scanner_.feed(bytes, static_cast<std::size_t>(len));
        scanner_.finish();
        scanner_.set_sum_sink(nullptr, 0, 0);
        out->regions = scanner_.regions();
        out->ascii = scanner_.ascii();
    }

private:
    scan::Scanner<Prefix> scanner_;
    std::int64_t window_;
};

// Whether the regions of a stretch are those of the whole record: none ends
// closer than `margin` bases to an end of the stretch that is not the
// record's (a base's score depends on 3 bases beyond it, a window on w more,
// so a region that far from a cut is the record's own).
inline bool settled(const Anchor& a, const std::vector<scan::Region>& regions, std::int64_t margin) {
    const bool cut_left = a.from > 0, cut_right = a.from + a.len < a.record_len;
    for (const scan::Region& r : regions) {
        if (cut_left && r.start < margin) return false;
        if (cut_right && a.len - 1 - r.end < margin) return false;
    }
    return true;
}

// The part of an anchor's stretch that its bins need, as [lo, hi) in the
// stretch: the bases the bins may hold and the windows centred at them.
inline std::pair<std::int64_t, std::int64_t> bins_span(const Anchor& a, const Layout& lay, std::int64_t window) {
    std::int64_t first, last;  // record bases, inclusive
    if (lay.body > 0) {
        first = a.start - lay.flank;
        last = a.end + lay.flank;
    } else {
        first = a.dir > 0 ? a.at - lay.flank : a.at - lay.flank + 1;
        last = a.dir > 0 ? a.at + lay.flank - 1 : a.at + lay.flank;
    }
    const std::int64_t half = (window - 1) / 2;
    const std::int64_t lo = std::max<std::int64_t>(0, first - half - a.from);
    const std::int64_t hi = std::min<std::int64_t>(a.len, last + (window - 1 - half) + 1 - a.from);
    return hi > lo ? std::make_pair(lo, hi) : std::make_pair(lo, lo);
}

// The sums of the positive values of v[0, n) and of the negated negative
// ones, as half the sums of |v| plus and minus those of v.
inline void split_sum(const std::int64_t* v, std::int64_t n, std::int64_t* up, std::int64_t* down) {
    std::int64_t total = 0, size = 0, i = 0;
#ifdef TARNWELL_SSE2
    __m128i t = _mm_setzero_si128(), z = _mm_setzero_si128();
    for (; i + 2 <= n; i += 2) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
        // each lane's sign, from the top half of its 64 bits
        const __m128i sign = _mm_shuffle_epi32(_mm_srai_epi32(x, 31), _MM_SHUFFLE(3, 3, 1, 1));
        t = _mm_add_epi64(t, x);
        z = _mm_add_epi64(z, _mm_sub_epi64(_mm_xor_si128(x, sign), sign));
    }
    std::int64_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), t);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), z);
    total = lanes[0] + lanes[1];
    size = lanes[2] + lanes[3];
#endif
    for (; i < n; ++i) {
        total += v[i];
        size += v[i] < 0 ? -v[i] : v[i];
    }
    *up = (size + total) / 2;
    *down = (size - total) / 2;
}

// What anchor_bins() reuses from one anchor to the next.
struct BinScratch {
    std::vector<std::pair<std::int64_t, std::int64_t>> range;     // each bin's stretch bases [lo, hi) with windows
    std::vector<std::pair<std::int64_t, std::int64_t>> shuffled;  // the same in the shuffles' stretch
    std::vector<std::pair<std::int64_t, std::int64_t>> held[2];   // the bases [lo, hi) held by "+" / "-" regions
};

// Each bin's bases, [lo, hi) in the stretch.
typedef std::vector<std::pair<std::int64_t, std::int64_t>> BinRanges;

// The stretch bases with a centred window among c, c + step, ... (count of
// them; step +1 or -1), as [lo, hi) in the order of the stretch: windows
// [first, first + windows) are known.
inline std::pair<std::int64_t, std::int64_t> bin_range(const Anchor& a, std::int64_t first, std::int64_t windows,
                                                       std::int64_t half, std::int64_t c, int step,
                                                       std::int64_t count) {
    std::int64_t lo = step > 0 ? c : c - count + 1, hi = lo + count;
    // a base needs its window: i = base - half among the windows known
    lo = std::max<std::int64_t>(lo, half + first);
    hi = std::min<std::int64_t>(hi, std::min<std::int64_t>(a.len, half + first + windows));
    return hi > lo ? std::make_pair(lo, hi) : std::make_pair(lo, lo);
}

// The bases of each bin of an anchor whose stretch has windows [first, first
// + windows), into `range`.
inline void bin_ranges(const Anchor& a, std::int64_t first, std::int64_t windows, std::int64_t window,
                       const Layout& lay, BinRanges* range) {
    const std::int64_t half = (window - 1) / 2, side = lay.side();
    range->resize(static_cast<std::size_t>(lay.bins()));
    // bin q of a flank holds `bin` bases from record base `from` on, in the
    // anchor's direction
    auto flank_bin = [&](std::int64_t from, std::int64_t q) {
        (*range)[static_cast<std::size_t>(q)] = bin_range(a, first, windows, half, from - a.from, a.dir, lay.bin);
    };
    if (lay.body <= 0) {
        for (std::int64_t q = 0; q < 2 * side; ++q) flank_bin(a.at + a.dir * (q * lay.bin - lay.flank), q);
        return;
    }
    // the range's 5' and 3' ends, in the anchor's direction
    const std::int64_t five = a.dir > 0 ? a.start : a.end, three = a.dir > 0 ? a.end : a.start;
    const std::int64_t body_len = a.end - a.start + 1, nb = lay.body_bins();
    for (std::int64_t q = 0; q < side; ++q) flank_bin(five + a.dir * (q * lay.bin - lay.flank), q);
    // body base t (from the 5' end) falls in body bin t * nb / body_len, so
    // bin q holds bases ceil(q * body_len / nb) to ceil((q + 1) * body_len / nb) - 1
    for (std::int64_t q = 0; q < nb; ++q) {
        const std::int64_t t0 = (q * body_len + nb - 1) / nb, t1 = ((q + 1) * body_len + nb - 1) / nb;
        (*range)[static_cast<std::size_t>(side + q)] =
            bin_range(a, first, windows, half, five + a.dir * t0 - a.from, a.dir, t1 - t0);
    }
    for (std::int64_t q = 0; q < side; ++q) flank_bin(three + a.dir * (q * lay.bin + 1), side + nb + q);
}

// An anchor's bins `range` into *out: sum(lo, hi, &up, &down) gives the
// positive and the negative parts of the window sums centred at bases
// [lo, hi), which become "same" and "opposite" in the anchor's direction.
template <class Sum>
inline void fill_bins(const Anchor& a, const BinRanges& range, AnchorBins* out, Sum sum) {
    const bool forward = a.dir > 0;
    out->same.resize(range.size());
    out->opposite.resize(range.size());
    out->count.resize(range.size());
    for (std::size_t k = 0; k < range.size(); ++k) {
        std::int64_t up = 0, down = 0;
        const std::int64_t lo = range[k].first, hi = range[k].second;
        if (hi > lo) sum(lo, hi, &up, &down);
        out->same[k] = forward ? up : down;
        out->opposite[k] = forward ? down : up;
        out->count[k] = hi - lo;
    }
}

// The same, opposite and count sums of an anchor's bins (`range`, from
// bin_ranges() for its stretch `st`), as whole numbers.
inline void bin_sums(const Anchor& a, const Stretch& st, std::int64_t window, const BinRanges& range, AnchorBins* out) {
    const std::int64_t half = (window - 1) / 2;
    // the window centred at base b is window b - half
    fill_bins(a, range, out, [&](std::int64_t lo, std::int64_t hi, std::int64_t* up, std::int64_t* down) {
        split_sum(st.sums.data() + (lo - half - st.first), hi - lo, up, down);
    });
}

// The same, opposite and count sums of the bins of stretch after stretch
// (a shuffle's: no regions are needed), the window sums the scanner would
// find: the stretch is copied between bytes that are no base and scored in
// one vector pass, and each bin's window sums taken from the prefix sums of
// the scores as they are added up, without being stored. Prefix is the
// scanner's type of prefix sums (fits_uint32()).
template <typename Prefix>
class PlainBins {
public:
    // (32-bit lanes hold a run of sums while they cannot overflow: a sum
    // lies within 4w, below 2^28 with 32-bit prefix sums)
    explicit PlainBins(const scan::Options& o)
        : window_(o.window), run_(std::max<std::int64_t>(4, (std::int64_t(1) << 31) / (4 * o.window) / 4 * 4)),
          fold_(o.fold) {}

    // The bins `range` (bin_ranges() for the stretch, its windows [0, len -
    // w + 1)) of bytes[0, len).
    void bins(const Anchor& a, const unsigned char* bytes, std::int64_t len, const BinRanges& range, AnchorBins* out) {
        const std::size_t n = static_cast<std::size_t>(len), blocks = (n + 15) / 16 * 16;
        padded_.resize(3 + blocks + 3);
        std::memset(padded_.data(), 0, 3);
        if (n) std::memcpy(padded_.data() + 3, bytes, n);
        std::memset(padded_.data() + 3 + n, 0, blocks - n + 3);
        scores_.resize(blocks);
        if (fold_) {
            scan::detail::score_range<true>(padded_.data() + 3, blocks, scores_.data());
        } else {
            scan::detail::score_range<false>(padded_.data() + 3, blocks, scores_.data());
        }
#ifdef TARNWELL_SSE2
        if (window_ <= kShortWindow) return short_window_bins(a, blocks, range, out);
#endif
        // P[i], the sum of the first i scores (wrapping: a difference of two
        // is a window sum, inside the signed type of Prefix's width)
        prefix_.resize(blocks + 1);
        Prefix* P = prefix_.data();
        P[0] = 0;
        std::size_t done = 0;
#ifdef TARNWELL_SSE2
        if (sizeof(Prefix) == 4) {
            done = scan::detail::prefix16(scores_.data(), blocks, reinterpret_cast<std::uint32_t*>(P + 1), 0);
        }
#endif
        for (; done < blocks; ++done) P[done + 1] = P[done] + static_cast<Prefix>(scores_[done]);
        const std::int64_t half = (window_ - 1) / 2;
        // window i (from base i) is centred at base i + half
        fill_bins(a, range, out, [&](std::int64_t lo, std::int64_t hi, std::int64_t* up, std::int64_t* down) {
            std::int64_t total = 0, size = 0;
            sums_of(P + (lo - half), hi - lo, &total, &size);
            *up = (size + total) / 2;
            *down = (size - total) / 2;
        });
    }

private:
#ifdef TARNWELL_SSE2
    // A window sum lies within 4w, so below 2^15 when w is at most
    // kShortWindow: then the prefix sums wrap in 16 bits (a difference of
    // two is still the window sum), eight to a register instead of four.
    enum { kShortWindow = 8191 };
    void short_window_bins(const Anchor& a, std::size_t blocks, const BinRanges& range, AnchorBins* out) {
        short_.resize(blocks + 1 + 8);
        std::uint16_t* P = short_.data();
        P[0] = 0;
        __m128i carry = _mm_setzero_si128();
        for (std::size_t j = 0; j < blocks; j += 16) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scores_.data() + j));
            const __m128i sign = _mm_cmpgt_epi8(_mm_setzero_si128(), b);
            const __m128i w[2] = {_mm_unpacklo_epi8(b, sign), _mm_unpackhi_epi8(b, sign)};
            for (int h = 0; h < 2; ++h) {
                __m128i x = w[h];
                x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
                x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
                x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
                x = _mm_add_epi16(x, carry);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(P + 1 + j + 8 * h), x);
                const __m128i top = _mm_shufflehi_epi16(x, 0xFF);
                carry = _mm_unpackhi_epi64(top, top);
            }
        }
        std::fill(P + 1 + blocks, P + 1 + blocks + 8, std::uint16_t(0));
        const std::int64_t half = (window_ - 1) / 2;
        const __m128i ones = _mm_set1_epi16(1), all = _mm_set1_epi16(-1);
        // lane masks: loaded from mask + 8 - r, the first r lanes kept; from
        // mask + 8 + r, the last r
        static const std::int16_t mask[24] = {-1, -1, -1, -1, -1, -1, -1, -1, 0,  0,  0,  0,
                                              0,  0,  0,  0,  -1, -1, -1, -1, -1, -1, -1, -1};
        const auto lanes = [](const std::int16_t* m) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m)); };
        fill_bins(a, range, out, [&](std::int64_t lo, std::int64_t hi, std::int64_t* up, std::int64_t* down) {
            // windows lo - half to hi - half - 1, S(i) = P[i + w] - P[i]
            const std::uint16_t* p = P + (lo - half);
            const std::int64_t n = hi - lo;
            std::int64_t total = 0, size = 0;
            __m128i t = _mm_setzero_si128(), z = _mm_setzero_si128();
            // the lanes' sums moved out before they, or the sum of four of
            // them, could overflow (each step adds at most 2 * 4w < 2^16 to
            // a lane)
            const auto flush = [&]() {
                const __m128i x = _mm_add_epi32(_mm_unpacklo_epi64(t, z), _mm_unpackhi_epi64(t, z));
                const __m128i y = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
                total += _mm_cvtsi128_si32(y);
                size += _mm_cvtsi128_si32(_mm_shuffle_epi32(y, 2));
                t = z = _mm_setzero_si128();
            };
            const auto add = [&](std::int64_t i, __m128i keep) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + window_));
                const __m128i d = _mm_and_si128(_mm_sub_epi16(y, x), keep);
                t = _mm_add_epi32(t, _mm_madd_epi16(d, ones));
                z = _mm_add_epi32(z, _mm_madd_epi16(_mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d)), ones));
            };
            std::int64_t i = 0;
            for (int steps = 0; i + 8 <= n; i += 8) {
                add(i, all);
                if (++steps == 1 << 12) {
                    flush();
                    steps = 0;
                }
            }
            // the windows left: a bin of fewer than 8 reads 8 from its first
            // and keeps its own; a longer one reads its last 8 and keeps those
            // not yet counted
            if (n < 8) {
                add(0, lanes(mask + 8 - n));
            } else if (i < n) {
                add(n - 8, lanes(mask + 8 + (n - i)));
            }
            flush();
            *up = (size + total) / 2;
            *down = (size - total) / 2;
        });
    }
    std::vector<std::uint16_t> short_;
#endif

    // The sums of the window sums S(i) = P[i + w] - P[i] of windows i in
    // [0, n) from P, and of their sizes |S(i)|.
    void sums_of(const Prefix* P, std::int64_t n, std::int64_t* total, std::int64_t* size) const {
        typedef typename std::make_signed<Prefix>::type Signed;
        std::int64_t i = 0;
#ifdef TARNWELL_SSE2
        while (sizeof(Prefix) == 4 && i + 4 <= n) {
            const std::int64_t end = i + std::min<std::int64_t>(run_, (n - i) / 4 * 4);
            __m128i t = _mm_setzero_si128(), z = _mm_setzero_si128();
            for (; i < end; i += 4) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + i));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + i + window_));
                const __m128i d = _mm_sub_epi32(b, a), sign = _mm_srai_epi32(d, 31);
                t = _mm_add_epi32(t, d);
                z = _mm_add_epi32(z, _mm_sub_epi32(_mm_xor_si128(d, sign), sign));
            }
            std::int32_t lanes[8];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), t);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 4), z);
            *total += std::int64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
            *size += std::int64_t(lanes[4]) + lanes[5] + lanes[6] + lanes[7];
        }
#endif
        for (; i < n; ++i) {
            const std::int64_t d = static_cast<Signed>(static_cast<Prefix>(P[i + window_] - P[i]));
            *total += d;
            *size += d < 0 ? -d : d;
        }
    }

    std::int64_t window_, run_;
    bool fold_;
    std::vector<unsigned char> padded_;
    std::vector<std::int8_t> scores_;
    std::vector<Prefix> prefix_;
};

// The bins of one anchor from its stretch's window sums and regions. A
// bin's window sums are added exactly, as whole numbers; its bases held by
// regions are counted from the regions' extents, the bins and the regions
// walked together in the order of the stretch.
inline void anchor_bins(const Anchor& a, const Stretch& st, std::int64_t window, const Layout& lay, AnchorBins* out,
                        BinScratch* scratch) {
    out->reset(lay.bins());
    BinRanges& range = scratch->range;
    bin_ranges(a, st.first, static_cast<std::int64_t>(st.sums.size()), window, lay, &range);
    bin_sums(a, st, window, range, out);
    const bool forward = a.dir > 0;
    // the bases held by each strand's regions, merged where they touch
    for (int t = 0; t < 2; ++t) scratch->held[t].clear();
    for (const scan::Region& r : st.regions) scratch->held[r.strand > 0 ? 0 : 1].emplace_back(r.start, r.end + 1);
    for (int t = 0; t < 2; ++t) {
        std::vector<std::pair<std::int64_t, std::int64_t>>& h = scratch->held[t];
        if (h.empty()) continue;
        std::sort(h.begin(), h.end());
        std::size_t kept = 0;
        for (std::size_t i = 1; i < h.size(); ++i) {
            if (h[i].first <= h[kept].second) {
                h[kept].second = std::max(h[kept].second, h[i].second);
            } else {
                h[++kept] = h[i];
            }
        }
        h.resize(kept + 1);
        // the bins in the order of the stretch: forwards for "+" anchors
        std::vector<std::int64_t>& cover = (t == 0) == forward ? out->cover_same : out->cover_opposite;
        std::size_t next = 0;
        for (std::size_t step = 0; step < range.size(); ++step) {
            const std::size_t k = forward ? step : range.size() - 1 - step;
            const std::int64_t lo = range[k].first, hi = range[k].second;
            if (lo >= hi) continue;
            while (next < h.size() && h[next].second <= lo) ++next;
            std::int64_t held = 0;
            for (std::size_t i = next; i < h.size() && h[i].first < hi; ++i) {
                held += std::min(hi, h[i].second) - std::max(lo, h[i].first);
            }
            cover[k] = held;
        }
    }
}

// --- shuffles that keep every dinucleotide count ------------------------------

// xoshiro256**, seeded by splitmix64: reproducible on every platform.
class Random {
public:
    Random() : Random(0) {}
    explicit Random(std::uint64_t seed) {
        for (std::uint64_t& x : s_) {
            seed += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            x = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9, t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // A whole number in [0, n), 1 <= n < 2^32, each as likely: the high
    // half of a draw of b bits times n, the draws whose low half falls in
    // the short stretch that would favour some numbers drawn again (Lemire's
    // method: a division only in that rare case). Below 2^16, a draw of 16
    // bits does, four to a 64-bit number.
    std::uint32_t below(std::uint32_t n) {
        if (n <= 65536) {
            std::uint32_t m = next16() * n;
            if ((m & 0xFFFF) < n) {
                const std::uint32_t t = (65536u - n) % n;
                while ((m & 0xFFFF) < t) m = next16() * n;
            }
            return m >> 16;
        }
        std::uint64_t m = static_cast<std::uint64_t>(next32()) * n;
        if (static_cast<std::uint32_t>(m) < n) {
            const std::uint32_t t = static_cast<std::uint32_t>(0u - n) % n;
            while (static_cast<std::uint32_t>(m) < t) m = static_cast<std::uint64_t>(next32()) * n;
        }
        return static_cast<std::uint32_t>(m >> 32);
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    // the two halves of a draw, the high one first
    std::uint32_t next32() {
        if (spare_held_) {
            spare_held_ = false;
            return spare_;
        }
        const std::uint64_t x = next();
        spare_ = static_cast<std::uint32_t>(x);
        spare_held_ = true;
        return static_cast<std::uint32_t>(x >> 32);
    }
    std::uint32_t next16() {
        if (!left16_) {
            bits16_ = next();
            left16_ = 4;
        }
        --left16_;
        const std::uint32_t r = static_cast<std::uint32_t>(bits16_ & 0xFFFF);
        bits16_ >>= 16;
        return r;
    }
    std::uint64_t s_[4];
    std::uint32_t spare_ = 0;
    bool spare_held_ = false;
    std::uint64_t bits16_ = 0;
    int left16_ = 0;
};

// The seed of shuffle k of anchor j: the user's seed mixed with both, so
// that every shuffle is the same whatever order or thread makes it.
inline std::uint64_t shuffle_seed(std::uint64_t seed, std::uint64_t anchor, std::uint64_t k) {
    return seed * 0x100000001B3ull ^ (anchor + 1) * 0x9E3779B97F4A7C15ull ^ (k + 1) * 0xC2B2AE3D27D4EB4Full;
}

// A random sequence with the dinucleotide counts of s[0, n) (and its first
// and last byte), into out, by Altschul and Erickson's walk: the pairs are
// the edges of a graph on the bytes; a random arborescence of last exits
// into the last byte (Wilson's algorithm on the pairs' multigraph) is kept
// for the end of each byte's list, the other exits are shuffled, and the
// walk from the first byte along the lists is the sequence.
//
// Inside, the bytes are codes 0, 1, ... in the order of the bytes. A
// stretch of at most 8 distinct bytes (A, C, G, T, and their lower case)
// and fewer than 2^15 pairs, the usual one, is "narrow": each byte's
// exits are drawn in order from the counts of the pairs left, and the walk
// keeps where it is in each byte's list in the 16-bit fields of two
// registers rather than in memory (a counter stored and loaded again at
// every base is what a walk through memory waits on). Other stretches
// shuffle each list in place (Fisher-Yates) and walk through memory.
class Shuffler {
public:
    // s[0, n) becomes the sequence that shuffle() shuffles (the walk's
    // graph is made once for all its shuffles).
    void prepare(const unsigned char* s, std::size_t n) {
        if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("a stretch too long to shuffle");
        n_ = n;
        if (n < 3) {
            small_.assign(s, s + n);
            return;
        }
        // the bytes present (four counts side by side: one count bumped at
        // every byte would wait on its own last store)
        std::uint32_t seen[4][256] = {{0}};
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++seen[0][s[i]];
            ++seen[1][s[i + 1]];
            ++seen[2][s[i + 2]];
            ++seen[3][s[i + 3]];
        }
        for (; i < n; ++i) ++seen[0][s[i]];
        int d = 0;
        for (int v = 0; v < 256; ++v) {
            if (seen[0][v] | seen[1][v] | seen[2][v] | seen[3][v]) {
                code_[v] = static_cast<unsigned char>(d);
                byte_[d++] = static_cast<unsigned char>(v);
            }
        }
        narrow_ = d <= 8 && n - 1 < 32768;
        four_ = d <= 4;
        first_ = code_[s[0]];
        last_ = code_[s[n - 1]];
        std::fill(count_, count_ + 256, 0u);
        std::fill(start_, start_ + 256, 0u);
        np_ = 0;
        if (narrow_) {
            std::uint32_t pairs[4][64] = {{0}};
            unsigned prev = code_[s[0]];
            for (i = 1; i + 4 <= n; i += 4) {
                const unsigned a = code_[s[i]], b = code_[s[i + 1]], c = code_[s[i + 2]], e = code_[s[i + 3]];
                ++pairs[0][prev * 8 + a];
                ++pairs[1][a * 8 + b];
                ++pairs[2][b * 8 + c];
                ++pairs[3][c * 8 + e];
                prev = e;
            }
            for (; i < n; ++i) {
                const unsigned a = code_[s[i]];
                ++pairs[0][prev * 8 + a];
                prev = a;
            }
            for (int v = 0; v < d; ++v) {
                for (int w = 0; w < 8; ++w) {
                    const std::uint32_t c =
                        pairs[0][v * 8 + w] + pairs[1][v * 8 + w] + pairs[2][v * 8 + w] + pairs[3][v * 8 + w];
                    pairs_[v][w] = static_cast<std::uint16_t>(c);
                    count_[v] += c;
                }
            }
        } else {
            for (i = 0; i + 1 < n; ++i) ++count_[code_[s[i]]];
        }
        std::uint32_t at = 0;
        for (int v = 0; v < d; ++v) {
            start_[v] = at;
            at += count_[v];
            if (count_[v]) present_[np_++] = v;
        }
        if (!narrow_) {
            // each byte's exits (the bytes that follow it), in one array: byte
            // v's are exits_[start_[v], start_[v] + count_[v])
            std::uint32_t used[256];
            std::copy(start_, start_ + d, used);
            exits_.resize(n - 1);
            for (i = 0; i + 1 < n; ++i) exits_[used[code_[s[i]]]++] = code_[s[i + 1]];
        }
    }

    // A shuffle of the prepared sequence into out[0, n).
    void shuffle(Random& rng, unsigned char* out) { shuffle_side_by_side<1>(&rng, &out); }

    // `count` (1 to kGroup) shuffles at once, shuffle k from rng[k] into
    // out[k], each the one it would be alone: their walks, each a chain of
    // dependent loads, are taken side by side.
    enum { kGroup = 5 };
    void shuffle_group(Random* rng, unsigned char* const* out, int count) {
        switch (count) {
            case 1:
                return shuffle_side_by_side<1>(rng, out);
            case 2:
                return shuffle_side_by_side<2>(rng, out);
            case 3:
                return shuffle_side_by_side<3>(rng, out);
            case 4:
                return shuffle_side_by_side<4>(rng, out);
            default:
                return shuffle_side_by_side<kGroup>(rng, out);
        }
    }

    // prepare() and shuffle() in one.
    void shuffle(const unsigned char* s, std::size_t n, Random& rng, unsigned char* out) {
        prepare(s, n);
        shuffle(rng, out);
    }

private:
    // One of u's exits at random.
    int any_exit(Random& rng, int u) const {
        std::uint32_t r = rng.below(count_[u]);
        if (!narrow_) return exits_[start_[u] + r];
        int w = 0;
        while (r >= pairs_[u][w]) r -= pairs_[u][w++];
        return w;
    }

    // Wilson's algorithm: loop-erased random walks into the tree, which
    // holds the last byte at first; next[v] is v's last exit (every byte
    // met on a walk has exits: only the last byte may have none).
    void last_exits(Random& rng, int* next) const {
        bool in_tree[256] = {false};
        in_tree[last_] = true;
        for (int p = 0; p < np_; ++p) {
            const int v = present_[p];
            int u = v;
            while (!in_tree[u]) {
                next[u] = any_exit(rng, u);
                u = next[u];
            }
            for (u = v; !in_tree[u]; u = next[u]) in_tree[u] = true;
        }
    }

    // The exits of K shuffles, into e[k] (a copy of exits_ each): for each,
    // a random arborescence of last exits, and each byte's other exits
    // shuffled (Fisher-Yates).
    template <int K>
    void arrange(Random* rng, unsigned char* const* e) const {
        for (int k = 0; k < K; ++k) {
            // the generator copied here: the byte stores below could otherwise
            // alias it, and each draw would go through memory
            Random r = rng[k];
            int next[256];
            std::memcpy(e[k], exits_.data(), exits_.size());
            last_exits(r, next);
            for (int p = 0; p < np_; ++p) {
                const int v = present_[p];
                unsigned char* first = e[k] + start_[v];
                std::uint32_t m = count_[v];
                // the last exit to the end of the list
                if (v != last_) {
                    std::iter_swap(std::find(first, first + m, static_cast<unsigned char>(next[v])), first + m - 1);
                    --m;
                }
                for (std::uint32_t i = m; i > 1; --i) std::swap(first[i - 1], first[r.below(i)]);
            }
            rng[k] = r;
        }
    }

    // out[i] for i in [0, m), m <= 2^15: a whole number below m - i, each as
    // likely (Lemire's method on 16-bit pieces of the generator's words,
    // taken in order; a piece that would favour some numbers is passed
    // over). Eight pieces are taken at a time, and all eight multiplied at
    // once where the processor can; the numbers are the same either way.
    static void draws_below(Random& r, std::uint32_t m, std::uint16_t* out) {
        std::uint32_t i = 0;
        // pieces c, in order, for the draws from i on
        const auto take = [&](std::uint64_t word) {
            for (int j = 0; j < 4 && i < m; ++j) {
                const std::uint32_t n = m - i, t = static_cast<std::uint32_t>(word >> (16 * j) & 0xFFFF) * n;
                if ((t & 0xFFFF) < n && (t & 0xFFFF) < (65536u - n) % n) continue;
                out[i++] = static_cast<std::uint16_t>(t >> 16);
            }
        };
        while (i + 8 <= m) {
            const std::uint64_t a = r.next(), b = r.next();
#ifdef TARNWELL_SSE2
            const __m128i pieces = _mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a));
            const __m128i n =
                _mm_sub_epi16(_mm_set1_epi16(static_cast<short>(m - i)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
            const __m128i low = _mm_mullo_epi16(pieces, n);
            // every low half at or above its n: none is passed over
            const __m128i short_of = _mm_subs_epu16(n, low);
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(short_of, _mm_setzero_si128())) == 0xFFFF) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_mulhi_epu16(pieces, n));
                i += 8;
                continue;
            }
#endif
            take(a);
            take(b);
        }
        while (i < m) take(r.next());
    }

    // The same for a narrow stretch, drawn from the counts: each place of a
    // byte's list takes exit w with the chance of w's share of the exits
    // not yet placed, which makes every order of the list as likely.
    template <int K>
    void arrange_narrow(Random* rng, unsigned char* const* e) {
        for (int k = 0; k < K; ++k) {
            Random r = rng[k];
            int next[256];
            last_exits(r, next);
            for (int p = 0; p < np_; ++p) {
                const int v = present_[p];
                unsigned char* first = e[k] + start_[v];
                std::uint32_t m = count_[v];
                std::int16_t left[8];
                for (int w = 0; w < 8; ++w) left[w] = static_cast<std::int16_t>(pairs_[v][w]);
                if (v != last_) {
                    --left[next[v]];
                    first[--m] = static_cast<unsigned char>(next[v]);
                }
                // bound[w] = left[0] + ... + left[w]: a draw below m picks
                // the first exit whose bound lies above it
                std::int16_t bound[8];
                std::int16_t sum = 0;
                for (int w = 0; w < 8; ++w) bound[w] = sum = static_cast<std::int16_t>(sum + left[w]);
                draws_.resize(m);
                draws_below(r, m, draws_.data());
                const std::uint16_t* x = draws_.data();
#ifdef TARNWELL_SSE2
                // (the last bound, all the exits left, lies above every draw)
                __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bound));
                const auto place = [&](std::uint32_t i) {
                    const __m128i above = _mm_cmpgt_epi16(b, _mm_set1_epi16(static_cast<short>(x[i])));
                    first[i] = static_cast<unsigned char>(__builtin_ctz(_mm_movemask_epi8(above)) >> 1);
                    b = _mm_add_epi16(b, above);  // -1 in the lanes above
                };
                std::uint32_t i = 0;
                for (; i + 4 <= m; i += 4) {
                    place(i);
                    place(i + 1);
                    place(i + 2);
                    place(i + 3);
                }
                for (; i < m; ++i) place(i);
#else
                for (std::uint32_t i = 0; i < m; ++i) {
                    int w = 0;
                    while (bound[w] <= static_cast<std::int16_t>(x[i])) ++w;
                    first[i] = static_cast<unsigned char>(w);
                    for (int t = w; t < 8; ++t) --bound[t];
                }
#endif
            }
            rng[k] = r;
        }
    }

    template <int K>
    void shuffle_side_by_side(Random* rng, unsigned char* const* out) {
        if (n_ < 3) {
            for (int k = 0; k < K; ++k) std::copy(small_.begin(), small_.end(), out[k]);
            return;
        }
        const std::size_t m = n_ - 1;
        work_.resize(K * m);
        unsigned char* e[K];
        for (int k = 0; k < K; ++k) e[k] = work_.data() + k * m;
        for (int k = 0; k < K; ++k) out[k][0] = byte_[first_];
        if (!narrow_) {
            arrange<K>(rng, e);
            return walk_through_memory<K>(e, out);
        }
        arrange_narrow<K>(rng, e);
        walk_narrow<K>(e, out);
    }

    // J walks along narrow lists: where walk k is in byte v's list is the
    // 16-bit field [16 (v % 4), 16 (v % 4) + 16) of lo[k] (v < 4) or hi[k]
    template <int J>
    void walk_narrow(unsigned char* const* e, unsigned char* const* out) const {
        std::uint64_t low = 0, high = 0;
        for (int v = 0; v < 8; ++v) (v < 4 ? low : high) |= std::uint64_t(start_[v]) << (16 * (v % 4));
        std::uint64_t lo[J], hi[J];
        unsigned u[J];
        const unsigned char* list[J];
        unsigned char* to[J];
        for (int k = 0; k < J; ++k) {
            lo[k] = low;
            hi[k] = high;
            u[k] = static_cast<unsigned>(first_);
            list[k] = e[k];
            to[k] = out[k];
        }
        const std::size_t n = n_;
        const unsigned char* byte = byte_;
        if (four_) {
            for (std::size_t i = 1; i < n; ++i) {
#pragma GCC unroll 8
                for (int k = 0; k < J; ++k) {
                    const unsigned shift = u[k] * 16;
                    const std::uint64_t at = lo[k] >> shift;
                    lo[k] += std::uint64_t(1) << shift;
                    u[k] = list[k][at & 0xFFFF];
                    to[k][i] = byte[u[k]];
                }
            }
            return;
        }
        for (std::size_t i = 1; i < n; ++i) {
#pragma GCC unroll 8
            for (int k = 0; k < J; ++k) {
                const unsigned shift = (u[k] & 3) * 16;
                // all ones for bytes 4 to 7, whose fields are in hi
                const std::uint64_t upper = 0 - static_cast<std::uint64_t>(u[k] >> 2);
                const std::uint64_t at = (lo[k] ^ ((lo[k] ^ hi[k]) & upper)) >> shift;
                const std::uint64_t step = std::uint64_t(1) << shift;
                lo[k] += step & ~upper;
                hi[k] += step & upper;
                u[k] = list[k][at & 0xFFFF];
                to[k][i] = byte[u[k]];
            }
        }
    }

    // The walks from the first byte along the exits, where each walk is in
    // each list kept in memory.
    template <int K>
    void walk_through_memory(unsigned char* const* e, unsigned char* const* out) const {
        std::uint32_t used[K][256];
        int u[K];
        for (int k = 0; k < K; ++k) {
            std::copy(start_, start_ + 256, used[k]);
            u[k] = first_;
        }
        for (std::size_t i = 1; i < n_; ++i) {
            for (int k = 0; k < K; ++k) {
                u[k] = e[k][used[k][u[k]]++];
                out[k][i] = byte_[u[k]];
            }
        }
    }

    std::size_t n_ = 0;
    int first_ = 0, last_ = 0, np_ = 0;
    bool narrow_ = false, four_ = false;
    int present_[256];
    std::uint32_t count_[256], start_[256];
    std::uint16_t pairs_[8][8];  // a narrow stretch's pairs: pairs_[v][w] of v then w
    unsigned char code_[256], byte_[256];
    std::vector<unsigned char> exits_, work_, small_;
    std::vector<std::uint16_t> draws_;
};

}  // namespace profile
}  // namespace tarnwell

#endif  // TARNWELL_TARN_PROFILE_H
