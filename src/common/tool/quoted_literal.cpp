#include "common/tool/quoted_literal.hpp"

#include <utf8proc.h>

#include <cstdio>

#include "common/tool/unicode_text.hpp"

namespace vxdiag {

namespace {

bool printable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp != 0x7f;
    if (cp > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
            return false;
        default:
            return true;
    }
}

void append_escape(std::string& out, char32_t cp) {
    char buf[16];
    if (cp <= 0xff) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp <= 0xffff) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    out += buf;
}

}  // namespace

std::string quoted_literal(std::string_view text) {
    const char q = (text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos) ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out += q;
    for (size_t i = 0; i < text.size();) {
        CodePoint cp = decode_code_point(text, i);
        if (!cp.valid) {
            append_escape(out, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        char32_t c = cp.value;
        if (c == '\\') out += "\\\\";
        else if (c == static_cast<char32_t>(q)) (out += '\\') += q;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == ' ' || printable(c)) out.append(text.substr(i, cp.length));
        else append_escape(out, c);
        i += cp.length;
    }
    out += q;
    return out;
}

}  // namespace vxdiag
