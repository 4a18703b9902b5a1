// Number text for the writers (no R in here): counts made 8 digits at a
// time, and doubles as R writes them in tables.
#ifndef TARNWELL_TARN_NUMBERS_H
#define TARNWELL_TARN_NUMBERS_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace tarnwell {
namespace write {

namespace detail {

// The decimal text of v at p (see write_count()); returns its end. The
// digits are counted first and written in place from the last, four at a
// time: no copy through a scratch buffer (a library call per number).
inline char* write_digits(char* p, std::uint64_t v) {
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    static const std::uint64_t powers[20] = {1ull,
                                             10ull,
                                             100ull,
                                             1000ull,
                                             10000ull,
                                             100000ull,
                                             1000000ull,
                                             10000000ull,
                                             100000000ull,
                                             1000000000ull,
                                             10000000000ull,
                                             100000000000ull,
                                             1000000000000ull,
                                             10000000000000ull,
                                             100000000000000ull,
                                             1000000000000000ull,
                                             10000000000000000ull,
                                             100000000000000000ull,
                                             1000000000000000000ull,
                                             10000000000000000000ull};
    std::uint64_t u = v;
#if defined(__GNUC__)
    // log10 from the bit length (1233 / 4096 ~ log10(2)), off by at most one
    const int bits = 64 - __builtin_clzll(u | 1);
    const int t = (bits * 1233) >> 12;
    const int digits = u ? t + (u >= powers[t]) : 1;
#else
    int digits = 1;
    while (digits < 20 && u >= powers[digits]) ++digits;
#endif
    char* end = p + digits;
    char* q = end;
    // four digits per step (two pairs, independent of each other), then
    // two
    while (u >= 10000) {
        const std::uint32_t four = static_cast<std::uint32_t>(u % 10000);
        u /= 10000;
        const std::size_t hi = (four / 100) * 2, lo = (four % 100) * 2;
        q -= 4;
        q[0] = pairs[hi];
        q[1] = pairs[hi + 1];
        q[2] = pairs[lo];
        q[3] = pairs[lo + 1];
    }
    while (u >= 100) {
        const std::size_t d = static_cast<std::size_t>(u % 100) * 2;
        u /= 100;
        *--q = pairs[d + 1];
        *--q = pairs[d];
    }
    if (u >= 10) {
        *--q = pairs[u * 2 + 1];
        *--q = pairs[u * 2];
    } else {
        *--q = static_cast<char>('0' + u);
    }
    return end;
}

// The 8 decimal digits of n < 10^8 (leading zeros included) as digit
// values 0-9, the first in the lowest byte: its two halves of 4 digits in
// 32-bit lanes, each split into 2 digits in 16-bit lanes and then into 1
// digit per byte, dividing by 100 and by 10 with multiply-shifts that are
// exact over these ranges (the lanes never reach one another).
inline std::uint64_t eight_digits(std::uint32_t n) {
    const std::uint64_t merged = (n / 10000) | (static_cast<std::uint64_t>(n % 10000) << 32);
    const std::uint64_t tops = ((merged * 10486) >> 20) & ((0x7Full << 32) | 0x7Full);
    const std::uint64_t bottoms = merged - 100 * tops;
    const std::uint64_t hundreds = (bottoms << 16) + tops;
    std::uint64_t tens = (hundreds * 103) >> 10;
    tens &= (0xFull << 48) | (0xFull << 32) | (0xFull << 16) | 0xFull;
    tens += (hundreds - 10 * tens) << 8;
    return tens;
}

}  // namespace detail

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define TARNWELL_DIGITS_IN_REGISTERS 1
#endif

// The decimal text of a count, made once and written any number of times
// (a track line's end is the next line's start). put() writes it at p and
// returns its end; p must have room for 8 bytes more than the text. Below
// 10^16 the digits are made 8 at a time in a register and stored whole, the
// leading zeros shifted out. All members are whole words, set one by one:
// a copy of one just made is then no wide read of narrow stores, which
// would stall.
class CountText {
public:
    CountText() = default;
    explicit CountText(std::uint64_t v) { set(v); }
    void set(std::uint64_t v) {
        value_ = v;
        groups_ = 0;
#if defined(TARNWELL_DIGITS_IN_REGISTERS)
        if (v < 10000000000000000ull) {
            // the leading group of up to 8 digits, then one of exactly 8
            const bool two = v >= 100000000ull;
            const std::uint32_t lead = static_cast<std::uint32_t>(two ? v / 100000000ull : v);
            const std::uint64_t d = detail::eight_digits(lead);
            const std::uint64_t zeros = lead ? static_cast<std::uint64_t>(__builtin_ctzll(d) >> 3) : 7;
            lead_ = (d | 0x3030303030303030ull) >> (8 * zeros);
            lead_size_ = 8 - zeros;
            if (two) rest_ = detail::eight_digits(static_cast<std::uint32_t>(v % 100000000ull)) | 0x3030303030303030ull;
            groups_ = two ? 2 : 1;
        }
#endif
    }
    std::uint64_t value() const { return value_; }
    char* put(char* p) const {
#if defined(TARNWELL_DIGITS_IN_REGISTERS)
        if (groups_) {
            std::memcpy(p, &lead_, 8);
            p += lead_size_;
            if (groups_ == 2) {
                std::memcpy(p, &rest_, 8);
                p += 8;
            }
            return p;
        }
#endif
        return detail::write_digits(p, value_);
    }

private:
    std::uint64_t value_ = 0;
    std::uint64_t groups_ = 0;  // of 8 digits in lead_ and rest_; 0: made by write_digits()
    std::uint64_t lead_ = 0, rest_ = 0, lead_size_ = 0;
};

// Writes the decimal text of v at p; returns its end. p must have room for
// 8 bytes more than the text.
inline char* write_count(char* p, std::uint64_t v) { return CountText(v).put(p); }

// Decimal text of a whole number, appended to out.
inline void append_integer(std::string* out, std::int64_t v) {
    char text[24];
    char* p = text;
    if (v < 0) *p++ = '-';
    p = write_count(p, v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v));
    out->append(text, static_cast<std::size_t>(p - text));
}

// The shortest of 15 and 17 significant digits that reads back as x.
inline std::string exact_text(double x) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", x);
    if (std::strtod(text, nullptr) != x) std::snprintf(text, sizeof text, "%.17g", x);
    return text;
}

// Decimal text of x in at most 15 significant digits, as R writes numbers
// in tables (write.table() takes 15): -0.44, never the binary noise of
// -0.43999999999999995 that 17 digits would show.
inline std::string table_text(double x) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", x);
    return text;
}

}  // namespace write
}  // namespace tarnwell

#endif  // TARNWELL_TARN_NUMBERS_H
