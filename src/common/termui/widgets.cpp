#include "common/termui/widgets.hpp"

#include <algorithm>

namespace vxdiag::termui {

namespace {

// The line split at its line breaks (a span may hold several).
std::vector<Line> split_lines(const Line& line) {
    std::vector<Line> out(1);
    for (const auto& span : line) {
        size_t start = 0;
        for (;;) {
            size_t nl = span.text.find('\n', start);
            std::string piece = span.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            if (!piece.empty()) out.back().push_back({std::move(piece), span.style});
            if (nl == std::string::npos) break;
            out.emplace_back();
            start = nl + 1;
        }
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
    if (!text.empty()) lines.push_back({Span{std::move(text), {}}});
    update(std::move(lines));
}

void Static::update(std::vector<Line> lines) {
    lines_ = std::move(lines);
    cache_width_ = -1;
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
    cache_width_ = -1;
    refresh(true);
}

const std::vector<Line>& Static::laid_out(int width) {
    if (width == cache_width_) return cache_;
    cache_.clear();
    cache_width_ = width;
    for (const Line& line : lines_) {
        if (wrap_) {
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

void Static::render(Canvas& canvas) {
    const auto& rows = laid_out(canvas.width());
    const TextAlign align = canvas.style().text_align;
    for (size_t i = 0; i < rows.size() && static_cast<int>(i) < canvas.height(); ++i) {
        int x = 0;
        if (align != TextAlign::Left) {
            int free = canvas.width() - static_cast<int>(cell_width(rows[i]));
            if (free > 0) x = align == TextAlign::Center ? free / 2 : free;
        }
        canvas.put(x, static_cast<int>(i), rows[i]);
    }
}

}  // namespace vxdiag::termui
