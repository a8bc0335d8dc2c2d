// The console's output filter: which characters become visible escapes and
// which pass, our own colours kept only where the console adds them.
#include "common/io/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace terminal_text_test {

using vxdiag::terminal_text;

TEST(TerminalText, ControlsBecomeVisibleEscapes) {
    struct Case {
        std::string in;
        std::string strict;    // terminal_text(in)
        std::string keep_sgr;  // terminal_text(in, true)
    };
    const Case cases[] = {
        {"plain text, 中文, émoji 🔧\tand\nlines", "plain text, 中文, émoji 🔧\tand\nlines",
         "plain text, 中文, émoji 🔧\tand\nlines"},
        // OSC 52 (clipboard), OSC 0 (title), CSI 2J (clear), BEL, CR, DEL.
        {"\x1b]52;c;ZXZpbA==\x07read_file", "\\x1b]52;c;ZXZpbA==\\x07read_file", "\\x1b]52;c;ZXZpbA==\\x07read_file"},
        {"\x1b]0;owned\x1b\\", "\\x1b]0;owned\\x1b\\", "\\x1b]0;owned\\x1b\\"},
        {"a\x1b[2Jb\x1b[H", "a\\x1b[2Jb\\x1b[H", "a\\x1b[2Jb\\x1b[H"},
        {"over\rwrite\x7f\x08", "over\\x0dwrite\\x7f\\x08", "over\\x0dwrite\\x7f\\x08"},
        // Colour sequences pass only where the console's own styling may.
        {"\x1b[1;31mred\x1b[0m", "\\x1b[1;31mred\\x1b[0m", "\x1b[1;31mred\x1b[0m"},
        {"\x1b[31", "\\x1b[31", "\\x1b[31"},
        // C1 controls: as UTF-8 characters, and as stray bytes.
        {"\xc2\x9b" "2J \xc2\x9d" "0;t", "\\u009b2J \\u009d0;t", "\\u009b2J \\u009d0;t"},
        {"x\x9b" "2J\xff", "x\\x9b2J\xff", "x\\x9b2J\xff"},
        // A character whose bytes include 0x80-0x9F is no control.
        {"时区 — €", "时区 — €", "时区 — €"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_text(c.in), c.strict) << c.in;
        EXPECT_EQ(terminal_text(c.in, true), c.keep_sgr) << c.in;
        EXPECT_EQ(terminal_text(c.strict), c.strict) << "a second pass changes nothing";
    }
}

}  // namespace terminal_text_test
