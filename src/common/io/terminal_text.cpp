#include "common/io/terminal_text.hpp"

#include <cstdio>

namespace vxdiag {

namespace {

bool needs_escape(unsigned char c) { return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || (c >= 0x80 && c < 0xa0); }

void hex_escape(std::string& out, unsigned c, bool unicode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, !unicode ? "\\x%02x" : (c > 0xffff ? "\\U%08x" : "\\u%04x"), c);
    out += buf;
}

// Characters that take no cell of their own yet change what the reader sees:
// bidirectional marks, embeddings, overrides and isolates (which reorder the
// text around them), zero-width spaces and joiners, the byte-order mark and
// the tag characters (which can carry hidden ASCII).
bool is_invisible_format(unsigned cp) {
    return cp == 0x061c || cp == 0x180e || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206f) || cp == 0xfeff ||
           (cp >= 0xe0000 && cp <= 0xe007f);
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
    // Plain ASCII is copied as it is; from the first byte that needs a look
    // on, every character is decoded.
    while (first < text.size() && static_cast<unsigned char>(text[first]) < 0x80 &&
           !needs_escape(static_cast<unsigned char>(text[first])))
        ++first;
    if (first == text.size()) return std::string(text);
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
            if (cp < 0xa0 || is_invisible_format(cp)) hex_escape(out, cp, true);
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

std::string TerminalTextStream::feed(std::string_view piece) {
    held_.append(piece);
    // Where a character that may still grow begins: a lead byte among the
    // last three bytes whose sequence is not complete yet.
    size_t cut = held_.size();
    for (size_t back = 1; back <= 3 && back <= held_.size(); ++back) {
        auto b = static_cast<unsigned char>(held_[held_.size() - back]);
        if ((b & 0xc0) == 0x80) continue;  // a continuation byte: look further back
        size_t need = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xc2 && b <= 0xdf ? 2 : 1;
        if (need > back) cut = held_.size() - back;
        break;
    }
    std::string out = terminal_text(std::string_view(held_).substr(0, cut));
    held_.erase(0, cut);
    return out;
}

std::string TerminalTextStream::finish() {
    std::string out = terminal_text(held_);
    held_.clear();
    return out;
}

size_t utf8_char_at(std::string_view text, size_t i, char32_t& cp) {
    unsigned v = 0;
    size_t n = utf8_char(text, i, v);
    cp = v;
    return n;
}

bool needs_visible_escape(char32_t cp) {
    return (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7f && cp < 0xa0) || is_invisible_format(cp);
}

std::string visible_escape(char32_t cp) {
    std::string out;
    hex_escape(out, cp, cp >= 0x80);
    return out;
}

bool is_plain_terminal_text(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7f) return false;
    return true;
}

}  // namespace vxdiag
