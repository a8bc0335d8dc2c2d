#pragma once
// Small Unicode text helpers over UTF-8: white space as Unicode defines it,
// trimming by it, and lower case by code point. Bytes that are no UTF-8 are
// kept as they are and never count as white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace vxdiag {

// The code point starting at `pos` and its length in bytes. A byte that
// starts no valid sequence gives `valid` false and length 1; the helpers
// below treat it as neither white space nor a letter.
struct CodePoint {
    char32_t value = 0;
    size_t length = 0;
    bool valid = false;
};
CodePoint decode_code_point(std::string_view text, size_t pos);
// The start of the code point that ends just before `pos` (pos > 0).
size_t previous_code_point_start(std::string_view text, size_t pos);

// White space: general category Zs, or bidirectional class WS, B or S (so
// tab, line breaks, U+00A0, U+202F and U+3000 are white space).
bool is_unicode_space(char32_t cp);
// Letters (any L category) and decimal digits (Nd).
bool is_unicode_alnum(char32_t cp);

// `text` without leading and trailing Unicode white space.
std::string_view unicode_strip(std::string_view text);
std::string_view unicode_lstrip(std::string_view text);
std::string_view unicode_rstrip(std::string_view text);

// Every code point in its simple lower-case form.
std::string utf8_lower(std::string_view text);

}  // namespace vxdiag
