// libFuzzer harness for the variant analyser: the first bytes of the input
// choose the window, bound, case rule and one variant (where it lies, the
// lengths of its alleles); the alt allele and then the sequence follow. The
// analyser's answer must be that of splicing the allele in and reading the
// whole alternate sequence with the plain references of scan_reference.h:
// every window sum near the allele, and the regions over it. Each allele
// and the sequence sit in buffers of exactly their size, so a read past
// one is caught by AddressSanitizer. Built by tools/fuzz.sh, with the vector
// path and with the portable one (-DTARNWELL_NO_SIMD).
#include "scan_reference.h"
#include "tarn_variants.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using tarnwell::variants::larger;

// The window sum of largest magnitude (ties: positive) among the windows of
// s overlapping bases [from, to]; false when s is shorter than the window.
bool best_window(const std::string& s, const tarnwell::scan::Options& o, std::int64_t from, std::int64_t to,
                 std::int64_t* best) {
    const std::vector<int> p = reference::run_scores(s, o.fold);
    const std::int64_t n = static_cast<std::int64_t>(p.size()), w = o.window;
    if (n < w) return false;
    bool any = false;
    for (std::int64_t i = 0; i + w <= n; ++i) {
        if (i > to || i + w - 1 < from) continue;
        std::int64_t sum = 0;
        for (std::int64_t k = i; k < i + w; ++k) sum += p[k];
        *best = any ? larger(*best, sum) : sum;
        any = true;
    }
    return any;
}

// Whether a region of s overlaps bases [from, to], and the larger max_sum.
bool region_over(const std::string& s, const tarnwell::scan::Options& o, std::int64_t from, std::int64_t to,
                 std::int64_t* max_sum) {
    bool any = false;
    for (const tarnwell::scan::Region& r : reference::hits(s, o)) {
        if (r.end < from || r.start > to) continue;
        *max_sum = any ? larger(*max_sum, r.max_sum) : r.max_sum;
        any = true;
    }
    return any;
}

template <typename Prefix>
void check(const std::string& s, const tarnwell::scan::Options& o, std::int64_t p, std::int64_t ref_len,
           const std::string& alt) {
    std::unique_ptr<unsigned char[]> seq(new unsigned char[s.size()]);
    std::memcpy(seq.get(), s.data(), s.size());
    std::unique_ptr<unsigned char[]> allele(new unsigned char[alt.size()]);
    std::memcpy(allele.get(), alt.data(), alt.size());
    tarnwell::variants::Analyser<Prefix> analyser(seq.get(), static_cast<std::int64_t>(s.size()), o);
    const std::int64_t la = static_cast<std::int64_t>(alt.size());
    const tarnwell::variants::Effect e = analyser.analyse(p, ref_len, allele.get(), la);

    const std::string spliced = s.substr(0, p) + alt + s.substr(p + ref_len);
    std::int64_t best = 0, max_sum = 0;
    bool has = best_window(s, o, p - 3, p + ref_len + 2, &best);
    if (has != e.has_before || (has && best != e.best_before)) std::abort();
    has = best_window(spliced, o, p - 3, p + la + 2, &best);
    if (has != e.has_after || (has && best != e.best_after)) std::abort();
    has = region_over(s, o, p, p + ref_len - 1, &max_sum);
    if (has != e.region_before || (has && max_sum != e.max_before)) std::abort();
    has = region_over(spliced, o, p, p + la - 1, &max_sum);
    if (has != e.region_after || (has && max_sum != e.max_after)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    tarnwell::scan::Options o;
    o.window = 1 + data[0] % 64;  // byte-wide and 16-bit window sums
    o.bound = 1 + data[1] % (4 * o.window + 2);
    o.fold = data[2] & 1;
    o.refine = true;
    o.hits = true;
    const bool raw = data[2] & 2;  // else bytes become bases, in both cases
    const std::int64_t ref_len = 1 + data[3] % ((data[2] & 4) ? 90 : 8);
    const std::size_t alt_len = 1 + data[4] % ((data[2] & 8) ? 90 : 8);
    const std::size_t at = static_cast<std::size_t>(data[5]) << 8 | data[6];
    if (size < 7 + alt_len) return 0;
    std::string alt(reinterpret_cast<const char*>(data + 7), alt_len);
    std::string s(reinterpret_cast<const char*>(data + 7 + alt_len), size - 7 - alt_len);
    if (static_cast<std::int64_t>(s.size()) < ref_len) return 0;
    if (!raw) {
        static const char bases[] = "GGGCCATgc";
        for (char& c : alt) c = bases[static_cast<unsigned char>(c) % 9];
        for (char& c : s) c = bases[static_cast<unsigned char>(c) % 9];
    }
    const std::int64_t p = static_cast<std::int64_t>(at % (s.size() - static_cast<std::size_t>(ref_len) + 1));
    check<std::uint32_t>(s, o, p, ref_len, alt);
    check<std::uint64_t>(s, o, p, ref_len, alt);
    return 0;
}
