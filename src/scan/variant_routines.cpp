// .Call glue of the variant analyser (tarn_variants.h): all variants of one
// reference sequence in one call.
#include "scan_routines.h"

#include "../tarn_variants.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <algorithm>

// Variants (1-based pos, ref and alt alleles) of the reference x;
// options: window, bound, fold (1 or 0).
extern "C" SEXP tarn_scan_variants(SEXP x, SEXP pos, SEXP ref, SEXP alt, SEXP options) {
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

    SEXP element = STRING_ELT(x, 0);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(CHAR(element));
    const std::int64_t n = LENGTH(element);
    const R_xlen_t m = XLENGTH(pos);
    const char* names[] = {"score_before", "score_after", "region_before", "max_before", "region_after",
                           "max_after", "ref_ok", "ascii", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP cols[8];
    const SEXPTYPE types[8] = {REALSXP, REALSXP, LGLSXP, REALSXP, LGLSXP, REALSXP, LGLSXP, LGLSXP};
    for (int k = 0; k < 7; ++k) {
        cols[k] = Rf_allocVector(types[k], m);
        SET_VECTOR_ELT(out, k, cols[k]);
    }
    cols[7] = Rf_allocVector(LGLSXP, 1);
    SET_VECTOR_ELT(out, 7, cols[7]);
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
        tarnwell::variants::Analyser analyser(s, n, o);
        LOGICAL(cols[7])[0] = analyser.ascii();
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
