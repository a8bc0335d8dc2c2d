#include "common/io/terminal_text.hpp"

#include <cstdio>

namespace vxdiag {

namespace {

bool needs_escape(unsigned char c) { return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || (c >= 0x80 && c < 0xa0); }

void hex_escape(std::string& out, unsigned c, bool unicode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, unicode ? "\\u%04x" : "\\x%02x", c);
    out += buf;
}

// Length and code point of the well-formed UTF-8 character at `i`, or 0.
size_t utf8_char(std::string_view s, size_t i, unsigned& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned min;
    if (b >= 0xc2 && b <= 0xdf) n = 2, cp = b & 0x1f, min = 0x80;
    else if (b >= 0xe0 && b <= 0xef) n = 3, cp = b & 0x0f, min = 0x800;
    else if (b >= 0xf0 && b <= 0xf4) n = 4, cp = b & 0x07, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

}  // namespace

std::string terminal_text(std::string_view text) {
    size_t first = 0;
    while (first < text.size() && !needs_escape(static_cast<unsigned char>(text[first]))) ++first;
    if (first == text.size()) return std::string(text);
    // Back to the start of the character the byte belongs to.
    for (int k = 0; k < 3 && first > 0 && (static_cast<unsigned char>(text[first]) & 0xc0) == 0x80; ++k) --first;
    std::string out(text.substr(0, first));
    out.reserve(text.size() + 16);
    size_t i = first;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!needs_escape(c)) {
                out += static_cast<char>(c);
                ++i;
                continue;
            }
            hex_escape(out, c, false);
            ++i;
            continue;
        }
        unsigned cp = 0;
        if (size_t n = utf8_char(text, i, cp)) {
            if (cp < 0xa0) hex_escape(out, cp, true);
            else out.append(text.substr(i, n));
            i += n;
            continue;
        }
        if (c < 0xa0) hex_escape(out, c, false);
        else out += static_cast<char>(c);
        ++i;
    }
    return out;
}

bool is_plain_terminal_text(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7f) return false;
    return true;
}

}  // namespace vxdiag
