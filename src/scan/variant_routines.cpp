// .Call glue of the variant analyser (tarn_variants.h): the checks of a
// variant table, and all variants of one reference sequence in one call.
// What the analysis holds while it writes R strings is owned by an external
// pointer, so that a long jump out of an allocation skips no destructor.
#include "scan_routines.h"

#include "tarn_variants.h"
#include "tarn_write.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// IUPAC nucleotide codes, either case (U for RNA).
struct BaseLetters {
    bool ok[256] = {false};
    BaseLetters() {
        for (const char* c = "ACGTURYSWKMBDHVNacgturyswkmbdhvn"; *c; ++c) ok[static_cast<unsigned char>(*c)] = true;
    }
};

// Allele strings: their text, length (-1 for NA) and whether they are all
// bases. R keeps one copy of each string, and the alleles of SNVs are a
// handful of them, so a small cache by address saves most calls into R.
struct Allele {
    SEXP x = nullptr;
    const unsigned char* text = nullptr;
    std::int64_t len = -1;
    bool bases = false;
    bool symbolic = true;  // cannot be spliced in (see tarn_scan_symbolic_alts())
};

// A VCF ALT that names no bases: missing (NA, "", "."), the spanning
// deletion "*", a symbolic allele "<...>", or a breakend ("[" or "]" in it,
// or a "." before or after the bases).
bool symbolic_text(const unsigned char* s, std::int64_t n) {
    if (n == 0) return true;
    if (n == 1 && (s[0] == '.' || s[0] == '*')) return true;
    if (s[0] == '<' && s[n - 1] == '>') return true;
    if (s[0] == '.' || s[n - 1] == '.') return true;
    for (std::int64_t k = 0; k < n; ++k) {
        if (s[k] == '[' || s[k] == ']') return true;
    }
    return false;
}

class Alleles {
public:
    Allele operator()(SEXP x) {
        Allele& a = slot_[(reinterpret_cast<std::uintptr_t>(x) >> 4) & 63];
        if (a.x != x) {
            static const BaseLetters letters;
            a = Allele();
            a.x = x;
            if (x != NA_STRING) {
                a.text = reinterpret_cast<const unsigned char*>(CHAR(x));
                a.len = LENGTH(x);
                a.bases = a.len > 0;
                for (std::int64_t k = 0; k < a.len && a.bases; ++k) a.bases = letters.ok[a.text[k]];
                a.symbolic = symbolic_text(a.text, a.len);
            }
        }
        return a;
    }

private:
    Allele slot_[64];
};

// Results of one sequence's variants, written at the rows of the input.
struct Columns {
    double *score_before, *score_after, *delta, *max_before, *max_after;
    int* ref_ok;
    SEXP effect, regions_before, regions_after;
    SEXP labels[6];  // by tarnwell::variants::Outcome
};

// The G4s of a list as text, "start-end:strand" (1-based) joined by commas.
SEXP region_text(const std::vector<tarnwell::scan::Region>& v, std::string& buf) {
    buf.clear();
    char one[64];
    for (const tarnwell::scan::Region& r : v) {
        char* p = one;
        if (!buf.empty()) *p++ = ',';
        p = tarnwell::write::write_count(p, static_cast<std::int64_t>(r.start + 1));
        *p++ = '-';
        p = tarnwell::write::write_count(p, static_cast<std::int64_t>(r.end + 1));
        *p++ = ':';
        *p++ = r.strand > 0 ? '+' : '-';
        buf.append(one, static_cast<std::size_t>(p - one));
    }
    return Rf_mkCharLenCE(buf.data(), static_cast<int>(buf.size()), CE_UTF8);
}

// Window means k / w of window sums k, |k| <= 4w: for windows up to 1024
// bases from a table made once (the same doubles, without a division per
// value).
class Means {
public:
    explicit Means(std::int64_t w) : w_(static_cast<double>(w)), four_w_(4 * w) {
        if (w <= 1024) {
            table_.resize(static_cast<std::size_t>(8 * w + 1));
            for (std::int64_t k = -four_w_; k <= four_w_; ++k) {
                table_[static_cast<std::size_t>(k + four_w_)] = static_cast<double>(k) / w_;
            }
        }
    }
    double operator()(std::int64_t k) const {
        return table_.empty() ? static_cast<double>(k) / w_ : table_[static_cast<std::size_t>(k + four_w_)];
    }

private:
    double w_;
    std::int64_t four_w_;
    std::vector<double> table_;
};

// The max_sum of largest magnitude (positive on a tie) over the list, as a
// window mean; NA for none.
double largest_mean(const std::vector<tarnwell::scan::Region>& v, const Means& mean) {
    if (v.empty()) return NA_REAL;
    std::int64_t best = v[0].max_sum;
    for (const tarnwell::scan::Region& r : v) best = tarnwell::variants::larger(best, r.max_sum);
    return mean(best);
}

// 1-based positions from an integer or a double vector; 0 (never a valid
// position) for a missing, fractional or out-of-range one.
struct Positions {
    TarnPositions given;
    explicit Positions(SEXP pos) : given(pos) {}
    std::int64_t operator[](R_xlen_t k) const {
        // in range first, so that the whole-number test may cast (floor() is
        // a library call on plain x86-64)
        const double d = given[k];
        if (!(d >= 1 && d < 4503599627370496.0)) return 0;
        const std::int64_t whole = static_cast<std::int64_t>(d);
        return static_cast<double>(whole) == d ? whole : 0;
    }
};

// What the analysis holds while it writes R strings (which can jump out
// of the call on an error): owned by an external pointer, not by the stack.
struct Work {
    std::unique_ptr<tarnwell::variants::Analyser<std::uint32_t>> narrow;
    std::unique_ptr<tarnwell::variants::Analyser<std::uint64_t>> wide;
    tarnwell::variants::Effect effect;
    std::string buf;
    std::unique_ptr<Means> means;
    void own(tarnwell::variants::Analyser<std::uint32_t>* a) { narrow.reset(a); }
    void own(tarnwell::variants::Analyser<std::uint64_t>* a) { wide.reset(a); }
};

// Returns 0, or the row (1-based) of the first variant that does not lie
// inside the sequence, where it stops.
template <typename Prefix>
R_xlen_t analyse_all(const unsigned char* s, std::int64_t n, const tarnwell::scan::Options& o, const Positions& pos,
                     const SEXP* ref, const SEXP* alt, R_xlen_t m, const Columns& out, int* ascii, Work& work) {
    tarnwell::variants::Analyser<Prefix>* analysis = new tarnwell::variants::Analyser<Prefix>(s, n, o);
    work.own(analysis);
    tarnwell::variants::Analyser<Prefix>& analyser = *analysis;
    *ascii = analyser.ascii();
    work.means.reset(new Means(o.window));
    const Means& mean = *work.means;
    // variants come in any order: the reference around those a few rows
    // ahead is fetched while this one is worked on
    const R_xlen_t ahead = 8;
    Alleles alleles;
    tarnwell::variants::Effect& e = work.effect;
    std::string& buf = work.buf;
    for (R_xlen_t i = 0; i < m; ++i) {
#if defined(__GNUC__)
        if (i + ahead < m) {
            const std::int64_t q = pos[i + ahead] - 1;
            __builtin_prefetch(s + std::max<std::int64_t>(0, q - 32));
            __builtin_prefetch(s + std::min<std::int64_t>(n - 1, q + 32));
        }
#endif
        // R checks these first (tarn_scan_check_variants()), for its
        // messages; the analyser relies on them, so they are checked again
        const Allele ra = alleles(ref[i]), aa = alleles(alt[i]);
        const std::int64_t p = pos[i] - 1, lr = ra.len, la = aa.len;
        if (p < 0 || p + lr > n || lr < 1 || la < 1) return i + 1;
        const unsigned char* r = ra.text;
        bool ok = true;
        for (std::int64_t k = 0; k < lr && ok; ++k) {
            // equal ignoring case (for letters), or the same byte
            const unsigned char a = s[p + k], b = r[k];
            ok = a == b || ((a | 0x20) == (b | 0x20) && (a | 0x20) >= 'a' && (a | 0x20) <= 'z');
        }
        out.ref_ok[i] = ok;
        analyser.analyse(p, lr, aa.text, la, e);
        out.score_before[i] = e.has_before ? mean(e.best_before) : NA_REAL;
        out.score_after[i] = e.has_after ? mean(e.best_after) : NA_REAL;
        out.delta[i] = out.score_after[i] - out.score_before[i];
        out.max_before[i] = largest_mean(e.before, mean);
        out.max_after[i] = largest_mean(e.after, mean);
        SET_STRING_ELT(out.effect, i, out.labels[e.outcome]);
        // a new character vector holds "" already
        if (!e.before.empty()) SET_STRING_ELT(out.regions_before, i, region_text(e.before, buf));
        if (!e.after.empty()) SET_STRING_ELT(out.regions_after, i, region_text(e.after, buf));
    }
    return 0;
}

}  // namespace

// Checks variants against their sequences: pos (integer or double,
// 1-based), ref and alt (alleles), seq (each variant's sequence, 1-based,
// not NA; or one for all of them) and lengths (of the sequences). Returns
// the first row whose pos is missing or not a whole number, the first with
// a ref that is not all bases, the first such alt, how many variants reach
// outside their sequence and the first of them (rows 1-based, 0 for none).
extern "C" SEXP tarn_scan_check_variants(SEXP pos, SEXP ref, SEXP alt, SEXP seq, SEXP lengths) {
    const R_xlen_t m = XLENGTH(pos);
    if ((TYPEOF(pos) != REALSXP && TYPEOF(pos) != INTSXP) || TYPEOF(ref) != STRSXP || TYPEOF(alt) != STRSXP ||
        TYPEOF(seq) != INTSXP || TYPEOF(lengths) != REALSXP || XLENGTH(ref) != m || XLENGTH(alt) != m ||
        (XLENGTH(seq) != m && XLENGTH(seq) != 1)) {
        Rf_error("`pos`, `ref`, `alt` and `seq` must be numeric, character, character and integer vectors of one "
                 "length, and `lengths` a double vector");
    }
    const TarnPositions at(pos);
    const int* k = INTEGER(seq);
    const R_xlen_t k_step = XLENGTH(seq) == m ? 1 : 0;  // one sequence for all, or one each
    const double* len = REAL(lengths);
    const R_xlen_t sequences = XLENGTH(lengths);
    const SEXP* r = STRING_PTR_RO(ref);
    const SEXP* a = STRING_PTR_RO(alt);
    double bad_pos = 0, bad_ref = 0, bad_alt = 0, outside = 0, first_outside = 0;
    Alleles alleles;
    for (R_xlen_t i = 0; i < m; ++i) {
        const int ki = k[i * k_step];
        if (ki < 1 || ki > sequences) Rf_error("`seq` must index `lengths`");
        const double p = at[i];
        // every double from 2^52 on is whole (and lies outside any sequence)
        const bool whole = !(std::fabs(p) < 4503599627370496.0) || p == static_cast<double>(static_cast<std::int64_t>(p));
        if (std::isnan(p) || !whole) {
            if (!bad_pos) bad_pos = static_cast<double>(i + 1);
            continue;
        }
        const Allele ra = alleles(r[i]);
        if (!ra.bases && !bad_ref) bad_ref = static_cast<double>(i + 1);
        if (!bad_alt && !alleles(a[i]).bases) bad_alt = static_cast<double>(i + 1);
        // a ref that is not bases has no length to place; it is reported as such
        if (ra.bases && !(p >= 1 && p + static_cast<double>(ra.len) - 1 <= len[ki - 1])) {
            if (!outside++) first_outside = static_cast<double>(i + 1);
        }
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 5));
    const double found[5] = {bad_pos, bad_ref, bad_alt, outside, first_outside};
    std::copy(found, found + 5, REAL(out));
    UNPROTECT(1);
    return out;
}

// The rows (1-based) of the ALT alleles alt that are symbolic or missing.
extern "C" SEXP tarn_scan_symbolic_alts(SEXP alt) {
    if (TYPEOF(alt) != STRSXP) Rf_error("`alt` must be a character vector");
    const R_xlen_t m = XLENGTH(alt);
    const SEXP* a = STRING_PTR_RO(alt);
    Alleles alleles;
    R_xlen_t count = 0;
    for (R_xlen_t i = 0; i < m; ++i) count += alleles(a[i]).symbolic;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, count));
    double* rows = REAL(out);
    for (R_xlen_t i = 0, k = 0; k < count; ++i) {
        if (alleles(a[i]).symbolic) rows[k++] = static_cast<double>(i + 1);
    }
    UNPROTECT(1);
    return out;
}

// Variants (1-based pos, ref and alt alleles, checked as above) of the
// reference x, with the scan's options (window, bound and case rule).
extern "C" SEXP tarn_scan_variants(SEXP x, SEXP pos, SEXP ref, SEXP alt, SEXP opts) {
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) Rf_error("`x` must be a single string");
    if ((TYPEOF(pos) != INTSXP && TYPEOF(pos) != REALSXP) || TYPEOF(ref) != STRSXP || TYPEOF(alt) != STRSXP ||
        XLENGTH(ref) != XLENGTH(pos) || XLENGTH(alt) != XLENGTH(pos)) {
        Rf_error("`pos`, `ref` and `alt` must be numeric and character vectors of one length");
    }
    const tarnwell::scan::Options o = tarn_scan_options(opts);

    SEXP element = STRING_ELT(x, 0);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(CHAR(element));
    const std::int64_t n = LENGTH(element);
    const R_xlen_t m = XLENGTH(pos);
    const Positions p(pos);
    const SEXP* r = STRING_PTR_RO(ref);
    const SEXP* a = STRING_PTR_RO(alt);
    // the columns of the result, in its order
    const char* names[] = {"score_before", "score_after", "delta", "max_before", "max_after", "effect",
                           "regions_before", "regions_after", "ref_ok", "ascii", ""};
    const SEXPTYPE types[10] = {REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, STRSXP, STRSXP, STRSXP, LGLSXP, LGLSXP};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    for (int k = 0; k < 10; ++k) SET_VECTOR_ELT(out, k, Rf_allocVector(types[k], k < 9 ? m : 1));
    Columns c;
    c.score_before = REAL(VECTOR_ELT(out, 0));
    c.score_after = REAL(VECTOR_ELT(out, 1));
    c.delta = REAL(VECTOR_ELT(out, 2));
    c.max_before = REAL(VECTOR_ELT(out, 3));
    c.max_after = REAL(VECTOR_ELT(out, 4));
    c.effect = VECTOR_ELT(out, 5);
    c.regions_before = VECTOR_ELT(out, 6);
    c.regions_after = VECTOR_ELT(out, 7);
    c.ref_ok = LOGICAL(VECTOR_ELT(out, 8));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, 6));
    const char* words[] = {"lost", "gained", "weakened", "strengthened", "unchanged", "none"};
    for (int k = 0; k < 6; ++k) {
        SET_STRING_ELT(labels, k, Rf_mkChar(words[k]));
        c.labels[k] = STRING_ELT(labels, k);
    }
    int* ascii = LOGICAL(VECTOR_ELT(out, 9));
    *ascii = TRUE;
    char message[256] = "";
    R_xlen_t outside = 0;
    SEXP holder;
    Work& work = *tarn_owned<Work>(&holder);
    PROTECT(holder);
    try {
        if (tarnwell::scan::fits_uint32(o.window)) {
            outside = analyse_all<std::uint32_t>(s, n, o, p, r, a, m, c, ascii, work);
        } else {
            outside = analyse_all<std::uint64_t>(s, n, o, p, r, a, m, c, ascii, work);
        }
    } catch (const std::exception& e) {
        std::snprintf(message, sizeof message, "%s", e.what());
    } catch (...) {
        std::snprintf(message, sizeof message, "unknown failure in the variant analyser");
    }
    tarn_release<Work>(holder);
    if (*message) Rf_error("%s", message);
    if (outside) Rf_error("variant %lld lies outside the sequence", static_cast<long long>(outside));
    UNPROTECT(3);
    return out;
}
