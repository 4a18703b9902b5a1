// Why an engine refuses an input or an output, in words for the user (the
// caller names the file). Each engine's error derives from Refusal and names
// its kind, so that the glue hands R one value for any of them, and R words
// each kind as its classed condition.
#ifndef TARNWELL_TARN_REFUSAL_H
#define TARNWELL_TARN_REFUSAL_H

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

#endif  // TARNWELL_TARN_REFUSAL_H
