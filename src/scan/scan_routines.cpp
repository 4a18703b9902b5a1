// .Call glue of the G4 scanner (tarn_scan.h): a scanner lives in an external
// pointer between calls, so that R can feed a long sequence piece by piece,
// advance a progress bar and honour interrupts between pieces. An abandoned
// scanner (an interrupted call) is freed by its finalizer.
//
// The batches of many short sequences, and the threads they are spread
// over, are the engine of tarn_batch.h. No C++ object with a destructor is
// alive across an R allocation here (R's errors leave by a long jump), and
// no C++ exception reaches R: failures are caught and raised after the
// catch (glue.h).
#include "scan_routines.h"

#include "tarn_bases.h"
#include "tarn_batch.h"
#include "tarn_scan.h"
#include "tarn_thread.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kMaxThreads = 64;

// the batch engine, and the scanner's types it uses
using namespace tarnwell::batch;

// Asks for the cache line at p ahead of its use.
inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void) p;
#endif
}

// --- arguments ----------------------------------------------------------------

SEXP string_element(SEXP x) {
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) Rf_error("`x` must be a single string");
    return STRING_ELT(x, 0);
}

// A piece size in bases: a number, or Inf for no limit.
double chunk_bases(SEXP chunk_size) {
    if (TYPEOF(chunk_size) == REALSXP && XLENGTH(chunk_size) == 1 && REAL(chunk_size)[0] == R_PosInf) return R_PosInf;
    return tarn_number(chunk_size, "chunk_size");
}

const TarnHandle<AnyScanner> scanners("tarnwell_scanner", "a Tarnwell scanner", "the scanner has been released");

// Element `name` of the options list, or an error naming it.
// The element `name` of the scan options, or NULL when they have none.
SEXP find_option(SEXP opts, const char* name) {
    SEXP names = Rf_getAttrib(opts, R_NamesSymbol);
    if (TYPEOF(opts) != VECSXP || TYPEOF(names) != STRSXP) return nullptr;
    for (R_xlen_t k = 0; k < XLENGTH(opts); ++k) {
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(opts, k);
    }
    return nullptr;
}

SEXP option(SEXP opts, const char* name) {
    SEXP value = find_option(opts, name);
    if (!value) Rf_error("the scan options lack `%s`", name);
    return value;
}

Options options_from(SEXP opts) {
    if (TYPEOF(opts) != VECSXP || Rf_getAttrib(opts, R_NamesSymbol) == R_NilValue) {
        Rf_error("`opts` must be the named list of a scan's options");
    }
    const double w = tarn_number(option(opts, "window"), "window");
    if (w < 1 || w > 2147483647.0 || w != std::floor(w)) Rf_error("`window` must be a whole number of at least 1");
    const double b = tarn_number(option(opts, "bound"), "bound");
    Options o;
    o.window = static_cast<std::int64_t>(w);
    // any bound above 4 * window keeps nothing, which the scanner handles
    o.bound = b > 4.0 * w + 1 ? static_cast<std::int64_t>(4 * o.window + 1)
                              : static_cast<std::int64_t>(std::ceil(std::max(b, 1.0)));
    o.refine = tarn_flag(option(opts, "refine"), "refine");
    o.fold = tarn_flag(option(opts, "ignore_case"), "ignore_case");
    o.hits = tarn_flag(option(opts, "hits"), "hits");
    if (SEXP sequences = find_option(opts, "sequences")) o.text = tarn_flag(sequences, "sequences");
    if (SEXP gaps = find_option(opts, "gaps")) {
        const double g = tarn_number(gaps, "gaps");
        if (g < 0 || g != std::floor(g)) Rf_error("`gaps` must be a whole number");
        o.gaps = static_cast<std::int64_t>(g);
    }
    return o;
}

}  // namespace

tarnwell::scan::Options tarn_scan_options(SEXP opts) { return options_from(opts); }

SEXP tarn_gap_columns(const std::vector<tarnwell::bases::Gap>& g) {
    const char* names[] = {"seq", "start", "end", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    const R_xlen_t n = static_cast<R_xlen_t>(g.size());
    SEXP seq = tarn_new_column(out, 0, INTSXP, n);
    SEXP start = tarn_new_column(out, 1, REALSXP, n);
    SEXP end = tarn_new_column(out, 2, REALSXP, n);
    for (R_xlen_t k = 0; k < n; ++k) {
        INTEGER(seq)[k] = g[static_cast<std::size_t>(k)].seq;
        REAL(start)[k] = static_cast<double>(g[static_cast<std::size_t>(k)].start + 1);
        REAL(end)[k] = static_cast<double>(g[static_cast<std::size_t>(k)].end + 1);
    }
    UNPROTECT(1);
    return out;
}

double tarn_check_intervals(SEXP starts, SEXP ends, double length, const char* what) {
    if (TYPEOF(starts) != REALSXP || TYPEOF(ends) != REALSXP || XLENGTH(starts) != XLENGTH(ends)) {
        Rf_error("`starts` and `ends` must be double vectors of one length");
    }
    const double* a = REAL(starts);
    const double* b = REAL(ends);
    double total = 0;
    for (R_xlen_t k = 0; k < XLENGTH(starts); ++k) {
        if (!(a[k] >= 1 && (length < 0 || b[k] <= length) && b[k] >= a[k] - 1 && a[k] == std::floor(a[k]) &&
              b[k] == std::floor(b[k]))) {
            Rf_error("interval %ld is not %s", static_cast<long>(k + 1), what);
        }
        total += b[k] - a[k] + 1;
    }
    return total;
}

// A new vector of `type` and length n as element k of list `out`.
SEXP tarn_new_column(SEXP out, R_xlen_t k, SEXPTYPE type, R_xlen_t n) {
    SEXP column = Rf_allocVector(type, n);
    SET_VECTOR_ELT(out, k, column);
    return column;
}

// The regions' 1-based starts (or ends) as an integer column, or as a
// double one when a position lies beyond 2^31 - 1 (records read from files).
static SEXP position_column(SEXP out, R_xlen_t k, const std::vector<Region>& r, bool end) {
    bool fits = true;
    for (const Region& x : r) fits = fits && (end ? x.end : x.start) < 2147483647;
    const R_xlen_t n = static_cast<R_xlen_t>(r.size());
    SEXP column = tarn_new_column(out, k, fits ? INTSXP : REALSXP, n);
    for (R_xlen_t i = 0; i < n; ++i) {
        const std::int64_t x = (end ? r[i].end : r[i].start) + 1;
        if (fits)
            INTEGER(column)[i] = static_cast<int>(x);
        else
            REAL(column)[i] = static_cast<double>(x);
    }
    return column;
}

SEXP tarn_region_columns(const std::vector<Region>& r, const std::vector<int>* seq, double window,
                         const std::vector<std::string>* text) {
    const R_xlen_t n = static_cast<R_xlen_t>(r.size());
    const char* names[] = {"seq", "start", "end", "strand", "score", "max_score", "sequence", ""};
    if (!text) names[6] = "";
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP index = tarn_new_column(out, 0, INTSXP, seq ? n : 0);
    position_column(out, 1, r, false);
    position_column(out, 2, r, true);
    SEXP strand = tarn_new_column(out, 3, STRSXP, n);
    SEXP score = tarn_new_column(out, 4, REALSXP, n);
    SEXP max_score = tarn_new_column(out, 5, REALSXP, n);
    SEXP bases = text ? tarn_new_column(out, 6, STRSXP, n) : R_NilValue;
    SEXP plus = PROTECT(Rf_mkChar("+"));
    SEXP minus = PROTECT(Rf_mkChar("-"));
    for (R_xlen_t k = 0; k < n; ++k) {
        if (seq) INTEGER(index)[k] = (*seq)[k];
        SET_STRING_ELT(strand, k, r[k].strand > 0 ? plus : minus);
        REAL(score)[k] = static_cast<double>(r[k].sum) / static_cast<double>(r[k].end - r[k].start + 1);
        REAL(max_score)[k] = static_cast<double>(r[k].max_sum) / window;
        if (text) {
            const std::string& t = (*text)[k];
            if (t.size() > 2147483647u) Rf_error("a region is too long for an R string");
            SET_STRING_ELT(bases, k, Rf_mkCharLenCE(t.data(), static_cast<int>(t.size()), CE_NATIVE));
        }
    }
    UNPROTECT(3);
    return out;
}

extern "C" {

SEXP tarn_scan_new(SEXP opts) {
    const Options o = options_from(opts);
    SEXP ptr = PROTECT(scanners.make());
    AnyScanner* s = nullptr;
    tarn_guard([&] { s = make_scanner(o); });
    scanners.set(ptr, s);
    UNPROTECT(1);
    return ptr;
}

// Feeds bases [from, to] (1-based) of the string x (or of raw bytes x);
// with `last`, the sequence ends there and the scanner finishes. With
// `windows`, returns the window means that became known, in order.
SEXP tarn_scan_feed(SEXP ptr, SEXP x, SEXP from, SEXP to, SEXP windows, SEXP last) {
    AnyScanner* s = scanners.get(ptr);
    const bool raw = TYPEOF(x) == RAWSXP;
    SEXP element = raw ? x : string_element(x);
    const double n = static_cast<double>(raw ? XLENGTH(x) : LENGTH(element));
    double a, b;
    tarn_bases_arg(from, to, n, "the string", &a, &b);
    const bool want = tarn_flag(windows, "windows"), finishing = tarn_flag(last, "last");
    const std::int64_t len = static_cast<std::int64_t>(b - a + 1);
    SEXP out = R_NilValue;
    if (want) {
        const std::int64_t first = s->windows_done();
        const std::int64_t count = s->windows_done_after(len, finishing) - first;
        out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count)));
        s->set_window_sink(REAL(out), first, count);
    } else {
        PROTECT(out);
    }
    const unsigned char* bytes =
        (raw ? RAW(x) : reinterpret_cast<const unsigned char*>(CHAR(element))) + static_cast<std::int64_t>(a) - 1;
    tarn_guard([&] {
        s->feed(bytes, static_cast<std::size_t>(len));
        if (finishing) s->finish();
    });
    s->set_window_sink(nullptr, 0, 0);
    UNPROTECT(1);
    return out;
}

SEXP tarn_scan_finish(SEXP ptr, SEXP windows) {
    AnyScanner* s = scanners.get(ptr);
    const bool want = tarn_flag(windows, "windows");
    SEXP rest = R_NilValue;
    if (want) {
        const std::int64_t first = s->windows_done();
        const std::int64_t count = s->windows_done_after(0, true) - first;
        rest = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count)));
        s->set_window_sink(REAL(rest), first, count);
    } else {
        PROTECT(rest);
    }
    tarn_guard([&] { s->finish(); });
    s->set_window_sink(nullptr, 0, 0);
    const char* names[] = {"regions", "total", "length", "ascii", "windows", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, tarn_region_columns(s->regions(), nullptr, static_cast<double>(s->window), nullptr));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(s->total())));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(static_cast<double>(s->length())));
    SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(s->ascii()));
    SET_VECTOR_ELT(out, 4, rest);
    UNPROTECT(2);
    return out;
}

}  // extern "C"

namespace {

// A batch as R gets it: list(regions, total, bad, next).
SEXP batch_result(const Options& o, const Batch* batch, R_xlen_t bad, R_xlen_t next) {
    const char* names[] = {"regions", "total", "bad", "next", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0,
                   tarn_region_columns(batch->regions, &batch->seq, static_cast<double>(o.window),
                                       o.text ? &batch->text : nullptr));
    const std::vector<double>& totals = batch->totals;
    SEXP total = tarn_new_column(out, 1, REALSXP, static_cast<R_xlen_t>(totals.size()));
    if (!totals.empty()) std::memcpy(REAL(total), totals.data(), totals.size() * sizeof(double));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(static_cast<double>(bad)));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(next + 1)));
    UNPROTECT(1);
    return out;
}

// A batch owned by an external pointer (protected), for a batch's life
// across R allocations.
Batch* held_batch(SEXP* holder) {
    *holder = PROTECT(tarn_holder<Batch>());
    Batch* batch = nullptr;
    tarn_guard([&] { batch = new Batch(); });
    R_SetExternalPtrAddr(*holder, batch);
    UNPROTECT(1);
    return batch;
}

// Scans pieces of text one after another with one scanner, each on its own:
// piece(k) gives the bytes of piece k ({nullptr, 0} for a missing one), for
// k = first, first + 1, ... while more(k, bases so far) holds, up to n.
// Returns the regions of all pieces with the piece each came from (from
// first + 1) and their bases, each piece's total run score (only when the
// options ask for no regions: a scan for regions has no use for them), the
// first piece not all ASCII (0 if none) and the next piece to scan
// (1-based). With threads > 1 (and more() always true), the pieces are
// spread over that many threads when they hold enough bytes to be worth it.
template <class Piece, class More>
SEXP scan_pieces(const Options& o, R_xlen_t first, R_xlen_t n, Piece piece, More more, int threads = 1) {
    SEXP holder;
    Batch* batch = held_batch(&holder);
    PROTECT(holder);
    R_xlen_t next = first, bad = 0;
    tarn_guard([&] {
        if (worth_spreading(first, n, piece, threads, true)) {
            scan_spread(
                o, first, n, piece, threads, batch, &bad, [](R_xlen_t, R_xlen_t) {}, true);
            next = n;
            return;
        }
        batch->scanner = make_scanner(o);
        double bases = 0;
        for (; next < n && more(next, bases); ++next) {
            const PieceBytes bytes = piece(next);
            bases += static_cast<double>(bytes.second);
            scan_piece(o, next, bytes, batch, &bad);
        }
    });
    SEXP out = batch_result(o, batch, bad, next);
    tarn_release<Batch>(holder);
    UNPROTECT(1);
    return out;
}

}  // namespace

int tarn_scan_threads(SEXP opts) {
    SEXP value = find_option(opts, "threads");
    if (!value) return 1;
    const double t = tarn_number(value, "threads");
    if (!(t >= 1 && t <= kMaxThreads) || t != std::floor(t)) {
        Rf_error("`threads` must be a whole number from 1 to %d", kMaxThreads);
    }
    return static_cast<int>(t);
}

SEXP tarn_scan_laid(const Options& o, unsigned char* text, const double* a, const double* b, R_xlen_t n, int threads,
                    const LaidFill* fill) {
    // where each interval's bytes begin, so that any thread can find any
    // piece (R's memory for the call: nothing to free on an R error)
    std::size_t* at = reinterpret_cast<std::size_t*>(R_alloc(static_cast<std::size_t>(n) + 1, sizeof(std::size_t)));
    at[0] = 0;
    for (R_xlen_t k = 0; k < n; ++k) at[k + 1] = at[k] + static_cast<std::size_t>(b[k] - a[k] + 1);
    auto piece = [text, at](R_xlen_t k) { return PieceBytes(text + at[k], at[k + 1] - at[k]); };
    if (!fill)
        return scan_pieces(
            o, 0, n, piece, [](R_xlen_t, double) { return true; }, threads);
    SEXP holder;
    Batch* batch = held_batch(&holder);
    PROTECT(holder);
    R_xlen_t bad = 0;
    TarnFailure failure;
    tarn_attempt(
        [&] {
            auto before = [&](R_xlen_t lo, R_xlen_t hi) {
                if (hi > lo) fill->read(fill->context, lo, hi, text + at[lo]);
            };
            if (worth_spreading(0, n, piece, threads, false)) {
                scan_spread(o, 0, n, piece, threads, batch, &bad, before, false);
                return;
            }
            before(0, n);
            batch->scanner = make_scanner(o);
            for (R_xlen_t k = 0; k < n; ++k) scan_piece(o, k, piece(k), batch, &bad);
        },
        &failure);
    SEXP out = failure.failed ? R_NilValue : batch_result(o, batch, bad, n);
    tarn_release<Batch>(holder);
    UNPROTECT(1);
    return failure.failed ? tarn_failure(failure) : out;
}

extern "C" {

// The strings of x from `from` (1-based) on, each scanned on its own, while
// each is at most `chunk_size` bytes long and the bases scanned so far are fewer
// than `chunk_size`: the fast path for many short sequences, in one call per
// batch of about `chunk_size` bases. NA counts as empty. `next` tells where the
// batch stopped: past the end, at the batch's end, or at a longer string.
SEXP tarn_scan_batch(SEXP x, SEXP from, SEXP chunk_size, SEXP opts) {
    if (TYPEOF(x) != STRSXP) Rf_error("`x` must be a character vector");
    const Options o = options_from(opts);
    const double f = tarn_number(from, "from");
    const double cap = chunk_bases(chunk_size);
    if (f < 1 || f != std::floor(f) || !(cap >= 1)) Rf_error("`from` and `chunk_size` must be at least 1");
    const SEXP* e = STRING_PTR_RO(x);
    const R_xlen_t n = XLENGTH(x);
    // with no cap on the batch, its sequences may be spread over threads
    const int threads = cap == R_PosInf ? tarn_scan_threads(opts) : 1;
    return scan_pieces(
        o, static_cast<R_xlen_t>(f - 1), n,
        [e, n](R_xlen_t k) {
            if (k + 8 < n) prefetch(e[k + 8]);
            if (e[k] == NA_STRING) return PieceBytes(nullptr, 0);
            return PieceBytes(reinterpret_cast<const unsigned char*>(CHAR(e[k])),
                              static_cast<std::size_t>(LENGTH(e[k])));
        },
        [e, cap](R_xlen_t k, double bases) {
            const double len = e[k] == NA_STRING ? 0 : static_cast<double>(LENGTH(e[k]));
            return bases < cap && len <= cap;
        },
        threads);
}

// Each interval starts[k]-ends[k] (1-based, inclusive; empty when the end
// is one before the start) of the text x (a string, or raw bytes) scanned
// on its own, in place: the ranges of a genome record are never copied
// out. Regions are in the coordinates of their interval, with their bases.
SEXP tarn_scan_ranges(SEXP x, SEXP starts, SEXP ends, SEXP opts) {
    const bool raw = TYPEOF(x) == RAWSXP;
    if (!raw && (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)) {
        Rf_error("`x` must be a single string or a raw vector");
    }
    const unsigned char* text = raw ? RAW(x) : reinterpret_cast<const unsigned char*>(CHAR(STRING_ELT(x, 0)));
    return tarn_ranges_of(text, raw ? XLENGTH(x) : XLENGTH(STRING_ELT(x, 0)), starts, ends, opts);
}

}  // extern "C"

SEXP tarn_ranges_of(const unsigned char* text, std::int64_t n, SEXP starts, SEXP ends, SEXP opts) {
    tarn_check_intervals(starts, ends, static_cast<double>(n), "inside the string");
    const Options o = options_from(opts);
    const double* a = REAL(starts);
    const double* b = REAL(ends);
    return scan_pieces(
        o, 0, XLENGTH(starts),
        [text, a, b](R_xlen_t k) {
            return PieceBytes(text + static_cast<std::size_t>(a[k] - 1), static_cast<std::size_t>(b[k] - a[k] + 1));
        },
        [](R_xlen_t, double) { return true; }, tarn_scan_threads(opts));
}

namespace {

// dst[i] = table[src[i]] for n bytes. Sets of DNA and RNA store bases as
// codes below 16 (gaps and the like above), so with SSSE3 (nearly every
// x86-64 processor, checked at run time) 16 bytes of codes are decoded by
// one byte shuffle, and 32 with AVX2; blocks with a larger code, and other
// processors, take the table byte by byte.
#if defined(TARNWELL_SSE2) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TARNWELL_SET_SSSE3 1
#include <immintrin.h>
__attribute__((target("ssse3"))) std::size_t decode_codes_ssse3(unsigned char* dst, const unsigned char* src,
                                                                std::size_t n, const unsigned char* table) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table));  // codes 0-15
    const __m128i fifteen = _mm_set1_epi8(15);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(c, fifteen), fifteen)) != 0xFFFF) {
            for (std::size_t j = i; j < i + 16; ++j) dst[j] = table[src[j]];
            continue;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_shuffle_epi8(low, c));
    }
    return i;
}

// The same, 32 bytes a step, with AVX2.
__attribute__((target("avx2"))) std::size_t decode_codes_avx2(unsigned char* dst, const unsigned char* src,
                                                              std::size_t n, const unsigned char* table) {
    const __m256i low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    const __m256i fifteen = _mm256_set1_epi8(15);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        if (~_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(c, fifteen), fifteen))) {
            for (std::size_t j = i; j < i + 32; ++j) dst[j] = table[src[j]];
            continue;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_shuffle_epi8(low, c));
    }
    return i;
}
#endif

// Whether a set's layout columns have the types tarn_scan_set() reads
// (false: R makes strings of the set); a `decode` table that is neither
// 256 bytes nor NULL is an error.
bool set_columns(SEXP pool, SEXP group, SEXP start, SEXP width, SEXP decode) {
    if (decode != R_NilValue && (TYPEOF(decode) != RAWSXP || XLENGTH(decode) != 256)) {
        Rf_error("`decode` must be 256 bytes or NULL");
    }
    return TYPEOF(pool) == VECSXP && TYPEOF(group) == INTSXP && TYPEOF(start) == INTSXP && TYPEOF(width) == INTSXP &&
           XLENGTH(start) == XLENGTH(group) && XLENGTH(width) == XLENGTH(group);
}

// Sequence k (an R number, 1-based) of a set's columns, 0-based; an error
// if there is no such sequence.
R_xlen_t set_index(SEXP group, SEXP k) {
    const double j = tarn_number(k, "k");
    if (j < 1 || j > static_cast<double>(XLENGTH(group)) || j != std::floor(j))
        Rf_error("`k` must be a sequence of the set");
    return static_cast<R_xlen_t>(j) - 1;
}

// Where the set keeps the bytes of sequence i (0-based): inside the raw
// vector of its pool's external pointer; nullptr when it is laid out
// otherwise.
const unsigned char* set_sequence(SEXP pool, SEXP group, SEXP start, SEXP width, R_xlen_t i) {
    const int g = INTEGER(group)[i], a = INTEGER(start)[i], w = INTEGER(width)[i];
    if (g < 1 || g > XLENGTH(pool)) return nullptr;
    SEXP xp = VECTOR_ELT(pool, g - 1);
    SEXP tag = TYPEOF(xp) == EXTPTRSXP ? R_ExternalPtrTag(xp) : R_NilValue;
    if (TYPEOF(tag) != RAWSXP || a < 1 || w < 0 || static_cast<double>(a) - 1 + w > static_cast<double>(XLENGTH(tag)))
        return nullptr;
    return RAW(tag) + (a - 1);
}

void decode_bytes(unsigned char* dst, const unsigned char* src, std::size_t n, const unsigned char* table) {
    std::size_t i = 0;
#ifdef TARNWELL_SET_SSSE3
    static const bool ssse3 = __builtin_cpu_supports("ssse3"), avx2 = __builtin_cpu_supports("avx2");
    if (avx2) i = decode_codes_avx2(dst, src, n, table);
    if (ssse3) i += decode_codes_ssse3(dst + i, src + i, n - i, table);
#endif
    for (; i < n; ++i) dst[i] = table[src[i]];
}

// What sequences hold besides bases (tarn_bases.h), piece(k) giving the
// bytes of sequence k of n ({nullptr, 0} for a missing one): NULL when
// every one holds bases alone; else list(spaced, bad, protein): the
// sequences (1-based) whose only other bytes are white space, up to the
// first one with another byte; that one's number, the byte's position in
// it (1-based) and the byte (NULL when there is none); and whether its
// letters look like protein (one in ten an amino-acid-only code).
template <class Piece>
SEXP examine_pieces(R_xlen_t n, const Piece& piece, int threads = 1) {
    SEXP holder;
    std::vector<double>& spaced = *tarn_owned<std::vector<double>>(&holder);
    PROTECT(holder);
    double bad[3] = {0, 0, 0};
    bool protein = false, clean = true;
    tarn_guard([&] {
        // runs of about equal bytes, a thread each (one run for little
        // text), each stopping at its first bad byte; a run may start or
        // end inside a long sequence, and such a part only tells whether it
        // holds bases alone: a sequence with a part that does not is looked
        // at whole once the runs are over, in its place in the order. So
        // the runs, joined in order, tell what one pass would have told.
        struct Cut {
            R_xlen_t k;
            std::size_t at;  // byte `at` of sequence k (0: its start)
        };
        std::vector<Cut> cut(1, Cut{0, 0});
        if (threads > 1) {
            double total = 0;
            for (R_xlen_t k = 0; k < n; ++k) total += static_cast<double>(piece(k).second);
            double seen = 0;  // bytes of the sequences before sequence k
            R_xlen_t k = 0;
            for (int r = 1; r < threads && total >= kSpreadBytes; ++r) {
                const double goal = total * r / threads;
                while (k < n && seen + static_cast<double>(piece(k).second) <= goal) {
                    seen += static_cast<double>(piece(k++).second);
                }
                if (k >= n) break;
                const Cut c{k, static_cast<std::size_t>(goal - seen)};
                if (c.k > cut.back().k || c.at > cut.back().at) cut.push_back(c);
            }
        }
        cut.push_back(Cut{n, 0});
        // what a run found, in order: sequence k has white space (kSpaced),
        // a part of it holds something besides bases (kLook), or it holds
        // a bad byte at `at` (kBad, the run's last)
        enum Kind { kSpaced, kLook, kBad };
        struct Found {
            R_xlen_t k;
            Kind kind;
            std::size_t at;
            bool protein;
        };
        struct Run {
            std::vector<Found> found;
            bool failed = false;
        };
        std::vector<Run> runs(cut.size() - 1);
        auto examine = [&](std::size_t r) {
            Run& out = runs[r];
            try {
                const Cut a = cut[r], b = cut[r + 1];
                const R_xlen_t end = b.at ? b.k + 1 : b.k;
                for (R_xlen_t k = a.k; k < end; ++k) {
                    const PieceBytes bytes = piece(k);
                    if (!bytes.first) continue;
                    const std::size_t from = k == a.k ? a.at : 0, to = k == b.k ? b.at : bytes.second;
                    if (from || to < bytes.second) {
                        const std::size_t len = to - from;
                        if (tarnwell::bases::first_not_base(bytes.first + from, len) < len) {
                            out.found.push_back(Found{k, kLook, 0, false});
                        }
                        continue;
                    }
                    const tarnwell::bases::Findings f = tarnwell::bases::examine(bytes.first, bytes.second);
                    if (f.clean) continue;
                    if (f.has_bad) {
                        out.found.push_back(
                            Found{k, kBad, f.bad, tarnwell::bases::looks_like_protein(f.letters, f.protein_letters)});
                        return;
                    }
                    out.found.push_back(Found{k, kSpaced, 0, false});
                }
            } catch (...) {
                out.failed = true;  // (no memory for the list)
            }
        };
        tarnwell::run_shares(runs.size(), examine);
        R_xlen_t looked = -1;  // the last sequence looked at whole here
        for (const Run& r : runs) {
            if (r.failed) throw std::bad_alloc();
        }
        for (const Run& r : runs) {
            for (Found f : r.found) {
                if (f.kind == kLook) {
                    if (f.k == looked) continue;
                    looked = f.k;
                    const PieceBytes bytes = piece(f.k);
                    const tarnwell::bases::Findings whole = tarnwell::bases::examine(bytes.first, bytes.second);
                    if (whole.clean) continue;
                    f.kind = whole.has_bad ? kBad : kSpaced;
                    f.at = whole.bad;
                    f.protein = tarnwell::bases::looks_like_protein(whole.letters, whole.protein_letters);
                }
                clean = false;
                if (f.kind == kSpaced) {
                    spaced.push_back(static_cast<double>(f.k + 1));
                    continue;
                }
                const PieceBytes bytes = piece(f.k);
                bad[0] = static_cast<double>(f.k + 1);
                bad[1] = static_cast<double>(f.at + 1);
                bad[2] = bytes.first[f.at];
                protein = f.protein;
                return;
            }
        }
    });
    SEXP out = R_NilValue;
    if (!clean) {
        const char* names[] = {"spaced", "bad", "protein", ""};
        out = PROTECT(Rf_mkNamed(VECSXP, names));
        SEXP sp = tarn_new_column(out, 0, REALSXP, static_cast<R_xlen_t>(spaced.size()));
        if (!spaced.empty()) std::memcpy(REAL(sp), spaced.data(), spaced.size() * sizeof(double));
        if (bad[0] > 0) {
            SEXP b = tarn_new_column(out, 1, REALSXP, 3);
            std::memcpy(REAL(b), bad, sizeof bad);
        }
        SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(protein));
        UNPROTECT(1);
    }
    tarn_release<std::vector<double>>(holder);
    UNPROTECT(1);
    return out;
}

}  // namespace

extern "C" {

// What the strings of x hold besides bases, as examine_pieces() tells it,
// on up to `threads` threads (R's own among them) for a megabyte or more.
SEXP tarn_scan_check_text(SEXP x, SEXP threads) {
    if (TYPEOF(x) != STRSXP) Rf_error("`x` must be a character vector");
    const double t = tarn_number(threads, "threads");
    if (!(t >= 1 && t <= kMaxThreads) || t != std::floor(t)) {
        Rf_error("`threads` must be a whole number from 1 to %d", kMaxThreads);
    }
    const SEXP* e = STRING_PTR_RO(x);
    const R_xlen_t n = XLENGTH(x);
    return examine_pieces(
        n,
        [e, n](R_xlen_t k) {
            if (k + 8 < n) prefetch(e[k + 8]);
            if (e[k] == NA_STRING) return PieceBytes(nullptr, 0);
            return PieceBytes(reinterpret_cast<const unsigned char*>(CHAR(e[k])),
                              static_cast<std::size_t>(LENGTH(e[k])));
        },
        static_cast<int>(t));
}

// The same for the sequences of a Biostrings set that stores its bytes as
// they are (a BStringSet), read in place as tarn_scan_set() reads them;
// NULL also when the set is not laid out so (R then checks its strings).
SEXP tarn_scan_check_set(SEXP pool, SEXP group, SEXP start, SEXP width) {
    if (TYPEOF(pool) != VECSXP || TYPEOF(group) != INTSXP || TYPEOF(start) != INTSXP || TYPEOF(width) != INTSXP ||
        XLENGTH(start) != XLENGTH(group) || XLENGTH(width) != XLENGTH(group)) {
        return Rf_ScalarLogical(NA_LOGICAL);
    }
    const R_xlen_t m = XLENGTH(pool), n = XLENGTH(group);
    const int* g = INTEGER(group);
    const int* a = INTEGER(start);
    const int* w = INTEGER(width);
    for (R_xlen_t k = 0; k < n; ++k) {
        SEXP xp = g[k] >= 1 && g[k] <= m ? VECTOR_ELT(pool, g[k] - 1) : R_NilValue;
        SEXP tag = TYPEOF(xp) == EXTPTRSXP ? R_ExternalPtrTag(xp) : R_NilValue;
        if (TYPEOF(tag) != RAWSXP || a[k] < 1 || w[k] < 0 ||
            static_cast<double>(a[k]) - 1 + w[k] > static_cast<double>(XLENGTH(tag))) {
            return Rf_ScalarLogical(NA_LOGICAL);
        }
    }
    return examine_pieces(n, [pool, g, a, w](R_xlen_t k) {
        const unsigned char* p = RAW(R_ExternalPtrTag(VECTOR_ELT(pool, g[k] - 1)));
        return PieceBytes(p + (a[k] - 1), static_cast<std::size_t>(w[k]));
    });
}

// Runs of N of at least `min` bases in the strings of x (or raw vectors, a
// list of them): list(seq, start, end), 1-based and inclusive.
SEXP tarn_scan_gaps(SEXP x, SEXP min) {
    const bool list = TYPEOF(x) == VECSXP;
    if (!list && TYPEOF(x) != STRSXP) Rf_error("`x` must be a character vector or a list of raw vectors");
    const double m = tarn_number(min, "min");
    if (m < 1 || m != std::floor(m)) Rf_error("`min` must be a whole number of at least 1");
    SEXP holder;
    std::vector<tarnwell::bases::Gap>& found = *tarn_owned<std::vector<tarnwell::bases::Gap>>(&holder);
    PROTECT(holder);
    tarn_guard([&] {
        tarnwell::bases::Gaps gaps(static_cast<std::int64_t>(m));
        for (R_xlen_t k = 0; k < XLENGTH(x); ++k) {
            gaps.begin(static_cast<int>(k + 1));
            if (list) {
                SEXP r = VECTOR_ELT(x, k);
                if (TYPEOF(r) == RAWSXP) gaps.feed(RAW(r), static_cast<std::size_t>(XLENGTH(r)), &found);
            } else if (STRING_ELT(x, k) != NA_STRING) {
                SEXP e = STRING_ELT(x, k);
                gaps.feed(reinterpret_cast<const unsigned char*>(CHAR(e)), static_cast<std::size_t>(LENGTH(e)), &found);
            }
            gaps.end(&found);
        }
    });
    SEXP out = PROTECT(tarn_gap_columns(found));
    tarn_release<std::vector<tarnwell::bases::Gap>>(holder);
    UNPROTECT(2);
    return out;
}

// The strings of x with their white space taken out (NA stays NA).
SEXP tarn_scan_strip_space(SEXP x) {
    if (TYPEOF(x) != STRSXP) Rf_error("`x` must be a character vector");
    const R_xlen_t n = XLENGTH(x);
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    std::size_t longest = 0;
    for (R_xlen_t k = 0; k < n; ++k) {
        if (STRING_ELT(x, k) != NA_STRING)
            longest = std::max(longest, static_cast<std::size_t>(LENGTH(STRING_ELT(x, k))));
    }
    char* buffer = R_alloc(longest + 1, 1);
    for (R_xlen_t k = 0; k < n; ++k) {
        SEXP e = STRING_ELT(x, k);
        if (e == NA_STRING) {
            SET_STRING_ELT(out, k, NA_STRING);
            continue;
        }
        const unsigned char* c = reinterpret_cast<const unsigned char*>(CHAR(e));
        std::size_t j = 0;
        for (int i = 0, len = LENGTH(e); i < len; ++i) {
            if (!tarnwell::bases::is_space(c[i])) buffer[j++] = static_cast<char>(c[i]);
        }
        SET_STRING_ELT(out, k, Rf_mkCharLenCE(buffer, static_cast<int>(j), CE_NATIVE));
    }
    UNPROTECT(1);
    return out;
}

// Bases from[j]-to[j] (1-based, inclusive) of sequence k (1-based) of a
// Biostrings set laid out as for tarn_scan_set(), decoded with `decode`
// (NULL: none), one after the other as raw bytes: a long sequence read a
// chunk at a time, never made a string whole. NULL if the set is not laid
// out so.
SEXP tarn_scan_set_bytes(SEXP pool, SEXP group, SEXP start, SEXP width, SEXP k, SEXP from, SEXP to, SEXP decode) {
    if (!set_columns(pool, group, start, width, decode)) return R_NilValue;
    const R_xlen_t i = set_index(group, k);
    const double total = tarn_check_intervals(from, to, static_cast<double>(INTEGER(width)[i]), "inside the sequence");
    const unsigned char* p = set_sequence(pool, group, start, width, i);
    if (!p) return R_NilValue;
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(total)));
    const unsigned char* table = decode == R_NilValue ? nullptr : RAW(decode);
    const double* lo = REAL(from);
    const double* hi = REAL(to);
    unsigned char* dst = RAW(out);
    for (R_xlen_t m = 0; m < XLENGTH(from); ++m) {
        const std::size_t len = static_cast<std::size_t>(hi[m] - lo[m] + 1);
        const unsigned char* src = p + static_cast<std::size_t>(lo[m] - 1);
        if (table) {
            decode_bytes(dst, src, len, table);
        } else if (len) {
            std::memcpy(dst, src, len);
        }
        dst += len;
    }
    UNPROTECT(1);
    return out;
}

// Sequence k (1-based) of a Biostrings set, laid out as tarn_scan_set()
// reads sets, scanned whole by one scanner from the set's own memory: a
// code set's bases decoded `chunk_size` at a time into one buffer, the
// regions' bases decoded from the set. The result of tarn_scan_set(), for
// that one sequence; NULL when the set is not laid out so.
SEXP tarn_scan_set_one(SEXP pool, SEXP group, SEXP start, SEXP width, SEXP k, SEXP chunk_size, SEXP decode, SEXP opts) {
    if (!set_columns(pool, group, start, width, decode)) return R_NilValue;
    const Options o = options_from(opts);
    const R_xlen_t i = set_index(group, k);
    const double cap = chunk_bases(chunk_size);
    if (!(cap >= 1)) Rf_error("`chunk_size` must be at least 1");
    const int w = INTEGER(width)[i];
    const unsigned char* p = set_sequence(pool, group, start, width, i);
    if (!p) return R_NilValue;
    const unsigned char* table = decode == R_NilValue ? nullptr : RAW(decode);
    SEXP holder;
    Batch* batch = held_batch(&holder);
    PROTECT(holder);
    std::ptrdiff_t bad = 0;
    tarn_guard([&] {
        batch->scanner = make_scanner(o);
        scan_coded(
            o, i, p, static_cast<std::size_t>(w), table != nullptr,
            [table](unsigned char* dst, const unsigned char* src, std::size_t n) { decode_bytes(dst, src, n, table); },
            static_cast<std::size_t>(std::min(cap, 9e15)), batch, &bad);
    });
    SEXP out = batch_result(o, batch, bad, i + 1);
    tarn_release<Batch>(holder);
    UNPROTECT(1);
    return out;
}

// The sequences of a Biostrings set from `from` (1-based) on, each scanned
// on its own from the set's own memory, batched as tarn_scan_batch()
// batches strings (and with its result): sequence k is width[k] bytes at
// start[k] (1-based) of the raw vector held by the external pointer
// pool[[group[k]]]. With `decode` (256 bytes) each stored byte b reads as
// decode[b] (DNA and RNA sets store codes, not letters); NULL reads them as
// they are. NULL when the set is not laid out so (R then makes strings of it).
SEXP tarn_scan_set(SEXP pool, SEXP group, SEXP start, SEXP width, SEXP from, SEXP chunk_size, SEXP decode, SEXP opts) {
    if (!set_columns(pool, group, start, width, decode)) return R_NilValue;
    const Options o = options_from(opts);
    const double f = tarn_number(from, "from");
    const double cap = chunk_bases(chunk_size);
    if (f < 1 || f != std::floor(f) || !(cap >= 1)) Rf_error("`from` and `chunk_size` must be at least 1");
    const R_xlen_t n = XLENGTH(group);
    const int* g = INTEGER(group);
    const int* a = INTEGER(start);
    const int* w = INTEGER(width);
    auto more = [w, cap](R_xlen_t k, double bases) { return bases < cap && static_cast<double>(w[k]) <= cap; };
    struct SetBytes {
        std::vector<const unsigned char*> pool;  // each pool vector's bytes (nullptr: not raw)
        std::vector<unsigned char> scratch;      // the decoded bytes of the sequence at hand
    };
    // owned across the R allocations of the result
    SEXP holder;
    SetBytes& bytes = *tarn_owned<SetBytes>(&holder);
    PROTECT(holder);
    bool laid_out = true;
    tarn_guard([&] {
        const R_xlen_t m = XLENGTH(pool);
        bytes.pool.resize(static_cast<std::size_t>(m));
        std::vector<double> size(static_cast<std::size_t>(m));
        for (R_xlen_t j = 0; j < m; ++j) {
            SEXP xp = VECTOR_ELT(pool, j);
            SEXP tag = TYPEOF(xp) == EXTPTRSXP ? R_ExternalPtrTag(xp) : R_NilValue;
            bytes.pool[static_cast<std::size_t>(j)] = TYPEOF(tag) == RAWSXP ? RAW(tag) : nullptr;
            size[static_cast<std::size_t>(j)] = TYPEOF(tag) == RAWSXP ? static_cast<double>(XLENGTH(tag)) : 0;
        }
        // the batch's sequences must lie inside their pool's vectors
        double bases = 0;
        for (R_xlen_t k = static_cast<R_xlen_t>(f - 1); k < n && more(k, bases) && laid_out; ++k) {
            laid_out = g[k] >= 1 && g[k] <= m && bytes.pool[static_cast<std::size_t>(g[k] - 1)] && a[k] >= 1 &&
                       w[k] >= 0 && static_cast<double>(a[k]) - 1 + w[k] <= size[static_cast<std::size_t>(g[k] - 1)];
            bases += w[k];
        }
    });
    if (!laid_out) {
        tarn_release<SetBytes>(holder);
        UNPROTECT(1);
        return R_NilValue;
    }
    const unsigned char* table = decode == R_NilValue ? nullptr : RAW(decode);
    const int threads = cap == R_PosInf ? tarn_scan_threads(opts) : 1;
    if (threads > 1) {
        // all sequences from `from` on, spread over the threads by runs of
        // consecutive ones, a long one cut between them where it must be;
        // one longer than a few megabytes is decoded that much at a time
        const std::size_t decoded = std::size_t(1) << 22;
        auto decoder = [table](unsigned char* dst, const unsigned char* src, std::size_t m) {
            decode_bytes(dst, src, m, table);
        };
        auto at = [&](std::ptrdiff_t k) { return bytes.pool[static_cast<std::size_t>(g[k] - 1)] + (a[k] - 1); };
        auto each = [&](std::ptrdiff_t k, std::size_t lo, std::size_t hi, Batch* part, std::ptrdiff_t* b) {
            const unsigned char* p = at(k) + lo;
            const std::size_t len = hi - lo;
            if (len > decoded) return scan_coded(o, k, p, len, table != nullptr, decoder, decoded, part, b);
            if (!table) return scan_piece(o, k, PieceBytes(p, len), part, b);
            if (part->scratch.size() < len) part->scratch.resize(len);
            decode_bytes(part->scratch.data(), p, len, table);
            scan_piece(o, k, PieceBytes(part->scratch.data(), len), part, b);
        };
        auto peek = [&](std::ptrdiff_t k, std::size_t from, std::size_t count, std::vector<unsigned char>* scratch) {
            if (!table) return at(k) + from;
            scratch->resize(count);
            decode_bytes(scratch->data(), at(k) + from, count, table);
            return static_cast<const unsigned char*>(scratch->data());
        };
        SEXP batch_holder;
        Batch* batch = held_batch(&batch_holder);
        PROTECT(batch_holder);
        std::ptrdiff_t bad = 0;
        tarn_guard([&] {
            const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(f - 1);
            spread_each(
                o, first, n, [w](std::ptrdiff_t k) { return static_cast<std::size_t>(w[k]); }, threads, batch, &bad,
                [](std::ptrdiff_t, std::ptrdiff_t) {}, each, &peek);
        });
        SEXP out = batch_result(o, batch, bad, n);
        tarn_release<Batch>(batch_holder);
        tarn_release<SetBytes>(holder);
        UNPROTECT(2);
        return out;
    }
    SEXP out = scan_pieces(
        o, static_cast<R_xlen_t>(f - 1), n,
        [&](R_xlen_t k) {
            const unsigned char* p = bytes.pool[static_cast<std::size_t>(g[k] - 1)] + (a[k] - 1);
            const std::size_t len = static_cast<std::size_t>(w[k]);
            if (!table) return PieceBytes(p, len);
            if (bytes.scratch.size() < len) bytes.scratch.resize(len);
            decode_bytes(bytes.scratch.data(), p, len, table);
            return PieceBytes(bytes.scratch.data(), len);
        },
        more);
    tarn_release<SetBytes>(holder);
    UNPROTECT(1);
    return out;
}

// The byte length of each string of x, 0 for NA, as doubles.
SEXP tarn_scan_lengths(SEXP x) {
    if (TYPEOF(x) != STRSXP) Rf_error("`x` must be a character vector");
    const R_xlen_t n = XLENGTH(x);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    const SEXP* e = STRING_PTR_RO(x);
    double* len = REAL(out);
    for (R_xlen_t k = 0; k < n; ++k) {
        if (k + 16 < n) prefetch(e[k + 16]);
        len[k] = e[k] == NA_STRING ? 0 : static_cast<double>(LENGTH(e[k]));
    }
    UNPROTECT(1);
    return out;
}

// The positions (1-based) of the strings of x that may hold white space:
// those with an ASCII space, tab, line end, vertical tab or form feed, and
// those with a byte outside ASCII, which R's rules for white space decide.
SEXP tarn_scan_spaced(SEXP x) {
    if (TYPEOF(x) != STRSXP) Rf_error("`x` must be a character vector");
    const SEXP* e = STRING_PTR_RO(x);
    const R_xlen_t n = XLENGTH(x);
    R_xlen_t count = 0;
    for (int pass = 0; pass < 2; ++pass) {
        SEXP out = pass ? PROTECT(Rf_allocVector(REALSXP, count)) : R_NilValue;
        R_xlen_t j = 0;
        for (R_xlen_t k = 0; k < n; ++k) {
            if (k + 16 < n) prefetch(e[k + 16]);
            if (e[k] == NA_STRING) continue;
            const unsigned char* c = reinterpret_cast<const unsigned char*>(CHAR(e[k]));
            bool spaced = false;
            for (int i = 0, len = LENGTH(e[k]); i < len && !spaced; ++i) {
                spaced = c[i] == ' ' || (c[i] >= '\t' && c[i] <= '\r') || c[i] >= 0x80;
            }
            if (!spaced) continue;
            if (pass) REAL(out)[j] = static_cast<double>(k + 1);
            ++j;
        }
        if (pass) {
            UNPROTECT(1);
            return out;
        }
        count = j;
    }
    return R_NilValue;
}

// The first sequence of each task when sequences of byte lengths n are cut
// into tasks of about `chunk_size` bases: a new task at every sequence longer
// than piece, after one, and wherever the running total of bases passes a
// multiple of piece.
SEXP tarn_scan_plan(SEXP n, SEXP chunk_size) {
    if (TYPEOF(n) != REALSXP) Rf_error("`n` must be a double vector");
    const double p = chunk_bases(chunk_size);
    if (!(p >= 1)) Rf_error("`chunk_size` must be at least 1");
    const double* len = REAL(n);
    const R_xlen_t m = XLENGTH(n);
    SEXP holder;
    std::vector<double>& first = *tarn_owned<std::vector<double>>(&holder);
    PROTECT(holder);
    tarn_guard([&] {
        double total = 0, block = 0;
        bool after_long = false;
        for (R_xlen_t k = 0; k < m; ++k) {
            total += len[k];
            const double b = std::floor(total / p);
            const bool is_long = len[k] > p;
            if (k == 0 || is_long || after_long || b != block) first.push_back(static_cast<double>(k + 1));
            block = b;
            after_long = is_long;
        }
    });
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(first.size())));
    if (!first.empty()) std::memcpy(REAL(out), first.data(), first.size() * sizeof(double));
    tarn_release<std::vector<double>>(holder);
    UNPROTECT(2);
    return out;
}

// Whether the names nm can be used as they are: 0 when every one is present,
// non-empty, ASCII and distinct; the position of the first one that repeats
// an earlier one (as anyDuplicated() gives it); -1 when some name is missing,
// empty or not ASCII, which R's rules for names then decide. ASCII strings
// are held once by R's string cache, so equal names are one pointer and a
// table of pointers finds repeats without reading any name twice.
SEXP tarn_scan_names_check(SEXP nm) {
    if (TYPEOF(nm) != STRSXP) Rf_error("`nm` must be a character vector");
    const SEXP* e = STRING_PTR_RO(nm);
    const R_xlen_t n = XLENGTH(nm);
    double answer = 0;
    tarn_guard([&] {
        std::size_t size = 16;
        while (size < 2 * static_cast<std::size_t>(n)) size *= 2;
        std::vector<SEXP> table(size, nullptr);
        const auto slot = [size](SEXP x) {
            return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(x) >> 4) * 0x9E3779B97F4A7C15ull) &
                   (size - 1);
        };
        for (R_xlen_t k = 0; k < n && answer == 0; ++k) {
            const SEXP x = e[k];
            // the strings and table slots a few names ahead are fetched
            // while this one is looked up: each is a miss in a large input
            if (k + 16 < n) prefetch(e[k + 16]);
            if (k + 8 < n) prefetch(&table[slot(e[k + 8])]);
            const int len = x == NA_STRING ? 0 : LENGTH(x);
            const unsigned char* c = reinterpret_cast<const unsigned char*>(CHAR(x));
            unsigned char bits = 0;
            for (int i = 0; i < len; ++i) bits |= c[i];
            if (len == 0 || (bits & 0x80)) {
                answer = -1;
                break;
            }
            std::size_t h = slot(x);
            while (table[h] && table[h] != x) h = (h + 1) & (size - 1);
            if (table[h] == x) answer = static_cast<double>(k + 1);
            table[h] = x;
        }
    });
    return Rf_ScalarReal(answer);
}

// The smallest, largest and mean value of each run of `per` consecutive
// values of a double vector (the last run may be shorter): what a plot of a
// long series draws per pixel column.
SEXP tarn_scan_bins(SEXP values, SEXP per) {
    if (TYPEOF(values) != REALSXP) Rf_error("`values` must be a double vector");
    const double k = tarn_number(per, "per");
    if (k < 1 || k != std::floor(k)) Rf_error("`per` must be a whole number of at least 1");
    const R_xlen_t n = XLENGTH(values), step = static_cast<R_xlen_t>(k);
    const R_xlen_t bins = n ? (n - 1) / step + 1 : 0;
    const char* names[] = {"min", "max", "mean", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP lo = tarn_new_column(out, 0, REALSXP, bins);
    SEXP hi = tarn_new_column(out, 1, REALSXP, bins);
    SEXP mean = tarn_new_column(out, 2, REALSXP, bins);
    const double* v = REAL(values);
    for (R_xlen_t b = 0; b < bins; ++b) {
        const R_xlen_t first = b * step, last = std::min(n, first + step);
        double a = v[first], z = v[first], sum = 0;
        for (R_xlen_t i = first; i < last; ++i) {
            a = std::min(a, v[i]);
            z = std::max(z, v[i]);
            sum += v[i];
        }
        REAL(lo)[b] = a;
        REAL(hi)[b] = z;
        REAL(mean)[b] = sum / static_cast<double>(last - first);
    }
    UNPROTECT(1);
    return out;
}

SEXP tarn_scan_free(SEXP ptr) {
    scanners.free(ptr);
    return R_NilValue;
}

}  // extern "C"
