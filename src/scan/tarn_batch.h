// Scanning many pieces of text with one scanner, or spread over threads,
// each thread a scanner of its own, the results joined in order as one
// scanner would have made them (no R in here): the engine behind the batch
// routines of scan_routines.cpp, and behind readers of indexed files.
#ifndef TARNWELL_TARN_BATCH_H
#define TARNWELL_TARN_BATCH_H

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarn_scan.h"
#include "tarn_thread.h"

namespace tarnwell {
namespace batch {

using tarnwell::scan::Options;
using tarnwell::scan::Region;

// Pieces of fewer bytes than this in all are scanned on one thread: starting
// threads would cost more than they save.
constexpr double kSpreadBytes = 1 << 20;

// A scanner of either prefix type (make_scanner() picks it) behind one
// interface.
class AnyScanner {
public:
    virtual ~AnyScanner() {}
    virtual void feed(const unsigned char* s, std::size_t len) = 0;
    virtual void finish() = 0;
    virtual void reset() = 0;
    virtual void scan(const unsigned char* s, std::size_t len) = 0;
    virtual const std::vector<Region>& regions() const = 0;
    virtual std::int64_t total() const = 0;
    virtual std::int64_t length() const = 0;
    virtual bool ascii() const = 0;
    virtual std::int64_t windows_done() const = 0;
    virtual std::int64_t windows_done_after(std::int64_t len, bool finishing) const = 0;
    virtual void set_window_sink(double* out, std::int64_t first, std::int64_t count) = 0;
    std::int64_t window = 0;
};

template <typename Prefix>
class ScannerOf : public AnyScanner {
public:
    explicit ScannerOf(const Options& o) : s_(o) { window = o.window; }
    void feed(const unsigned char* s, std::size_t len) { s_.feed(s, len); }
    void finish() { s_.finish(); }
    void reset() { s_.reset(); }
    void scan(const unsigned char* s, std::size_t len) { s_.scan(s, len); }
    const std::vector<Region>& regions() const { return s_.regions(); }
    std::int64_t total() const { return s_.total(); }
    std::int64_t length() const { return s_.length(); }
    bool ascii() const { return s_.ascii(); }
    std::int64_t windows_done() const { return s_.windows_done(); }
    std::int64_t windows_done_after(std::int64_t len, bool finishing) const {
        return s_.windows_done_after(len, finishing);
    }
    void set_window_sink(double* out, std::int64_t first, std::int64_t count) { s_.set_window_sink(out, first, count); }

private:
    tarnwell::scan::Scanner<Prefix> s_;
};

inline AnyScanner* make_scanner(const Options& o) {
    return tarnwell::scan::with_prefix(o.window, [&](auto p) -> AnyScanner* { return new ScannerOf<decltype(p)>(o); });
}

// What a batch scan found (the glue owns one by an external pointer, so
// that a long jump out of an R allocation cannot leak it).
struct Batch {
    AnyScanner* scanner = nullptr;
    std::vector<Region> regions;
    std::vector<int> seq;
    std::vector<std::string> text;       // each region's bases
    std::vector<double> totals;          // each sequence's total run score
    std::vector<unsigned char> scratch;  // decoded bytes, for readers that decode
    ~Batch() { delete scanner; }
};

typedef std::pair<const unsigned char*, std::size_t> PieceBytes;

// Scans piece k (its bytes) on its own with the batch's scanner, adding its
// regions, their piece (k + 1) and bases to the batch; *bad is set to k + 1
// for the first piece not all ASCII.
inline void scan_piece(const Options& o, std::ptrdiff_t k, const PieceBytes& bytes, Batch* batch, std::ptrdiff_t* bad) {
    if (o.hits && static_cast<std::int64_t>(bytes.second) < o.window) {
        // shorter than a window: no region, and a scan for regions needs no
        // total; only its bytes are checked
        unsigned char bits = 0;
        for (std::size_t i = 0; i < bytes.second; ++i) bits |= bytes.first[i];
        if (!*bad && (bits & 0x80)) *bad = k + 1;
        return;
    }
    AnyScanner* s = batch->scanner;
    s->scan(bytes.first, bytes.second);
    if (!o.hits) batch->totals.push_back(static_cast<double>(s->total()));
    if (!*bad && !s->ascii()) *bad = k + 1;
    const std::vector<Region>& r = s->regions();
    if (r.empty()) return;
    batch->regions.insert(batch->regions.end(), r.begin(), r.end());
    batch->seq.insert(batch->seq.end(), r.size(), static_cast<int>(k + 1));
    if (!o.text) return;
    for (const Region& x : r) {
        batch->text.emplace_back(reinterpret_cast<const char*>(bytes.first) + x.start,
                                 static_cast<std::size_t>(x.end - x.start + 1));
    }
}

// Cutting a long piece between threads. A cut at byte c of a piece lies
// where no window starting within F = 2w + 16 bytes of c, either way, is
// kept on either strand. Chains link kept windows within w of each other,
// and a region reaches at most 3 bases before its first window and 2 past
// its last, so no chain crosses a cut and no region touches one on the
// other side: the regions left of a cut start before it, those right of it
// start after it, and each is what a scan of the whole piece makes.
//
// The part of a piece between cuts a and b is scanned as a sequence of its
// own, the stretch [a - F, b + F) (clipped to the piece). Its windows are
// scored as the piece's are except within 3 bytes of the stretch's start
// and w + 3 of its end, where a run cut short scores less and may keep a
// window the piece does not; such windows lie more than w from every kept
// window of the piece, so they chain only among themselves, into regions
// that start before a or at b and later. Every kept window of the piece
// between the cuts, and the w + 4 bases on either side that refining its
// chain reads, lie inside the exactly scored part. So the part's regions
// are those that start in [a, b), and its total is the stretch's less the
// run scores of the margins, as the stretch scored them.

// A cut lies at least this many bytes inside its piece (TARNWELL_SPLIT_BYTES
// sets it, so that the native tests cut short pieces too).
#ifndef TARNWELL_SPLIT_BYTES
#define TARNWELL_SPLIT_BYTES (1 << 18)
#endif
constexpr std::size_t kSplitBytes = TARNWELL_SPLIT_BYTES;
// How far past the place asked for a cut is looked for.
constexpr std::size_t kCutSearch = 1 << 16;

inline std::size_t cut_margin(const Options& o) { return 2 * static_cast<std::size_t>(o.window) + 16; }
inline std::size_t cut_edge(const Options& o) { return std::max(kSplitBytes, 4 * cut_margin(o)); }

// The sum of the run scores of bytes [i, j) of s[0, m), scored as if s were
// the whole sequence.
template <bool Fold>
std::int64_t stretch_sum(const unsigned char* s, std::size_t m, std::size_t i, std::size_t j) {
    std::int64_t sum = 0;
    for (std::size_t x = i; x < j; ++x) {
        sum += tarnwell::runs::score_at<Fold>(s + x, std::min<std::size_t>(x, 3), std::min<std::size_t>(m - 1 - x, 3));
    }
    return sum;
}

inline std::int64_t stretch_sum(bool fold, const unsigned char* s, std::size_t m, std::size_t i, std::size_t j) {
    return fold ? stretch_sum<true>(s, m, i, j) : stretch_sum<false>(s, m, i, j);
}

// Of the regions from index `first` on, found by a scan of a stretch that
// starts `shift` bytes into its piece: those that start in [from, to) of
// the piece, moved into its coordinates, with their entries of `tag` (and
// of `text`, where it holds one per region) kept beside them.
inline void keep_regions_in(std::vector<Region>* regions, std::vector<int>* tag, std::vector<std::string>* text,
                            std::size_t first, std::int64_t shift, std::int64_t from, std::int64_t to) {
    const bool texts = text->size() == regions->size();
    std::size_t kept = first;
    for (std::size_t i = first; i < regions->size(); ++i) {
        Region x = (*regions)[i];
        x.start += shift;
        x.end += shift;
        if (x.start < from || x.start >= to) continue;
        (*regions)[kept] = x;
        if (kept != i) {
            (*tag)[kept] = (*tag)[i];
            if (texts) (*text)[kept] = std::move((*text)[i]);
        }
        ++kept;
    }
    regions->resize(kept);
    tag->resize(kept);
    if (texts) text->resize(kept);
}

// The first cut at or after byte `target` of a piece of n bytes, no later
// than n - cut_edge(o): -1 if there is none. `bytes` holds `count` of the
// piece's bytes from target - F - 3 (target is at least cut_edge(o)); if
// they end before a cut is found, -2, with *resume (when given) the byte to
// look on from, with the piece's bytes from there. With avoid_n, a cut also
// lies between two bytes that are not N.
template <bool Fold>
std::ptrdiff_t find_cut_in(const Options& o, const unsigned char* bytes, std::size_t count, std::size_t target,
                           std::size_t n, bool avoid_n = false, std::size_t* resume = nullptr) {
    const std::size_t F = cut_margin(o), w = static_cast<std::size_t>(o.window);
    const std::size_t base = target - F - 3;  // the piece's byte at bytes[0]
    const std::int64_t bound = std::max<std::int64_t>(1, std::min<std::int64_t>(o.bound, 4 * o.window + 1));
    // bytes scored with their true neighbours: those 3 short of the end
    // held (of the piece's end, where it is held)
    const std::size_t held_end = base + count;
    const std::size_t scored_end = held_end == n ? n : held_end - 3;
    auto score = [&](std::size_t x) {
        return tarnwell::runs::score_at<Fold>(bytes + (x - base), std::min<std::size_t>(x, 3),
                                              std::min<std::size_t>(n - 1 - x, 3));
    };
    auto is_n = [&](std::size_t x) { return bytes[x - base] == 'N' || bytes[x - base] == 'n'; };
    const std::size_t last_cut = n - cut_edge(o);
    const std::size_t j0 = target - F;
    if (resume) *resume = target;
    if (j0 + w > scored_end) return -2;
    std::int64_t sum = 0;
    for (std::size_t x = j0; x < j0 + w; ++x) sum += score(x);
    std::size_t last_kept = j0 - 1;  // no window before j0 is looked at
    for (std::size_t j = j0;; ++j) {
        if (sum >= bound || sum <= -bound) {
            last_kept = j;
        } else if (j - last_kept >= 2 * F + 1) {
            // windows j - 2F to j are not kept
            const std::size_t c = j - F;
            if (c > last_cut) return -1;
            if (!avoid_n || (!is_n(c - 1) && !is_n(c))) return static_cast<std::ptrdiff_t>(c);
        }
        if (j - F >= last_cut) return -1;
        if (j + w >= scored_end) {
            if (resume) *resume = std::max(target, j - F + 1);  // the cuts up to j - F are not
            return -2;
        }
        sum += score(j + w) - score(j);
    }
}

// Pieces first to n - 1 spread over `threads` threads, R's own among them:
// each takes a run of about equal bytes (size(k) bytes for piece k), in
// order, with a batch of its own, its scanner made here; the runs' results
// are joined in order into `batch`, as one scanner would have made them.
// each(k, lo, hi, part, bad) scans bytes [lo, hi) of piece k as a sequence
// of its own into that part, as scan_piece() does. With `peek`, a run may
// start or end inside a long piece, at a cut (see above):
// peek(k, from, count, scratch) gives bytes [from, from + count) of piece k
// (decoded into *scratch where they need decoding). Without it, runs hold
// whole pieces and each thread calls before(lo, hi) for its pieces [lo, hi)
// first (a reader fills in their bytes there). size(), each(), peek() and
// before() must touch nothing of R's. A run whose thread cannot be started
// is taken on R's thread. The first failure, in the order of the runs, is
// thrown once all threads have stopped.
template <class Size, class Before, class Each, class Peek>
void spread_each(const Options& o, std::ptrdiff_t first, std::ptrdiff_t n, const Size& size, int threads, Batch* batch,
                 std::ptrdiff_t* bad, const Before& before, const Each& each, const Peek* peek) {
    struct Cut {
        std::ptrdiff_t k;  // the piece
        std::size_t at;    // the cut's byte in it (0: its start)
        bool operator<(const Cut& b) const { return k < b.k || (k == b.k && at < b.at); }
    };
    double total = 0;
    for (std::ptrdiff_t k = first; k < n; ++k) total += static_cast<double>(size(k));
    std::vector<Cut> cut(1, Cut{first, 0});
    {
        const std::size_t F = cut_margin(o), edge = cut_edge(o);
        std::vector<unsigned char> scratch;
        double seen = 0;  // bytes of the pieces before piece k
        std::ptrdiff_t k = first;
        for (int r = 1; r < threads; ++r) {
            const double goal = total * r / threads;
            while (k < n && seen + static_cast<double>(size(k)) <= goal) seen += static_cast<double>(size(k++));
            if (k >= n) break;
            const std::size_t len = size(k);
            // the goal's piece k, `into` bytes in: cut before it when the goal
            // is its start, else after it, or inside a long piece at a cut
            // (not within cut_edge() of its ends, nor of a cut made in it)
            const std::size_t into = static_cast<std::size_t>(goal - seen);
            Cut c{into ? k + 1 : k, 0};
            std::size_t target = std::max(into, edge);
            if (cut.back().k == k) target = std::max(target, cut.back().at + edge);
            if (peek && into >= edge / 2 && len >= 2 * edge && target <= len - edge) {
                const std::size_t from = target - F - 3;
                const std::size_t count =
                    std::min(len - from, kCutSearch + 2 * F + 2 * static_cast<std::size_t>(o.window) + 8);
                const unsigned char* bytes = (*peek)(k, from, count, &scratch);
                const std::ptrdiff_t at = o.fold ? find_cut_in<true>(o, bytes, count, target, len)
                                                 : find_cut_in<false>(o, bytes, count, target, len);
                if (at >= 0) c = Cut{k, static_cast<std::size_t>(at)};  // (none within kCutSearch: after it)
            } else if (peek && into < edge / 2) {
                c = Cut{k, 0};
            }
            if (cut.back() < c && c < Cut{n, 0}) cut.push_back(c);
        }
    }
    cut.push_back(Cut{n, 0});
    const std::size_t runs = cut.size() - 1;
    std::vector<std::unique_ptr<Batch>> parts(runs);
    std::vector<std::ptrdiff_t> bads(runs, 0);
    std::vector<std::exception_ptr> errors(runs);
    std::atomic<bool> failed(false);
    // Bytes [from, to) of piece k, of `len`, cut from the rest (see above).
    auto scan_part = [&](std::ptrdiff_t k, std::size_t len, std::size_t from, std::size_t to, Batch* part,
                         std::ptrdiff_t* b, std::vector<unsigned char>* scratch) {
        const std::size_t F = cut_margin(o);
        const std::size_t lo = from ? from - F : 0, hi = to < len ? to + F : len;
        const std::size_t r0 = part->regions.size(), t0 = part->totals.size();
        each(k, lo, hi, part, b);
        keep_regions_in(&part->regions, &part->seq, &part->text, r0, static_cast<std::int64_t>(lo),
                        static_cast<std::int64_t>(from), static_cast<std::int64_t>(to));
        if (part->totals.size() == t0) return;
        std::int64_t margins = 0;
        if (from) {
            const std::size_t m = from - lo + 3;
            margins += stretch_sum(o.fold, (*peek)(k, lo, m, scratch), m, 0, from - lo);
        }
        if (to < len) {
            const std::size_t m = hi - to + 3;
            margins += stretch_sum(o.fold, (*peek)(k, to - 3, m, scratch), m, 3, m);
        }
        part->totals.back() -= static_cast<double>(margins);
    };
    auto run = [&](std::size_t r) {
        try {
            parts[r].reset(new Batch());
            Batch* part = parts[r].get();
            part->scanner = make_scanner(o);
            const Cut a = cut[r], b = cut[r + 1];
            const std::ptrdiff_t end = b.at ? b.k + 1 : b.k;  // pieces [a.k, end) are read
            before(a.k, end);
            std::vector<unsigned char> scratch;
            for (std::ptrdiff_t k = a.k; k < end && !failed.load(std::memory_order_relaxed); ++k) {
                const std::size_t len = size(k);
                const std::size_t from = k == a.k ? a.at : 0, to = k == b.k ? b.at : len;
                if (from == 0 && to == len) {
                    each(k, 0, len, part, &bads[r]);
                } else {
                    scan_part(k, len, from, to, part, &bads[r], &scratch);
                }
            }
        } catch (...) {
            errors[r] = std::current_exception();
            failed = true;
        }
    };
    tarnwell::run_shares(runs, run);
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
    for (std::size_t r = 0; r < runs; ++r) {
        Batch& part = *parts[r];
        batch->regions.insert(batch->regions.end(), part.regions.begin(), part.regions.end());
        batch->seq.insert(batch->seq.end(), part.seq.begin(), part.seq.end());
        batch->text.insert(batch->text.end(), std::make_move_iterator(part.text.begin()),
                           std::make_move_iterator(part.text.end()));
        // a piece cut between this run and the one before: one total
        std::size_t t = 0;
        if (cut[r].at && !part.totals.empty() && !batch->totals.empty()) batch->totals.back() += part.totals[t++];
        batch->totals.insert(batch->totals.end(), part.totals.begin() + static_cast<std::ptrdiff_t>(t),
                             part.totals.end());
        if (!*bad) *bad = bads[r];
        parts[r].reset();
    }
}

// The same with each piece's bytes given by piece(k), scanned by
// scan_piece(); with `split`, a long piece may be cut between threads.
template <class Piece, class Before>
void scan_spread(const Options& o, std::ptrdiff_t first, std::ptrdiff_t n, const Piece& piece, int threads,
                 Batch* batch, std::ptrdiff_t* bad, const Before& before, bool split) {
    auto peek = [&](std::ptrdiff_t k, std::size_t from, std::size_t, std::vector<unsigned char>*) {
        return piece(k).first + from;
    };
    spread_each(
        o, first, n, [&](std::ptrdiff_t k) { return piece(k).second; }, threads, batch, bad, before,
        [&](std::ptrdiff_t k, std::size_t lo, std::size_t hi, Batch* part, std::ptrdiff_t* b) {
            const PieceBytes bytes = piece(k);
            scan_piece(o, k, PieceBytes(bytes.first + lo, hi - lo), part, b);
        },
        split ? &peek : nullptr);
}

// Scans piece k (n bytes at p; with `coded`, a code per base that
// decode(dst, src, count) turns into bases) whole with the batch's scanner,
// `chunk` bytes at a time decoded into the batch's scratch, adding what
// scan_piece() adds for a piece; the regions' bases are decoded from p.
template <class Decode>
void scan_coded(const Options& o, std::ptrdiff_t k, const unsigned char* p, std::size_t n, bool coded,
                const Decode& decode, std::size_t chunk, Batch* batch, std::ptrdiff_t* bad) {
    AnyScanner* s = batch->scanner;
    s->reset();
    const std::size_t step = std::max<std::size_t>(1, std::min(chunk, n));
    if (coded && batch->scratch.size() < step) batch->scratch.resize(step);
    for (std::size_t at = 0; at < n; at += step) {
        const std::size_t len = std::min(step, n - at);
        if (coded) decode(batch->scratch.data(), p + at, len);
        s->feed(coded ? batch->scratch.data() : p + at, len);
    }
    s->finish();
    if (!o.hits) batch->totals.push_back(static_cast<double>(s->total()));
    if (!*bad && !s->ascii()) *bad = k + 1;
    const std::vector<Region>& r = s->regions();
    batch->regions.insert(batch->regions.end(), r.begin(), r.end());
    batch->seq.insert(batch->seq.end(), r.size(), static_cast<int>(k + 1));
    if (o.text) {
        for (const Region& x : r) {
            std::string text(static_cast<std::size_t>(x.end - x.start + 1), '\0');
            unsigned char* dst = reinterpret_cast<unsigned char*>(&text[0]);
            if (coded) {
                decode(dst, p + x.start, text.size());
            } else {
                std::memcpy(dst, p + x.start, text.size());
            }
            batch->text.push_back(std::move(text));
        }
    }
    s->reset();
}

// Whether pieces first to n - 1 are worth spreading over `threads` threads
// (with `split`, one long piece may be: it is then cut between them).
template <class Piece>
bool worth_spreading(std::ptrdiff_t first, std::ptrdiff_t n, const Piece& piece, int threads, bool split) {
    if (threads < 2 || n - first < (split ? 1 : 2)) return false;
    double bases = 0;
    for (std::ptrdiff_t k = first; k < n && bases < kSpreadBytes; ++k) bases += static_cast<double>(piece(k).second);
    return bases >= kSpreadBytes;
}

}  // namespace batch
}  // namespace tarnwell

#endif  // TARNWELL_TARN_BATCH_H
