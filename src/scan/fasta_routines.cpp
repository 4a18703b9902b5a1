// .Call glue of the streaming FASTA reader (tarn_fasta.h): the index pass
// of tarn_fasta(), and reading jobs that R drives a buffer at a time, so
// that a progress bar advances and a user interrupt stops the work between
// buffers. A job lives in an external pointer; an abandoned one (an
// interrupted call) is freed, and its file closed, by its finalizer.
//
// Jobs (the engines themselves are in tarn_jobs.h, without R):
//   hits  each record's bases go to a scanner as they come; the regions,
//         their bases and each record's total come back at the end;
//   text  each wanted record is read whole and handed to R (for work that
//         needs random access to one record at a time);
//   shares  hits jobs over shares of the file's bytes, each on a thread of
//         its own; R's steps wait for them, a tenth of a second at a time.
//
// A file that the reader refuses does not raise an R error here: the
// routine returns it as a failure (glue.h), and R raises the classed error
// that names the file. No C++ object with a destructor is alive across an
// R allocation that could fail by a long jump, and no C++ exception
// reaches R.
#include "fasta_glue.h"
#include "tarn_bases.h"
#include "scan_routines.h"

#include "tarn_fasta.h"
#include "tarn_jobs.h"
#include "tarn_scan.h"
#include "tarn_thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// the jobs, and the reader's and the scanner's types they use
using namespace tarnwell::jobs;

SEXP string_of(const std::string& s) { return Rf_mkCharLenCE(s.data(), static_cast<int>(s.size()), CE_NATIVE); }

const TarnHandle<Job> reading_jobs("tarnwell_fasta_job", "a Tarnwell reading job", "the reading job has been released");

}  // namespace

Stamp tarn_fasta_stamp(SEXP stamp) {
    Stamp s;
    s.size = static_cast<std::int64_t>(tarn_real_at(stamp, 0, "stamp"));
    s.mtime_sec = static_cast<std::int64_t>(tarn_real_at(stamp, 1, "stamp"));
    s.mtime_nsec = static_cast<std::int64_t>(tarn_real_at(stamp, 2, "stamp"));
    return s;
}

// span: member, offset, first record (0-based), its line, last record (-1:
// all), and optionally the byte range from, to (-1: the end) of a plain or
// bgzip file
TarnSpan tarn_fasta_span(SEXP span) {
    TarnSpan s;
    s.at.member = static_cast<std::uint64_t>(tarn_real_at(span, 0, "span"));
    s.at.offset = static_cast<std::uint64_t>(tarn_real_at(span, 1, "span"));
    s.first = static_cast<std::int64_t>(tarn_real_at(span, 2, "span"));
    s.line = static_cast<std::int64_t>(tarn_real_at(span, 3, "span"));
    s.last = static_cast<std::int64_t>(tarn_real_at(span, 4, "span"));
    if (TYPEOF(span) == REALSXP && XLENGTH(span) >= 7) {
        s.from_byte = static_cast<std::int64_t>(tarn_real_at(span, 5, "span"));
        s.to_byte = static_cast<std::int64_t>(tarn_real_at(span, 6, "span"));
        if (s.from_byte < 0) Rf_error("`span` must start at a byte of the file");
    }
    return s;
}

namespace {

SEXP progress_of(Job* job, bool more) {
    const char* names[] = {"more", "consumed", "bases", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(more));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(job->consumed())));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(static_cast<double>(job->bases())));
    UNPROTECT(1);
    return out;
}

// Checks `cuts`: a double vector of increasing bytes, share k [cuts[k],
// cuts[k + 1]); or a matrix of 6 columns, a share per row: from, to, and
// for a range of a record (Share) its index's offset, bases and bytes per
// line and length (offset -1: a share of bytes).
void check_cuts(SEXP cuts) {
    if (TYPEOF(cuts) != REALSXP) Rf_error("`cuts` must be doubles");
    const double* c = REAL(cuts);
    if (!Rf_isMatrix(cuts)) {
        const R_xlen_t n = XLENGTH(cuts);
        if (n < 2) Rf_error("`cuts` must be two or more bytes");
        for (R_xlen_t k = 0; k < n; ++k) {
            if (!(c[k] >= 0) || (k && c[k] < c[k - 1]) || c[k] > 9e15)
                Rf_error("`cuts` must be increasing bytes of the file");
        }
        return;
    }
    const R_xlen_t n = Rf_nrows(cuts);
    if (Rf_ncols(cuts) != 6 || n < 1) Rf_error("`cuts` must be a matrix of 6 columns");
    for (R_xlen_t k = 0; k < n; ++k) {
        double v[6];
        for (int j = 0; j < 6; ++j) {
            v[j] = c[k + j * n];
            if (!(std::fabs(v[j]) <= 9e15) || v[j] != std::floor(v[j])) Rf_error("`cuts` must hold whole numbers");
        }
        if (v[0] < 0 || v[1] < v[0]) Rf_error("`cuts` must give shares of increasing bytes or bases");
        if (v[2] >= 0 && (v[3] < 1 || v[4] <= v[3] || v[1] > v[5]))
            Rf_error("`cuts` must give ranges inside their records");
    }
}

// The shares of `cuts`, once checked.
std::vector<Share> shares_of(SEXP cuts) {
    const double* c = REAL(cuts);
    if (!Rf_isMatrix(cuts)) return byte_shares(std::vector<std::int64_t>(c, c + XLENGTH(cuts)));
    const R_xlen_t n = Rf_nrows(cuts);
    std::vector<Share> out(static_cast<std::size_t>(n));
    for (R_xlen_t k = 0; k < n; ++k) {
        Share& s = out[static_cast<std::size_t>(k)];
        s.from = static_cast<std::int64_t>(c[k]);
        s.to = static_cast<std::int64_t>(c[k + n]);
        s.range = c[k + 2 * n] >= 0;
        if (!s.range) continue;
        s.where.offset = static_cast<std::int64_t>(c[k + 2 * n]);
        s.where.line = static_cast<std::int64_t>(c[k + 3 * n]);
        s.where.width = static_cast<std::int64_t>(c[k + 4 * n]);
        s.where.length = static_cast<std::int64_t>(c[k + 5 * n]);
    }
    return out;
}

template <typename Prefix>
SEXP hits_result(Collector<Prefix>* job, double window) {
    const char* names[] = {"names", "lengths", "totals", "regions", "gaps", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    const R_xlen_t records = static_cast<R_xlen_t>(job->names.size());
    SEXP nm = tarn_new_column(out, 0, STRSXP, records);
    for (R_xlen_t k = 0; k < records; ++k) SET_STRING_ELT(nm, k, string_of(job->names[k]));
    SEXP lengths = tarn_new_column(out, 1, REALSXP, records);
    SEXP totals = tarn_new_column(out, 2, REALSXP, records);
    std::copy(job->lengths.begin(), job->lengths.end(), REAL(lengths));
    std::copy(job->totals.begin(), job->totals.end(), REAL(totals));

    SET_VECTOR_ELT(out, 3,
                   tarn_region_columns(job->regions, &job->record, window, job->keeps_text() ? &job->text : nullptr));
    SET_VECTOR_ELT(out, 4, tarn_gap_columns(job->gaps));
    UNPROTECT(1);
    return out;
}

// The job's kind, for the result routine.
// (32 and 64: the prefix type, as with_prefix() chose it)
enum Kind { kHits32 = 1, kHits64 = 2, kText = 3, kShares32 = 4, kShares64 = 5 };

SEXP kind_tag(Kind k) { return Rf_ScalarInteger(static_cast<int>(k)); }

// The text job behind ptr, whose record native routines work on in place.
TextJob* held_record(SEXP ptr) {
    Job* job = reading_jobs.get(ptr);
    if (INTEGER(VECTOR_ELT(R_ExternalPtrProtected(ptr), 0))[0] != kText) Rf_error("not a text job");
    return static_cast<TextJob*>(job);
}

// Turns the shares of a shares job that are over into R's hits results,
// in `slots` (a list, one per share), releasing their C++ parts: called
// between steps, so that R builds the results of shares read early while
// the others are still read.
template <typename Prefix>
void take_shares(SharesJob<Prefix>* job, double window, SEXP slots) {
    for (long k = job->take_finished(); k >= 0; k = job->take_finished()) {
        SET_VECTOR_ELT(slots, k, hits_result(job->parts[static_cast<std::size_t>(k)].get(), window));
        job->parts[static_cast<std::size_t>(k)].reset();
    }
}

// What a finished shares job found: the list of each share's hits result,
// or how a share failed (glue.h).
template <typename Prefix>
SEXP shares_result(SharesJob<Prefix>* job, double window, SEXP slots) {
    if (const TarnFailure* failed = job->failure()) return tarn_failure(*failed);
    take_shares(job, window, slots);
    return slots;
}

}  // namespace

extern "C" {

// The index pass: every record's name, length, position and header line,
// and the file's compression and stamp. With full = FALSE only the first
// buffer is read (a check that the file is FASTA); with full = NA nothing
// is, and the result tells whether the path is a regular file. A refused
// file gives a failure (glue.h).
SEXP tarn_scan_fasta_index(SEXP path, SEXP full) {
    const char* file = tarn_path(path, "path");
    if (TYPEOF(full) == LGLSXP && XLENGTH(full) == 1 && LOGICAL(full)[0] == NA_LOGICAL) {
        // only whether the path is a regular file (not a pipe): nothing is read
        Stamp st;
        return Rf_ScalarLogical(tarnwell::fasta::detail::stat_file(file, &st) && st.regular);
    }
    const bool whole = TYPEOF(full) == LGLSXP && XLENGTH(full) == 1 && LOGICAL(full)[0] == TRUE;
    tarnwell::fasta::Lister* list = nullptr;
    int compression = 0;
    Stamp stamp;
    TarnFailure failure;
    // the lister's records are copied into R vectors after the reading, so
    // it is owned by an external pointer meanwhile
    SEXP holder = PROTECT(tarn_holder<tarnwell::fasta::Lister>());
    tarn_attempt(
        [&] {
            list = new tarnwell::fasta::Lister();
            R_SetExternalPtrAddr(holder, list);
            Reader reader(file, Stamp(), Position(), 0, 1);
            compression = static_cast<int>(reader.compression());
            stamp = reader.stamp();
            if (whole) {
                while (reader.step(*list)) {}
            } else {
                reader.step(*list);
            }
        },
        &failure);
    if (failure.failed) {
        UNPROTECT(1);
        return tarn_failure(failure);
    }
    const std::vector<tarnwell::fasta::Record>& r = list->records;
    const R_xlen_t n = whole ? static_cast<R_xlen_t>(r.size()) : 0;
    const char* names[] = {"compression", "stamp", "names", "lengths", "member", "offset", "line", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(compression));
    SEXP st = tarn_new_column(out, 1, REALSXP, 3);
    REAL(st)[0] = static_cast<double>(stamp.size);
    REAL(st)[1] = static_cast<double>(stamp.mtime_sec);
    REAL(st)[2] = static_cast<double>(stamp.mtime_nsec);
    SEXP nm = tarn_new_column(out, 2, STRSXP, n);
    SEXP lengths = tarn_new_column(out, 3, REALSXP, n);
    SEXP member = tarn_new_column(out, 4, REALSXP, n);
    SEXP offset = tarn_new_column(out, 5, REALSXP, n);
    SEXP line = tarn_new_column(out, 6, REALSXP, n);
    for (R_xlen_t k = 0; k < n; ++k) {
        SET_STRING_ELT(nm, k, string_of(r[k].name));
        REAL(lengths)[k] = static_cast<double>(r[k].length);
        REAL(member)[k] = static_cast<double>(r[k].at.member);
        REAL(offset)[k] = static_cast<double>(r[k].at.offset);
        REAL(line)[k] = static_cast<double>(r[k].line);
    }
    UNPROTECT(2);
    return out;
}

// A job that scans records as they stream by: path, stamp (size, mtime
// seconds and nanoseconds), span (see tarn_fasta_span()), and the scan's
// options.
SEXP tarn_scan_fasta_hits(SEXP path, SEXP stamp, SEXP span, SEXP opts) {
    const char* file = tarn_path(path, "path");
    const Stamp st = tarn_fasta_stamp(stamp);
    const Span sp = tarn_fasta_span(span);
    SEXP ptr = PROTECT(reading_jobs.make());
    SEXP tag = PROTECT(Rf_allocVector(VECSXP, 2));
    R_SetExternalPtrProtected(ptr, tag);
    const Options o = tarn_scan_options(opts);
    SET_VECTOR_ELT(
        tag, 0,
        kind_tag(tarnwell::scan::with_prefix(o.window, [](auto p) { return sizeof p == 4 ? kHits32 : kHits64; })));
    SET_VECTOR_ELT(tag, 1, Rf_ScalarReal(static_cast<double>(o.window)));
    TarnFailure failure;
    tarn_attempt(
        [&] {
            reading_jobs.set(ptr, tarnwell::scan::with_prefix(o.window, [&](auto p) -> Job* {
                                 return new HitsJob<decltype(p)>(file, st, sp, o);
                             }));
        },
        &failure);
    UNPROTECT(2);
    return failure.failed ? tarn_failure(failure) : ptr;
}

// A job that scans shares of a plain or bgzip file at once, on the
// options' threads (see tarn_scan_threads()): the shares of `cuts`
// (shares_of()); NULL if the threads could not be started.
SEXP tarn_scan_fasta_shares(SEXP path, SEXP stamp, SEXP cuts, SEXP opts) {
    const char* file = tarn_path(path, "path");
    const Stamp st = tarn_fasta_stamp(stamp);
    check_cuts(cuts);
    const R_xlen_t n = (Rf_isMatrix(cuts) ? Rf_nrows(cuts) : XLENGTH(cuts) - 1) + 1;
    const Options o = tarn_scan_options(opts);
    const std::size_t threads = static_cast<std::size_t>(tarn_scan_threads(opts));
    SEXP ptr = PROTECT(reading_jobs.make());
    SEXP tag = PROTECT(Rf_allocVector(VECSXP, 3));
    R_SetExternalPtrProtected(ptr, tag);
    SET_VECTOR_ELT(
        tag, 0,
        kind_tag(tarnwell::scan::with_prefix(o.window, [](auto p) { return sizeof p == 4 ? kShares32 : kShares64; })));
    SET_VECTOR_ELT(tag, 1, Rf_ScalarReal(static_cast<double>(o.window)));
    SET_VECTOR_ELT(tag, 2, Rf_allocVector(VECSXP, n - 1));  // each share's result, once taken
    bool started = false;
    tarn_guard([&] {
        const std::vector<Share> shares = shares_of(cuts);
        tarnwell::scan::with_prefix(o.window, [&](auto p) {
            SharesJob<decltype(p)>* job = new SharesJob<decltype(p)>(file, st, shares, o, threads);
            started = job->started();
            reading_jobs.set(ptr, job);
        });
    });
    if (!started && R_ExternalPtrAddr(ptr)) reading_jobs.release(ptr);
    UNPROTECT(2);
    return started ? ptr : R_NilValue;
}

// A job that reads records whole: path, stamp, span, and `wanted`, a
// logical vector over the span's records (empty: all of them) or the names
// of the records wanted; with `slice` (from, to: 1-based, inclusive), only
// those bases of each. With scan options `opts` (not NULL), each record is
// scanned for the variant analysis as it is read (TextJob), on a thread of
// its own if the options ask for threads.
SEXP tarn_scan_fasta_text(SEXP path, SEXP stamp, SEXP span, SEXP wanted, SEXP slice, SEXP opts) {
    const char* file = tarn_path(path, "path");
    const Stamp st = tarn_fasta_stamp(stamp);
    const Span sp = tarn_fasta_span(span);
    if (TYPEOF(wanted) != LGLSXP && TYPEOF(wanted) != STRSXP) {
        Rf_error("`wanted` must be a logical vector or names");
    }
    const bool by_name = TYPEOF(wanted) == STRSXP;
    std::int64_t from = 1, to = -1;
    if (slice != R_NilValue) {
        from = static_cast<std::int64_t>(tarn_real_at(slice, 0, "slice"));
        to = static_cast<std::int64_t>(tarn_real_at(slice, 1, "slice"));
        if (from < 1 || to < from - 1) Rf_error("`slice` must be bases from 1 on");
    }
    const bool scanning = opts != R_NilValue;
    const Options o = scanning ? tarn_scan_options(opts) : Options();
    const int threads = scanning ? tarn_scan_threads(opts) : 1;
    const int* w = by_name ? nullptr : LOGICAL(wanted);
    const std::size_t count = by_name ? 0 : static_cast<std::size_t>(XLENGTH(wanted));
    std::vector<const char*> named(by_name ? static_cast<std::size_t>(XLENGTH(wanted)) : 0);
    for (std::size_t k = 0; k < named.size(); ++k) named[k] = CHAR(STRING_ELT(wanted, static_cast<R_xlen_t>(k)));
    SEXP ptr = PROTECT(reading_jobs.make());
    SEXP tag = PROTECT(Rf_allocVector(VECSXP, 2));
    R_SetExternalPtrProtected(ptr, tag);
    SET_VECTOR_ELT(tag, 0, kind_tag(kText));
    TarnFailure failure;
    tarn_attempt(
        [&] {
            std::vector<bool> want(count);
            for (std::size_t k = 0; k < count; ++k) want[k] = w[k] == TRUE;
            std::unordered_set<std::string> names(named.begin(), named.end());
            // (no name at all is wanted: no record is taken)
            if (by_name && names.empty()) want.assign(1, false);
            TextJob* job = new TextJob(file, st, sp, std::move(want), from, to, std::move(names));
            reading_jobs.set(ptr, job);
            if (scanning) job->scan_for_variants(o, threads);
        },
        &failure);
    UNPROTECT(2);
    return failure.failed ? tarn_failure(failure) : ptr;
}

// Reads the next buffer of a hits job: list(more, consumed, bases), or a
// failure if the file is refused.
SEXP tarn_scan_fasta_step(SEXP ptr) {
    // a pending interrupt is taken here, before any C++ object lives; the
    // job is freed by R (on.exit) or by its finalizer
    R_CheckUserInterrupt();
    Job* job = reading_jobs.get(ptr);
    bool more = false;
    TarnFailure failure;
    if (!tarn_attempt([&] { more = job->step(); }, &failure)) {
        reading_jobs.release(ptr);
        return tarn_failure(failure);
    }
    // a shares job: the shares read by now become R's results
    SEXP tag = R_ExternalPtrProtected(ptr);
    const int kind = INTEGER(VECTOR_ELT(tag, 0))[0];
    if (kind == kShares32 || kind == kShares64) {
        const double window = REAL(VECTOR_ELT(tag, 1))[0];
        if (kind == kShares32) take_shares(static_cast<SharesJob<std::uint32_t>*>(job), window, VECTOR_ELT(tag, 2));
        if (kind == kShares64) take_shares(static_cast<SharesJob<std::uint64_t>*>(job), window, VECTOR_ELT(tag, 2));
    }
    return progress_of(job, more);
}

// The next wanted record of a text job: list(record (0-based), name, text,
// length (the bases read)), NULL at the end, or a failure if the file is refused. With `text` FALSE,
// the record's bases stay in the job (text is NULL), for a routine that
// works on them there (tarn_scan_fasta_variants()).
SEXP tarn_scan_fasta_next(SEXP ptr, SEXP text_wanted) {
    const bool wanted = tarn_flag(text_wanted, "text");
    R_CheckUserInterrupt();  // before any C++ object lives
    Job* job = reading_jobs.get(ptr);
    SEXP tag = R_ExternalPtrProtected(ptr);
    if (INTEGER(VECTOR_ELT(tag, 0))[0] != kText) Rf_error("not a text job");
    TextJob* text = static_cast<TextJob*>(job);
    bool got = false;
    TarnFailure failure;
    if (!tarn_attempt([&] { got = text->next(); }, &failure)) {
        reading_jobs.release(ptr);
        return tarn_failure(failure);
    }
    if (!got) return R_NilValue;
    const char* names[] = {"record", "name", "text", "length", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(static_cast<double>(text->record)));
    SET_VECTOR_ELT(out, 1, Rf_ScalarString(string_of(text->name)));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(text->current.size())));
    if (wanted) {
        SET_VECTOR_ELT(out, 2, Rf_ScalarString(string_of(text->current)));
        std::string().swap(text->current);
    }
    UNPROTECT(1);
    return out;
}

// The variant effects (tarn_scan_variants()) of pos, ref and alt on the
// record a text job holds, its bases read by tarn_scan_fasta_next() with
// `text` FALSE: no R string of the record is made. A job that scanned the
// record as it read it, with these options, spares the analysis its scan.
SEXP tarn_scan_fasta_variants(SEXP ptr, SEXP pos, SEXP ref, SEXP alt, SEXP opts) {
    TextJob* text = held_record(ptr);
    tarnwell::variants::Reference* made = text->take_scan(tarn_scan_options(opts));
    return tarn_variants_of(reinterpret_cast<const unsigned char*>(text->current.data()),
                            static_cast<std::int64_t>(text->current.size()), pos, ref, alt, opts, made);
}

// The regions in intervals starts-ends (tarn_scan_ranges()) of the record a
// text job holds, read by tarn_scan_fasta_next() with `text` FALSE.
SEXP tarn_scan_fasta_ranges(SEXP ptr, SEXP starts, SEXP ends, SEXP opts) {
    const TextJob* text = held_record(ptr);
    return tarn_ranges_of(reinterpret_cast<const unsigned char*>(text->current.data()),
                          static_cast<std::int64_t>(text->current.size()), starts, ends, opts);
}

// The records a text job has met so far, wanted or not: list(names,
// lengths); at its end, all of its span's.
SEXP tarn_scan_fasta_listed(SEXP ptr) {
    Job* job = reading_jobs.get(ptr);
    SEXP tag = R_ExternalPtrProtected(ptr);
    if (INTEGER(VECTOR_ELT(tag, 0))[0] != kText) Rf_error("not a text job");
    const TextJob* text = static_cast<const TextJob*>(job);
    const char* names[] = {"names", "lengths", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    const R_xlen_t n = static_cast<R_xlen_t>(text->listed_lengths.size());
    SEXP nm = tarn_new_column(out, 0, STRSXP, n);
    for (R_xlen_t k = 0; k < n; ++k) SET_STRING_ELT(nm, k, string_of(text->listed_names[static_cast<std::size_t>(k)]));
    SEXP lengths = tarn_new_column(out, 1, REALSXP, n);
    std::copy(text->listed_lengths.begin(), text->listed_lengths.end(), REAL(lengths));
    UNPROTECT(1);
    return out;
}

// What a finished hits job found: list(names, lengths, totals, regions);
// for a shares job, a list of those (or a failure if the file is refused).
SEXP tarn_scan_fasta_result(SEXP ptr) {
    Job* job = reading_jobs.get(ptr);
    SEXP tag = R_ExternalPtrProtected(ptr);
    const int kind = INTEGER(VECTOR_ELT(tag, 0))[0];
    const double window = REAL(VECTOR_ELT(tag, 1))[0];
    if (kind == kShares32)
        return shares_result(static_cast<SharesJob<std::uint32_t>*>(job), window, VECTOR_ELT(tag, 2));
    if (kind == kShares64)
        return shares_result(static_cast<SharesJob<std::uint64_t>*>(job), window, VECTOR_ELT(tag, 2));
    if (kind != kHits32 && kind != kHits64) Rf_error("not a hits job");
    SEXP out = kind == kHits32 ? hits_result(static_cast<HitsJob<std::uint32_t>*>(job), window)
                               : hits_result(static_cast<HitsJob<std::uint64_t>*>(job), window);
    return out;
}

SEXP tarn_scan_fasta_free(SEXP ptr) {
    reading_jobs.free(ptr);
    return R_NilValue;
}

}  // extern "C"

namespace {

// Intervals of a record of an indexed FASTA file, read into place by any
// thread: each read opens the file itself, so threads never share a stream.
struct IndexedRead {
    const char* file;
    tarnwell::fasta::Geometry where;
    const double* a;
    const double* b;
};

void read_indexed(const void* context, R_xlen_t lo, R_xlen_t hi, unsigned char* dst) {
    const IndexedRead& r = *static_cast<const IndexedRead*>(context);
    std::FILE* f = std::fopen(r.file, "rb");
    if (!f) throw Error("cannot open it: " + std::string(std::strerror(errno)));
    std::setvbuf(f, nullptr, _IONBF, 0);  // reads go straight into the reader's buffer
    try {
        tarnwell::fasta::read_intervals(f, r.where, r.a + lo, r.b + lo, static_cast<std::size_t>(hi - lo), dst);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    std::fclose(f);
}

}  // namespace

namespace {

// Whether bytes [from, to) of f are white space alone (false if they cannot
// be read).
bool blank_between(std::FILE* f, std::uint64_t from, std::uint64_t to) {
    std::vector<unsigned char> buf(4096);
    while (from < to) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, buf.size()));
        if (tarnwell::fasta::detail::seek_file(f, from) != 0 || std::fread(buf.data(), 1, n, f) != n) return false;
        for (std::size_t k = 0; k < n; ++k) {
            if (!tarnwell::bases::is_space(buf[k])) return false;
        }
        from += n;
    }
    return true;
}

// The name in the header line that ends just before byte `at` of f (which
// must follow a line end), or "" with *ok false when there is no header
// line there; *start is where its '>' lies.
std::string header_before(std::FILE* f, std::uint64_t at, std::uint64_t* start, bool* ok) {
    *ok = false;
    if (at < 2) return std::string();
    std::vector<unsigned char> buf;
    // at most the longest header the reader takes, read backwards in steps
    for (std::uint64_t span = 256; span <= (2u << 20); span *= 4) {
        const std::uint64_t from = at > span ? at - span : 0;
        buf.resize(static_cast<std::size_t>(at - from));
        if (tarnwell::fasta::detail::seek_file(f, from) != 0 ||
            std::fread(buf.data(), 1, buf.size(), f) != buf.size()) {
            return std::string();
        }
        std::size_t end = buf.size();
        if (buf[end - 1] != '\n' && buf[end - 1] != '\r') return std::string();
        --end;
        if (end > 0 && buf[end] == '\n' && buf[end - 1] == '\r') --end;
        std::size_t k = end;
        while (k > 0 && buf[k - 1] != '\n' && buf[k - 1] != '\r') --k;
        if (k == 0 && from > 0) continue;  // the line starts further back
        if (k == end || buf[k] != '>') return std::string();
        *start = from + k;
        std::size_t a = k + 1;
        while (a < end && (buf[a] == ' ' || buf[a] == '\t')) ++a;
        std::size_t z = a;
        while (z < end && buf[z] != ' ' && buf[z] != '\t') ++z;
        *ok = true;
        return std::string(reinterpret_cast<const char*>(buf.data()) + a, z - a);
    }
    return std::string();
}

}  // namespace

extern "C" {

// Whether a faidx index (names, and `geometry`: a matrix of one row per
// record with its length, offset, bases per line and bytes per line) lists
// the records of the plain FASTA file `path` as they are: each record's
// bases start on the line after a header of its name, the records follow
// one another in the file with nothing but white space between one's last
// line and the next header (nor before the first, nor after the last).
// Returns NULL, or the number of the first record where it does not
// (1-based), with the reason: list(record, why). The bytes inside each
// record are checked as they are read (read_intervals()).
SEXP tarn_scan_fai_check(SEXP path, SEXP names, SEXP geometry) {
    if (TYPEOF(names) != STRSXP || TYPEOF(geometry) != REALSXP || !Rf_isMatrix(geometry) || Rf_ncols(geometry) != 4 ||
        Rf_nrows(geometry) != XLENGTH(names)) {
        Rf_error("`geometry` must be a matrix of 4 columns, a row per name");
    }
    const char* file = tarn_path(path, "path");
    const R_xlen_t n = XLENGTH(names);
    const double* g = REAL(geometry);
    R_xlen_t bad = 0;
    char why[512] = "";
    std::FILE* f = std::fopen(file, "rb");
    if (!f) {
        std::snprintf(why, sizeof why, "cannot open it: %s", std::strerror(errno));
        bad = 1;
    }
    Stamp st;
    if (f && !tarnwell::fasta::detail::stat_file(file, &st)) bad = 1;
    std::uint64_t previous_end = 0;  // where the record before ends (its last line's end)
    for (R_xlen_t k = 0; f && k < n && !bad; ++k) {
        tarnwell::fasta::Geometry where;
        where.length = static_cast<std::int64_t>(g[k]);
        where.offset = static_cast<std::int64_t>(g[k + n]);
        where.line = static_cast<std::int64_t>(g[k + 2 * n]);
        where.width = static_cast<std::int64_t>(g[k + 3 * n]);
        std::uint64_t header = 0;
        bool ok = false;
        const std::string name = header_before(f, static_cast<std::uint64_t>(where.offset), &header, &ok);
        // the record's last byte, then its line end
        const std::uint64_t last =
            where.length ? where.byte_of(where.length - 1) + 1 : static_cast<std::uint64_t>(where.offset);
        if (!ok || name != CHAR(STRING_ELT(names, k))) {
            std::snprintf(why, sizeof why, "no header of record \"%s\" on the line before its bases",
                          CHAR(STRING_ELT(names, k)));
        } else if (header < previous_end || !blank_between(f, previous_end, header)) {
            std::snprintf(why, sizeof why, "the file holds more than the records before \"%s\"",
                          CHAR(STRING_ELT(names, k)));
        } else if (last > static_cast<std::uint64_t>(st.size)) {
            std::snprintf(why, sizeof why, "record \"%s\" would end past the end of the file",
                          CHAR(STRING_ELT(names, k)));
        }
        if (*why) bad = k + 1;
        previous_end = last;
    }
    if (f && !bad && !blank_between(f, previous_end, static_cast<std::uint64_t>(st.size))) {
        std::snprintf(why, sizeof why, "the file holds more than the records it lists");
        bad = n > 0 ? n : 1;
    }
    if (f) std::fclose(f);
    if (!bad) return R_NilValue;
    const char* fields[] = {"record", "why", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, fields));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(static_cast<double>(bad)));
    SET_VECTOR_ELT(out, 1, Rf_mkString(why));
    UNPROTECT(1);
    return out;
}

// Bases from[k]-to[k] (1-based, inclusive) of one record of a plain FASTA
// file with a faidx index (geometry as for tarn_scan_fasta_indexed()), read
// from the file alone, as a string each, in a list: list(bases); or a
// failure if the file is refused.
SEXP tarn_scan_fasta_bases(SEXP path, SEXP stamp, SEXP geometry, SEXP from, SEXP to) {
    if (TYPEOF(geometry) != REALSXP || XLENGTH(geometry) != 4) Rf_error("`geometry` must be 4 numbers");
    const double* g = REAL(geometry);
    tarnwell::fasta::Geometry where;
    where.offset = static_cast<std::int64_t>(g[0]);
    where.line = static_cast<std::int64_t>(g[1]);
    where.width = static_cast<std::int64_t>(g[2]);
    where.length = static_cast<std::int64_t>(g[3]);
    if (where.line < 1 || where.width <= where.line || where.offset < 0 || where.length < 0)
        Rf_error("bad index geometry");
    const double total = tarn_check_intervals(from, to, static_cast<double>(where.length), "inside the record");
    if (total > 4294967296.0) Rf_error("the intervals hold more bases than one call reads");
    const R_xlen_t n = XLENGTH(from);
    const double* a = REAL(from);
    const double* b = REAL(to);
    for (R_xlen_t k = 0; k < n; ++k) {
        if (b[k] - a[k] + 1 > 2147483647.0) Rf_error("an interval holds more bases than an R string can");
    }
    const char* file = tarn_path(path, "path");
    const Stamp want = tarn_fasta_stamp(stamp);
    SEXP holder;
    std::vector<unsigned char>& bases = *tarn_owned<std::vector<unsigned char>>(&holder);
    PROTECT(holder);
    TarnFailure failure;
    tarn_attempt(
        [&] {
            Stamp now;
            if (!tarnwell::fasta::detail::stat_file(file, &now) || (want.size >= 0 && now != want))
                throw Error("the file has changed since tarn_fasta() opened it");
            bases.resize(static_cast<std::size_t>(total));
            std::FILE* f = std::fopen(file, "rb");
            if (!f) throw Error("cannot open it: " + std::string(std::strerror(errno)));
            std::setvbuf(f, nullptr, _IONBF, 0);
            try {
                tarnwell::fasta::read_intervals(f, where, a, b, static_cast<std::size_t>(n), bases.data());
            } catch (...) {
                std::fclose(f);
                throw;
            }
            std::fclose(f);
        },
        &failure);
    if (failure.failed) {
        tarn_release<std::vector<unsigned char>>(holder);
        UNPROTECT(1);
        return tarn_failure(failure);
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 1));
    SEXP strings = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(out, 0, strings);
    std::size_t at = 0;
    for (R_xlen_t k = 0; k < n; ++k) {
        const std::size_t len = b[k] >= a[k] ? static_cast<std::size_t>(b[k] - a[k] + 1) : 0;
        SET_STRING_ELT(
            strings, k,
            Rf_mkCharLenCE(reinterpret_cast<const char*>(bases.data()) + at, static_cast<int>(len), CE_NATIVE));
        at += len;
    }
    tarn_release<std::vector<unsigned char>>(holder);
    UNPROTECT(2);
    return out;
}

// The regions of intervals starts[k]-ends[k] (1-based, inclusive) of one
// record of a plain FASTA file with a faidx index, each scanned on its own
// with options `opts` (as tarn_scan_ranges() scans them), its bases read
// from the file alone: the record's bases begin at byte `offset`, in lines
// of `linebases` bases and `linewidth` bytes (the line end included).
// Returns list(regions, total, bad, next), or a failure that says why the
// file was refused: unreadable, shorter than the index says, with a byte
// where the index puts a line end (or a line end where it puts a base),
// which means the index does not describe the file, or changed since
// `stamp` (size and modification time; a size of -1 skips the check).
SEXP tarn_scan_fasta_indexed(SEXP path, SEXP stamp, SEXP geometry, SEXP starts, SEXP ends, SEXP opts) {
    if (TYPEOF(geometry) != REALSXP || XLENGTH(geometry) != 4) Rf_error("`geometry` must be 4 numbers");
    const double* g = REAL(geometry);
    IndexedRead read;
    read.where.offset = static_cast<std::int64_t>(g[0]);
    read.where.line = static_cast<std::int64_t>(g[1]);
    read.where.width = static_cast<std::int64_t>(g[2]);
    read.where.length = static_cast<std::int64_t>(g[3]);
    const tarnwell::fasta::Geometry& where = read.where;
    if (where.line < 1 || where.width <= where.line || where.offset < 0 || where.length < 0)
        Rf_error("bad index geometry");
    const double total = tarn_check_intervals(starts, ends, static_cast<double>(where.length), "inside the record");
    const R_xlen_t n = XLENGTH(starts);
    read.a = REAL(starts);
    read.b = REAL(ends);
    if (total > 2147483647.0) Rf_error("the intervals hold more bases than one call scans");
    const Stamp want = tarn_fasta_stamp(stamp);
    const Options o = tarn_scan_options(opts);
    const int threads = tarn_scan_threads(opts);
    read.file = tarn_path(path, "path");
    SEXP holder;
    std::vector<unsigned char>& bases = *tarn_owned<std::vector<unsigned char>>(&holder);
    PROTECT(holder);
    auto changed = [&] {
        Stamp now;
        if (!tarnwell::fasta::detail::stat_file(read.file, &now)) return true;
        return want.size >= 0 && now != want;
    };
    SEXP out;
    if (changed()) {
        out = tarn_refusal("fasta", "the file has changed since tarn_fasta() opened it");
    } else {
        tarn_guard([&] { bases.resize(static_cast<std::size_t>(total)); });
        // each scanning thread reads its own intervals' bytes
        const LaidFill fill = {read_indexed, &read};
        out = tarn_scan_laid(o, bases.data(), read.a, read.b, n, threads, &fill);
        if (!tarn_is_failure(out) && changed()) out = tarn_refusal("fasta", "the file has changed while it was read");
    }
    PROTECT(out);
    tarn_release<std::vector<unsigned char>>(holder);
    UNPROTECT(2);
    return out;
}

}  // extern "C"
