// Reading jobs over a FASTA file, on plain C++ types (no R in here): the
// engines behind the .Call glue of fasta_routines.cpp, reachable from the
// native tests too.
//
//   HitsJob    each record's bases go to a scanner as they come; the
//              regions, their bases and each record's total are kept
//              (Collector);
//   RangeJob   the same for the bases between two cuts of one record of a
//              plain file with an index, read by the index;
//   TextJob    each wanted record is read whole, one at a time;
//   SharesJob  hits and range jobs over shares of a plain or bgzip file's
//              bytes or of a long record's bases, each on a thread;
//   Track      window scores as track lines, written to an Output whole or
//              not at all, from records streamed from a file (Feed) or fed
//              from memory.
//
// A refused file is thrown as tarnwell::fasta::Error by step(), except by a
// SharesJob, whose shares keep how they failed (failure()).
#ifndef TARNWELL_TARN_JOBS_H
#define TARNWELL_TARN_JOBS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarn_bases.h"
#include "tarn_batch.h"
#include "tarn_fasta.h"
#include "tarn_output.h"
#include "tarn_refusal.h"
#include "tarn_scan.h"
#include "tarn_thread.h"
#include "tarn_variants.h"
#include "tarn_track.h"

namespace tarnwell {
namespace jobs {

using tarnwell::fasta::Error;
using tarnwell::fasta::Position;
using tarnwell::fasta::Reader;
using tarnwell::fasta::Stamp;
using tarnwell::scan::Options;
using tarnwell::scan::Region;

// Where a job starts and ends: the record it starts at (its index, its
// header's line and position) and the last record it reads (-1: to the end).
// A job over a byte range of a plain or bgzip file instead reads the records
// whose '>' lies in [from_byte, to_byte) (for bgzip, in a member starting
// there; to_byte -1: to the end), numbered from 0 (their index in the file,
// and their lines, are not known).
struct Span {
    Position at;
    std::int64_t first = 0, line = 1, last = -1;
    std::int64_t from_byte = 0, to_byte = -1;
};

class Job {
public:
    virtual ~Job() {}
    // Reads one buffer; false once the job is over.
    virtual bool step() = 0;
    virtual std::uint64_t consumed() const = 0;
    virtual std::int64_t bases() const = 0;
};

// Scans each record as its bases come, keeping what a hits job finds. A
// region's bases are copied out when it becomes final: from the piece being
// scanned and from `kept_`, the bases before that piece from where a region
// can still start (Scanner::earliest_needed()): a few dozen bases unless a
// region is open.
template <typename Prefix>
class Collector {
public:
    static constexpr bool kBases = true;
    explicit Collector(const Options& o) : scanner_(o), keep_text_(o.hits && o.text), gaps_(o.gaps) {
        scanner_.set_region_hook(&Collector::on_region, this);
    }
    virtual ~Collector() {}

    // Record `seq` (1-based among this job's records) begins.
    void start_record(int seq, const std::string& name) {
        scanner_.reset();
        kept_.clear();
        kept_base_ = piece_base_ = 0;
        found_[0].clear();
        found_[1].clear();
        names.push_back(name);
        if (gaps_.on()) gaps_.begin(seq);
    }
    void bases(const unsigned char* p, std::size_t n) {
        piece_ = p;
        piece_base_ = kept_base_ + static_cast<std::int64_t>(kept_.size());
        scanner_.feed(p, n);
        if (gaps_.on()) gaps_.feed(p, n, &gaps);
        bases_ += static_cast<std::int64_t>(n);
        if (keep_text_) keep_tail(p, n);
        piece_ = nullptr;
    }
    void finish_record(int seq, std::int64_t length) {
        piece_base_ = kept_base_ + static_cast<std::int64_t>(kept_.size());
        scanner_.finish();
        std::size_t next[2] = {0, 0};
        for (const Region& r : scanner_.regions()) {
            const int k = r.strand > 0 ? 0 : 1;
            regions.push_back(r);
            record.push_back(seq);
            text.push_back(std::move(found_[k][next[k]++]));
        }
        totals.push_back(static_cast<double>(scanner_.total()));
        lengths.push_back(static_cast<double>(length));
        if (gaps_.on()) gaps_.end(&gaps);
    }
    bool pause() const { return false; }
    // whether the regions' bases are kept (text)
    bool keeps_text() const { return keep_text_; }

    std::vector<std::string> names;
    std::vector<double> lengths, totals;
    std::vector<Region> regions;
    std::vector<int> record;
    std::vector<std::string> text;
    std::vector<tarnwell::bases::Gap> gaps;  // runs of N, when the options ask for them

protected:
    std::int64_t bases_ = 0;

private:
    static void on_region(void* self, const Region& r) {
        Collector* job = static_cast<Collector*>(self);
        const int k = r.strand > 0 ? 0 : 1;
        job->found_[k].push_back(std::string());
        if (job->keep_text_) job->copy_bases(r.start, r.end + 1, &job->found_[k].back());
    }
    // Bases [from, to) of the record, from kept_ and the current piece.
    void copy_bases(std::int64_t from, std::int64_t to, std::string* out) const {
        out->reserve(static_cast<std::size_t>(to - from));
        if (from < piece_base_) {
            const std::int64_t stop = std::min(to, piece_base_);
            out->append(reinterpret_cast<const char*>(kept_.data()) + (from - kept_base_),
                        static_cast<std::size_t>(stop - from));
            from = stop;
        }
        if (from < to) {
            out->append(reinterpret_cast<const char*>(piece_) + (from - piece_base_),
                        static_cast<std::size_t>(to - from));
        }
    }
    // Keeps the bases from earliest_needed() on, once the piece p[0, n) is scanned.
    void keep_tail(const unsigned char* p, std::size_t n) {
        const std::int64_t from = scanner_.earliest_needed();
        const std::int64_t end = piece_base_ + static_cast<std::int64_t>(n);
        if (from >= piece_base_) {
            kept_.assign(p + (from - piece_base_), p + n);
        } else {
            kept_.erase(kept_.begin(), kept_.begin() + (from - kept_base_));
            kept_.insert(kept_.end(), p, p + n);
        }
        kept_base_ = std::min(from, end);
    }

    tarnwell::scan::Scanner<Prefix> scanner_;
    bool keep_text_;
    std::vector<unsigned char> kept_;
    std::int64_t kept_base_ = 0, piece_base_ = 0;
    const unsigned char* piece_ = nullptr;
    std::vector<std::string> found_[2];
    tarnwell::bases::Gaps gaps_;
};

// Scans each record of a file (or of its span) as it streams by.
template <typename Prefix>
class HitsJob : public Job, public Collector<Prefix> {
public:
    // stop: when given, a flag that ends the search for the first record of
    // a byte range early
    HitsJob(const std::string& path, const Stamp& stamp, const Span& span, const Options& o,
            const std::atomic<bool>* stop = nullptr)
        : Collector<Prefix>(o), reader_(new Reader(path, stamp, span.at, span.first, span.line)), span_(span) {
        if (span.from_byte > 0) {
            reader_->find_record(static_cast<std::uint64_t>(span.from_byte), span.to_byte, stop);
        } else if (span.to_byte < 0) {
            reader_->read_ahead();  // not a share of the file
        }
    }

    bool step() { return reader_ && reader_->step(*this); }
    std::uint64_t consumed() const { return reader_ ? reader_->consumed() : consumed_; }
    // Frees the reader and its buffers once the reading is over, so that a
    // finished share waiting for R holds only what it found.
    void release_reader() {
        if (!reader_) return;
        consumed_ = reader_->consumed();
        reader_.reset();
    }
    std::int64_t bases() const { return this->bases_; }

    // the consumer of the reader
    using Collector<Prefix>::bases;
    bool begin(std::int64_t index, const std::string& name, const Position& at, std::int64_t) {
        if (span_.last >= 0 && index > span_.last) return false;
        if (span_.to_byte >= 0 && reader_->file_byte(at) >= static_cast<std::uint64_t>(span_.to_byte)) return false;
        this->start_record(static_cast<int>(index - span_.first + 1), name);
        return true;
    }
    void end(std::int64_t index, std::int64_t length) {
        this->finish_record(static_cast<int>(index - span_.first + 1), length);
    }

private:
    std::unique_ptr<Reader> reader_;
    Span span_;
    std::uint64_t consumed_ = 0;
};

// Bases a range job reads at a time (TARNWELL_RANGE_CHUNK sets it, so that
// the native tests read short records in many reads).
#ifndef TARNWELL_RANGE_CHUNK
#define TARNWELL_RANGE_CHUNK (1 << 20)
#endif
constexpr std::int64_t kRangeChunk = TARNWELL_RANGE_CHUNK;

// Bases of one record of a plain file whose lines a faidx index describes
// (`where`), from the cut at or after base `from` to the cut at or after
// base `to` (tarn_batch.h: cut_at(); from 0 and to the record's length are
// its ends), read by the index and scanned as a part of the record between
// cuts is (tarn_batch.h): its one record holds the regions that start
// between the cuts, in the record's coordinates, their bases, its total
// and the runs of N that start there, and its length is the cuts' distance.
// A cut also falls between two bases that are not N, so that no run of N
// crosses it. The reads are checked as read_intervals() checks them, and
// the file's stamp before and after: a mismatch is thrown as Error.
template <typename Prefix>
class RangeJob : public Collector<Prefix> {
public:
    RangeJob(const std::string& path, const Stamp& stamp, const tarnwell::fasta::Geometry& where, std::int64_t from,
             std::int64_t to, const Options& o)
        : Collector<Prefix>(o), path_(path), stamp_(stamp), where_(where), from_(from), to_(to), options_(o) {}
    ~RangeJob() {
        if (f_) std::fclose(f_);
    }

    // Reads the range, unless *stop turns true first (the job is then of no use).
    void run(const std::atomic<bool>* stop) {
        check_stamp();
        f_ = std::fopen(path_.c_str(), "rb");
        if (!f_) throw Error("cannot open it: " + std::string(std::strerror(errno)));
        std::setvbuf(f_, nullptr, _IONBF, 0);
        const std::int64_t n = where_.length;
        const std::int64_t a = cut_at(from_, stop), b = cut_at(to_, stop);
        const std::int64_t F = static_cast<std::int64_t>(tarnwell::batch::cut_margin(options_));
        this->start_record(1, std::string());
        if (a >= b) {
            this->finish_record(1, 0);
            check_stamp();
            return;
        }
        const std::int64_t lo = a ? a - F : 0, hi = b < n ? b + F : n;
        std::vector<unsigned char> head, tail;  // the margins' bytes, with 3 more
        for (std::int64_t at = lo; at < hi && !stop->load(std::memory_order_relaxed); at += kRangeChunk) {
            const std::int64_t m = std::min<std::int64_t>(kRangeChunk, hi - at);
            read(at, m, &buffer_);
            this->bases(buffer_.data(), static_cast<std::size_t>(m));
            keep(at, m, lo, a + 3, &head);
            keep(at, m, b - 3, hi, &tail);
        }
        if (stop->load(std::memory_order_relaxed)) {
            // stopped early (another share failed, or the job is freed):
            // what was read is of no use, and the margins may be short
            this->finish_record(1, 0);
            return;
        }
        this->finish_record(1, hi - lo);
        check_stamp();
        // the regions and runs of N that start between the cuts, placed in the record
        tarnwell::batch::keep_regions_in(&this->regions, &this->record, &this->text, 0, lo, a, b);
        std::size_t gaps = 0;
        for (tarnwell::bases::Gap g : this->gaps) {
            g.start += lo;
            g.end += lo;
            if (g.start >= a && g.start < b) this->gaps[gaps++] = g;
        }
        this->gaps.resize(gaps);
        std::int64_t margins = 0;
        if (a) margins += tarnwell::batch::stretch_sum(options_.fold, head.data(), head.size(), 0, head.size() - 3);
        if (b < n) margins += tarnwell::batch::stretch_sum(options_.fold, tail.data(), tail.size(), 3, tail.size());
        this->totals.back() -= static_cast<double>(margins);
        this->lengths.back() = static_cast<double>(b - a);
    }

private:
    void check_stamp() const {
        Stamp now;
        if (stamp_.size >= 0 && (!tarnwell::fasta::detail::stat_file(path_.c_str(), &now) || now != stamp_)) {
            throw Error(
                "the file changed while it was read, or since tarn_fasta() indexed it; call tarn_fasta() "
                "again");
        }
    }
    // Bases [at, at + m) of the record into *out.
    void read(std::int64_t at, std::int64_t m, std::vector<unsigned char>* out) {
        out->resize(static_cast<std::size_t>(m));
        const double first = static_cast<double>(at + 1), last = static_cast<double>(at + m);
        tarnwell::fasta::read_intervals(f_, where_, &first, &last, 1, out->data());
    }
    // Appends the bases of [from, to) among bases [at, at + m) (buffer_) to *out.
    void keep(std::int64_t at, std::int64_t m, std::int64_t from, std::int64_t to,
              std::vector<unsigned char>* out) const {
        const std::int64_t x = std::max(at, from), y = std::min(at + m, to);
        if (x >= y) return;
        out->insert(out->end(), buffer_.begin() + (x - at), buffer_.begin() + (y - at));
    }
    // The first cut at or after base t (the record's length if none, or if
    // *stop turns true first); the record's ends are cuts too.
    std::int64_t cut_at(std::int64_t t, const std::atomic<bool>* stop) {
        const std::int64_t n = where_.length;
        if (t <= 0 || t >= n) return t <= 0 ? 0 : n;
        const std::size_t edge = tarnwell::batch::cut_edge(options_), F = tarnwell::batch::cut_margin(options_);
        std::size_t target = std::max<std::size_t>(static_cast<std::size_t>(t), edge);
        std::vector<unsigned char> bytes;
        // a cut is mostly found within a few kilobases: the first read is
        // short, and each one after it twice as long, up to kRangeChunk;
        // but each holds what the search needs to pass a window on (more
        // than 2F + w bases: a window of a megabase needs megabases)
        const std::size_t least = 4 * F + 2 * static_cast<std::size_t>(options_.window) + 64;
        std::size_t want = std::max(least, std::min<std::size_t>(tarnwell::batch::kCutSearch, kRangeChunk));
        for (;; want = std::max(least, std::min<std::size_t>(2 * want, kRangeChunk))) {
            if (target + edge > static_cast<std::size_t>(n) || stop->load(std::memory_order_relaxed)) return n;
            const std::size_t from = target - F - 3;
            const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n) - from, want);
            read(static_cast<std::int64_t>(from), static_cast<std::int64_t>(count), &bytes);
            std::size_t resume = 0;
            const std::ptrdiff_t c =
                options_.fold
                    ? tarnwell::batch::find_cut_in<true>(options_, bytes.data(), count, target, n, true, &resume)
                    : tarnwell::batch::find_cut_in<false>(options_, bytes.data(), count, target, n, true, &resume);
            if (c >= 0) return c;
            if (c == -1) return n;
            target = resume;
        }
    }

    std::string path_;
    Stamp stamp_;
    tarnwell::fasta::Geometry where_;
    std::int64_t from_, to_;
    Options options_;
    std::FILE* f_ = nullptr;
    std::vector<unsigned char> buffer_;
};

// One share of a file: the records whose '>' lies in bytes [from, to) of a
// plain or bgzip file (HitsJob), or (range) bases from `from` to `to` of
// one record of a plain file with an index, between the cuts at or after
// them (RangeJob).
struct Share {
    std::int64_t from = 0, to = -1;
    bool range = false;
    tarnwell::fasta::Geometry where;
};

inline std::vector<Share> byte_shares(const std::vector<std::int64_t>& cuts) {
    std::vector<Share> out(cuts.size() - 1);
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        out[k].from = cuts[k];
        out[k].to = cuts[k + 1];
    }
    return out;
}

// Hits jobs over shares of a file, on `threads` threads at once, each
// taking the next share as it is done with one: share k holds the records
// whose '>' lies in [cuts[k], cuts[k + 1]), or a range of a record (Share).
// The threads touch nothing of R's; step() waits for them (at most 0.1 s
// per call, so that R can take an interrupt between steps), and the
// destructor stops them at their next buffer and joins them.
template <typename Prefix>
class SharesJob : public Job {
public:
    // (`threads` 0: a thread per share)
    SharesJob(const std::string& path, const Stamp& stamp, const std::vector<std::int64_t>& cuts, const Options& o,
              std::size_t threads = 0)
        : SharesJob(path, stamp, byte_shares(cuts), o, threads) {}
    SharesJob(const std::string& path, const Stamp& stamp, const std::vector<Share>& shares, const Options& o,
              std::size_t threads = 0)
        : parts(shares.size()), path_(path), stamp_(stamp), shares_(shares), options_(o), why_(shares.size()),
          finished_(shares.size()), taken_(shares.size()) {
        const std::size_t helpers = threads && threads < parts.size() ? threads : parts.size();
        threads_.reserve(helpers);
        for (std::size_t k = 0; k < helpers; ++k) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++running_;
            }
            std::thread t;
            if (!tarnwell::start_quiet_thread(&t, [this] { work(); })) {
                std::lock_guard<std::mutex> lock(mutex_);
                --running_;
                started_ = false;
                break;
            }
            threads_.push_back(std::move(t));
        }
    }
    ~SharesJob() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }

    // false if some share got no thread (the job is then of no use)
    bool started() const { return started_; }
    // Waits until a share is over that was not yet taken (or all are), at
    // most 0.1 s; false once all are over.
    bool step() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait_for(lock, std::chrono::milliseconds(100), [this] { return running_ == 0 || untaken() >= 0; });
        return running_ != 0;
    }
    // A share read to its end and not taken before (its part is then the
    // caller's to read and release), or -1.
    long take_finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        const long k = untaken();
        if (k >= 0) taken_[static_cast<std::size_t>(k)] = 1;
        return k;
    }
    std::uint64_t consumed() const { return 0; }
    std::int64_t bases() const { return 0; }

    // Once step() has returned false: how the shares failed, if they did:
    // the first that failed otherwise than by refusing the file, else the
    // first share's refusal.
    const TarnFailure* failure() const {
        for (const TarnFailure& w : why_) {
            if (w.failed && !w.kind) return &w;
        }
        for (const TarnFailure& w : why_) {
            if (w.failed) return &w;
        }
        return nullptr;
    }

    std::vector<std::unique_ptr<Collector<Prefix>>> parts;

private:
    long untaken() const {
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (finished_[k] && !taken_[k]) return static_cast<long>(k);
        }
        return -1;
    }
    // A thread's work: the next share no thread has taken, in the order of
    // the file, until none is left (or the job stops). Shares outnumber
    // threads, so that a share that holds a long record keeps its thread
    // while the others read on.
    void work() {
        for (std::size_t k = next_.fetch_add(1); k < parts.size() && !stop_.load(std::memory_order_relaxed);
             k = next_.fetch_add(1)) {
            run(k);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        done_.notify_all();
    }
    // Reads share k. Its outcome is kept in fixed buffers, so that nothing
    // can throw once the share is over; a share that refuses the file or
    // fails stops the others (one process reads it again, or R raises the
    // failure).
    void run(std::size_t k) {
        TarnFailure why;
        const bool read = tarn_attempt(
            [&] {
                const Share& share = shares_[k];
                if (share.range) {
                    std::unique_ptr<RangeJob<Prefix>> job(
                        new RangeJob<Prefix>(path_, stamp_, share.where, share.from, share.to, options_));
                    job->run(&stop_);
                    parts[k] = std::move(job);
                    return;
                }
                Span span;
                span.from_byte = share.from;
                span.to_byte = share.to;
                std::unique_ptr<HitsJob<Prefix>> job(new HitsJob<Prefix>(path_, stamp_, span, options_, &stop_));
                while (!stop_.load(std::memory_order_relaxed) && job->step()) {}
                job->release_reader();
                parts[k] = std::move(job);
            },
            &why);
        if (!read) stop_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        why_[k] = why;
        finished_[k] = read;
        done_.notify_all();
    }

    std::string path_;
    Stamp stamp_;
    std::vector<Share> shares_;
    Options options_;

    std::vector<TarnFailure> why_;
    std::vector<char> finished_, taken_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t running_ = 0;  // threads at work
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    bool started_ = true;
    std::vector<std::thread> threads_;
};

// Scans bytes for the variant analysis on a thread of its own, in blocks
// copied from those it is given, so that a record is read and scanned at
// once. At most kBlocks blocks wait, so memory stays a few megabytes.
class ScanAside {
public:
    ScanAside() = default;
    ~ScanAside() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        ready_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ScanAside(const ScanAside&) = delete;
    ScanAside& operator=(const ScanAside&) = delete;

    // Starts the thread; false if none could be had.
    bool start() {
        return tarnwell::start_quiet_thread(&thread_, [this] { work(); });
    }

    // The bytes of a new record go to `scan` (the thread is idle between
    // records).
    void begin(std::unique_ptr<tarnwell::variants::ReferenceScan> scan) {
        std::lock_guard<std::mutex> hold(lock_);
        scan_ = std::move(scan);
        failed_ = nullptr;
    }
    void feed(const unsigned char* p, std::size_t n) {
        while (n) {
            const std::size_t m = std::min(n, kBlock - filling_.size());
            filling_.insert(filling_.end(), p, p + m);
            p += m;
            n -= m;
            if (filling_.size() == kBlock) hand_over();
        }
    }
    // The scan of the record's bytes, into *out, once the thread has
    // scanned them all.
    void finish(tarnwell::variants::Reference* out) {
        if (!filling_.empty()) hand_over();
        std::unique_lock<std::mutex> hold(lock_);
        idle_.wait(hold, [this] { return full_.empty() && !busy_; });
        if (failed_) std::rethrow_exception(failed_);
        scan_->finish(out);
        scan_.reset();
    }

private:
    static constexpr std::size_t kBlock = 1 << 20, kBlocks = 4;

    void hand_over() {
        std::unique_lock<std::mutex> hold(lock_);
        idle_.wait(hold, [this] { return full_.size() < kBlocks; });
        full_.push_back(std::move(filling_));
        filling_.clear();
        if (!spare_.empty()) {
            filling_.swap(spare_.back());
            spare_.pop_back();
        }
        ready_.notify_one();
    }
    void work() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            ready_.wait(hold, [this] { return stopping_ || !full_.empty(); });
            if (stopping_) return;
            std::vector<unsigned char> block(std::move(full_.front()));
            full_.pop_front();
            busy_ = true;
            const bool skip = static_cast<bool>(failed_);  // the record's scan failed already
            hold.unlock();
            std::exception_ptr failure;
            if (!skip) {
                try {
                    scan_->feed(block.data(), block.size());
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            block.clear();
            hold.lock();
            if (failure) failed_ = failure;
            spare_.push_back(std::move(block));
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable ready_, idle_;
    std::deque<std::vector<unsigned char>> full_;
    std::vector<std::vector<unsigned char>> spare_;
    std::vector<unsigned char> filling_;  // the reading side's only
    std::unique_ptr<tarnwell::variants::ReferenceScan> scan_;
    std::exception_ptr failed_;
    bool stopping_ = false, busy_ = false;
    std::thread thread_;
};

// Reads the wanted records whole, one per call of next(); or, with a
// slice, only their bases `from` to `to` (1-based, inclusive), the rest
// read past and dropped. After scan_for_variants(o), each wanted record is
// also scanned as the variant analysis scans its reference, as its bases
// are read: `reference` holds that scan once next() has returned.
class TextJob : public Job {
public:
    static constexpr bool kBases = true;
    TextJob(const std::string& path, const Stamp& stamp, const Span& span, std::vector<bool> wanted,
            std::int64_t from = 1, std::int64_t to = -1, std::unordered_set<std::string> names = {})
        : reader_(path, stamp, span.at, span.first, span.line), span_(span), wanted_(std::move(wanted)),
          names_(std::move(names)), from_(from), to_(to) {
        reader_.read_ahead();
    }

    bool step() { return reader_.step(*this); }
    std::uint64_t consumed() const { return reader_.consumed(); }
    std::int64_t bases() const { return bases_; }

    // Reads on until a wanted record is complete; false at the end.
    bool next() {
        ready_ = false;
        while (!ready_ && step()) {}
        return ready_;
    }

    // (with `threads` above 1, on a thread of its own while the record is read)
    void scan_for_variants(const tarnwell::scan::Options& o, int threads) {
        scan_options_ = o;
        scanning_ = true;
        if (threads > 1) {
            aside_.reset(new ScanAside());
            if (!aside_->start()) aside_.reset();
        }
    }
    // The scan of the record held, if it was made with o's window, bound
    // and case rule and not taken before (the caller may move from it);
    // else nullptr.
    tarnwell::variants::Reference* take_scan(const tarnwell::scan::Options& o) {
        const tarnwell::scan::Options& m = scan_options_;
        if (!scanned_ || m.window != o.window || m.bound != o.bound || m.fold != o.fold) return nullptr;
        scanned_ = false;
        return &reference;
    }

    bool begin(std::int64_t index, const std::string& name, const Position&, std::int64_t) {
        if (span_.last >= 0 && index > span_.last) return false;
        const std::int64_t k = index - span_.first;
        taking_ = !names_.empty()                                 ? names_.count(name) > 0
                  : k < static_cast<std::int64_t>(wanted_.size()) ? wanted_[k]
                                                                  : wanted_.empty();
        listed_names.push_back(name);
        if (taking_) {
            current.clear();
            name_ = name;
            at_ = 0;
            scanned_ = false;
            reference = tarnwell::variants::Reference();
            if (scanning_ && aside_) {
                aside_->begin(tarnwell::variants::make_reference_scan(scan_options_));
            } else if (scanning_) {
                scan_ = tarnwell::variants::make_reference_scan(scan_options_);
            }
        }
        return true;
    }
    void bases(const unsigned char* p, std::size_t n) {
        bases_ += static_cast<std::int64_t>(n);
        if (!taking_) return;
        // the part of bases at_ + 1 to at_ + n that lies in the slice
        const std::int64_t first = at_ + 1, last = at_ + static_cast<std::int64_t>(n);
        at_ = last;
        const std::int64_t lo = std::max(first, from_), hi = to_ < 0 ? last : std::min(last, to_);
        if (lo > hi) return;
        p += lo - first;
        n = static_cast<std::size_t>(hi - lo + 1);
        if (current.size() + n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            throw Error("record \"" + name_ +
                        "\" is longer than an R string can hold (2^31 - 1 bases); "
                        "this needs the whole record at once");
        }
        // append(): insert() of an unsigned char range copies byte by byte
        current.append(reinterpret_cast<const char*>(p), n);
        if (aside_ && scanning_) aside_->feed(p, n);
        if (scan_) scan_->feed(p, n);
    }
    void end(std::int64_t index, std::int64_t length) {
        listed_lengths.push_back(static_cast<double>(length));
        if (!taking_) return;
        record = index;
        name = name_;
        ready_ = true;
        if (aside_ && scanning_) {
            aside_->finish(&reference);
            scanned_ = true;
        } else if (scan_) {
            scan_->finish(&reference);
            scan_.reset();
            scanned_ = true;
        }
    }
    bool pause() const { return ready_; }

    std::string current, name;
    std::int64_t record = -1;
    tarnwell::variants::Reference reference;  // after scan_for_variants()
    // every record met so far, wanted or not
    std::vector<std::string> listed_names;
    std::vector<double> listed_lengths;

private:
    Reader reader_;
    Span span_;
    std::vector<bool> wanted_;
    std::unordered_set<std::string> names_;  // wanted by name, when given
    std::int64_t from_, to_, at_ = 0;        // the slice, and the bases of the record so far
    bool taking_ = false, ready_ = false;
    tarnwell::scan::Options scan_options_;
    bool scanning_ = false, scanned_ = false;
    std::unique_ptr<tarnwell::variants::ReferenceScan> scan_;
    std::string name_;
    std::int64_t bases_ = 0;
    std::unique_ptr<ScanAside> aside_;  // last: its thread stops first
};

using tarnwell::write::Format;
using tarnwell::write::Output;
using tarnwell::write::TrackWriter;

// A track job of either prefix type behind one interface: the records it
// has written, and its reader when it streams a FASTA file.
class AnyTrack {
public:
    virtual ~AnyTrack() {}
    virtual bool begin(std::int64_t index, const std::string& name, const tarnwell::fasta::Position&, std::int64_t) = 0;
    virtual void bases(const unsigned char* p, std::size_t n) = 0;
    virtual void end(std::int64_t index, std::int64_t length) = 0;
    virtual bool ascii() const = 0;
    virtual Output& output() = 0;
    std::unique_ptr<tarnwell::fasta::Reader> reader;
    tarnwell::fasta::Position first;
    std::int64_t last = -1;
    std::vector<std::string> names;
    std::vector<double> lengths;
    std::unordered_set<std::string> seen;
    std::int64_t bases_done = 0;
};

// The reader hands its records to a track through this.
struct Feed {
    static constexpr bool kBases = true;
    AnyTrack* track;
    bool begin(std::int64_t index, const std::string& name, const tarnwell::fasta::Position& at, std::int64_t line) {
        return track->begin(index, name, at, line);
    }
    void bases(const unsigned char* p, std::size_t n) { track->bases(p, n); }
    void end(std::int64_t index, std::int64_t length) { track->end(index, length); }
    bool pause() const { return false; }
};

template <typename Prefix>
class Track : public AnyTrack {
public:
    Track(const std::string& target, Format format, const Options& o, std::int64_t step, bool gzip, int threads)
        : out_(target, gzip), writer_(&out_, format, o.window, step, threads), scanner_(o) {}

    bool begin(std::int64_t index, const std::string& name, const tarnwell::fasta::Position&, std::int64_t) {
        if (last >= 0 && index > last) return false;
        scanner_.reset();
        count_ = 0;
        // a record without a name is called by its position, as in R
        const std::string chrom = name.empty() ? "seq" + std::to_string(index + 1) : name;
        if (index >= 0 && !seen.insert(chrom).second) {
            throw tarnwell::fasta::Error("two records are named \"" + chrom + "\"");
        }
        writer_.begin(chrom);
        names.push_back(chrom);
        return true;
    }
    void bases(const unsigned char* p, std::size_t n) {
        // a megabyte at a time, so that the window sums held stay small
        while (n) {
            const std::size_t m = std::min<std::size_t>(n, 1 << 20);
            take(static_cast<std::int64_t>(m), false);
            scanner_.feed(p, m);
            bases_done += static_cast<std::int64_t>(m);
            p += m;
            n -= m;
        }
    }
    void end(std::int64_t, std::int64_t length) {
        take(0, true);
        scanner_.finish();
        writer_.windows(first_, sums_.data(), count_);
        count_ = 0;
        writer_.end(length);
        lengths.push_back(static_cast<double>(length));
    }
    bool ascii() const { return scanner_.ascii(); }
    Output& output() { return out_; }

private:
    // Points the scanner's sums at a buffer for the windows that the next
    // n bases (and the end, if `finishing`) complete, after writing the
    // windows of the bases before.
    void take(std::int64_t n, bool finishing) {
        if (count_) writer_.windows(first_, sums_.data(), count_);
        first_ = scanner_.windows_done();
        count_ = static_cast<std::size_t>(scanner_.windows_done_after(n, finishing) - first_);
        if (sums_.size() < count_) sums_.resize(count_);
        // feed() or finish() fills them; they are written next time
        scanner_.set_sum_sink(sums_.data(), first_, static_cast<std::int64_t>(count_));
    }

    Output out_;
    TrackWriter writer_;
    tarnwell::scan::Scanner<Prefix> scanner_;
    std::vector<std::int64_t> sums_;
    std::int64_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace jobs
}  // namespace tarnwell

#endif  // TARNWELL_TARN_JOBS_H
