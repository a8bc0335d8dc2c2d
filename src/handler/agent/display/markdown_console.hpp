#pragma once
// Markdown printed on the styled console outside the full-screen application
// (skill bodies, notes before and after a session): the toolkit's Markdown
// renderer with a palette of the console's colour names, its lines turned
// into console spans. The console's output filter and its colour switch
// apply as to any other line.
#include <cstddef>
#include <string_view>

#include "common/termui/markdown.hpp"
#include "handler/agent/display/console.hpp"

namespace vxdiag::agent {

// Headings and links in the primary colour, code highlighted in the basic
// terminal colours, quotes, rules and borders muted; only the sixteen
// terminal colours (indexed 0 to 15), which the console names.
termui::MarkdownPalette console_markdown_palette();
// The glyphs of the charset rule (is_ascii_mode): Unicode or ASCII.
termui::MarkdownGlyphs markdown_glyphs();

// A toolkit line as console spans: bold, dim, italic, underline and strike
// as style words, colours 0 to 15 by their names ("red", "bright_black"),
// other colours and backgrounds left out, link targets kept.
Line console_line(const termui::Line& line);

// The columns of the console's terminal; off a terminal $COLUMNS when it is
// a number, else 80.
size_t console_width(const Console& console);

// Prints `markdown` on `console`, wrapped at `width` (console_width() when 0).
void print_markdown(Console& console, std::string_view markdown, size_t width = 0);

}  // namespace vxdiag::agent
