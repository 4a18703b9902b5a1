// Track lines (bedGraph, fixedStep wig, and a bigWig's values) from window
// sums, made on threads and written to an Output (no R in here).
#ifndef TARNWELL_TARN_TRACK_H
#define TARNWELL_TARN_TRACK_H

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn_numbers.h"
#include "tarn_output.h"
#include "tarn_thread.h"

namespace tarnwell {
namespace write {

// bedGraph and fixedStep wig lines, or `items`: the wig's values as 4-byte
// floats for a bigWig (tarn_bigwig.h), each record's preceded by a marker
// with its name.
enum class Format { bedgraph, wig, items };

// A reported stretch of a record: one window (wig) or neighbouring windows
// of one value (bedGraph, merged), over bases [start, end), window sum k.
struct Run {
    std::int64_t start = 0, end = 0, k = 0;
};

// Track lines from the window sums of one record after another. Window i
// (0-based) is reported over the `step` bases from its centre base
// i + (w - 1) / 2, for i = 0, step, 2 * step, ...; the last interval is cut
// at the record's end. bedGraph merges neighbours of equal value into one
// line; wig (fixedStep, for bigWig) gives the cut interval a section of
// its own. A window's mean is k / w for a whole k in [-4w, 4w], so its text
// is made once per k and copied.
//
// The sums come in pieces of kPiece windows, each made into lines on its
// own: all its runs but the first and the last become text, and those two
// are kept, since they may merge with the neighbouring pieces. The calling
// thread (R's, in the package) then joins the pieces in order, writing at
// most two lines of its own per piece and handing each piece's text to the
// Output whole. With more than one thread, helper threads make the lines
// of the pieces queued while the calling thread scans on (and makes lines
// too whenever it would otherwise wait): the output is the same byte for
// byte. The helpers touch nothing but the pieces they claim, and read
// only the value texts (made before they start) and what begin() set: all
// pieces of a record are joined before end() writes its last line, so the
// helpers wait for work whenever begin() runs, and take the next piece
// under the lock that queued it.
class TrackWriter {
public:
    TrackWriter(Output* out, Format format, std::int64_t window, std::int64_t step, int threads = 1)
        : out_(out), format_(format), w_(window), step_(step), offset_((window - 1) / 2) {
        const std::int64_t values = 8 * w_ + 1;
        if (values <= (1 << 20)) text_.resize(static_cast<std::size_t>(values), Text());
        // helpers read the texts of the values, so those are all made now
        if (threads > 1 && values <= kSharedValues) {
            for (std::int64_t k = -4 * w_; k <= 4 * w_; ++k) value(k);
            threads_ = threads;
        }
        pieces_.resize(threads_ == 1 ? 1 : static_cast<std::size_t>(threads_) + 1);
    }
    ~TrackWriter() { stop_helpers(); }
    TrackWriter(const TrackWriter&) = delete;
    TrackWriter& operator=(const TrackWriter&) = delete;

    void begin(const std::string& chrom) {
        chrom_ = chrom;
        if (format_ == Format::items) {
            // the marker: four 0xFF bytes, the name's length, the name
            unsigned char mark[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
            for (int k = 0; k < 4; ++k) mark[4 + k] = static_cast<unsigned char>(chrom.size() >> (8 * k));
            out_->write(reinterpret_cast<const char*>(mark), sizeof mark);
            out_->write(chrom.data(), chrom.size());
        }
        std::memset(chrom_short_, 0, sizeof chrom_short_);
        if (chrom.size() <= sizeof chrom_short_) std::memcpy(chrom_short_, chrom.data(), chrom.size());
        pending_live_ = false;
        started_ = false;
    }

    // Windows first, first + 1, ... with sums sums[0, count), following on
    // from those given before for this record.
    void windows(std::int64_t first, const std::int64_t* sums, std::size_t count) {
        while (count) {
            Piece& p = pieces_[filling()];
            if (!p.count) p.first = first;
            const std::size_t take = std::min(count, kPiece - p.count);
            if (p.sums.size() < kPiece) p.sums.resize(kPiece);
            std::memcpy(p.sums.data() + p.count, sums, take * sizeof *sums);
            p.count += take;
            first += static_cast<std::int64_t>(take);
            sums += take;
            count -= take;
            if (p.count == kPiece) queue();
        }
    }

    // The record ends after `length` bases.
    void end(std::int64_t length) {
        Piece& last = pieces_[filling()];
        if (last.count) {
            if (in_flight_) {
                queue();
            } else {  // a short record (or its last piece) is done here at once
                make_lines(&last);
                join(&last);
            }
        }
        while (in_flight_) retire();
        if (!pending_live_) return;
        pending_live_ = false;
        const std::int64_t stop = std::min(pending_.end, length);
        if (merges()) {
            Run cut = pending_;
            cut.end = stop;
            write_run(cut);
        } else if (format_ == Format::items || pending_.end <= length) {
            write_run(pending_);
        } else {
            fixed_step(pending_.start, stop - pending_.start);
            write_run(pending_);
        }
    }

private:
    static constexpr std::size_t kPiece = 1 << 17;          // windows per piece
    static constexpr std::size_t kGap = 4096;               // room before a piece's text
    static constexpr std::int64_t kSharedValues = 1 << 16;  // most value texts made up front

    // The text of a window mean k / w, at most 24 characters ("%.17g"),
    // in a 32-byte slot made once per k.
    struct Text {
        char bytes[32];
        std::size_t size = 0;
    };
    enum class State { free, queued, running, done };
    // The sums of windows [first, first + count) of the record, and once
    // made, the text of its runs but the first and last (bytes [kGap,
    // used), the room before it for Output::give()), those two, and the
    // number of runs.
    struct Piece {
        std::vector<std::int64_t> sums;
        std::int64_t first = 0;
        std::size_t count = 0;
        std::vector<char> text;
        std::size_t used = 0, runs = 0;
        Run head, tail;
        State state = State::free;
        bool failed = false;
    };

    // On one thread only (the slots are filled as needed) unless all were
    // made up front, as they are for helpers.
    const Text& value(std::int64_t k) const {
        Text* t = text_.empty() ? &scratch_ : &text_[static_cast<std::size_t>(k + 4 * w_)];
        if (text_.empty() || !t->size) {
            const std::string v = exact_text(static_cast<double>(k) / static_cast<double>(w_));
            std::memset(t->bytes, 0, sizeof t->bytes);
            std::memcpy(t->bytes, v.data(), std::min(v.size(), sizeof t->bytes));
            t->size = v.size();
        }
        return *t;
    }
    // bedGraph merges neighbouring windows of one value
    bool merges() const { return format_ == Format::bedgraph; }
    std::size_t line_room() const {
        return format_ == Format::bedgraph ? chrom_.size() + 96 : format_ == Format::items ? 4 : 40;
    }
    // The line of run r at p, which has line_room() bytes; returns its end.
    // Short names and values are copied as fixed 32-byte blocks from slots
    // made once: no call, and no read of bytes just written, which would
    // stall the copy. With `last`, the text of the previous line's end,
    // which is where r starts when the two are neighbours: it is reused,
    // and then holds r's end.
    char* line(char* p, const Run& r, CountText* last = nullptr) const {
        if (format_ == Format::items) return item(p, r);
        const Text& v = value(r.k);
        if (format_ == Format::bedgraph) {
            if (chrom_.size() <= sizeof chrom_short_) {
                std::memcpy(p, chrom_short_, sizeof chrom_short_);
            } else {
                std::memcpy(p, chrom_.data(), chrom_.size());
            }
            p += chrom_.size();
            *p++ = '\t';
            const std::uint64_t start = static_cast<std::uint64_t>(r.start);
            p = last && last->value() == start ? last->put(p) : write_count(p, start);
            *p++ = '\t';
            const std::uint64_t end = static_cast<std::uint64_t>(r.end);
            if (last) {
                last->set(end);
                p = last->put(p);
            } else {
                p = write_count(p, end);
            }
            *p++ = '\t';
        }
        std::memcpy(p, v.bytes, sizeof v.bytes);
        p += v.size;
        *p++ = '\n';
        return p;
    }
    void write_run(const Run& r) { out_->advance(line(out_->reserve(line_room()), r)); }
    // The window mean of run r at p as a 4-byte float, little-endian (its
    // place follows from the window's: tarn_bigwig.h).
    char* item(char* p, const Run& r) const {
        const float f = static_cast<float>(static_cast<double>(r.k) / static_cast<double>(w_));
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int k = 0; k < 4; ++k) *p++ = static_cast<char>(bits >> (8 * k));
        return p;
    }

    // The runs of piece p, made into its text and head and tail; a failed
    // allocation is kept in p, for join() to raise.
    void make_lines(Piece* p) const {
        p->runs = 0;
        p->used = kGap;
        try {
            const std::size_t room = line_room();
            const std::int64_t stop = p->first + static_cast<std::int64_t>(p->count);
            Run run;
            CountText end;  // of the last line made
            for (std::int64_t i = p->first + (step_ - p->first % step_) % step_; i < stop; i += step_) {
                const std::int64_t k = p->sums[static_cast<std::size_t>(i - p->first)];
                const std::int64_t start = i + offset_;
                if (p->runs && merges() && k == run.k) {
                    run.end = start + step_;
                    continue;
                }
                if (p->runs == 1) {
                    p->head = run;
                } else if (p->runs > 1) {
                    if (p->used + room > p->text.size()) {
                        p->text.resize(std::max<std::size_t>({2 * p->text.size(), p->used + room, 1 << 16}));
                    }
                    p->used = static_cast<std::size_t>(line(p->text.data() + p->used, run, &end) - p->text.data());
                }
                run.start = start;
                run.end = start + step_;
                run.k = k;
                ++p->runs;
            }
            p->tail = run;
            if (p->runs == 1) p->head = run;
        } catch (const std::bad_alloc&) {
            p->failed = true;
        }
    }

    // Writes piece p after the pieces before it: its head joins the run
    // pending from them (or follows it), its text follows, and its tail is
    // the run pending now.
    void join(Piece* p) {
        p->count = 0;
        if (p->failed) {
            p->failed = false;
            throw std::bad_alloc();
        }
        if (!p->runs) return;
        if (format_ == Format::wig && !started_) {
            fixed_step(p->head.start, step_);
            started_ = true;
        }
        if (pending_live_ && merges() && p->head.k == pending_.k) {
            pending_.end = p->head.end;
        } else {
            if (pending_live_) write_run(pending_);
            pending_ = p->head;
            pending_live_ = true;
        }
        if (p->runs == 1) return;
        write_run(pending_);
        if (p->used > kGap) out_->give(&p->text, kGap, p->used - kGap);
        pending_ = p->tail;
    }

    // --- the pieces in flight, a ring of them from oldest_ --------------
    std::size_t filling() const { return (oldest_ + in_flight_) % pieces_.size(); }

    // Queues the piece being filled; then joins the oldest if the ring is
    // full, and any made already.
    void queue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pieces_[filling()].state = State::queued;
            ++queued_;
            ++in_flight_;
        }
        if (threads_ > 1 && helpers_.empty()) start_helpers();
        wake_.notify_one();
        if (in_flight_ == pieces_.size()) retire();
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!in_flight_ || pieces_[oldest_].state != State::done) return;
            }
            retire();
        }
    }
    // The first queued piece, now claimed (the lock held).
    Piece* claim() {
        for (std::size_t j = 0; j < in_flight_; ++j) {
            Piece& p = pieces_[(oldest_ + j) % pieces_.size()];
            if (p.state == State::queued) {
                p.state = State::running;
                --queued_;
                return &p;
            }
        }
        return nullptr;
    }
    // Waits for the oldest piece, making the lines of queued ones
    // meanwhile, and joins it.
    void retire() {
        Piece& p = pieces_[oldest_];
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (p.state != State::done) {
                if (Piece* q = queued_ ? claim() : nullptr) {
                    lock.unlock();
                    make_lines(q);
                    lock.lock();
                    q->state = State::done;
                    continue;
                }
                done_.wait(lock);
            }
            p.state = State::free;
            oldest_ = (oldest_ + 1) % pieces_.size();
            --in_flight_;
        }
        join(&p);
    }
    void start_helpers() {
        // as many as can be had; the calling thread does the rest
        helpers_.resize(static_cast<std::size_t>(threads_ - 1));
        std::size_t started = 0;
        for (std::thread& t : helpers_) {
            if (!start_quiet_thread(&t, [this] { help(); })) break;
            ++started;
        }
        helpers_.resize(std::max<std::size_t>(started, 1));
        if (!started) threads_ = 1;
    }
    void help() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || queued_ > 0; });
            if (stop_) return;
            Piece* q = claim();
            lock.unlock();
            make_lines(q);
            lock.lock();
            q->state = State::done;
            done_.notify_one();
        }
    }
    void stop_helpers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : helpers_) {
            if (t.joinable()) t.join();
        }
    }

    // writes "fixedStep chrom=NAME start=... step=... span=..."
    void fixed_step(std::int64_t start0, std::int64_t span) {
        line_.assign("fixedStep chrom=");
        line_ += chrom_;
        line_ += " start=";
        append_integer(&line_, start0 + 1);
        line_ += " step=";
        append_integer(&line_, span);
        line_ += " span=";
        append_integer(&line_, span);
        line_ += '\n';
        out_->write(line_);
    }

    Output* out_;
    Format format_;
    std::int64_t w_, step_, offset_;
    int threads_ = 1;
    mutable std::vector<Text> text_;
    mutable Text scratch_;
    std::string chrom_, line_;
    char chrom_short_[32] = {0};
    bool pending_live_ = false, started_ = false;
    Run pending_;
    std::vector<Piece> pieces_;
    std::size_t oldest_ = 0, in_flight_ = 0, queued_ = 0;
    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    bool stop_ = false;
};

}  // namespace write
}  // namespace tarnwell

#endif  // TARNWELL_TARN_TRACK_H
