// Which bytes are bases: one rule for FASTA records, indexed reads and
// sequence text given in memory (no R in here).
//
// A base is an IUPAC nucleotide code in either case (A C G T U, R Y S W K
// M, B D H V, N), X, or a gap or mask character ('-', '.', '*', '+'). White
// space is formatting, never a base. Any other byte (digits, punctuation,
// control bytes, bytes outside ASCII, and the letters E F I J L O P Q Z,
// which only protein has) cannot be part of a sequence.
#ifndef TARNWELL_TARN_BASES_H
#define TARNWELL_TARN_BASES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tarn_runs.h"

namespace tarnwell {
namespace bases {

namespace detail {

// The letters that are bases, as bits of their position in the alphabet
// (a = bit 0): every letter but e f i j l o p q z.
constexpr std::uint32_t kBaseLetters =
    ((1u << 26) - 1) &
    ~((1u << ('e' - 'a')) | (1u << ('f' - 'a')) | (1u << ('i' - 'a')) | (1u << ('j' - 'a')) | (1u << ('l' - 'a')) |
      (1u << ('o' - 'a')) | (1u << ('p' - 'a')) | (1u << ('q' - 'a')) | (1u << ('z' - 'a')));

}  // namespace detail

inline bool is_letter(unsigned char b) { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }

// Whether b is a base.
inline bool is_base(unsigned char b) {
    const unsigned char t = static_cast<unsigned char>((b | 0x20) - 'a');
    if (t < 26) return (detail::kBaseLetters >> t) & 1u;
    return b == '-' || b == '.' || b == '*' || b == '+';
}

// White space between bases: space, tab, line ends, vertical tab, form feed.
inline bool is_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// A letter of amino-acid codes that no nucleotide code shares.
inline bool is_protein_letter(unsigned char b) { return is_letter(b) && !is_base(b); }

#ifdef TARNWELL_SSE2
// Masks of the base letters (gap characters not included) and of the bases
// among 16 bytes, every code tested: the letters (their lower case 0-25
// after 'a') but those only protein has, which lie at 4-5, 8-9, 11, 14-16
// and 25 after 'a'; and the gap characters.
inline __m128i all_base_letters16(__m128i x) {
    const __m128i t = _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const auto within = [&t](int lo, int span) {  // lo <= t <= lo + span, unsigned
        const __m128i d = _mm_sub_epi8(t, _mm_set1_epi8(static_cast<char>(lo)));
        return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(span))), d);
    };
    const __m128i protein = _mm_or_si128(_mm_or_si128(within(4, 1), within(8, 1)),
                                         _mm_or_si128(_mm_or_si128(within(11, 0), within(14, 2)), within(25, 0)));
    return _mm_andnot_si128(protein, within(0, 25));
}
inline __m128i all_bases16(__m128i x) {
    const __m128i gaps =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')), _mm_cmpeq_epi8(x, _mm_set1_epi8('.'))),
                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('*')), _mm_cmpeq_epi8(x, _mm_set1_epi8('+'))));
    return _mm_or_si128(all_base_letters16(x), gaps);
}

// A mask of A, C, G, T and N in either case: nearly every byte of a genome,
// and a third of the work of testing every code.
inline __m128i common_bases16(__m128i x) {
    const __m128i l = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i ac = _mm_or_si128(_mm_cmpeq_epi8(l, _mm_set1_epi8('a')), _mm_cmpeq_epi8(l, _mm_set1_epi8('c')));
    const __m128i gt = _mm_or_si128(_mm_cmpeq_epi8(l, _mm_set1_epi8('g')), _mm_cmpeq_epi8(l, _mm_set1_epi8('t')));
    return _mm_or_si128(_mm_or_si128(ac, gt), _mm_cmpeq_epi8(l, _mm_set1_epi8('n')));
}

// The same masks, the common bases tested first. (Line ends are no
// letters, so 16 bytes of common bases and line ends, most of a FASTA file,
// need no more tests.)
inline __m128i base_letters16(__m128i x) {
    const __m128i common = common_bases16(x);
    const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r')));
    return _mm_movemask_epi8(_mm_or_si128(common, ends)) == 0xFFFF ? common : all_base_letters16(x);
}
inline __m128i bases16(__m128i x) {
    const __m128i common = common_bases16(x);
    return _mm_movemask_epi8(common) == 0xFFFF ? common : all_bases16(x);
}
#endif

// The position of the first byte of p[0, n) that is not a base, or n.
inline std::size_t first_not_base(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
#ifdef TARNWELL_SSE2
    // 64 bytes at a time where they are all common bases
    for (; i + 64 <= n; i += 64) {
        const __m128i* q = reinterpret_cast<const __m128i*>(p + i);
        const __m128i x[4] = {_mm_loadu_si128(q), _mm_loadu_si128(q + 1), _mm_loadu_si128(q + 2),
                              _mm_loadu_si128(q + 3)};
        const __m128i all = _mm_and_si128(_mm_and_si128(common_bases16(x[0]), common_bases16(x[1])),
                                          _mm_and_si128(common_bases16(x[2]), common_bases16(x[3])));
        if (_mm_movemask_epi8(all) == 0xFFFF) continue;
        for (int k = 0; k < 4; ++k) {
            const int ok = _mm_movemask_epi8(all_bases16(x[k]));
            if (ok != 0xFFFF) return i + 16 * k + static_cast<std::size_t>(__builtin_ctz(~ok & 0xFFFF));
        }
    }
    for (; i + 16 <= n; i += 16) {
        const int ok = _mm_movemask_epi8(bases16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
        if (ok != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~ok & 0xFFFF));
    }
#endif
    for (; i < n; ++i) {
        if (!is_base(p[i])) return i;
    }
    return n;
}

// What a stretch of text holds besides bases, read from its first byte that
// is not one: whether all such bytes are white space, else the first other
// byte (at `bad`), and the letters and amino-acid-only letters counted over
// the whole stretch.
struct Findings {
    bool clean = true;    // only bases
    bool spaced = false;  // white space among them
    std::size_t bad = 0;  // the first byte neither base nor white space
    bool has_bad = false;
    std::size_t letters = 0, protein_letters = 0;
};

inline Findings examine(const unsigned char* p, std::size_t n) {
    Findings f;
    std::size_t i = first_not_base(p, n);
    if (i == n) return f;
    f.clean = false;
    for (; i < n; i += 1 + first_not_base(p + i + 1, n - i - 1)) {
        if (is_space(p[i])) {
            f.spaced = true;
        } else if (!f.has_bad) {
            f.has_bad = true;
            f.bad = i;
        }
    }
    if (f.has_bad) {
        for (std::size_t k = 0; k < n; ++k) {
            f.letters += is_letter(p[k]);
            f.protein_letters += is_protein_letter(p[k]);
        }
    }
    return f;
}

// Whether letters of which `protein` are amino-acid-only codes are protein
// rather than DNA with a stray letter: at least one in ten of them is.
inline bool looks_like_protein(std::size_t letters, std::size_t protein) {
    return protein > 0 && protein * 10 >= letters;
}

// Runs of N (either case) of at least `min` bases in sequences fed in
// pieces: gaps of an assembly (centromeres, unplaced stretches). Each run is
// reported once complete, 0-based and inclusive, with its sequence's number.
struct Gap {
    int seq;
    std::int64_t start, end;
};

class Gaps {
public:
    explicit Gaps(std::int64_t min = 0) : min_(min) {}
    bool on() const { return min_ > 0; }
    void begin(int seq) {
        seq_ = seq;
        at_ = 0;
        run_ = -1;
    }
    void feed(const unsigned char* p, std::size_t n, std::vector<Gap>* out) {
        std::size_t i = 0;
        while (i < n) {
            if (run_ < 0) {
                // outside a run: skip to the next N
#ifdef TARNWELL_SSE2
                for (; i + 16 <= n; i += 16) {
                    const __m128i x =
                        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), _mm_set1_epi8(0x20));
                    if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('n')))) break;
                }
#endif
                for (; i < n && (p[i] | 0x20) != 'n'; ++i) {}
                if (i == n) break;
                run_ = at_ + static_cast<std::int64_t>(i);
            }
            for (; i < n && (p[i] | 0x20) == 'n'; ++i) {}
            if (i < n) close(at_ + static_cast<std::int64_t>(i), out);
        }
        at_ += static_cast<std::int64_t>(n);
    }
    void end(std::vector<Gap>* out) {
        if (run_ >= 0) close(at_, out);
    }

private:
    void close(std::int64_t stop, std::vector<Gap>* out) {
        if (stop - run_ >= min_) out->push_back(Gap{seq_, run_, stop - 1});
        run_ = -1;
    }
    std::int64_t min_;
    int seq_ = 0;
    std::int64_t at_ = 0, run_ = -1;  // bases fed; where the run at hand began (-1: none)
};

}  // namespace bases
}  // namespace tarnwell

#endif  // TARNWELL_TARN_BASES_H
