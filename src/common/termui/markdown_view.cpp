/*
 * Shows Markdown in one of two modes: settled, where the whole text is parsed once per text and
 * theme and laid out again only when the width changes, and streaming, where an
 * IncrementalMarkdown keeps the complete blocks and renders only the open tail again. Every entry
 * that draws or measures calls ensure() first. It rebuilds the renderer when the theme generation
 * changes, and it feeds the chunks gathered in incoming_ to the stream at most once per call.
 * Drawing and selection read rows only through line_count() and line_at(), so both modes share
 * them. Selection offsets count each row's plain characters plus one line feed, matching
 * selectable_text().
 */
#include "common/termui/markdown_view.hpp"

#include <limits>

#include <algorithm>

#include "common/termui/app.hpp"

namespace vxdiag::termui {

namespace {

// A variable the theme lacks gives the default Color, so that style keeps the terminal's own
// colour.
Color var(const Variables& vars, std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? Color{} : it->second;
}

Style fg(const Variables& vars, std::string_view name, uint16_t attrs = 0) {
    Style s;
    s.fg = var(vars, name);
    s.attrs = attrs;
    return s;
}

}  // namespace

MarkdownView::MarkdownView(std::string markdown, Props props) : Widget(std::move(props)), text_(std::move(markdown)) {}

MarkdownPalette MarkdownView::theme_palette(const Variables& v) {
    MarkdownPalette p = MarkdownPalette::plain();
    // Only heading levels 1 to 3 take the primary colour; levels 4 to 6 keep what plain() gives.
    for (size_t i = 0; i < 3; ++i) p.headings[i].fg = var(v, "primary");
    p.link = fg(v, "primary", kUnderline);
    p.code_inline = fg(v, "accent");
    p.code_block.bg = var(v, "surface-darken-1");
    p.quote_marker = fg(v, "text-muted");
    p.quote = fg(v, "text-muted", kItalic);
    p.list_marker = fg(v, "primary");
    p.rule = fg(v, "text-muted");
    p.table_border = fg(v, "text-muted");
    p.html = fg(v, "text-muted");
    p.code.keyword = fg(v, "secondary", kBold);
    p.code.string = fg(v, "success");
    p.code.comment = fg(v, "text-muted", kItalic);
    p.code.number = fg(v, "warning");
    p.code.diff_added = fg(v, "text-success");
    p.code.diff_removed = fg(v, "text-error");
    p.code.diff_header = fg(v, "text-warning", kBold);
    p.code.diff_hunk = fg(v, "primary");
    return p;
}

void MarkdownView::set_glyphs(MarkdownGlyphs glyphs) {
    glyphs_ = std::move(glyphs);
    renderer_.reset();
    refresh(true);
}

void MarkdownView::append(std::string_view chunk) {
    if (chunk.empty()) return;
    if (!streaming_) {
        // The text so far opens the stream; the stream is made at the next
        // layout, when the width is known.
        streaming_ = true;
        // The settled lines are dropped here, so line_count() reports no rows until ensure()
        // builds the stream.
        stream_.reset();
        parsed_.clear();
        parsed_valid_ = false;
        settled_.clear();
        settled_width_ = -1;
    }
    text_.append(chunk);
    // Without a stream the chunk is already in text_, which the stream takes whole when ensure()
    // makes it; copying it into incoming_ as well would append it twice.
    if (stream_) incoming_.append(chunk);
    refresh(true);
}

void MarkdownView::stop() {
    if (!streaming_) return;
    // With parsed_valid_ false, the next ensure() parses text_ whole and lays it out, so
    // references defined anywhere resolve.
    streaming_ = false;
    stream_.reset();
    incoming_.clear();
    joined_.clear();
    parsed_valid_ = false;
    refresh(true);
}

void MarkdownView::update(std::string markdown) {
    text_ = std::move(markdown);
    streaming_ = false;
    stream_.reset();
    incoming_.clear();
    joined_.clear();
    parsed_.clear();
    parsed_valid_ = false;
    settled_.clear();
    settled_width_ = -1;
    refresh(true);
}

void MarkdownView::ensure(int width) {
    // The renderer needs at least one cell; a zero or negative width renders at width 1.
    width = std::max(width, 1);
    // Without an app the generation stays 0 and the variables are empty, so the palette carries
    // attributes but no colours.
    const uint64_t generation = app() ? app()->theme_generation() : 0;
    if (!renderer_ || generation != theme_generation_) {
        renderer_.emplace(theme_palette(app() ? app()->variables() : Variables{}), glyphs_);
        theme_generation_ = generation;
        // The stream's lines carry the old palette, so it is rebuilt from the whole text_ below.
        stream_.reset();
        // The parsed text carries the palette's styles.
        parsed_valid_ = false;
        settled_width_ = -1;
    }
    const size_t w = static_cast<size_t>(width);
    if (streaming_) {
        if (!stream_) {
            stream_.emplace(*renderer_, w);
            // The new stream takes all of text_, which already holds every pending chunk, so
            // incoming_ is emptied rather than appended.
            stream_->append(text_);
            incoming_.clear();
            return;
        }
        // Only the complete blocks are laid out again at the new width, as parsed; the open block
        // is rendered again.
        if (stream_->width() != w) stream_->set_width(w);
        if (!incoming_.empty()) {
            stream_->append(incoming_);
            incoming_.clear();
        }
        return;
    }
    // Parsed once per text (and theme); a new width lays it out again.
    if (!parsed_valid_) {
        parsed_ = renderer_->parse(text_);
        parsed_valid_ = true;
        settled_width_ = -1;
    }
    if (settled_width_ != width) {
        settled_ = renderer_->layout(parsed_, w);
        settled_width_ = width;
    }
}

size_t MarkdownView::line_count() const {
    // While streaming and before the first ensure() there is no stream yet, and no rows.
    if (streaming_ && stream_) return stream_->committed_lines().size() + stream_->open_lines().size();
    return streaming_ ? 0 : settled_.size();
}

const Line& MarkdownView::line_at(size_t i) const {
    // Needs i below line_count(); in streaming mode stream_ must exist, which ensure() guarantees.
    if (!streaming_) return settled_[i];
    const auto& committed = stream_->committed_lines();
    return i < committed.size() ? committed[i] : stream_->open_lines()[i - committed.size()];
}

const std::vector<Line>& MarkdownView::lines(int width) {
    ensure(width);
    if (!streaming_) return settled_;
    // A copy of the stream's lines, kept so a reference can be returned; the next call or append
    // makes it stale.
    joined_ = stream_->lines();
    return joined_;
}

int MarkdownView::content_height(int width) {
    ensure(width);
    return static_cast<int>(line_count());
}

void MarkdownView::render(Canvas& canvas) {
    ensure(canvas.width());
    // Only the rows that show: a long reply costs its visible part per frame.
    const Rect content = content_region();
    const Rect shown = visible_region().intersect(content);
    if (shown.empty()) return;
    // Rows of the content that are visible, e.g. content.y 10 with the visible part from y 15 to
    // 25 draws rows 5 to 15, capped at line_count().
    const size_t from = static_cast<size_t>(std::max(0, shown.y - content.y));
    const size_t to = std::min(line_count(), static_cast<size_t>(shown.bottom() - content.y));
    for (size_t i = from; i < to; ++i) canvas.put(0, static_cast<int>(i), line_at(i));
    if (!has_selection()) return;
    // The selected characters get the selection's background.
    size_t lo = text_selection()->start, hi = *text_selection()->end;
    if (lo > hi) std::swap(lo, hi);
    const Color bg = canvas.color("selection-background");
    size_t base = row_offset(from);
    for (size_t i = from; i < to; ++i) {
        const Line& line = line_at(i);
        const size_t size = plain(line).size();
        // The row overlaps [lo, hi); the + 1 counts its trailing line feed.
        if (base < hi && base + size + 1 > lo) {
            // A width too large to wrap gives one row per line, mapping each cluster to its cell x
            // and byte range.
            for (const RowMap& row : wrap_map(line, std::numeric_limits<int>::max() / 2))
                for (const RowCluster& c : row.clusters)
                    if (base + c.begin < hi && base + c.end > lo) canvas.tint(c.x, static_cast<int>(i), c.width, bg);
        }
        base += size + 1;
    }
}

// Linear in i: each earlier row's plain size plus one for its line feed.
size_t MarkdownView::row_offset(size_t i) const {
    size_t offset = 0;
    for (size_t r = 0; r < i && r < line_count(); ++r) offset += plain(line_at(r)).size() + 1;
    return offset;
}

std::string MarkdownView::selectable_text() const {
    std::string out;
    for (size_t i = 0; i < line_count(); ++i) {
        if (i) out += '\n';
        out += plain(line_at(i));
    }
    return out;
}

std::optional<TextSpot> MarkdownView::selection_spot(int x, int y) {
    ensure(content_region().width);
    const size_t rows = line_count();
    // Above the content, or with no rows, the spot is the start of the text; below the last row it
    // is the end.
    if (rows == 0 || y < 0) return TextSpot{0, 0};
    if (static_cast<size_t>(y) >= rows) {
        const size_t end = selectable_text().size();
        return TextSpot{end, end};
    }
    const size_t base = row_offset(static_cast<size_t>(y));
    const Line& line = line_at(static_cast<size_t>(y));
    const size_t end = base + plain(line).size();
    if (x < 0) return TextSpot{base, base};
    for (const RowMap& row : wrap_map(line, std::numeric_limits<int>::max() / 2))
        for (const RowCluster& c : row.clusters)
            if (x < c.x + c.width) return TextSpot{base + c.begin, base + c.end};
    return TextSpot{end, end};
}

}  // namespace vxdiag::termui
