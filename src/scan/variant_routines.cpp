// .Call glue of the variant analyser (tarn_variants.h): all variants of one
// reference sequence in one call.
#include "scan_routines.h"

#include "../tarn_variants.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace {

using tarnwell::variants::Spans;

// Regions given from R as list(start, end, strand, max_score), 1-based;
// split by strand. max_score is the window mean, turned back into its sum.
void read_spans(SEXP list, double window, Spans out[2]) {
    if (TYPEOF(list) != VECSXP || XLENGTH(list) < 3) Rf_error("regions must be a list of columns");
    SEXP start = VECTOR_ELT(list, 0), end = VECTOR_ELT(list, 1), strand = VECTOR_ELT(list, 2);
    SEXP max = XLENGTH(list) > 3 ? VECTOR_ELT(list, 3) : R_NilValue;
    if (TYPEOF(start) != INTSXP || TYPEOF(end) != INTSXP || TYPEOF(strand) != STRSXP ||
        XLENGTH(end) != XLENGTH(start) || XLENGTH(strand) != XLENGTH(start) ||
        (max != R_NilValue && (TYPEOF(max) != REALSXP || XLENGTH(max) != XLENGTH(start)))) {
        Rf_error("regions must hold integer starts and ends, strands and max scores");
    }
    for (R_xlen_t i = 0; i < XLENGTH(start); ++i) {
        const int k = CHAR(STRING_ELT(strand, i))[0] == '+' ? 0 : 1;
        out[k].start.push_back(INTEGER(start)[i] - 1);
        out[k].end.push_back(INTEGER(end)[i] - 1);
        out[k].max_sum.push_back(max == R_NilValue ? 0 : static_cast<std::int64_t>(std::llround(REAL(max)[i] * window)));
    }
}

}  // namespace

extern "C" SEXP tarn_scan_variants(SEXP x, SEXP pos, SEXP ref, SEXP alt, SEXP options, SEXP regions,
                                   SEXP spans) {
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) Rf_error("`x` must be a single string");
    if (TYPEOF(pos) != INTSXP || TYPEOF(ref) != STRSXP || TYPEOF(alt) != STRSXP ||
        XLENGTH(ref) != XLENGTH(pos) || XLENGTH(alt) != XLENGTH(pos)) {
        Rf_error("`pos`, `ref` and `alt` must be integer and character vectors of one length");
    }
    if (TYPEOF(options) != REALSXP || XLENGTH(options) != 3) Rf_error("`options` must be window, bound, fold");
    tarnwell::scan::Options o;
    o.window = static_cast<std::int64_t>(REAL(options)[0]);
    if (o.window < 1) Rf_error("`window` must be at least 1");
    o.bound = static_cast<std::int64_t>(std::min(REAL(options)[1], 4.0 * REAL(options)[0] + 1));
    o.fold = REAL(options)[2] != 0;
    const double w = static_cast<double>(o.window);
    Spans refined[2], fused[2];
    read_spans(regions, w, refined);
    read_spans(spans, w, fused);

    SEXP element = STRING_ELT(x, 0);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(CHAR(element));
    const std::int64_t n = LENGTH(element);
    const R_xlen_t m = XLENGTH(pos);
    const char* names[] = {"score_before", "score_after", "region_before", "max_before", "region_after",
                           "max_after", "ref_ok", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP cols[7];
    const SEXPTYPE types[7] = {REALSXP, REALSXP, LGLSXP, REALSXP, LGLSXP, REALSXP, LGLSXP};
    for (int k = 0; k < 7; ++k) {
        cols[k] = Rf_allocVector(types[k], m);
        SET_VECTOR_ELT(out, k, cols[k]);
    }
    // checked in R: positions inside the sequence, alleles of bases
    for (R_xlen_t i = 0; i < m; ++i) {
        const int p = INTEGER(pos)[i];
        const R_xlen_t lr = LENGTH(STRING_ELT(ref, i)), la = LENGTH(STRING_ELT(alt, i));
        if (p == NA_INTEGER || p < 1 || p - 1 + lr > n || lr < 1 || la < 1) {
            Rf_error("variant %lld lies outside the sequence", static_cast<long long>(i + 1));
        }
    }
    char message[256] = "";
    try {
        tarnwell::variants::Analyser analyser(s, n, o, refined, fused);
        for (R_xlen_t i = 0; i < m; ++i) {
            const std::int64_t p = INTEGER(pos)[i] - 1;
            const char* r = CHAR(STRING_ELT(ref, i));
            const std::int64_t lr = LENGTH(STRING_ELT(ref, i));
            bool ok = true;
            for (std::int64_t k = 0; k < lr && ok; ++k) {
                const unsigned char a = s[p + k], b = static_cast<unsigned char>(r[k]);
                ok = (a | 0x20) == (b | 0x20) && ((a | 0x20) >= 'a' && (a | 0x20) <= 'z');
                ok = ok || a == b;
            }
            LOGICAL(cols[6])[i] = ok;
            const tarnwell::variants::Effect e =
                analyser.analyse(p, lr, reinterpret_cast<const unsigned char*>(CHAR(STRING_ELT(alt, i))),
                                 LENGTH(STRING_ELT(alt, i)));
            REAL(cols[0])[i] = e.has_before ? static_cast<double>(e.best_before) / w : NA_REAL;
            REAL(cols[1])[i] = e.has_after ? static_cast<double>(e.best_after) / w : NA_REAL;
            LOGICAL(cols[2])[i] = e.region_before;
            REAL(cols[3])[i] = e.region_before ? static_cast<double>(e.max_before) / w : NA_REAL;
            LOGICAL(cols[4])[i] = e.region_after;
            REAL(cols[5])[i] = e.region_after ? static_cast<double>(e.max_after) / w : NA_REAL;
        }
    } catch (const std::exception& e) {
        std::snprintf(message, sizeof message, "%s", e.what());
    } catch (...) {
        std::snprintf(message, sizeof message, "unknown failure in the variant analyser");
    }
    if (*message) Rf_error("%s", message);
    UNPROTECT(1);
    return out;
}
