#include "Tarnwell_types.h"
#include "tarn_kernel.h"

#include <Rcpp.h>

#include <limits>
#include <stdexcept>

//' Per-base G and C run scores of a sequence
//'
//' Scores every byte of one sequence string. Each byte of a run of
//' consecutive `G` bytes scores the run's length capped at 4, each byte of a
//' run of consecutive `C` bytes scores the negated capped length, and every
//' other byte scores 0.
//'
//' The test is exact and case-sensitive: only the bytes `G` (0x47) and `C`
//' (0x43) start a run, so lower-case `g` and `c`, `N`, other letters and the
//' bytes of multi-byte characters all score 0 and end any run they follow.
//' The string is read byte for byte as R stores it, with no re-encoding, so
//' the result has one element per byte, not per character. A missing string
//' (`NA_character_`) is stored as the two bytes `NA` and scores `c(0, 0)`.
//'
//' @param x A single string: a character vector of length 1.
//' @return A double vector with one element per byte of `x`, holding
//'   +1 to +4 inside `G` runs, -1 to -4 inside `C` runs and 0 elsewhere.
//'   It has no attributes.
//'
//'   Any `x` that is not a character vector of length 1 is an error of
//'   class `Rcpp::not_compatible` (also `C++Error`, `error` and
//'   `condition`); nothing is coerced to text.
//' @examples
//' TarnTranslate("ATGCGGGGCCCCAT")
//' TarnTranslate("GGGACCC")
//' @export
// [[Rcpp::export]]
Rcpp::NumericVector TarnTranslate(tarnwell::SequenceBytes x) {
    // R strings hold at most 2^31 - 1 bytes, so every string that R can pass
    // fits the 32-bit count. Only a direct C++ caller could pass a longer one;
    // refuse it rather than let the count wrap.
    if (x.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("sequence is longer than 2^31 - 1 bytes");
    }
    const int n = static_cast<int>(x.size());

    // The bytes are read in place, so keep their element alive while the
    // result is allocated, whoever handed it in.
    Rcpp::Shield<SEXP> keep(x.element());
    // Every element is written by the kernel, so skip the zero fill.
    Rcpp::NumericVector out(Rcpp::no_init(n));
    tarnwell::translate_runs(x.data(), static_cast<std::size_t>(n), out.begin());
    return out;
}
