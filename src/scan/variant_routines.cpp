// .Call glue of the variant analyser (tarn_variants.h): the checks of a
// variant table, and all variants of one reference sequence in one call.
// What the analysis holds while it writes R strings is owned by an external
// pointer, so that a long jump out of an allocation skips no destructor.
#include "scan_routines.h"

#include "tarn_thread.h"
#include "tarn_thread.h"
#include "tarn_variants.h"
#include "tarn_numbers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// IUPAC nucleotide codes, either case (U for RNA).
struct BaseLetters {
    bool ok[256] = {false};
    BaseLetters() {
        for (const char* c = "ACGTURYSWKMBDHVNacgturyswkmbdhvn"; *c; ++c) ok[static_cast<unsigned char>(*c)] = true;
    }
};

// Allele strings: their text, length (-1 for NA) and whether they are all
// bases. R keeps one copy of each string, and the alleles of SNVs are a
// handful of them, so a small cache by address saves most calls into R.
struct Allele {
    SEXP x = nullptr;
    const unsigned char* text = nullptr;
    std::int64_t len = -1;
    bool bases = false;
    bool symbolic = true;  // cannot be spliced in (see tarn_scan_symbolic_alts())
};

// A VCF ALT that names no bases: missing (NA, "", "."), the spanning
// deletion "*", a symbolic allele "<...>", or a breakend ("[" or "]" in it,
// or a "." before or after the bases).
bool symbolic_text(const unsigned char* s, std::int64_t n) {
    if (n == 0) return true;
    if (n == 1 && (s[0] == '.' || s[0] == '*')) return true;
    if (s[0] == '<' && s[n - 1] == '>') return true;
    if (s[0] == '.' || s[n - 1] == '.') return true;
    for (std::int64_t k = 0; k < n; ++k) {
        if (s[k] == '[' || s[k] == ']') return true;
    }
    return false;
}

class Alleles {
public:
    Allele operator()(SEXP x) {
        Allele& a = slot_[(reinterpret_cast<std::uintptr_t>(x) >> 4) & 63];
        if (a.x != x) {
            static const BaseLetters letters;
            a = Allele();
            a.x = x;
            if (x != NA_STRING) {
                a.text = reinterpret_cast<const unsigned char*>(CHAR(x));
                a.len = LENGTH(x);
                a.bases = a.len > 0;
                for (std::int64_t k = 0; k < a.len && a.bases; ++k) a.bases = letters.ok[a.text[k]];
                a.symbolic = symbolic_text(a.text, a.len);
            }
        }
        return a;
    }

private:
    Allele slot_[64];
};

// Results of one sequence's variants, written at the rows of the input.
struct Columns {
    double *score_before, *score_after, *delta, *max_before, *max_after;
    int* ref_ok;
    SEXP effect, regions_before, regions_after;
    SEXP labels[6];  // by tarnwell::variants::Outcome
};

// The G4s of a list as text, "start-end:strand" (1-based) joined by commas.
SEXP region_text(const tarnwell::scan::Region* first, const tarnwell::scan::Region* last, std::string& buf) {
    buf.clear();
    char one[64];
    for (const tarnwell::scan::Region* x = first; x != last; ++x) {
        const tarnwell::scan::Region& r = *x;
        char* p = one;
        if (!buf.empty()) *p++ = ',';
        p = tarnwell::write::write_count(p, static_cast<std::int64_t>(r.start + 1));
        *p++ = '-';
        p = tarnwell::write::write_count(p, static_cast<std::int64_t>(r.end + 1));
        *p++ = ':';
        *p++ = r.strand > 0 ? '+' : '-';
        buf.append(one, static_cast<std::size_t>(p - one));
    }
    return Rf_mkCharLenCE(buf.data(), static_cast<int>(buf.size()), CE_UTF8);
}

// Window means k / w of window sums k, |k| <= 4w: for windows up to 1024
// bases from a table made once (the same doubles, without a division per
// value).
class Means {
public:
    explicit Means(std::int64_t w) : w_(static_cast<double>(w)), four_w_(4 * w) {
        if (w <= 1024) {
            table_.resize(static_cast<std::size_t>(8 * w + 1));
            for (std::int64_t k = -four_w_; k <= four_w_; ++k) {
                table_[static_cast<std::size_t>(k + four_w_)] = static_cast<double>(k) / w_;
            }
        }
    }
    double operator()(std::int64_t k) const {
        return table_.empty() ? static_cast<double>(k) / w_ : table_[static_cast<std::size_t>(k + four_w_)];
    }

private:
    double w_;
    std::int64_t four_w_;
    std::vector<double> table_;
};

// The max_sum of largest magnitude (positive on a tie) over the list, as a
// window mean; NA for none.
double largest_mean(const std::vector<tarnwell::scan::Region>& v, const Means& mean) {
    if (v.empty()) return NA_REAL;
    std::int64_t best = v[0].max_sum;
    for (const tarnwell::scan::Region& r : v) best = tarnwell::variants::larger(best, r.max_sum);
    return mean(best);
}

// 1-based positions from an integer or a double vector; 0 (never a valid
// position) for a missing, fractional or out-of-range one.
struct Positions {
    TarnPositions given;
    explicit Positions(SEXP pos) : given(pos) {}
    std::int64_t operator[](R_xlen_t k) const {
        // in range first, so that the whole-number test may cast (floor() is
        // a library call on plain x86-64)
        const double d = given[k];
        if (!(d >= 1 && d < 4503599627370496.0)) return 0;
        const std::int64_t whole = static_cast<std::int64_t>(d);
        return static_cast<double>(whole) == d ? whole : 0;
    }
};

// A row's G4s, kept by the thread that found them until R strings are made
// of them: regions [before, after) and [after, end) of the thread's pool.
struct Found {
    R_xlen_t row;
    std::size_t before, after, end;
};

// One thread's share of the analysis: its analyser and the G4s it found.
template <typename Prefix>
struct Lane {
    std::unique_ptr<tarnwell::variants::Analyser<Prefix>> analyser;
    tarnwell::variants::Effect effect;
    std::vector<Found> found;
    std::vector<tarnwell::scan::Region> pool;
    void keep(R_xlen_t row, const tarnwell::variants::Effect& e) {
        Found f{row, pool.size(), pool.size() + e.before.size(), 0};
        pool.insert(pool.end(), e.before.begin(), e.before.end());
        pool.insert(pool.end(), e.after.begin(), e.after.end());
        f.end = pool.size();
        found.push_back(f);
    }
};

// What the analysis holds while it writes R strings (which can jump out
// of the call on an error): owned by an external pointer, not by the stack.
struct Work {
    tarnwell::variants::Reference reference;
    std::vector<Lane<std::uint32_t>> narrow;
    std::vector<Lane<std::uint64_t>> wide;
    std::vector<unsigned char> outcome;  // each row's, by tarnwell::variants::Outcome
    std::vector<R_xlen_t> deferred;      // rows that waited for the reference's scan
    std::unique_ptr<Means> means;
    std::string buf;
    std::vector<Lane<std::uint32_t>>& lanes(std::uint32_t) { return narrow; }
    std::vector<Lane<std::uint64_t>>& lanes(std::uint64_t) { return wide; }
};

// What the threads of one analysis share.
struct Sharing {
    std::atomic<R_xlen_t> next_row{0};          // the first row of the next chunk
    std::atomic<bool> scanned{false};           // the reference's scan is made
    std::atomic<bool> deferred_ready{false};    // R's thread defers no more rows
    std::atomic<std::size_t> next_deferred{0};  // the next deferred row to take
    std::atomic<bool> stop{false};              // a failure, or a row that is no variant
    std::atomic<R_xlen_t> outside{0};           // the first such row (1-based), 0 for none
    void found_outside(R_xlen_t row) {
        R_xlen_t seen = outside.load();
        while ((seen == 0 || row < seen) && !outside.compare_exchange_weak(seen, row)) {}
        stop = true;
    }
};

// Rows are taken by chunks of this many: little enough to share the work
// out evenly, enough that taking one costs nothing.
const R_xlen_t kChunk = 2048;

// A second thread pays for itself from about this many reference bases and
// variants on (starting one costs tens of microseconds).
const std::int64_t kThreadedBases = std::int64_t(1) << 20;
const R_xlen_t kThreadedVariants = 4096;

// Waits, politely, until done() holds.
template <class F>
void wait_until(F done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// The variants of one reference, by one or two threads (R's own among
// them). Each row's scores go straight into the result; its outcome
// and G4s wait in `work` until R strings are made of them, on R's thread
// once the others are joined.
//
// Most variants (short substitutions far from any kept window) are worked
// out from the reference's bytes alone (Analyser::quick()), so R's thread
// starts on them at once while a second thread scans the reference; rows
// that need the scan wait for it (R's thread defers them), and then both
// threads take rows until none is left. Nothing on any thread allocates
// from R or can raise an R error while they run, so no long jump leaves a
// thread running.
template <typename Prefix>
class Analysis {
public:
    // (`made`: the reference's scan, made already; it is moved into `work`)
    Analysis(const unsigned char* s, std::int64_t n, const tarnwell::scan::Options& o, const Positions& pos,
             const SEXP* ref, const SEXP* alt, R_xlen_t m, const Columns& out, Work& work,
             tarnwell::variants::Reference* made = nullptr)
        : s_(s), n_(n), o_(o), pos_(pos), ref_(ref), alt_(alt), m_(m), out_(out), work_(work), made_(made) {}

    // Returns 0, or the row (1-based) of the first variant that is not
    // inside the sequence with alleles of bases.
    R_xlen_t run(int threads) {
        work_.means.reset(new Means(o_.window));
        work_.outcome.assign(static_cast<std::size_t>(m_), tarnwell::variants::kNone);
        work_.deferred.clear();
        if (made_) {
            work_.reference = std::move(*made_);
            share_.scanned = true;
        }
        std::vector<Lane<Prefix>>& lanes = work_.lanes(Prefix());
        lanes.clear();
        lanes.resize(n_ >= kThreadedBases && m_ >= kThreadedVariants ? static_cast<std::size_t>(threads) : 1);
        for (Lane<Prefix>& lane : lanes) {
            lane.analyser.reset(new tarnwell::variants::Analyser<Prefix>(s_, n_, o_, &work_.reference));
        }
        {
            Helper helper(*this);
            if (lanes.size() > 1 &&
                tarnwell::start_quiet_thread(&helper.thread, [this, &lanes] { second(lanes[1]); })) {
                helper.running = true;
            } else {
                scan();
            }
            rows(lanes[0], true);
            share_.deferred_ready = true;
            if (!share_.stop) {
                wait_until([this] { return share_.scanned.load() || share_.stop.load(); });
                deferred_rows(lanes[0]);
            }
            helper.finished = true;
        }
        if (failure_) std::rethrow_exception(failure_);
        if (second_failure_) std::rethrow_exception(second_failure_);
        return share_.outside;
    }

private:
    // Joins the second thread however run() is left: stopped first unless
    // R's thread got to the end of its work.
    struct Helper {
        Analysis& a;
        std::thread thread;
        bool running = false, finished = false;
        explicit Helper(Analysis& x) : a(x) {}
        ~Helper() {
            if (!running) return;
            if (!finished) a.share_.stop = true;
            a.share_.deferred_ready = true;
            thread.join();
        }
    };

    void scan() {
        if (made_) return;
        try {
            tarnwell::variants::scan_reference<Prefix>(s_, n_, o_, &work_.reference);
        } catch (...) {
            failure_ = std::current_exception();
            share_.stop = true;
        }
        share_.scanned = true;
    }

    // The second thread: the scan, then rows like R's thread.
    void second(Lane<Prefix>& lane) {
        scan();
        try {
            rows(lane, false);
            wait_until([this] { return share_.deferred_ready.load(); });
            deferred_rows(lane);
        } catch (...) {
            second_failure_ = std::current_exception();
            share_.stop = true;
        }
    }

    // Chunks of rows until none is left; rows needing the scan before it is
    // made are deferred (by R's thread: `defer`, the only one that can).
    void rows(Lane<Prefix>& lane, bool defer) {
        Alleles alleles;
        while (!share_.stop) {
            const R_xlen_t from = share_.next_row.fetch_add(kChunk);
            if (from >= m_) break;
            const R_xlen_t to = std::min(m_, from + kChunk);
            const bool scanned = share_.scanned.load();
            // variants come in any order: the reference around those a few
            // rows ahead is fetched while this one is worked on
            const R_xlen_t ahead = 8;
            for (R_xlen_t i = from; i < to; ++i) {
#if defined(__GNUC__)
                if (i + ahead < to) {
                    const std::int64_t q = pos_[i + ahead] - 1;
                    __builtin_prefetch(s_ + std::max<std::int64_t>(0, q - 32));
                    __builtin_prefetch(s_ + std::min<std::int64_t>(n_ - 1, q + 32));
                }
#endif
                const int r = row(i, lane, alleles, scanned || !defer, false);
                if (r < 0) {
                    share_.found_outside(i + 1);
                    return;
                }
                if (r > 0) work_.deferred.push_back(i);
            }
        }
    }

    // The deferred rows, taken one at a time by whichever thread is free.
    void deferred_rows(Lane<Prefix>& lane) {
        Alleles alleles;
        const std::vector<R_xlen_t>& d = work_.deferred;
        for (std::size_t k = share_.next_deferred++; k < d.size() && !share_.stop; k = share_.next_deferred++) {
            row(d[k], lane, alleles, true, true);
        }
    }

    // Row i: -1 if it is no variant of the sequence (not inside it, or an
    // allele that is not bases), 1 if it needs the scan and
    // `scanned` is false, else 0 with its results written. `again`: a
    // deferred row, which quick() has refused already.
    int row(R_xlen_t i, Lane<Prefix>& lane, Alleles& alleles, bool scanned, bool again) {
        // the analyser relies on these; R's checks of the table
        // (tarn_scan_check_variants()) say what is wrong with a row refused
        const Allele ra = alleles(ref_[i]), aa = alleles(alt_[i]);
        const std::int64_t p = pos_[i] - 1, lr = ra.len, la = aa.len;
        if (p < 0 || p + lr > n_ || !ra.bases || !aa.bases) return -1;
        tarnwell::variants::Effect& e = lane.effect;
        tarnwell::variants::Analyser<Prefix>& a = *lane.analyser;
        if (!again) {
            const unsigned char* r = ra.text;
            bool ok = true;
            for (std::int64_t k = 0; k < lr && ok; ++k) {
                // equal ignoring case (for letters), or the same byte
                const unsigned char x = s_[p + k], y = r[k];
                ok = x == y || ((x | 0x20) == (y | 0x20) && (x | 0x20) >= 'a' && (x | 0x20) <= 'z');
            }
            out_.ref_ok[i] = ok;
        }
        if (again || !a.quick(p, lr, aa.text, la, e)) {
            if (!scanned) return 1;
            a.analyse_near(p, lr, aa.text, la, e);
        }
        const Means& mean = *work_.means;
        out_.score_before[i] = e.has_before ? mean(e.best_before) : NA_REAL;
        out_.score_after[i] = e.has_after ? mean(e.best_after) : NA_REAL;
        // the change in magnitude on the strand of the stronger window:
        // negative is weaker, on either strand
        const double strand = tarnwell::variants::larger(e.best_before, e.best_after) < 0 ? -1 : 1;
        out_.delta[i] = strand * (out_.score_after[i] - out_.score_before[i]);
        out_.max_before[i] = largest_mean(e.before, mean);
        out_.max_after[i] = largest_mean(e.after, mean);
        work_.outcome[static_cast<std::size_t>(i)] = static_cast<unsigned char>(e.outcome);
        if (!e.before.empty() || !e.after.empty()) lane.keep(i, e);
        return 0;
    }

    const unsigned char* s_;
    std::int64_t n_;
    const tarnwell::scan::Options& o_;
    const Positions& pos_;
    const SEXP* ref_;
    const SEXP* alt_;
    R_xlen_t m_;
    const Columns& out_;
    Work& work_;
    tarnwell::variants::Reference* made_;
    Sharing share_;
    std::exception_ptr failure_, second_failure_;
};

}  // namespace

// Checks variants against their sequences: pos (integer or double,
// 1-based), ref and alt (alleles), seq (each variant's sequence, 1-based,
// not NA; or one for all of them) and lengths (of the sequences). Returns
// the first row whose pos is missing or not a whole number, the first with
// a ref that is not all bases, the first such alt, how many variants reach
// outside their sequence and the first of them (rows 1-based, 0 for none).
extern "C" SEXP tarn_scan_check_variants(SEXP pos, SEXP ref, SEXP alt, SEXP seq, SEXP lengths) {
    const R_xlen_t m = XLENGTH(pos);
    if ((TYPEOF(pos) != REALSXP && TYPEOF(pos) != INTSXP) || TYPEOF(ref) != STRSXP || TYPEOF(alt) != STRSXP ||
        TYPEOF(seq) != INTSXP || TYPEOF(lengths) != REALSXP || XLENGTH(ref) != m || XLENGTH(alt) != m ||
        (XLENGTH(seq) != m && XLENGTH(seq) != 1)) {
        Rf_error(
            "`pos`, `ref`, `alt` and `seq` must be numeric, character, character and integer vectors of one "
            "length, and `lengths` a double vector");
    }
    const TarnPositions at(pos);
    const int* k = INTEGER(seq);
    const R_xlen_t k_step = XLENGTH(seq) == m ? 1 : 0;  // one sequence for all, or one each
    const double* len = REAL(lengths);
    const R_xlen_t sequences = XLENGTH(lengths);
    const SEXP* r = STRING_PTR_RO(ref);
    const SEXP* a = STRING_PTR_RO(alt);
    double bad_pos = 0, bad_ref = 0, bad_alt = 0, outside = 0, first_outside = 0;
    Alleles alleles;
    for (R_xlen_t i = 0; i < m; ++i) {
        const int ki = k[i * k_step];
        if (ki < 1 || ki > sequences) Rf_error("`seq` must index `lengths`");
        const double p = at[i];
        // every double from 2^52 on is whole (and lies outside any sequence)
        const bool whole =
            !(std::fabs(p) < 4503599627370496.0) || p == static_cast<double>(static_cast<std::int64_t>(p));
        if (std::isnan(p) || !whole) {
            if (!bad_pos) bad_pos = static_cast<double>(i + 1);
            continue;
        }
        const Allele ra = alleles(r[i]);
        if (!ra.bases && !bad_ref) bad_ref = static_cast<double>(i + 1);
        if (!bad_alt && !alleles(a[i]).bases) bad_alt = static_cast<double>(i + 1);
        // a ref that is not bases has no length to place; it is reported as such
        if (ra.bases && !(p >= 1 && p + static_cast<double>(ra.len) - 1 <= len[ki - 1])) {
            if (!outside++) first_outside = static_cast<double>(i + 1);
        }
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 5));
    const double found[5] = {bad_pos, bad_ref, bad_alt, outside, first_outside};
    std::copy(found, found + 5, REAL(out));
    UNPROTECT(1);
    return out;
}

// The rows (1-based) of the ALT alleles alt that are symbolic or missing.
extern "C" SEXP tarn_scan_symbolic_alts(SEXP alt) {
    if (TYPEOF(alt) != STRSXP) Rf_error("`alt` must be a character vector");
    const R_xlen_t m = XLENGTH(alt);
    const SEXP* a = STRING_PTR_RO(alt);
    Alleles alleles;
    R_xlen_t count = 0;
    for (R_xlen_t i = 0; i < m; ++i) count += alleles(a[i]).symbolic;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, count));
    double* rows = REAL(out);
    for (R_xlen_t i = 0, k = 0; k < count; ++i) {
        if (alleles(a[i]).symbolic) rows[k++] = static_cast<double>(i + 1);
    }
    UNPROTECT(1);
    return out;
}

// Variants (1-based pos, ref and alt alleles) of the reference x (a string,
// or raw bytes: a record read a chunk at a time), with the
// scan's options (window, bound and case rule), by at most the options'
// `threads` (more than two are not used). A variant that is not inside x
// with alleles of bases is an error naming the first such row; R's checks
// above say more about it.
extern "C" SEXP tarn_scan_variants(SEXP x, SEXP pos, SEXP ref, SEXP alt, SEXP opts) {
    if (TYPEOF(x) == RAWSXP) return tarn_variants_of(RAW(x), XLENGTH(x), pos, ref, alt, opts);
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) Rf_error("`x` must be a single string or raw bytes");
    SEXP element = STRING_ELT(x, 0);
    return tarn_variants_of(reinterpret_cast<const unsigned char*>(CHAR(element)), LENGTH(element), pos, ref, alt,
                            opts);
}

namespace {

// The six effect labels, by tarnwell::variants::Outcome.
SEXP effect_labels() {
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, 6));
    const char* words[] = {"lost", "gained", "weakened", "strengthened", "unchanged", "none"};
    for (int k = 0; k < 6; ++k) SET_STRING_ELT(labels, k, Rf_mkChar(words[k]));
    UNPROTECT(1);
    return labels;
}

// The result list of m variants (unprotected), its columns into *c, and
// its `ascii` flag into *ascii (TRUE until the analysis says otherwise);
// labels as effect_labels() makes them, kept alive by the caller.
SEXP variant_result(R_xlen_t m, SEXP labels, Columns* c, int** ascii) {
    const char* names[] = {"score_before",   "score_after",   "delta",  "max_before", "max_after", "effect",
                           "regions_before", "regions_after", "ref_ok", "ascii",      ""};
    const SEXPTYPE types[10] = {REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, STRSXP, STRSXP, STRSXP, LGLSXP, LGLSXP};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    for (int k = 0; k < 10; ++k) SET_VECTOR_ELT(out, k, Rf_allocVector(types[k], k < 9 ? m : 1));
    c->score_before = REAL(VECTOR_ELT(out, 0));
    c->score_after = REAL(VECTOR_ELT(out, 1));
    c->delta = REAL(VECTOR_ELT(out, 2));
    c->max_before = REAL(VECTOR_ELT(out, 3));
    c->max_after = REAL(VECTOR_ELT(out, 4));
    c->effect = VECTOR_ELT(out, 5);
    c->regions_before = VECTOR_ELT(out, 6);
    c->regions_after = VECTOR_ELT(out, 7);
    c->ref_ok = LOGICAL(VECTOR_ELT(out, 8));
    for (int k = 0; k < 6; ++k) c->labels[k] = STRING_ELT(labels, k);
    *ascii = LOGICAL(VECTOR_ELT(out, 9));
    **ascii = TRUE;
    UNPROTECT(1);
    return out;
}

// The analysis of m variants of reference s (n bytes) into c and work, by
// `use` threads (one or two; R's is not needed: nothing here touches R
// beyond reading the alleles' text): 0, or the first row (1-based) that is
// no variant of it. Throws what the analysis throws.
R_xlen_t analyse_variants(const unsigned char* s, std::int64_t n, const tarnwell::scan::Options& o, const Positions& p,
                          const SEXP* r, const SEXP* a, R_xlen_t m, const Columns& c, Work& work, int use,
                          tarnwell::variants::Reference* made) {
    return tarnwell::scan::with_prefix(
        o.window, [&](auto prefix) { return Analysis<decltype(prefix)>(s, n, o, p, r, a, m, c, work, made).run(use); });
}

// The effect labels and the G4s' text of an analysis, as R strings: on
// R's thread, once the analysis is over.
void variant_strings(R_xlen_t m, const Columns& c, Work& work) {
    for (R_xlen_t i = 0; i < m; ++i) SET_STRING_ELT(c.effect, i, c.labels[work.outcome[static_cast<std::size_t>(i)]]);
    // a new character vector holds "" already
    auto strings = [&](const auto& lanes) {
        for (const auto& lane : lanes) {
            const tarnwell::scan::Region* at = lane.pool.data();
            for (const Found& f : lane.found) {
                if (f.after > f.before) {
                    SET_STRING_ELT(c.regions_before, f.row, region_text(at + f.before, at + f.after, work.buf));
                }
                if (f.end > f.after) {
                    SET_STRING_ELT(c.regions_after, f.row, region_text(at + f.after, at + f.end, work.buf));
                }
            }
        }
    };
    strings(work.narrow);
    strings(work.wide);
}

void check_variant_vectors(SEXP pos, SEXP ref, SEXP alt) {
    if ((TYPEOF(pos) != INTSXP && TYPEOF(pos) != REALSXP) || TYPEOF(ref) != STRSXP || TYPEOF(alt) != STRSXP ||
        XLENGTH(ref) != XLENGTH(pos) || XLENGTH(alt) != XLENGTH(pos)) {
        Rf_error("`pos`, `ref` and `alt` must be numeric and character vectors of one length");
    }
}

[[noreturn]] void variant_outside(R_xlen_t row) {
    Rf_error("variant %lld is not inside the sequence with alleles of bases", static_cast<long long>(row));
}

// One reference of several analysed side by side (tarn_scan_variants_each()).
struct EachTask {
    const unsigned char* s;
    std::int64_t n;
    Positions p;
    const SEXP* r;
    const SEXP* a;
    R_xlen_t m;
    Columns c;
    int* ascii;
};

// What such an analysis holds (owned by an external pointer, as Work is):
// each reference's task, Work, failure and first row outside it.
struct EachWork {
    std::vector<EachTask> tasks;
    std::vector<Work> work;
    std::vector<std::exception_ptr> failure;
    std::vector<R_xlen_t> outside;
};

}  // namespace

SEXP tarn_variants_of(const unsigned char* s, std::int64_t n, SEXP pos, SEXP ref, SEXP alt, SEXP opts,
                      tarnwell::variants::Reference* made) {
    check_variant_vectors(pos, ref, alt);
    const tarnwell::scan::Options o = tarn_scan_options(opts);
    const int use = std::min(tarn_scan_threads(opts), 2);
    const R_xlen_t m = XLENGTH(pos);
    const Positions p(pos);
    SEXP labels = PROTECT(effect_labels());
    Columns c;
    int* ascii = nullptr;
    SEXP out = PROTECT(variant_result(m, labels, &c, &ascii));
    R_xlen_t outside = 0;
    SEXP holder;
    Work& work = *tarn_owned<Work>(&holder);
    PROTECT(holder);
    TarnFailure failure;
    tarn_attempt(
        [&] {
            outside = analyse_variants(s, n, o, p, STRING_PTR_RO(ref), STRING_PTR_RO(alt), m, c, work, use, made);
            *ascii = work.reference.ascii;
        },
        &failure);
    // R strings, now that only R's thread runs
    if (!failure.failed && !outside) variant_strings(m, c, work);
    tarn_release<Work>(holder);
    tarn_failure(failure);
    if (outside) variant_outside(outside);
    UNPROTECT(3);
    return out;
}

// The variants of several references at once: xs a list of references (a
// string, or raw bytes, each), pos, ref and alt lists of one vector per
// reference. The references are analysed side by side, each by one thread
// of the options' `threads`, the longest first. A list of results, each as
// tarn_scan_variants() gives it; an error names the first reference (in
// the list's order) that fails, as a call per reference would.
extern "C" SEXP tarn_scan_variants_each(SEXP xs, SEXP pos, SEXP ref, SEXP alt, SEXP opts) {
    if (TYPEOF(xs) != VECSXP || TYPEOF(pos) != VECSXP || TYPEOF(ref) != VECSXP || TYPEOF(alt) != VECSXP ||
        XLENGTH(pos) != XLENGTH(xs) || XLENGTH(ref) != XLENGTH(xs) || XLENGTH(alt) != XLENGTH(xs)) {
        Rf_error("`x`, `pos`, `ref` and `alt` must be lists of one length");
    }
    const R_xlen_t count = XLENGTH(xs);
    for (R_xlen_t t = 0; t < count; ++t) {
        SEXP x = VECTOR_ELT(xs, t);
        if (TYPEOF(x) != RAWSXP && (TYPEOF(x) != STRSXP || XLENGTH(x) != 1)) {
            Rf_error("`x` must hold single strings or raw bytes");
        }
        check_variant_vectors(VECTOR_ELT(pos, t), VECTOR_ELT(ref, t), VECTOR_ELT(alt, t));
    }
    const tarnwell::scan::Options o = tarn_scan_options(opts);
    const int threads = tarn_scan_threads(opts);
    SEXP labels = PROTECT(effect_labels());
    SEXP results = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP holder;
    EachWork& each = *tarn_owned<EachWork>(&holder);
    PROTECT(holder);
    TarnFailure failure;
    // (C++ allocations inside tarn_attempt(); R's around it)
    tarn_attempt(
        [&] {
            each.work.resize(static_cast<std::size_t>(count));
            each.failure.resize(static_cast<std::size_t>(count));
            each.outside.assign(static_cast<std::size_t>(count), 0);
            each.tasks.reserve(static_cast<std::size_t>(count));
        },
        &failure);
    if (!failure.failed) {
        for (R_xlen_t t = 0; t < count; ++t) {
            SEXP x = VECTOR_ELT(xs, t);
            SEXP ps = VECTOR_ELT(pos, t);
            EachTask task{nullptr,
                          0,
                          Positions(ps),
                          STRING_PTR_RO(VECTOR_ELT(ref, t)),
                          STRING_PTR_RO(VECTOR_ELT(alt, t)),
                          XLENGTH(ps),
                          Columns(),
                          nullptr};
            if (TYPEOF(x) == RAWSXP) {
                task.s = RAW(x);
                task.n = XLENGTH(x);
            } else {
                task.s = reinterpret_cast<const unsigned char*>(CHAR(STRING_ELT(x, 0)));
                task.n = LENGTH(STRING_ELT(x, 0));
            }
            SET_VECTOR_ELT(results, t, variant_result(task.m, labels, &task.c, &task.ascii));
            each.tasks.push_back(task);  // (reserved: no allocation)
        }
        tarn_attempt(
            [&] {
                // the longest references first, taken by whichever thread is free
                std::vector<std::size_t> order(static_cast<std::size_t>(count));
                for (std::size_t t = 0; t < order.size(); ++t) order[t] = t;
                std::stable_sort(order.begin(), order.end(),
                                 [&](std::size_t x, std::size_t y) { return each.tasks[x].n > each.tasks[y].n; });
                std::atomic<std::size_t> next{0};
                auto run = [&](std::size_t) {
                    for (std::size_t k = next++; k < order.size(); k = next++) {
                        const std::size_t t = order[k];
                        const EachTask& x = each.tasks[t];
                        try {
                            each.outside[t] =
                                analyse_variants(x.s, x.n, o, x.p, x.r, x.a, x.m, x.c, each.work[t], 1, nullptr);
                        } catch (...) {
                            each.failure[t] = std::current_exception();
                        }
                    }
                };
                tarnwell::run_shares(
                    static_cast<std::size_t>(std::max(1, std::min<int>(threads, static_cast<int>(count)))), run);
                for (R_xlen_t t = 0; t < count; ++t) {
                    const std::size_t k = static_cast<std::size_t>(t);
                    if (each.failure[k]) std::rethrow_exception(each.failure[k]);
                    if (each.outside[k]) return;
                    *each.tasks[k].ascii = each.work[k].reference.ascii;
                }
            },
            &failure);
    }
    R_xlen_t outside = 0;
    if (!failure.failed) {
        for (R_xlen_t t = 0; t < count && !outside; ++t) {
            const std::size_t k = static_cast<std::size_t>(t);
            outside = each.outside[k];
            if (!outside) variant_strings(each.tasks[k].m, each.tasks[k].c, each.work[k]);
        }
    }
    tarn_release<EachWork>(holder);
    tarn_failure(failure);
    if (outside) variant_outside(outside);
    UNPROTECT(3);
    return results;
}
