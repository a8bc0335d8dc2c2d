/*
 * Finds the character set of outside text and converts that text to UTF-8. from_content_type and
 * sniff_html_meta each search a lowercased copy for a "charset" marker, then hand the matching
 * offset in the original text to value_after, which reads a quoted or bare value in its original
 * case. guess checks a byte-order mark, then (for HTML) the meta declaration, then UTF-8 validity.
 * to_utf8 normalises the name and strips a matching mark, then runs iconv, and it falls back to
 * UTF-8 repair when iconv does not know the name.
 */
#include "common/tool/charset.hpp"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>

#include "common/value.hpp"

namespace vxdiag::Charset {

namespace {

// Lowercases byte by byte through unsigned char, so the length never changes and an offset found
// in the copy points at the same byte of the original.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The value that follows "charset=" at `pos` (after the "="): quoted or up
// to a separator.
std::optional<std::string> value_after(std::string_view s, size_t pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    // Only blanks after the "=" count as no value.
    if (pos >= s.size()) return std::nullopt;
    char quote = 0;
    if (s[pos] == '"' || s[pos] == '\'') quote = s[pos++];
    size_t end = pos;
    while (end < s.size()) {
        char c = s[end];
        // A quoted value ends only at its own closing quote or at the end of the text; a bare
        // value ends at the first separator, so "charset=utf-8; x" gives "utf-8".
        if (quote ? c == quote : (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '>' || c == '/'))
            break;
        ++end;
    }
    // An empty value, as in "charset=;" or "charset=\"\"", gives nothing.
    if (end == pos) return std::nullopt;
    return std::string(s.substr(pos, end - pos));
}

// The text is valid exactly when dropping invalid sequences removes no byte.
bool valid_utf8(std::string_view s) { return utf8_drop_invalid(s).size() == s.size(); }

bool is_utf8_name(const std::string& l) { return l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8"; }

}  // namespace

std::optional<std::string> from_content_type(std::string_view content_type) {
    std::string l = lower(content_type);
    size_t p = l.find("charset=");
    if (p == std::string::npos) return std::nullopt;
    // p + 8 skips the eight bytes of "charset=", and reading from content_type keeps the value's
    // case, e.g. "ISO-8859-1".
    return value_after(content_type, p + 8);
}

std::optional<std::string> sniff_html_meta(std::string_view html) {
    std::string head = lower(html.substr(0, std::min<size_t>(html.size(), 1024)));
    size_t meta = 0;
    while ((meta = head.find("<meta", meta)) != std::string::npos) {
        size_t end = head.find('>', meta);
        // An unclosed tag reaches to the end of the searched head.
        if (end == std::string::npos) end = head.size();
        size_t cs = head.find("charset", meta);
        // A "charset" that lies past this tag's '>' belongs to a later tag, so it is ignored here.
        if (cs != std::string::npos && cs < end) {
            size_t eq = cs + 7;
            while (eq < end && head[eq] == ' ') ++eq;
            if (eq < end && head[eq] == '=') {
                // Cutting html at the tag's end keeps the value from running past '>'; blanks
                // after "=" are skipped by value_after.
                if (auto v = value_after(std::string_view(html).substr(0, end), eq + 1)) return v;
            }
        }
        // When this tag gives no value, the search goes on from its end, so a later meta tag can
        // still supply one.
        meta = end;
    }
    return std::nullopt;
}

std::string guess(std::string_view body, bool html) {
    // The marks come before the meta declaration, so a page that has a mark is never read by its
    // meta.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") return "utf-8";
    if (body.substr(0, 2) == "\xFF\xFE") return "utf-16le";
    if (body.substr(0, 2) == "\xFE\xFF") return "utf-16be";
    if (html) {
        if (auto meta = sniff_html_meta(body)) return *meta;
    }
    // An empty body is valid UTF-8 and gives "utf-8".
    return valid_utf8(body) ? "utf-8" : "windows-1252";
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
    std::string name = lower(charset);
    auto drop_bom = [&](std::string_view bom) {
        if (bytes.substr(0, bom.size()) == bom) bytes.remove_prefix(bom.size());
    };
    // A missing charset name is read as UTF-8.
    if (name.empty() || is_utf8_name(name)) {
        drop_bom("\xEF\xBB\xBF");
        return utf8_replace_invalid(bytes);
    }
    // UTF-16 and UTF-32 without an order are read by their mark, little
    // endian when there is none (as the pages that send it are written).
    if (name == "utf-16" || name == "utf-32") {
        std::string_view le = name == "utf-16" ? std::string_view("\xFF\xFE", 2) : std::string_view("\xFF\xFE\0\0", 4);
        std::string_view be = name == "utf-16" ? std::string_view("\xFE\xFF", 2) : std::string_view("\0\0\xFE\xFF", 4);
        // Only a big-endian mark selects "be"; any other start, or no mark at all, gives "le" with
        // a little-endian mark dropped.
        if (bytes.substr(0, be.size()) == be) {
            name += "be";
            bytes.remove_prefix(be.size());
        } else {
            name += "le";
            drop_bom(le);
        }
    } else if (name == "utf-16le") {
        drop_bom("\xFF\xFE");
    } else if (name == "utf-16be") {
        drop_bom("\xFE\xFF");
    }
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    // iconv_open fails on a name it does not know, and the bytes are then read as UTF-8 with
    // invalid sequences replaced.
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_replace_invalid(bytes);

    std::string out;
    // This is only a starting capacity: append grows out as the output needs.
    out.reserve(bytes.size() + bytes.size() / 2);
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char buf[16384];
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof buf;
        size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        // Output that iconv wrote before it stopped is kept, on error too.
        out.append(buf, static_cast<size_t>(o - buf));
        if (rc != static_cast<size_t>(-1)) continue;
        // E2BIG only means buf is full: once it is appended, the next round goes on where iconv
        // stopped.
        if (errno == E2BIG) continue;
        // A sequence the charset cannot read (EILSEQ), or one cut off at the
        // end (EINVAL): one replacement character, then go on after it.
        out += "\xEF\xBF\xBD";
        // EINVAL means the input ends inside a sequence, so nothing more can be read.
        if (errno == EINVAL) break;
        // After EILSEQ, one byte is skipped and conversion is tried again from the next byte.
        ++in;
        --in_left;
    }
    char* o = buf;
    size_t o_left = sizeof buf;
    // A call with no input makes iconv write any closing sequence that a stateful encoding needs.
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    iconv_close(cd);
    // This final pass makes the result valid UTF-8 whatever the conversion produced.
    return utf8_replace_invalid(out);
}

size_t count_code_points(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace vxdiag::Charset
