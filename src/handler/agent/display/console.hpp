#pragma once
// The styled console of the agent's command-line output (outside the
// full-screen application): lines made of spans, each with a style such as
// "bold red", "dim" or "bright_black"; hyperlinks; and borderless tables with
// a title. Styles become ANSI escape sequences only when the stream is a
// terminal (and NO_COLOR is unset, TERM is not "dumb"), so pipes and files
// receive plain text. Texts are never parsed for markup: what the user or the
// model wrote is shown as it stands, except that control characters pass the
// console's output filter (terminal_text) and show as escapes.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag::agent {

struct Span {
    std::string text;
    std::string style;  // words: bold dim italic underline strike and colour names
    std::string url;    // when set, the text is a hyperlink to it
};
using Line = std::vector<Span>;

class Console {
public:
    // `color`: forced on or off; by default on for a terminal only.
    explicit Console(FILE* out, std::optional<bool> color = std::nullopt);

    FILE* file() const { return out_; }
    bool color() const { return color_; }
    bool is_terminal() const { return terminal_; }

    // One line (a line feed is added), flushed.
    void print(const Line& spans);
    void print(std::string_view text = {}, std::string_view style = {});
    // Text without a line feed, flushed.
    void write(std::string_view text, std::string_view style = {});

    // The text wrapped in the style's escape sequences (or unchanged).
    std::string styled(std::string_view text, std::string_view style) const;
    // A terminal hyperlink (OSC 8) showing `text`; plain `text` off a
    // terminal. A link that check_terminal_link does not let be live is text
    // followed by its target's real form in parentheses.
    std::string link(std::string_view text, std::string_view url) const;

private:
    FILE* out_;
    bool terminal_;
    bool color_;
};

// The ANSI parameter list of a style ("1;31"); unknown words are ignored.
std::string style_codes(std::string_view style);

// Columns of a text on a terminal.
size_t text_width(std::string_view text);
// The text cut to `width` columns, ending with "..." when cut.
std::string truncate_text(std::string_view text, size_t width);

// A table without box: a bold header row, two blanks between columns.
struct ConsoleColumn {
    std::string header;
    std::string style;           // of the cells
    bool right = false;          // right-aligned
    std::optional<size_t> max_width;  // cells cut with "..." beyond it
};

struct ConsoleTable {
    std::string title;        // printed above the table when not empty
    std::string title_style;  // default "bold"
    std::string header_style = "bold";
    std::vector<ConsoleColumn> columns;
    std::vector<std::vector<std::string>> rows;

    void print(Console& console) const;
};

}  // namespace vxdiag::agent
