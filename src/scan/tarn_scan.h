// One-pass G4 region scanner on plain C++ types (no R in here).
//
// The scanner reads a sequence once, left to right, in consecutive pieces of
// any size, and finds the regions of the run-score window-mean method:
//
//   p[x]   run score of base x (the rule of tarn_kernel.h; with `fold`, g and
//          c count as G and C), computed on the fly from x's three
//          neighbours on each side;
//   S[i]   window sum p[i] + ... + p[i + w - 1], an exact integer, for
//          i = 0, ..., n - w;
//   kept   S[i] >= bound (a "+" window) or S[i] <= -bound (a "-" window),
//          where `bound` is the smallest whole sum whose mean reaches the
//          threshold, so comparing sums is comparing means;
//   fusion kept windows of one sign whose spans overlap or touch form one
//          region, whose max_sum is the kept S of largest magnitude;
//   refine each region is trimmed to the bases of its sign, extended over
//          adjacent ones, and regions of one sign that then overlap or touch
//          fuse again (keeping the larger max_sum);
//   sum    the sum of p over the final region.
//
// Feeding the pieces one by one gives exactly what one call on the whole
// sequence gives. State is O(w): the last 6 bytes, and the prefix sums of p
// over fewer than 2w + 4 * kBlock positions (see fits_uint32()). The input
// is read in place; case is folded as the bytes are loaded, never into a
// copy of the string.
//
// Why a region's refined ends need only a few bases beyond its windows: a new
// region opens at window i only when window i - 1 is not kept. If base i - 1
// had the region's sign and a run of 4 or more, then |p[i - 1]| = 4 >=
// |p[i + w - 1]| and window i - 1 would be kept too; so the run that the
// start extends over is at most 3 long and starts at i - 3 or later. In the
// same way a region's end e = last + w - 1 extends at most 2 bases, to e + 2,
// since window last + 1 is not kept. Both lie inside the prefix buffer when
// the region opens and closes.
#ifndef TARNWELL_TARN_SCAN_H
#define TARNWELL_TARN_SCAN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "../tarn_runs.h"

// The scan's three inner loops (run scores, prefix sums, the search for kept
// windows) have AVX2 forms, 32 bytes a step, compiled for that instruction
// set alone and used where the processor has it (checked once, at run time).
#if defined(TARNWELL_SSE2) && defined(__GNUC__) && defined(__x86_64__)
#define TARNWELL_AVX2 1
#include <immintrin.h>
#define TARNWELL_AVX2_FN __attribute__((target("avx2")))
#endif

#if defined(__GNUC__)
#define TARNWELL_INLINE inline __attribute__((always_inline))
#else
#define TARNWELL_INLINE inline
#endif

namespace tarnwell {
namespace scan {

// A region, 0-based and inclusive. strand is +1 (G-rich) or -1 (C-rich).
struct Region {
    std::int64_t start;
    std::int64_t end;
    int strand;
    std::int64_t sum;      // sum of p over [start, end]
    std::int64_t max_sum;  // kept window sum of largest magnitude, signed
};

// Bases scored per step (TARNWELL_SCAN_BLOCK sets it, so that the fuzz
// build, whose inputs are short, reaches the compaction of the buffer), and
// bytes of a piece scored together with the end of the piece before it.
#ifndef TARNWELL_SCAN_BLOCK
#define TARNWELL_SCAN_BLOCK (1 << 14)
#endif
constexpr std::size_t kBlock = TARNWELL_SCAN_BLOCK;
constexpr std::size_t kHead = 32;
// Sequences up to this long are scanned whole in one step (Scanner::scan()).
constexpr std::size_t kShort = kBlock < 1024 ? kBlock : 1024;

struct Options {
    std::int64_t window = 25;
    std::int64_t bound = 38;  // smallest kept |S|; anything above 4 * window keeps nothing
    bool refine = true;
    bool fold = true;       // g and c score as G and C
    bool hits = true;       // find regions (off: only window sums and the total)
    bool text = true;       // readers of files and batches keep each region's bases
    bool chains = false;    // also keep each fused window chain (see Chain)
    std::int64_t gaps = 0;  // readers of files: also list runs of N this long (0: none)
};

// A chain of kept windows of one sign, each within w of the one before: the
// windows first to last, the region they refine to (start to end, before
// regions that touch fuse again), their largest |sum| (signed), and whether
// that refined region fused with the one before it.
struct Chain {
    std::int64_t first, last;
    std::int64_t start, end;
    std::int64_t max_sum;
    bool joins;
};

namespace detail {

using runs::folded;

// Score of the base at s[0] (tarn_runs.h); s[-3] to s[3] must be readable.
template <bool Fold>
inline std::int8_t score_at(const unsigned char* s) {
    return static_cast<std::int8_t>(runs::score_at<Fold>(s, 3, 3));
}

#ifdef TARNWELL_SSE2
TARNWELL_INLINE __m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Run scores of 16 bases from the bytes around them: x[k] holds the 16
// bytes from k - 3 bases before the first on, so x[3] holds the bases
// (tarn_runs.h).
template <bool Fold>
TARNWELL_INLINE __m128i score16_of(const __m128i* x) {
    const runs::Masks16 m = runs::masks16<Fold>(x);
    // masks are -1 where set: 1 - ge2 - ge3 - ge4 is the capped run length
    __m128i v = _mm_sub_epi8(_mm_set1_epi8(1), m.ge2);
    v = _mm_sub_epi8(_mm_sub_epi8(v, m.ge3), m.ge4);
    v = _mm_sub_epi8(_mm_xor_si128(v, m.is_c), m.is_c);  // negate for C
    return _mm_and_si128(v, m.in_run);
}

// Scores of s[0, 16); reads s[-3, 19).
template <bool Fold>
TARNWELL_INLINE __m128i score16_at(const unsigned char* s) {
    const __m128i x[7] = {load16(s - 3), load16(s - 2), load16(s - 1), load16(s),
                          load16(s + 1), load16(s + 2), load16(s + 3)};
    return score16_of<Fold>(x);
}

// Scores of s[0, 16) into out[0, 16); reads s[-3, 19).
template <bool Fold>
TARNWELL_INLINE void score16(const unsigned char* s, std::int8_t* out) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), score16_at<Fold>(s));
}

// Running sums of p[0, 16 * m) added to acc, into q: q[j] = acc + p[0] +
// ... + p[j] (wrapping 32-bit). Returns the number of sums written.
TARNWELL_INLINE std::size_t prefix16(const std::int8_t* p, std::size_t k, std::uint32_t* q, std::uint32_t acc) {
    __m128i carry = _mm_set1_epi32(static_cast<int>(acc));
    std::size_t j = 0;
    for (; j + 16 <= k; j += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        const __m128i sign8 = _mm_cmpgt_epi8(_mm_setzero_si128(), b);
        const __m128i w[2] = {_mm_unpacklo_epi8(b, sign8), _mm_unpackhi_epi8(b, sign8)};
        for (int h = 0; h < 2; ++h) {
            const __m128i sign16 = _mm_srai_epi16(w[h], 15);
            __m128i d[2] = {_mm_unpacklo_epi16(w[h], sign16), _mm_unpackhi_epi16(w[h], sign16)};
            for (int g = 0; g < 2; ++g) {
                __m128i x = d[g];
                x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
                x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
                x = _mm_add_epi32(x, carry);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q + j + 8 * h + 4 * g), x);
                carry = _mm_shuffle_epi32(x, 0xFF);
            }
        }
    }
    return j;
}
#endif

#ifdef TARNWELL_AVX2
// Whether the AVX2 loops are used: where the processor has them, unless
// turned off (the native tests run both ways).
inline bool& avx2_on() {
    static bool on = __builtin_cpu_supports("avx2");
    return on;
}

template <bool Fold>
TARNWELL_AVX2_FN inline __m256i folded32(__m256i v) {
    return Fold ? _mm256_or_si256(v, _mm256_set1_epi8(0x20)) : v;
}

TARNWELL_AVX2_FN inline __m256i load32(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Whether each of the 32 bytes at p equals (folded) the byte of c beside it.
template <bool Fold>
TARNWELL_AVX2_FN inline __m256i same32(const unsigned char* p, __m256i c) {
    return _mm256_cmpeq_epi8(folded32<Fold>(load32(p)), c);
}

// Run scores of s[0, 32): the rule of runs::masks16(), 32 bytes wide.
template <bool Fold>
TARNWELL_AVX2_FN inline __m256i score32(const unsigned char* s) {
    const __m256i c = folded32<Fold>(load32(s));
    const __m256i is_c = _mm256_cmpeq_epi8(c, _mm256_set1_epi8(Fold ? 'c' : 'C'));
    const __m256i in_run = _mm256_or_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8(Fold ? 'g' : 'G')), is_c);
    const __m256i l1 = same32<Fold>(s - 1, c), l2 = _mm256_and_si256(l1, same32<Fold>(s - 2, c));
    const __m256i l3 = _mm256_and_si256(l2, same32<Fold>(s - 3, c));
    const __m256i r1 = same32<Fold>(s + 1, c), r2 = _mm256_and_si256(r1, same32<Fold>(s + 2, c));
    const __m256i r3 = _mm256_and_si256(r2, same32<Fold>(s + 3, c));
    const __m256i ge2 = _mm256_or_si256(l1, r1);
    const __m256i ge3 = _mm256_or_si256(_mm256_or_si256(l2, r2), _mm256_and_si256(l1, r1));
    const __m256i ge4 =
        _mm256_or_si256(_mm256_or_si256(l3, r3), _mm256_or_si256(_mm256_and_si256(l2, r1), _mm256_and_si256(l1, r2)));
    // masks are -1 where set: 1 - ge2 - ge3 - ge4 is the capped run length
    __m256i v = _mm256_sub_epi8(_mm256_sub_epi8(_mm256_sub_epi8(_mm256_set1_epi8(1), ge2), ge3), ge4);
    v = _mm256_sub_epi8(_mm256_xor_si256(v, is_c), is_c);  // negate for C
    return _mm256_and_si256(v, in_run);
}

// Scores of s[0, 32 * m) into out, m as many as `count` allows (s[-3] to
// s[count + 2] readable, as for score_range()); returns how many were
// scored, and sets *any to 0x80 if any byte lies outside ASCII.
template <bool Fold>
TARNWELL_AVX2_FN std::size_t score_range32(const unsigned char* s, std::size_t count, std::int8_t* out,
                                           unsigned char* any) {
    __m256i bits = _mm256_setzero_si256();
    std::size_t k = 0;
    for (; k + 32 <= count; k += 32) {
        bits = _mm256_or_si256(bits, load32(s + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), score32<Fold>(s + k));
    }
    if (_mm256_movemask_epi8(bits)) *any = 0x80;
    return k;
}

// prefix16(), 8 sums a step. The carry from one step to the next is one
// addition of the step's total, so the steps hardly wait for each other.
TARNWELL_AVX2_FN inline std::size_t prefix32(const std::int8_t* p, std::size_t k, std::uint32_t* q, std::uint32_t acc) {
    __m256i carry = _mm256_set1_epi32(static_cast<int>(acc));
    const __m256i last = _mm256_set1_epi32(7);
    std::size_t j = 0;
    for (; j + 8 <= k; j += 8) {
        __m256i x = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j)));
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));  // within each half
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
        const __m256i low = _mm256_shuffle_epi32(x, 0xFF);                   // each half's total
        x = _mm256_add_epi32(x, _mm256_permute2x128_si256(low, low, 0x08));  // the low half's into the high
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + j), _mm256_add_epi32(x, carry));
        carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(x, last));
    }
    return j;
}

// How many of the windows i = 0, 1, ... (at most `count`, in steps of 32)
// are known not kept before one of the next 32 may be: window i's sum is
// lo[i + w] - lo[i], and kept <=> sum + bound - 1 lies outside
// [0, 2 * bound - 2] (compared unsigned, as find_kept() does).
TARNWELL_AVX2_FN inline std::size_t none_kept32(const std::uint32_t* lo, std::int64_t w, std::size_t count,
                                                std::int64_t bound) {
    const __m256i offset = _mm256_set1_epi32(static_cast<int>(bound - 1));
    const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i limit = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(2 * bound - 2)), flip);
    const std::uint32_t* hi = lo + w;
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i any = _mm256_setzero_si256();
        for (int u = 0; u < 32; u += 8) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + i + u));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + i + u));
            const __m256i t = _mm256_xor_si256(_mm256_add_epi32(_mm256_sub_epi32(b, a), offset), flip);
            any = _mm256_or_si256(any, _mm256_cmpgt_epi32(t, limit));
        }
        if (!_mm256_testz_si256(any, any)) break;
    }
    return i;
}
#endif

// Scores of s[0, count) into out; s[-3] to s[count + 2] must be readable.
// Returns the bitwise OR of the bytes scored, whose top bit tells whether
// any of them lies outside ASCII.
template <bool Fold>
inline unsigned char score_range(const unsigned char* s, std::size_t count, std::int8_t* out) {
    std::size_t k = 0;
    unsigned char bits = 0;
#ifdef TARNWELL_AVX2
    if (avx2_on()) k = score_range32<Fold>(s, count, out, &bits);
#endif
#ifdef TARNWELL_SSE2
    __m128i any = _mm_setzero_si128();
    for (; k + 16 <= count; k += 16) {
        any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)));
        score16<Fold>(s + k, out + k);
    }
    if (_mm_movemask_epi8(any)) bits = 0x80;
#endif
    for (; k < count; ++k) {
        bits |= s[k];
        out[k] = score_at<Fold>(s + k);
    }
    return bits;
}

inline int sign_of(std::int64_t v) { return (v > 0) - (v < 0); }

}  // namespace detail

// Prefix is the type of the stored prefix sums, uint32_t or uint64_t; they
// wrap, and a difference of two is exact while it fits the signed type of
// the same width. The buffer spans fewer than 2w + 4 * kBlock bases, so
// uint32_t is exact for windows below 2^26 bases (see fits_uint32()).
inline bool fits_uint32(std::int64_t window) { return window < (std::int64_t(1) << 26); }

// Calls f with a value of the prefix type that `window` needs, std::uint32_t
// or std::uint64_t (f(Prefix()), a generic lambda taking `auto`), and
// returns what it returns: the one place where that choice is made.
template <class F>
auto with_prefix(std::int64_t window, F&& f) -> decltype(f(std::uint32_t())) {
    if (fits_uint32(window)) return f(std::uint32_t());
    return f(std::uint64_t());
}

template <typename Prefix>
class Scanner {
public:
    explicit Scanner(const Options& o) : opt_(o) {
        if (o.window < 1) throw std::invalid_argument("window must be at least 1");
        w_ = o.window;
        // a bound above any possible sum keeps nothing; clamping it keeps the
        // comparisons inside the prefix type
        bound_ = std::max<std::int64_t>(1, std::min<std::int64_t>(o.bound, 4 * w_ + 1));
        ps_.assign(4096, Prefix(0));
        scores_.resize(kBlock + 16);
        reset();
    }

    // Starts a new sequence with the same options, keeping the buffers.
    void reset() {
        hist_n_ = 0;
        bits_ = 0;
        seen_ = scored_ = 0;
        finishing_ = finished_ = false;
        ps_[0] = Prefix(0);  // P(0) = 0
        len_ = 1;
        base_ = base_prefix_ = 0;
        next_win_ = 0;
        for (int k = 0; k < 2; ++k) {
            strand_[k] = Strand();
            pending_[k] = Pending();
            found_[k].clear();
        }
        regions_.clear();
        chains_[0].clear();
        chains_[1].clear();
        sink_ = nullptr;
        sums_ = nullptr;
        sink_first_ = sink_count_ = 0;
    }

    // Reads s[0, len), the next bytes of the sequence.
    void feed(const unsigned char* s, std::size_t len) {
        if (finished_) throw std::logic_error("the scanner has finished");
        if (len == 0) return;
        const std::size_t head = std::min<std::size_t>(len, kHead);
        // The piece's first bytes join the last bytes of the one before, so
        // that the bases around the seam see their true neighbours.
        unsigned char st[3 + 6 + kHead + 3] = {0, 0, 0};
        std::memcpy(st + 3, hist_, hist_n_);
        for (std::size_t k = 0; k < head; ++k) st[3 + hist_n_ + k] = fold_byte(s[k]);
        const std::int64_t st_origin = seen_ - hist_n_;  // position of st[3]
        const std::int64_t stitch_to = seen_ + static_cast<std::int64_t>(head) - 3;
        if (stitch_to > scored_) {
            score(st + 3 + (scored_ - st_origin), static_cast<std::size_t>(stitch_to - scored_), false);
        }
        if (len > head) {
            // the rest of the piece in place: its bases [head - 3, len - 3)
            // have all their neighbours inside the piece
            score(s + head - 3, len - head, true);
        }
        // keep the last six bytes (three scored, three waiting for context)
        unsigned char tail[12];
        std::size_t tn = 0;
        if (len < 6) {
            std::memcpy(tail, hist_, hist_n_);
            tn = hist_n_;
        }
        for (std::size_t k = len > 6 ? len - 6 : 0; k < len; ++k) tail[tn++] = fold_byte(s[k]);
        const std::size_t keep = std::min<std::size_t>(tn, 6);
        std::memcpy(hist_, tail + tn - keep, keep);
        hist_n_ = keep;
        seen_ += static_cast<std::int64_t>(len);
        scored_ = std::max<std::int64_t>(scored_, seen_ - 3);
    }

    // Ends the sequence: scores its last bases and closes open regions.
    void finish() {
        if (finished_) return;
        unsigned char st[3 + 6 + 3] = {0};
        std::memcpy(st + 3, hist_, hist_n_);
        const std::int64_t st_origin = seen_ - hist_n_;
        finishing_ = true;
        if (seen_ > scored_) {
            score(st + 3 + (scored_ - st_origin), static_cast<std::size_t>(seen_ - scored_), false);
        }
        close_all();
    }

    // A whole sequence s[0, len) on its own: the same as reset(), feed(s,
    // len) and finish(), in one step. A short sequence is copied between
    // bytes that are no base, so that every base is scored in one vector
    // pass instead of through the seams that join pieces (the cost that
    // dominates many short sequences).
    void scan(const unsigned char* s, std::size_t len) {
        reset();
        if (len > kShort) {
            feed(s, len);
            finish();
            return;
        }
        unsigned char* padded = pad_ + 3;
        if (len) std::memcpy(padded, s, len);
        std::memset(padded + len, 0, 3 + 16);
        seen_ = static_cast<std::int64_t>(len);
        finishing_ = true;
        // whole blocks of 16, the last one partly beyond the sequence: its
        // extra scores are never used
        const std::size_t blocks = (len + 15) / 16 * 16;
        bits_ |= opt_.fold ? detail::score_range<true>(padded, blocks, scores_.data())
                           : detail::score_range<false>(padded, blocks, scores_.data());
        if (len) append(scores_.data(), len);
        close_all();
    }

private:
    void close_all() {
        if (opt_.hits) {
            for (int k = 0; k < 2; ++k) {
                if (strand_[k].open) close_region(k);
                flush_pending(k);
            }
            regions_.resize(found_[0].size() + found_[1].size());
            std::merge(found_[0].begin(), found_[0].end(), found_[1].begin(), found_[1].end(), regions_.begin(),
                       [](const Region& a, const Region& b) { return a.start < b.start; });
            found_[0].clear();
            found_[1].clear();
        }
        finished_ = true;
    }

public:
    // Regions in order of start (the two strands never share a start), once
    // finished.
    const std::vector<Region>& regions() const { return regions_; }
    // With Options::chains, the chains of strand k (0: "+", 1: "-") in
    // order, once finished.
    const std::vector<Chain>& chains(int k) const { return chains_[k]; }
    // Bases read so far, and the sum of p over the bases scored so far (all
    // of them once finished).
    std::int64_t length() const { return seen_; }
    // Whether every byte scored so far is ASCII (below 0x80).
    bool ascii() const { return (bits_ & 0x80) == 0; }
    std::int64_t total() const { return prefix_at(scored_); }
    // Windows whose sum is known: i = 0, ..., windows_done() - 1.
    std::int64_t windows_done() const { return next_win_; }
    // The same after `len` more bytes (and finishing, if asked).
    std::int64_t windows_done_after(std::int64_t len, bool finishing) const {
        const std::int64_t seen = seen_ + len;
        const std::int64_t scored = finishing ? seen : std::max<std::int64_t>(scored_, seen - 3);
        return std::max<std::int64_t>(0, scored - w_ + 1);
    }
    // Window means of the windows that become known are written to
    // out[i - first] (while i - first < count); null turns this off.
    void set_window_sink(double* out, std::int64_t first, std::int64_t count) {
        sink_ = out;
        sums_ = nullptr;
        sink_first_ = first;
        sink_count_ = count;
    }
    // The same with the window sums themselves, exact.
    void set_sum_sink(std::int64_t* out, std::int64_t first, std::int64_t count) {
        sums_ = out;
        sink_ = nullptr;
        sink_first_ = first;
        sink_count_ = count;
    }
    // hook(context, r) is called as each region becomes final, while the
    // bases of the region are still those most recently fed (a reader that
    // keeps the bases from earliest_needed() on can copy them then).
    void set_region_hook(void (*hook)(void*, const Region&), void* context) {
        hook_ = hook;
        hook_context_ = context;
    }
    // The first base that a region not yet final can still start at or
    // cover: an open or pending region's start, or 3 bases before the next
    // window (a region opening there starts at most 3 bases before it).
    std::int64_t earliest_needed() const {
        std::int64_t x = std::max<std::int64_t>(0, next_win_ - 3);
        for (int k = 0; k < 2; ++k) {
            if (strand_[k].open) x = std::min(x, strand_[k].start);
            if (pending_[k].live) x = std::min(x, pending_[k].r.start);
        }
        return x;
    }

private:
    struct Strand {
        bool open = false;
        std::int64_t first = 0, last = 0;  // first and last kept window
        std::int64_t max_sum = 0;
        std::int64_t start = 0;         // start of the region (refined)
        std::int64_t start_prefix = 0;  // P(start), exact
    };

    unsigned char fold_byte(unsigned char b) const { return opt_.fold ? detail::folded<true>(b) : b; }

    // Scores count bases from s (s[-3] to s[count + 2] readable, folded if
    // `raw` is false) and moves the windows on.
    void score(const unsigned char* s, std::size_t count, bool raw) {
        while (count) {
            const std::size_t step = std::min(count, kBlock);
            if (raw && opt_.fold) {
                bits_ |= detail::score_range<true>(s, step, scores_.data());
            } else {
                bits_ |= detail::score_range<false>(s, step, scores_.data());
            }
            append(scores_.data(), step);
            s += step;
            count -= step;
        }
    }

    void append(const std::int8_t* p, std::size_t k) {
        if (len_ + k > ps_.size()) ps_.resize(std::max(2 * ps_.size(), len_ + k));
        Prefix acc = ps_[len_ - 1];
        Prefix* q = ps_.data() + len_;
        std::size_t j = 0;
#ifdef TARNWELL_SSE2
        if (sizeof(Prefix) == 4) {
#ifdef TARNWELL_AVX2
            if (detail::avx2_on()) j = detail::prefix32(p, k, reinterpret_cast<std::uint32_t*>(q), acc);
#endif
            if (j) acc = q[j - 1];
            const std::size_t more = detail::prefix16(p + j, k - j, reinterpret_cast<std::uint32_t*>(q + j), acc);
            j += more;
            if (more) acc = q[j - 1];
        }
#endif
        for (; j < k; ++j) {
            acc += static_cast<Prefix>(static_cast<std::int64_t>(p[j]));
            q[j] = acc;
        }
        len_ += k;
        scored_ += static_cast<std::int64_t>(k);
        windows();
        compact();
    }

    // ps_[k] holds P(base_ + k) = p[0] + ... + p[base_ + k - 1], wrapped.
    std::int64_t diff(std::int64_t a, std::int64_t b) const {  // P(b) - P(a)
        typedef typename std::make_signed<Prefix>::type Signed;
        return static_cast<Signed>(static_cast<Prefix>(ps_[b - base_] - ps_[a - base_]));
    }
    std::int64_t prefix_at(std::int64_t x) const { return base_prefix_ + diff(base_, x); }
    std::int64_t window_sum(std::int64_t i) const { return diff(i, i + w_); }
    int sign_at(std::int64_t x) const { return detail::sign_of(diff(x, x + 1)); }

    void windows() {
        const std::int64_t last_ready = scored_ - w_;  // windows 0..last_ready are known
        while (next_win_ <= last_ready) {
            const std::int64_t c = next_win_;
            std::int64_t hi = last_ready + 1;
            if (opt_.hits) {
                for (int k = 0; k < 2; ++k) {
                    if (!strand_[k].open) continue;
                    // no later window can join this region: close it
                    if (c - strand_[k].last > w_) {
                        close_region(k);
                        continue;
                    }
                    hi = std::min(hi, strand_[k].last + w_ + 1);
                }
            }
            const std::int64_t j = opt_.hits ? find_kept(c, hi) : hi;
            if (sink_ || sums_) write_windows(c, j < hi ? j + 1 : hi);
            if (j < hi) {
                keep_window(j, window_sum(j));
                next_win_ = j + 1;
            } else {
                next_win_ = hi;
            }
        }
    }

    // The first kept window in [from, to), or `to`.
    std::int64_t find_kept(std::int64_t from, std::int64_t to) const {
        std::int64_t i = from;
#ifdef TARNWELL_SSE2
        if (sizeof(Prefix) == 4) {
            // kept <=> S + bound - 1 lies outside [0, 2 * bound - 2]; compared
            // as unsigned numbers by flipping the sign bits
            const __m128i offset = _mm_set1_epi32(static_cast<int>(bound_ - 1));
            const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
            const __m128i limit = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(2 * bound_ - 2)), flip);
            const Prefix* ps = ps_.data();
#ifdef TARNWELL_AVX2
            if (detail::avx2_on() && to - i >= 32) {
                i += static_cast<std::int64_t>(
                    detail::none_kept32(reinterpret_cast<const std::uint32_t*>(ps + (i - base_)), w_,
                                        static_cast<std::size_t>(to - i), bound_));
            }
#endif
            while (i + 16 <= to) {
                __m128i any = _mm_setzero_si128();
                const Prefix* lo = ps + (i - base_);
                const Prefix* hi = lo + w_;
                for (int u = 0; u < 16; u += 4) {
                    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + u));
                    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi + u));
                    const __m128i t = _mm_xor_si128(_mm_add_epi32(_mm_sub_epi32(b, a), offset), flip);
                    any = _mm_or_si128(any, _mm_cmpgt_epi32(t, limit));
                }
                if (_mm_movemask_epi8(any)) break;
                i += 16;
            }
        }
#endif
        for (; i < to; ++i) {
            const std::int64_t sum = window_sum(i);
            if (sum >= bound_ || sum <= -bound_) return i;
        }
        return to;
    }

    void write_windows(std::int64_t from, std::int64_t to) {
        const double w = static_cast<double>(w_);
        const std::int64_t last = std::min(to, sink_first_ + sink_count_);
        if (sums_) {
            std::int64_t i = std::max(from, sink_first_);
#ifdef TARNWELL_SSE2
            if (sizeof(Prefix) == 4) {
                // four sums a step: the wrapping differences of the prefix
                // sums, as signed 32-bit numbers, widened to 64 bits
                const Prefix* ps = ps_.data();
                for (; i + 4 <= last; i += 4) {
                    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ps + (i - base_)));
                    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ps + (i + w_ - base_)));
                    const __m128i d = _mm_sub_epi32(b, a), sign = _mm_srai_epi32(d, 31);
                    std::int64_t* out = sums_ + (i - sink_first_);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(d, sign));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), _mm_unpackhi_epi32(d, sign));
                }
            }
#endif
            for (; i < last; ++i) sums_[i - sink_first_] = window_sum(i);
            return;
        }
        for (std::int64_t i = std::max(from, sink_first_); i < last; ++i) {
            sink_[i - sink_first_] = static_cast<double>(window_sum(i)) / w;
        }
    }

    void keep_window(std::int64_t i, std::int64_t sum) {
        const int k = sum > 0 ? 0 : 1;
        Strand& t = strand_[k];
        if (t.open) {  // an open region is never further than w behind
            t.last = i;
            if ((sum < 0 ? -sum : sum) > (t.max_sum < 0 ? -t.max_sum : t.max_sum)) t.max_sum = sum;
            return;
        }
        t.open = true;
        t.first = t.last = i;
        t.max_sum = sum;
        if (opt_.refine) {
            const int sign = k == 0 ? 1 : -1;
            std::int64_t f = i;
            while (sign_at(f) != sign) ++f;  // window i holds a base of its sign
            while (f > base_ && f > 0 && sign_at(f - 1) == sign) --f;
            t.start = f;
        } else {
            t.start = i;
        }
        t.start_prefix = prefix_at(t.start);
    }

    void close_region(int k) {
        Strand& t = strand_[k];
        t.open = false;
        const int sign = k == 0 ? 1 : -1;
        Region r;
        r.strand = sign;
        r.start = t.start;
        r.max_sum = t.max_sum;
        r.end = t.last + w_ - 1;
        if (opt_.refine) {
            while (sign_at(r.end) != sign) --r.end;
            const std::int64_t limit = finishing_ ? seen_ : scored_;
            while (r.end + 1 < limit && r.end + 1 < scored_ && sign_at(r.end + 1) == sign) ++r.end;
        }
        // a region can be far longer than the buffer: its start's prefix
        // sum was taken when it opened
        r.sum = prefix_at(r.end + 1) - t.start_prefix;
        Pending& q = pending_[k];
        const bool joins = opt_.refine && q.live && r.start <= q.r.end + 1;
        if (opt_.chains) chains_[k].push_back(Chain{t.first, t.last, r.start, r.end, t.max_sum, joins});
        if (!opt_.refine) {
            found_[k].push_back(r);
            if (hook_) hook_(hook_context_, r);
            return;
        }
        if (joins) {
            if (r.end > q.r.end) {
                q.r.end = r.end;
                q.r.sum = prefix_at(r.end + 1) - q.start_prefix;
            }
            const std::int64_t a = r.max_sum < 0 ? -r.max_sum : r.max_sum;
            const std::int64_t b = q.r.max_sum < 0 ? -q.r.max_sum : q.r.max_sum;
            if (a > b) q.r.max_sum = r.max_sum;
            return;
        }
        flush_pending(k);
        q.live = true;
        q.r = r;
        q.start_prefix = t.start_prefix;
    }

    void flush_pending(int k) {
        Pending& q = pending_[k];
        if (!q.live) return;
        found_[k].push_back(q.r);
        q.live = false;
        if (hook_) hook_(hook_context_, q.r);
    }

    // Drops prefix sums that no window, region or refinement can reach.
    void compact() {
        const std::int64_t keep_from = std::max<std::int64_t>(base_, next_win_ - w_ - 8);
        const std::int64_t shift = keep_from - base_;
        if (shift < static_cast<std::int64_t>(kBlock) || shift < static_cast<std::int64_t>(len_ / 2)) return;
        base_prefix_ += diff(base_, keep_from);
        std::memmove(ps_.data(), ps_.data() + shift, (len_ - shift) * sizeof(Prefix));
        len_ -= static_cast<std::size_t>(shift);
        base_ = keep_from;
    }

    struct Pending {
        bool live = false;
        Region r;
        std::int64_t start_prefix = 0;
    };

    Options opt_;
    std::int64_t w_ = 0, bound_ = 0;
    unsigned char hist_[6] = {0};
    std::size_t hist_n_ = 0;
    unsigned char bits_ = 0;
    std::int64_t seen_ = 0, scored_ = 0;
    bool finishing_ = false, finished_ = false;
    std::vector<std::int8_t> scores_;
    unsigned char pad_[3 + kShort + 3 + 16] = {0};
    std::vector<Prefix> ps_;
    std::size_t len_ = 0;
    std::int64_t base_ = 0, base_prefix_ = 0;
    std::int64_t next_win_ = 0;
    Strand strand_[2];
    Pending pending_[2];
    std::vector<Region> found_[2];
    std::vector<Region> regions_;
    std::vector<Chain> chains_[2];
    double* sink_ = nullptr;
    std::int64_t* sums_ = nullptr;
    std::int64_t sink_first_ = 0, sink_count_ = 0;
    void (*hook_)(void*, const Region&) = nullptr;
    void* hook_context_ = nullptr;
};

}  // namespace scan
}  // namespace tarnwell

#endif  // TARNWELL_TARN_SCAN_H
