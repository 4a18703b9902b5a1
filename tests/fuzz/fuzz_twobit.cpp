// libFuzzer harness for the 2bit reader: the input is written to a file
// and read as a 2bit file. Whatever the bytes, the reader must either refuse
// the file with a reason or list it and read every record whole, with each
// base a T, C, A, G or N in either case, and never read outside the file.
// Built by tools/fuzz.sh, with the vector path and with the portable one.
#include "tarn_twobit.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // in the working folder: tools/fuzz.sh runs the harness in its scratch
    // folder, which goes when the run ends
    static const std::string path = "tarnwell-fuzz-" + std::to_string(getpid()) + ".2bit";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    try {
        tarnwell::twobit::File file(path);
        for (const tarnwell::twobit::Entry& e : file.index()) {
            const std::int64_t n = file.length(e.offset);
            // the whole record, and a few bases from its middle
            std::vector<std::pair<std::int64_t, std::int64_t>> spans = {{0, n}, {n / 3, n / 2}};
            std::string bases;
            file.read(e.offset, spans, &bases);
            if (bases.size() != static_cast<std::size_t>(n + n / 2 - n / 3)) std::abort();
            for (char c : bases) {
                const char u = static_cast<char>(c & ~0x20);
                if (u != 'T' && u != 'C' && u != 'A' && u != 'G' && u != 'N') std::abort();
            }
        }
    } catch (const tarnwell::twobit::Refused&) {}
    return 0;
}
