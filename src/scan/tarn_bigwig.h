// bigWig files from a track's window means (no R in here). The track
// writer, in its `items` format, leaves a stream of records, each a marker
// (four 0xFF bytes, the name's length as 4 bytes, the name) and then the
// mean of each reported window as a 4-byte float, little-endian. Window j
// of a record of length L covers bases [j * step + (w - 1) / 2, that +
// step), the last cut at L, as in the track's bedGraph. The file made from
// them is the bigWig of the UCSC browser's format, version 4:
//
//   header (64 bytes), zoom headers (24 bytes each, room for kMaxZooms),
//   the total summary (40), the records' B+ tree, the data (a count, then
//   zlib sections of up to kItemsPerSlot fixedStep values of one record;
//   a record's last, cut window in a section of its own), its R-tree
//   index, and for each zoom level its data (a count, then zlib blocks of
//   summaries) and its R-tree index; the magic again at the end.
//
// A zoom level summarises bins of `reduction` bases (aligned to multiples
// of it on each record, the last cut at the record's end): the bases with
// a value, their smallest and largest value, the sum of values and of
// their squares, one per base. The first level's bins are 16 steps (at
// least 40 bases), each next one four times the one before; levels whose
// bins would span the longest record are left out. All levels are made as
// the values come, each from the one below it, and their blocks wait in a
// second temporary file until the data and its index are written.
#ifndef TARNWELL_TARN_BIGWIG_H
#define TARNWELL_TARN_BIGWIG_H

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarn_deflate.h"
#include "tarn_refusal.h"
#include "tarn_thread.h"

namespace tarnwell {
namespace bigwig {

enum { kMaxZooms = 10, kItemsPerSlot = 1024, kBlockSize = 256 };

// A failure to read or write a file: what went wrong, as the system says.
class Failure : public Refusal {
public:
    explicit Failure(const std::string& why) : Refusal("write", why) {}
};

struct Chrom {
    std::string name;
    std::uint64_t length = 0;
};

namespace detail {

inline void put32(unsigned char* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}
inline void put64(unsigned char* p, std::uint64_t v) {
    for (int k = 0; k < 8; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}
inline void put_float(unsigned char* p, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(p, v);
}
inline void put_double(unsigned char* p, double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    put64(p, v);
}
inline bool little_endian() {
    const std::uint32_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}
inline std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline float get_float(const unsigned char* p) {
    const std::uint32_t v = get32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// A summary of the values over some bases.
struct Summary {
    std::uint64_t bases = 0;
    double min = 0, max = 0, sum = 0, squares = 0;
    void add(double v, std::uint64_t n) {
        if (!bases || v < min) min = v;
        if (!bases || v > max) max = v;
        bases += n;
        sum += v * static_cast<double>(n);
        squares += v * v * static_cast<double>(n);
    }
    void add(const Summary& s) {
        if (!s.bases) return;
        if (!bases || s.min < min) min = s.min;
        if (!bases || s.max > max) max = s.max;
        bases += s.bases;
        sum += s.sum;
        squares += s.squares;
    }
};

// A block of the file and what it covers, for an R-tree leaf.
struct Block {
    std::uint32_t chrom, start, end_chrom, end;
    std::uint64_t offset, size;
};

// One thread's compression of blocks into zlib streams: by libdeflate
// where the machine has it (about twice as fast), otherwise by a zlib
// stream reset between blocks, the same bytes as compress2() at `level`
// without a new stream's memory (about 256 kB, fresh pages each time) for
// every block. Every Deflater of a process makes the same bytes for a
// block, so a file is the same whatever thread compressed which block.
class Deflater {
public:
    explicit Deflater(int level) : level_(level) { fast_.start(level); }
    ~Deflater() {
        if (ready_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses raw into *packed (its size, compressBound()'s at least, is
    // set to the bytes made); a zlib status.
    int pack(const std::vector<unsigned char>& raw, std::vector<unsigned char>* packed) {
        if (fast_.on()) {
            const std::size_t bound = fast_.bound(raw.size());
            if (packed->size() < bound) packed->resize(bound);
            const std::size_t made = fast_.pack(raw.data(), raw.size(), packed->data(), packed->size());
            if (!made) return Z_BUF_ERROR;
            packed->resize(made);
            return Z_OK;
        }
        if (!ready_) {
            if (deflateInit(&z_, level_) != Z_OK) return Z_MEM_ERROR;
            ready_ = true;
        } else if (deflateReset(&z_) != Z_OK) {
            return Z_STREAM_ERROR;
        }
        const uLong bound = compressBound(static_cast<uLong>(raw.size()));
        if (packed->size() < bound) packed->resize(bound);
        z_.next_in = const_cast<unsigned char*>(raw.data());
        z_.avail_in = static_cast<uInt>(raw.size());
        z_.next_out = packed->data();
        z_.avail_out = static_cast<uInt>(bound);
        const int rc = deflate(&z_, Z_FINISH);
        if (rc != Z_STREAM_END) return rc == Z_OK ? Z_BUF_ERROR : rc;
        packed->resize(static_cast<std::size_t>(z_.total_out));
        return Z_OK;
    }

private:
    libdeflate::Compressor fast_;
    z_stream z_{};
    int level_;
    bool ready_ = false;
};

// Blocks to compress: the first n of `raw` (their buffers kept from batch
// to batch, so that their memory is reused), their places, and for zoom
// blocks (`spill`) the level of each.
struct Batch {
    std::vector<std::vector<unsigned char>> raw, packed;
    std::vector<Block> blocks;
    std::vector<std::size_t> levels;
    std::vector<int> status;
    std::size_t n = 0;
    bool spill = false;

    // The buffer of the next block, empty.
    std::vector<unsigned char>& next() {
        if (n == raw.size()) raw.emplace_back();
        raw[n].clear();
        return raw[n++];
    }
    void clear() {
        n = 0;
        blocks.clear();
        levels.clear();
    }
};

}  // namespace detail

// The bigWig file at `path` (made, or emptied, here), written with checked
// writes, zoom blocks kept in `spill` meanwhile; finish() completes it. The
// caller renames it over its target and removes the spill file.
class Writer {
public:
    Writer(const char* path, const char* spill, const std::vector<Chrom>& chroms, std::int64_t window,
           std::int64_t step, int threads, std::size_t batch = kBatch)
        : chroms_(chroms), threads_(std::max(1, std::min(threads, 64))), batch_(std::max<std::size_t>(1, batch)) {
        zoom_filling_.spill = true;
        if (chroms_.empty()) throw std::invalid_argument("a bigWig needs at least one record");
        if (window < 1 || step < 1 || step > 0xFFFFFFFFll) throw std::invalid_argument("bad window or step");
        offset_ = static_cast<std::uint64_t>((window - 1) / 2);
        window_ = static_cast<std::uint64_t>(window);
        step_ = static_cast<std::uint64_t>(step);
        for (const Chrom& c : chroms_) {
            if (c.length > 0xFFFFFFFFull) {
                throw Failure("a bigWig holds records of up to 4294967295 bases; \"" + c.name + "\" is longer");
            }
            longest_ = std::max(longest_, c.length);
        }
        double reduction = std::max(40.0, 16.0 * static_cast<double>(step_));
        while (reductions_.size() < kMaxZooms && reduction < static_cast<double>(longest_)) {
            reductions_.push_back(static_cast<std::uint32_t>(reduction));
            reduction *= 4;
        }
        zooms_.resize(reductions_.size());
        f_ = std::fopen(path, "wb");
        if (!f_) fail("");
        if (!reductions_.empty()) {
            spill_ = std::fopen(spill, "w+b");
            if (!spill_) fail("its temporary file");
        }
        // the header, the zoom headers and the total summary, filled in at the end
        std::vector<unsigned char> zeros(64 + 24 * kMaxZooms + 40, 0);
        write(zeros.data(), zeros.size());
        summary_offset_ = 64 + 24 * kMaxZooms;
        chrom_tree_offset_ = tell();
        write_chrom_tree();
        data_offset_ = tell();
        unsigned char count[8] = {0};
        write(count, 8);  // the number of sections, filled in at the end
    }
    ~Writer() {
        stop_helpers();
        if (f_) std::fclose(f_);
        if (spill_) std::fclose(spill_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The values of record `chrom` (an index into the records) follow, in
    // order along it; records come in their order, each once.
    void begin(std::uint32_t chrom) {
        if (chrom >= chroms_.size() || (begun_ && chrom <= chrom_))
            throw Failure("the track's records are out of order");
        end_record();
        begun_ = true;
        chrom_ = chrom;
        next_ = 0;
        const std::uint64_t len = chroms_[chrom].length;
        expected_ = len >= window_ ? (len - window_) / step_ + 1 : 0;
    }
    // The means of the next n windows.
    void add(const float* v, std::size_t n) {
        while (n) {
            if (!begun_ || next_ == expected_) throw Failure("the track has more windows than its record");
            const std::uint64_t len = chroms_[chrom_].length;
            // the windows before `whole` cover step_ bases each; the last may be cut
            const std::uint64_t whole = std::min(expected_, len >= offset_ ? (len - offset_) / step_ : 0);
            if (next_ >= whole) {
                add_cut(*v++);
                --n;
                continue;
            }
            if (section_.size() == kItemsPerSlot) end_section();
            const std::uint64_t start = next_ * step_ + offset_;
            if (section_.empty()) {
                section_start_ = static_cast<std::uint32_t>(start);
                section_span_ = static_cast<std::uint32_t>(step_);
            }
            const std::size_t m =
                static_cast<std::size_t>(std::min<std::uint64_t>({n, whole - next_, kItemsPerSlot - section_.size()}));
            section_.insert(section_.end(), v, v + m);
            summarise(start, v, m);
            next_ += m;
            values_ += m;
            v += m;
            n -= m;
        }
    }

    // Writes the index, the zoom levels and the header.
    void finish() {
        end_record();
        if (!values_) throw Failure("a bigWig needs at least one window");
        submit(&filling_);
        complete();
        const std::uint64_t index_offset = tell();
        write_rtree(blocks_, index_offset);
        // the zoom levels: each one's blocks copied from the spill file
        for (std::size_t z = 0; z < zooms_.size(); ++z) close_bin(z);
        for (std::size_t z = 0; z < zooms_.size(); ++z) end_zoom_block(z);
        submit(&zoom_filling_);
        complete();
        stop_helpers();
        std::vector<std::uint64_t> zoom_data(zooms_.size()), zoom_index(zooms_.size());
        std::vector<unsigned char> copy;
        for (std::size_t z = 0; z < zooms_.size(); ++z) {
            zoom_data[z] = tell();
            unsigned char count[4];
            detail::put32(count, static_cast<std::uint32_t>(std::min<std::uint64_t>(zooms_[z].count, 0xFFFFFFFFu)));
            write(count, 4);
            for (detail::Block& b : zooms_[z].blocks) {
                copy.resize(static_cast<std::size_t>(b.size));
                errno = 0;
                if (seek(spill_, b.offset) != 0 || std::fread(copy.data(), 1, copy.size(), spill_) != copy.size()) {
                    fail("reading back its temporary file");
                }
                b.offset = tell();
                write(copy.data(), copy.size());
            }
            zoom_index[z] = tell();
            write_rtree(zooms_[z].blocks, zoom_index[z]);
        }
        unsigned char magic[4];
        detail::put32(magic, 0x888FFC26u);
        write(magic, 4);
        // the header
        unsigned char h[64] = {0};
        detail::put32(h, 0x888FFC26u);
        h[4] = 4;  // version
        h[6] = static_cast<unsigned char>(zooms_.size());
        detail::put64(h + 8, chrom_tree_offset_);
        detail::put64(h + 16, data_offset_);
        detail::put64(h + 24, index_offset);
        detail::put64(h + 44, summary_offset_);
        detail::put32(h + 52, static_cast<std::uint32_t>(max_raw_));
        write_at(0, h, 64);
        std::vector<unsigned char> zh(24 * zooms_.size());
        for (std::size_t z = 0; z < zooms_.size(); ++z) {
            detail::put32(&zh[24 * z], reductions_[z]);
            detail::put64(&zh[24 * z + 8], zoom_data[z]);
            detail::put64(&zh[24 * z + 16], zoom_index[z]);
        }
        if (!zh.empty()) write_at(64, zh.data(), zh.size());
        unsigned char s[40];
        detail::put64(s, total_.bases);
        detail::put_double(s + 8, total_.min);
        detail::put_double(s + 16, total_.max);
        detail::put_double(s + 24, total_.sum);
        detail::put_double(s + 32, total_.squares);
        write_at(summary_offset_, s, 40);
        unsigned char n[8];
        detail::put64(n, sections_);
        write_at(data_offset_, n, 8);
        errno = 0;
        if (std::fflush(f_) != 0) fail("");
        const int closed = std::fclose(f_);
        f_ = nullptr;
        if (closed != 0) fail("");
    }

private:
    // --- file access, every call checked ---------------------------------
    // the system's reason, after what failed if that is not the file itself
    [[noreturn]] void fail(const char* what) const {
        const int e = errno;
        const std::string why = e ? std::strerror(e) : "unknown error";
        throw Failure(*what ? std::string(what) + ": " + why : why);
    }
    std::uint64_t tell() const { return written_; }
    void write(const void* p, std::size_t n) {
        errno = 0;
        if (n && std::fwrite(p, 1, n, f_) != n) fail("");
        written_ += n;
    }
    // Rewrites bytes already written at `offset`, then goes back to the end.
    void write_at(std::uint64_t offset, const void* p, std::size_t n) {
        errno = 0;
        if (std::fflush(f_) != 0 || seek(f_, offset) != 0 || std::fwrite(p, 1, n, f_) != n || std::fflush(f_) != 0 ||
            seek(f_, written_) != 0) {
            fail("");
        }
    }
    static int seek(std::FILE* f, std::uint64_t offset) {
#if defined(_WIN32)
        return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET);
#else
        return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
    }

    // --- the records' B+ tree ---------------------------------------------
    // Keys are the names, zero-padded to the longest and sorted bytewise;
    // values the record's index and length. Nodes hold up to kBlockSize
    // items; the root is written first, then each level below it.
    void write_chrom_tree() {
        std::size_t key = 1;
        for (const Chrom& c : chroms_) key = std::max(key, c.name.size());
        std::vector<std::uint32_t> order(chroms_.size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return chroms_[a].name < chroms_[b].name; });
        const std::size_t n = order.size(), block = std::min<std::size_t>(kBlockSize, n);
        // the levels' node counts, leaves first
        std::vector<std::size_t> nodes(1, (n + block - 1) / block);
        while (nodes.back() > 1) nodes.push_back((nodes.back() + block - 1) / block);
        const std::size_t node_bytes = 4 + block * (key + 8);
        unsigned char h[32] = {0};
        detail::put32(h, 0x78CA8C91u);
        detail::put32(h + 4, static_cast<std::uint32_t>(block));
        detail::put32(h + 8, static_cast<std::uint32_t>(key));
        detail::put32(h + 12, 8);
        detail::put64(h + 16, n);
        write(h, 32);
        std::uint64_t level_start = tell();
        std::vector<unsigned char> node(node_bytes);
        for (std::size_t level = nodes.size(); level-- > 0;) {
            // an item of this level covers `span` records
            std::size_t span = 1;
            for (std::size_t l = 0; l < level; ++l) span *= block;
            const std::uint64_t next_start = level_start + nodes[level] * node_bytes;
            for (std::size_t j = 0; j < nodes[level]; ++j) {
                std::fill(node.begin(), node.end(), 0);
                node[0] = level == 0;
                std::size_t count = 0;
                for (std::size_t i = 0; i < block; ++i) {
                    const std::size_t first = (j * block + i) * span;
                    if (first >= n) break;
                    unsigned char* item = &node[4 + i * (key + 8)];
                    const Chrom& c = chroms_[order[first]];
                    std::memcpy(item, c.name.data(), c.name.size());
                    if (level == 0) {
                        detail::put32(item + key, order[first]);
                        detail::put32(item + key + 4, static_cast<std::uint32_t>(c.length));
                    } else {
                        detail::put64(item + key, next_start + (j * block + i) * node_bytes);
                    }
                    ++count;
                }
                node[2] = static_cast<unsigned char>(count);
                node[3] = static_cast<unsigned char>(count >> 8);
                write(node.data(), node.size());
            }
            level_start = next_start;
        }
    }

    // --- data sections, compressed on threads in batches -----------------
    void end_record() {
        if (!begun_) return;
        if (next_ != expected_) throw Failure("the track has fewer windows than its record");
        end_section();
    }
    void end_section() {
        if (section_.empty()) return;
        const std::size_t n = section_.size();
        std::vector<unsigned char>& raw = filling_.next();
        raw.resize(24 + 4 * n);
        const std::uint32_t end = static_cast<std::uint32_t>(section_start_ + (n - 1) * step_ + section_span_);
        detail::put32(&raw[0], chrom_);
        detail::put32(&raw[4], section_start_);
        detail::put32(&raw[8], end);
        detail::put32(&raw[12], n > 1 ? static_cast<std::uint32_t>(step_) : section_span_);
        detail::put32(&raw[16], section_span_);
        raw[20] = 3;  // fixedStep
        raw[21] = 0;
        raw[22] = static_cast<unsigned char>(n);
        raw[23] = static_cast<unsigned char>(n >> 8);
        if (detail::little_endian()) {
            std::memcpy(&raw[24], section_.data(), 4 * n);
        } else {
            for (std::size_t k = 0; k < n; ++k) detail::put_float(&raw[24 + 4 * k], section_[k]);
        }
        filling_.blocks.push_back({chrom_, section_start_, chrom_, end, 0, 0});
        section_.clear();
        ++sections_;
        if (filling_.n >= batch_) submit(&filling_);
    }

    // --- compression, on threads, while the next batch is filled ----------
    // A full batch is handed to the helper threads (threads_ - 1 of them,
    // started with the first batch) and compressed while this thread fills
    // the next one; before it hands that one over, this thread compresses
    // what is left of the one in flight, waits for its helpers, and writes
    // it. So blocks are written in the order they were made, the file the
    // same on any number of threads, and every write is on this thread.

    // Hands *b over (after completing the batch in flight); *b is left
    // empty, with the buffers of the batch before it.
    void submit(detail::Batch* b) {
        if (!b->n) return;
        complete();
        start_helpers();
        const bool spill = b->spill;
        b->status.assign(b->n, Z_OK);
        b->packed.resize(std::max(b->packed.size(), b->n));
        {
            std::lock_guard<std::mutex> hold(lock_);
            std::swap(flight_, *b);
            claimed_.store(0);
            done_ = 0;
            working_ = 0;
            in_flight_ = true;
            ++round_;
        }
        wake_.notify_all();
        b->clear();
        b->spill = spill;
    }

    // Compresses what is left of the batch in flight, waits for the helpers
    // and writes the batch: to the file, its places into the data's index,
    // or to the spill file, into its zoom levels.
    void complete() {
        if (!in_flight_) return;
        const std::size_t n = flight_.n;
        const std::size_t mine = compress_claimed(n, &deflater_);
        {
            // (no helper touches the batch once none is at work on it)
            std::unique_lock<std::mutex> hold(lock_);
            done_ += mine;
            finished_.wait(hold, [&] { return done_ == n && working_ == 0; });
            in_flight_ = false;
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (flight_.status[k] != Z_OK) throw std::bad_alloc();
            const std::vector<unsigned char>& packed = flight_.packed[k];
            max_raw_ = std::max<std::size_t>(max_raw_, flight_.raw[k].size());
            detail::Block b = flight_.blocks[k];
            b.size = packed.size();
            if (flight_.spill) {
                b.offset = spilled_;
                errno = 0;
                if (std::fwrite(packed.data(), 1, packed.size(), spill_) != packed.size()) {
                    fail("its temporary file");
                }
                spilled_ += packed.size();
                zooms_[flight_.levels[k]].blocks.push_back(b);
            } else {
                b.offset = tell();
                write(packed.data(), packed.size());
                blocks_.push_back(b);
            }
        }
    }

    // Compresses blocks of the batch in flight (of n blocks) with the
    // calling thread's stream, as long as some are left unclaimed; the
    // number it compressed.
    std::size_t compress_claimed(std::size_t n, detail::Deflater* deflater) {
        std::size_t finished = 0;
        for (std::size_t k = claimed_.fetch_add(1); k < n; k = claimed_.fetch_add(1)) {
            try {
                flight_.status[k] = deflater->pack(flight_.raw[k], &flight_.packed[k]);
            } catch (const std::bad_alloc&) {
                flight_.status[k] = Z_MEM_ERROR;
            }
            ++finished;
        }
        return finished;
    }

    void start_helpers() {
        if (started_) return;
        started_ = true;
        helpers_.reserve(static_cast<std::size_t>(threads_ - 1));
        for (int k = 1; k < threads_; ++k) {
            std::thread t;
            // (a helper that cannot be had leaves its share to the others)
            if (!start_quiet_thread(&t, [this] { help(); })) break;
            helpers_.push_back(std::move(t));
        }
    }
    void help() {
        detail::Deflater deflater(kLevel);
        std::uint64_t seen = 0;
        for (;;) {
            std::size_t n;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [&] { return stopping_ || (in_flight_ && round_ != seen); });
                if (stopping_) return;
                seen = round_;
                n = flight_.n;
                ++working_;
            }
            const std::size_t finished = compress_claimed(n, &deflater);
            std::lock_guard<std::mutex> hold(lock_);
            done_ += finished;
            --working_;
            if (done_ == n && working_ == 0) finished_.notify_one();
        }
    }
    void stop_helpers() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : helpers_) {
            if (t.joinable()) t.join();
        }
        helpers_.clear();
    }

    // --- R-trees of blocks --------------------------------------------------
    // Leaves hold up to kBlockSize blocks, the nodes above up to kBlockSize
    // children; each node's extent is its first child's start to its last
    // child's end (children come in order along the genome). The root is
    // written first, then each level below it, nodes at their full size.
    void write_rtree(const std::vector<detail::Block>& blocks, std::uint64_t at) {
        const std::size_t n = blocks.size();
        const std::uint64_t end_offset = at;  // the end of the blocks indexed
        // the levels, leaves first: each node's extent
        std::vector<std::vector<detail::Block>> levels(1);
        for (std::size_t j = 0; j < n; j += kBlockSize) {
            const std::size_t last = std::min<std::size_t>(n, j + kBlockSize) - 1;
            levels[0].push_back({blocks[j].chrom, blocks[j].start, blocks[last].end_chrom, blocks[last].end, 0, 0});
        }
        while (levels.back().size() > 1) {
            const std::vector<detail::Block>& below = levels.back();
            std::vector<detail::Block> up;
            for (std::size_t j = 0; j < below.size(); j += kBlockSize) {
                const std::size_t last = std::min<std::size_t>(below.size(), j + kBlockSize) - 1;
                up.push_back({below[j].chrom, below[j].start, below[last].end_chrom, below[last].end, 0, 0});
            }
            levels.push_back(std::move(up));
        }
        unsigned char h[48] = {0};
        detail::put32(h, 0x2468ACE0u);
        detail::put32(h + 4, kBlockSize);
        detail::put64(h + 8, n);
        if (n) {
            detail::put32(h + 16, blocks.front().chrom);
            detail::put32(h + 20, blocks.front().start);
            detail::put32(h + 24, blocks.back().end_chrom);
            detail::put32(h + 28, blocks.back().end);
        }
        detail::put64(h + 32, end_offset);
        detail::put32(h + 40, kItemsPerSlot);
        write(h, 48);
        const std::size_t leaf_bytes = 4 + 32 * kBlockSize, branch_bytes = 4 + 24 * kBlockSize;
        std::uint64_t level_start = tell();
        std::vector<unsigned char> node;
        // levels.size() - 1 is the root; level 0 nodes are leaves
        for (std::size_t level = levels.size(); level-- > 0;) {
            const std::size_t bytes = level == 0 ? leaf_bytes : branch_bytes;
            const std::uint64_t next_start = level_start + levels[level].size() * bytes;
            const std::size_t child_bytes = level == 1 ? leaf_bytes : branch_bytes;
            for (std::size_t j = 0; j < levels[level].size(); ++j) {
                node.assign(bytes, 0);
                std::size_t count = 0;
                if (level == 0) {
                    node[0] = 1;
                    for (std::size_t i = j * kBlockSize; i < n && i < (j + 1) * kBlockSize; ++i, ++count) {
                        unsigned char* item = &node[4 + 32 * count];
                        detail::put32(item, blocks[i].chrom);
                        detail::put32(item + 4, blocks[i].start);
                        detail::put32(item + 8, blocks[i].end_chrom);
                        detail::put32(item + 12, blocks[i].end);
                        detail::put64(item + 16, blocks[i].offset);
                        detail::put64(item + 24, blocks[i].size);
                    }
                } else {
                    const std::vector<detail::Block>& below = levels[level - 1];
                    for (std::size_t i = j * kBlockSize; i < below.size() && i < (j + 1) * kBlockSize; ++i, ++count) {
                        unsigned char* item = &node[4 + 24 * count];
                        detail::put32(item, below[i].chrom);
                        detail::put32(item + 4, below[i].start);
                        detail::put32(item + 8, below[i].end_chrom);
                        detail::put32(item + 12, below[i].end);
                        detail::put64(item + 16, next_start + i * child_bytes);
                    }
                }
                node[2] = static_cast<unsigned char>(count);
                node[3] = static_cast<unsigned char>(count >> 8);
                write(node.data(), node.size());
            }
            level_start = next_start;
        }
    }

    // The record's cut last window: a section of its own, of its span.
    void add_cut(float v) {
        const std::uint64_t len = chroms_[chrom_].length;
        const std::uint64_t start = next_ * step_ + offset_, end = std::min(start + step_, len);
        ++next_;
        ++values_;
        end_section();
        section_.push_back(v);
        section_start_ = static_cast<std::uint32_t>(start);
        section_span_ = static_cast<std::uint32_t>(end - start);
        end_section();
        total_.add(v, end - start);
        zoom_value(start, end, v);
    }
    // The totals and the first zoom level's bins of m whole windows from
    // base `start` on.
    void summarise(std::uint64_t start, const float* v, std::size_t m) {
        double sum = 0, squares = 0, lo = v[0], hi = v[0];
        for (std::size_t k = 0; k < m; ++k) {
            const double x = v[k];
            sum += x;
            squares += x * x;
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        const double s = static_cast<double>(step_);
        detail::Summary run;
        run.bases = m * step_;
        run.min = lo;
        run.max = hi;
        run.sum = sum * s;
        run.squares = squares * s;
        total_.add(run);
        if (zooms_.empty()) return;
        Zoom& z = zooms_[0];
        for (std::size_t k = 0; k < m;) {
            const std::uint64_t at = start + k * step_;
            if (!z.open || z.chrom != chrom_ || at < z.bin_start || at >= z.bin_end)
                open_bin(0, chrom_, at / reductions_[0]);
            // the windows wholly inside the bin, together
            const std::size_t t = static_cast<std::size_t>(std::min<std::uint64_t>(m - k, (z.bin_end - at) / step_));
            if (!t) {  // a window across the bin's end
                zoom_value(at, at + step_, v[k]);
                ++k;
                continue;
            }
            detail::Summary part;
            part.bases = t * step_;
            part.min = part.max = v[k];
            double a = 0, b = 0;
            for (std::size_t j = k; j < k + t; ++j) {
                const double x = v[j];
                a += x;
                b += x * x;
                part.min = std::min(part.min, x);
                part.max = std::max(part.max, x);
            }
            part.sum = a * s;
            part.squares = b * s;
            z.sum.add(part);
            k += t;
        }
    }

    // --- zoom levels, made as the values come -----------------------------
    // Level z's bin being filled, its blocks so far (offsets in the spill
    // file until finish()), and the summaries of its block being filled.
    struct Zoom {
        bool open = false;
        std::uint32_t chrom = 0;
        std::uint64_t bin = 0, bin_start = 0, bin_end = 0;
        detail::Summary sum;
        std::vector<detail::Block> blocks;
        std::vector<unsigned char> records;
        std::uint32_t block_chrom = 0, block_start = 0, block_end = 0;
        std::uint64_t count = 0;
    };
    // Bases [start, end) of the record at hand hold value v.
    void zoom_value(std::uint64_t start, std::uint64_t end, double v) {
        if (zooms_.empty()) return;
        Zoom& z = zooms_[0];
        for (std::uint64_t s = start; s < end;) {
            if (!z.open || z.chrom != chrom_ || s < z.bin_start || s >= z.bin_end)
                open_bin(0, chrom_, s / reductions_[0]);
            const std::uint64_t stop = std::min(end, z.bin_end);
            z.sum.add(v, stop - s);
            s = stop;
        }
    }
    // Starts level z's bin `bin` on record `chrom`, closing the one before.
    void open_bin(std::size_t z, std::uint32_t chrom, std::uint64_t bin) {
        close_bin(z);
        Zoom& zoom = zooms_[z];
        zoom.open = true;
        zoom.chrom = chrom;
        zoom.bin = bin;
        zoom.bin_start = bin * reductions_[z];
        zoom.bin_end = zoom.bin_start + reductions_[z];
        zoom.sum = detail::Summary();
    }
    // Level z's bin, done: its summary into level z's block, and into the
    // bin of the level above that holds it.
    void close_bin(std::size_t z) {
        Zoom& zoom = zooms_[z];
        if (!zoom.open) return;
        zoom.open = false;
        if (!zoom.sum.bases) return;
        const std::uint64_t r = reductions_[z];
        const std::uint64_t start = zoom.bin * r, end = std::min(start + r, chroms_[zoom.chrom].length);
        if (!zoom.records.empty() && (zoom.block_chrom != zoom.chrom || zoom.records.size() == 32 * kItemsPerSlot)) {
            end_zoom_block(z);
        }
        unsigned char rec[32];
        detail::put32(rec, zoom.chrom);
        detail::put32(rec + 4, static_cast<std::uint32_t>(start));
        detail::put32(rec + 8, static_cast<std::uint32_t>(end));
        detail::put32(rec + 12, static_cast<std::uint32_t>(std::min<std::uint64_t>(zoom.sum.bases, 0xFFFFFFFFu)));
        detail::put_float(rec + 16, static_cast<float>(zoom.sum.min));
        detail::put_float(rec + 20, static_cast<float>(zoom.sum.max));
        detail::put_float(rec + 24, static_cast<float>(zoom.sum.sum));
        detail::put_float(rec + 28, static_cast<float>(zoom.sum.squares));
        if (zoom.records.empty()) {
            zoom.block_chrom = zoom.chrom;
            zoom.block_start = static_cast<std::uint32_t>(start);
        }
        zoom.block_end = static_cast<std::uint32_t>(end);
        zoom.records.insert(zoom.records.end(), rec, rec + 32);
        ++zoom.count;
        if (z + 1 < zooms_.size()) {
            Zoom& up = zooms_[z + 1];
            const std::uint64_t bin = start / reductions_[z + 1];
            if (!up.open || up.chrom != zoom.chrom || up.bin != bin) open_bin(z + 1, zoom.chrom, bin);
            up.sum.add(zoom.sum);
        }
    }
    // Level z's block, to be compressed into the spill file (blocks of all
    // levels together, batch_ at a time).
    void end_zoom_block(std::size_t z) {
        Zoom& zoom = zooms_[z];
        if (zoom.records.empty()) return;
        zoom_filling_.next().swap(zoom.records);
        zoom_filling_.blocks.push_back({zoom.block_chrom, zoom.block_start, zoom.block_chrom, zoom.block_end, 0, 0});
        zoom_filling_.levels.push_back(z);
        if (zoom_filling_.n >= batch_) submit(&zoom_filling_);
    }

    enum { kBatch = 256, kLevel = 1 };

    std::vector<Chrom> chroms_;
    int threads_;
    std::size_t batch_;  // blocks compressed together (kBatch; fewer in tests)
    std::FILE* f_ = nullptr;
    std::FILE* spill_ = nullptr;
    std::uint64_t written_ = 0, spilled_ = 0, longest_ = 0;
    std::uint64_t offset_ = 0, window_ = 1, step_ = 1;
    std::uint64_t summary_offset_ = 0, chrom_tree_offset_ = 0, data_offset_ = 0;
    // the record being written: its windows so far and in all
    bool begun_ = false;
    std::uint32_t chrom_ = 0;
    std::uint64_t next_ = 0, expected_ = 0;
    // the section being filled
    std::vector<float> section_;
    std::uint32_t section_start_ = 0, section_span_ = 0;
    std::uint64_t sections_ = 0, values_ = 0;
    detail::Summary total_;
    std::vector<detail::Block> blocks_;
    std::size_t max_raw_ = 0;
    // the batches being filled, and the one being compressed
    detail::Batch filling_, zoom_filling_, flight_;
    bool in_flight_ = false, started_ = false, stopping_ = false;
    std::atomic<std::size_t> claimed_{0};
    std::size_t done_ = 0, working_ = 0;
    std::uint64_t round_ = 0;
    std::mutex lock_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread> helpers_;
    detail::Deflater deflater_{kLevel};  // this thread's
    // the zoom levels
    std::vector<std::uint32_t> reductions_;
    std::vector<Zoom> zooms_;
};

}  // namespace bigwig
}  // namespace tarnwell

#endif  // TARNWELL_TARN_BIGWIG_H
