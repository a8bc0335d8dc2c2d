// The console's output filter: which characters become visible escapes and
// which pass; no escape sequence of the text passes, colours included, and
// the colours of a styled message are added after the filter.
#include "common/io/terminal_text.hpp"

#include <gtest/gtest.h>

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

TEST(TerminalText, StyledTextColoursOnlyItsOwnParts) {
    const std::string outside = "/tmp/\x1b[8mhidden\x1b[31m";
    StyledText msg = "saved in '" + FormtatText::warning(outside) + "' (" + std::string("\x1b[2J") + ")";
    EXPECT_EQ(msg.render(true), "saved in '\x1b[33m/tmp/\\x1b[8mhidden\\x1b[31m\x1b[39m' (\\x1b[2J)");
    EXPECT_EQ(msg.render(false), "saved in '/tmp/\\x1b[8mhidden\\x1b[31m' (\\x1b[2J)");
    EXPECT_EQ(msg.text(), "saved in '" + outside + "' (\x1b[2J)");
    EXPECT_EQ(StyledText().render(true), "");
}

}  // namespace terminal_text_test
