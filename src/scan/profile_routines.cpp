// .Call glue of the profiles (tarn_profile.h): the stretches R read around
// each anchor are scanned, their bins summed, and, with shuffles, the same
// done on dinucleotide-preserving shuffles of each stretch. Anchors are
// shared out between threads, R's own among them; no C++ exception reaches
// R, and what C++ holds across R's allocations is owned by an external
// pointer.
#include "fasta_glue.h"
#include "scan_routines.h"

#include "tarn_fasta.h"
#include "tarn_profile.h"
#include "tarn_scan.h"
#include "tarn_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarnwell::profile::Anchor;
using tarnwell::profile::AnchorBins;
using tarnwell::profile::Layout;
using tarnwell::profile::Random;
using tarnwell::profile::Shuffler;

// What the threads fill in: the sums of the settled anchors' bins (pairs of
// an anchor and a base), their per-anchor means' first two moments, each
// anchor's means (when asked for) and each shuffle's sums.
struct Sums {
    std::vector<double> same, opposite, count, cover_same, cover_opposite;                // over pairs
    std::vector<double> anchors, mean_same, square_same, mean_opposite, square_opposite;  // over anchors
    std::vector<double> shuffled_same, shuffled_opposite, shuffled_count;  // shuffle k, bin b: k * bins + b
    void reset(std::int64_t bins, int shuffles) {
        const std::size_t n = static_cast<std::size_t>(bins);
        std::vector<std::vector<double>*> v = all();
        for (std::size_t k = 0; k < v.size(); ++k) {
            v[k]->assign(k < kPerBin ? n : n * static_cast<std::size_t>(shuffles), 0);
        }
    }
    void add(Sums& o) {
        std::vector<std::vector<double>*> mine = all(), theirs = o.all();
        for (std::size_t k = 0; k < mine.size(); ++k) {
            for (std::size_t i = 0; i < mine[k]->size(); ++i) (*mine[k])[i] += (*theirs[k])[i];
        }
    }

private:
    enum { kPerBin = 10 };  // the vectors of one number a bin, before the shuffles'
    std::vector<std::vector<double>*> all() {
        return {&same,          &opposite,          &count,         &cover_same,    &cover_opposite,
                &anchors,       &mean_same,         &square_same,   &mean_opposite, &square_opposite,
                &shuffled_same, &shuffled_opposite, &shuffled_count};
    }
};

struct Work {
    std::vector<Anchor> anchors;
    // with a file, each anchor's stretch is read from it by the thread that
    // takes the anchor: bases [first[j], first[j] + len) of record record[j]
    const char* file = nullptr;
    std::vector<tarnwell::fasta::Geometry> records;
    std::vector<std::int64_t> record, first;
    Layout layout;
    tarnwell::scan::Options options;
    int shuffles = 0;
    std::uint64_t seed = 1;
    double* per_same = nullptr;  // anchors x bins, column-major (R's matrices), or none
    double* per_opposite = nullptr;
    int* settled = nullptr;
    std::vector<Sums> parts;  // one per thread
};

template <typename Prefix>
void run_anchors(Work& w, std::size_t lo, std::size_t hi, Sums* sums) {
    const std::int64_t bins = w.layout.bins();
    const std::int64_t n = static_cast<std::int64_t>(w.anchors.size());
    const std::int64_t margin = 2 * w.options.window + 8;
    tarnwell::profile::Stretch st;
    tarnwell::profile::StretchScanner<Prefix> scanner(w.options);
    // the shuffles' backgrounds need only window means, not regions
    tarnwell::profile::PlainBins<Prefix> plain(w.options);
    AnchorBins ab;
    tarnwell::profile::BinScratch scratch;
    std::vector<unsigned char> shuffled;
    tarnwell::profile::Shuffler shuffler;
    std::vector<unsigned char> read;
    std::FILE* f = nullptr;
    if (w.file) {
        f = std::fopen(w.file, "rb");
        if (!f) throw tarnwell::fasta::Error("cannot open it: " + std::string(std::strerror(errno)));
        std::setvbuf(f, nullptr, _IONBF, 0);
    }
    struct Closer {
        std::FILE* f;
        ~Closer() {
            if (f) std::fclose(f);
        }
    } closer{f};
    for (std::size_t j = lo; j < hi; ++j) {
        Anchor a = w.anchors[j];
        if (f) {
            read.resize(static_cast<std::size_t>(a.len));
            const double from = static_cast<double>(w.first[j]) + 1, to = from + static_cast<double>(a.len) - 1;
            tarnwell::fasta::read_intervals(f, w.records[static_cast<std::size_t>(w.record[j])], &from, &to, 1,
                                            read.data());
            a.bytes = read.data();
        }
        // the sums of the windows the bins need (their regions are all the
        // stretch's, for settled())
        const std::pair<std::int64_t, std::int64_t> span = tarnwell::profile::bins_span(a, w.layout, w.options.window);
        scanner.scan(a.bytes, a.len, span.first, span.second - span.first - w.options.window + 1, &st);
        const bool ok = tarnwell::profile::settled(a, st.regions, margin);
        w.settled[j] = ok;
        if (ok) {
            tarnwell::profile::anchor_bins(a, st, w.options.window, w.layout, &ab, &scratch);
            const double wc = static_cast<double>(w.options.window);
            for (std::int64_t b = 0; b < bins; ++b) {
                const std::size_t k = static_cast<std::size_t>(b);
                sums->same[k] += static_cast<double>(ab.same[k]);
                sums->opposite[k] += static_cast<double>(ab.opposite[k]);
                sums->count[k] += static_cast<double>(ab.count[k]);
                sums->cover_same[k] += static_cast<double>(ab.cover_same[k]);
                sums->cover_opposite[k] += static_cast<double>(ab.cover_opposite[k]);
                // the anchor's bin means: its window sums over w times its bases
                const double c = static_cast<double>(ab.count[k]) * wc;
                const double ms = c > 0 ? static_cast<double>(ab.same[k]) / c : NAN;
                const double mo = c > 0 ? static_cast<double>(ab.opposite[k]) / c : NAN;
                if (c > 0) {
                    sums->anchors[k] += 1;
                    sums->mean_same[k] += ms;
                    sums->square_same[k] += ms * ms;
                    sums->mean_opposite[k] += mo;
                    sums->square_opposite[k] += mo * mo;
                }
                if (w.per_same) {
                    w.per_same[static_cast<std::int64_t>(j) + b * n] = ms;
                    w.per_opposite[static_cast<std::int64_t>(j) + b * n] = mo;
                }
            }
        }
        // the shuffles of the part of the stretch that the bins need, each
        // the same whatever thread makes it
        Anchor b = a;
        b.len = span.second - span.first;
        b.from = a.from + span.first;
        if (w.shuffles > 0) {
            shuffled.resize(static_cast<std::size_t>(Shuffler::kGroup * b.len));
            shuffler.prepare(a.bytes + span.first, static_cast<std::size_t>(b.len));
            // the bins' bases are the same in every shuffle
            tarnwell::profile::bin_ranges(b, 0, std::max<std::int64_t>(0, b.len - w.options.window + 1),
                                          w.options.window, w.layout, &scratch.shuffled);
        }
        // shuffles in groups
        Random rngs[Shuffler::kGroup];
        unsigned char* outs[Shuffler::kGroup];
        for (int k = 0; k < Shuffler::kGroup; ++k) outs[k] = shuffled.data() + k * b.len;
        for (int s0 = 0; s0 < w.shuffles; s0 += Shuffler::kGroup) {
            const int group = std::min<int>(Shuffler::kGroup, w.shuffles - s0);
            for (int k = 0; k < group; ++k) {
                rngs[k] = Random(tarnwell::profile::shuffle_seed(w.seed, j, static_cast<std::uint64_t>(s0 + k)));
            }
            shuffler.shuffle_group(rngs, outs, group);
            for (int k = 0; k < group; ++k) {
                plain.bins(b, outs[k], b.len, scratch.shuffled, &ab);
                const std::size_t first = static_cast<std::size_t>((s0 + k) * bins);
                for (std::size_t q = 0; q < static_cast<std::size_t>(bins); ++q) {
                    sums->shuffled_same[first + q] += static_cast<double>(ab.same[q]);
                    sums->shuffled_opposite[first + q] += static_cast<double>(ab.opposite[q]);
                    sums->shuffled_count[first + q] += static_cast<double>(ab.count[q]);
                }
            }
        }
    }
}

// The anchors shared out in runs of about equal bytes (times the shuffles),
// one run per thread; a run whose thread cannot be started is done here.
template <typename Prefix>
void run_all(Work& w, int threads) {
    const std::size_t n = w.anchors.size();
    double total = 0;
    for (const Anchor& a : w.anchors) total += static_cast<double>(a.len);
    if (total * (1 + w.shuffles) < (1 << 20)) threads = 1;  // too little to be worth a thread
    std::vector<std::size_t> cut(1, 0);
    double seen = 0;
    for (std::size_t j = 0; j < n && static_cast<int>(cut.size()) < threads; ++j) {
        seen += static_cast<double>(w.anchors[j].len);
        if (seen >= total * static_cast<double>(cut.size()) / threads) cut.push_back(j + 1);
    }
    cut.push_back(n);
    const std::size_t runs = cut.size() - 1;
    w.parts.resize(runs);
    for (Sums& s : w.parts) s.reset(w.layout.bins(), w.shuffles);
    std::vector<std::exception_ptr> errors(runs);
    auto run = [&](std::size_t r) {
        try {
            run_anchors<Prefix>(w, cut[r], cut[r + 1], &w.parts[r]);
        } catch (...) {
            errors[r] = std::current_exception();
        }
    };
    tarnwell::run_shares(runs, run);
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
    for (std::size_t r = 1; r < runs; ++r) w.parts[0].add(w.parts[r]);
}

SEXP real_vector(const std::vector<double>& v) {
    SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
    if (!v.empty()) std::memcpy(REAL(out), v.data(), v.size() * sizeof(double));
    return out;
}

}  // namespace

extern "C" {

// The profile of anchors. The stretch read around anchor j is where[2n + j]
// bytes long: without a `file`, where[n + j] bytes into the raw vector
// `bytes`[[where[j] + 1]]; with `file`, list(path, stamp, index) of a plain
// FASTA file and its faidx geometry (a double matrix of one row per record:
// offset, line bases, line width, length), bases from where[n + j] (0-based)
// of record where[j] + 1, read from the file by the thread that takes the
// anchor. For each anchor, `geometry` (a double matrix of one row per
// anchor: the stretch's first base, the record's length, the anchor, the
// range's start and end, all 1-based) and `dir` (+1 or -1); `layout`
// (flank, bin, body); the scan options; `shuffles` shuffles of each stretch
// from `seed`; with `per_anchor`, each anchor's bin means too. Returns
// list(settled, totals, moments, same, opposite, shuffled): the
// anchors whose stretches hold their regions whole (only those are counted:
// R reads the others again with more around them), sums over (anchor, base)
// pairs (bins x 5: same, opposite, count, cover_same, cover_opposite), the
// moments of the per-anchor bin means (bins x 5: anchors, and the sum and
// the sum of squares of the same and the opposite means), the per-anchor
// means (anchors x bins, or NULL), and each shuffle's sums (shuffles x bins
// x 3: same, opposite, count); or a failure (glue.h), where the file was
// refused (unreadable, changed since `stamp`, or not as its index says).
SEXP tarn_scan_profile(SEXP bytes, SEXP file, SEXP where, SEXP geometry, SEXP dir, SEXP layout, SEXP opts,
                       SEXP shuffles, SEXP seed, SEXP per_anchor) {
    if (TYPEOF(bytes) != VECSXP || TYPEOF(dir) != INTSXP)
        Rf_error("`bytes` and `dir` must be a list and an integer vector");
    for (R_xlen_t c = 0; c < XLENGTH(bytes); ++c) {
        if (TYPEOF(VECTOR_ELT(bytes, c)) != RAWSXP) Rf_error("`bytes` must be a list of raw vectors");
    }
    const bool from_file = file != R_NilValue;
    std::vector<tarnwell::fasta::Geometry> records;
    if (from_file) {
        if (TYPEOF(file) != VECSXP || XLENGTH(file) != 3 || TYPEOF(VECTOR_ELT(file, 2)) != REALSXP ||
            XLENGTH(VECTOR_ELT(file, 2)) % 4) {
            Rf_error("`file` must be NULL or list(path, stamp, index)");
        }
        SEXP index = VECTOR_ELT(file, 2);
        const R_xlen_t nr = XLENGTH(index) / 4;
        records.resize(static_cast<std::size_t>(nr));
        for (R_xlen_t r = 0; r < nr; ++r) {
            tarnwell::fasta::Geometry& g = records[static_cast<std::size_t>(r)];
            g.offset = static_cast<std::int64_t>(REAL(index)[r]);
            g.line = static_cast<std::int64_t>(REAL(index)[r + nr]);
            g.width = static_cast<std::int64_t>(REAL(index)[r + 2 * nr]);
            g.length = static_cast<std::int64_t>(REAL(index)[r + 3 * nr]);
            if (g.line < 1 || g.width <= g.line || g.offset < 0 || g.length < 0) Rf_error("bad index geometry");
        }
    }
    const R_xlen_t n = XLENGTH(dir);
    if (TYPEOF(where) != REALSXP || XLENGTH(where) != 3 * n) Rf_error("`where` must hold 3 numbers an anchor");
    const double* at = REAL(where);
    for (R_xlen_t j = 0; j < n; ++j) {
        const double c = at[j], from = at[n + j], len = at[2 * n + j];
        const double size = from_file ? (c >= 0 && c < static_cast<double>(records.size())
                                             ? static_cast<double>(records[static_cast<std::size_t>(c)].length)
                                             : -1)
                                      : (c >= 0 && c < static_cast<double>(XLENGTH(bytes))
                                             ? static_cast<double>(XLENGTH(VECTOR_ELT(bytes, static_cast<R_xlen_t>(c))))
                                             : -1);
        if (!(c == std::floor(c) && size >= 0 && from >= 0 && len >= 0 && from + len <= size && len < 2147483648.0)) {
            Rf_error("`where` must place each stretch inside `bytes` or the file's records");
        }
    }
    if (TYPEOF(geometry) != REALSXP || XLENGTH(geometry) != 5 * n) Rf_error("`geometry` must hold 5 numbers an anchor");
    const double* g = REAL(geometry);
    Layout lay;
    lay.flank = static_cast<std::int64_t>(tarn_real_at(layout, 0, "layout"));
    lay.bin = static_cast<std::int64_t>(tarn_real_at(layout, 1, "layout"));
    lay.body = static_cast<std::int64_t>(tarn_real_at(layout, 2, "layout"));
    if (lay.bin < 1 || lay.flank < lay.bin || lay.flank % lay.bin || lay.body < 0 || lay.body % lay.bin) {
        Rf_error("`layout` must be a flank and a body that are whole numbers of bins");
    }
    const int k = TYPEOF(shuffles) == INTSXP && XLENGTH(shuffles) == 1 ? INTEGER(shuffles)[0] : -1;
    if (k < 0 || k > 10000) Rf_error("`shuffles` must be a whole number from 0 to 10000");
    const bool per = TYPEOF(per_anchor) == LGLSXP && XLENGTH(per_anchor) == 1 && LOGICAL(per_anchor)[0] == TRUE;
    const tarnwell::scan::Options o = tarn_scan_options(opts);
    const int threads = tarn_scan_threads(opts);
    const std::int64_t bins = lay.bins();
    const double seed_value = tarn_real_at(seed, 0, "seed");
    const char* path = from_file ? tarn_path(VECTOR_ELT(file, 0), "file") : nullptr;
    const tarnwell::fasta::Stamp want = from_file ? tarn_fasta_stamp(VECTOR_ELT(file, 1)) : tarnwell::fasta::Stamp();

    SEXP holder;
    Work& w = *tarn_owned<Work>(&holder);
    PROTECT(holder);
    const char* names[] = {"settled", "totals", "moments", "same", "opposite", "shuffled", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP settled = tarn_new_column(out, 0, LGLSXP, n);
    SEXP same = R_NilValue, opposite = R_NilValue;
    if (per) {
        same = Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(bins));
        SET_VECTOR_ELT(out, 3, same);
        opposite = Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(bins));
        SET_VECTOR_ELT(out, 4, opposite);
        for (R_xlen_t i = 0; i < n * bins; ++i) REAL(same)[i] = REAL(opposite)[i] = NA_REAL;
    }
    TarnFailure failure;
    tarn_attempt(
        [&] {
            tarnwell::fasta::Stamp now;
            if (from_file && (!tarnwell::fasta::detail::stat_file(path, &now) || (want.size >= 0 && now != want))) {
                throw tarnwell::fasta::Error("the file has changed since tarn_fasta() opened it");
            }
            w.layout = lay;
            w.options = o;
            w.options.hits = true;
            w.options.refine = true;
            w.shuffles = k;
            w.seed = static_cast<std::uint64_t>(seed_value);
            w.settled = LOGICAL(settled);
            w.per_same = per ? REAL(same) : nullptr;
            w.per_opposite = per ? REAL(opposite) : nullptr;
            w.anchors.resize(static_cast<std::size_t>(n));
            if (from_file) {
                w.file = path;
                w.records = records;
                w.record.resize(static_cast<std::size_t>(n));
                w.first.resize(static_cast<std::size_t>(n));
            }
            for (R_xlen_t j = 0; j < n; ++j) {
                Anchor& a = w.anchors[static_cast<std::size_t>(j)];
                if (from_file) {
                    w.record[static_cast<std::size_t>(j)] = static_cast<std::int64_t>(at[j]);
                    w.first[static_cast<std::size_t>(j)] = static_cast<std::int64_t>(at[n + j]);
                } else {
                    a.bytes =
                        RAW(VECTOR_ELT(bytes, static_cast<R_xlen_t>(at[j]))) + static_cast<std::size_t>(at[n + j]);
                }
                a.len = static_cast<std::int64_t>(at[2 * n + j]);
                a.from = static_cast<std::int64_t>(g[j]) - 1;
                a.record_len = static_cast<std::int64_t>(g[j + n]);
                a.at = static_cast<std::int64_t>(g[j + 2 * n]) - 1;
                a.start = static_cast<std::int64_t>(g[j + 3 * n]) - 1;
                a.end = static_cast<std::int64_t>(g[j + 4 * n]) - 1;
                a.dir = INTEGER(dir)[j] < 0 ? -1 : 1;
            }
            tarnwell::scan::with_prefix(o.window, [&](auto p) { run_all<decltype(p)>(w, threads); });
        },
        &failure);
    if (failure.failed) {
        // the file was refused (R says why, naming it), or an error
        tarn_release<Work>(holder);
        UNPROTECT(2);
        return tarn_failure(failure);
    }
    // the sums of window sums, whole numbers until here, in means
    Sums& s = w.parts[0];
    const double wc = static_cast<double>(o.window);
    for (std::vector<double>* v : {&s.same, &s.opposite, &s.shuffled_same, &s.shuffled_opposite}) {
        for (double& x : *v) x /= wc;
    }
    SEXP totals = Rf_allocMatrix(REALSXP, static_cast<int>(bins), 5);
    SET_VECTOR_ELT(out, 1, totals);
    SEXP moments = Rf_allocMatrix(REALSXP, static_cast<int>(bins), 5);
    SET_VECTOR_ELT(out, 2, moments);
    const std::vector<double>* t[] = {&s.same, &s.opposite, &s.count, &s.cover_same, &s.cover_opposite};
    const std::vector<double>* m[] = {&s.anchors, &s.mean_same, &s.square_same, &s.mean_opposite, &s.square_opposite};
    for (int c = 0; c < 5; ++c) {
        std::memcpy(REAL(totals) + c * bins, t[c]->data(), static_cast<std::size_t>(bins) * sizeof(double));
        std::memcpy(REAL(moments) + c * bins, m[c]->data(), static_cast<std::size_t>(bins) * sizeof(double));
    }
    SEXP shuffled = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(shuffled, 0, real_vector(s.shuffled_same));
    SET_VECTOR_ELT(shuffled, 1, real_vector(s.shuffled_opposite));
    SET_VECTOR_ELT(shuffled, 2, real_vector(s.shuffled_count));
    SET_VECTOR_ELT(out, 5, shuffled);
    tarn_release<Work>(holder);
    UNPROTECT(3);
    return out;
}

}  // extern "C"
