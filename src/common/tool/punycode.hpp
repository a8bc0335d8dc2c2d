#pragma once
// Punycode (RFC 3492): the encoding of internationalised domain-name labels
// into the ASCII letters, digits and hyphens after an "xn--" prefix.
#include <optional>
#include <string>
#include <string_view>

namespace vxdiag {

// Decodes the punycode text of one label (without the "xn--" prefix) into
// code points; nullopt when the text is not valid punycode (a character
// outside the digit alphabet, a non-ASCII basic part, an overflow, a code
// point past U+10FFFF or in the surrogate range).
std::optional<std::u32string> punycode_decode(std::string_view text);

// Encodes code points as punycode (without the prefix); nullopt on overflow.
// Basic code points are kept in their case; deltas use lower-case digits.
std::optional<std::string> punycode_encode(std::u32string_view input);

}  // namespace vxdiag
