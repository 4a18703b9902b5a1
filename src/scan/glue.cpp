// The failure values of glue.h.
#include "glue.h"

#include <cmath>
#include <cstring>

// Turns failures into R values or R errors, and checks the arguments that R passes in. A failure
// with a kind becomes a classed pair of strings, which tarn_is_failure() recognises by type and
// class; one without a kind is raised as an error. The readers reject bad input through
// Rf_error(), a long jump that runs no C++ destructors.
SEXP tarn_refusal(const char* kind, const char* why) {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(out, 0, Rf_mkChar(kind));
    // (the 2bit reader's reasons are UTF-8; the others are in the session's encoding)
    SET_STRING_ELT(out, 1, Rf_mkCharCE(why, std::strcmp(kind, "twobit") == 0 ? CE_UTF8 : CE_NATIVE));
    Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("tarnwell_failure"));
    UNPROTECT(1);
    return out;
}

SEXP tarn_failure(const TarnFailure& failure) {
    if (!failure.failed) return R_NilValue;
    // Passing the text through "%s" keeps percent signs in it from being read as formats.
    if (!failure.kind) Rf_error("%s", failure.text);
    return tarn_refusal(failure.kind, failure.text);
}

bool tarn_is_failure(SEXP x) { return TYPEOF(x) == STRSXP && Rf_inherits(x, "tarnwell_failure"); }

double tarn_number(SEXP x, const char* what) {
    // NA_integer_ is an ordinary int in C, so it is ruled out before the conversion to double.
    if (TYPEOF(x) == INTSXP && XLENGTH(x) == 1 && INTEGER(x)[0] != NA_INTEGER) return INTEGER(x)[0];
    if (TYPEOF(x) == REALSXP && XLENGTH(x) == 1 && std::isfinite(REAL(x)[0])) return REAL(x)[0];
    Rf_error("`%s` must be a single finite number", what);
}

bool tarn_flag(SEXP x, const char* what) {
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
        Rf_error("`%s` must be TRUE or FALSE", what);
    }
    return LOGICAL(x)[0] != 0;
}

const char* tarn_string(SEXP x, const char* what) {
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
        Rf_error("`%s` must be a single string", what);
    return CHAR(STRING_ELT(x, 0));
}

const char* tarn_path(SEXP x, const char* what) {
    // Called for its checks alone; the text is read again below, translated to the native
    // encoding.
    tarn_string(x, what);
    const char* expanded = R_ExpandFileName(Rf_translateChar(STRING_ELT(x, 0)));
    char* copy = R_alloc(std::strlen(expanded) + 1, 1);
    std::strcpy(copy, expanded);
    return copy;
}

double tarn_real_at(SEXP x, R_xlen_t k, const char* what) {
    if (TYPEOF(x) != REALSXP || XLENGTH(x) <= k) Rf_error("`%s` must be a double vector", what);
    return REAL(x)[k];
}

void tarn_bases_arg(SEXP from, SEXP to, double n, const char* of, double* a, double* b) {
    *a = tarn_number(from, "from");
    *b = tarn_number(to, "to");
    // With n = 10, 11 to 10 passes as empty, while 12 to 10 is an error.
    if (*a < 1 || *b > n || *a > *b + 1 || *a != std::floor(*a) || *b != std::floor(*b)) {
        Rf_error("`from` and `to` must give bases of %s", of);
    }
}
