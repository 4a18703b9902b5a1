// libFuzzer harness for the FASTA parser: the input (after a first byte that
// seeds the piece sizes) is a FASTA text handed to the parser in pieces of
// random sizes, each copied into a buffer of exactly its size. The records
// (names, lengths, bases) or the refusal must be those of a plain
// line-by-line reading of the same rules, and the same whatever the pieces.
// Built by tools/fuzz.sh, with the vector path and the portable one.
#include "tarn_fasta.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Record {
    std::string name, bases;
    bool operator==(const Record& o) const { return name == o.name && bases == o.bases; }
};

struct Collect {
    static constexpr bool kBases = true;
    std::vector<Record> records;
    bool begin(std::int64_t, const std::string& name, const tarnwell::fasta::Position&, std::int64_t) {
        records.push_back(Record{name, std::string()});
        return true;
    }
    void bases(const unsigned char* p, std::size_t n) {
        records.back().bases.append(reinterpret_cast<const char*>(p), n);
    }
    void end(std::int64_t, std::int64_t length) {
        if (static_cast<std::int64_t>(records.back().bases.size()) != length) std::abort();
    }
    bool pause() const { return false; }
};

// The rules, line by line: false for a text that must be refused.
bool reference(const std::string& text, std::vector<Record>* out) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty()) lines.push_back(line);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    for (const std::string& l : lines) {
        if (!l.empty() && l[0] == '>') {
            const std::string h = l.substr(1);
            for (unsigned char c : h) {
                if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
            }
            std::size_t a = 0;
            while (a < h.size() && (h[a] == ' ' || h[a] == '\t')) ++a;
            std::size_t z = a;
            while (z < h.size() && h[z] != ' ' && h[z] != '\t') ++z;
            out->push_back(Record{h.substr(a, z - a), std::string()});
            continue;
        }
        for (unsigned char c : l) {
            if (blank(c)) continue;
            // IUPAC nucleotide codes in either case, X, and gap characters
            const bool base = c != 0 && std::strchr("ACGTURYSWKMBDHVNXacgturyswkmbdhvnx-.*+", c) != nullptr;
            if (!base || out->empty()) return false;
            out->back().bases.push_back(static_cast<char>(c));
        }
    }
    return !out->empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<Record> want;
    const bool ok = reference(text, &want);
    std::minstd_rand rng(data[0] + 1);
    Collect got;
    bool refused = false;
    try {
        tarnwell::fasta::Parser parser;
        tarnwell::fasta::Position at;
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t len = std::min<std::size_t>(1 + rng() % 40, text.size() - i);
            std::unique_ptr<unsigned char[]> piece(new unsigned char[len]);
            std::memcpy(piece.get(), text.data() + i, len);
            at.offset = i;
            if (parser.parse(piece.get(), len, at, got) != len) std::abort();
            i += len;
        }
        parser.finish(got);
    } catch (const tarnwell::fasta::Error&) {
        refused = true;
    }
    if (refused == ok) std::abort();
    if (ok && !(got.records == want)) std::abort();
    return 0;
}
