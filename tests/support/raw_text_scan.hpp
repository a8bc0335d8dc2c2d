#pragma once
// Hostile text for report writers, made from a small grammar, and a scan of
// written files for what must never stand raw in a file a person reads: C0
// controls other than line feed and tab, DEL, C1 controls (as characters or
// as stray bytes), bidirectional controls, zero-width and tag characters.
// The scan decodes UTF-8 itself and keeps its own list of characters, so it
// does not share a fault with the filter it checks.
#include <cstdint>
#include <cstdio>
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

// Every raw control or invisible format character of `bytes`.
inline std::vector<RawFinding> raw_controls(std::string_view bytes) {
    std::vector<RawFinding> found;
    for (size_t i = 0; i < bytes.size();) {
        auto b = static_cast<unsigned char>(bytes[i]);
        size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
        uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
        bool whole = n > 0 && i + n <= bytes.size();
        for (size_t k = 1; whole && k < n; ++k) {
            auto c = static_cast<unsigned char>(bytes[i + k]);
            whole = (c & 0xc0) == 0x80;
            cp = (cp << 6) | (c & 0x3f);
        }
        if (!whole) {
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
