/*
 * Finds, strips and marks characters that hide or disguise text, and judges whether a URL's host
 * can be trusted. Text is walked code point by code point with utf8proc, and each code point is
 * looked up first in the fixed dangerous table, then in the invisible format ranges whose names
 * come from ICU. check_url_safety adds IDNA 2003 handling of "xn--" labels (ICU nameprep and a
 * punycode helper) and a per-label script check. check_terminal_link builds on that verdict to
 * decide whether a link is live and how it is shown. The remaining functions summarise findings
 * and walk JSON values for strings under URL-like keys.
 */
#include "handler/agent/safety/unicode_security.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>
#include <utf8proc.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "common/tool/punycode.hpp"
#include "common/tool/url_parts.hpp"
#include "common/value.hpp"

namespace vxdiag::agent {

namespace {

// One entry of the dangerous table; its name is what issues and markers report.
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

// Non-Latin letters that pass for a Latin one (the Latin letter is kept for
// the reader; only membership is used). Sorted by code point.
constexpr std::pair<char32_t, char> CONFUSABLES[] = {
    {0x03B1, 'a'}, {0x03B5, 'e'}, {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03BF, 'o'}, {0x03C1, 'p'}, {0x03C4, 't'},
    {0x03C7, 'x'}, {0x0430, 'a'}, {0x0435, 'e'}, {0x043A, 'k'}, {0x043D, 'h'}, {0x043E, 'o'}, {0x0440, 'p'},
    {0x0441, 'c'}, {0x0443, 'y'}, {0x0445, 'x'}, {0x0455, 's'}, {0x0456, 'i'}, {0x0458, 'j'}, {0x0570, 'h'},
    {0x0578, 'n'}, {0x057D, 'u'}, {0xFF41, 'a'}, {0xFF45, 'e'}, {0xFF4F, 'o'},
};
// Pins the table's size, so adding or removing an entry fails to compile until this count is
// changed too.
static_assert(std::size(CONFUSABLES) == 26);

// Other characters a terminal draws as nothing: the tag characters, which
// can spell a whole hidden text letter by letter, and the remaining
// invisible format controls (a direction mark, invisible operators,
// shaping switches, annotation marks). Reported and removed like the table
// above; their names come from the character database.
constexpr std::pair<char32_t, char32_t> INVISIBLE_FORMAT_RANGES[] = {
    {0x061C, 0x061C}, {0x180E, 0x180E}, {0x2061, 0x2064}, {0x206A, 0x206F},
    {0xFFF9, 0xFFFB}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// Linear scan over the ranges; reached only for code points that the dangerous table did not
// match.
bool is_invisible_format(char32_t cp) {
    for (const auto& [first, last] : INVISIBLE_FORMAT_RANGES)
        if (cp >= first && cp <= last) return true;
    return false;
}

std::string_view invisible_format_name(char32_t cp) {
    // Built on first call as a function-local static, so it is initialised once even across
    // threads; it holds one entry per code point of every range, and because the ranges are listed
    // in ascending order the vector is sorted for lower_bound.
    static const std::vector<std::pair<char32_t, std::string>> names = [] {
        std::vector<std::pair<char32_t, std::string>> out;
        for (const auto& [first, last] : INVISIBLE_FORMAT_RANGES)
            for (char32_t c = first; c <= last; ++c) {
                char buf[128];
                UErrorCode err = U_ZERO_ERROR;
                int32_t n = u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, buf, sizeof buf, &err);
                // A code point with no name in the character database, or a failed lookup, gets
                // the generic name "FORMAT CHARACTER".
                out.emplace_back(c, U_SUCCESS(err) && n > 0 ? std::string(buf, static_cast<size_t>(n)) : "FORMAT CHARACTER");
            }
        return out;
    }();
    auto it = std::lower_bound(names.begin(), names.end(), cp, [](const auto& e, char32_t c) { return e.first < c; });
    // An empty view means the code point lies outside every range.
    return it != names.end() && it->first == cp ? std::string_view(it->second) : std::string_view();
}

// The name of a dangerous code point, or "" for any other.
std::string_view find_dangerous(char32_t cp) {
    // Every entry of the table and of the ranges is at or above 0x00AD, so anything lower, all
    // ASCII included, cannot match.
    if (cp < 0x00AD) return {};  // the common case: one comparison
    for (const auto& d : DANGEROUS_CODEPOINTS) {
        if (d.cp == cp) return d.name;
        // The table is sorted, so once an entry passes cp no later one can match.
        if (d.cp > cp) break;
    }
    return is_invisible_format(cp) ? invisible_format_name(cp) : std::string_view();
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
        // On an invalid or truncated sequence utf8proc_iterate gives no positive length; the walk
        // reports one bad byte and resumes at the next, so one broken sequence can yield several
        // -1 visits.
        if (n <= 0) {
            visit(int32_t{-1}, i, size_t{1});
            ++i;
        } else {
            visit(static_cast<int32_t>(cp), i, static_cast<size_t>(n));
            i += static_cast<size_t>(n);
        }
    }
}

void append_utf8(std::string& out, char32_t cp) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    // Each invalid byte becomes U+FFFD, so the result has exactly one element per visit.
    for_each_codepoint(text, [&](int32_t cp, size_t, size_t) { out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp)); });
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool is_ascii(std::u32string_view s) {
    for (char32_t c : s)
        if (c >= 0x80) return false;
    return true;
}

// Encodes for ICU: a code point at or above 0x10000 becomes a surrogate pair. For 0x1F600,
// subtracting 0x10000 leaves 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
std::u16string to_u16(std::u32string_view text) {
    std::u16string out;
    for (char32_t cp : text) {
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::u32string from_u16(std::u16string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // Only a high surrogate directly followed by a low one is combined; an unpaired surrogate
        // is copied through as its own value.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

// Full lower-case mapping of the root locale (host names compare in lower case).
std::string unicode_lower(const std::string& text) {
    // ASCII text skips ICU and maps only A to Z.
    if (is_ascii(text)) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::u16string src = to_u16(to_u32(text));
    // Room for three times the input plus four units; if the result does not fit, or ICU fails for
    // another reason, the input is returned unchanged.
    std::u16string dest(src.size() * 3 + 4, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = u_strToLower(reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
                             reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
    if (U_FAILURE(err)) return text;
    dest.resize(static_cast<size_t>(n));
    return to_utf8(from_u16(dest));
}

// IDNA 2003 nameprep of one label; nullopt when a prohibited character or
// a bidirectional rule refuses it.
std::optional<std::u32string> nameprep(std::u32string_view label) {
    // Opened on first use and kept for the life of the process; if opening fails it stays null,
    // and every non-ASCII label is then refused.
    static UStringPrepProfile* profile = [] {
        UErrorCode err = U_ZERO_ERROR;
        UStringPrepProfile* p = usprep_openByType(USPREP_RFC3491_NAMEPREP, &err);
        return U_SUCCESS(err) ? p : nullptr;
    }();
    if (!profile) return std::nullopt;
    std::u16string src = to_u16(label);
    std::u16string dest(src.size() * 4 + 16, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    // Unassigned code points are let through; a result longer than the buffer makes the call fail,
    // which refuses the label.
    int32_t n = usprep_prepare(profile, reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()),
                               reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
                               USPREP_ALLOW_UNASSIGNED, nullptr, &err);
    if (U_FAILURE(err)) return std::nullopt;
    dest.resize(static_cast<size_t>(n));
    return from_u16(dest);
}

// IDNA 2003 ToASCII of one decoded label.
std::optional<std::string> idna_to_ascii(std::u32string_view label) {
    std::u32string prepared(label);
    // ASCII labels skip nameprep and are copied through unchanged.
    if (!is_ascii(prepared)) {
        auto p = nameprep(prepared);
        if (!p) return std::nullopt;
        prepared = *p;
    }
    std::string out;
    if (is_ascii(prepared)) {
        for (char32_t c : prepared) out.push_back(static_cast<char>(c));
    } else {
        // A label that still holds non-ASCII characters must not already begin with the ACE
        // prefix; its first four characters are compared case-insensitively, with non-ASCII ones
        // replaced by '?', so those can never match.
        if (prepared.size() >= 4) {
            std::string head;
            for (size_t i = 0; i < 4; ++i) head.push_back(static_cast<char>(prepared[i] < 0x80 ? prepared[i] : '?'));
            for (char& c : head)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (head == "xn--") return std::nullopt;
        }
        auto encoded = punycode_encode(prepared);
        if (!encoded) return std::nullopt;
        out = "xn--" + *encoded;
    }
    // The result must be 1 to 63 bytes, so an empty label, or one whose encoding grows too long,
    // is refused.
    if (out.empty() || out.size() > 63) return std::nullopt;
    return out;
}

// IDNA 2003 ToUnicode of a lower-case "xn--" label: its decoded text, or
// nullopt when the label holds non-ASCII characters, is not valid punycode,
// or does not encode back to itself.
std::optional<std::string> decode_ace_label(const std::string& label) {
    // The caller passes only lower-cased labels starting with "xn--", so the first four characters
    // are the prefix skipped here.
    if (!is_ascii(label)) return std::nullopt;
    auto decoded = punycode_decode(std::string_view(label).substr(4));
    if (!decoded) return std::nullopt;
    // Re-encoding must reproduce the label exactly, so a label whose decoded text nameprep or
    // punycode would spell differently is refused, and every accepted label has a single spelling.
    auto back = idna_to_ascii(*decoded);
    if (!back || *back != label) return std::nullopt;
    return to_utf8(*decoded);
}

std::string_view trim_host(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (blank(s.back()) || s.back() == '.')) s.remove_suffix(1);
    return s;
}

// One buffer sized for an IPv6 address also holds an IPv4 one; the text is a literal if either
// parse accepts it.
bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// Refuses an issue whose character is not exactly one valid code point, or whose codepoint text is
// not that code point's label: a zero width space must come with "U+200B".
UnicodeIssue::UnicodeIssue(int64_t pos, std::string ch, std::string code, std::string nm)
    : position(pos), character(std::move(ch)), codepoint(std::move(code)), name(std::move(nm)) {
    int64_t count = 0;
    int32_t only = -1;
    for_each_codepoint(character, [&](int32_t cp, size_t, size_t) {
        ++count;
        only = cp;
    });
    // An invalid byte is visited as -1, so it fails the second test.
    if (count != 1 || only < 0)
        throw std::invalid_argument(fmt::format("character must be a single code point, got length {}", count));
    std::string expected = codepoint_label(static_cast<char32_t>(only));
    if (codepoint != expected)
        throw std::invalid_argument(
            fmt::format("codepoint '{}' does not match character (expected {})", codepoint, expected));
}

bool is_dangerous_codepoint(char32_t cp) { return !find_dangerous(cp).empty(); }

std::string_view dangerous_codepoint_name(char32_t cp) { return find_dangerous(cp); }

// At least four upper-case hex digits: 0xAD gives "U+00AD", 0xE0020 gives "U+E0020".
std::string codepoint_label(char32_t cp) { return fmt::format("U+{:04X}", static_cast<uint32_t>(cp)); }

std::vector<UnicodeIssue> detect_dangerous_unicode(std::string_view text) {
    std::vector<UnicodeIssue> issues;
    // Positions count code points, each invalid byte as one, not bytes: after a two-byte letter, a
    // zero width space is at position 1.
    int64_t index = 0;
    for_each_codepoint(text, [&](int32_t cp, size_t off, size_t len) {
        if (cp >= 0) {
            if (std::string_view name = find_dangerous(static_cast<char32_t>(cp)); !name.empty())
                issues.emplace_back(index, std::string(text.substr(off, len)), codepoint_label(static_cast<char32_t>(cp)),
                                    std::string(name));
        }
        // Incremented for invalid bytes too, keeping positions in step with the elements of
        // to_u32's result.
        ++index;
    });
    return issues;
}

std::string strip_dangerous_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Copies each run of kept text once; ASCII and invalid bytes (cp below 0x80, -1 included) are
    // always kept, which loses nothing, since no entry lies below 0x00AD.
    size_t copied = 0;  // text[copied, off) is pending
    for_each_codepoint(text, [&](int32_t cp, size_t off, size_t len) {
        if (cp >= 0x80 && !find_dangerous(static_cast<char32_t>(cp)).empty()) {
            out.append(text.substr(copied, off - copied));
            copied = off + len;
        }
    });
    out.append(text.substr(copied));
    return out;
}

std::string render_with_unicode_markers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for_each_codepoint(text, [&](int32_t cp, size_t off, size_t len) {
        // ASCII and invalid bytes are left for the next pending run to copy as they are.
        if (cp < 0x80) return;
        if (std::string_view name = find_dangerous(static_cast<char32_t>(cp)); !name.empty()) {
            out.append(text.substr(copied, off - copied));
            // Each hidden character is replaced by a visible marker such as "<U+200B ZERO WIDTH
            // SPACE>".
            out += fmt::format("<{} {}>", codepoint_label(static_cast<char32_t>(cp)), name);
            copied = off + len;
        }
    });
    out.append(text.substr(copied));
    return out;
}

std::string summarize_issues(const std::vector<UnicodeIssue>& issues, size_t max_items) {
    std::vector<std::string> entries;
    std::set<std::string> seen;
    // Duplicates are dropped by their "codepoint name" text while first-seen order is kept: ten
    // zero width spaces and one soft hyphen give two entries.
    for (const auto& issue : issues) {
        std::string entry = issue.codepoint + " " + issue.name;
        if (seen.insert(entry).second) entries.push_back(std::move(entry));
    }
    std::string out;
    size_t shown = std::min(entries.size(), max_items);
    for (size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        out += entries[i];
    }
    // With five distinct entries and max_items 3 the text ends in ", +2 more entries"; a single
    // leftover is called "entry".
    if (entries.size() > max_items) {
        size_t remainder = entries.size() - max_items;
        out += fmt::format(", +{} more {}", remainder, remainder == 1 ? "entry" : "entries");
    }
    return out;
}

std::string format_warning_detail(const std::vector<std::string>& warnings, size_t max_shown) {
    std::string out;
    size_t shown = std::min(warnings.size(), max_shown);
    for (size_t i = 0; i < shown; ++i) {
        if (i) out += "; ";
        out += warnings[i];
    }
    // With four warnings and max_shown 2 the text is "w1; w2; +2 more".
    if (warnings.size() > max_shown) out += fmt::format("; +{} more", warnings.size() - max_shown);
    return out;
}

std::string_view unicode_script_class(char32_t cp) {
    // ASCII needs no character database (its first use loads a library, on
    // the way to the first line a program prints): letters are Latin, the
    // rest (digits, punctuation, controls) Common.
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z' ? "Latin" : "Common";
    char buf[256];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = u_charName(static_cast<UChar32>(cp), U_UNICODE_CHAR_NAME, buf, sizeof buf, &err);
    std::string_view name = U_SUCCESS(err) && n > 0 ? std::string_view(buf, static_cast<size_t>(n)) : std::string_view();
    if (!name.empty()) {
        auto has = [&](std::string_view word) { return name.find(word) != std::string_view::npos; };
        // Tested before "LATIN" because fullwidth Latin names also contain that word; they get a
        // class of their own.
        if (has("FULLWIDTH LATIN")) return "Fullwidth";
        if (has("LATIN")) return "Latin";
        if (has("CYRILLIC")) return "Cyrillic";
        if (has("GREEK")) return "Greek";
        if (has("ARMENIAN")) return "Armenian";
        // The listed East Asian scripts share one class, so mixing them within a label is not
        // reported.
        for (std::string_view w : {"CJK", "HIRAGANA", "KATAKANA", "HANGUL", "BOPOMOFO", "IDEOGRAPHIC"})
            if (has(w)) return "EastAsian";
    }
    // A name matching no script word falls back to the general category: marks are Inherited;
    // numbers, punctuation, symbols, separators and controls are Common; any other letter is
    // "Other".
    uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
    if (mask & U_GC_M_MASK) return "Inherited";
    if (mask & (U_GC_C_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK | U_GC_Z_MASK)) return "Common";
    return "Other";
}

// Linear scan; only membership matters, and the paired Latin letter is ignored.
bool is_confusable(char32_t cp) {
    for (const auto& [c, latin] : CONFUSABLES)
        if (c == cp) return true;
    return false;
}

UrlSafetyResult check_url_safety(std::string_view url) {
    UrlSafetyResult result;
    bool suspicious = false;
    // Hidden characters are searched in the whole URL, not only the host.
    result.issues = detect_dangerous_unicode(url);
    if (!result.issues.empty()) {
        suspicious = true;
        result.warnings.push_back("URL contains hidden Unicode characters (" + summarize_issues(result.issues) + ")");
    }

    UrlParts parts;
    try {
        parts = split_url(url);
    } catch (const UrlParseError&) {
        // Brackets that do not pair up, or no IPv6 address inside them: a
        // link nobody can vouch for.
        result.safe = false;
        result.warnings.push_back("URL could not be parsed");
        return result;
    }
    // The host is lower-cased with the full Unicode mapping before splitting, so "XN--" prefixes
    // and letters of any case compare in one form.
    std::string host = parts.netloc ? unicode_lower(authority_host(*parts.netloc)) : std::string();
    if (host.empty()) {
        // Nothing names where it leads ("javascript:", "file:///", a bare
        // word): no check can vouch for it.
        result.safe = false;
        result.warnings.push_back("URL has no host");
        return result;
    }

    std::vector<std::string> labels, failed;
    size_t start = 0;
    // Splits at dots and skips empty labels, so consecutive or trailing dots produce no label.
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string::npos) dot = host.size();
        if (dot > start) labels.push_back(host.substr(start, dot - start));
        start = dot + 1;
    }
    std::string decoded_host;
    for (auto& label : labels) {
        // Only labels with the ACE prefix are decoded; one that fails keeps its ACE form in
        // decoded_host and makes the URL suspicious.
        if (label.rfind("xn--", 0) == 0) {
            if (auto decoded = decode_ace_label(label))
                label = *decoded;
            else
                failed.push_back(label);
        }
        if (!decoded_host.empty()) decoded_host += ".";
        decoded_host += label;
    }
    // A decoded label alone adds a warning but does not make the URL unsafe; the decoded text is
    // what the script check below judges.
    if (decoded_host != host) {
        result.decoded_domain = decoded_host;
        result.warnings.push_back(fmt::format("Punycode domain decodes to '{}'", decoded_host));
    }
    if (!failed.empty()) {
        suspicious = true;
        std::string joined;
        for (const auto& f : failed) joined += (joined.empty() ? "" : ", ") + f;
        result.warnings.push_back("Punycode label(s) could not be decoded: " + joined);
    }

    std::string bare(trim_host(decoded_host));
    // Local names and IP literals skip the script check, so only hidden characters or undecodable
    // labels can make them unsafe.
    if (unicode_lower(bare) == "localhost" || is_ip_literal(bare)) {
        result.safe = !suspicious;
        return result;
    }

    // These are the decoded labels, since the loop above replaced each decodable ACE label in
    // place.
    for (const auto& label : labels) {
        std::set<std::string_view> scripts;  // sorted by name
        bool confusable = false;
        for (char32_t cp : to_u32(label)) {
            std::string_view script = unicode_script_class(cp);
            // Common and Inherited characters do not count as a script, so "abc-123" has one
            // script.
            if (script != "Common" && script != "Inherited") scripts.insert(script);
            confusable = confusable || is_confusable(cp);
        }
        // A label in one script passes even with confusable letters; the confusable warning is
        // added only to a mixed label, such as a Latin word holding one Cyrillic letter from the
        // table, which gets both warnings.
        if (scripts.size() > 1) {
            suspicious = true;
            std::string names;
            for (auto s : scripts) names += (names.empty() ? "" : ", ") + std::string(s);
            result.warnings.push_back(fmt::format("Domain label '{}' mixes scripts ({})", label, names));
            if (confusable)
                result.warnings.push_back(fmt::format("Domain label '{}' contains confusable Unicode characters", label));
        }
    }
    result.safe = !suspicious;
    return result;
}

namespace {

// A host label in ASCII: labels with other characters become "xn--" and
// their punycode (lower-cased first, as a browser does); a label that cannot
// be encoded stays as it is.
std::string ascii_label(const std::string& label) {
    bool ascii = true;
    for (unsigned char c : label) ascii = ascii && c < 0x80;
    if (ascii) return label;
    if (auto encoded = punycode_encode(to_u32(unicode_lower(label)))) return "xn--" + *encoded;
    return label;
}

// The authority with its host in ASCII: user information and port as they stand.
std::string ascii_authority(std::string_view netloc) {
    std::string_view user, host = netloc, port;
    if (size_t at = host.rfind('@'); at != std::string_view::npos) user = host.substr(0, at + 1), host.remove_prefix(at + 1);
    if (!host.empty() && host.front() != '[') {
        if (size_t colon = host.rfind(':'); colon != std::string_view::npos) port = host.substr(colon), host = host.substr(0, colon);
    }
    std::string out(user);
    size_t start = 0;
    // Every dot-separated piece is converted, empty ones included, so the dots of the host are
    // kept exactly.
    while (true) {
        size_t dot = host.find('.', start);
        out += ascii_label(std::string(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
        if (dot == std::string_view::npos) break;
        out += '.';
        start = dot + 1;
    }
    return out + std::string(port);
}

// The first label of `host` with letters of a script other than Latin,
// with that script's name.
std::optional<std::pair<std::string, std::string>> foreign_script_label(const std::string& host) {
    // Labels are split as in check_url_safety, but empty ones are kept; they hold no code points
    // and are passed over.
    size_t start = 0;
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string::npos) dot = host.size();
        const std::string label = host.substr(start, dot - start);
        for (char32_t cp : to_u32(label)) {
            std::string_view script = unicode_script_class(cp);
            // Any class but Latin, Common or Inherited counts, Fullwidth and Other included, so
            // one such letter decides.
            if (script != "Latin" && script != "Common" && script != "Inherited") return std::pair{label, std::string(script)};
        }
        start = dot + 1;
    }
    return std::nullopt;
}

}  // namespace

TerminalLink check_terminal_link(std::string_view url) {
    TerminalLink link;
    try {
        UrlParts parts = split_url(url);
        // Only http and https links with a host are checked and rewritten; anything else,
        // including a URL that fails to parse, is only marked up for display.
        const bool web = parts.scheme == "http" || parts.scheme == "https";
        if (web && parts.netloc && !authority_host(*parts.netloc).empty()) {
            UrlSafetyResult check = check_url_safety(url);
            // live follows the safety verdict; the first warning becomes the reason only when the
            // verdict is unsafe.
            link.live = check.safe;
            if (!check.safe && !check.warnings.empty()) link.reason = check.warnings.front();
            // A label in letters other than Latin ones can pass for a Latin
            // name even in one script ("аррӏе"): never a live link, and
            // shown in its punycode form below.
            if (link.live) {
                // The decoded host is preferred, so ACE labels are judged by the letters they
                // stand for.
                const std::string host = check.decoded_domain.value_or(unicode_lower(authority_host(*parts.netloc)));
                if (auto label = foreign_script_label(host)) {
                    link.live = false;
                    link.reason = fmt::format("Domain label '{}' is written in {} letters", label->first, label->second);
                }
            }
            // The shown form rebuilds the URL with its host in ASCII, then marks any hidden
            // characters left in it, so a reader sees "xn--" labels rather than look-alike
            // letters.
            link.shown = render_with_unicode_markers(parts.scheme + "://" + ascii_authority(*parts.netloc) + parts.rest);
            return link;
        }
    } catch (const UrlParseError&) {
    }
    link.shown = render_with_unicode_markers(url);
    return link;
}

namespace {

// Collects every string leaf with its path: object keys are joined with "." and array items get
// "[i]"; numbers, booleans and null are skipped.
void walk_values(const Value& value, const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
    if (value.is_string()) {
        out.emplace_back(path, value.get<std::string>());
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) walk_values(it.value(), path + "." + it.key(), out);
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i) walk_values(value[i], fmt::format("{}[{}]", path, i), out);
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> iter_string_values(const Value& map, const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    // Only an object is walked; any other value gives an empty list. Example: {"a":{"u":["x"]}}
    // gives ("a.u[0]", "x").
    if (!map.is_object()) return out;
    for (auto it = map.begin(); it != map.end(); ++it)
        walk_values(it.value(), prefix.empty() ? it.key() : prefix + "." + it.key(), out);
    return out;
}

bool looks_like_url_key(std::string_view key_path) {
    // Compares the last path segment without its array index, ASCII-lower-cased, with
    // URL_ARG_KEYS: "args.Links[2]" is tested as "links".
    size_t dot = key_path.rfind('.');
    std::string_view last = dot == std::string_view::npos ? key_path : key_path.substr(dot + 1);
    last = last.substr(0, last.find('['));
    std::string lower(last);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto key : URL_ARG_KEYS)
        if (lower == key) return true;
    return false;
}

}  // namespace vxdiag::agent
