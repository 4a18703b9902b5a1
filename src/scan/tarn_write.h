// Output files that are whole or absent, and the track writer, on plain
// C++ types and zlib (no R in here).
//
// An Output writes to a temporary file in its target's folder, named
// "<target>.tarnwell-partial-<pid>-<n>" so that anyone can see it is
// unfinished, and renames it over the target only when every write, the
// flush and the close have succeeded. A failure of any of them is an
// Error with the system's reason; the temporary file is removed and the
// target is left as it was. The temporary file is removed too when the
// Output is destroyed unfinished (an error or an interrupt upstream), and
// on SIGTERM while any Output is open. Only SIGKILL can leave one behind.
#ifndef TARNWELL_TARN_WRITE_H
#define TARNWELL_TARN_WRITE_H

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarn_refusal.h"
#include "tarn_thread.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnwell {
namespace write {

// Why an output could not be written, with the system's reason.
class Error : public Refusal {
public:
    explicit Error(const std::string& why) : Refusal("write", why) {}
};

namespace detail {

// Temporary files that are open now, for the SIGTERM handler: fixed-size
// slots, since a handler may only use what is async-signal-safe.
constexpr int kSlots = 256;
constexpr std::size_t kPathMax = 4096;
struct Live {
    char path[kSlots][kPathMax];
    volatile std::sig_atomic_t used[kSlots];
    int open = 0;
    void (*previous)(int) = SIG_DFL;
};
inline Live& live() {
    static Live l = {};
    return l;
}

extern "C" inline void on_term(int sig) {
    Live& l = live();
    for (int k = 0; k < kSlots; ++k) {
        if (l.used[k]) std::remove(l.path[k]);
    }
    std::signal(sig, l.previous == SIG_ERR ? SIG_DFL : l.previous);
    std::raise(sig);
}

inline int track_live(const char* path) {
    Live& l = live();
    const std::size_t size = std::strlen(path);
    if (size >= kPathMax) return -1;
    for (int k = 0; k < kSlots; ++k) {
        if (!l.used[k]) {
            std::memcpy(l.path[k], path, size + 1);
            l.used[k] = 1;
            if (l.open++ == 0) {
#if !defined(_WIN32)
                l.previous = std::signal(SIGTERM, on_term);
#endif
            }
            return k;
        }
    }
    return -1;
}

inline void untrack_live(int k) {
    Live& l = live();
    if (k < 0 || !l.used[k]) return;
    l.used[k] = 0;
    if (--l.open == 0) {
#if !defined(_WIN32)
        std::signal(SIGTERM, l.previous == SIG_ERR ? SIG_DFL : l.previous);
#endif
    }
}

inline long process_id() {
#if defined(_WIN32)
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

inline std::string system_reason() { return std::strerror(errno); }

}  // namespace detail

// Whether path names something other than a regular file or a folder (a
// device such as /dev/null, a pipe, a socket), after following links: one
// that cannot be replaced by renaming a file over it, so it is written in
// place.
inline bool special_file(const std::string& path) {
#if defined(_WIN32)
    (void) path;
    return false;
#else
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
#endif
}

// Whether an Output to target writes as it goes: standard output ("-"), a
// device or a pipe.
inline bool written_in_place(const std::string& target) { return target == "-" || special_file(target); }

// The file a write to `path` replaces: `path`, or, where it is a symbolic
// link, the file its links lead to (which need not exist yet), so that the
// new file is renamed over the link's file and the link stays a link.
inline std::string final_target(const std::string& path) {
#if defined(_WIN32)
    return path;
#else
    std::string p = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::vector<char> link(detail::kPathMax + 1);
        const ssize_t n = readlink(p.c_str(), link.data(), detail::kPathMax);
        if (n <= 0) return p;
        std::string to(link.data(), static_cast<std::size_t>(n));
        if (to[0] != '/') {
            const std::size_t slash = p.rfind('/');
            if (slash != std::string::npos) to = p.substr(0, slash + 1) + to;
        }
        p = to;
    }
    throw Error(std::strerror(ELOOP));
#endif
}

// A name for a temporary file beside `target` that ends in `suffix` and
// still fits a file system's 255 bytes a name: the target's own name, cut
// short where it must be (never inside a UTF-8 character).
inline std::string temporary_beside(const std::string& target, const std::string& suffix) {
    constexpr std::size_t kNameMax = 255;
    const std::size_t slash = target.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string name = target.substr(base);
    const std::size_t room = suffix.size() < kNameMax ? kNameMax - suffix.size() : 0;
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return target.substr(0, base) + name + suffix;
}

// The permissions a file that replaces `target` is given: an existing
// file's own (its mode bits and, where the user may set it, its group), a
// new one's as the system's file-creation mask makes them, as for any file
// created (file.create(), write.table()).
struct Permissions {
    bool existing = false;
#if !defined(_WIN32)
    mode_t mode = 0666;
    gid_t group = 0;
#endif
};

inline Permissions permissions_of(const std::string& target) {
    Permissions p;
#if !defined(_WIN32)
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        p.existing = true;
        p.mode = st.st_mode & 07777;
        p.group = st.st_gid;
    }
#else
    (void) target;
#endif
    return p;
}

// Gives the open file fd the permissions p (a new file has them already).
// Failing to take the old group is no error: the user may not belong to it.
inline void apply_permissions(int fd, const Permissions& p) {
#if !defined(_WIN32)
    if (!p.existing) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_gid != p.group) {
        const int ignored = fchown(fd, static_cast<uid_t>(-1), p.group);
        (void) ignored;
    }
    const int ignored = fchmod(fd, p.mode);  // after fchown(), which may clear set-id bits
    (void) ignored;
#else
    (void) fd;
    (void) p;
#endif
}

// Renames the finished file `temp` (written by another library) over the
// file `target` names, links followed, with the permissions of the file it
// replaces; false with errno set if that fails.
inline bool replace_with(const std::string& temp, const std::string& target) {
    const std::string final = final_target(target);
#if !defined(_WIN32)
    const Permissions p = permissions_of(final);
    if (p.existing) {
        const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        apply_permissions(fd, p);
        close(fd);
    }
#endif
    return std::rename(temp.c_str(), final.c_str()) == 0;
}

// Creates the file `path`, which must not exist, for writing with the
// permissions p: a stream, or nullptr with errno set.
inline std::FILE* create_with(const std::string& path, const Permissions& p) {
#if defined(_WIN32)
    (void) p;
    return std::fopen(path.c_str(), "wb");
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, p.mode);
    if (fd < 0) return nullptr;
    apply_permissions(fd, p);
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
        const int e = errno;
        close(fd);
        std::remove(path.c_str());
        errno = e;
    }
    return f;
#endif
}

namespace detail {

// Threads closing replaced files (ReplacedFile::close_replaced()), each with
// the process that started it: a process forked meanwhile has the list but
// not the threads, and must not join them. The list is never destroyed, so
// that a thread still running at exit is simply ended with the process.
struct Closer {
    std::thread thread;
    long pid;
};
struct Closers {
    std::mutex mutex;
    std::vector<Closer> list;
};
inline Closers& closers() {
    static Closers* c = new Closers;
    return *c;
}

}  // namespace detail

// Waits until the replaced files this process has left closing are closed.
inline void join_closers() {
    std::vector<detail::Closer> list;
    {
        std::lock_guard<std::mutex> lock(detail::closers().mutex);
        list.swap(detail::closers().list);
    }
    for (detail::Closer& c : list) {
        if (c.pid == detail::process_id()) {
            c.thread.join();
        } else {
            new std::thread(std::move(c.thread));  // a parent's thread: not ours to join
        }
    }
}

// The cached pages of a file about to be replaced (a regular file, not a
// link, which the rename would replace and not its file), let go a stretch
// at a time as the new file is written: they would go at the rename
// anyway, and going just before the new file's pages are taken, their
// memory, still warm, takes them, where fresh memory can cost many times
// more (tenfold on some virtual machines). The old file's bytes stay as
// they are, and pages not yet written to disk stay too. Where the system
// cannot be told, this does nothing.
//
// The file stays open until it has been replaced, and is then closed on a
// thread of its own: that close drops its last link and frees its blocks,
// which takes a while for a large file (some 60 ms a gigabyte on ext4),
// and the caller need not wait for it. The next Output, and the library's
// unloading, wait for these closes (join_closers()).
class ReplacedFile {
public:
    ReplacedFile() = default;
    ~ReplacedFile() { close_file(); }
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    void open_file(const std::string& path) {
        close_file();
#if defined(POSIX_FADV_DONTNEED) && defined(O_NOFOLLOW) && defined(O_CLOEXEC)
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        size_ = fd_ < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
        released_ = 0;
#else
        (void) path;
#endif
    }
    // Lets go of the pages of the next n bytes; nothing once past the
    // file's end.
    void release(std::uint64_t n) {
#if defined(POSIX_FADV_DONTNEED) && defined(O_NOFOLLOW) && defined(O_CLOEXEC)
        if (released_ >= size_) return;
        posix_fadvise(fd_, static_cast<off_t>(released_), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
        released_ += n;
#else
        (void) n;
#endif
    }
    void close_file() {
#if defined(POSIX_FADV_DONTNEED) && defined(O_NOFOLLOW) && defined(O_CLOEXEC)
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        size_ = 0;
#endif
    }
    // Once the file has been renamed over: closes it on a thread of its
    // own (here if none can be had).
    void close_replaced() {
#if defined(POSIX_FADV_DONTNEED) && defined(O_NOFOLLOW) && defined(O_CLOEXEC)
        if (fd_ < 0) return;
        const int fd = fd_;
        fd_ = -1;
        size_ = 0;
        detail::Closers& c = detail::closers();
        std::lock_guard<std::mutex> lock(c.mutex);
        try {
            c.list.push_back(detail::Closer{std::thread(), detail::process_id()});
        } catch (const std::bad_alloc&) {
            close(fd);
            return;
        }
        if (!start_quiet_thread(&c.list.back().thread, [fd] { close(fd); })) {
            c.list.pop_back();
            close(fd);
        }
#endif
    }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0, released_ = 0;  // bytes in the file; bytes let go of
};

// A file written whole or not at all; gzip-compressed with `gzip`. The
// target "-" is standard output, and a device or a pipe is written in place:
// either is written as it goes (it cannot be renamed; renaming over
// /dev/null would replace the device by a file), each write, the flush and
// the close checked all the same.
//
// Full buffers are written (and compressed) by a thread of the Output's
// own while the next ones are filled, so that making the lines and writing
// them overlap; up to kQueue blocks wait for it, so that neither side
// waits on the other's every hiccup. The thread touches nothing but the
// blocks queued, the file, the zlib stream and the file being replaced
// (whose pages it lets go of as it writes), and runs only from the first
// full buffer to commit() or discard().
class Output {
public:
    Output(const std::string& target, bool gzip) : target_(target), gzip_(gzip) {
        static unsigned long counter = 0;
        if (target == "-") {
            // a stream of its own on file descriptor 1, so that closing it
            // (which reports a failed final write) leaves R's own alone
#if defined(_WIN32)
            const int fd = _dup(1);
            file_ = fd < 0 ? nullptr : _fdopen(fd, "wb");
#else
            const int fd = dup(1);
            file_ = fd < 0 ? nullptr : fdopen(fd, "wb");
#endif
            if (!file_) throw Error(detail::system_reason());
            stream_ = true;
        } else if (written_in_place(target)) {
            file_ = std::fopen(target.c_str(), "wb");
            if (!file_) throw Error(detail::system_reason());
            stream_ = true;
        }
        Permissions permissions;
        if (!stream_) {
            join_closers();  // the files replaced before are gone first
            // a link is written through: its file is replaced, it stays
            final_ = final_target(target);
            permissions = permissions_of(final_);
            replaced_.open_file(final_);
        }
        for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
            temp_ = temporary_beside(
                final_, ".tarnwell-partial-" + std::to_string(detail::process_id()) + "-" + std::to_string(++counter));
            file_ = create_with(temp_, permissions);  // never an existing file
            if (!file_ && errno == EEXIST) continue;
            if (!file_) throw Error(detail::system_reason());
        }
        if (!file_) throw Error("no free name for a temporary file");
        // our own buffer holds a megabyte: no second copy in the stream's
        std::setvbuf(file_, nullptr, _IONBF, 0);
        if (!stream_) slot_ = detail::track_live(temp_.c_str());
        buffer_.resize(kBuffer + 4096);
        if (gzip_) {
            std::memset(&z_, 0, sizeof z_);
            if (deflateInit2(&z_, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                discard();
                throw std::bad_alloc();
            }
            zlib_ = true;
            packed_.resize(kBuffer);
        }
    }
    ~Output() { discard(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    const std::string& target() const { return target_; }
    const std::string& temp() const { return temp_; }

    void write(const char* p, std::size_t n) {
        std::memcpy(reserve(n), p, n);
        used_ += n;
        if (used_ >= kBuffer) drain(false);
    }
    void write(const std::string& s) { write(s.data(), s.size()); }
    void put(char c) { write(&c, 1); }
    // Writes bytes [from, from + n) of *block. A block of a megabyte or
    // more goes to the writer thread as it is, not copied; what is
    // buffered goes first, into the block's first `from` bytes if it fits,
    // so that the two go out in one write. *block then holds a block
    // written before (or none), with whatever bytes it held: blocks handed
    // back and forth keep their room.
    void give(std::vector<char>* block, std::size_t from, std::size_t n) {
        if (n < kBuffer) {
            write(block->data() + from, n);
            return;
        }
        if (!file_) throw Error("the output is closed");
        if (used_ > from) drain(false);
        if (used_) {
            from -= used_;
            n += used_;
            std::memcpy(block->data() + from, buffer_.data(), used_);
            used_ = 0;
        }
        if (!writer_.joinable() && !start_writer()) {
            const int why = put_block(block->data() + from, n, false);
            if (why) failed(why);
            return;
        }
        enqueue(block, from, n);
    }
    // Room for n bytes at the end of the buffer, to be filled and then
    // handed over with advance(end).
    char* reserve(std::size_t n) {
        if (used_ + n > buffer_.size()) buffer_.resize(std::max(2 * buffer_.size(), used_ + n));
        return buffer_.data() + used_;
    }
    void advance(const char* end) {
        used_ = static_cast<std::size_t>(end - buffer_.data());
        if (used_ >= kBuffer) drain(false);
    }
    // Appends the bytes of another file (a part written by a worker).
    void append_file(const std::string& path) {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        if (!in) throw Error(path + ": " + detail::system_reason());
        std::vector<char> chunk(kBuffer);
        for (;;) {
            const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
            if (std::ferror(in)) {
                std::fclose(in);
                throw Error(path + ": " + detail::system_reason());
            }
            if (!got) break;
            write(chunk.data(), got);
        }
        std::fclose(in);
    }

    // Writes everything out, closes the file and renames it over the
    // target; any failure is an Error, and the target is untouched.
    void commit() {
        drain(true);
        stop_writer();
        if (std::fflush(file_) != 0) fail();
        const int closed = std::fclose(file_);
        file_ = nullptr;
        if (closed != 0) fail();
        if (stream_) {
            committed_ = true;
            return;
        }
#if defined(_WIN32)
        std::remove(final_.c_str());
#endif
        if (std::rename(temp_.c_str(), final_.c_str()) != 0) fail();
        detail::untrack_live(slot_);
        slot_ = -1;
        committed_ = true;
        replaced_.close_replaced();
    }

    // Gives up: the temporary file goes, the target stays as it was.
    void discard() {
        stop_writer();
        replaced_.close_file();
        if (zlib_) {
            deflateEnd(&z_);
            zlib_ = false;
        }
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
        }
        if (!committed_ && !temp_.empty()) {
            std::remove(temp_.c_str());
            temp_.clear();
        }
        detail::untrack_live(slot_);
        slot_ = -1;
    }

private:
    static constexpr std::size_t kBuffer = 1 << 20;
    static constexpr std::size_t kQueue = 4;  // blocks waiting for the writer thread, at most

    // Hands the buffer over: to the writer thread while more is to come
    // (or written here if no thread could be started), written here for
    // the last one, after the thread's last block. The buffer then takes
    // the room of a block written before.
    void drain(bool last) {
        if (!file_) throw Error("the output is closed");
        if (last || (!writer_.joinable() && !start_writer())) {
            settle();
            const int why = put_block(buffer_.data(), used_, last);
            used_ = 0;
            if (why) failed(why);
            return;
        }
        enqueue(&buffer_, 0, used_);
        if (buffer_.size() < kBuffer + 4096) buffer_.resize(kBuffer + 4096);
        used_ = 0;
    }
    // Queues bytes [from, from + n) of *block for the writer thread, once
    // fewer than kQueue blocks wait; *block then holds the block of the
    // queue's free slot (written, or none yet). A failure of the thread's
    // is ours.
    void enqueue(std::vector<char>* block, std::size_t from, std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return queued_ < kQueue || failure_; });
        if (const int why = failure_) {
            lock.unlock();
            failed(why);
        }
        Slot& slot = slots_[(head_ + queued_) % kQueue];
        std::swap(slot.bytes, *block);
        slot.from = from;
        slot.size = n;
        ++queued_;
        lock.unlock();
        wake_.notify_one();
    }
    // Waits until the writer thread has written every block queued; its
    // failure is ours.
    void settle() {
        if (!writer_.joinable()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !queued_ || failure_; });
        const int why = failure_;
        lock.unlock();
        if (why) failed(why);
    }
    bool start_writer() {
        // no thread to be had: buffers are written as they come
        return start_quiet_thread(&writer_, [this] { writer_loop(); });
    }
    void writer_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // stopped: by commit() once all is written, or by discard()
            wake_.wait(lock, [this] { return (queued_ && !failure_) || stop_; });
            if (stop_) return;
            const Slot& slot = slots_[head_];
            const char* p = slot.bytes.data() + slot.from;
            const std::size_t n = slot.size;
            lock.unlock();
            const int why = put_block(p, n, false);
            lock.lock();
            head_ = (head_ + 1) % kQueue;
            --queued_;
            if (why) failure_ = why;
            done_.notify_one();
        }
    }
    void stop_writer() {
        if (!writer_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        writer_.join();
        stop_ = false;
    }
    // Writes n bytes at p to the file, through zlib for gzip. Returns 0, the
    // system's errno of a failed write, or kZlibFailed.
    int put_block(const char* p, std::size_t n, bool last) {
        if (!gzip_) return put_bytes(p, n);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
        z_.avail_in = static_cast<uInt>(n);
        int ret;
        do {
            z_.next_out = packed_.data();
            z_.avail_out = static_cast<uInt>(packed_.size());
            ret = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
            if (ret == Z_STREAM_ERROR) return kZlibFailed;
            if (const int why = put_bytes(packed_.data(), packed_.size() - z_.avail_out)) return why;
        } while (z_.avail_out == 0 || (last && ret != Z_STREAM_END));
        return 0;
    }
    // Writes n bytes at p to the file, once as many bytes' pages of the
    // file being replaced are let go. Returns 0 or the system's errno.
    int put_bytes(const void* p, std::size_t n) {
        if (!n) return 0;
        replaced_.release(n);
        if (std::fwrite(p, 1, n, file_) != n) return errno_or_io();
        start_writeback(n);
        return 0;
    }
    // Starts the disk writes of the n bytes just written, without waiting
    // for them: the file system then has little left to write out when the
    // file is renamed over an existing one (ext4 writes out the renamed
    // file's data first), and the output never piles up as unwritten pages.
    void start_writeback(std::size_t n) {
#if defined(__linux__)
        if (!stream_)
            sync_file_range(fileno(file_), static_cast<off_t>(written_), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#endif
        written_ += n;
    }
    static int errno_or_io() { return errno ? errno : EIO; }
    [[noreturn]] void failed(int why) {
        if (why == kZlibFailed) {
            discard();
            throw Error("zlib could not compress the output");
        }
        errno = why;
        fail();
    }
    [[noreturn]] void fail() {
        const std::string why = detail::system_reason();
        discard();
        throw Error(why);
    }

    std::string target_, final_, temp_;  // the target given, the file it names (through links), the temporary file
    bool gzip_;
    std::FILE* file_ = nullptr;
    ReplacedFile replaced_;  // the target, while it is being replaced
    int slot_ = -1;
    bool committed_ = false, zlib_ = false, stream_ = false;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    z_stream z_;
    std::vector<Bytef> packed_;
    // the writer thread and the blocks queued for it, queued_ of them from
    // slots_[head_] on; the rest of the slots keep blocks written, for
    // their room
    struct Slot {
        std::vector<char> bytes;
        std::size_t from = 0, size = 0;
    };
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    Slot slots_[kQueue];
    std::size_t head_ = 0, queued_ = 0;
    bool stop_ = false;
    int failure_ = 0;
    std::uint64_t written_ = 0;  // bytes in the file so far
    static constexpr int kZlibFailed = -1;
};

namespace detail {

// The decimal text of v at p (see write_count()); returns its end. The
// digits are counted first and written in place from the last, four at a
// time: no copy through a scratch buffer (a library call per number).
inline char* write_digits(char* p, std::uint64_t v) {
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    static const std::uint64_t powers[20] = {1ull,
                                             10ull,
                                             100ull,
                                             1000ull,
                                             10000ull,
                                             100000ull,
                                             1000000ull,
                                             10000000ull,
                                             100000000ull,
                                             1000000000ull,
                                             10000000000ull,
                                             100000000000ull,
                                             1000000000000ull,
                                             10000000000000ull,
                                             100000000000000ull,
                                             1000000000000000ull,
                                             10000000000000000ull,
                                             100000000000000000ull,
                                             1000000000000000000ull,
                                             10000000000000000000ull};
    std::uint64_t u = v;
#if defined(__GNUC__)
    // log10 from the bit length (1233 / 4096 ~ log10(2)), off by at most one
    const int bits = 64 - __builtin_clzll(u | 1);
    const int t = (bits * 1233) >> 12;
    const int digits = u ? t + (u >= powers[t]) : 1;
#else
    int digits = 1;
    while (digits < 20 && u >= powers[digits]) ++digits;
#endif
    char* end = p + digits;
    char* q = end;
    // four digits per step (two pairs, independent of each other), then
    // two
    while (u >= 10000) {
        const std::uint32_t four = static_cast<std::uint32_t>(u % 10000);
        u /= 10000;
        const std::size_t hi = (four / 100) * 2, lo = (four % 100) * 2;
        q -= 4;
        q[0] = pairs[hi];
        q[1] = pairs[hi + 1];
        q[2] = pairs[lo];
        q[3] = pairs[lo + 1];
    }
    while (u >= 100) {
        const std::size_t d = static_cast<std::size_t>(u % 100) * 2;
        u /= 100;
        *--q = pairs[d + 1];
        *--q = pairs[d];
    }
    if (u >= 10) {
        *--q = pairs[u * 2 + 1];
        *--q = pairs[u * 2];
    } else {
        *--q = static_cast<char>('0' + u);
    }
    return end;
}

// The 8 decimal digits of n < 10^8 (leading zeros included) as digit
// values 0-9, the first in the lowest byte: its two halves of 4 digits in
// 32-bit lanes, each split into 2 digits in 16-bit lanes and then into 1
// digit per byte, dividing by 100 and by 10 with multiply-shifts that are
// exact over these ranges (the lanes never reach one another).
inline std::uint64_t eight_digits(std::uint32_t n) {
    const std::uint64_t merged = (n / 10000) | (static_cast<std::uint64_t>(n % 10000) << 32);
    const std::uint64_t tops = ((merged * 10486) >> 20) & ((0x7Full << 32) | 0x7Full);
    const std::uint64_t bottoms = merged - 100 * tops;
    const std::uint64_t hundreds = (bottoms << 16) + tops;
    std::uint64_t tens = (hundreds * 103) >> 10;
    tens &= (0xFull << 48) | (0xFull << 32) | (0xFull << 16) | 0xFull;
    tens += (hundreds - 10 * tens) << 8;
    return tens;
}

}  // namespace detail

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define TARNWELL_DIGITS_IN_REGISTERS 1
#endif

// The decimal text of a count, made once and written any number of times
// (a track line's end is the next line's start). put() writes it at p and
// returns its end; p must have room for 8 bytes more than the text. Below
// 10^16 the digits are made 8 at a time in a register and stored whole, the
// leading zeros shifted out. All members are whole words, set one by one:
// a copy of one just made is then no wide read of narrow stores, which
// would stall.
class CountText {
public:
    CountText() = default;
    explicit CountText(std::uint64_t v) { set(v); }
    void set(std::uint64_t v) {
        value_ = v;
        groups_ = 0;
#if defined(TARNWELL_DIGITS_IN_REGISTERS)
        if (v < 10000000000000000ull) {
            // the leading group of up to 8 digits, then one of exactly 8
            const bool two = v >= 100000000ull;
            const std::uint32_t lead = static_cast<std::uint32_t>(two ? v / 100000000ull : v);
            const std::uint64_t d = detail::eight_digits(lead);
            const std::uint64_t zeros = lead ? static_cast<std::uint64_t>(__builtin_ctzll(d) >> 3) : 7;
            lead_ = (d | 0x3030303030303030ull) >> (8 * zeros);
            lead_size_ = 8 - zeros;
            if (two) rest_ = detail::eight_digits(static_cast<std::uint32_t>(v % 100000000ull)) | 0x3030303030303030ull;
            groups_ = two ? 2 : 1;
        }
#endif
    }
    std::uint64_t value() const { return value_; }
    char* put(char* p) const {
#if defined(TARNWELL_DIGITS_IN_REGISTERS)
        if (groups_) {
            std::memcpy(p, &lead_, 8);
            p += lead_size_;
            if (groups_ == 2) {
                std::memcpy(p, &rest_, 8);
                p += 8;
            }
            return p;
        }
#endif
        return detail::write_digits(p, value_);
    }

private:
    std::uint64_t value_ = 0;
    std::uint64_t groups_ = 0;  // of 8 digits in lead_ and rest_; 0: made by write_digits()
    std::uint64_t lead_ = 0, rest_ = 0, lead_size_ = 0;
};

// Writes the decimal text of v at p; returns its end. p must have room for
// 8 bytes more than the text.
inline char* write_count(char* p, std::uint64_t v) { return CountText(v).put(p); }

// Decimal text of a whole number, appended to out.
inline void append_integer(std::string* out, std::int64_t v) {
    char text[24];
    char* p = text;
    if (v < 0) *p++ = '-';
    p = write_count(p, v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v));
    out->append(text, static_cast<std::size_t>(p - text));
}

// The shortest of 15 and 17 significant digits that reads back as x.
inline std::string exact_text(double x) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", x);
    if (std::strtod(text, nullptr) != x) std::snprintf(text, sizeof text, "%.17g", x);
    return text;
}

// Decimal text of x in at most 15 significant digits, as R writes numbers
// in tables (write.table() takes 15): -0.44, never the binary noise of
// -0.43999999999999995 that 17 digits would show.
inline std::string table_text(double x) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", x);
    return text;
}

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

#endif  // TARNWELL_TARN_WRITE_H
