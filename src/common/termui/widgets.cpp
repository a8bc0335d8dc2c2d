/*
 * Lays out, draws and hit-tests text for Static, and registers the row and stream layouts as
 * defaults for Horizontal and Stream. Static keeps its lines and derives two caches from them,
 * each keyed by width: laid_out holds the styled rows that are drawn, and row_maps holds the same
 * rows as byte ranges of text(). These byte ranges let a mouse cell or a selection be matched to
 * characters. update and set_wrap reset both caches so that the next width asked for rebuilds
 * them. render and selection_spot both shift each row by row_shift, so alignment is the same in
 * drawing and in hit-testing.
 */
#include "common/termui/widgets.hpp"

#include <algorithm>

namespace vxdiag::termui {

namespace {

// The line split at its line breaks (a span may hold several).
std::vector<Line> split_lines(const Line& line) {
    // Starts with one empty row, so a line with no spans still yields a row; e.g. spans "a\nb"
    // then "c" give rows {a} and {b, c}, and "a\n" gives {a} and an empty row.
    std::vector<Line> out(1);
    for (const auto& span : line) {
        size_t start = 0;
        for (;;) {
            size_t nl = span.text.find('\n', start);
            std::string piece = span.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            // A CR before a break or at the span's end is dropped, and empty pieces add no span.
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            if (!piece.empty()) out.back().push_back({std::move(piece), span.style});
            if (nl == std::string::npos) break;
            out.emplace_back();
            start = nl + 1;
        }
    }
    return out;
}

// The rows of one line that is cut rather than wrapped (as split_lines and
// truncate draw them), mapped to its plain text.
std::vector<RowMap> cut_map(const Line& line, int width) {
    const std::string text = plain(line);
    std::vector<RowMap> out;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        // A CR before a break is left out, as split_lines does, so widths agree with the drawn
        // row.
        if (end > start && text[end - 1] == '\r') --end;
        std::vector<RowCluster> all;
        int w = 0;
        std::string_view para(text.data() + start, end - start);
        for_each_grapheme(para, [&](const Grapheme& g) {
            // Byte offset of the grapheme within the whole plain text, not just this paragraph.
            const size_t at = start + static_cast<size_t>(g.source.data() - para.data());
            all.push_back({w, g.width, at, at + g.source.size()});
            w += g.width;
        });
        RowMap row;
        if (w <= width) {
            row.clusters = std::move(all);
        } else if (width > 0) {
            // Cut with a one-cell ellipsis that stands for the rest.
            int used = 0;
            size_t n = 0;
            while (n < all.size() && used + all[n].width <= width - 1) used += all[n++].width;
            row.clusters.assign(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
            row.clusters.push_back({used, 1, n < all.size() ? all[n].begin : end, end});
        }
        // An empty row (an empty paragraph, or width 0 with a cut) maps to the empty range at its
        // start.
        row.begin = row.clusters.empty() ? start : row.clusters.front().begin;
        row.end = row.clusters.empty() ? start : row.clusters.back().end;
        if (!row.clusters.empty() && w > width) row.end = end;
        out.push_back(std::move(row));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

void Horizontal::default_styles(StyleSheet& sheet) const {
    Container::default_styles(sheet);
    sheet.add_default("Horizontal", StyleRules().layout(Layout::Horizontal));
}

void Stream::default_styles(StyleSheet& sheet) const {
    Container::default_styles(sheet);
    sheet.add_default("Stream", StyleRules().layout(Layout::Stream));
}

Static::Static(std::string text, Props props) : Widget(std::move(props)) { update(std::move(text)); }

Static::Static(std::vector<Line> lines, Props props) : Widget(std::move(props)) { update(std::move(lines)); }

void Static::update(std::string text) {
    std::vector<Line> lines;
    // Empty text gives no lines at all, so the content height is 0.
    if (!text.empty()) lines.push_back({Span{std::move(text), {}}});
    update(std::move(lines));
}

void Static::update(std::vector<Line> lines) {
    lines_ = std::move(lines);
    // -1 matches no width, so the next laid_out or row_maps call rebuilds.
    cache_width_ = map_width_ = -1;
    refresh(true);
}

std::string Static::text() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (i) out += '\n';
        out += plain(lines_[i]);
    }
    return out;
}

void Static::set_wrap(bool wrap) {
    if (wrap == wrap_) return;
    wrap_ = wrap;
    cache_width_ = map_width_ = -1;
    refresh(true);
}

const std::vector<Line>& Static::laid_out(int width) {
    if (width == cache_width_) return cache_;
    cache_.clear();
    cache_width_ = width;
    for (const Line& line : lines_) {
        if (wrap_) {
            // Wrapping needs at least one column, so a width of 0 or less wraps as 1, while
            // cutting clamps to 0.
            for (auto& l : wrap(line, static_cast<size_t>(std::max(1, width)))) cache_.push_back(std::move(l));
        } else {
            for (auto& l : split_lines(line)) cache_.push_back(truncate(l, static_cast<size_t>(std::max(0, width))));
        }
    }
    return cache_;
}

int Static::content_width() {
    int w = 0;
    for (const Line& line : lines_)
        for (const Line& l : split_lines(line)) w = std::max(w, static_cast<int>(cell_width(l)));
    return w;
}

int Static::content_height(int width) { return static_cast<int>(laid_out(width).size()); }

const std::vector<RowMap>& Static::row_maps(int width) {
    if (width == map_width_) return map_;
    map_.clear();
    map_width_ = width;
    size_t base = 0;
    for (const Line& line : lines_) {
        for (RowMap& row : wrap_ ? wrap_map(line, static_cast<size_t>(std::max(1, width))) : cut_map(line, std::max(0, width))) {
            for (auto& c : row.clusters) c.begin += base, c.end += base;
            row.begin += base, row.end += base;
            map_.push_back(std::move(row));
        }
        // The +1 counts the line feed that text() puts between lines, so map offsets index text()
        // directly.
        base += plain(line).size() + 1;
    }
    return map_;
}

int Static::row_shift(int width, int row_width) const {
    const TextAlign align = style().text_align;
    if (align == TextAlign::Left) return 0;
    const int free = width - row_width;
    if (free <= 0) return 0;
    // E.g. width 10 and a row of 4: centre shifts by 3 and right by 6; rows as wide as the width
    // or wider are not shifted.
    return align == TextAlign::Center ? free / 2 : free;
}

std::optional<TextSpot> Static::selection_spot(int x, int y) {
    const auto& rows = row_maps(content_region().width);
    // With no rows, or above the text, the spot is the start; below the last row it is the end of
    // text().
    if (rows.empty() || y < 0) return TextSpot{0, 0};
    if (y >= static_cast<int>(rows.size())) {
        const size_t end = text().size();
        return TextSpot{end, end};
    }
    const RowMap& row = rows[static_cast<size_t>(y)];
    const int row_width = row.clusters.empty() ? 0 : row.clusters.back().x + row.clusters.back().width;
    const int cx = x - row_shift(content_region().width, row_width);
    if (cx < 0) return TextSpot{row.begin, row.begin};
    for (const auto& c : row.clusters)
        if (cx < c.x + c.width) return TextSpot{c.begin, c.end};
    return TextSpot{row.end, row.end};
}

void Static::render(Canvas& canvas) {
    const auto& rows = laid_out(canvas.width());
    for (size_t i = 0; i < rows.size() && static_cast<int>(i) < canvas.height(); ++i)
        canvas.put(row_shift(canvas.width(), static_cast<int>(cell_width(rows[i]))), static_cast<int>(i), rows[i]);
    if (!has_selection()) return;
    // The selected characters get the selection's background.
    size_t lo = text_selection()->start, hi = *text_selection()->end;
    // The selection's ends may come in either order.
    if (lo > hi) std::swap(lo, hi);
    const Color bg = canvas.color("selection-background");
    const auto& maps = row_maps(canvas.width());
    // Map row i is tinted on drawn row i, so laid_out and row_maps must give the same rows at a
    // width.
    for (size_t i = 0; i < maps.size() && static_cast<int>(i) < canvas.height(); ++i) {
        const RowMap& row = maps[i];
        // Skips rows whose bytes miss the half-open range from lo to hi.
        if (row.clusters.empty() || row.begin >= hi || row.end <= lo) continue;
        const int shift = row_shift(canvas.width(), row.clusters.back().x + row.clusters.back().width);
        for (const auto& c : row.clusters)
            if (c.begin < hi && c.end > lo) canvas.tint(shift + c.x, static_cast<int>(i), c.width, bg);
    }
}

}  // namespace vxdiag::termui
