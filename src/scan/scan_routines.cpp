// .Call glue of the G4 scanner (tarn_scan.h): a scanner lives in an external
// pointer between calls, so that R can feed a long sequence piece by piece,
// advance a progress bar and honour interrupts between pieces. An abandoned
// scanner (an interrupted call) is freed by its finalizer.
//
// No C++ object with a destructor is alive across an R allocation here (R's
// errors leave by a long jump), and no C++ exception reaches R: failures
// are caught, their message kept, and raised with Rf_error after the catch.
#include "scan_routines.h"

#include "tarn_scan.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

namespace {

using tarnwell::scan::Options;
using tarnwell::scan::Region;

class AnyScanner {
public:
    virtual ~AnyScanner() {}
    virtual void feed(const unsigned char* s, std::size_t len) = 0;
    virtual void finish() = 0;
    virtual void reset() = 0;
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
    const std::vector<Region>& regions() const { return s_.regions(); }
    std::int64_t total() const { return s_.total(); }
    std::int64_t length() const { return s_.length(); }
    bool ascii() const { return s_.ascii(); }
    std::int64_t windows_done() const { return s_.windows_done(); }
    std::int64_t windows_done_after(std::int64_t len, bool finishing) const {
        return s_.windows_done_after(len, finishing);
    }
    void set_window_sink(double* out, std::int64_t first, std::int64_t count) {
        s_.set_window_sink(out, first, count);
    }

private:
    tarnwell::scan::Scanner<Prefix> s_;
};

AnyScanner* make_scanner(const Options& o) {
    if (tarnwell::scan::fits_uint32(o.window)) return new ScannerOf<std::uint32_t>(o);
    return new ScannerOf<std::uint64_t>(o);
}

// --- arguments ----------------------------------------------------------------

double number(SEXP x, const char* what) {
    if (TYPEOF(x) == INTSXP && XLENGTH(x) == 1 && INTEGER(x)[0] != NA_INTEGER) return INTEGER(x)[0];
    if (TYPEOF(x) == REALSXP && XLENGTH(x) == 1 && std::isfinite(REAL(x)[0])) return REAL(x)[0];
    Rf_error("`%s` must be a single finite number", what);
}

bool flag(SEXP x, const char* what) {
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
        Rf_error("`%s` must be TRUE or FALSE", what);
    }
    return LOGICAL(x)[0] != 0;
}

SEXP string_element(SEXP x) {
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) Rf_error("`x` must be a single string");
    return STRING_ELT(x, 0);
}

SEXP scanner_tag() {
    static SEXP tag = Rf_install("tarnwell_scanner");
    return tag;
}

AnyScanner* scanner_of(SEXP ptr) {
    if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != scanner_tag()) {
        Rf_error("not a Tarnwell scanner");
    }
    AnyScanner* s = static_cast<AnyScanner*>(R_ExternalPtrAddr(ptr));
    if (s == nullptr) Rf_error("the scanner has been released");
    return s;
}

void finalize(SEXP ptr) {
    delete static_cast<AnyScanner*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

// Element `name` of the options list, or an error naming it.
SEXP option(SEXP opts, const char* name) {
    SEXP names = Rf_getAttrib(opts, R_NamesSymbol);
    for (R_xlen_t k = 0; k < XLENGTH(opts); ++k) {
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(opts, k);
    }
    Rf_error("the scan options lack `%s`", name);
}

Options options_from(SEXP opts) {
    if (TYPEOF(opts) != VECSXP || Rf_getAttrib(opts, R_NamesSymbol) == R_NilValue) {
        Rf_error("`opts` must be the named list of a scan's options");
    }
    const double w = number(option(opts, "window"), "window");
    if (w < 1 || w > 2147483647.0 || w != std::floor(w)) Rf_error("`window` must be a whole number of at least 1");
    const double b = number(option(opts, "bound"), "bound");
    Options o;
    o.window = static_cast<std::int64_t>(w);
    // any bound above 4 * window keeps nothing, which the scanner handles
    o.bound = b > 4.0 * w + 1 ? static_cast<std::int64_t>(4 * o.window + 1)
                              : static_cast<std::int64_t>(std::ceil(std::max(b, 1.0)));
    o.refine = flag(option(opts, "refine"), "refine");
    o.fold = flag(option(opts, "ignore_case"), "ignore_case");
    o.hits = flag(option(opts, "hits"), "hits");
    return o;
}

// Runs f, turning a C++ exception into an R error once it has been caught.
template <typename F>
void guarded(F f) {
    char message[512] = "";
    try {
        f();
        return;
    } catch (const std::bad_alloc&) {
        std::snprintf(message, sizeof message, "not enough memory for the scanner");
    } catch (const std::exception& e) {
        std::snprintf(message, sizeof message, "%s", e.what());
    } catch (...) {
        std::snprintf(message, sizeof message, "unknown failure in the scanner");
    }
    Rf_error("%s", message);
}

// What tarn_scan_batch holds while it runs: owned by an external pointer, so
// that a long jump out of an R allocation cannot leak it.
struct Batch {
    AnyScanner* scanner = nullptr;
    std::vector<Region> regions;
    std::vector<int> seq;
    std::vector<std::string> text;  // each region's bases, when asked for
    ~Batch() { delete scanner; }
};

void finalize_batch(SEXP ptr) {
    delete static_cast<Batch*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

}  // namespace

tarnwell::scan::Options tarn_scan_options(SEXP opts) { return options_from(opts); }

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
        if (fits) INTEGER(column)[i] = static_cast<int>(x); else REAL(column)[i] = static_cast<double>(x);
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
    SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, scanner_tag(), R_NilValue));
    R_RegisterCFinalizerEx(ptr, finalize, TRUE);
    AnyScanner* s = nullptr;
    guarded([&] { s = make_scanner(o); });
    R_SetExternalPtrAddr(ptr, s);
    UNPROTECT(1);
    return ptr;
}

// Feeds bases [from, to] (1-based) of the string x; with `last`, the
// sequence ends there and the scanner finishes. With `windows`, returns the
// window means that became known, in order.
SEXP tarn_scan_feed(SEXP ptr, SEXP x, SEXP from, SEXP to, SEXP windows, SEXP last) {
    AnyScanner* s = scanner_of(ptr);
    SEXP element = string_element(x);
    const double n = static_cast<double>(LENGTH(element));
    const double a = number(from, "from"), b = number(to, "to");
    if (a < 1 || b > n || a > b + 1 || a != std::floor(a) || b != std::floor(b)) {
        Rf_error("`from` and `to` must give bases of the string");
    }
    const bool want = flag(windows, "windows"), finishing = flag(last, "last");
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
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(CHAR(element)) +
                                 static_cast<std::int64_t>(a) - 1;
    guarded([&] {
        s->feed(bytes, static_cast<std::size_t>(len));
        if (finishing) s->finish();
    });
    s->set_window_sink(nullptr, 0, 0);
    UNPROTECT(1);
    return out;
}

SEXP tarn_scan_finish(SEXP ptr, SEXP windows) {
    AnyScanner* s = scanner_of(ptr);
    const bool want = flag(windows, "windows");
    SEXP rest = R_NilValue;
    if (want) {
        const std::int64_t first = s->windows_done();
        const std::int64_t count = s->windows_done_after(0, true) - first;
        rest = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count)));
        s->set_window_sink(REAL(rest), first, count);
    } else {
        PROTECT(rest);
    }
    guarded([&] { s->finish(); });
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

// Scans every string of x whole, with one scanner reused from one to the
// next: the fast path for many short sequences. NA counts as empty.
}  // extern "C"

namespace {

// Scans n pieces of text one after another with one scanner, reset between
// them; piece(k) gives the bytes of piece k ({nullptr, 0} for a missing
// one). The regions of all pieces, with the piece each came from (from 1),
// each piece's total run score and whether it was all ASCII; with
// keep_text, each region's bases too (column `sequence`).
template <class Piece>
SEXP scan_pieces(const Options& o, R_xlen_t n, Piece piece, bool keep_text = false) {
    SEXP totals = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP ascii = PROTECT(Rf_allocVector(LGLSXP, n));
    SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, finalize_batch, TRUE);
    Batch* batch = nullptr;
    guarded([&] {
        batch = new Batch();
        R_SetExternalPtrAddr(holder, batch);
        batch->scanner = make_scanner(o);
    });
    guarded([&] {
        AnyScanner* s = batch->scanner;
        for (R_xlen_t k = 0; k < n; ++k) {
            if (k) s->reset();
            const std::pair<const unsigned char*, std::size_t> bytes = piece(k);
            if (bytes.first) s->feed(bytes.first, bytes.second);
            s->finish();
            REAL(totals)[k] = static_cast<double>(s->total());
            LOGICAL(ascii)[k] = s->ascii();
            const std::vector<Region>& r = s->regions();
            batch->regions.insert(batch->regions.end(), r.begin(), r.end());
            batch->seq.insert(batch->seq.end(), r.size(), static_cast<int>(k + 1));
            if (keep_text) {
                for (const Region& x : r) {
                    batch->text.emplace_back(reinterpret_cast<const char*>(bytes.first) + x.start,
                                             static_cast<std::size_t>(x.end - x.start + 1));
                }
            }
        }
    });
    const char* names[] = {"regions", "total", "ascii", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, tarn_region_columns(batch->regions, &batch->seq, static_cast<double>(o.window),
                                               keep_text ? &batch->text : nullptr));
    SET_VECTOR_ELT(out, 1, totals);
    SET_VECTOR_ELT(out, 2, ascii);
    finalize_batch(holder);
    UNPROTECT(4);
    return out;
}

}  // namespace

extern "C" {

// Each string of x scanned on its own.
SEXP tarn_scan_batch(SEXP x, SEXP opts) {
    if (TYPEOF(x) != STRSXP) Rf_error("`x` must be a character vector");
    const Options o = options_from(opts);
    return scan_pieces(o, XLENGTH(x), [x](R_xlen_t k) {
        SEXP e = STRING_ELT(x, k);
        if (e == NA_STRING) return std::pair<const unsigned char*, std::size_t>(nullptr, 0);
        return std::pair<const unsigned char*, std::size_t>(reinterpret_cast<const unsigned char*>(CHAR(e)),
                                                            static_cast<std::size_t>(LENGTH(e)));
    });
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
    if (TYPEOF(starts) != REALSXP || TYPEOF(ends) != REALSXP || XLENGTH(starts) != XLENGTH(ends)) {
        Rf_error("`starts` and `ends` must be double vectors of one length");
    }
    const Options o = options_from(opts);
    const R_xlen_t n = XLENGTH(starts);
    const double len = static_cast<double>(raw ? XLENGTH(x) : XLENGTH(STRING_ELT(x, 0)));
    const double* a = REAL(starts);
    const double* b = REAL(ends);
    for (R_xlen_t k = 0; k < n; ++k) {
        if (!(a[k] >= 1 && b[k] <= len && b[k] >= a[k] - 1 && a[k] == std::floor(a[k]) && b[k] == std::floor(b[k]))) {
            Rf_error("interval %ld is not inside the string", static_cast<long>(k + 1));
        }
    }
    const unsigned char* text = raw ? RAW(x) : reinterpret_cast<const unsigned char*>(CHAR(STRING_ELT(x, 0)));
    return scan_pieces(o, n, [text, a, b](R_xlen_t k) {
        return std::pair<const unsigned char*, std::size_t>(text + static_cast<std::size_t>(a[k] - 1),
                                                            static_cast<std::size_t>(b[k] - a[k] + 1));
    }, true);
}

// The smallest, largest and mean value of each run of `per` consecutive
// values of a double vector (the last run may be shorter): what a plot of a
// long series draws per pixel column.
SEXP tarn_scan_bins(SEXP values, SEXP per) {
    if (TYPEOF(values) != REALSXP) Rf_error("`values` must be a double vector");
    const double k = number(per, "per");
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
    if (TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrTag(ptr) == scanner_tag()) finalize(ptr);
    return R_NilValue;
}

}  // extern "C"
