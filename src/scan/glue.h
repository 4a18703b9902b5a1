// What every .Call routine of the scanner library shares at the boundary
// with R: how a failure crosses it, and how C++ objects are held by R.
//
// No C++ exception may reach R, and no C++ object with a destructor may be
// alive when R leaves a call by a long jump (an error, an interrupt). So a
// routine runs its engine inside tarn_attempt(), which keeps what was thrown
// in a plain buffer, and only once the C++ frames are gone does
// tarn_failure() hand it to R:
//   - an engine's Refusal (a file it cannot read, an output it cannot
//     write) is the routine's result: c(kind, reason) of class
//     "tarnwell_failure", which R's native() turns into the classed
//     condition of its kind, naming the file;
//   - anything else (no memory, a fault) is an R error, its message the
//     exception's.
#ifndef TARNWELL_GLUE_H
#define TARNWELL_GLUE_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

#include <new>

#include "tarn_refusal.h"

// R's side of a failure: a refusal as its value (see above), an error
// raised; R_NilValue when nothing failed.
SEXP tarn_failure(const TarnFailure& failure);

// A refusal made by the glue itself, as tarn_failure() gives it.
SEXP tarn_refusal(const char* kind, const char* why);

// Runs f and gives R_NilValue, or the failure as tarn_failure() gives it.
template <class F>
SEXP tarn_bracket(F&& f) {
    TarnFailure failure;
    if (tarn_attempt(f, &failure)) return R_NilValue;
    return tarn_failure(failure);
}

// Runs f, for a routine that refuses nothing: any failure is an R error.
template <class F>
void tarn_guard(F&& f) {
    TarnFailure failure;
    if (tarn_attempt(f, &failure)) return;
    failure.kind = nullptr;
    tarn_failure(failure);
}

// Whether x is a failure value of tarn_failure().
bool tarn_is_failure(SEXP x);

// A T owned by an external pointer (protected by the caller), freed by its
// finalizer or by tarn_release(): what C++ holds across an R allocation,
// so that a long jump out of the allocation leaks nothing.
template <class T>
inline T* tarn_owned(SEXP* holder) {
    *holder = R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue);
    PROTECT(*holder);
    R_RegisterCFinalizerEx(
        *holder,
        [](SEXP ptr) {
            delete static_cast<T*>(R_ExternalPtrAddr(ptr));
            R_ClearExternalPtr(ptr);
        },
        TRUE);
    T* x = new (std::nothrow) T();
    if (!x) Rf_error("not enough memory");
    R_SetExternalPtrAddr(*holder, x);
    UNPROTECT(1);
    return x;
}

template <class T>
inline void tarn_release(SEXP holder) {
    delete static_cast<T*>(R_ExternalPtrAddr(holder));
    R_ClearExternalPtr(holder);
}

#endif  // TARNWELL_GLUE_H
