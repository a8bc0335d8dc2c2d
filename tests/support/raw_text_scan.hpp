#pragma once
// Hostile text for report writers, made from a small grammar, and a scan of
// written files for what must never stand raw in a file a person reads: C0
// controls other than line feed and tab, DEL, C1 controls (as characters or
// as stray bytes), bidirectional controls, zero-width and tag characters.
// The scan decodes UTF-8 itself and keeps its own list of characters, so it
// does not share a fault with the filter it checks.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vxtest {

// The pieces hostile text is made of: each kind of character the filter must
// catch, written as a person's tooling would meet it.
inline const std::vector<std::string>& hostile_pieces() {
    static const std::vector<std::string> pieces = {
        "\x1b[2J\x1b[H",                // clear the screen, cursor home
        "\x1b]0;owned\x07",             // retitle the window, ended by BEL
        "\x1b]52;c;ZXZpbA==\x1b\\",     // set the clipboard, ended by ST
        "\x1b[8mhidden\x1b[28m",        // conceal
        "\a",                           // BEL
        "over\rwrite",                  // CR
        "\x7f\x08",                     // DEL, backspace
        "\xc2\x9b" "2J",                // C1 CSI as a character
        "\x9b" "2J",                    // C1 CSI as a stray byte
        "\xe2\x80\xae" "txt.exe",       // U+202E right-to-left override
        "zero\xe2\x80\x8bwidth",        // U+200B zero-width space
        "\xe2\x81\xa6" "isolate",       // U+2066 left-to-right isolate
        "tag\xf3\xa0\x81\x81",          // U+E0041 tag letter A
        "bad\xff\xfe utf8 \xe2\x80",    // invalid UTF-8, a cut sequence
    };
    return pieces;
}

// Generated cases: every piece alone, beside plain and wide text, and all
// pieces in one text.
inline std::vector<std::string> hostile_texts() {
    std::vector<std::string> out;
    std::string all;
    for (const auto& p : hostile_pieces()) {
        out.push_back(p);
        out.push_back("a " + p + " 时区 🔧 z");
        all += p;
    }
    out.push_back(all);
    return out;
}

// One finding: where in the file and what stands there.
struct RawFinding {
    size_t offset = 0;
    uint32_t code = 0;  // the code point, or the byte for a stray byte
};

inline bool hidden_code_point(uint32_t cp) {
    if (cp < 0x20) return cp != '\n' && cp != '\t';
    if (cp >= 0x7f && cp < 0xa0) return true;
    return cp == 0x061c || cp == 0x180e || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206f) || cp == 0xfeff ||
           (cp >= 0xe0000 && cp <= 0xe007f);
}

// Length and code point of the UTF-8 character at `i`, or 0 for a byte of
// no character.
inline size_t char_at(std::string_view bytes, size_t i, uint32_t& cp) {
    auto b = static_cast<unsigned char>(bytes[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
    cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    if (n == 0 || i + n > bytes.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(bytes[i + k]);
        if ((c & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    return n;
}

// Every raw control or invisible format character of `bytes`.
inline std::vector<RawFinding> raw_controls(std::string_view bytes) {
    std::vector<RawFinding> found;
    for (size_t i = 0; i < bytes.size();) {
        auto b = static_cast<unsigned char>(bytes[i]);
        uint32_t cp = 0;
        size_t n = char_at(bytes, i, cp);
        if (n == 0) {
            // A byte of no character: a C1 control for an eight-bit terminal.
            if (b >= 0x80 && b < 0xa0) found.push_back({i, b});
            ++i;
            continue;
        }
        if (hidden_code_point(cp)) found.push_back({i, cp});
        i += n;
    }
    return found;
}

inline std::string describe(const std::vector<RawFinding>& found, std::string_view bytes, size_t limit = 5) {
    std::string out;
    for (size_t k = 0; k < found.size() && k < limit; ++k) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "offset %zu: U+%04X near \"", found[k].offset, static_cast<unsigned>(found[k].code));
        out += buf;
        size_t from = found[k].offset > 20 ? found[k].offset - 20 : 0;
        for (unsigned char c : bytes.substr(from, 40)) {
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
        }
        out += "\"\n";
    }
    if (found.size() > limit) out += "... " + std::to_string(found.size() - limit) + " more\n";
    return out;
}

// `raw` as the output filter shows it in text: each hidden character as its
// escape ("\x1b" below U+0080, "\u202e" up to U+FFFF, "\U000e0041" above;
// a stray byte 0x80-0x9F as "\x9b"), the rest as it is. Decoded here, on its
// own, like the scan.
inline std::string shown_as_text(std::string_view raw) {
    std::string out;
    char buf[16];
    for (size_t i = 0; i < raw.size();) {
        auto b = static_cast<unsigned char>(raw[i]);
        uint32_t cp = 0;
        size_t n = char_at(raw, i, cp);
        if (n == 0) {  // a byte of no character
            if (b >= 0x80 && b < 0xa0) {
                std::snprintf(buf, sizeof buf, "\\x%02x", b);
                out += buf;
            } else {
                out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        if (hidden_code_point(cp)) {
            std::snprintf(buf, sizeof buf, cp < 0x80 ? "\\x%02x" : cp > 0xffff ? "\\U%08x" : "\\u%04x", cp);
            out += buf;
        } else {
            out.append(raw.substr(i, n));
        }
        i += n;
    }
    return out;
}

// Whether `text` arrived in `bytes` in some format's own escaping (text,
// JSON, XML, YAML, HTML): its plain runs (printable ASCII but the characters
// formats escape: \ " & < > ') stand in order, and each gap between two runs
// is at most 16 bytes for each byte of `text` it stands for (an escape, a
// replacement character, the character itself where harmless); a gap that
// stands for a hidden character is not empty (bytes of no character may be
// dropped). With the raw scan beside it, a gap is an escape; a report that
// drops the text fails. `text` should begin and end with a plain run.
inline bool arrived_escaped(std::string_view bytes, std::string_view text) {
    auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f && !std::strchr("\\\"&<>'", c); };
    struct Run {
        size_t gap_bytes;  // of `text`, before the run
        bool gap_hidden;   // the gap holds a hidden character
        std::string_view text;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < text.size();) {
        size_t g = i;
        bool hidden = false;
        while (i < text.size() && !plain(static_cast<unsigned char>(text[i]))) {
            uint32_t cp = 0;
            size_t n = char_at(text, i, cp);
            hidden |= n > 0 && hidden_code_point(cp);
            i += std::max<size_t>(n, 1);
        }
        size_t r = i;
        while (i < text.size() && plain(static_cast<unsigned char>(text[i]))) ++i;
        if (r < i) runs.push_back({r - g, hidden, text.substr(r, i - r)});
    }
    if (runs.empty()) return true;
    for (size_t p = bytes.find(runs[0].text); p != std::string_view::npos; p = bytes.find(runs[0].text, p + 1)) {
        size_t at = p + runs[0].text.size();
        bool all = true;
        for (size_t k = 1; k < runs.size() && all; ++k) {
            size_t next = bytes.find(runs[k].text, runs[k].gap_hidden ? at + 1 : at);
            all = next != std::string_view::npos && next - at <= 16 * runs[k].gap_bytes;
            if (all) at = next + runs[k].text.size();
        }
        if (all) return true;
    }
    return false;
}

// The texts that did not arrive escaped in `bytes` (arrived_escaped), one a
// line; "" when each did.
inline std::string not_arrived(std::string_view bytes, const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts)
        if (!arrived_escaped(bytes, t)) out += "not arrived: " + shown_as_text(t) + "\n";
    return out;
}

// The texts whose text form (shown_as_text) is missing from `bytes`, one a line.
inline std::string missing_as_text(std::string_view bytes, const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts)
        if (bytes.find(shown_as_text(t)) == std::string_view::npos) out += "missing: " + shown_as_text(t) + "\n";
    return out;
}

// Every regular file under `dir` with a raw control or invisible format
// character, each with its first findings; "" when there is none.
inline std::string raw_controls_in_tree(const std::string& dir, size_t* files_scanned = nullptr) {
    std::string out;
    size_t scanned = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        ++scanned;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string bytes = ss.str();
        auto found = raw_controls(bytes);
        if (!found.empty()) out += e.path().string() + ":\n" + describe(found, bytes);
    }
    if (files_scanned) *files_scanned = scanned;
    return out;
}

}  // namespace vxtest
