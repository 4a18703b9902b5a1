// Argument types of the package's exported C++ functions. Rcpp's generated
// wrappers include this header, so the conversions below are what the .Call
// routine applies to its argument.
#ifndef TARNWELL_TYPES_H
#define TARNWELL_TYPES_H

#include <Rcpp.h>

#include <cstring>

namespace tarnwell {

// The bytes of one R string, read in place rather than copied: the string
// element's own storage, exactly as R holds it (no re-encoding; the missing
// string is its two bytes "NA"), up to its terminating NUL.
//
// Made from the .Call argument: a character vector of length 1, or a
// CHARSXP handed over by native code, which is taken as the element itself.
// Anything else raises Rcpp::not_compatible with Rcpp's single-string message.
// The bytes stay valid while `element` is alive; its user keeps it protected
// across any allocation (R's collector does not move objects).
class SequenceBytes {
public:
    explicit SequenceBytes(SEXP x) : element_(single_string_element(x)) {
        data_ = R_CHAR(element_);
        size_ = std::strlen(data_);
    }
    SEXP element() const { return element_; }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(data_); }
    std::size_t size() const { return size_; }

private:
    static SEXP single_string_element(SEXP x) {
        if (TYPEOF(x) == CHARSXP) return x;
        if (!Rf_isString(x) || Rf_length(x) != 1) {
            throw Rcpp::not_compatible("Expecting a single string value: [type=%s; extent=%i].",
                                       Rf_type2char(TYPEOF(x)), Rf_length(x));
        }
        return STRING_ELT(x, 0);
    }

    SEXP element_;
    const char* data_;
    std::size_t size_;
};

}  // namespace tarnwell

#endif  // TARNWELL_TYPES_H
