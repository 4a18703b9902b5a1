// Why an engine refuses an input or an output, in words for the user (the
// caller names the file). Each engine's error derives from Refusal and names
// its kind, so that the glue hands R one value for any of them, and R words
// each kind as its classed condition (glue.h). TarnFailure keeps whatever a
// piece of work threw, on any thread, in a plain buffer.
#ifndef TARNWELL_TARN_REFUSAL_H
#define TARNWELL_TARN_REFUSAL_H

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace tarnwell {

class Refusal : public std::runtime_error {
public:
    // kind: a string literal ("fasta", "twobit", "write")
    Refusal(const char* kind, const std::string& why) : std::runtime_error(why), kind_(kind) {}
    const char* kind() const noexcept { return kind_; }

private:
    const char* kind_;
};

}  // namespace tarnwell

// What tarn_attempt() caught: a refusal (kind set) or an error (kind null).
// Trivially destructible, so it may live across R calls.
struct TarnFailure {
    const char* kind = nullptr;
    char text[1024] = "";
    bool failed = false;

    void set(const char* k, const char* why) {
        failed = true;
        kind = k;
        std::snprintf(text, sizeof text, "%s", why && *why ? why : "unknown failure");
    }
};

// Runs f, catching whatever it throws into *failure; whether f ran through.
// Touches nothing of R's, so threads use it too.
template <class F>
bool tarn_attempt(F&& f, TarnFailure* failure) noexcept {
    try {
        f();
        return true;
    } catch (const tarnwell::Refusal& e) {
        failure->set(e.kind(), e.what());
    } catch (const std::bad_alloc&) {
        failure->set(nullptr, "not enough memory");
    } catch (const std::exception& e) {
        failure->set(nullptr, e.what());
    } catch (...) {
        failure->set(nullptr, "unknown failure in Tarnwell's native code");
    }
    return false;
}

#endif  // TARNWELL_TARN_REFUSAL_H
