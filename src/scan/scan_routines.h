// The .Call routines of the TarnwellScan library (see scan_routines.cpp).
#ifndef TARNWELL_SCAN_ROUTINES_H
#define TARNWELL_SCAN_ROUTINES_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

extern "C" {
SEXP tarn_scan_new(SEXP window, SEXP bound, SEXP refine, SEXP ignore_case, SEXP hits);
SEXP tarn_scan_feed(SEXP ptr, SEXP x, SEXP from, SEXP to, SEXP windows, SEXP last);
SEXP tarn_scan_finish(SEXP ptr, SEXP windows);
SEXP tarn_scan_free(SEXP ptr);
SEXP tarn_scan_bins(SEXP values, SEXP per);
SEXP tarn_scan_variants(SEXP x, SEXP pos, SEXP ref, SEXP alt, SEXP options);
SEXP tarn_scan_check_variants(SEXP pos, SEXP ref, SEXP alt, SEXP seq, SEXP lengths);
SEXP tarn_scan_batch(SEXP x, SEXP window, SEXP bound, SEXP refine, SEXP ignore_case, SEXP hits);
}

#endif  // TARNWELL_SCAN_ROUTINES_H
