// Differential test of the track writer, without R: the bedGraph and
// fixedStep wig lines of random window sums, fed in pieces of random sizes,
// must be byte for byte those of a plain line-by-line reading of the rules,
// on 1 to 4 threads. Records are long enough to be cut into many of the
// writer's pieces, with long stretches of one value across the cuts (runs
// that bedGraph merges), and short or empty ones between them. Built with
// -fsanitize=thread it checks the threads' hand-overs too.
//
//   g++ -O2 -pthread -Isrc/scan tests/kernel/track_test.cpp -o track_test -lz && ./track_test
//
// Prints "N passed, N failed" and exits non-zero on any mismatch.
#include "tarn_output.h"
#include "tarn_track.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using tarnwell::write::Format;
using tarnwell::write::Output;
using tarnwell::write::TrackWriter;

long passed = 0, failed = 0;
std::mt19937_64 rng(20261225);

struct Record {
    std::string name;
    std::int64_t length;             // bases
    std::vector<std::int64_t> sums;  // one per window: length - w + 1 of them
};

std::string value_text(std::int64_t k, std::int64_t w) {
    const double x = static_cast<double>(k) / static_cast<double>(w);
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", x);
    if (std::strtod(text, nullptr) != x) std::snprintf(text, sizeof text, "%.17g", x);
    return text;
}

// The rules, one reported window at a time.
std::string expected(const std::vector<Record>& records, Format format, std::int64_t w, std::int64_t step) {
    std::ostringstream out;
    for (const Record& r : records) {
        const std::int64_t n = static_cast<std::int64_t>(r.sums.size());
        bool open = false;
        std::int64_t run_start = 0, run_end = 0, run_k = 0;
        for (std::int64_t i = 0; i < n; i += step) {
            const std::int64_t start = i + (w - 1) / 2, end = std::min(start + step, r.length);
            const std::int64_t k = r.sums[static_cast<std::size_t>(i)];
            if (format == Format::bedgraph) {
                if (open && k == run_k) {
                    run_end = end;
                    continue;
                }
                if (open) out << r.name << '\t' << run_start << '\t' << run_end << '\t' << value_text(run_k, w) << '\n';
                open = true;
                run_start = start;
                run_end = end;
                run_k = k;
            } else {
                // a section from the first window; the cut last interval
                // has one of its own
                if (i == 0)
                    out << "fixedStep chrom=" << r.name << " start=" << start + 1 << " step=" << step
                        << " span=" << step << '\n';
                if (end - start < step) {
                    out << "fixedStep chrom=" << r.name << " start=" << start + 1 << " step=" << end - start
                        << " span=" << end - start << '\n';
                }
                out << value_text(k, w) << '\n';
            }
        }
        if (open) out << r.name << '\t' << run_start << '\t' << run_end << '\t' << value_text(run_k, w) << '\n';
    }
    return out.str();
}

// A record of n windows: stretches of one sum (0 most often) between
// stretches of random sums.
Record random_record(const std::string& name, std::int64_t n, std::int64_t w) {
    Record r;
    r.name = name;
    r.length = n + w - 1;
    std::uniform_int_distribution<std::int64_t> sum(-4 * w, 4 * w);
    std::uniform_int_distribution<std::int64_t> stretch(1, 400000);
    while (static_cast<std::int64_t>(r.sums.size()) < n) {
        const std::int64_t len = std::min<std::int64_t>(stretch(rng), n - static_cast<std::int64_t>(r.sums.size()));
        const int kind = static_cast<int>(rng() % 3);
        const std::int64_t one = kind == 0 ? 0 : sum(rng);
        for (std::int64_t j = 0; j < len; ++j) r.sums.push_back(kind == 2 ? sum(rng) % 3 : one);
    }
    return r;
}

std::string written(const std::string& path, const std::vector<Record>& records, Format format, std::int64_t w,
                    std::int64_t step, int threads) {
    {
        Output out(path, false);
        TrackWriter writer(&out, format, w, step, threads);
        std::uniform_int_distribution<std::int64_t> piece(1, 300000);
        for (const Record& r : records) {
            writer.begin(r.name);
            std::int64_t at = 0, n = static_cast<std::int64_t>(r.sums.size());
            while (at < n) {
                const std::int64_t k = std::min(piece(rng), n - at);
                writer.windows(at, r.sums.data() + at, static_cast<std::size_t>(k));
                at += k;
            }
            writer.end(r.length);
        }
        out.commit();
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts as text against the C library's: at every number of digits and
// either side of each power of ten (the one and two register paths, and
// the portable one from 10^16 on), and at random; a text made once comes
// out the same when written again, as a line's end is reused as the next
// line's start.
void count_texts() {
    using tarnwell::write::CountText;
    std::vector<std::uint64_t> values = {0, UINT64_MAX};
    std::uint64_t power = 1;
    for (int digits = 1; digits <= 19; ++digits) {
        power *= 10;
        values.insert(values.end(), {power - 1, power, power + 1});
    }
    for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
    for (std::uint64_t v : values) {
        char want[64];
        std::snprintf(want, sizeof want, "%llu%llu", static_cast<unsigned long long>(v),
                      static_cast<unsigned long long>(v));
        char got[64];
        const CountText text(v);
        char* end = text.put(text.put(got));
        if (std::string(got, end) != want || text.value() != v) {
            ++failed;
            std::printf("FAIL count text of %llu: \"%s\"\n", static_cast<unsigned long long>(v),
                        std::string(got, end).c_str());
            return;
        }
    }
    ++passed;
}

}  // namespace

int main() {
    count_texts();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/track-test-XXXXXX";
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    if (!mkdtemp(folder.data())) return 2;
    const std::string path = std::string(folder.data()) + "/t.track";
    const std::int64_t piece = 1 << 17;  // the writer's piece, in windows
    for (int round = 0; round < 6; ++round) {
        const std::int64_t w = round % 3 == 0 ? 25 : (round % 3 == 1 ? 1 : 130);
        std::vector<Record> records;
        records.push_back(random_record("chr1", 3 * piece + static_cast<std::int64_t>(rng() % 1000), w));
        records.push_back(random_record("empty", 0, w));
        records.push_back(random_record("x", 1 + static_cast<std::int64_t>(rng() % 50), w));
        records.push_back(random_record("exactly_one_piece", piece, w));
        records.push_back(random_record(std::string(40, 'n'), piece + 1, w));
        records.push_back(random_record("chr2", 2 * piece - 1, w));
        for (Format format : {Format::bedgraph, Format::wig}) {
            for (std::int64_t step : {1, 3, 64}) {
                const std::string want = expected(records, format, w, step);
                for (int threads = 1; threads <= 4; ++threads) {
                    const std::string got = written(path, records, format, w, step, threads);
                    if (got == want) {
                        ++passed;
                        continue;
                    }
                    std::size_t at = 0;
                    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
                    if (++failed <= 10) {
                        std::printf(
                            "FAIL %s window %lld step %lld threads %d: first difference at byte %zu of %zu "
                            "(expected %zu)\n",
                            format == Format::bedgraph ? "bedGraph" : "wig", static_cast<long long>(w),
                            static_cast<long long>(step), threads, at, got.size(), want.size());
                    }
                }
            }
        }
    }
    std::remove(path.c_str());
    rmdir(folder.data());
    tarnwell::write::join_closers();  // the files replaced are closed on threads of their own
    std::printf("%ld passed, %ld failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
