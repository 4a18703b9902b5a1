// Load hook of the TarnwellScan library: registers its routines and turns
// off R's lookup of unregistered symbols, as the package's scoring library
// does for its own single routine.
#include "scan_routines.h"

#include <R_ext/Rdynload.h>

// Gives R the table of routines it may call when the library loads, and calls tarn_join_closers()
// when it unloads. Each row pairs the name R looks up with a function and its number of arguments,
// which R checks at each .Call. The cast to DL_FUNC hides the signature from the compiler, so a
// count must be changed by hand with its function: tarn_scan_profile takes ten SEXPs and its row
// says 10. The row of NULLs ends the table, and R reads no further.
static const R_CallMethodDef call_entries[] = {
    {"tarn_scan_new", (DL_FUNC) &tarn_scan_new, 1},
    {"tarn_scan_feed", (DL_FUNC) &tarn_scan_feed, 6},
    {"tarn_scan_finish", (DL_FUNC) &tarn_scan_finish, 2},
    {"tarn_scan_free", (DL_FUNC) &tarn_scan_free, 1},
    {"tarn_scan_batch", (DL_FUNC) &tarn_scan_batch, 4},
    {"tarn_scan_set", (DL_FUNC) &tarn_scan_set, 8},
    {"tarn_scan_names_check", (DL_FUNC) &tarn_scan_names_check, 1},
    {"tarn_scan_lengths", (DL_FUNC) &tarn_scan_lengths, 1},
    {"tarn_scan_spaced", (DL_FUNC) &tarn_scan_spaced, 1},
    {"tarn_scan_check_text", (DL_FUNC) &tarn_scan_check_text, 2},
    {"tarn_scan_gaps", (DL_FUNC) &tarn_scan_gaps, 2},
    {"tarn_scan_check_set", (DL_FUNC) &tarn_scan_check_set, 4},
    {"tarn_scan_strip_space", (DL_FUNC) &tarn_scan_strip_space, 1},
    {"tarn_scan_plan", (DL_FUNC) &tarn_scan_plan, 2},
    {"tarn_scan_twobit_index", (DL_FUNC) &tarn_scan_twobit_index, 1},
    {"tarn_scan_twobit_read", (DL_FUNC) &tarn_scan_twobit_read, 5},
    {"tarn_scan_ranges", (DL_FUNC) &tarn_scan_ranges, 4},
    {"tarn_scan_bins", (DL_FUNC) &tarn_scan_bins, 2},
    {"tarn_scan_profile", (DL_FUNC) &tarn_scan_profile, 10},
    {"tarn_scan_variants", (DL_FUNC) &tarn_scan_variants, 5},
    {"tarn_scan_variants_each", (DL_FUNC) &tarn_scan_variants_each, 5},
    {"tarn_scan_check_variants", (DL_FUNC) &tarn_scan_check_variants, 5},
    {"tarn_scan_symbolic_alts", (DL_FUNC) &tarn_scan_symbolic_alts, 1},
    {"tarn_scan_fasta_index", (DL_FUNC) &tarn_scan_fasta_index, 2},
    {"tarn_scan_fasta_hits", (DL_FUNC) &tarn_scan_fasta_hits, 4},
    {"tarn_scan_fasta_shares", (DL_FUNC) &tarn_scan_fasta_shares, 4},
    {"tarn_scan_fasta_text", (DL_FUNC) &tarn_scan_fasta_text, 6},
    {"tarn_scan_fasta_bases", (DL_FUNC) &tarn_scan_fasta_bases, 5},
    {"tarn_scan_fai_check", (DL_FUNC) &tarn_scan_fai_check, 3},
    {"tarn_scan_fasta_step", (DL_FUNC) &tarn_scan_fasta_step, 1},
    {"tarn_scan_fasta_next", (DL_FUNC) &tarn_scan_fasta_next, 2},
    {"tarn_scan_set_bytes", (DL_FUNC) &tarn_scan_set_bytes, 8},
    {"tarn_scan_set_one", (DL_FUNC) &tarn_scan_set_one, 8},
    {"tarn_scan_fasta_variants", (DL_FUNC) &tarn_scan_fasta_variants, 5},
    {"tarn_scan_fasta_ranges", (DL_FUNC) &tarn_scan_fasta_ranges, 4},
    {"tarn_scan_fasta_result", (DL_FUNC) &tarn_scan_fasta_result, 1},
    {"tarn_scan_fasta_free", (DL_FUNC) &tarn_scan_fasta_free, 1},
    {"tarn_scan_fasta_indexed", (DL_FUNC) &tarn_scan_fasta_indexed, 6},
    {"tarn_scan_track_open", (DL_FUNC) &tarn_scan_track_open, 6},
    {"tarn_scan_track_feed", (DL_FUNC) &tarn_scan_track_feed, 7},
    {"tarn_scan_track_fasta", (DL_FUNC) &tarn_scan_track_fasta, 4},
    {"tarn_scan_track_step", (DL_FUNC) &tarn_scan_track_step, 1},
    {"tarn_scan_track_append", (DL_FUNC) &tarn_scan_track_append, 2},
    {"tarn_scan_track_commit", (DL_FUNC) &tarn_scan_track_commit, 1},
    {"tarn_scan_fasta_listed", (DL_FUNC) &tarn_scan_fasta_listed, 1},
    {"tarn_scan_bigwig", (DL_FUNC) &tarn_scan_bigwig, 8},
    {"tarn_scan_track_free", (DL_FUNC) &tarn_scan_track_free, 1},
    {"tarn_scan_write_bed", (DL_FUNC) &tarn_scan_write_bed, 9},
    {"tarn_scan_distinct", (DL_FUNC) &tarn_scan_distinct, 1},
    {"tarn_scan_write_table", (DL_FUNC) &tarn_scan_write_table, 4},
    {"tarn_scan_special_file", (DL_FUNC) &tarn_scan_special_file, 1},
    {"tarn_scan_partial_name", (DL_FUNC) &tarn_scan_partial_name, 3},
    {"tarn_scan_replace_file", (DL_FUNC) &tarn_scan_replace_file, 3},
    {"tarn_scan_guard_files", (DL_FUNC) &tarn_scan_guard_files, 1},
    {"tarn_scan_release_files", (DL_FUNC) &tarn_scan_release_files, 1},
    {NULL, NULL, 0},
};

// R finds this hook by its name, R_init_ followed by the library's name, so renaming the library
// means renaming both hooks. C linkage keeps the name unmangled.
extern "C" void R_init_TarnwellScan(DllInfo* dll) {
    // The NULLs stand for the .C, .Fortran and .External tables: the library offers .Call routines
    // alone.
    R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
    // From here a routine left out of the table cannot be found through this library, even if it
    // is exported.
    R_useDynamicSymbols(dll, FALSE);
    // R code must then name a routine by its registered symbol object; a character string given to
    // .Call for this library is an error.
    R_forceSymbols(dll, TRUE);
}

// R runs this while the library is still mapped. A thread still executing the library's code after
// the unmapping would crash the process, so waiting has to happen here.
extern "C" void R_unload_TarnwellScan(DllInfo*) { tarn_join_closers(); }
