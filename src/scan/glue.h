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

// Argument readers, one set of rules for every routine; anything else is an
// R error naming the argument (`what`).
// A single finite number, integer or double.
double tarn_number(SEXP x, const char* what);
// TRUE or FALSE.
bool tarn_flag(SEXP x, const char* what);
// A single string, not NA: R's own text, alive for the call.
const char* tarn_string(SEXP x, const char* what);
// A single path, "~" expanded, in memory R frees when the call returns
// (R_ExpandFileName() keeps its answer in a buffer of its own).
const char* tarn_path(SEXP x, const char* what);
// Element k of a double vector.
double tarn_real_at(SEXP x, R_xlen_t k, const char* what);
// Bases from-to (1-based, inclusive; empty when to is from - 1) of a text
// of n bases: whole numbers inside it, or the error "`from` and `to` must
// give bases of <of>".
void tarn_bases_arg(SEXP from, SEXP to, double n, const char* of, double* a, double* b);

// Whether x is a failure value of tarn_failure().
bool tarn_is_failure(SEXP x);

// An external pointer that will hold a T made later (R_SetExternalPtrAddr),
// tagged `tag` (R_NilValue: none), which deletes it when R frees the pointer
// or tarn_release() is called; protected by the caller. What C++ holds
// across an R allocation lives in one, so that a long jump out of the
// allocation leaks nothing.
template <class T>
inline void tarn_delete(SEXP ptr) {
    delete static_cast<T*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

template <class T>
inline SEXP tarn_holder(SEXP tag = R_NilValue) {
    SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, tag, R_NilValue));
    R_RegisterCFinalizerEx(ptr, tarn_delete<T>, TRUE);
    UNPROTECT(1);
    return ptr;
}

// A T made now and owned by a holder (*holder, protected by the caller).
template <class T>
inline T* tarn_owned(SEXP* holder) {
    *holder = PROTECT(tarn_holder<T>());
    T* x = new (std::nothrow) T();
    if (!x) Rf_error("not enough memory");
    R_SetExternalPtrAddr(*holder, x);
    UNPROTECT(1);
    return x;
}

template <class T>
inline void tarn_release(SEXP holder) {
    tarn_delete<T>(holder);
}

// A kind of C++ object that R holds between calls (a scanner, a reading
// job, a track), through an external pointer with the kind's tag: `tag` the
// tag's name, `what` the object's name in errors ("a Tarnwell scanner"),
// `released` the error for a pointer whose object is gone. T is the type
// the object is deleted as (a base with a virtual destructor).
template <class T>
class TarnHandle {
public:
    TarnHandle(const char* tag, const char* what, const char* released) : tag_(tag), what_(what), released_(released) {}

    // A new pointer of this kind holding nothing yet (protected by the caller).
    SEXP make() const { return tarn_holder<T>(tag()); }
    // Gives a pointer of this kind its object (as a T: a derived object is
    // stored as its base, which is what get() and release() take it for).
    void set(SEXP ptr, T* x) const { R_SetExternalPtrAddr(ptr, x); }
    bool is(SEXP ptr) const { return TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrTag(ptr) == tag(); }
    // The object, or an R error for anything else.
    T* get(SEXP ptr) const {
        if (!is(ptr)) Rf_error("not %s", what_);
        T* x = static_cast<T*>(R_ExternalPtrAddr(ptr));
        if (x == nullptr) Rf_error("%s", released_);
        return x;
    }
    // Deletes the object now (R may still hold the empty pointer).
    void release(SEXP ptr) const { tarn_delete<T>(ptr); }
    // The free routine's: releases a pointer of this kind, leaves anything else.
    void free(SEXP ptr) const {
        if (is(ptr)) release(ptr);
    }

private:
    SEXP tag() const { return Rf_install(tag_); }
    const char *tag_, *what_, *released_;
};

#endif  // TARNWELL_GLUE_H
