// Reading bases from a UCSC 2bit file (no R in here).
//
// A 2bit file holds a header (signature 0x1A412743 in the writer's byte
// order, version 0 with 32-bit record offsets or 1 with 64-bit ones, the
// record count), an index (each record's name and offset) and the records.
// A record is its length in bases, its runs of N and its soft-masked
// (lower-case) runs as lists of starts and sizes, a reserved word, and the
// bases packed four to a byte, the first in the two highest bits: T 00,
// C 01, A 10, G 11.
//
// Every offset, count and run is checked against the file's size and the
// record's length before anything is read through it, so a cut or corrupt
// file is refused with the reason, never read past or partly.
#ifndef TARNWELL_TARN_TWOBIT_H
#define TARNWELL_TARN_TWOBIT_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarn_fasta.h"  // stat_file(), seek_file()
#include "tarn_refusal.h"

namespace tarnwell {
namespace twobit {

// Why a file cannot be read, in words for the user.
struct Refused : Refusal {
    explicit Refused(const std::string& why) : Refusal("twobit", why) {}
};

struct Entry {
    std::string name;
    std::uint64_t offset;
};

class File {
public:
    explicit File(const std::string& path) {
        fasta::Stamp st;
        if (!fasta::detail::stat_file(path.c_str(), &st)) throw Refused("cannot open it");
        f_ = std::fopen(path.c_str(), "rb");
        if (!f_) throw Refused("cannot open it");
        size_ = static_cast<std::uint64_t>(st.size);
        try {
            header();
        } catch (...) {
            std::fclose(f_);
            throw;
        }
    }
    ~File() { std::fclose(f_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // The index: every record's name and offset.
    std::vector<Entry> index() {
        std::vector<Entry> out;
        std::uint64_t at = 16;
        const std::size_t width = wide_ ? 8 : 4;
        for (std::uint32_t k = 0; k < count_; ++k) {
            unsigned char len = 0;
            read_at(at, &len, 1, "its index is cut short");
            Entry e;
            e.name.resize(len);
            if (len) read_at(at + 1, &e.name[0], len, "its index is cut short");
            unsigned char off[8];
            read_at(at + 1 + len, off, width, "its index is cut short");
            e.offset =
                wide_ ? (static_cast<std::uint64_t>(word(off + (swap_ ? 0 : 4))) << 32) | word(off + (swap_ ? 4 : 0))
                      : word(off);
            if (e.offset >= size_) throw Refused("a record lies beyond its end (the file is cut short)");
            at += 1 + len + width;
            out.push_back(std::move(e));
        }
        return out;
    }

    // The length of the record at `offset`.
    std::int64_t length(std::uint64_t offset) {
        unsigned char b[4];
        read_at(offset, b, 4, "a record is cut short");
        return word(b);
    }

    // Bases [from, to) (0-based) of each interval of the record at
    // `offset`, one after the other into out, with N runs as N and masked
    // runs in lower case. Intervals must lie inside the record.
    void read(std::uint64_t offset, const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::string* out) {
        // the record and the intervals are checked before any room is made
        const Layout r = layout(offset);
        const std::size_t total = checked_total(r, spans.data(), spans.size());
        out->resize(total);
        decode(r, spans.data(), spans.size(), total ? &(*out)[0] : nullptr);
    }

    // Refuses a record whose layout (its runs and packed bases) does not
    // fit the file.
    void check_layout(std::uint64_t offset) { layout(offset); }

    // The same as read() for `count` intervals from spans, their bases
    // written one after another at dst, which has room for them all.
    void read_into(std::uint64_t offset, const std::pair<std::int64_t, std::int64_t>* spans, std::size_t count,
                   char* dst) {
        const Layout r = layout(offset);
        checked_total(r, spans, count);
        decode(r, spans, count, dst);
    }

private:
    struct Layout;

    // The bases the intervals hold; each must lie inside the record.
    static std::size_t checked_total(const Layout& r, const std::pair<std::int64_t, std::int64_t>* spans,
                                     std::size_t count) {
        std::size_t total = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const auto& s = spans[k];
            if (s.first < 0 || s.second > r.length || s.first > s.second) throw std::logic_error("interval outside");
            total += static_cast<std::size_t>(s.second - s.first);
        }
        return total;
    }

    void decode(const Layout& r, const std::pair<std::int64_t, std::int64_t>* spans, std::size_t count, char* dst) {
        std::vector<unsigned char> packed;
        // the four bases of each byte value
        static const struct Table {
            char four[256][4];
            Table() {
                const char base[4] = {'T', 'C', 'A', 'G'};
                for (int v = 0; v < 256; ++v) {
                    for (int k = 0; k < 4; ++k) four[v][k] = base[(v >> (6 - 2 * k)) & 3];
                }
            }
        } table;
        for (std::size_t j = 0; j < count; ++j) {
            const auto& s = spans[j];
            const std::int64_t n = s.second - s.first;
            if (n == 0) continue;
            const std::int64_t first_byte = s.first / 4, last_byte = (s.second - 1) / 4;
            packed.resize(static_cast<std::size_t>(last_byte - first_byte + 1));
            read_at(r.dna + static_cast<std::uint64_t>(first_byte), packed.data(), packed.size(),
                    "a record is cut short");
            // the bases of the first byte from the interval's start, then 4
            // bases per byte straight into dst, the last byte's cut at the end
            char* d = dst;
            const std::int64_t skip = s.first - 4 * first_byte;
            std::size_t k = 0;
            if (skip) {
                const std::int64_t take = std::min<std::int64_t>(4 - skip, n);
                std::memcpy(d, table.four[packed[0]] + skip, static_cast<std::size_t>(take));
                d += take;
                k = 1;
            }
            const std::size_t whole = static_cast<std::size_t>((dst + n - d) / 4);
            for (std::size_t e = k + whole; k < e; ++k, d += 4) std::memcpy(d, table.four[packed[k]], 4);
            if (d < dst + n) std::memcpy(d, table.four[packed[k]], static_cast<std::size_t>(dst + n - d));
            apply(r.n_runs, r.n_longest, s.first, s.second, dst, [](char) { return 'N'; });
            apply(r.masked, r.masked_longest, s.first, s.second, dst,
                  [](char c) { return static_cast<char>(c | 0x20); });
            dst += n;
        }
    }

private:
    // The byte order (from the signature), the version and the count.
    void header() {
        unsigned char head[16];
        read_at(0, head, 16, "it is not a 2bit file (shorter than a header)");
        const std::uint32_t sig = le32(head);
        if (sig == 0x1A412743u) {
            swap_ = false;
        } else if (sig == 0x4327411Au) {
            swap_ = true;
        } else {
            throw Refused("it is not a 2bit file (no 2bit signature)");
        }
        const std::uint32_t version = word(head + 4);
        if (version > 1) throw Refused("it is a 2bit file of an unknown version");
        wide_ = version == 1;
        count_ = word(head + 8);
    }

    typedef std::vector<std::pair<std::int64_t, std::int64_t>> Runs;  // [start, end), sorted

    struct Layout {
        std::int64_t length = 0;
        Runs n_runs, masked;
        std::int64_t n_longest = 0, masked_longest = 0;
        std::uint64_t dna = 0;  // offset of the packed bases
    };

    std::uint32_t le32(const unsigned char* b) const {
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    std::uint32_t word(const unsigned char* b) const {
        if (!swap_) return le32(b);
        return static_cast<std::uint32_t>(b[3]) | static_cast<std::uint32_t>(b[2]) << 8 |
               static_cast<std::uint32_t>(b[1]) << 16 | static_cast<std::uint32_t>(b[0]) << 24;
    }

    void read_at(std::uint64_t at, void* dst, std::size_t n, const char* short_why) {
        if (at > size_ || n > size_ - at) throw Refused(short_why);
        if (fasta::detail::seek_file(f_, at) != 0 || std::fread(dst, 1, n, f_) != n) {
            throw Refused(std::ferror(f_) ? "cannot read it" : short_why);
        }
    }

    // A list of runs (count, starts, sizes) at `at`, checked against the
    // record's length, sorted, and the longest run's size; returns the
    // offset after it.
    std::uint64_t runs_at(std::uint64_t at, std::int64_t length, Runs* out, std::int64_t* longest) {
        unsigned char b[4];
        read_at(at, b, 4, "a record is cut short");
        const std::uint64_t count = word(b);
        if (count > (size_ - at) / 8) throw Refused("a record is cut short");
        std::vector<unsigned char> raw(static_cast<std::size_t>(8 * count));
        if (count) read_at(at + 4, raw.data(), raw.size(), "a record is cut short");
        out->resize(static_cast<std::size_t>(count));
        for (std::size_t k = 0; k < count; ++k) {
            const std::int64_t start = word(&raw[4 * k]), size = word(&raw[4 * (count + k)]);
            if (start + size > length) throw Refused("a run of N or of masked bases lies outside its record");
            (*out)[k] = std::make_pair(start, start + size);
            *longest = std::max(*longest, size);
        }
        // files list their runs in order; sorting is for those that do not
        if (!std::is_sorted(out->begin(), out->end())) std::sort(out->begin(), out->end());
        return at + 4 + 8 * count;
    }

    Layout layout(std::uint64_t offset) {
        Layout r;
        r.length = length(offset);
        std::uint64_t at = runs_at(offset + 4, r.length, &r.n_runs, &r.n_longest);
        at = runs_at(at, r.length, &r.masked, &r.masked_longest);
        r.dna = at + 4;  // after the reserved word
        const std::uint64_t bytes = (static_cast<std::uint64_t>(r.length) + 3) / 4;
        if (r.dna > size_ || bytes > size_ - r.dna) throw Refused("a record is cut short");
        return r;
    }

    // Sets each base of [from, to) that a run covers to f(base); dst holds
    // [from, to). Runs are sorted by start and none is longer than
    // `longest`, so those that can reach [from, to) start in
    // [from - longest, to).
    template <class F>
    static void apply(const Runs& runs, std::int64_t longest, std::int64_t from, std::int64_t to, char* dst, F f) {
        auto it = std::lower_bound(runs.begin(), runs.end(), std::make_pair(from - longest, std::int64_t(0)));
        for (; it != runs.end() && it->first < to; ++it) {
            const std::int64_t a = std::max(it->first, from), b = std::min(it->second, to);
            for (std::int64_t x = a; x < b; ++x) dst[x - from] = f(dst[x - from]);
        }
    }

    std::FILE* f_ = nullptr;
    std::uint64_t size_ = 0;
    bool swap_ = false, wide_ = false;
    std::uint32_t count_ = 0;
};

}  // namespace twobit
}  // namespace tarnwell

#endif  // TARNWELL_TARN_TWOBIT_H
