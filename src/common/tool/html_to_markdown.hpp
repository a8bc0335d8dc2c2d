#pragma once
// Web pages as Markdown for a language model: our own converter over the
// gumbo HTML5 parser. Headings, paragraphs, emphasis, links, images, lists,
// inline code and preformatted blocks, block quotes and tables (as pipe
// tables) are kept; scripts, styles and the document head are dropped.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace vxdiag {

// A document the converter refuses: parsing it would need more memory than
// the converter allows itself.
class HtmlConversionError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "HtmlConversionError"; }
};

struct HtmlToMarkdownLimits {
    // Start tags nested deeper than this are dropped (their content stays):
    // the parser's time grows with the square of the nesting depth.
    int max_nesting = 256;
    // Memory the parser may hold at once.
    size_t max_parser_bytes = size_t{512} << 20;
};

// `html` (UTF-8) as Markdown, without leading or trailing blank lines.
// Throws HtmlConversionError when the parser's memory limit is reached.
std::string html_to_markdown(std::string_view html, const HtmlToMarkdownLimits& limits = {});

// Text that is not HTML as Markdown: one fenced block holding it unchanged
// ("" for empty text), so that its lines and characters reach the reader as
// they are.
std::string text_to_markdown(std::string_view text);

// `html` with start tags (and their end tags) beyond `max_nesting` levels of
// elements that need an end tag removed; what lies between them stays.
std::string limit_html_nesting(std::string_view html, int max_nesting);

}  // namespace vxdiag
