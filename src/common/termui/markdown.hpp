#pragma once
// Markdown (CommonMark with the table, strikethrough and autolink extensions
// of cmark-gfm) rendered into styled lines of a given width: headings,
// emphasis, nested lists, block quotes, rules, tables, inline code, links as
// link spans (those the link policy lets be live; any other as plain text
// followed by its target in the form the policy shows), raw HTML shown as its
// text, and fenced code highlighted by its language. Generic: the colours come from a palette, the symbols from a
// glyph set.
//
// Made for streaming: a document is rendered top-level block by top-level
// block, so a view of a growing text keeps the lines of the complete blocks
// and re-renders only the last one, which more text can still change (a
// paragraph that becomes a table, a fence not yet closed, a list that goes on).
// `IncrementalMarkdown` does that bookkeeping.
//
// The text's bytes are kept as they are: control characters (an ESC inside a
// code block, say) reach the screen layer, which shows them as visible glyphs.
//
// Depends on the toolkit core's styled lines and on the highlighter.
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/highlight.hpp"
#include "common/termui/link_policy.hpp"
#include "common/termui/style.hpp"
#include "common/termui/text.hpp"

namespace vxdiag::termui {

// `top` laid over `base`: its colours where set, its attributes added, its
// link where set.
Style overlay(const Style& base, const Style& top);

struct MarkdownPalette {
    Style text;                     // body text
    std::array<Style, 6> headings;  // levels 1 to 6, laid over the body style
    Style emphasis, strong, strike; // laid over the text they mark
    Style code_inline;
    // Laid over highlighted code lines; with a background the lines are
    // padded to the full width, so the block shows as a box.
    Style code_block;
    Style link;                     // laid over link text; the span's link is the target
    Style quote_marker, quote;      // the bar; laid over quoted text
    Style list_marker;
    Style rule;
    Style table_border, table_header;
    Style html;                     // raw HTML, shown as text
    HighlightPalette code;

    // Attributes only (bold headings, italic emphasis, ...): colours are the
    // terminal's own.
    static MarkdownPalette plain();
};

struct MarkdownGlyphs {
    std::array<std::string, 3> bullets{"\u2022", "\u25e6", "\u25aa"};  // by list depth, repeating
    std::string quote_bar = "\u258c";
    std::string rule = "\u2500";
    std::string table_vertical = "\u2502", table_horizontal = "\u2500", table_cross = "\u253c";

    static MarkdownGlyphs ascii();
};

// A top-level block as parsed, its inline text styled by the renderer that
// parsed it: all but the layout (markdown.cpp).
struct MarkdownNode;

// One top-level block: its source bytes [begin, end) (from its first line to
// the next block's first line, or the text's end), its parsed form and,
// when laid out, its lines.
struct MarkdownBlock {
    size_t begin = 0, end = 0;
    std::vector<Line> lines;
    std::shared_ptr<const MarkdownNode> node;
};

class MarkdownRenderer {
public:
    // `links`: the link policy (link_policy.hpp) for this renderer; empty,
    // the process-wide one.
    explicit MarkdownRenderer(MarkdownPalette palette = MarkdownPalette::plain(), MarkdownGlyphs glyphs = {},
                              LinkPolicy links = {});

    const MarkdownPalette& palette() const { return palette_; }
    const MarkdownGlyphs& glyphs() const { return glyphs_; }

    // The whole document: its top-level blocks joined by one empty line.
    // `width` is in cells (at least 1); no line is wider unless a single
    // cluster or a deeply nested marker cannot fit.
    std::vector<Line> render(std::string_view markdown, size_t width) const;
    // The top-level blocks of the document, each rendered on its own.
    std::vector<MarkdownBlock> render_blocks(std::string_view markdown, size_t width) const;

    // Parsing and layout apart, so a change of width costs the layout only:
    // parse() gives the blocks without lines; layout() gives what render()
    // does for them (blocks this renderer parsed).
    //
    // A long text is parsed in parts of about 64 KiB cut between top-level
    // blocks, so the time stays in proportion to the text; a link reference
    // defined in one part is not known to the parts after it. A single block
    // larger than a part (fenced code aside) shows as its lines, wrapped,
    // without inline Markdown.
    std::vector<MarkdownBlock> parse(std::string_view markdown) const;
    std::vector<Line> layout(const std::vector<MarkdownBlock>& blocks, size_t width) const;

    // Appends `block` to `out`, after one empty line when `out` already has
    // lines: how render() joins blocks.
    static void append_block(std::vector<Line>& out, const std::vector<Line>& block);

private:
    MarkdownPalette palette_;
    MarkdownGlyphs glyphs_;
    LinkPolicy links_;
};

// Where the open part of `markdown` begins: the last top-level block that
// begins on a complete line (the text's length when there is no block). What
// comes before is complete: no text appended later changes how it renders,
// except that a link reference defined later is not known to blocks rendered
// before it. The last block stays open, since more text can still change it
// (a line of cells that becomes a table under its delimiter row, a fenced
// code block until its closing fence, a list or a quote that goes on), and so
// does a block that a last line without its line feed follows, since that
// line may still turn out to continue it.
size_t markdown_open_block_start(std::string_view markdown);

// A code fence for `content`: longer than any run of backticks in it, so the
// content cannot close the block early.
std::string markdown_fence_for(std::string_view content);

// A growing Markdown text and its lines: the complete blocks are parsed and
// rendered once (a new width lays them out again as parsed), the open last
// block again at every append.
class IncrementalMarkdown {
public:
    IncrementalMarkdown(MarkdownRenderer renderer, size_t width);

    void append(std::string_view chunk);
    // The text is complete: renders it once as a whole, so references defined
    // anywhere resolve and the lines equal render() of the text.
    void finish();
    // Lays the complete blocks out again at the new width and renders the
    // open ones.
    void set_width(size_t width);

    const std::string& text() const { return text_; }
    size_t width() const { return width_; }
    bool finished() const { return finished_; }
    // Bytes of the text that form complete blocks.
    size_t committed_end() const { return committed_; }
    // Lines of the complete blocks; only ever grow between two set_width()
    // or finish() calls.
    const std::vector<Line>& committed_lines() const { return committed_lines_; }
    // Lines of the open blocks (the last one, and one a partial last line
    // follows), after the separating empty line when there are complete
    // blocks.
    const std::vector<Line>& open_lines() const { return open_lines_; }
    std::vector<Line> lines() const;

private:
    void render_tail();

    MarkdownRenderer renderer_;
    size_t width_;
    std::string text_;
    size_t committed_ = 0;
    bool finished_ = false;
    std::vector<Line> committed_lines_, open_lines_;
    std::vector<MarkdownBlock> committed_blocks_;  // parsed, without lines
};

}  // namespace vxdiag::termui
