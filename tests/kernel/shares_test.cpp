// The threaded shares of a FASTA file, without R: a plain or bgzip file cut
// into shares at any bytes (inside headers, at a '>', mid-line, at a bgzip
// member's start, twice at one byte, with shares that hold no record), read
// by 1 to 3 threads that take shares in turn, gives what one reading of the whole file
// gives: the same records, lengths, totals, regions, region bases and runs of
// N, in order. Records are long enough to cross the reader's buffers and
// bgzip's members; a share whose file is not FASTA keeps the reason. And a
// compressed file inflated on a thread of its own reads as it does without
// one, refusals included.
//
//   g++ -O2 -pthread -Isrc/scan tests/kernel/shares_test.cpp -o shares_test -lz && ./shares_test
//
// With TARNWELL_SMALL_TESTS=true, 3 random genomes rather than 12.
// Prints "N passed, N failed" and exits non-zero on any failure.
#include "tarn_jobs.h"

#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using tarnwell::jobs::HitsJob;
using tarnwell::jobs::SharesJob;
using tarnwell::jobs::Span;

long passed = 0, failed = 0, skipped = 0;

void expect(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

// A random genome as FASTA text: records of G4-rich and plain stretches,
// soft-masked parts and runs of N, in lines of one width per record (LF or
// CRLF), some records empty, some over a megabase.
std::string random_fasta(std::mt19937_64& rng, int records) {
    const char* motifs[] = {"GGGTTAGGGTTAGGGTTAGGG", "CCCTAACCCTAACCCTAACCC", "GGGG", "CCCC", "ggggaggg",
                            "NNNNNNNNNNNN"};
    std::string out;
    for (int r = 0; r < records; ++r) {
        out += ">r" + std::to_string(r) + (rng() % 2 ? " some description\t>x" : "") + (rng() % 4 ? "\n" : "\r\n");
        const std::size_t n = rng() % 5 == 0 ? 0 : rng() % 7 == 0 ? 1100000 + rng() % 900000 : rng() % 60000;
        std::string s;
        s.reserve(n + 32);
        while (s.size() < n) {
            if (rng() % 9 == 0) {
                s += motifs[rng() % 6];
            } else {
                s += "ACGTacgtN"[rng() % (rng() % 8 ? 4 : 9)];
            }
        }
        s.resize(n);
        const std::size_t width = 50 + rng() % 31;
        const char* eol = rng() % 3 ? "\n" : "\r\n";
        for (std::size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + eol;
        if (rng() % 6 == 0) out += "\n";  // a blank line before the next header
    }
    return out;
}

// The text as bgzip: members of at most 65280 bytes of text, each a gzip
// member with the BC extra field, then the empty end-of-file member.
std::string bgzip_of(const std::string& text, std::vector<std::int64_t>* starts = nullptr) {
    std::string out;
    auto member = [&](const char* p, std::size_t n) {
        if (starts) starts->push_back(static_cast<std::int64_t>(out.size()));
        std::vector<unsigned char> z(compressBound(static_cast<uLong>(n)) + 64);
        z_stream zs{};
        deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = z.data();
        zs.avail_out = static_cast<uInt>(z.size());
        deflate(&zs, Z_FINISH);
        const std::size_t zn = zs.total_out;
        deflateEnd(&zs);
        const std::size_t bsize = 18 + zn + 8 - 1;
        const unsigned char head[18] = {0x1f,
                                        0x8b,
                                        8,
                                        4,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0xff,
                                        6,
                                        0,
                                        'B',
                                        'C',
                                        2,
                                        0,
                                        static_cast<unsigned char>(bsize & 0xff),
                                        static_cast<unsigned char>(bsize >> 8)};
        out.append(reinterpret_cast<const char*>(head), 18);
        out.append(reinterpret_cast<const char*>(z.data()), zn);
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
        for (int k = 0; k < 4; ++k) out += static_cast<char>((crc >> (8 * k)) & 0xff);
        for (int k = 0; k < 4; ++k) out += static_cast<char>((n >> (8 * k)) & 0xff);
    };
    for (std::size_t i = 0; i < text.size(); i += 65280)
        member(text.data() + i, std::min<std::size_t>(65280, text.size() - i));
    member("", 0);
    return out;
}

std::string write_temp(const std::string& bytes) {
    char name[] = "/tmp/tarnwell-shares-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        std::perror("mkstemp");
        std::exit(2);
    }
    close(fd);
    std::FILE* f = std::fopen(name, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return name;
}

// The text as gzip: `members` gzip members (deflate level 1), one after
// the other.
std::string gzip_of(const std::string& text, int members) {
    std::string out;
    const std::size_t step = text.size() / members + 1;
    for (std::size_t i = 0; i < text.size() || (i == 0 && out.empty()); i += step) {
        z_stream z{};
        deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        const std::size_t n = std::min(step, text.size() - i);
        std::string buf(deflateBound(&z, n) + 32, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + i));
        z.avail_in = static_cast<uInt>(n);
        z.next_out = reinterpret_cast<Bytef*>(&buf[0]);
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, Z_FINISH);
        out += buf.substr(0, buf.size() - z.avail_out);
        deflateEnd(&z);
    }
    return out;
}

// Everything read() gives, where each member's text begins in it (from
// the start of each read: a member's start and the offset in its text),
// and how the reading ended: "" or the refusal. (How the text is cut into
// reads may differ.)
struct Read {
    std::string bytes;
    std::map<std::uint64_t, std::uint64_t> members;
    bool consistent = true;
    std::string ended;
    std::uint64_t whole = 0;  // members libdeflate inflated (read here)
};
Read read_all(const std::string& path, bool ahead, std::size_t cap) {
    Read r;
    try {
        tarnwell::fasta::Input in(path);
        if (ahead) in.read_ahead();
        std::vector<unsigned char> buf(cap);
        for (;;) {
            const std::size_t n = in.read(buf.data(), cap);
            if (!n) break;
            const std::uint64_t begins = r.bytes.size() - in.start().offset;
            const auto seen = r.members.emplace(in.start().member, begins);
            if (seen.first->second != begins) r.consistent = false;
            r.bytes.append(reinterpret_cast<const char*>(buf.data()), n);
        }
        if (!ahead) r.whole = in.whole_members();
    } catch (const tarnwell::fasta::Error& e) {
        r.ended = e.what();
    }
    return r;
}

// What a reading found, records numbered from 1 across the file.
struct Found {
    std::vector<std::string> names, text;
    std::vector<double> lengths, totals;
    std::vector<tarnwell::scan::Region> regions;
    std::vector<int> record;
    std::vector<tarnwell::bases::Gap> gaps;

    void add(const tarnwell::jobs::Collector<std::uint32_t>& job) {
        const int before = static_cast<int>(names.size());
        names.insert(names.end(), job.names.begin(), job.names.end());
        lengths.insert(lengths.end(), job.lengths.begin(), job.lengths.end());
        totals.insert(totals.end(), job.totals.begin(), job.totals.end());
        regions.insert(regions.end(), job.regions.begin(), job.regions.end());
        for (int r : job.record) record.push_back(before + r);
        text.insert(text.end(), job.text.begin(), job.text.end());
        for (tarnwell::bases::Gap g : job.gaps) {
            g.seq += before;
            gaps.push_back(g);
        }
    }
};

// A range share's one record, onto the record before if it continues it
// (the ranges of one record follow one another), else as a record of that
// name.
void add_range(Found* f, const tarnwell::jobs::Collector<std::uint32_t>& part, const std::string& name,
               bool continues) {
    if (!continues) {
        f->add(part);
        f->names.back() = name;
        return;
    }
    const int last = static_cast<int>(f->names.size());
    f->lengths.back() += part.lengths.at(0);
    f->totals.back() += part.totals.at(0);
    f->regions.insert(f->regions.end(), part.regions.begin(), part.regions.end());
    f->record.insert(f->record.end(), part.regions.size(), last);
    f->text.insert(f->text.end(), part.text.begin(), part.text.end());
    for (tarnwell::bases::Gap g : part.gaps) {
        g.seq = last;
        f->gaps.push_back(g);
    }
}

// Each record of a FASTA text (one line width per record, as
// random_fasta() writes them) as a faidx index has it, and where its last
// base ends.
struct Indexed {
    std::string name;
    tarnwell::fasta::Geometry where;
    std::int64_t end;
};
std::vector<Indexed> index_of(const std::string& text) {
    std::vector<Indexed> out;
    std::size_t at = 0;
    while ((at = text.find('>', at)) != std::string::npos) {
        Indexed r;
        const std::size_t eol = text.find('\n', at);
        const std::string header = text.substr(at + 1, eol - at - 1);
        r.name = header.substr(0, header.find_first_of(" \t\r"));
        std::size_t p = eol + 1;
        r.where.offset = static_cast<std::int64_t>(p);
        std::int64_t length = 0;
        while (p < text.size() && text[p] != '>' && text[p] != '\n') {
            const std::size_t end = text.find('\n', p);
            const std::size_t bases = end - p - (text[end - 1] == '\r' ? 1 : 0);
            if (!r.where.line) {
                r.where.line = static_cast<std::int64_t>(bases);
                r.where.width = static_cast<std::int64_t>(end + 1 - p);
            }
            length += static_cast<std::int64_t>(bases);
            r.end = static_cast<std::int64_t>(p + bases);
            p = end + 1;
        }
        if (!length) {
            r.where.line = 60;
            r.where.width = 61;
            r.end = r.where.offset;
        }
        r.where.length = length;
        out.push_back(r);
        at = p;
    }
    return out;
}

// Waits for a shares job to end; false (and *why) if it had no threads or
// a share failed.
bool finished(SharesJob<std::uint32_t>& job, std::string* why) {
    if (!job.started()) {
        *why = "no threads";
        return false;
    }
    while (job.step()) {}
    if (const TarnFailure* f = job.failure()) {
        *why = f->text;
        return false;
    }
    return true;
}

// Reads a plain file in shares of bytes and, for some long records, shares
// of bases between cuts at random places (some at a record's ends, some
// twice); false (and *why) if a share failed.
bool shares_with_ranges(std::mt19937_64& rng, const std::string& path, const std::string& text,
                        const tarnwell::scan::Options& o, Found* found, std::string* why, int* ranges) {
    const std::vector<Indexed> records = index_of(text);
    std::vector<tarnwell::jobs::Share> list;
    std::vector<long> record_of;  // the record of each range share (-1: bytes)
    std::int64_t from = 0;        // where the next share of bytes starts
    auto bytes_to = [&](std::int64_t to) {
        std::vector<std::int64_t> cuts = {from, to};
        for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
            cuts.push_back(from + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(to - from + 1)));
        }
        std::sort(cuts.begin(), cuts.end());
        for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
            tarnwell::jobs::Share s;
            s.from = cuts[k];
            s.to = cuts[k + 1];
            list.push_back(s);
            record_of.push_back(-1);
        }
        from = to;
    };
    for (std::size_t r = 0; r < records.size(); ++r) {
        const std::int64_t n = records[r].where.length;
        if (n < 4000 || rng() % 3 == 0) continue;
        bytes_to(r ? records[r - 1].end : 0);
        std::vector<std::int64_t> at = {0, n};
        for (int i = 1 + static_cast<int>(rng() % 5); i > 0; --i) {
            const std::uint64_t pick = rng() % 6;
            at.push_back(pick == 0   ? 0
                         : pick == 1 ? n
                                     : static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n)));
        }
        std::sort(at.begin(), at.end());
        for (std::size_t k = 0; k + 1 < at.size(); ++k) {
            tarnwell::jobs::Share s;
            s.range = true;
            s.where = records[r].where;
            s.from = at[k];
            s.to = at[k + 1];
            list.push_back(s);
            record_of.push_back(static_cast<long>(r));
            ++*ranges;
        }
        from = records[r].end;
    }
    bytes_to(static_cast<std::int64_t>(text.size()));
    SharesJob<std::uint32_t> job(path, tarnwell::fasta::Stamp(), list, o, 1 + list.size() % 3);
    if (!finished(job, why)) return false;
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (!job.parts[k]) continue;
        if (record_of[k] < 0) {
            found->add(*job.parts[k]);
        } else {
            add_range(found, *job.parts[k], records[static_cast<std::size_t>(record_of[k])].name,
                      k > 0 && record_of[k - 1] == record_of[k]);
        }
    }
    return true;
}

bool same_regions(const Found& a, const Found& b) {
    if (a.regions.size() != b.regions.size()) return false;
    for (std::size_t k = 0; k < a.regions.size(); ++k) {
        const tarnwell::scan::Region &x = a.regions[k], &y = b.regions[k];
        if (x.start != y.start || x.end != y.end || x.strand != y.strand || x.sum != y.sum || x.max_sum != y.max_sum)
            return false;
    }
    return a.record == b.record && a.text == b.text;
}

bool same_gaps(const Found& a, const Found& b) {
    if (a.gaps.size() != b.gaps.size()) return false;
    for (std::size_t k = 0; k < a.gaps.size(); ++k) {
        if (a.gaps[k].seq != b.gaps[k].seq || a.gaps[k].start != b.gaps[k].start || a.gaps[k].end != b.gaps[k].end)
            return false;
    }
    return true;
}

// What a reading in shares found against one reading of the whole file.
void expect_same(const Found& got, const Found& want, const std::string& what) {
    expect(got.names == want.names && got.lengths == want.lengths, what + ": records and lengths");
    expect(got.totals == want.totals, what + ": totals");
    expect(same_regions(got, want), what + ": regions and their bases");
    expect(same_gaps(got, want), what + ": runs of N");
}

Found whole(const std::string& path, const tarnwell::scan::Options& o) {
    HitsJob<std::uint32_t> job(path, tarnwell::fasta::Stamp(), Span(), o);
    while (job.step()) {}
    Found f;
    f.add(job);
    return f;
}

// Reads the shares between `cuts`, on 1 to 3 threads (often fewer than the
// shares, each thread then taking several); false (and *why) if a share
// failed.
bool shares(const std::string& path, const std::vector<std::int64_t>& cuts, const tarnwell::scan::Options& o,
            Found* found, std::string* why) {
    SharesJob<std::uint32_t> job(path, tarnwell::fasta::Stamp(), cuts, o, 1 + cuts.size() % 3);
    if (!finished(job, why)) return false;
    for (const auto& part : job.parts) {
        if (part) found->add(*part);
    }
    return true;
}

// Cut points for a file of `size` bytes whose text is `text` (plain):
// random bytes, some at a '>' or just after one, repeated ones, the ends.
std::vector<std::int64_t> random_cuts(std::mt19937_64& rng, std::int64_t size, const std::string& text) {
    std::vector<std::int64_t> cuts = {0, size};
    const int k = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < k; ++i) {
        std::int64_t c = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(size + 1));
        if (!text.empty() && rng() % 3 == 0) {
            const std::size_t gt = text.find('>', static_cast<std::size_t>(c));
            if (gt != std::string::npos) c = static_cast<std::int64_t>(gt) + static_cast<std::int64_t>(rng() % 2);
        }
        cuts.push_back(std::min(c, size));
        if (rng() % 5 == 0) cuts.push_back(cuts.back());  // an empty share
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

}  // namespace

int main() {
    std::mt19937_64 rng(2027);
    // (fewer genomes where each costs much more: under ThreadSanitizer)
    const char* small = std::getenv("TARNWELL_SMALL_TESTS");
    const int genomes = small && std::string(small) == "true" ? 3 : 12;
    for (int t = 0; t < genomes; ++t) {
        const std::string text = random_fasta(rng, 1 + static_cast<int>(rng() % 12));
        tarnwell::scan::Options o;
        o.window = 5 + static_cast<std::int64_t>(rng() % 40);
        o.bound = static_cast<std::int64_t>(o.window * (1.1 + (rng() % 20) / 10.0));
        o.fold = rng() % 2;
        o.gaps = rng() % 2 ? 10 : 0;
        for (int packed = 0; packed < 2; ++packed) {
            const std::string bytes = packed ? bgzip_of(text) : text;
            const std::string path = write_temp(bytes);
            const Found want = whole(path, o);
            for (int c = 0; c < 6; ++c) {
                const std::vector<std::int64_t> cuts =
                    random_cuts(rng, static_cast<std::int64_t>(bytes.size()), packed ? std::string() : text);
                Found got;
                std::string why;
                const std::string what = std::string(packed ? "bgzip" : "plain") + " genome " + std::to_string(t) +
                                         ", " + std::to_string(cuts.size() - 1) + " shares";
                if (!shares(path, cuts, o, &got, &why)) {
                    expect(false, what + ": " + why);
                    continue;
                }
                expect_same(got, want, what);
            }
            for (int c = 0; !packed && c < 6; ++c) {
                Found got;
                std::string why;
                int ranges = 0;
                const bool read = shares_with_ranges(rng, path, text, o, &got, &why, &ranges);
                const std::string what =
                    "plain genome " + std::to_string(t) + ", " + std::to_string(ranges) + " shares of records' bases";
                if (!read) {
                    expect(false, what + ": " + why);
                    continue;
                }
                expect_same(got, want, what);
            }
            std::remove(path.c_str());
        }
    }
    // shares of records' bases where cuts are hard to place: long runs of N
    // (which no cut may split), and G4s close together for longer than one
    // read, so that the search for a cut reads on; and windows so wide that
    // what the search needs is more than one read (t 4 and 5)
    for (int t = 0; t < 6; ++t) {
        std::string text;
        for (int r = 0; r < 3; ++r) {
            std::string s;
            while (s.size() < 40000) {
                const std::uint64_t pick = rng() % 4;
                if (pick == 0) {
                    s.append(300 + rng() % 3000, rng() % 2 ? 'N' : 'n');
                } else if (pick == 1) {
                    for (std::size_t k = 6000 + rng() % 6000; k > 0; k -= std::min<std::size_t>(k, 30)) {
                        s += rng() % 2 ? "GGGTTAGGGTTAGGGTTAGGGACACAC" : "CCCTAACCCTAACCCTAACCCAGAGAG";
                    }
                } else {
                    for (std::size_t k = 500 + rng() % 3000; k > 0; --k) s += "ACGT"[rng() % 4];
                }
            }
            text += ">h" + std::to_string(r) + "\n";
            for (std::size_t i = 0; i < s.size(); i += 70) text += s.substr(i, 70) + "\n";
        }
        tarnwell::scan::Options o;
        o.gaps = 10;
        o.window = t < 2 ? 25 : t < 4 ? 12 : 1500;
        o.bound = t < 2 ? 38 : t < 4 ? 17 : 1800;
        o.fold = t % 2;
        const std::string path = write_temp(text);
        const Found want = whole(path, o);
        for (int c = 0; c < 8; ++c) {
            Found got;
            std::string why;
            int ranges = 0;
            const std::string what = "long runs of N and G4s, " + std::to_string(t) + "." + std::to_string(c);
            if (!shares_with_ranges(rng, path, text, o, &got, &why, &ranges)) {
                expect(false, what + ": " + why);
                continue;
            }
            expect_same(got, want, what + " (" + std::to_string(ranges) + " shares of records' bases)");
        }
        std::remove(path.c_str());
    }
    // a '>' inside a header line is no record's start, also where it is the
    // first byte of a bgzip member that a share starts at; a '>' there after
    // a line's end is one
    for (const bool inside : {true, false}) {
        const std::size_t at = 65280;                    // the second member's first byte of text
        const std::size_t first = inside ? at - 5 : at;  // where r1's '>' lies
        std::string text = ">r0\n";
        while (text.size() + 61 <= first) text += std::string(60, 'G') + "\n";
        text += std::string(first - text.size() - 1, 'C') + "\n";
        text += inside ? ">r1 d>x\nGGGTTAGGGTTAGGGTTAGGG\n" : ">r1\nGGGTTAGGGTTAGGGTTAGGG\n";
        std::vector<std::int64_t> starts;
        const std::string bytes = bgzip_of(text, &starts);
        const std::string path = write_temp(bytes);
        tarnwell::scan::Options o;
        const Found want = whole(path, o);
        Found got;
        std::string why;
        const bool read = shares(path, {0, starts[1], static_cast<std::int64_t>(bytes.size())}, o, &got, &why);
        expect(text[at] == '>' && want.names.size() == 2 && read && got.names == want.names && same_regions(got, want),
               inside ? "a '>' inside a header at a member's start" : "a record at a member's start");
        std::remove(path.c_str());
    }
    // a compressed file read on a thread of its own gives the bytes, the
    // starts and the refusal (at the same byte) of reading it here: gzip of
    // one member and of several, bgzip, each whole, cut short and with a
    // byte changed
    {
        const std::string text = random_fasta(rng, 8);
        for (int kind = 0; kind < 3; ++kind) {
            const std::string whole = kind == 0 ? gzip_of(text, 1) : kind == 1 ? gzip_of(text, 5) : bgzip_of(text);
            for (int damage = 0; damage < 3; ++damage) {
                std::string bytes = whole;
                if (damage == 1) bytes.resize(bytes.size() * 2 / 3);
                if (damage == 2) bytes[bytes.size() / 2] ^= 0x55;
                const std::string path = write_temp(bytes);
                for (const std::size_t cap : {std::size_t(1) << 20, std::size_t(70000), std::size_t(4096)}) {
                    const Read here = read_all(path, false, cap), ahead = read_all(path, true, cap);
                    const std::string what = "kind " + std::to_string(kind) + ", damage " + std::to_string(damage) +
                                             ", reads of " + std::to_string(cap);
                    // (a refused reading may have handed out more or less of the text before
                    // its refusal, as the text was cut into reads)
                    const std::size_t common = std::min(here.bytes.size(), ahead.bytes.size());
                    const bool same =
                        here.ended == ahead.ended && here.consistent && ahead.consistent &&
                        here.bytes.compare(0, common, ahead.bytes, 0, common) == 0 &&
                        (damage ? !here.ended.empty()
                                : here.bytes == text && ahead.bytes == text && here.members == ahead.members);
                    expect(same,
                           "reading ahead is reading here: " + what + " (" + here.ended + " / " + ahead.ended + ")");
                }
                std::remove(path.c_str());
            }
        }
    }
    // bgzip inflated by libdeflate gives the bytes, the starts and the
    // refusal (in the same words) of zlib alone: whole files, and files with
    // a member damaged in each of its parts (data, CRC, length, block size,
    // header flags), cut short or followed by other bytes
    if (!tarnwell::libdeflate::api()) {
        std::printf("libdeflate is not on this machine: its bgzip reading is not tested\n");
        ++skipped;
    } else {
        const std::string text = random_fasta(rng, 8);
        std::vector<std::int64_t> starts;
        const std::string whole = bgzip_of(text, &starts);
        const std::size_t second = static_cast<std::size_t>(starts.at(1)),
                          third = static_cast<std::size_t>(starts.at(2));
        const std::vector<std::string> damages = {"none",      "data",  "crc",       "length",     "size up",
                                                  "size down", "flags", "cut short", "cut at end", "bytes after"};
        for (const std::string& damage : damages) {
            std::string bytes = whole;
            if (damage == "data") bytes[(second + third) / 2] ^= 0x20;
            if (damage == "crc") bytes[third - 8] ^= 1;
            if (damage == "length") bytes[third - 4] ^= 1;
            if (damage == "size up") ++bytes[second + 16];
            if (damage == "size down") --bytes[second + 16];
            if (damage == "flags") bytes[second + 3] |= 0x10;  // FCOMMENT, with no comment there
            if (damage == "cut short") bytes.resize(third - 3);
            if (damage == "cut at end") bytes.resize(static_cast<std::size_t>(starts.back()));
            if (damage == "bytes after") bytes += "\x1f\x8b\x08garbage";
            const std::string path = write_temp(bytes);
            for (const std::size_t cap :
                 {std::size_t(1) << 20, std::size_t(65280), std::size_t(70000), std::size_t(4096)}) {
                unsetenv("TARNWELL_NO_LIBDEFLATE");
                const Read fast = read_all(path, false, cap), ahead = read_all(path, true, cap);
                setenv("TARNWELL_NO_LIBDEFLATE", "true", 1);
                const Read slow = read_all(path, false, cap);
                unsetenv("TARNWELL_NO_LIBDEFLATE");
                const std::string what = "libdeflate, damage " + damage + ", reads of " + std::to_string(cap);
                expect(fast.bytes == slow.bytes && fast.members == slow.members && fast.ended == slow.ended &&
                           fast.consistent && ahead.ended == slow.ended,
                       what + " (" + fast.ended + " / " + slow.ended + ")");
                // (a wrong block size is no fault of the stream: read front to back, zlib
                // needs none, and the member is zlib's to read)
                const bool sound = damage == "none" || damage == "size up" || damage == "size down";
                expect(sound ? slow.ended.empty() && slow.bytes == text : !slow.ended.empty(),
                       what + ": read whole or refused");
                // every member is inflated whole by libdeflate where reads can hold its text
                expect(slow.whole == 0 && (damage != "none" || cap < 65280 || fast.whole == starts.size()),
                       what + ": members inflated whole");
            }
            std::remove(path.c_str());
        }
    }
    // a share that meets a byte that is no base keeps the reason, and so
    // does the job
    {
        std::string text = random_fasta(rng, 6) + ">bad\nACGT1ACGT\n";
        const std::string path = write_temp(text);
        tarnwell::scan::Options o;
        Found got;
        std::string why;
        const std::vector<std::int64_t> cuts = {0, static_cast<std::int64_t>(text.size() / 2),
                                                static_cast<std::int64_t>(text.size())};
        expect(!shares(path, cuts, o, &got, &why) && why.find("bad") != std::string::npos,
               "a refused share's reason names the record: " + why);
        std::remove(path.c_str());
    }
    // a share of a record's bases that meets a byte that is no base fails the
    // job, and the shares it stops (some before they read a base) leave it
    // whole
    for (int t = 0; t < 6; ++t) {
        std::string bases = std::string(60000, 'A');
        for (char& b : bases) b = "ACGT"[rng() % 4];
        bases[static_cast<std::size_t>(t) * 9000 + 500] = '1';
        std::string text = ">long\n";
        for (std::size_t i = 0; i < bases.size(); i += 60) text += bases.substr(i, 60) + "\n";
        const std::string path = write_temp(text);
        const std::vector<Indexed> records = index_of(text);
        std::vector<tarnwell::jobs::Share> list;
        for (std::int64_t at = 0; at < 60000; at += 2500) {
            tarnwell::jobs::Share s;
            s.range = true;
            s.where = records.at(0).where;
            s.from = at;
            s.to = at + 2500;
            list.push_back(s);
        }
        SharesJob<std::uint32_t> job(path, tarnwell::fasta::Stamp(), list, tarnwell::scan::Options(), 4);
        std::string why;
        expect(!finished(job, &why) && why.find("does not match") != std::string::npos,
               "a refused share of a record's bases fails the job: " + why);
        std::remove(path.c_str());
    }
    std::printf("%ld passed, %ld failed, %ld skipped\n", passed, failed, skipped);
    return failed ? 1 : 0;
}
