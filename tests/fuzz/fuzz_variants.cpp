// libFuzzer harness for the variant analyser: the first bytes of the input
// choose the window, bound, case rule and one variant (where it lies, the
// lengths of its alleles); the alt allele and then the sequence follow. The
// analyser's answer must be that of splicing the allele in and reading the
// whole alternate sequence with the plain references of scan_reference.h:
// every window sum near the allele, the G4s it touches and its outcome. Each allele
// and the sequence sit in buffers of exactly their size, so a read past
// one is caught by AddressSanitizer. Built by tools/fuzz.sh, with the vector
// path and with the portable one (-DTARNWELL_NO_SIMD).
#include "scan_reference.h"
#include "tarn_variants.h"

#include <algorithm>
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

using tarnwell::scan::Region;

// The G4s a variant touches and its outcome, by the rule in tarn_variants.h,
// straight from the regions of both whole sequences: per strand, Rb holds
// the reference regions over the ref allele and over the mapped-back span of
// each alternate region over the alt allele; Ra the other way round. Their
// strongest windows decide, then the bases they cover, then their run
// scores.
struct Touched {
    std::vector<Region> before, after;
    int outcome = tarnwell::variants::kNone;
};

Touched touched(const std::string& s, const std::string& spliced, const tarnwell::scan::Options& o, std::int64_t p,
                std::int64_t rl, std::int64_t al) {
    const std::vector<Region> hb = reference::hits(s, o), ha = reference::hits(spliced, o);
    auto to_alt = [&](std::int64_t x, bool end) {
        return x < p ? x : x >= p + rl ? x + al - rl : end ? p + al - 1 : p;
    };
    auto to_ref = [&](std::int64_t x, bool end) {
        return x < p ? x : x >= p + al ? x - al + rl : end ? p + rl - 1 : p;
    };
    auto over = [](const Region& r, std::int64_t from, std::int64_t to) { return r.end >= from && r.start <= to; };
    Touched t;
    for (int sign : {1, -1}) {
        std::vector<bool> in_b(hb.size()), in_a(ha.size());
        for (std::size_t i = 0; i < hb.size(); ++i) {
            if (hb[i].strand != sign || !over(hb[i], p, p + rl - 1)) continue;
            in_b[i] = true;
            for (std::size_t j = 0; j < ha.size(); ++j) {
                if (ha[j].strand == sign && over(ha[j], to_alt(hb[i].start, false), to_alt(hb[i].end, true)))
                    in_a[j] = true;
            }
        }
        for (std::size_t j = 0; j < ha.size(); ++j) {
            if (ha[j].strand != sign || !over(ha[j], p, p + al - 1)) continue;
            in_a[j] = true;
            for (std::size_t i = 0; i < hb.size(); ++i) {
                if (hb[i].strand == sign && over(hb[i], to_ref(ha[j].start, false), to_ref(ha[j].end, true)))
                    in_b[i] = true;
            }
        }
        std::int64_t mb = -1, ma = -1;
        for (std::size_t i = 0; i < hb.size(); ++i) {
            if (in_b[i]) mb = std::max(mb, hb[i].max_sum < 0 ? -hb[i].max_sum : hb[i].max_sum);
        }
        for (std::size_t j = 0; j < ha.size(); ++j) {
            if (in_a[j]) ma = std::max(ma, ha[j].max_sum < 0 ? -ha[j].max_sum : ha[j].max_sum);
        }
        // on a tie, the bases covered, then the total run score in magnitude
        std::int64_t width = 0, total = 0;  // alternate less reference
        for (std::size_t i = 0; i < hb.size(); ++i) {
            if (!in_b[i]) continue;
            width -= hb[i].end - hb[i].start + 1;
            total -= sign * hb[i].sum;
        }
        for (std::size_t j = 0; j < ha.size(); ++j) {
            if (!in_a[j]) continue;
            width += ha[j].end - ha[j].start + 1;
            total += sign * ha[j].sum;
        }
        using namespace tarnwell::variants;
        const int tie = width       ? (width < 0 ? kWeakened : kStrengthened)
                        : total < 0 ? kWeakened
                        : total > 0 ? kStrengthened
                                    : kUnchanged;
        const int outcome = mb < 0    ? (ma < 0 ? kNone : kGained)
                            : ma < 0  ? kLost
                            : ma < mb ? kWeakened
                            : ma > mb ? kStrengthened
                                      : tie;
        t.outcome = std::min(t.outcome, outcome);
        for (std::size_t i = 0; i < hb.size(); ++i) {
            if (in_b[i]) t.before.push_back(hb[i]);
        }
        for (std::size_t j = 0; j < ha.size(); ++j) {
            if (in_a[j]) t.after.push_back(ha[j]);
        }
    }
    return t;
}

// The same regions, in any order.
bool same_regions(std::vector<Region> x, std::vector<Region> y) {
    if (x.size() != y.size()) return false;
    auto order = [](const Region& a, const Region& b) {
        return a.start != b.start ? a.start < b.start : a.strand > b.strand;
    };
    std::sort(x.begin(), x.end(), order);
    std::sort(y.begin(), y.end(), order);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].start != y[i].start || x[i].end != y[i].end || x[i].strand != y[i].strand ||
            x[i].max_sum != y[i].max_sum) {
            return false;
        }
    }
    return true;
}

template <typename Prefix>
void check(const std::string& s, const tarnwell::scan::Options& o, std::int64_t p, std::int64_t ref_len,
           const std::string& alt) {
    std::unique_ptr<unsigned char[]> seq(new unsigned char[s.size()]);
    std::memcpy(seq.get(), s.data(), s.size());
    std::unique_ptr<unsigned char[]> allele(new unsigned char[alt.size()]);
    std::memcpy(allele.get(), alt.data(), alt.size());
    const std::int64_t n = static_cast<std::int64_t>(s.size());
    tarnwell::variants::Reference reference;
    tarnwell::variants::scan_reference<Prefix>(seq.get(), n, o, &reference);
    tarnwell::variants::Analyser<Prefix> analyser(seq.get(), n, o, &reference);
    const std::int64_t la = static_cast<std::int64_t>(alt.size());
    tarnwell::variants::Effect e;
    const bool quick = analyser.quick(p, ref_len, allele.get(), la, e);
    if (!quick) analyser.analyse_near(p, ref_len, allele.get(), la, e);
    if (quick) {
        // the shortcut answers as the full analysis does
        tarnwell::variants::Effect full;
        analyser.analyse_near(p, ref_len, allele.get(), la, full);
        if (full.has_before != e.has_before || full.best_before != e.best_before || full.has_after != e.has_after ||
            full.best_after != e.best_after || full.outcome != e.outcome || !full.before.empty() ||
            !full.after.empty() || !e.before.empty() || !e.after.empty()) {
            std::abort();
        }
    }

    const std::string spliced = s.substr(0, p) + alt + s.substr(p + ref_len);
    std::int64_t best = 0;
    bool has = best_window(s, o, p - 3, p + ref_len + 2, &best);
    if (has != e.has_before || (has && best != e.best_before)) std::abort();
    has = best_window(spliced, o, p - 3, p + la + 2, &best);
    if (has != e.has_after || (has && best != e.best_after)) std::abort();
    const Touched t = touched(s, spliced, o, p, ref_len, la);
    if (t.outcome != e.outcome || !same_regions(t.before, e.before) || !same_regions(t.after, e.after)) std::abort();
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
