#pragma once
// A widget that shows Markdown: a whole document, or a reply that grows chunk
// by chunk. While it streams, the complete blocks are rendered once and only
// the open last block again (IncrementalMarkdown), at most once per frame
// however many chunks arrived in between; `stop` settles the text, which is
// then parsed once as a whole (references defined anywhere resolve) and only
// laid out again when the width changes. Any chunking shows the same lines
// as the whole text given at once.
//
// Colours come from the theme's variables (`theme_palette`), so a theme
// switch restyles the text at the next frame; links are link spans.
// Only the rows that show are drawn.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/markdown.hpp"
#include "common/termui/styles.hpp"
#include "common/termui/widget.hpp"

namespace vxdiag::termui {

class MarkdownView : public Widget {
    TERMUI_WIDGET_TYPE(MarkdownView, Widget)

public:
    explicit MarkdownView(std::string markdown = {}, Props props = {});

    // Headings, links and list markers in the primary colour, inline code in
    // the accent colour, code blocks on the darkened surface with their
    // tokens in the theme's colours, quotes, rules and borders muted.
    static MarkdownPalette theme_palette(const Variables& variables);

    // The bullets, bars and rules (the Unicode set unless given).
    void set_glyphs(MarkdownGlyphs glyphs);

    // Adds a chunk to the text and streams from here on (an empty chunk does
    // nothing). After stop() or update() the next chunk streams on from the
    // text so far.
    void append(std::string_view chunk);
    // The text is complete: it is rendered once as a whole.
    void stop();
    // Replaces the whole text (complete, not streaming).
    void update(std::string markdown);

    const std::string& markdown() const { return text_; }
    bool streaming() const { return streaming_; }
    // The lines at `width` with the current palette (renders what is due).
    const std::vector<Line>& lines(int width);

    // The mouse selects the text as drawn: the rows' characters, a line feed
    // between rows.
    std::string selectable_text() const override;

protected:
    void render(Canvas& canvas) override;
    int content_height(int width) override;
    bool allows_selection() const override { return true; }
    std::optional<TextSpot> selection_spot(int x, int y) override;

private:
    // Brings the lines up to `width`, the theme and the text.
    void ensure(int width);
    size_t line_count() const;
    const Line& line_at(size_t i) const;
    // Where row `i` begins in selectable_text().
    size_t row_offset(size_t i) const;

    MarkdownGlyphs glyphs_;
    std::string text_;
    std::string incoming_;  // appended since the stream last rendered
    bool streaming_ = false;

    std::optional<MarkdownRenderer> renderer_;  // of theme_generation_ and the glyphs
    uint64_t theme_generation_ = 0;
    std::optional<IncrementalMarkdown> stream_;  // while streaming
    // While settled: the whole text parsed, and its lines at settled_width_.
    std::vector<MarkdownBlock> parsed_;
    bool parsed_valid_ = false;
    std::vector<Line> settled_;
    int settled_width_ = -1;
    std::vector<Line> joined_;  // lines() of a stream
};

}  // namespace vxdiag::termui
