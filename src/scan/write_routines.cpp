// .Call glue of the writers (tarn_output.h, tarn_track.h, tarn_bigwig.h):
// BED files from region columns, and the track job (tarn_jobs.h), which
// scans records, in memory chunk by chunk or streamed from a FASTA file,
// and writes their window scores as bedGraph or fixedStep wig lines to an
// Output, renamed over the target only when complete. The job lives in an
// external pointer; R frees it (on.exit) when the call ends in any way,
// and an unfinished job removes its temporary file then.
//
// A refused output or FASTA file comes back to R as a failure value
// (glue.h), for R to raise the classed error naming the user's path. No
// C++ object with a destructor is alive across an R call that could jump
// out of it (arguments are read as R's own strings, reasons kept in plain
// buffers), and no C++ exception reaches R.
#include "fasta_glue.h"
#include "scan_routines.h"

#include "tarn_bigwig.h"
#include "tarn_fasta.h"
#include "tarn_scan.h"
#include "tarn_output.h"
#include "tarn_track.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using tarnwell::jobs::AnyTrack;
using tarnwell::jobs::Feed;
using tarnwell::jobs::Track;
using tarnwell::scan::Options;
using tarnwell::write::Format;
using tarnwell::write::Output;

const TarnHandle<AnyTrack> tracks("tarnwell_track", "a Tarnwell track", "the track has been closed");

// Runs f; a refused output or FASTA file comes back as a failure value
// (glue.h), and the track is closed (its temporary file removed).
template <typename F>
SEXP attempt(SEXP ptr, F f) {
    TarnFailure failure;
    if (tarn_attempt(f, &failure)) return R_NilValue;
    if (ptr != R_NilValue) tracks.release(ptr);
    return tarn_failure(failure);
}

// The text of x for a table at p (room for 40 bytes); returns its end.
// Tables repeat a few values (window means k / w) many times, so the texts
// that need printf are kept in a small cache by their bits.
struct DoubleTexts {
    struct Slot {
        std::uint64_t bits = 0;
        unsigned char len = 0;  // 0: empty
        char text[31];
    };
    Slot slot[1024];
};

char* table_double(char* p, double x, DoubleTexts& cache) {
    if (ISNAN(x)) {
        std::memcpy(p, "NA", 2);
        return p + 2;
    }
    const double a = std::fabs(x);
    if (a >= 1 && a < 1e15 && x == static_cast<double>(static_cast<std::int64_t>(x))) {
        if (x < 0) *p++ = '-';
        return tarnwell::write::write_count(p, static_cast<std::uint64_t>(a));
    }
    if (std::isinf(x)) {
        const char* text = x > 0 ? "Inf" : "-Inf";
        const std::size_t len = std::strlen(text);
        std::memcpy(p, text, len);
        return p + len;
    }
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    DoubleTexts::Slot& s = cache.slot[(bits ^ (bits >> 29) ^ (bits >> 47)) & 1023];
    if (s.len == 0 || s.bits != bits) {
        const std::string text = tarnwell::write::table_text(x);
        std::memcpy(p, text.data(), text.size());
        if (text.size() > sizeof s.text) return p + text.size();
        s.bits = bits;
        s.len = static_cast<unsigned char>(text.size());
        std::memcpy(s.text, text.data(), text.size());
        return p + text.size();
    }
    std::memcpy(p, s.text, s.len);
    return p + s.len;
}

// Writes target (gzip-compressed when gzip is TRUE) whole or not at all:
// fill(out) writes the Output, which an external pointer owns meanwhile (an
// R error cannot leak it), and it is committed if fill() returns true
// (false abandons it: the target is left as it was). Returns what
// attempt() returns.
template <class F>
SEXP write_output(SEXP target, SEXP gzip, F fill) {
    const char* file = tarn_path(target, "target");
    const bool packed = TYPEOF(gzip) == LGLSXP && XLENGTH(gzip) == 1 && LOGICAL(gzip)[0] == TRUE;
    Output* out = nullptr;
    SEXP holder = PROTECT(tarn_holder<Output>());
    SEXP failed = attempt(R_NilValue, [&] {
        out = new Output(file, packed);
        R_SetExternalPtrAddr(holder, out);
        if (fill(*out)) out->commit();
    });
    delete out;
    R_ClearExternalPtr(holder);
    UNPROTECT(1);
    return failed;
}

}  // namespace

extern "C" {

// A track writing to a temporary file beside `target`: format "bedGraph"
// or "wig", the scan's options (window and case rule; a track needs no
// regions), step, gzip, and a header line (or "").
SEXP tarn_scan_track_open(SEXP target, SEXP format, SEXP opts, SEXP step, SEXP gzip, SEXP header) {
    const char* file = tarn_path(target, "target");
    const char* kind = tarn_string(format, "format");
    const Format f = std::strcmp(kind, "wig") == 0     ? Format::wig
                     : std::strcmp(kind, "items") == 0 ? Format::items
                                                       : Format::bedgraph;
    const Options o = tarn_scan_options(opts);
    const double st = tarn_number(step, "step");
    if (st < 1) Rf_error("`step` must be at least 1");
    const bool packed = TYPEOF(gzip) == LGLSXP && XLENGTH(gzip) == 1 && LOGICAL(gzip)[0] == TRUE;
    const char* head = tarn_string(header, "header");
    const int threads = tarn_scan_threads(opts);
    SEXP ptr = PROTECT(tracks.make());
    SEXP failed = attempt(R_NilValue, [&] {
        AnyTrack* t = tarnwell::scan::with_prefix(o.window, [&](auto p) -> AnyTrack* {
            return new Track<decltype(p)>(file, f, o, static_cast<std::int64_t>(st), packed, threads);
        });
        tracks.set(ptr, t);
        if (*head) t->output().write(head, std::strlen(head));
    });
    UNPROTECT(1);
    return failed == R_NilValue ? ptr : failed;
}

// Feeds bases [from, to] (1-based) of the string x, of the record named
// `chrom`: `first` starts the record, `last` ends it (its length is to).
// Returns whether the bases so far are all ASCII, or a failure (glue.h).
SEXP tarn_scan_track_feed(SEXP ptr, SEXP chrom, SEXP x, SEXP from, SEXP to, SEXP first, SEXP last) {
    // a pending interrupt is taken here, before any C++ object lives
    R_CheckUserInterrupt();
    AnyTrack* t = tracks.get(ptr);
    // bases from-to of the record: of x, the record as a string, or all of
    // x, raw bytes that are those bases alone (a piece of a long record)
    const bool raw = TYPEOF(x) == RAWSXP;
    if (!raw && (TYPEOF(x) != STRSXP || XLENGTH(x) != 1)) Rf_error("`x` must be a single string or raw bytes");
    SEXP element = raw ? R_NilValue : STRING_ELT(x, 0);
    double a, b;
    if (raw) {
        a = tarn_number(from, "from");
        b = tarn_number(to, "to");
        if (a < 1 || b - a + 1 != static_cast<double>(XLENGTH(x))) Rf_error("`from` and `to` must span the raw bytes");
    } else {
        tarn_bases_arg(from, to, element == NA_STRING ? 0 : static_cast<double>(LENGTH(element)), "the string", &a, &b);
    }
    const bool starting = tarn_flag(first, "first"), ending = tarn_flag(last, "last");
    const char* name = tarn_string(chrom, "chrom");
    const unsigned char* bytes = raw                    ? RAW(x) - (static_cast<std::int64_t>(a) - 1)
                                 : element == NA_STRING ? nullptr
                                                        : reinterpret_cast<const unsigned char*>(CHAR(element));
    SEXP failed = attempt(ptr, [&] {
        if (starting) t->begin(-1, name, tarnwell::fasta::Position(), 0);
        if (b >= a) t->bases(bytes + static_cast<std::int64_t>(a) - 1, static_cast<std::size_t>(b - a + 1));
        if (ending) t->end(-1, static_cast<std::int64_t>(b));
    });
    if (failed != R_NilValue) return failed;
    return Rf_ScalarLogical(t->ascii());
}

// Streams records of a FASTA file into the track: path, stamp and span as
// for tarn_scan_fasta_hits(). Then tarn_scan_track_step() reads it.
SEXP tarn_scan_track_fasta(SEXP ptr, SEXP path, SEXP stamp, SEXP span) {
    AnyTrack* t = tracks.get(ptr);
    const char* file = tarn_path(path, "path");
    const tarnwell::fasta::Stamp st = tarn_fasta_stamp(stamp);
    const TarnSpan sp = tarn_fasta_span(span);
    t->last = sp.last;
    return attempt(ptr, [&] {
        t->reader.reset(new tarnwell::fasta::Reader(file, st, sp.at, sp.first, sp.line));
        t->reader->read_ahead();
    });
}

// Reads one buffer of the FASTA file into the track: c(more (1 or 0),
// bases read so far), or a failure (glue.h).
SEXP tarn_scan_track_step(SEXP ptr) {
    R_CheckUserInterrupt();  // before any C++ object lives
    AnyTrack* t = tracks.get(ptr);
    if (!t->reader) Rf_error("the track reads no FASTA file");
    bool more = false;
    SEXP failed = attempt(ptr, [&] {
        Feed feed = {t};
        more = t->reader->step(feed);
    });
    if (failed != R_NilValue) return failed;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = more ? 1 : 0;
    REAL(out)[1] = static_cast<double>(t->bases_done);
    UNPROTECT(1);
    return out;
}

// Appends files (parts written by workers) to the track's output.
SEXP tarn_scan_track_append(SEXP ptr, SEXP files) {
    AnyTrack* t = tracks.get(ptr);
    if (TYPEOF(files) != STRSXP) Rf_error("`files` must be a character vector");
    return attempt(ptr, [&] {
        for (R_xlen_t k = 0; k < XLENGTH(files); ++k)
            t->output().append_file(R_ExpandFileName(CHAR(STRING_ELT(files, k))));
    });
}

// Completes the output: renamed over its target. Returns the names and
// lengths of the records read from a FASTA file, or a failure (glue.h).
SEXP tarn_scan_track_commit(SEXP ptr) {
    AnyTrack* t = tracks.get(ptr);
    SEXP failed = attempt(ptr, [&] { t->output().commit(); });
    if (failed != R_NilValue) return failed;
    const char* names[] = {"names", "lengths", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP nm = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(t->names.size()));
    SET_VECTOR_ELT(out, 0, nm);
    for (std::size_t k = 0; k < t->names.size(); ++k) SET_STRING_ELT(nm, k, Rf_mkChar(t->names[k].c_str()));
    SEXP lengths = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(t->lengths.size()));
    SET_VECTOR_ELT(out, 1, lengths);
    std::copy(t->lengths.begin(), t->lengths.end(), REAL(lengths));
    tracks.release(ptr);
    UNPROTECT(1);
    return out;
}

// The bigWig `target` (a temporary file, renamed over the user's by R)
// from the window means a track wrote in its items format to the file
// `items`, for the records `names` of `lengths` bases (those of length 0
// left out) and the track's window and step, its zoom blocks kept in the
// file `spill` meanwhile and blocks compressed on `threads` threads.
// Returns NULL, or a failure (glue.h).
SEXP tarn_scan_bigwig(SEXP items, SEXP target, SEXP spill, SEXP names, SEXP lengths, SEXP window, SEXP step,
                      SEXP threads) {
    // (R_ExpandFileName gives its own buffer, which the next call reuses)
    char from[4096], file[4096], aside[4096];
    if (std::snprintf(from, sizeof from, "%s", tarn_path(items, "items")) >= static_cast<int>(sizeof from) ||
        std::snprintf(file, sizeof file, "%s", tarn_path(target, "target")) >= static_cast<int>(sizeof file) ||
        std::snprintf(aside, sizeof aside, "%s", tarn_path(spill, "spill")) >= static_cast<int>(sizeof aside)) {
        Rf_error("a path too long");
    }
    if (TYPEOF(names) != STRSXP || TYPEOF(lengths) != REALSXP || XLENGTH(names) != XLENGTH(lengths)) {
        Rf_error("`names` and `lengths` must be a character and a numeric vector of one length");
    }
    const double w = tarn_number(window, "window"), st = tarn_number(step, "step"), t = tarn_number(threads, "threads");
    if (w < 1 || w > 2147483647.0 || st < 1 || st > 4294967295.0) Rf_error("`window` and `step` must be at least 1");
    if (t < 1 || t > 64) Rf_error("`threads` must be from 1 to 64");
    std::vector<const char*> name(static_cast<std::size_t>(XLENGTH(names)));
    for (R_xlen_t k = 0; k < XLENGTH(names); ++k) name[k] = CHAR(STRING_ELT(names, k));
    const double* len = REAL(lengths);
    return attempt(R_NilValue, [&] {
        std::vector<tarnwell::bigwig::Chrom> chroms;
        std::unordered_map<std::string, std::uint32_t> index;
        for (std::size_t k = 0; k < name.size(); ++k) {
            if (!(len[k] > 0)) continue;
            index[name[k]] = static_cast<std::uint32_t>(chroms.size());
            chroms.push_back({name[k], static_cast<std::uint64_t>(len[k])});
        }
        tarnwell::bigwig::Writer bw(file, aside, chroms, static_cast<std::int64_t>(w), static_cast<std::int64_t>(st),
                                    static_cast<int>(t));
        std::FILE* in = std::fopen(from, "rb");
        if (!in) throw tarnwell::write::Error(std::string("cannot read its windows: ") + std::strerror(errno));
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, std::fclose);
        std::vector<unsigned char> buf(1 << 20);
        std::size_t have = 0, at = 0;
        bool ended = false;
        // the next n bytes, or nullptr at the end of the file
        auto next = [&](std::size_t n) -> const unsigned char* {
            if (have - at < n && !ended) {
                std::memmove(buf.data(), buf.data() + at, have - at);
                have -= at;
                at = 0;
                have += std::fread(buf.data() + have, 1, buf.size() - have, in);
                if (std::ferror(in)) {
                    throw tarnwell::write::Error(std::string("cannot read its windows: ") + std::strerror(errno));
                }
                ended = have < buf.size();
            }
            if (have - at < n) {
                if (have != at) throw tarnwell::write::Error("its windows end in the middle of one");
                return nullptr;
            }
            const unsigned char* p = buf.data() + at;
            at += n;
            return p;
        };
        bool listed = false;  // whether the record at hand is one of the bigWig's
        std::vector<float> values;
        while (const unsigned char* p = next(4)) {
            if (tarnwell::bigwig::detail::get32(p) == 0xFFFFFFFFu) {
                // a record's marker: the length of its name, then the name
                const unsigned char* q = next(4);
                if (!q) throw tarnwell::write::Error("its windows end in the middle of a record's name");
                const std::uint32_t n = tarnwell::bigwig::detail::get32(q);
                if (n > (1u << 16)) throw tarnwell::write::Error("its windows name a record too long a name");
                std::string nm;
                if (n) {
                    const unsigned char* r = next(n);
                    if (!r) throw tarnwell::write::Error("its windows end in the middle of a record's name");
                    nm.assign(reinterpret_cast<const char*>(r), n);
                }
                auto found = index.find(nm);
                listed = found != index.end();
                if (listed) bw.begin(found->second);
                continue;
            }
            if (!listed) throw tarnwell::write::Error("its windows lie on a record it does not list");
            // this value and those after it in the buffer, up to a marker
            std::size_t end = at;
            while (have - end >= 4 && tarnwell::bigwig::detail::get32(buf.data() + end) != 0xFFFFFFFFu) end += 4;
            const std::size_t count = 1 + (end - at) / 4;
            values.resize(count);
            const unsigned char* first = buf.data() + at - 4;
            if (tarnwell::bigwig::detail::little_endian()) {
                std::memcpy(values.data(), first, 4 * count);
            } else {
                for (std::size_t k = 0; k < count; ++k) values[k] = tarnwell::bigwig::detail::get_float(first + 4 * k);
            }
            at = end;
            bw.add(values.data(), values.size());
        }
        bw.finish();
    });
}

// The distinct strings of x, in order of first appearance, found by
// address (R keeps one copy of each string; regions of one sequence come
// together, so the last one seen is checked first).
SEXP distinct_strings(SEXP x) {
    const R_xlen_t n = XLENGTH(x);
    const SEXP* p = STRING_PTR_RO(x);
    SEXP holder;
    std::vector<SEXP>& seen = *tarn_owned<std::vector<SEXP>>(&holder);
    PROTECT(holder);
    SEXP last = nullptr;
    bool ok = true;
    try {
        for (R_xlen_t k = 0; k < n; ++k) {
            if (p[k] == last) continue;
            last = p[k];
            if (std::find(seen.begin(), seen.end(), last) == seen.end()) seen.push_back(last);
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) Rf_error("not enough memory");
    SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(seen.size())));
    for (std::size_t k = 0; k < seen.size(); ++k) SET_STRING_ELT(out, static_cast<R_xlen_t>(k), seen[k]);
    tarn_release<std::vector<SEXP>>(holder);
    UNPROTECT(2);
    return out;
}

// BED6 rows from region columns: seqname (mapped to its chrom through the
// distinct names `names` and their `chroms`, found by address: R keeps one
// copy of each string), start (1-based) and end, max_score and strand.
// The first row that a BED reader would reject (a coordinate missing or
// not whole, not 1 <= start <= end, a strand other than + or -, a missing
// max_score) is returned as a number, and nothing is written (rows are
// checked as they are written, and a bad one abandons the temporary file;
// for standard output, a device or a pipe, before the first is written);
// with target NULL, only that check is made. Otherwise the rows are written to
// target (gzip-compressed with `gzip`), whole or not at all: chrom,
// chromStart, chromEnd, G4<strand><row>, the score (abs(max_score) scaled
// from 0-4 onto 0-1000 and rounded) and strand. Returns NULL, the bad row,
// or a failure (glue.h).
SEXP tarn_scan_write_bed(SEXP target, SEXP gzip, SEXP seqname, SEXP names, SEXP chroms, SEXP start, SEXP end,
                         SEXP max_score, SEXP strand) {
    const R_xlen_t n = XLENGTH(seqname);
    auto position = [](SEXP x) { return TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP; };
    if (TYPEOF(seqname) != STRSXP || TYPEOF(names) != STRSXP || TYPEOF(chroms) != STRSXP ||
        XLENGTH(chroms) != XLENGTH(names) || !position(start) || !position(end) || TYPEOF(max_score) != REALSXP ||
        TYPEOF(strand) != STRSXP || XLENGTH(start) != n || XLENGTH(end) != n || XLENGTH(max_score) != n ||
        XLENGTH(strand) != n) {
        Rf_error("the BED columns must be character, numeric, numeric, double and character vectors of one length");
    }
    // positions as tarn_hits() gives them, integer or double
    const TarnPositions a(start), b(end);
    const double* m = REAL(max_score);
    const SEXP* st = STRING_PTR_RO(strand);
    // "+" and "-" are one string each in R's cache, nearly always: a strand
    // is that pointer, read as text only when it is another
    SEXP plus = nullptr, minus = nullptr;
    auto sign_of = [&](SEXP x) -> char {
        if (x == plus) return '+';
        if (x == minus) return '-';
        if (x == NA_STRING || LENGTH(x) != 1) return 0;
        const char c = CHAR(x)[0];
        if (c == '+') plus = x;
        if (c == '-') minus = x;
        return c == '+' || c == '-' ? c : 0;
    };
    // row k, of strand sign (from sign_of())
    auto row_ok = [&](R_xlen_t k, char sign) {
        // in range first, so that the whole-number test may cast (floor()
        // is a library call on plain x86-64)
        const bool in_range = a[k] >= 1 && b[k] >= a[k] && b[k] < 9.007199254740992e15;
        return in_range && a[k] == static_cast<double>(static_cast<std::int64_t>(a[k])) &&
               b[k] == static_cast<double>(static_cast<std::int64_t>(b[k])) && sign != 0 && !std::isnan(m[k]);
    };
    // standard output, a device or a pipe takes each line as it comes: the
    // rows are checked before the first
    const bool in_place = target != R_NilValue && tarnwell::write::written_in_place(tarn_path(target, "target"));
    if (target == R_NilValue || in_place) {
        for (R_xlen_t k = 0; k < n; ++k) {
            if (!row_ok(k, sign_of(st[k]))) return Rf_ScalarReal(static_cast<double>(k + 1));
        }
        if (target == R_NilValue) return R_NilValue;
    }
    const SEXP* sq = STRING_PTR_RO(seqname);
    const SEXP* nm = STRING_PTR_RO(names);
    const SEXP* ch = STRING_PTR_RO(chroms);
    const R_xlen_t distinct = XLENGTH(names);
    // rows are checked as they are written: a bad one abandons the file
    R_xlen_t bad = 0;
    SEXP res = write_output(target, gzip, [&](Output& out) {
        SEXP last = nullptr;
        // the chrom name with room after it, so that a short one is copied
        // as a fixed 32 bytes (the line has room for them), not by a call
        char chrom[32 + 32] = "";
        const char* long_chrom = nullptr;
        std::size_t chrom_len = 0;
        // the score's text by max_score: a region's max_score is a window
        // mean k / window, so a call has few distinct ones (an empty slot
        // holds a NaN, which no checked max_score is)
        struct Score {
            double m;
            char text[8];
            std::size_t len;
        };
        std::vector<Score> scores(256, Score{std::numeric_limits<double>::quiet_NaN(), {0}, 0});
        for (R_xlen_t k = 0; k < n; ++k) {
            const char sign = sign_of(st[k]);
            if (!row_ok(k, sign)) {
                bad = k + 1;
                return false;
            }
            if (sq[k] != last) {  // regions of one sequence come together
                R_xlen_t j = 0;
                while (j < distinct && nm[j] != sq[k]) ++j;
                // the same text marked with another encoding is another string
                if (j == distinct) {
                    j = 0;
                    while (j < distinct && std::strcmp(CHAR(nm[j]), CHAR(sq[k])) != 0) ++j;
                }
                if (j == distinct) throw std::runtime_error("a seqname missing from the names");
                last = sq[k];
                chrom_len = static_cast<std::size_t>(LENGTH(ch[j]));
                long_chrom = chrom_len > 32 ? CHAR(ch[j]) : nullptr;
                if (!long_chrom) std::memcpy(chrom, CHAR(ch[j]), chrom_len);
            }
            std::uint64_t bits;
            std::memcpy(&bits, &m[k], 8);
            Score& score = scores[(bits * 0x9E3779B97F4A7C15ull) >> 56];
            if (!(score.m == m[k])) {
                const double magnitude = std::min(std::fabs(m[k]), 4.0);
                const std::int64_t scaled = static_cast<std::int64_t>(std::nearbyint(magnitude / 4 * 1000));
                char text[24];
                score.len = static_cast<std::size_t>(
                    tarnwell::write::write_count(text, static_cast<std::uint64_t>(scaled)) - text);
                std::memcpy(score.text, text, 8);
                score.m = m[k];
            }
            char* p = out.reserve(chrom_len + 96);
            if (long_chrom) {
                std::memcpy(p, long_chrom, chrom_len);
            } else {
                std::memcpy(p, chrom, 32);
            }
            p += chrom_len;
            *p++ = '\t';
            p = tarnwell::write::write_count(p, static_cast<std::int64_t>(a[k]) - 1);
            *p++ = '\t';
            p = tarnwell::write::write_count(p, static_cast<std::int64_t>(b[k]));
            *p++ = '\t';
            *p++ = 'G';
            *p++ = '4';
            *p++ = sign;
            p = tarnwell::write::write_count(p, static_cast<std::uint64_t>(k + 1));
            *p++ = '\t';
            std::memcpy(p, score.text, 8);
            p += score.len;
            *p++ = '\t';
            *p++ = sign;
            *p++ = '\n';
            out.advance(p);
        }
        return true;
    });
    return bad ? Rf_ScalarReal(static_cast<double>(bad)) : res;
}

// A table as tab-separated text: a header line of `names`, then one line
// per row of `columns` (character, double, integer or logical vectors of
// one length), missing values as NA. Doubles are written in at most 15
// significant digits (table_text(); whole ones below 10^15 as integers,
// which is what 15 digits give them). Written to target
// (gzip-compressed with `gzip`; "-" is standard output) whole or not at
// all. Returns NULL or a failure (glue.h).
SEXP tarn_scan_write_table(SEXP target, SEXP gzip, SEXP columns, SEXP names) {
    if (TYPEOF(columns) != VECSXP || TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(columns)) {
        Rf_error("`columns` must be a list and `names` a character vector of its length");
    }
    const R_xlen_t ncol = XLENGTH(columns);
    const R_xlen_t n = ncol ? XLENGTH(VECTOR_ELT(columns, 0)) : 0;
    for (R_xlen_t j = 0; j < ncol; ++j) {
        const SEXP x = VECTOR_ELT(columns, j);
        const int type = TYPEOF(x);
        if ((type != STRSXP && type != REALSXP && type != INTSXP && type != LGLSXP) || XLENGTH(x) != n) {
            Rf_error("column %lld must be a character, double, integer or logical vector of %lld values",
                     static_cast<long long>(j + 1), static_cast<long long>(n));
        }
    }
    return write_output(target, gzip, [&](Output& out) {
        std::unique_ptr<DoubleTexts> cache(new DoubleTexts());
        for (R_xlen_t j = 0; j < ncol; ++j) {
            const SEXP name = STRING_ELT(names, j);
            out.write(name == NA_STRING ? "NA" : CHAR(name));
            out.put(j + 1 < ncol ? '\t' : '\n');
        }
        for (R_xlen_t i = 0; i < n; ++i) {
            for (R_xlen_t j = 0; j < ncol; ++j) {
                const SEXP x = VECTOR_ELT(columns, j);
                const int type = TYPEOF(x);
                const char sep = j + 1 < ncol ? '\t' : '\n';
                if (type == STRSXP) {
                    const SEXP s = STRING_ELT(x, i);
                    const std::size_t len = s == NA_STRING ? 2 : static_cast<std::size_t>(LENGTH(s));
                    char* p = out.reserve(len + 1);
                    std::memcpy(p, s == NA_STRING ? "NA" : CHAR(s), len);
                    p[len] = sep;
                    out.advance(p + len + 1);
                    continue;
                }
                char* p = out.reserve(40);
                if (type == REALSXP) {
                    p = table_double(p, REAL(x)[i], *cache);
                } else {
                    const int v = type == INTSXP ? INTEGER(x)[i] : LOGICAL(x)[i];
                    if (v == NA_INTEGER) {
                        std::memcpy(p, "NA", 2);
                        p += 2;
                    } else if (type == LGLSXP) {
                        std::memcpy(p, v ? "TRUE" : "FALSE", v ? 4 : 5);
                        p += v ? 4 : 5;
                    } else {
                        if (v < 0) *p++ = '-';  // v > INT_MIN, which is NA
                        const std::int64_t a = v < 0 ? -static_cast<std::int64_t>(v) : v;
                        p = tarnwell::write::write_count(p, static_cast<std::uint64_t>(a));
                    }
                }
                *p++ = sep;
                out.advance(p);
            }
        }
        return true;
    });
}

// The distinct strings of a character vector (see distinct_strings()).
SEXP tarn_scan_distinct(SEXP x) {
    if (TYPEOF(x) != STRSXP) Rf_error("`x` must be a character vector");
    return distinct_strings(x);
}

// Whether path names a device, a pipe or a socket (see special_file()).
SEXP tarn_scan_special_file(SEXP path) {
    return Rf_ScalarLogical(tarnwell::write::special_file(tarn_path(path, "path")));
}

// A name for a temporary file that R code writes (through another library)
// and then renames over `target`: beside the file the target names (links
// followed), ending in `suffix`, and with room for `room` more bytes in a
// file name of 255. Returns the name, or a failure.
SEXP tarn_scan_partial_name(SEXP target, SEXP suffix, SEXP room) {
    const std::string file = tarn_path(target, "target");
    const std::string tail = tarn_string(suffix, "suffix");
    if (TYPEOF(room) != INTSXP || XLENGTH(room) != 1 || INTEGER(room)[0] < 0 || INTEGER(room)[0] > 64) {
        Rf_error("`room` must be a whole number from 0 to 64");
    }
    std::string name;
    SEXP out = attempt(R_NilValue, [&] {
        const std::string padded = tail + std::string(static_cast<std::size_t>(INTEGER(room)[0]), 'x');
        name = tarnwell::write::temporary_beside(tarnwell::write::final_target(file), padded);
        name.resize(name.size() - static_cast<std::size_t>(INTEGER(room)[0]));
    });
    if (out != R_NilValue) return out;
    return Rf_mkString(name.c_str());
}

// Renames the finished file `temp` over `target` (replace_with()): NULL,
// or a failure whose reason is `what` failed, with the system's reason.
SEXP tarn_scan_replace_file(SEXP temp, SEXP target, SEXP what) {
    const std::string from = tarn_path(temp, "temp");
    const std::string to = tarn_path(target, "target");
    const std::string failed = tarn_string(what, "what");
    return attempt(R_NilValue, [&] {
        if (!tarnwell::write::replace_with(from, to)) {
            const int e = errno;
            throw tarnwell::write::Error(failed + " (" + std::strerror(e) + ")");
        }
    });
}

// Files that R code makes beside a target (a bigWig's wig and bigWig, the
// part files of workers) are removed on SIGTERM, as the native writers'
// own temporary files are, from here until tarn_scan_release_files().
// Returns their slots (-1 for a path that could not be guarded).
SEXP tarn_scan_guard_files(SEXP paths) {
    if (TYPEOF(paths) != STRSXP) Rf_error("`paths` must be a character vector");
    const R_xlen_t n = XLENGTH(paths);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    int* slots = INTEGER(out);
    for (R_xlen_t k = 0; k < n; ++k) {
        SEXP p = STRING_ELT(paths, k);
        slots[k] = p == NA_STRING ? -1 : tarnwell::write::detail::track_live(R_ExpandFileName(CHAR(p)));
    }
    UNPROTECT(1);
    return out;
}

// Ends the guard of tarn_scan_guard_files() (the files are left as they are).
SEXP tarn_scan_release_files(SEXP slots) {
    if (TYPEOF(slots) != INTSXP) Rf_error("`slots` must be an integer vector");
    const int* k = INTEGER(slots);
    for (R_xlen_t i = 0; i < XLENGTH(slots); ++i) {
        if (k[i] >= 0 && k[i] < tarnwell::write::detail::kSlots) tarnwell::write::detail::untrack_live(k[i]);
    }
    return R_NilValue;
}

// Closes a track; unfinished, its temporary file is removed.
SEXP tarn_scan_track_free(SEXP ptr) {
    tracks.free(ptr);
    return R_NilValue;
}

// Waits for the closes of files replaced by the writers (before the
// library is unloaded: their threads run its code).
void tarn_join_closers() { tarnwell::write::join_closers(); }

}  // extern "C"
