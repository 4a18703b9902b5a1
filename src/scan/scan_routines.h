// The .Call routines of the TarnwellScan library (see scan_routines.cpp).
#ifndef TARNWELL_SCAN_ROUTINES_H
#define TARNWELL_SCAN_ROUTINES_H

#include "glue.h"

extern "C" {
SEXP tarn_scan_new(SEXP opts);
SEXP tarn_scan_feed(SEXP ptr, SEXP x, SEXP from, SEXP to, SEXP windows, SEXP last);
SEXP tarn_scan_finish(SEXP ptr, SEXP windows);
SEXP tarn_scan_free(SEXP ptr);
SEXP tarn_scan_bins(SEXP values, SEXP per);
SEXP tarn_scan_profile(SEXP bytes, SEXP file, SEXP where, SEXP geometry, SEXP dir, SEXP layout, SEXP opts,
                       SEXP shuffles, SEXP seed, SEXP per_anchor);
SEXP tarn_scan_variants(SEXP x, SEXP pos, SEXP ref, SEXP alt, SEXP opts);
SEXP tarn_scan_variants_each(SEXP xs, SEXP pos, SEXP ref, SEXP alt, SEXP opts);
SEXP tarn_scan_check_variants(SEXP pos, SEXP ref, SEXP alt, SEXP seq, SEXP lengths);
SEXP tarn_scan_symbolic_alts(SEXP alt);
SEXP tarn_scan_batch(SEXP x, SEXP from, SEXP chunk_size, SEXP opts);
SEXP tarn_scan_names_check(SEXP nm);
SEXP tarn_scan_lengths(SEXP x);
SEXP tarn_scan_spaced(SEXP x);
SEXP tarn_scan_check_text(SEXP x, SEXP threads);
SEXP tarn_scan_gaps(SEXP x, SEXP min);
SEXP tarn_scan_check_set(SEXP pool, SEXP group, SEXP start, SEXP width);
SEXP tarn_scan_strip_space(SEXP x);
SEXP tarn_scan_plan(SEXP n, SEXP chunk_size);
SEXP tarn_scan_twobit_index(SEXP path);
SEXP tarn_scan_twobit_read(SEXP path, SEXP offset, SEXP starts, SEXP ends, SEXP opts);
SEXP tarn_scan_ranges(SEXP x, SEXP starts, SEXP ends, SEXP opts);
SEXP tarn_scan_fasta_index(SEXP path, SEXP full);
SEXP tarn_scan_fasta_hits(SEXP path, SEXP stamp, SEXP span, SEXP opts);
SEXP tarn_scan_fasta_shares(SEXP path, SEXP stamp, SEXP cuts, SEXP opts);
SEXP tarn_scan_fasta_text(SEXP path, SEXP stamp, SEXP span, SEXP wanted, SEXP slice, SEXP opts);
SEXP tarn_scan_fasta_bases(SEXP path, SEXP stamp, SEXP geometry, SEXP from, SEXP to);
SEXP tarn_scan_fai_check(SEXP path, SEXP names, SEXP geometry);
SEXP tarn_scan_fasta_step(SEXP ptr);
SEXP tarn_scan_fasta_next(SEXP ptr, SEXP text);
SEXP tarn_scan_fasta_variants(SEXP ptr, SEXP pos, SEXP ref, SEXP alt, SEXP opts);
SEXP tarn_scan_fasta_ranges(SEXP ptr, SEXP starts, SEXP ends, SEXP opts);
SEXP tarn_scan_fasta_result(SEXP ptr);
SEXP tarn_scan_fasta_free(SEXP ptr);
SEXP tarn_scan_track_open(SEXP target, SEXP format, SEXP opts, SEXP step, SEXP gzip, SEXP header);
SEXP tarn_scan_track_feed(SEXP ptr, SEXP chrom, SEXP x, SEXP from, SEXP to, SEXP first, SEXP last);
SEXP tarn_scan_track_fasta(SEXP ptr, SEXP path, SEXP stamp, SEXP span);
SEXP tarn_scan_track_step(SEXP ptr);
SEXP tarn_scan_track_append(SEXP ptr, SEXP files);
SEXP tarn_scan_track_commit(SEXP ptr);
SEXP tarn_scan_fasta_listed(SEXP ptr);
SEXP tarn_scan_bigwig(SEXP items, SEXP target, SEXP spill, SEXP names, SEXP lengths, SEXP window, SEXP step,
                      SEXP threads);
SEXP tarn_scan_track_free(SEXP ptr);
SEXP tarn_scan_distinct(SEXP x);
SEXP tarn_scan_write_table(SEXP target, SEXP gzip, SEXP columns, SEXP names);
SEXP tarn_scan_special_file(SEXP path);
SEXP tarn_scan_partial_name(SEXP target, SEXP suffix, SEXP room);
SEXP tarn_scan_replace_file(SEXP temp, SEXP target, SEXP what);
SEXP tarn_scan_guard_files(SEXP paths);
SEXP tarn_scan_release_files(SEXP slots);
void tarn_join_closers();
SEXP tarn_scan_set(SEXP pool, SEXP group, SEXP start, SEXP width, SEXP from, SEXP chunk_size, SEXP decode, SEXP opts);
SEXP tarn_scan_set_bytes(SEXP pool, SEXP group, SEXP start, SEXP width, SEXP k, SEXP from, SEXP to, SEXP decode);
SEXP tarn_scan_set_one(SEXP pool, SEXP group, SEXP start, SEXP width, SEXP k, SEXP chunk_size, SEXP decode, SEXP opts);
SEXP tarn_scan_fasta_indexed(SEXP path, SEXP stamp, SEXP geometry, SEXP starts, SEXP ends, SEXP opts);
SEXP tarn_scan_write_bed(SEXP target, SEXP gzip, SEXP seqname, SEXP names, SEXP chroms, SEXP start, SEXP end,
                         SEXP max_score, SEXP strand);
}

#include "tarn_bases.h"
#include "tarn_scan.h"

#include <new>
#include <string>
#include <vector>

namespace tarnwell {
namespace variants {
struct Reference;  // tarn_variants.h
}  // namespace variants
}  // namespace tarnwell

// A new vector of `type` and length n as element k of list `out`.
SEXP tarn_new_column(SEXP out, R_xlen_t k, SEXPTYPE type, R_xlen_t n);

// The regions as R vectors: seq (the sequence of each, when given),
// 1-based start and end (doubles when a position lies beyond 2^31 - 1),
// strand, score and max_score (means), and their bases when `text` is given.
SEXP tarn_region_columns(const std::vector<tarnwell::scan::Region>& r, const std::vector<int>* seq, double window,
                         const std::vector<std::string>* text);

// Runs of N as R vectors: list(seq, start, end), 1-based and inclusive.
SEXP tarn_gap_columns(const std::vector<tarnwell::bases::Gap>& g);

// The options of a scan from the list R passes (scan_options(): window,
// bound, refine, ignore_case, hits), checked; an R error for bad ones.
tarnwell::scan::Options tarn_scan_options(SEXP opts);

// Positions as R gives them, an integer or a double vector, read as
// doubles (NaN for a missing integer).
struct TarnPositions {
    const double* real = nullptr;
    const int* whole = nullptr;
    explicit TarnPositions(SEXP x) {
        if (TYPEOF(x) == INTSXP) {
            whole = INTEGER(x);
        } else {
            real = REAL(x);
        }
    }
    double operator[](R_xlen_t k) const {
        if (real) return real[k];
        return whole[k] == NA_INTEGER ? R_NaN : static_cast<double>(whole[k]);
    }
};

// Checks the intervals starts[k]-ends[k] (1-based and inclusive, empty when
// the end is one before the start), double vectors of one length: whole
// numbers from 1, ending by `length` when it is not negative. The first bad
// one is an R error, "interval <k> is not <what>". Returns how many bases
// they hold in all.
double tarn_check_intervals(SEXP starts, SEXP ends, double length, const char* what);

// A reader's way to fill in the bytes of intervals lo to hi - 1 at dst,
// end to end: read(context, lo, hi, dst). It may be called on any thread,
// so it touches nothing of R's; a refused file is thrown as a
// tarnwell::Refusal.
struct LaidFill {
    void (*read)(const void* context, R_xlen_t lo, R_xlen_t hi, unsigned char* dst);
    const void* context;
};

// The regions of n intervals whose bytes lie end to end in text (interval
// k, bases a[k]-b[k] of a record, 1-based and inclusive, holds b[k] - a[k]
// + 1 bytes), each scanned on its own as tarn_scan_ranges() scans them:
// list(regions, total, bad, next), regions in their interval's coordinates.
// Readers of indexed files scan what they read with it, the bytes held
// outside R's heap: a large R vector per read would cost a garbage
// collection each time. With threads > 1 and at least 1 MB of bytes, the
// intervals are spread over that many threads (R's own among them). With a
// fill, text is empty at first, and each thread reads its intervals' bytes
// itself before it scans them; a read that refuses the file makes the
// result its failure value (glue.h).
SEXP tarn_scan_laid(const tarnwell::scan::Options& o, unsigned char* text, const double* a, const double* b, R_xlen_t n,
                    int threads, const LaidFill* fill = nullptr);

// The variant analysis of tarn_scan_variants() on the reference s[0, n)
// (any memory the caller holds for the call: a string, a record read by a
// job); with `made`, the reference's scan made already with opts (by the
// job as it read the record), moved from there.
SEXP tarn_variants_of(const unsigned char* s, std::int64_t n, SEXP pos, SEXP ref, SEXP alt, SEXP opts,
                      tarnwell::variants::Reference* made = nullptr);

// The regions of tarn_scan_ranges() in intervals starts-ends of text[0, n)
// (memory the caller holds for the call: a string, a record read by a job).
SEXP tarn_ranges_of(const unsigned char* text, std::int64_t n, SEXP starts, SEXP ends, SEXP opts);

// The number of threads a scan's options (`opts`) ask for: their element
// `threads`, a whole number from 1 to 64, or 1 when they have none.
int tarn_scan_threads(SEXP opts);

#endif  // TARNWELL_SCAN_ROUTINES_H
