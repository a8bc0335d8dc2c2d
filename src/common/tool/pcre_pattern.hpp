#pragma once
// A PCRE2 regular expression for patterns that come from a user or a
// plug-in. The PCRE2 headers stay in the .cpp.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vxdiag {

// A pattern PCRE2 refuses; the text is PCRE2's own message and the offset.
class PcrePatternError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class PcrePattern {
public:
    // Compiles `pattern` (UTF-8, JIT when available). Throws PcrePatternError.
    explicit PcrePattern(std::string_view pattern);
    ~PcrePattern();
    PcrePattern(PcrePattern&&) noexcept;
    PcrePattern& operator=(PcrePattern&&) noexcept;

    // True when the pattern matches the whole of `text`.
    bool full_match(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

private:
    struct Impl;
    std::string pattern_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vxdiag
