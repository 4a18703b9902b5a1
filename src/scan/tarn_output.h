// Output files that are whole or absent, on plain C++ types and zlib (no R
// in here).
//
// An Output writes to a temporary file in its target's folder, named
// "<target>.tarnwell-partial-<pid>-<n>" so that anyone can see it is
// unfinished, and renames it over the target only when every write, the
// flush and the close have succeeded. A failure of any of them is an
// Error with the system's reason; the temporary file is removed and the
// target is left as it was. The temporary file is removed too when the
// Output is destroyed unfinished (an error or an interrupt upstream), and
// on SIGTERM while any Output is open. Only SIGKILL can leave one behind.
#ifndef TARNWELL_TARN_OUTPUT_H
#define TARNWELL_TARN_OUTPUT_H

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

}  // namespace write
}  // namespace tarnwell

#endif  // TARNWELL_TARN_OUTPUT_H
