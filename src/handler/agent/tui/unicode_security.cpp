/*
 * Finds and removes a fixed set of invisible and bidirectional-control code points in UTF-8 text.
 * A table sorted by code point backs find_dangerous, which the public checks, the detector and the
 * stripper all use. for_each_codepoint decodes the text with utf8proc and reports each code point
 * with its byte offset and length, passing -1 for a byte it cannot decode. The detector builds
 * UnicodeIssue records, whose constructor re-checks that the stored character and its label agree,
 * and the stripper copies the text without the matched byte ranges.
 */
#include "handler/agent/tui/unicode_security.hpp"

#include <utf8proc.h>

#include <stdexcept>

#include <fmt/format.h>

namespace vxdiag::agent {

namespace {

struct Dangerous {
    char32_t cp;
    std::string_view name;
};

// Sorted by code point.
constexpr Dangerous DANGEROUS_CODEPOINTS[] = {
    {0x00AD, "SOFT HYPHEN"},
    {0x034F, "COMBINING GRAPHEME JOINER"},
    {0x115F, "HANGUL CHOSEONG FILLER"},
    {0x1160, "HANGUL JUNGSEONG FILLER"},
    {0x200B, "ZERO WIDTH SPACE"},
    {0x200C, "ZERO WIDTH NON-JOINER"},
    {0x200D, "ZERO WIDTH JOINER"},
    {0x200E, "LEFT-TO-RIGHT MARK"},
    {0x200F, "RIGHT-TO-LEFT MARK"},
    {0x202A, "LEFT-TO-RIGHT EMBEDDING"},
    {0x202B, "RIGHT-TO-LEFT EMBEDDING"},
    {0x202C, "POP DIRECTIONAL FORMATTING"},
    {0x202D, "LEFT-TO-RIGHT OVERRIDE"},
    {0x202E, "RIGHT-TO-LEFT OVERRIDE"},
    {0x2060, "WORD JOINER"},
    {0x2066, "LEFT-TO-RIGHT ISOLATE"},
    {0x2067, "RIGHT-TO-LEFT ISOLATE"},
    {0x2068, "FIRST STRONG ISOLATE"},
    {0x2069, "POP DIRECTIONAL ISOLATE"},
    {0xFEFF, "ZERO WIDTH NO-BREAK SPACE"},
};

const Dangerous* find_dangerous(char32_t cp) {
    // Values below the table's first entry or above its last cannot match. The loop can stop at
    // the first larger entry because the table is sorted, so 0x2061 stops at 0x2066 and returns
    // null.
    if (cp < 0x00AD || cp > 0xFEFF) return nullptr;  // the common case: one comparison
    for (const auto& d : DANGEROUS_CODEPOINTS) {
        if (d.cp == cp) return &d;
        if (d.cp > cp) break;
    }
    return nullptr;
}

// Walks `text` code point by code point; `visit(cp, offset, length)` gets -1
// as cp for a byte that is not valid UTF-8.
template <class F>
void for_each_codepoint(std::string_view text, F&& visit) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {  // ASCII needs no decoder
            visit(static_cast<int32_t>(b), i, size_t{1});
            ++i;
            continue;
        }
        utf8proc_int32_t cp = -1;
        utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        // A byte that cannot be decoded is reported on its own and skipped by one byte, so
        // decoding resumes at the next byte instead of giving up on the rest of the text.
        if (n <= 0) {
            visit(int32_t{-1}, i, size_t{1});
            ++i;
        } else {
            visit(static_cast<int32_t>(cp), i, static_cast<size_t>(n));
            i += static_cast<size_t>(n);
        }
    }
}

}  // namespace

UnicodeIssue::UnicodeIssue(int64_t pos, std::string ch, std::string code, std::string nm)
    : position(pos), character(std::move(ch)), codepoint(std::move(code)), name(std::move(nm)) {
    int64_t count = 0;
    int32_t only = -1;
    // Counts the code points in character. An undecodable byte leaves only at -1, so such input
    // fails the check below as well.
    for_each_codepoint(character, [&](int32_t cp, size_t, size_t) {
        ++count;
        only = cp;
    });
    if (count != 1 || only < 0)
        throw std::invalid_argument(fmt::format("character must be a single code point, got length {}", count));
    // The label must match exactly, including upper-case digits: for the right-to-left override
    // only "U+202E" passes, and "U+202e" throws.
    std::string expected = codepoint_label(static_cast<char32_t>(only));
    if (codepoint != expected)
        throw std::invalid_argument(
            fmt::format("codepoint '{}' does not match character (expected {})", codepoint, expected));
}

bool is_dangerous_codepoint(char32_t cp) { return find_dangerous(cp) != nullptr; }

std::string_view dangerous_codepoint_name(char32_t cp) {
    const Dangerous* d = find_dangerous(cp);
    return d ? d->name : std::string_view();
}

// The format pads to four digits but does not truncate, so 0xAD gives "U+00AD" and 0x1F600 gives
// "U+1F600".
std::string codepoint_label(char32_t cp) { return fmt::format("U+{:04X}", static_cast<uint32_t>(cp)); }

std::vector<UnicodeIssue> detect_dangerous_unicode(std::string_view text) {
    std::vector<UnicodeIssue> issues;
    // The index counts every visited unit, including invalid bytes, so it is a true code-point
    // index only when the text is valid UTF-8.
    int64_t index = 0;
    for_each_codepoint(text, [&](int32_t cp, size_t off, size_t len) {
        if (cp >= 0) {
            if (const Dangerous* d = find_dangerous(static_cast<char32_t>(cp)))
                issues.emplace_back(index, std::string(text.substr(off, len)), codepoint_label(d->cp), std::string(d->name));
        }
        ++index;
    });
    return issues;
}

std::string strip_dangerous_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;  // text[copied, off) is pending
    for_each_codepoint(text, [&](int32_t cp, size_t off, size_t len) {
        // Example: "a", then a zero width space (bytes 1 to 3), then "b". At offset 1, "a" is
        // appended and copied jumps to 4, and the final append adds "b". Invalid bytes arrive as
        // -1 and are kept.
        if (cp >= 0x80 && find_dangerous(static_cast<char32_t>(cp))) {
            out.append(text.substr(copied, off - copied));
            copied = off + len;
        }
    });
    out.append(text.substr(copied));
    return out;
}

}  // namespace vxdiag::agent
