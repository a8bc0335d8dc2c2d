/*
 * Every function here rests on decode_code_point, which reads one UTF-8 sequence with utf8proc.
 * The classifiers sort code points into white space or letters and digits. Trimming walks forward
 * from the front, and backward from the end through previous_code_point_start. Lowering maps each
 * code point on its own. A malformed byte comes back as a single invalid unit, so it stops
 * trimming and passes through lowering unchanged.
 */
#include "common/tool/unicode_text.hpp"

#include <utf8proc.h>

namespace vxdiag {

CodePoint decode_code_point(std::string_view text, size_t pos) {
    CodePoint cp;
    if (pos >= text.size()) return cp;
    utf8proc_int32_t value = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                          static_cast<utf8proc_ssize_t>(text.size() - pos), &value);
    // utf8proc_iterate gives a negative result for a malformed or truncated sequence. The one byte
    // is then reported with its unsigned value, so every caller still advances by at least one.
    if (n <= 0) {
        cp.value = static_cast<unsigned char>(text[pos]);
        cp.length = 1;
        return cp;
    }
    cp.value = static_cast<char32_t>(value);
    cp.length = static_cast<size_t>(n);
    cp.valid = true;
    return cp;
}

size_t previous_code_point_start(std::string_view text, size_t pos) {
    if (pos == 0) return 0;
    size_t start = pos - 1;
    // Up to three continuation bytes back to a lead byte that spans `pos`.
    for (size_t back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back)
        --start;
    CodePoint cp = decode_code_point(text, start);
    // Example: "é" is C3 A9, so for pos 2 the scan steps back past A9 to 0, decodes two bytes, and
    // 0+2==2 gives start 0. A lead byte whose sequence does not end exactly at pos yields pos-1
    // instead.
    return cp.valid && start + cp.length == pos ? start : pos - 1;
}

bool is_unicode_space(char32_t cp) {
    // ASCII is answered without a table lookup. The set is space, tab through CR, and 0x1C–0x1F.
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    // Values beyond U+10FFFF are refused before they reach utf8proc's property table.
    if (cp > 0x10FFFF) return false;
    const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
    return p->category == UTF8PROC_CATEGORY_ZS || p->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
           p->bidi_class == UTF8PROC_BIDI_CLASS_B || p->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

bool is_unicode_alnum(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    if (cp > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
            return true;
        default:
            return false;
    }
}

std::string_view unicode_lstrip(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        CodePoint cp = decode_code_point(text, i);
        if (!cp.valid || !is_unicode_space(cp.value)) break;
        i += cp.length;
    }
    return text.substr(i);
}

std::string_view unicode_rstrip(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        size_t start = previous_code_point_start(text, end);
        CodePoint cp = decode_code_point(text, start);
        // Trimming stops at a malformed byte or a sequence not ending exactly at `end`, so broken
        // trailing bytes are kept.
        if (!cp.valid || start + cp.length != end || !is_unicode_space(cp.value)) break;
        end = start;
    }
    return text.substr(0, end);
}

// The result is a view into `text`, so it must not outlive the caller's buffer.
std::string_view unicode_strip(std::string_view text) { return unicode_rstrip(unicode_lstrip(text)); }

std::string utf8_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {  // the common case stays cheap
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
            ++i;
            continue;
        }
        CodePoint cp = decode_code_point(text, i);
        if (!cp.valid) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        utf8proc_uint8_t buf[4];
        // Lowering is a simple one-to-one mapping, but the lowered character may encode in a
        // different number of bytes. The output length can therefore differ from the input length.
        utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp.value)), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
        i += cp.length;
    }
    return out;
}

}  // namespace vxdiag
