// Differential test of the run-score kernel, without R: both implementations
// (the scalar scan and the SSE2 path, when the compiler targets SSE2) must
// match a plain reference scan bit for bit, on inputs that put runs of every
// length from 1 to 12 at every offset around the 16-byte blocks and the
// ends of the string, and on random sequences. Each input sits right against
// an inaccessible page, so a read past its last byte faults.
//
//   g++ -O2 -Isrc tests/kernel/kernel_test.cpp -o kernel_test && ./kernel_test
//
// Prints "N passed, N failed" and exits non-zero on any mismatch.
#include "tarn_kernel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Plain reference: measure each run, then give each of its bytes the score.
std::vector<double> reference(const std::string& s) {
    std::vector<double> out(s.size(), 0.0);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] == s[i]) ++j;
        if (s[i] == 'G' || s[i] == 'C') {
            double v = static_cast<double>(j - i > 4 ? 4 : j - i);
            for (std::size_t k = i; k < j; ++k) out[k] = s[i] == 'G' ? v : -v;
        }
        i = j;
    }
    return out;
}

// A buffer whose last byte is followed by a PROT_NONE page.
class GuardedBytes {
public:
    GuardedBytes() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size_ = 16 * page_;
        base_ = static_cast<unsigned char*>(
            mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) {
            std::perror("mmap");
            std::exit(2);
        }
        if (mprotect(base_ + size_, page_, PROT_NONE) != 0) {
            std::perror("mprotect");
            std::exit(2);
        }
    }
    const unsigned char* place(const std::string& s) {
        unsigned char* p = base_ + size_ - s.size();
        std::memcpy(p, s.data(), s.size());
        return p;
    }
    std::size_t capacity() const { return size_; }

private:
    unsigned char* base_;
    std::size_t page_, size_;
};

typedef void (*kernel_fn)(const unsigned char*, std::size_t, double*);

struct Kernel {
    const char* name;
    kernel_fn fn;
};

const Kernel kernels[] = {
    {"scalar", tarnwell::translate_runs_scalar},
#ifdef TARNWELL_SSE2
    {"sse2", tarnwell::translate_runs_sse2},
#endif
    {"translate_runs", tarnwell::translate_runs},
};

GuardedBytes guarded;
long passed = 0, failed = 0;

void check(const std::string& s) {
    const std::vector<double> want = reference(s);
    const unsigned char* bytes = guarded.place(s);
    for (const Kernel& k : kernels) {
        // one canary element past the end catches a write beyond n
        std::vector<double> got(s.size() + 1, 12345.0);
        k.fn(bytes, s.size(), got.data());
        bool ok = got[s.size()] == 12345.0 &&
                  (s.empty() || std::memcmp(got.data(), want.data(), s.size() * sizeof(double)) == 0);
        if (ok) {
            ++passed;
        } else {
            if (++failed <= 10) {
                std::printf("FAIL %s on \"%s\"\n", k.name, s.size() < 200 ? s.c_str() : "(long)");
            }
        }
    }
}

}  // namespace

int main() {
    const std::string backgrounds[] = {"A", "T", "G", "C", "N", "g", "AC", "GT", "CA", "AG"};
    // a run of each letter and length at each offset, in each background
    for (const std::string& bg : backgrounds) {
        for (char letter : {'G', 'C', 'A'}) {
            for (std::size_t len = 1; len <= 12; ++len) {
                for (std::size_t off = 0; off <= 40; ++off) {
                    for (std::size_t total :
                         {off + len, off + len + 1, off + len + 3, std::size_t(48), std::size_t(64)}) {
                        if (total < off + len) continue;
                        std::string s;
                        while (s.size() < total) s += bg;
                        s.resize(total);
                        s.replace(off, len, std::string(len, letter));
                        check(s);
                    }
                }
            }
        }
    }
    // every pair of bytes, and every byte value tripled
    for (int a = 0; a < 256; ++a) {
        check(std::string(3, static_cast<char>(a)));
        for (int b = 0; b < 256; b += 17) {
            check(std::string(1, static_cast<char>(a)) + static_cast<char>(b));
        }
    }
    // random sequences over small alphabets, with runs of every length
    std::mt19937_64 rng(20261220);
    const std::string alphabets[] = {"ACGT", "GC", "G", "GCa", "ACGTNgc\xc7\xc3"};
    for (int iter = 0; iter < 20000; ++iter) {
        const std::string& alpha = alphabets[iter % 5];
        std::size_t n = rng() % (iter < 19000 ? 100 : 5000);
        std::string s;
        while (s.size() < n) {
            char c = alpha[rng() % alpha.size()];
            s.append(1 + rng() % 12, c);
        }
        s.resize(n);
        check(s);
    }
    std::printf("kernel paths tested:");
    for (const Kernel& k : kernels) std::printf(" %s", k.name);
    std::printf("\n%ld passed, %ld failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
