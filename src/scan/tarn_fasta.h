// Streaming FASTA reader on plain C++ types and zlib (no R in here).
//
// A file is read once, front to back, in buffers: plain text as it is, gzip
// through zlib, one member after another until the file ends (bgzip is a
// gzip file of many small members, each inflated whole by libdeflate where
// the machine has it, see tarn_deflate.h, and by zlib where libdeflate does
// not find it sound, so that zlib decides every refusal). The parser hands
// each record's bases to a consumer as they come, so no record is ever held
// whole unless the consumer keeps it.
//
// What a file must be, or it is refused (Error, whose text says why):
//   - every gzip member complete, its CRC and length checked by zlib, and
//     nothing after the last member but another member; a bgzip file ends
//     with bgzip's empty end-of-file member, so a file cut at a member
//     boundary is refused too;
//   - a record starts at a '>' that begins a line; its name is the header
//     with leading white space dropped, up to the next white space; headers
//     hold no control bytes but tab;
//   - line ends are LF, CRLF or CR alone; white space inside sequence lines
//     is formatting and is skipped; the other bytes of a sequence line are
//     bases (tarn_bases.h: IUPAC nucleotide codes, X and gap characters,
//     each one base); anything else (digits, NUL, control bytes, bytes
//     outside ASCII, letters that only protein has) is an error naming the
//     record, the line and the column, and a record of amino-acid codes is
//     refused as protein;
//   - the file holds at least one record, and nothing but white space
//     before the first.
// Positions are 64-bit throughout: records longer than 2^31 - 1 bases read
// like any other.
#ifndef TARNWELL_TARN_FASTA_H
#define TARNWELL_TARN_FASTA_H

#include <zlib.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarn_bases.h"
#include "tarn_deflate.h"
#include "tarn_refusal.h"
#include "tarn_thread.h"
#include "../tarn_runs.h"

namespace tarnwell {
namespace fasta {

// Why a file cannot be read, in words for the user (the caller names the file).
class Error : public Refusal {
public:
    explicit Error(const std::string& why) : Refusal("fasta", why) {}
};

enum class Compression { none = 0, gzip = 1, bgzip = 2 };

// Bytes of the file read (and of text decompressed) per step, bases handed
// to the consumer at a time, and the longest header line taken.
constexpr std::size_t kBuffer = 1 << 20;
constexpr std::size_t kOut = 1 << 20;
constexpr std::size_t kMaxHeader = 1 << 20;

// Where a byte of the decompressed text lies: for a plain file its offset
// (`member` is 0); for bgzip the file offset of its member and its offset
// inside the member's text, from where a reader can start.
struct Position {
    std::uint64_t member = 0;
    std::uint64_t offset = 0;
};

// What identifies a file's version: its size and modification time.
// (A pipe or terminal has no version: its stamp is always equal.)
struct Stamp {
    std::int64_t size = -1;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    bool regular = true;
    bool operator==(const Stamp& o) const {
        if (!regular || !o.regular) return true;
        return size == o.size && mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec;
    }
    bool operator!=(const Stamp& o) const { return !(*this == o); }
};

namespace detail {

inline bool stat_file(const char* path, Stamp* out) {
#if defined(_WIN32)
    struct _stat64 st;
    if (_stat64(path, &st) != 0) return false;
    out->size = static_cast<std::int64_t>(st.st_size);
    out->mtime_sec = static_cast<std::int64_t>(st.st_mtime);
    out->mtime_nsec = 0;
#else
    struct stat st;
    if (stat(path, &st) != 0) return false;
    out->regular = S_ISREG(st.st_mode);
    out->size = static_cast<std::int64_t>(st.st_size);
    out->mtime_sec = static_cast<std::int64_t>(st.st_mtime);
#if defined(__APPLE__)
    out->mtime_nsec = static_cast<std::int64_t>(st.st_mtimespec.tv_nsec);
#else
    out->mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
#endif
#endif
    return true;
}

inline int seek_file(std::FILE* f, std::uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

// How a byte that has no place in a sequence line reads in a message.
inline std::string describe_byte(unsigned char b) {
    char text[48];
    if (b >= '0' && b <= '9') {
        std::snprintf(text, sizeof text, "a digit ('%c')", b);
    } else if (b == 0) {
        std::snprintf(text, sizeof text, "a NUL byte");
    } else if (b < 0x20 || b == 0x7f) {
        std::snprintf(text, sizeof text, "a control byte (0x%02X)", b);
    } else if (b >= 0x80) {
        std::snprintf(text, sizeof text, "a byte outside ASCII (0x%02X)", b);
    } else {
        std::snprintf(text, sizeof text, "the character '%c'", b);
    }
    return text;
}

// A bgzip member's size from its header's extra field (xlen bytes of
// subfields: id (2), length (2), data): its BC subfield's value plus one,
// or 0 where it has none.
inline std::size_t bgzip_block_size(const unsigned char* extra, std::size_t xlen) {
    std::size_t size = 0;
    for (std::size_t k = 0; k + 4 <= xlen;) {
        const std::size_t len = extra[k + 2] | (static_cast<std::size_t>(extra[k + 3]) << 8);
        if (extra[k] == 'B' && extra[k + 1] == 'C' && len == 2 && k + 6 <= xlen) {
            size = (extra[k + 4] | (static_cast<std::size_t>(extra[k + 5]) << 8)) + 1;
        }
        k += 4 + len;
    }
    return size;
}

}  // namespace detail

// The bytes of a FASTA file, decompressed, in order.
class Input {
public:
    explicit Input(const std::string& path) : path_(path) {
        if (!detail::stat_file(path.c_str(), &stamp_))
            throw Error(std::string("cannot open it (") + std::strerror(errno) + ")");
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_) throw Error(std::string("cannot open it (") + std::strerror(errno) + ")");
        in_.resize(kBuffer);
        // the first bytes tell the compression: a gzip member starts with
        // 1f 8b, a bgzip one also has the extra subfield "BC". They stay in
        // the input buffer, to be read first (a pipe cannot go back).
        std::size_t got = 0;
        while (got < 18) {
            const std::size_t n = std::fread(in_.data() + got, 1, 18 - got, file_);
            if (std::ferror(file_)) fail_read();
            if (!n) break;
            got += n;
        }
        const unsigned char* head = in_.data();
        head_ = head_total_ = got;
        file_pos_ = got;
        if (got >= 2 && head[0] == 0x1f && head[1] == 0x8b) {
            compression_ = Compression::gzip;
            if (got == 18 && (head[3] & 0x04) && head[12] == 'B' && head[13] == 'C') compression_ = Compression::bgzip;
            if (compression_ == Compression::bgzip) whole_.start();
            std::memset(&z_, 0, sizeof z_);
            if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
            zlib_ = true;
            z_.next_in = in_.data();
            z_.avail_in = static_cast<uInt>(got);
            head_ = 0;
        }
    }
    ~Input() {
        stop_ahead();
        if (zlib_) inflateEnd(&z_);
        if (file_) std::fclose(file_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    Compression compression() const { return compression_; }
    // The file's size and modification time when it was opened, and now.
    const Stamp& stamp() const { return stamp_; }
    Stamp stamp_now() const {
        Stamp s;
        if (!detail::stat_file(path_.c_str(), &s)) s.size = -2;
        return s;
    }
    // Compressed bytes read from the file so far.
    std::uint64_t consumed() const { return ahead_ ? handed_consumed_ : consumed_now(); }

    // From the next read() on, a compressed file is decompressed on a
    // thread of its own, a few buffers ahead of the reads, so that
    // inflating and what the reader does with the text overlap; the bytes,
    // their positions and every check (and refusal, at the same byte) are
    // those of reading here. (Where no thread can be started, reading stays
    // here.) seek() and bgzip_member_before() stop the thread and drop what
    // it read; the next read() starts it again.
    void read_ahead() { ahead_wanted_ = zlib_; }

    // Moves to a position (plain: any offset; bgzip: a member's start and
    // an offset inside its text). Gzip files can only be read from the start.
    void seek(const Position& at) {
        stop_ahead();
        if (compression_ == Compression::gzip && (at.member || at.offset)) {
            throw std::logic_error("a gzip file is read from its start");
        }
        const std::uint64_t to = zlib_ ? at.member : at.offset;
        if (detail::seek_file(file_, to) != 0) fail_read();
        file_pos_ = to;
        head_ = 0;
        if (zlib_) {
            z_.avail_in = 0;
            in_member_ = false;
            std::vector<unsigned char> skip(std::min<std::uint64_t>(at.offset, kBuffer) + 1);
            for (std::uint64_t left = at.offset; left;) {
                const std::size_t got =
                    read(skip.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, skip.size())));
                if (!got) throw Error("the file is shorter than its index says");
                left -= got;
            }
        }
    }

    // The start of the last bgzip member that starts before byte `from` of
    // the file (from > 0), found by hopping from member to member through
    // their headers (each gives its member's compressed size), so that no
    // compressed data is mistaken for a member's start. A member without
    // bgzip's size is an Error. Moves the file; seek() before reading on.
    std::uint64_t bgzip_member_before(std::uint64_t from) {
        if (compression_ != Compression::bgzip) throw std::logic_error("only a bgzip file has sized members");
        stop_ahead();
        std::uint64_t at = 0;
        unsigned char h[12];
        std::vector<unsigned char> extra;
        for (;;) {
            if (detail::seek_file(file_, at) != 0) fail_read();
            if (std::fread(h, 1, 12, file_) != 12) {
                if (std::ferror(file_)) fail_read();
                throw Error("the compressed file is cut short");
            }
            if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || !(h[3] & 0x04)) {
                throw Error("a gzip member of the bgzip file has no block size");
            }
            const std::size_t xlen = h[10] | (static_cast<std::size_t>(h[11]) << 8);
            extra.resize(xlen);
            if (std::fread(extra.data(), 1, xlen, file_) != xlen) {
                if (std::ferror(file_)) fail_read();
                throw Error("the compressed file is cut short");
            }
            const std::uint64_t size = detail::bgzip_block_size(extra.data(), xlen);
            if (!size) throw Error("a gzip member of the bgzip file has no block size");
            if (at + size >= from) return at;
            at += size;
        }
    }

    // Reads the next bytes of text into out (at most cap, cap > 0) and
    // returns how many; 0 only at the end of the file, once every check
    // has passed. The bytes of one call never span two gzip members;
    // start() tells where the first of them lies.
    std::size_t read(unsigned char* out, std::size_t cap) {
        if (ahead_wanted_ && (ahead_ || start_ahead())) {
            const unsigned char* from;
            const std::size_t n = take_queued(cap, &from);
            if (n) std::memcpy(out, from, n);
            return n;
        }
        return read_now(out, cap);
    }

    // read(), where the bytes may be left where they are: *p is set to
    // them, in own (cap bytes) or in the buffers of the decompressing
    // thread, and stays valid up to the next read of this Input.
    std::size_t read_in_place(const unsigned char** p, unsigned char* own, std::size_t cap) {
        if (ahead_wanted_ && (ahead_ || start_ahead())) return take_queued(cap, p);
        *p = own;
        return read_now(own, cap);
    }

    // Where the first byte of the last read() lies.
    const Position& start() const { return ahead_ ? handed_start_ : start_; }

    // How many bgzip members libdeflate inflated whole (with the reading
    // thread stopped or never started).
    std::uint64_t whole_members() const { return whole_members_; }

private:
    // read() on this thread (or on the decompressing one: then nothing but
    // that thread touches the members below from here to stop_ahead())
    std::uint64_t consumed_now() const { return file_pos_ - (zlib_ ? z_.avail_in : 0); }
    std::size_t read_now(unsigned char* out, std::size_t cap) {
        if (!zlib_) {
            if (head_) {  // the bytes read to tell the compression
                const std::size_t done = head_total_ - head_;
                const std::size_t got = std::min(cap, head_);
                start_.member = 0;
                start_.offset = done;
                std::memcpy(out, in_.data() + done, got);
                head_ -= got;
                return got;
            }
            start_.member = 0;
            start_.offset = file_pos_;
            const std::size_t got = std::fread(out, 1, cap, file_);
            if (std::ferror(file_)) fail_read();
            file_pos_ += got;
            return got;
        }
        for (;;) {
            if (!in_member_) {
                if (z_.avail_in == 0) refill();
                if (z_.avail_in == 0) {  // the file ends between members
                    if (compression_ == Compression::bgzip && last_member_out_ != 0) {
                        throw Error("the compressed file is cut short (no bgzip end-of-file block)");
                    }
                    return 0;
                }
                member_start_ = file_pos_ - z_.avail_in;
                member_out_ = 0;
                if (compression_ == Compression::bgzip && whole_.on()) {
                    const std::size_t got = inflate_whole(out, cap);
                    if (got != kNotWhole) {
                        if (got) return got;
                        continue;
                    }
                }
                if (inflateReset(&z_) != Z_OK) throw std::runtime_error("zlib could not start a member");
                in_member_ = true;
            }
            z_.next_out = out;
            z_.avail_out = static_cast<uInt>(std::min<std::size_t>(cap, 1u << 30));
            const uInt offered = z_.avail_out;
            const int ret = inflate(&z_, Z_NO_FLUSH);
            const std::size_t got = offered - z_.avail_out;
            start_.member = member_start_;
            start_.offset = member_out_;
            member_out_ += got;
            if (ret == Z_STREAM_END) {
                in_member_ = false;
                last_member_out_ = member_out_;
                ++members_;
                if (got) return got;
                continue;
            }
            if (ret == Z_OK || ret == Z_BUF_ERROR) {
                if (got) return got;
                if (z_.avail_in == 0) {
                    refill();
                    if (z_.avail_in == 0) throw Error("the compressed file is cut short");
                    continue;
                }
                if (ret == Z_OK) continue;  // input taken, no text yet (a header)
                throw Error("the compressed data cannot be decoded");
            }
            if (ret == Z_MEM_ERROR) throw std::bad_alloc();
            if (members_ > 0 && member_out_ == 0 && z_.total_in <= 10) {
                throw Error("bytes after the last gzip member are not a gzip member");
            }
            throw Error(std::string("the compressed data is corrupt (") + (z_.msg ? z_.msg : "zlib error") + ")");
        }
    }

    // A whole bgzip member inflated in one go by libdeflate (the member
    // start: in_member_ false, member_start_ set), where its header is
    // bgzip's own (flags FEXTRA alone, a BC subfield with the block size),
    // the member can be had whole in in_, its text fits in cap bytes and
    // libdeflate finds it sound (CRC and length checked). Returns the text's
    // length, or kNotWhole having consumed nothing: zlib then reads the
    // member from its start as if this had not been tried, so that every
    // member refused is refused by zlib, in zlib's words.
    static constexpr std::size_t kNotWhole = ~static_cast<std::size_t>(0);
    std::size_t inflate_whole(unsigned char* out, std::size_t cap) {
        if (!gather(18)) return kNotWhole;
        const unsigned char* h = z_.next_in;
        if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || h[3] != 0x04) return kNotWhole;
        const std::size_t xlen = h[10] | (static_cast<std::size_t>(h[11]) << 8);
        if (!gather(12 + xlen)) return kNotWhole;
        h = z_.next_in;
        const std::size_t size = detail::bgzip_block_size(h + 12, xlen);
        if (size < 12 + xlen + 8 || !gather(size)) return kNotWhole;
        h = z_.next_in;
        const std::size_t text = h[size - 4] | (static_cast<std::size_t>(h[size - 3]) << 8) |
                                 (static_cast<std::size_t>(h[size - 2]) << 16) |
                                 (static_cast<std::size_t>(h[size - 1]) << 24);
        if (text > cap || !whole_.member(h, size, out, text)) return kNotWhole;
        z_.next_in += size;
        z_.avail_in -= static_cast<uInt>(size);
        start_.member = member_start_;
        start_.offset = 0;
        member_out_ = last_member_out_ = text;
        ++members_;
        ++whole_members_;
        return text;
    }

    // Makes the next n bytes of the file (n <= the buffer) lie whole in
    // in_, from z_.next_in on; false where the file ends first.
    bool gather(std::size_t n) {
        if (z_.avail_in >= n) return true;
        if (n > in_.size()) return false;
        if (z_.next_in != in_.data()) std::memmove(in_.data(), z_.next_in, z_.avail_in);
        std::size_t have = z_.avail_in;
        while (have < n) {
            const std::size_t got = std::fread(in_.data() + have, 1, in_.size() - have, file_);
            if (std::ferror(file_)) fail_read();
            if (!got) break;
            file_pos_ += got;
            have += got;
        }
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(have);
        return have >= n;
    }

    // --- decompressing ahead -------------------------------------------------
    // The thread fills the buffers of ring_ in turn, each with read_now()s
    // (for bgzip, a member's text each) until less than an eighth of it is
    // left, and keeps each one's bytes, start and the compressed bytes read
    // by then; a read() hands them out in the same order, one at a time. So
    // the threads meet once a buffer, not once a member. A failure is kept
    // and thrown by the read() that comes to it, after every piece read
    // before it.
    struct Piece {
        std::size_t from, len;
        Position start;
        std::uint64_t consumed;
    };
    struct Ahead {
        std::vector<unsigned char> bytes;
        std::vector<Piece> pieces;
    };
    static constexpr std::size_t kAhead = 4;

    bool start_ahead() {
        ring_.resize(kAhead);
        for (Ahead& a : ring_) a.bytes.resize(kBuffer);
        filled_ = taken_ = 0;
        piece_ = used_ = 0;
        stop_ = ended_ = false;
        failure_ = nullptr;
        handed_start_ = start_;
        handed_consumed_ = consumed_now();
        if (!start_quiet_thread(&thread_, [this] { decompress(); })) {
            ahead_wanted_ = false;
            return false;
        }
        ahead_ = true;
        return true;
    }

    void decompress() {
        for (;;) {
            std::size_t k;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || filled_ - taken_ < kAhead; });
                if (stop_) return;
                k = filled_ % kAhead;
            }
            Ahead& a = ring_[k];
            a.pieces.clear();
            bool over = false;
            std::exception_ptr failure;
            try {
                std::size_t at = 0;
                while (!over && kBuffer - at >= kBuffer / 8) {
                    const std::size_t n = read_now(a.bytes.data() + at, kBuffer - at);
                    a.pieces.push_back(Piece{at, n, start_, consumed_now()});
                    at += n;
                    over = n == 0;
                }
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (!a.pieces.empty()) ++filled_;
            failure_ = failure;
            ended_ = over || failure;
            changed_.notify_all();
            if (ended_) return;
        }
    }

    // The next bytes of the queue (at most cap), left in their buffer; the
    // buffer whose last bytes were handed out goes back to the thread at
    // the next call, when the caller is done with them.
    std::size_t take_queued(std::size_t cap, const unsigned char** from) {
        if (give_back_) {
            give_back_ = false;
            std::lock_guard<std::mutex> lock(mutex_);
            ++taken_;
            changed_.notify_all();
        }
        if (piece_ == 0 && used_ == 0) {  // at a buffer's start: wait for it
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return taken_ < filled_ || ended_; });
            if (taken_ == filled_) {  // nothing left but the failure
                const std::exception_ptr failure = failure_;
                lock.unlock();
                stop_ahead();
                ahead_wanted_ = false;
                std::rethrow_exception(failure);
            }
        }
        const Ahead& a = ring_[taken_ % kAhead];
        const Piece& p = a.pieces[piece_];
        const std::size_t n = std::min(cap, p.len - used_);
        *from = a.bytes.data() + p.from + used_;
        handed_start_ = p.start;
        handed_start_.offset += used_;
        handed_consumed_ = p.consumed;
        used_ += n;
        if (used_ == p.len && p.len) {  // (the empty piece at the end stays, for any read() after it)
            used_ = 0;
            if (++piece_ == a.pieces.size()) {
                piece_ = 0;
                give_back_ = true;
            }
        }
        return n;
    }

    // Stops the thread (it stops at its next buffer) and drops its buffers.
    void stop_ahead() {
        if (!ahead_) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            changed_.notify_all();
        }
        thread_.join();
        ahead_ = give_back_ = false;
    }

    void refill() {
        const std::size_t got = std::fread(in_.data(), 1, in_.size(), file_);
        if (std::ferror(file_)) fail_read();
        file_pos_ += got;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(got);
    }
    [[noreturn]] void fail_read() const { throw Error(std::string("reading failed (") + std::strerror(errno) + ")"); }

    std::string path_;
    std::FILE* file_ = nullptr;
    Stamp stamp_;
    Compression compression_ = Compression::none;
    bool zlib_ = false;
    z_stream z_;
    std::vector<unsigned char> in_;
    std::uint64_t file_pos_ = 0;
    std::size_t head_ = 0, head_total_ = 0;  // bytes of a plain file's start still in in_, and read
    bool in_member_ = false;
    std::uint64_t member_start_ = 0, member_out_ = 0, last_member_out_ = 0, members_ = 0;
    Position start_;
    libdeflate::Decompressor whole_;   // libdeflate's, where there is one (bgzip only)
    std::uint64_t whole_members_ = 0;  // members it inflated

    bool ahead_wanted_ = false, ahead_ = false;
    std::vector<Ahead> ring_;
    std::size_t filled_ = 0, taken_ = 0;  // buffers filled and taken, all told (under mutex_)
    std::size_t piece_ = 0, used_ = 0;    // the next piece of the buffer taken next, and its bytes read
    bool give_back_ = false;              // the buffer before it is done with, not yet given back
    bool stop_ = false, ended_ = false;   // (under mutex_)
    std::exception_ptr failure_;          // (under mutex_)
    Position handed_start_;
    std::uint64_t handed_consumed_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// A consumer receives, in order, for each record: begin(index, name, at)
// (return false to stop reading before this record), bases(p, n) any number
// of times, and end(index, length).
// A consumer may also ask the parser to pause after a record: pause() is
// asked after each end() but the last. One whose kBases is false is only
// counted the bases, not handed them.
struct NullConsumer {
    static constexpr bool kBases = false;
    bool begin(std::int64_t, const std::string&, const Position&, std::int64_t) { return true; }
    void bases(const unsigned char*, std::size_t) {}
    void end(std::int64_t, std::int64_t) {}
    bool pause() const { return false; }
};

// The FASTA grammar over a stream of text bytes, handed over in any pieces.
class Parser {
public:
    // first_index and first_line: the index (0-based) and the line number
    // (1-based) of the first record to be met, for a reader that starts at
    // a record inside the file.
    explicit Parser(std::int64_t first_index = 0, std::int64_t first_line = 1)
        : index_(first_index - 1), line_(first_line), first_index_(first_index) {
        out_.resize(kOut + 32);
    }

    // Parses the bytes p[0, n), the first at `at`, and returns how many it
    // took: all of them, or fewer when the consumer asks to pause after a
    // record (c.pause()); the rest is handed in again later. Throws Stop
    // once the consumer has declined a record.
    template <class C>
    std::size_t parse(const unsigned char* p, std::size_t n, const Position& at, C& c) {
        std::size_t i = 0;
        while (i < n) {
            if (state_ == kSequence) {
                i = copy_letters(p, n, i, c);
                if (i == n) break;
            }
            const unsigned char b = p[i];
            if (b == '\n' || b == '\r') {
                if (state_ == kHeader) end_header();
                if (!(b == '\n' && prev_cr_)) ++line_;
                prev_cr_ = b == '\r';
                line_start_ = true;
                ++i;
                line_begin_ = seen_ + i;
                continue;
            }
            prev_cr_ = false;
            if (state_ == kHeader) {
                if ((b < 0x20 && b != '\t') || b == 0x7f) {
                    fail(detail::describe_byte(b) + " in the header of record " + quoted_name() + ", line " +
                         std::to_string(line_));
                }
                if (header_.size() >= kMaxHeader)
                    fail("a header line longer than 1 MB at line " + std::to_string(line_));
                header_.push_back(static_cast<char>(b));
                ++i;
                continue;
            }
            if (b == '>' && line_start_) {
                if (state_ == kSequence) {
                    end_record(c);
                    state_ = kBefore;
                    if (c.pause()) {
                        seen_ += i;
                        return i;
                    }
                }
                Position where = at;
                where.offset += i;
                ++index_;
                header_.clear();
                header_line_ = line_;
                header_at_ = where;
                state_ = kHeader;
                line_start_ = false;
                ++i;
                continue;
            }
            line_start_ = false;
            if (b == ' ' || b == '\t' || b == '\v' || b == '\f') {
                ++i;
                continue;
            }
            if (state_ == kBefore) {
                fail("it does not start with a '>' header line (" + detail::describe_byte(b) + " at line " +
                     std::to_string(line_) + ")");
            }
            if (bases::is_base(b)) {  // a gap character (the letters went above)
                push(b, c);
                ++i;
                continue;
            }
            refuse_byte(p, n, i);
        }
        seen_ += n;
        return n;
    }

    // The end of the text: closes the last record. A file without any
    // record is an error.
    template <class C>
    void finish(C& c) {
        if (state_ == kHeader) end_header();
        if (state_ == kSequence) end_record(c);
        if (index_ < first_index_) fail("it holds no records");
        state_ = kBefore;
    }

    std::int64_t line() const { return line_; }
    std::int64_t index() const { return index_; }

private:
    enum State { kBefore, kHeader, kSequence };

    // The header is complete: the record begins.
    void end_header() {
        std::size_t a = 0;
        while (a < header_.size() && (header_[a] == ' ' || header_[a] == '\t')) ++a;
        std::size_t z = a;
        while (z < header_.size() && header_[z] != ' ' && header_[z] != '\t') ++z;
        name_.assign(header_, a, z - a);
        state_ = kSequence;
        pending_begin_ = true;
    }

    template <class C>
    void start_record(C& c) {
        pending_begin_ = false;
        length_ = 0;
        if (!c.begin(index_, name_, header_at_, header_line_)) throw Stop();
    }

    template <class C>
    void end_record(C& c) {
        if (pending_begin_) start_record(c);
        flush(c);
        c.end(index_, length_);
    }

    template <class C>
    void flush(C& c) {
        if (o_) {
            if (C::kBases) c.bases(out_.data(), o_);
            length_ += static_cast<std::int64_t>(o_);
            o_ = 0;
        }
    }

    template <class C>
    void push(unsigned char b, C& c) {
        if (pending_begin_) start_record(c);
        out_[o_++] = b;
        if (o_ >= kOut) flush(c);
    }

    // Copies the base letters from p[i] on into the record's bases; returns
    // the position of the first byte that is not one (or n).
    template <class C>
    std::size_t copy_letters(const unsigned char* p, std::size_t n, std::size_t i, C& c) {
        if (i < n && pending_begin_) {
            start_record(c);
        }
#ifdef TARNWELL_SSE2
        while (i + 16 <= n) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const int letters = _mm_movemask_epi8(bases::base_letters16(x));
            if (C::kBases) _mm_storeu_si128(reinterpret_cast<__m128i*>(out_.data() + o_), x);
            if (letters == 0xFFFF) {
                o_ += 16;
                i += 16;
                line_start_ = prev_cr_ = false;
                if (o_ >= kOut) flush(c);
                continue;
            }
            const int others = ~letters & 0xFFFF;
            const int k = __builtin_ctz(others);
            // One line end (LF, or CRLF) inside the 16 bytes, with a letter
            // after it (so no header starts there): the line is counted and
            // the bytes after it are moved up over it, without leaving the
            // loop. Most lines of a FASTA file end so. An LF first (k = 0)
            // may close a CR before p[i], which the slow path takes.
            const std::size_t end = others == 1 << k && p[i + k] == '\n' && !(k == 0 && prev_cr_)  ? 1
                                    : others == 3 << k && p[i + k] == '\r' && p[i + k + 1] == '\n' ? 2
                                                                                                   : 0;
            const std::size_t rest = i + static_cast<std::size_t>(k) + end;  // the first letter after it
            if (end && rest < i + 16 && (!C::kBases || rest + 16 <= n)) {
                if (C::kBases) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_.data() + o_ + k),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + rest)));
                }
                ++line_;
                line_begin_ = seen_ + rest;
                prev_cr_ = false;
                line_start_ = false;
                o_ += 16 - end;
                i += 16;
                if (o_ >= kOut) flush(c);
                continue;
            }
            o_ += static_cast<std::size_t>(k);
            i += static_cast<std::size_t>(k);
            if (k) line_start_ = prev_cr_ = false;
            if (o_ >= kOut) flush(c);
            return i;
        }
#endif
        const std::size_t from = i;
        for (; i < n; ++i) {
            if (!bases::is_letter(p[i]) || !bases::is_base(p[i])) break;
            if (C::kBases) out_[o_] = p[i];
            if (++o_ >= kOut) flush(c);
        }
        if (i > from) line_start_ = prev_cr_ = false;
        return i;
    }

    std::string quoted_name() const { return "\"" + name_ + "\""; }

    // The sequence byte p[i] is no base: an error that names its record,
    // line and column, or says that the record holds protein when one in
    // ten of its letters so far and to the end of the line (in this piece
    // of text) are amino-acid codes that no nucleotide code shares.
    [[noreturn]] void refuse_byte(const unsigned char* p, std::size_t n, std::size_t i) const {
        const std::string where = "record " + quoted_name() + ", line " + std::to_string(line_) + ", column " +
                                  std::to_string(seen_ + i - line_begin_ + 1);
        std::size_t letters = static_cast<std::size_t>(length_) + o_, protein = 0;
        for (std::size_t k = i; k < n && p[k] != '\n' && p[k] != '\r'; ++k) {
            letters += bases::is_letter(p[k]);
            protein += bases::is_protein_letter(p[k]);
        }
        if (bases::looks_like_protein(letters, protein)) {
            fail("it holds protein, not DNA or RNA (" + where + ": " + detail::describe_byte(p[i]) +
                 ", an amino-acid code); Tarnwell reads nucleotide sequences");
        }
        fail(detail::describe_byte(p[i]) + " in the sequence of " + where);
    }

    [[noreturn]] void fail(const std::string& why) const { throw Error(why); }

public:
    // Thrown through parse() when the consumer declines a record.
    struct Stop {};

private:
    State state_ = kBefore;
    bool line_start_ = true, prev_cr_ = false, pending_begin_ = false;
    std::int64_t index_, line_, first_index_;
    std::int64_t header_line_ = 0, length_ = 0;
    // bytes parsed before the current piece, and where the line at hand
    // began (counted the same way)
    std::uint64_t seen_ = 0, line_begin_ = 0;
    Position header_at_;
    std::string header_, name_;
    std::vector<unsigned char> out_;
    std::size_t o_ = 0;
};

// One record as the index pass lists it.
struct Record {
    std::string name;
    Position at;        // where its '>' lies
    std::int64_t line;  // the line of its header
    std::int64_t length;
};

// Consumer of the index pass: lists every record.
struct Lister {
    static constexpr bool kBases = false;
    std::vector<Record> records;
    bool begin(std::int64_t, const std::string& name, const Position& at, std::int64_t line) {
        Record r;
        r.name = name;
        r.at = at;
        r.line = line;
        r.length = 0;
        records.push_back(r);
        return true;
    }
    void bases(const unsigned char*, std::size_t) {}
    void end(std::int64_t, std::int64_t length) { records.back().length = length; }
    bool pause() const { return false; }
};

// Reads a whole file (or, from a record's position, until the consumer
// stops) through the parser into consumer c, in steps: step() reads one
// buffer of text and returns false once the reading is over.
class Reader {
public:
    // first: where to start (a record's '>', with its index and line);
    // `expected`: the stamp the file must still have (size -1: any).
    Reader(const std::string& path, const Stamp& expected, const Position& first, std::int64_t first_index,
           std::int64_t first_line)
        : input_(path), parser_(first_index, first_line), buffer_(kBuffer) {
        if (expected.size >= 0 && input_.stamp() != expected) throw Error(changed_message());
        if (first.member || first.offset) input_.seek(first);
    }

    // Decompresses on a thread of its own (Input::read_ahead()): for a
    // reader that reads on from where it starts, not one of many reading
    // shares of a file at once.
    void read_ahead() { input_.read_ahead(); }

    // Moves a reader, before its first step, to the first record whose '>'
    // (at the start of a line) lies at or after byte `from` > 0 of a plain
    // file, or in a member starting at or after byte `from` of a bgzip file
    // (file_byte() of its position). With none before byte `to` (-1: the
    // file's end), the reading is over; it is over too, early, once *stop
    // (if given) turns true. (The bytes passed over are checked by the
    // reader of the record they belong to; the file's stamp is checked
    // here too.)
    void find_record(std::uint64_t from, std::int64_t to = -1, const std::atomic<bool>* stop = nullptr) {
        Position at;
        std::size_t k = 1;  // in a plain file, byte from - 1 only tells whether `from` starts a line
        if (input_.compression() == Compression::bgzip) {
            // the member before tells whether the first one starts a line
            at.member = input_.bgzip_member_before(from);
            k = 0;
        } else if (input_.compression() == Compression::none) {
            at.offset = from - 1;
        } else {
            throw std::logic_error("a gzip file is read from its start");
        }
        input_.seek(at);
        bool line_end = false;  // whether the byte before data_[0] ends a line
        for (;;) {
            if (stop && stop->load(std::memory_order_relaxed)) {
                pos_ = len_ = 0;
                done_ = true;
                return;
            }
            len_ = input_.read_in_place(&data_, buffer_.data(), buffer_.size());
            at_ = input_.start();
            if (!len_) {
                pos_ = 0;
                over();
                return;
            }
            if (to >= 0 && file_byte(at_) >= static_cast<std::uint64_t>(to)) {  // no record starts in [from, to)
                pos_ = len_ = 0;
                over();  // the file must still be the one it was
                return;
            }
            const unsigned char* b = data_;
            if (input_.compression() == Compression::bgzip && at_.member < from) {  // the member before `from`
                line_end = b[len_ - 1] == '\n' || b[len_ - 1] == '\r';
                continue;
            }
            for (;;) {
                const void* hit = k < len_ ? std::memchr(b + k, '>', len_ - k) : nullptr;
                if (!hit) break;
                const std::size_t j = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - b);
                if (j == 0 ? line_end : (b[j - 1] == '\n' || b[j - 1] == '\r')) {
                    pos_ = j;
                    return;
                }
                k = j + 1;
            }
            line_end = b[len_ - 1] == '\n' || b[len_ - 1] == '\r';
            k = 0;
        }
    }

    Compression compression() const { return input_.compression(); }
    // The file byte that find_record() compares with: a plain file's
    // offset, or the start of the bgzip member that holds the position.
    std::uint64_t file_byte(const Position& at) const {
        return input_.compression() == Compression::none ? at.offset : at.member;
    }
    const Stamp& stamp() const { return input_.stamp(); }
    std::uint64_t consumed() const { return input_.consumed(); }
    bool done() const { return done_; }

    // Parses the next stretch of text (the rest of the buffer, or a new
    // buffer) into c; false once the reading is over (the file's end, or a
    // record that c declined).
    template <class C>
    bool step(C& c) {
        if (done_) return false;
        if (pos_ == len_) {
            len_ = input_.read_in_place(&data_, buffer_.data(), buffer_.size());
            pos_ = 0;
            at_ = input_.start();
            if (!len_) {
                try {
                    parser_.finish(c);
                } catch (const Parser::Stop&) {}
                return over();
            }
        }
        Position at = at_;
        at.offset += pos_;
        try {
            pos_ += parser_.parse(data_ + pos_, len_ - pos_, at, c);
        } catch (const Parser::Stop&) {
            return over();
        }
        return true;
    }

private:
    static std::string changed_message() {
        return "the file changed while it was read, or since tarn_fasta() indexed it; call tarn_fasta() again";
    }

    bool over() {
        done_ = true;
        if (input_.stamp_now() != input_.stamp()) throw Error(changed_message());
        return false;
    }

    Input input_;
    Parser parser_;
    std::vector<unsigned char> buffer_;
    const unsigned char* data_ = nullptr;  // the text read last: len_ bytes, in buffer_ or the Input's
    std::size_t pos_ = 0, len_ = 0;
    Position at_;
    bool done_ = false;
};

// --- ranges of an indexed plain file ------------------------------------------

// Where one record's bases lie in a plain FASTA file, as a faidx index has
// it: the first base at byte `offset`, full lines of `line` bases taking
// `width` bytes with their line end, `length` bases in all.
struct Geometry {
    std::int64_t offset = 0, line = 0, width = 0, length = 0;
    // the file byte of base i (0-based)
    std::uint64_t byte_of(std::int64_t i) const {
        return static_cast<std::uint64_t>(offset + i / line * width + i % line);
    }
};

namespace detail {

// Copies n bytes of a sequence line to dst; false if any of them cannot be
// a base (tarn_bases.h).
inline bool copy_line(unsigned char* dst, const unsigned char* p, std::size_t n) {
#ifdef TARNWELL_SSE2
    if (n >= 16) {
        int bad = 0;
        auto block = [&](std::size_t at) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            bad |= _mm_movemask_epi8(bases::bases16(c)) ^ 0xFFFF;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), c);
        };
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) block(i);
        if (i < n) block(n - 16);  // the last 16 bytes, again in part
        return bad == 0;
    }
#endif
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
        ok &= bases::is_base(p[i]);
        dst[i] = p[i];
    }
    return ok;
}

}  // namespace detail

// Reads the bases of intervals a[k]-b[k] (1-based, inclusive; b = a - 1 is
// empty) of one record of a plain file `f` (opened unbuffered) into dst,
// one interval after another. Intervals that lie close together, as sorted
// ranges do, are read in one go: an interval's read takes in the ones
// after it that start at most kGap bytes past it, up to kSpan bytes in all,
// so dense ranges cost one read per kSpan bytes and sparse ones their own
// bytes alone. Throws Error if the file is shorter than the geometry says,
// cannot be read, or has a byte where the geometry has none (or the
// other way round): then the index does not describe the file.
inline void read_intervals(std::FILE* f, const Geometry& g, const double* a, const double* b, std::size_t n,
                           unsigned char* dst) {
    constexpr std::uint64_t kGap = 1 << 14, kSpan = kBuffer;
    const char* mismatch =
        "its index does not match it (a byte that is not a base where the index has one, or "
        "no line end where it has one); index it again";
    std::vector<unsigned char> buf;
    std::uint64_t held_from = 0, held_to = 0;  // the file bytes in buf: [held_from, held_to)
    for (std::size_t k = 0; k < n; ++k) {
        if (b[k] < a[k]) continue;
        const std::int64_t first = static_cast<std::int64_t>(a[k]) - 1;
        const std::uint64_t from = g.byte_of(first), to = g.byte_of(static_cast<std::int64_t>(b[k]) - 1) + 1;
        if (from < held_from || to > held_to) {
            std::uint64_t end = to;
            for (std::size_t j = k + 1; j < n; ++j) {
                if (b[j] < a[j]) continue;
                const std::uint64_t jf = g.byte_of(static_cast<std::int64_t>(a[j]) - 1);
                const std::uint64_t jt = g.byte_of(static_cast<std::int64_t>(b[j]) - 1) + 1;
                if (jf < from || jf > end + kGap || jt - from > kSpan) break;
                end = std::max(end, jt);
            }
            buf.resize(static_cast<std::size_t>(end - from));
            if (detail::seek_file(f, from) != 0 || std::fread(buf.data(), 1, buf.size(), f) != buf.size()) {
                throw Error(std::ferror(f) ? "cannot read it: " + std::string(std::strerror(errno))
                                           : "it is shorter than its index says");
            }
            held_from = from;
            held_to = end;
        }
        // line by line: the bases left in this line, then its line end
        const unsigned char* p = buf.data() + (from - held_from);
        const unsigned char* end = buf.data() + (to - held_from);
        std::int64_t column = first % g.line;
        while (p < end) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(g.line - column, end - p));
            if (!detail::copy_line(dst, p, take)) throw Error(mismatch);
            dst += take;
            p += take;
            for (std::int64_t j = g.line; j < g.width && p < end; ++j, ++p) {
                if (*p != '\n' && *p != '\r') throw Error(mismatch);
            }
            column = 0;
        }
    }
}

}  // namespace fasta
}  // namespace tarnwell

#endif  // TARNWELL_TARN_FASTA_H
