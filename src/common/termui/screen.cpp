/*
 * Keeps a row-major grid of cells and, per row, the span of columns changed since the renderer
 * last cleared the marks; each write path shown marks the cells it changes, widening that span.
 * put splits text into graphemes and writes them through set, which keeps wide characters whole by
 * blanking any half left behind. Links are checked against the link policy once per target and
 * cached until the policy's generation changes.
 */
#include "common/termui/screen.hpp"

#include <algorithm>

#include "common/termui/link_policy.hpp"

namespace vxdiag::termui {

Screen::Screen(Size size) { resize(size); }

void Screen::resize(Size size) {
    size_ = {std::max(0, size.width), std::max(0, size.height)};
    cells_.assign(static_cast<size_t>(size_.width) * static_cast<size_t>(size_.height), Cell{});
    // Every row starts fully dirty (0 to width - 1), so the first render after a resize sees all
    // cells; a zero width gives the empty span 0..-1.
    dirty_.assign(static_cast<size_t>(size_.height), {0, size_.width - 1});
    cursor_.reset();
}

void Screen::clear(const Style& style) {
    Cell blank;
    blank.style = style;
    for (int y = 0; y < size_.height; ++y)
        for (int x = 0; x < size_.width; ++x) {
            Cell& c = cell(x, y);
            // Only cells that differ from the blank are written and marked, so clearing a clear
            // screen leaves no dirty spans.
            if (c == blank) continue;
            c = blank;
            mark(x, y);
        }
}

void Screen::copy_cells(const Screen& other, int y, int from, int to) {
    // Copies raw cells without marking them; both screens are indexed with this screen's width,
    // hence the same-size rule.
    auto src = other.cells_.begin() + y * size_.width;
    std::copy(src + from, src + to + 1, cells_.begin() + y * size_.width + from);
}

void Screen::fill(int x, int y, int w, int h, const Style& style) {
    Cell blank;
    blank.style = style;
    for (int row = std::max(0, y); row < std::min(size_.height, y + h); ++row)
        for (int col = std::max(0, x); col < std::min(size_.width, x + w); ++col) set(col, row, blank);
}

bool Screen::link_live(const std::string& target) {
    const unsigned generation = link_policy_generation();
    // Bounded: a frame shows few links, a long session many over time.
    if (generation != links_generation_ || links_.size() > 512) links_.clear(), links_generation_ = generation;
    auto it = links_.find(target);
    if (it == links_.end()) it = links_.emplace(target, link_view(target).live).first;
    return it->second;
}

// Writes one cell, mending the wide characters it cuts in half.
void Screen::set(int x, int y, Cell c) {
    // A link the policy does not allow is cleared before the comparison, so the stored cell never
    // holds it.
    if (!c.style.link.empty() && !link_live(c.style.link)) c.style.link.clear();
    Cell& old = cell(x, y);
    // Overwriting the covered half of a wide character turns its lead into a narrow space;
    // overwriting a lead does the same to its covered cell. Each mended neighbour is marked dirty.
    if (old.width == 0 && x > 0) {
        Cell& lead = cell(x - 1, y);
        lead.glyph = " ";
        lead.width = 1;
        mark(x - 1, y);
    }
    if (old.width == 2 && x + 1 < size_.width) {
        Cell& tail = cell(x + 1, y);
        tail.glyph = " ";
        tail.width = 1;
        mark(x + 1, y);
    }
    // An identical cell is neither written nor marked.
    if (old == c) return;
    old = std::move(c);
    mark(x, y);
}

int Screen::put(int x, int y, std::string_view text, const Style& style, int right) {
    if (y < 0 || y >= size_.height) return x;
    if (right < 0 || right > size_.width) right = size_.width;
    for_each_grapheme(text, [&](const Grapheme& g) {
        if (x >= right) return;
        if (x < 0) {  // clipped on the left: a wide character cut there leaves a blank
            x += g.width;
            // A wide character starting at -1 ends at column 1, so its visible half at column 0
            // becomes a space.
            if (x == 1 && g.width == 2 && right > 0) set(0, y, Cell{" ", 1, style});
            return;
        }
        // A wide glyph with only one column left before right draws a space there and advances
        // one.
        if (g.width == 2 && x + 1 >= right) {
            set(x, y, Cell{" ", 1, style});
            ++x;
            return;
        }
        set(x, y, Cell{g.glyph, static_cast<uint8_t>(g.width), style});
        if (g.width == 2) set(x + 1, y, Cell{"", 0, style});
        x += g.width;
    });
    return x;
}

int Screen::put(int x, int y, const Line& line, int right) {
    for (const auto& span : line) x = put(x, y, span.text, span.style, right);
    return x;
}

std::string Screen::row_text(int y) const {
    std::string out;
    for (int x = 0; x < size_.width; ++x) out += at(x, y).glyph;
    return out;
}

std::string Screen::text() const {
    std::string out;
    for (int y = 0; y < size_.height; ++y) {
        std::string row = row_text(y);
        // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, emptying the
        // row.
        row.erase(row.find_last_not_of(' ') + 1);
        out += row;
        if (y + 1 < size_.height) out += '\n';
    }
    return out;
}

}  // namespace vxdiag::termui
