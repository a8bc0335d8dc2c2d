// The console's output filter: which characters become visible escapes and
// which pass; no escape sequence of the text passes, colours included, and
// the colours of a styled message are added after the filter.
#include "common/io/terminal_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/io/format_text.hpp"

namespace terminal_text_test {

using vxdiag::FormtatText;
using vxdiag::StyledText;
using vxdiag::terminal_text;

TEST(TerminalText, ControlsBecomeVisibleEscapes) {
    struct Case {
        std::string in;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text, 中文, émoji 🔧\tand\nlines", "plain text, 中文, émoji 🔧\tand\nlines"},
        // OSC 52 (clipboard), OSC 0 (title), CSI 2J (clear), BEL, CR, DEL.
        {"\x1b]52;c;ZXZpbA==\x07read_file", "\\x1b]52;c;ZXZpbA==\\x07read_file"},
        {"\x1b]0;owned\x1b\\", "\\x1b]0;owned\\x1b\\"},
        {"a\x1b[2Jb\x1b[H", "a\\x1b[2Jb\\x1b[H"},
        {"over\rwrite\x7f\x08", "over\\x0dwrite\\x7f\\x08"},
        // Colours, conceal and every other SGR sequence show too.
        {"\x1b[1;31mred\x1b[0m", "\\x1b[1;31mred\\x1b[0m"},
        {"shown\x1b[8mconcealed\x1b[28m", "shown\\x1b[8mconcealed\\x1b[28m"},
        {"\x1b[38;2;1;2;3mrgb\x1b[m", "\\x1b[38;2;1;2;3mrgb\\x1b[m"},
        {"\x1b[31", "\\x1b[31"},
        // C1 controls: as UTF-8 characters, and as stray bytes.
        {"\xc2\x9b" "2J \xc2\x9d" "0;t", "\\u009b2J \\u009d0;t"},
        {"x\x9b" "2J\xff", "x\\x9b2J\xff"},
        // A character whose bytes include 0x80-0x9F is no control.
        {"时区 — €", "时区 — €"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_text(c.in), c.shown) << c.in;
        EXPECT_EQ(terminal_text(c.shown), c.shown) << "a second pass changes nothing";
    }
}

std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xe0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
}

// Every invisible format character becomes a visible escape wherever it
// stands (start, middle, end, beside plain and non-ASCII text), and its
// neighbours in the code chart stay as they are.
TEST(TerminalText, InvisibleFormatCharactersBecomeEscapes) {
    struct Range {
        char32_t first, last;
    };
    const Range hidden[] = {{0x061c, 0x061c}, {0x180e, 0x180e}, {0x200b, 0x200f}, {0x202a, 0x202e},
                            {0x2060, 0x2064}, {0x2066, 0x206f}, {0xfeff, 0xfeff}, {0xe0000, 0xe007f}};
    const char32_t kept[] = {0x061b, 0x061d, 0x200a, 0x2010, 0x2029, 0x202f, 0x205f, 0x2065, 0x2070, 0xfefe, 0xff00,
                             0xe0080, 0xe0100, 0x00e9, 0x4e2d, 0x1f527};
    auto escape = [](char32_t cp) {
        char buf[16];
        std::snprintf(buf, sizeof buf, cp > 0xffff ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
        return std::string(buf);
    };
    const std::string contexts[][2] = {{"", ""}, {"abc", "def"}, {"中", "文"}, {"\x1b[1m", ""}};
    size_t checked = 0;
    for (const auto& r : hidden)
        for (char32_t cp = r.first; cp <= r.last; ++cp)
            for (const auto& ctx : contexts) {
                const std::string in = ctx[0] + utf8(cp) + ctx[1] + utf8(cp);
                const std::string shown = terminal_text(in);
                EXPECT_EQ(shown, terminal_text(ctx[0]) + escape(cp) + ctx[1] + escape(cp)) << std::hex << static_cast<unsigned>(cp);
                EXPECT_EQ(terminal_text(shown), shown);
                ++checked;
            }
    EXPECT_GT(checked, 4u * 140);
    for (char32_t cp : kept)
        for (const auto& ctx : contexts) {
            const std::string in = ctx[0] + utf8(cp) + ctx[1];
            EXPECT_EQ(terminal_text(in), terminal_text(ctx[0]) + utf8(cp) + ctx[1]) << std::hex << static_cast<unsigned>(cp);
        }
    // A right-to-left override cannot turn a file name around on screen.
    EXPECT_EQ(terminal_text("invoice_\xe2\x80\xaetxt.exe"), "invoice_\\u202etxt.exe");
}

// A text that arrives in pieces cut at any byte gives the same filtered text
// as the whole: a character split between pieces is neither escaped as stray
// bytes nor lost.
TEST(TerminalText, StreamedPiecesEqualTheWhole) {
    const std::string text = "a\x1b[2J中文\xe2\x80\xae🔧\xc2\x9b\xf3\xa0\x81\x81" "end\xe4\xb8";
    const std::string whole = terminal_text(text);
    for (size_t a = 0; a <= text.size(); ++a)
        for (size_t b = a; b <= text.size(); ++b) {
            vxdiag::TerminalTextStream s;
            std::string out = s.feed(text.substr(0, a));
            out += s.feed(text.substr(a, b - a));
            out += s.feed(text.substr(b));
            out += s.finish();
            ASSERT_EQ(out, whole) << a << " " << b;
        }
}

TEST(TerminalText, StyledTextColoursOnlyItsOwnParts) {
    const std::string outside = "/tmp/\x1b[8mhidden\x1b[31m";
    StyledText msg = "saved in '" + FormtatText::warning(outside) + "' (" + std::string("\x1b[2J") + ")";
    EXPECT_EQ(msg.render(true), "saved in '\x1b[33m/tmp/\\x1b[8mhidden\\x1b[31m\x1b[39m' (\\x1b[2J)");
    EXPECT_EQ(msg.render(false), "saved in '/tmp/\\x1b[8mhidden\\x1b[31m' (\\x1b[2J)");
    EXPECT_EQ(msg.text(), "saved in '" + outside + "' (\x1b[2J)");
    EXPECT_EQ(StyledText().render(true), "");
}

}  // namespace terminal_text_test
