// Test of the bigWig writer, without R: random window means on records of
// several lengths (one shorter than the window, one whose last window is
// cut) are written on 1 to 4 threads and in batches of 1 to 256 blocks. Every
// file must be byte for byte the one of one thread and full batches, and
// its data sections, inflated one after another, must hold each record's
// values at their places. Small batches make the hand-over between data
// and zoom batches happen many times; built with -fsanitize=thread it
// checks the threads too.
//
//   g++ -O2 -pthread -Isrc/scan -Itests/kernel tests/kernel/bigwig_test.cpp -o bigwig_test -lz && ./bigwig_test
//
// Prints "N passed, N failed" and exits non-zero on any mismatch.
#include "tarn_bigwig.h"

#include "counts.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using tarnwell::bigwig::Chrom;
using tarnwell::bigwig::Writer;
using tarnwell::bigwig::detail::get32;
using tarnwell::bigwig::detail::get_float;

using counts::check;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint64_t get64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

struct Case {
    std::vector<Chrom> chroms;
    std::vector<std::vector<float>> values;  // the windows of each record
    std::int64_t window, step;
};

// Writes the case's bigWig; its bytes.
std::string write(const Case& c, int threads, std::size_t batch, const std::string& dir) {
    const std::string path = dir + "/out.bw", spill = dir + "/out.zoom";
    {
        Writer bw(path.c_str(), spill.c_str(), c.chroms, c.window, c.step, threads, batch);
        for (std::size_t k = 0; k < c.chroms.size(); ++k) {
            if (c.values[k].empty()) continue;
            bw.begin(static_cast<std::uint32_t>(k));
            // in pieces of a few sizes, as the track's items come
            for (std::size_t at = 0; at < c.values[k].size();) {
                const std::size_t n = std::min<std::size_t>(c.values[k].size() - at, 1 + (at * 7919) % 5000);
                bw.add(c.values[k].data() + at, n);
                at += n;
            }
        }
        bw.finish();
    }
    std::remove(spill.c_str());
    return read_file(path);
}

// The data sections of a bigWig, inflated one after another from the
// data's start to its index: each value with its record and start, in file
// order, against the windows fed.
bool data_holds(const std::string& file, const Case& c) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    if (file.size() < 64 || get32(p) != 0x888FFC26u) return false;
    const std::uint64_t data = get64(p + 16), index = get64(p + 24);
    std::uint64_t at = data + 8;
    const std::uint64_t sections = get64(p + data);
    std::vector<std::size_t> next(c.chroms.size(), 0);
    std::vector<unsigned char> out(1 << 16);
    for (std::uint64_t s = 0; s < sections; ++s) {
        z_stream z{};
        if (inflateInit(&z) != Z_OK) return false;
        z.next_in = const_cast<unsigned char*>(p + at);
        z.avail_in = static_cast<uInt>(index - at);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_FINISH);
        const std::size_t used = z.total_in, made = z.total_out;
        inflateEnd(&z);
        if (rc != Z_STREAM_END || made < 24) return false;
        at += used;
        const std::uint32_t chrom = get32(&out[0]), start = get32(&out[4]), step = get32(&out[12]);
        const std::size_t n = static_cast<std::size_t>(out[22]) | static_cast<std::size_t>(out[23]) << 8;
        if (out[20] != 3 || made != 24 + 4 * n || chrom >= c.chroms.size()) return false;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t w = next[chrom]++;
            if (w >= c.values[chrom].size()) return false;
            const std::uint64_t expect = w * static_cast<std::uint64_t>(c.step) + (c.window - 1) / 2;
            if (start + j * step != expect || get_float(&out[24 + 4 * j]) != c.values[chrom][w]) return false;
        }
    }
    if (at != index) return false;
    for (std::size_t k = 0; k < c.chroms.size(); ++k) {
        if (next[k] != c.values[k].size()) return false;
    }
    return true;
}

Case make_case(std::mt19937_64& rng, std::int64_t window, std::int64_t step, std::vector<std::uint64_t> lengths) {
    Case c;
    c.window = window;
    c.step = step;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        c.chroms.push_back({"chr" + std::to_string(k + 1), lengths[k]});
        const std::uint64_t len = lengths[k], w = static_cast<std::uint64_t>(window);
        const std::uint64_t windows = len >= w ? (len - w) / static_cast<std::uint64_t>(step) + 1 : 0;
        std::vector<float> v(windows);
        // window means: multiples of 1 / window from -4 to 4, in runs
        std::int64_t sum = 0;
        for (float& x : v) {
            if (rng() % 3 == 0) sum = static_cast<std::int64_t>(rng() % (8 * window + 1)) - 4 * window;
            x = static_cast<float>(static_cast<double>(sum) / static_cast<double>(window));
        }
        c.values.push_back(std::move(v));
    }
    return c;
}

}  // namespace

int main() {
    char dir[] = "/tmp/bigwig-test-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 2;
    }
    std::mt19937_64 rng(20261231);
    const bool small = std::getenv("TARNWELL_SMALL_TESTS") != nullptr;
    std::vector<Case> cases;
    cases.push_back(make_case(rng, 25, 1, {small ? 150000u : 700000u, 7, 40003, 1}));
    cases.push_back(make_case(rng, 15, 4, {9, small ? 90000u : 400001u, 15, 16}));
    cases.push_back(make_case(rng, 5, 1, {2000}));
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const std::string first = write(c, 1, 256, dir);
        check(data_holds(first, c), "case " + std::to_string(k) + ": the data sections hold the windows");
        for (int threads : {1, 2, 4}) {
            for (std::size_t batch : {1, 2, 7, 256}) {
                if (threads == 1 && batch == 256) continue;
                const std::string other = write(c, threads, batch, dir);
                check(other == first, "case " + std::to_string(k) + ", " + std::to_string(threads) +
                                          " threads, batch " + std::to_string(batch) + ": the same file");
            }
        }
        // with zlib alone (the blocks above are libdeflate's where it is there)
        setenv("TARNWELL_NO_LIBDEFLATE", "true", 1);
        const std::string zlib_one = write(c, 1, 256, dir), zlib_two = write(c, 2, 7, dir);
        unsetenv("TARNWELL_NO_LIBDEFLATE");
        check(data_holds(zlib_one, c) && zlib_two == zlib_one,
              "case " + std::to_string(k) + ", zlib alone: the windows, and the same file on 2 threads");
    }
    rmdir(dir);
    return counts::report();
}
