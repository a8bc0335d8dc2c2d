/*
 * Renders Markdown through the toolkit renderer, then converts each rendered line into console
 * spans. Colours travel as names both ways through kColorNames: the palette only produces indices
 * 0 to 15, and console_line maps those back to the same names. The width comes from the caller,
 * else the terminal, $COLUMNS or 80, in that order.
 */
#include "handler/agent/display/markdown_console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/display/theme.hpp"
#include "handler/agent/safety/unicode_security.hpp"

namespace vxdiag::agent {

namespace {

using termui::Color;
using termui::Style;

// Each position is the indexed colour number, so named and console_line stay in step only while
// this order is kept.
constexpr const char* kColorNames[16] = {
    "black",        "red",        "green",        "yellow",        "blue",        "magenta",        "cyan",        "white",
    "bright_black", "bright_red", "bright_green", "bright_yellow", "bright_blue", "bright_magenta", "bright_cyan",
    "bright_white",
};

// A console colour name as a toolkit colour (indexed 0 to 15).
Color named(std::string_view name) {
    for (uint8_t i = 0; i < 16; ++i)
        if (name == kColorNames[i]) return Color::indexed(i);
    // An unknown name yields a default-constructed Color, leaving that style without its own
    // foreground.
    return {};
}

Style fg(std::string_view name, uint16_t attrs = 0) {
    Style s;
    s.fg = named(name);
    s.attrs = attrs;
    return s;
}

}  // namespace

termui::MarkdownPalette console_markdown_palette() {
    termui::MarkdownPalette p = termui::MarkdownPalette::plain();
    // Only the foreground of each heading level changes; other heading attributes from plain() are
    // kept.
    for (auto& h : p.headings) h.fg = named(theme::PRIMARY);
    p.link = fg(theme::PRIMARY, termui::kUnderline);
    p.code_inline = fg("cyan");
    p.quote_marker = fg(theme::MUTED);
    p.rule = fg(theme::MUTED);
    p.table_border = fg(theme::MUTED);
    p.html = fg(theme::MUTED);
    p.list_marker = fg(theme::PRIMARY);
    p.code.keyword = fg("magenta", termui::kBold);
    p.code.string = fg("green");
    p.code.comment = fg(theme::MUTED, termui::kItalic);
    p.code.number = fg("cyan");
    p.code.diff_added = fg("green");
    p.code.diff_removed = fg("red");
    p.code.diff_header = fg(theme::WARNING, termui::kBold);
    p.code.diff_hunk = fg("cyan");
    return p;
}

termui::MarkdownGlyphs markdown_glyphs() { return is_ascii_mode() ? termui::MarkdownGlyphs::ascii() : termui::MarkdownGlyphs{}; }

Line console_line(const termui::Line& line) {
    Line out;
    for (const auto& span : line) {
        std::string words;
        auto add = [&](std::string_view w) {
            if (!words.empty()) words += ' ';
            words += w;
        };
        const Style& s = span.style;
        if (s.attrs & termui::kBold) add("bold");
        if (s.attrs & termui::kDim) add("dim");
        if (s.attrs & termui::kItalic) add("italic");
        if (s.attrs & termui::kUnderline) add("underline");
        if (s.attrs & termui::kStrike) add("strike");
        if (s.fg.kind == Color::Kind::Indexed && s.fg.r < 16) add(kColorNames[s.fg.r]);
        // Adjacent spans with the same style words and link merge, so "bold red" text split by the
        // renderer prints as one span.
        if (!out.empty() && out.back().style == words && out.back().url == s.link) out.back().text += span.text;
        else out.push_back({span.text, std::move(words), s.link});
    }
    return out;
}

size_t console_width(const Console& console) {
    struct winsize ws {};
    if (console.is_terminal() && ::ioctl(fileno(console.file()), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    if (const char* cols = std::getenv("COLUMNS")) {
        char* end = nullptr;
        long v = std::strtol(cols, &end, 10);
        // The whole string must be a number from 1 to 99999: "120" is taken, while "120x", "0" or
        // "" fall through to 80.
        if (end && *end == '\0' && v > 0 && v < 100000) return static_cast<size_t>(v);
    }
    return 80;
}

void print_markdown(Console& console, std::string_view markdown, size_t width) {
    termui::MarkdownRenderer renderer(console_markdown_palette(), markdown_glyphs(), [](std::string_view url) {
        TerminalLink link = check_terminal_link(url);
        return termui::LinkView{link.live, std::move(link.shown)};
    });
    // A width of 0 means measure the console now; each rendered line is then printed in turn.
    for (const auto& line : renderer.render(markdown, width ? width : console_width(console)))
        console.print(console_line(line));
}

}  // namespace vxdiag::agent
