// libdeflate's whole-buffer gzip decoder and zlib-format encoder, where the
// machine has the library (no R in here). It is looked up at run time
// (dlopen), so the package builds and installs the same everywhere and
// needs no headers or configure step: where the library is missing, is of
// another shape, or is turned off with the environment variable
// TARNWELL_NO_LIBDEFLATE (any value but the empty string), there is none,
// and zlib does the work.
//
// The FASTA reader hands the decoder one bgzip member at a time (at most
// 64 kB in, 64 kB out); libdeflate checks the member's CRC and length, and
// decodes such blocks about twice as fast as zlib's inflate. The bigWig
// writer's blocks (a few kB each) are compressed about twice as fast as by
// zlib at level 1, and a little smaller.
#ifndef TARNWELL_TARN_DEFLATE_H
#define TARNWELL_TARN_DEFLATE_H

#include <cstddef>
#include <cstdlib>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace tarnwell {
namespace libdeflate {

// The functions used, as libdeflate declares them (soname 0: their ABI is
// that of every 1.x release that has the _ex decoder).
struct Api {
    void* (*alloc)();
    void (*release)(void*);
    // 0 (LIBDEFLATE_SUCCESS) where in holds a whole, sound gzip member
    // whose text fits in out_avail bytes
    int (*gzip)(void* decompressor, const void* in, std::size_t in_bytes, void* out, std::size_t out_avail,
                std::size_t* in_used, std::size_t* out_got);
    void* (*alloc_compressor)(int level);
    void (*release_compressor)(void*);
    // the bytes made, 0 where they would not fit in out_avail
    std::size_t (*zlib)(void* compressor, const void* in, std::size_t in_bytes, void* out, std::size_t out_avail);
    std::size_t (*zlib_bound)(void* compressor, std::size_t in_bytes);
};

inline const Api* load() {
#if defined(_WIN32)
    return nullptr;
#else
    static const char* const names[] = {"libdeflate.so.0", "libdeflate.0.dylib", "libdeflate.so", "libdeflate.dylib"};
    for (const char* name : names) {
        void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!lib) continue;
        static Api api;
        api.alloc = reinterpret_cast<void* (*) ()>(dlsym(lib, "libdeflate_alloc_decompressor"));
        api.release = reinterpret_cast<void (*)(void*)>(dlsym(lib, "libdeflate_free_decompressor"));
        api.gzip =
            reinterpret_cast<int (*)(void*, const void*, std::size_t, void*, std::size_t, std::size_t*, std::size_t*)>(
                dlsym(lib, "libdeflate_gzip_decompress_ex"));
        api.alloc_compressor = reinterpret_cast<void* (*) (int)>(dlsym(lib, "libdeflate_alloc_compressor"));
        api.release_compressor = reinterpret_cast<void (*)(void*)>(dlsym(lib, "libdeflate_free_compressor"));
        api.zlib = reinterpret_cast<std::size_t (*)(void*, const void*, std::size_t, void*, std::size_t)>(
            dlsym(lib, "libdeflate_zlib_compress"));
        api.zlib_bound =
            reinterpret_cast<std::size_t (*)(void*, std::size_t)>(dlsym(lib, "libdeflate_zlib_compress_bound"));
        if (api.alloc && api.release && api.gzip && api.alloc_compressor && api.release_compressor && api.zlib &&
            api.zlib_bound) {
            return &api;  // (the library stays loaded)
        }
        dlclose(lib);
    }
    return nullptr;
#endif
}

// The decoder's functions, or nullptr where there is none to use. The
// library is looked for once a process; the switch is read at every call.
inline const Api* api() {
    static const Api* const found = load();
    const char* off = std::getenv("TARNWELL_NO_LIBDEFLATE");
    if (off && *off) return nullptr;
    return found;
}

// A decompressor of its own for one reader (one thread at a time).
class Decompressor {
public:
    Decompressor() = default;
    ~Decompressor() {
        if (state_) api_->release(state_);
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // Turns the decoder on (where there is one) for what follows; false if
    // there is none, or no memory for it.
    bool start() {
        if (state_) return true;
        api_ = api();
        if (!api_) return false;
        state_ = api_->alloc();
        return state_ != nullptr;
    }
    bool on() const { return state_ != nullptr; }

    // Decodes the gzip member in[0, n) into exactly text bytes at out; false
    // for anything but a whole, sound member of that length.
    bool member(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t text) {
        std::size_t used = 0, got = 0;
        return api_->gzip(state_, in, n, out, text, &used, &got) == 0 && used == n && got == text;
    }

private:
    const Api* api_ = nullptr;
    void* state_ = nullptr;
};

// A compressor of its own for one thread, making zlib streams.
class Compressor {
public:
    Compressor() = default;
    ~Compressor() {
        if (state_) api_->release_compressor(state_);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // As Decompressor::start(), at a zlib level (1 to 9).
    bool start(int level) {
        if (state_) return true;
        api_ = api();
        if (!api_) return false;
        state_ = api_->alloc_compressor(level);
        return state_ != nullptr;
    }
    bool on() const { return state_ != nullptr; }

    // The most bytes that n bytes can take.
    std::size_t bound(std::size_t n) const { return api_->zlib_bound(state_, n); }
    // Compresses in[0, n) into out (avail bytes) as a zlib stream; its
    // length, 0 if it did not fit.
    std::size_t pack(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t avail) {
        return api_->zlib(state_, in, n, out, avail);
    }

private:
    const Api* api_ = nullptr;
    void* state_ = nullptr;
};

}  // namespace libdeflate
}  // namespace tarnwell

#endif
