// Markdown on the styled console: the console's colour names become its
// escape sequences, with colour off the text is plain, and control bytes from
// the text pass the console's output filter.
#include "handler/agent/display/markdown_console.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "env_guard.hpp"

namespace agent_markdown_console_test {

using namespace vxdiag::agent;
using vxdiag::testing_util::EnvGuard;

namespace {

// Renders into an in-memory stream; the Console is destroyed in its inner scope before fclose, and
// buf and size hold the final output only after fclose, which is why the string is built
// afterwards.
std::string printed(std::string_view markdown, bool color, size_t width = 40) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    {
        Console console(f, color);
        print_markdown(console, markdown, width);
    }
    fclose(f);
    std::string out(buf, size);
    free(buf);
    return out;
}

TEST(MarkdownConsole, StylesBecomeTheConsolesSequences) {
    EnvGuard env{{"UI_CHARSET_MODE"}};
    EnvGuard::set("UI_CHARSET_MODE", "unicode");
    std::string md = "# Title\n\nSome *text* with `code`, ~~old~~ and a [link](https://example.com).\n\n"
                     "```sql\nSELECT 1; -- one\n```\n";
    // Without colour the heading, emphasis, code span, strikethrough and link keep only their
    // text, and the fenced block is indented by two spaces.
    EXPECT_EQ(printed(md, false),
              "Title\n"
              "\n"
              "Some text with code, old and a link.\n"
              "\n"
              "  SELECT 1; -- one\n");
    std::string colored = printed(md, true);
    EXPECT_NE(colored.find("\033[1;4;34mTitle\033[0m"), std::string::npos) << colored;
    EXPECT_NE(colored.find("\033[3mtext\033[0m"), std::string::npos);
    EXPECT_NE(colored.find("\033[36mcode\033[0m"), std::string::npos);
    EXPECT_NE(colored.find("\033[9mold\033[0m"), std::string::npos);
    // A link becomes an OSC 8 hyperlink sequence wrapped around its text.
    EXPECT_NE(colored.find("\033]8;;https://example.com\033\\link\033]8;;\033\\"), std::string::npos);
    EXPECT_NE(colored.find("\033[1;35mSELECT\033[0m"), std::string::npos);
    EXPECT_NE(colored.find("\033[3;90m-- one\033[0m"), std::string::npos);
}

TEST(MarkdownConsole, ControlBytesShowAsEscapes) {
    // An erase-screen sequence inside a code block and a bell byte in a paragraph; the raw bytes
    // must be gone and the escape shown as literal \x1b text.
    std::string out = printed("```\nA\x1b[2JB\n```\n\nbell \x07 here\n", true);
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    EXPECT_NE(out.find("A\\x1b[2JB"), std::string::npos) << out;
}

TEST(MarkdownConsole, AsciiModeAndWidth) {
    EnvGuard env{{"UI_CHARSET_MODE"}};
    EnvGuard::set("UI_CHARSET_MODE", "ascii");
    // At width 10 the rule is ten dashes; in ascii mode the top bullet is an asterisk, the nested
    // one a dash and the quote bar a pipe.
    EXPECT_EQ(printed("- a\n  - b\n\n> q\n\n---\n", false, 10), "* a\n  - b\n\n| q\n\n----------\n");
}

}  // namespace

}  // namespace agent_markdown_console_test
