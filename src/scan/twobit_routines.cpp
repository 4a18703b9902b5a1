// .Call glue of the 2bit reader (tarn_twobit.h). A refused file comes back
// as a failure value (glue.h), for R to raise in the user's words; no C++
// exception reaches R, and what C++ holds across an R allocation is owned
// by an external pointer, so that a long jump out of it leaks nothing.
#include "scan_routines.h"
#include "tarn_twobit.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Listing {
    std::vector<tarnwell::twobit::Entry> entries;
    std::vector<double> lengths;
};

// Intervals of a 2bit record, decoded into place by any thread: each read
// opens the file itself.
typedef std::pair<std::int64_t, std::int64_t> Span;
struct TwoBitRead {
    const char* file;
    std::uint64_t offset;
    Span* spans;
};

void read_twobit(const void* context, R_xlen_t lo, R_xlen_t hi, unsigned char* dst) {
    const TwoBitRead& r = *static_cast<const TwoBitRead*>(context);
    tarnwell::twobit::File f(r.file);
    f.read_into(r.offset, r.spans + lo, static_cast<std::size_t>(hi - lo), reinterpret_cast<char*>(dst));
}

}  // namespace

extern "C" {

// The records of a 2bit file: list(names, lengths, offsets), or a failure.
SEXP tarn_scan_twobit_index(SEXP path) {
    const char* file = tarn_path(path, "path");
    SEXP holder;
    Listing* list = tarn_owned<Listing>(&holder);
    PROTECT(holder);
    const std::vector<tarnwell::twobit::Entry>& entries = list->entries;
    const std::vector<double>& lengths = list->lengths;
    TarnFailure failure;
    if (!tarn_attempt(
            [&] {
                tarnwell::twobit::File f(file);
                list->entries = f.index();
                for (const auto& e : entries) list->lengths.push_back(static_cast<double>(f.length(e.offset)));
            },
            &failure)) {
        UNPROTECT(1);
        return tarn_failure(failure);
    }
    const R_xlen_t n = static_cast<R_xlen_t>(entries.size());
    const char* names[] = {"names", "lengths", "offsets", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP nm = tarn_new_column(out, 0, STRSXP, n);
    SEXP len = tarn_new_column(out, 1, REALSXP, n);
    SEXP off = tarn_new_column(out, 2, REALSXP, n);
    for (R_xlen_t k = 0; k < n; ++k) {
        const std::string& name = entries[static_cast<std::size_t>(k)].name;
        SET_STRING_ELT(nm, k, Rf_mkCharLenCE(name.data(), static_cast<int>(name.size()), CE_NATIVE));
        REAL(len)[k] = lengths[static_cast<std::size_t>(k)];
        REAL(off)[k] = static_cast<double>(entries[static_cast<std::size_t>(k)].offset);
    }
    tarn_release<Listing>(holder);
    UNPROTECT(2);
    return out;
}

// The bases of intervals starts[k]-ends[k] (1-based, inclusive; empty when
// the end is one before the start) of the record at `offset`, one after the
// other as raw bytes: list(bases), or a failure if the file is refused. With
// options `opts` (not NULL), the intervals are scanned instead, each on its
// own (as tarn_scan_ranges() scans them), and their regions returned:
// list(regions, total, bad, next).
SEXP tarn_scan_twobit_read(SEXP path, SEXP offset, SEXP starts, SEXP ends, SEXP opts) {
    if (TYPEOF(offset) != REALSXP || XLENGTH(offset) != 1 || !(REAL(offset)[0] >= 0)) {
        Rf_error("`offset` must be a record's offset");
    }
    // the record's length is read from the file: intervals beyond it are
    // refused below
    const double total = tarn_check_intervals(starts, ends, -1, "a run of bases");
    const R_xlen_t n = XLENGTH(starts);
    const double* a = REAL(starts);
    const double* b = REAL(ends);
    if (total > 2147483647.0) Rf_error("the intervals hold more bases than an R string can");
    const bool scan = opts != R_NilValue;
    const tarnwell::scan::Options o = scan ? tarn_scan_options(opts) : tarnwell::scan::Options();
    const int threads = scan ? tarn_scan_threads(opts) : 1;
    SEXP holder;
    std::string& bases = *tarn_owned<std::string>(&holder);
    PROTECT(holder);
    TarnFailure failure;
    TwoBitRead read;
    read.file = tarn_path(path, "path");
    read.offset = static_cast<std::uint64_t>(REAL(offset)[0]);
    // the intervals as [from, to), 0-based (R's memory for the call)
    read.spans = static_cast<Span*>(static_cast<void*>(R_alloc(static_cast<std::size_t>(n) + 1, sizeof(Span))));
    for (R_xlen_t k = 0; k < n; ++k) {
        new (&read.spans[k]) Span(static_cast<std::int64_t>(a[k]) - 1, static_cast<std::int64_t>(b[k]));
    }
    tarn_attempt(
        [&] {
            tarnwell::twobit::File f(read.file);
            const std::int64_t length = f.length(read.offset);
            for (R_xlen_t k = 0; k < n; ++k) {
                if (b[k] > static_cast<double>(length))
                    throw tarnwell::twobit::Refused("an interval lies beyond its record");
            }
            if (!scan) {
                f.read(read.offset, std::vector<Span>(read.spans, read.spans + n), &bases);
                return;
            }
            // a scan reads the bases on its threads, each its own intervals; the
            // record's layout is checked before room is made for them
            f.check_layout(read.offset);
            bases.resize(static_cast<std::size_t>(total));
        },
        &failure);
    if (failure.failed) {
        tarn_release<std::string>(holder);
        UNPROTECT(1);
        return tarn_failure(failure);
    }
    SEXP out;
    if (scan) {
        const LaidFill fill = {read_twobit, &read};
        out = tarn_scan_laid(o, reinterpret_cast<unsigned char*>(&bases[0]), a, b, n, threads, &fill);
    } else {
        const char* names[] = {"bases", ""};
        out = PROTECT(Rf_mkNamed(VECSXP, names));
        SEXP raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bases.size()));
        SET_VECTOR_ELT(out, 0, raw);
        if (!bases.empty()) std::memcpy(RAW(raw), bases.data(), bases.size());
        UNPROTECT(1);
    }
    tarn_release<std::string>(holder);
    UNPROTECT(1);
    return out;
}

}  // extern "C"
