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

// Pieces first to n - 1 spread over `threads` threads, R's own among them:
// each takes a run of consecutive pieces of about equal bytes (size(k)
// bytes for piece k) with a batch of its own, its scanner made here, and
// each(k, part, bad) scans piece k into that part (as scan_piece() does);
// the runs' results are joined in order into `batch`, as one scanner would
// have made them. Each thread calls before(lo, hi) for its run [lo, hi)
// first (a reader fills in the run's bytes there). size(), each() and
// before() must touch nothing of R's. A run whose thread cannot be started
// is taken on R's thread. The first failure, in the order of the runs, is
// thrown once all threads have stopped.
template <class Size, class Before, class Each>
void spread_each(const Options& o, std::ptrdiff_t first, std::ptrdiff_t n, const Size& size, int threads, Batch* batch,
                 std::ptrdiff_t* bad, const Before& before, const Each& each) {
    double total = 0;
    for (std::ptrdiff_t k = first; k < n; ++k) total += static_cast<double>(size(k));
    std::vector<std::ptrdiff_t> cut(1, first);
    double seen = 0;
    for (std::ptrdiff_t k = first; k < n && static_cast<int>(cut.size()) < threads; ++k) {
        seen += static_cast<double>(size(k));
        if (seen >= total * static_cast<double>(cut.size()) / threads) cut.push_back(k + 1);
    }
    cut.push_back(n);
    const std::size_t runs = cut.size() - 1;
    std::vector<std::unique_ptr<Batch>> parts(runs);
    std::vector<std::ptrdiff_t> bads(runs, 0);
    std::vector<std::exception_ptr> errors(runs);
    std::atomic<bool> failed(false);
    auto run = [&](std::size_t r) {
        try {
            parts[r].reset(new Batch());
            Batch* part = parts[r].get();
            part->scanner = make_scanner(o);
            before(cut[r], cut[r + 1]);
            for (std::ptrdiff_t k = cut[r]; k < cut[r + 1] && !failed.load(std::memory_order_relaxed); ++k) {
                each(k, part, &bads[r]);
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
        batch->totals.insert(batch->totals.end(), part.totals.begin(), part.totals.end());
        if (!*bad) *bad = bads[r];
        parts[r].reset();
    }
}

// The same with each piece's bytes given by piece(k), scanned by
// scan_piece().
template <class Piece, class Before>
void scan_spread(const Options& o, std::ptrdiff_t first, std::ptrdiff_t n, const Piece& piece, int threads,
                 Batch* batch, std::ptrdiff_t* bad, const Before& before) {
    spread_each(
        o, first, n, [&](std::ptrdiff_t k) { return piece(k).second; }, threads, batch, bad, before,
        [&](std::ptrdiff_t k, Batch* part, std::ptrdiff_t* b) { scan_piece(o, k, piece(k), part, b); });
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

// Whether pieces first to n - 1 are worth spreading over `threads` threads.
template <class Piece>
bool worth_spreading(std::ptrdiff_t first, std::ptrdiff_t n, const Piece& piece, int threads) {
    if (threads < 2 || n - first < 2) return false;
    double bases = 0;
    for (std::ptrdiff_t k = first; k < n && bases < kSpreadBytes; ++k) bases += static_cast<double>(piece(k).second);
    return bases >= kSpreadBytes;
}

}  // namespace batch
}  // namespace tarnwell

#endif  // TARNWELL_TARN_BATCH_H
