#pragma once
// Characters a terminal does not show (zero-width characters, bidirectional
// controls) in text from the model or from tool arguments: found, removed or
// reported before the text is shown or approved.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag::agent {

// One dangerous character found in a text.
struct UnicodeIssue {
    int64_t position = 0;    // index in the text, counted in code points
    std::string character;   // the code point, UTF-8 encoded
    std::string codepoint;   // "U+202E"
    std::string name;        // "RIGHT-TO-LEFT OVERRIDE"

    // Checks that `character` is one code point and `codepoint` its own
    // "U+" form; throws std::invalid_argument otherwise.
    UnicodeIssue(int64_t position, std::string character, std::string codepoint, std::string name);
    bool operator==(const UnicodeIssue&) const = default;
};

// True for the 20 code points that are removed from displayed text.
bool is_dangerous_codepoint(char32_t cp);
// The Unicode name of a dangerous code point ("" for any other).
std::string_view dangerous_codepoint_name(char32_t cp);
// "U+" and at least four upper-case hexadecimal digits.
std::string codepoint_label(char32_t cp);

// Every dangerous code point of `text`, in text order. Bytes that are not
// valid UTF-8 are kept as they are and counted as one position each.
std::vector<UnicodeIssue> detect_dangerous_unicode(std::string_view text);
// `text` with every dangerous code point removed (everything else unchanged).
std::string strip_dangerous_unicode(std::string_view text);

}  // namespace vxdiag::agent
