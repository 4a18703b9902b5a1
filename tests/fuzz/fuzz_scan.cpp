// libFuzzer harness for the G4 scanner: the first bytes of the input choose
// the window, bound, options and a seed for the piece sizes; the rest is the
// sequence. The scanner fed in pieces of random sizes must give exactly the
// regions, window means and total of the whole-sequence reference, and so
// must a scan of the whole sequence in one step after another sequence
// (Scanner::scan()). Each piece is copied into a buffer of exactly its
// size, so a read past a piece is caught by AddressSanitizer. Built by tools/fuzz.sh, with the vector
// path and with the portable one (-DTARNWELL_NO_SIMD).
#include "scan_reference.h"
#include "tarn_scan.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

template <typename Prefix>
void run(const std::string& s, const tarnwell::scan::Options& o, std::uint32_t seed,
         const std::vector<tarnwell::scan::Region>& want, const std::vector<int>& p) {
    tarnwell::scan::Scanner<Prefix> scanner(o);
    const std::int64_t n = static_cast<std::int64_t>(s.size());
    std::vector<double> windows(n >= o.window ? n - o.window + 1 : 0, -99.0);
    scanner.set_window_sink(windows.data(), 0, static_cast<std::int64_t>(windows.size()));
    std::minstd_rand rng(seed);
    const std::size_t most = 1 + seed % 64;
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t len = std::min<std::size_t>(1 + rng() % most, s.size() - at);
        std::unique_ptr<unsigned char[]> piece(new unsigned char[len]);
        std::memcpy(piece.get(), s.data() + at, len);
        scanner.feed(piece.get(), len);
        at += len;
    }
    scanner.finish();
    if (!reference::same(scanner.regions(), want)) std::abort();
    std::int64_t total = 0;
    for (int v : p) total += v;
    if (scanner.total() != total) std::abort();
    for (std::size_t i = 0; i < windows.size(); ++i) {
        std::int64_t sum = 0;
        for (std::int64_t k = 0; k < o.window; ++k) sum += p[i + k];
        if (windows[i] != static_cast<double>(sum) / static_cast<double>(o.window)) std::abort();
    }
    // the same scanner, reused for the whole sequence at once
    std::unique_ptr<unsigned char[]> whole(new unsigned char[s.size()]);
    std::memcpy(whole.get(), s.data(), s.size());
    scanner.scan(whole.get(), s.size());
    if (!reference::same(scanner.regions(), want) || scanner.total() != total) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    tarnwell::scan::Options o;
    o.window = 1 + data[0] % 64;
    o.bound = 1 + data[1] % (4 * o.window + 2);
    o.refine = data[2] & 1;
    o.fold = data[2] & 2;
    const std::uint32_t seed = data[3];
    const std::string s(reinterpret_cast<const char*>(data + 4), size - 4);
    const std::vector<tarnwell::scan::Region> want = reference::hits(s, o);
    const std::vector<int> p = reference::run_scores(s, o.fold);
    run<std::uint32_t>(s, o, seed, want, p);
    run<std::uint64_t>(s, o, seed + 1, want, p);
    return 0;
}
