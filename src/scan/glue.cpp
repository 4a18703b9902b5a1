// The failure values of glue.h.
#include "glue.h"

#include <cstring>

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
    if (!failure.kind) Rf_error("%s", failure.text);
    return tarn_refusal(failure.kind, failure.text);
}

bool tarn_is_failure(SEXP x) { return TYPEOF(x) == STRSXP && Rf_inherits(x, "tarnwell_failure"); }
