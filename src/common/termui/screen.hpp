#pragma once
// A grid of cells that a frame is drawn into; the renderer compares two of
// them and writes the difference.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/termui/style.hpp"
#include "common/termui/text.hpp"

namespace vxdiag::termui {

struct Size {
    int width = 0, height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};
struct Point {
    int x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// One cell: the glyph drawn there (already safe to write), its width (2 for
// the first cell of a wide character, 0 for the cell it covers) and style.
// A cell keeps a link only when the link policy (link_policy.hpp) lets it be
// live; any other is dropped as the cell is written.
struct Cell {
    std::string glyph = " ";
    uint8_t width = 1;
    Style style;
    friend bool operator==(const Cell&, const Cell&) = default;
};

class Screen {
public:
    explicit Screen(Size size = {});

    Size size() const { return size_; }
    int width() const { return size_.width; }
    int height() const { return size_.height; }
    // Resizes and clears.
    void resize(Size size);
    void clear(const Style& style = {});
    // Blank cells of `style` over the rectangle (clipped to the screen).
    void fill(int x, int y, int w, int h, const Style& style);

    const Cell& at(int x, int y) const { return cells_[static_cast<size_t>(y * size_.width + x)]; }
    // Writes one cell (inside the screen), mending the wide characters it
    // cuts in half; a wide character's second cell is {"", 0}.
    void set_cell(int x, int y, Cell c) {
        if (x >= 0 && y >= 0 && x < size_.width && y < size_.height) set(x, y, std::move(c));
    }
    // Changes only the style of a cell (inside the screen).
    void set_style(int x, int y, Style style) {
        if (x < 0 || y < 0 || x >= size_.width || y >= size_.height) return;
        if (!style.link.empty() && !link_live(style.link)) style.link.clear();
        Cell& c = cell(x, y);
        if (c.style == style) return;
        c.style = std::move(style);
        mark(x, y);
    }

    // Draws `text` from (x, y) on one row, no further than column `right`
    // (exclusive; the screen's width when negative); returns the column after
    // it. A wide character that does not fit is drawn as a space; half a wide
    // character left behind by an overwrite becomes a space.
    int put(int x, int y, std::string_view text, const Style& style = {}, int right = -1);
    int put(int x, int y, const Line& line, int right = -1);

    // Where the terminal's cursor shows after a frame; none hides it.
    void set_cursor(std::optional<Point> at) { cursor_ = at; }
    std::optional<Point> cursor() const { return cursor_; }

    // The text of a row (wide characters once, trailing blanks kept) and of
    // the whole screen with trailing blanks cut from every row.
    std::string row_text(int y) const;
    std::string text() const;

    // The columns of row `y` that changed since the last clear_dirty(), as
    // a first and last column (first > last when none): the renderer
    // compares only those with the frame it wrote last.
    std::pair<int, int> dirty_columns(int y) const { return dirty_[static_cast<size_t>(y)]; }
    void clear_dirty() { std::fill(dirty_.begin(), dirty_.end(), std::pair<int, int>{size_.width, -1}); }
    // Columns `from`..`to` of row `y` copied from `other` (of the same size).
    void copy_cells(const Screen& other, int y, int from, int to);

private:
    Cell& cell(int x, int y) { return cells_[static_cast<size_t>(y * size_.width + x)]; }
    void set(int x, int y, Cell c);
    // The link policy's answer, remembered per target until the policy changes.
    bool link_live(const std::string& target);

    Size size_;
    std::vector<Cell> cells_;
    void mark(int x, int y) {
        auto& d = dirty_[static_cast<size_t>(y)];
        d.first = std::min(d.first, x), d.second = std::max(d.second, x);
    }
    std::vector<std::pair<int, int>> dirty_;
    std::optional<Point> cursor_;
    std::unordered_map<std::string, bool> links_;
    unsigned links_generation_ = 0;
};

}  // namespace vxdiag::termui
