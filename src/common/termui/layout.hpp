#pragma once
// Layout: pure functions from a row or column of boxes and an area to the
// boxes' positions. No I/O and no state: what a box's content measures comes
// from the caller's callbacks, so the rules are tested with plain values.
//
// Sizes are of the border box (padding and border included). Along the
// layout's axis a box is fixed (`cells`), a share of the container
// (`percent`), its content's size (`auto`) or a share of what is left
// (`fr`); across it, `fr` fills the container and `auto` is the content's
// size. Minimum and maximum sizes apply last. Adjacent margins collapse to
// the larger of the two. Docked boxes take their row off the top or bottom
// first; the others flow in what is left.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vxdiag::termui {

struct Edges {
    int top = 0, right = 0, bottom = 0, left = 0;

    constexpr Edges() = default;
    constexpr Edges(int all) : top(all), right(all), bottom(all), left(all) {}  // NOLINT: 0 and 1 read well
    constexpr Edges(int vertical, int horizontal) : top(vertical), right(horizontal), bottom(vertical), left(horizontal) {}
    constexpr Edges(int t, int r, int b, int l) : top(t), right(r), bottom(b), left(l) {}
    constexpr int horizontal() const { return left + right; }
    constexpr int vertical() const { return top + bottom; }
    constexpr Edges operator+(const Edges& o) const {
        return {top + o.top, right + o.right, bottom + o.bottom, left + o.left};
    }
    friend constexpr bool operator==(const Edges&, const Edges&) = default;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;

    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool empty() const { return width <= 0 || height <= 0; }
    bool contains(int px, int py) const { return px >= x && py >= y && px < right() && py < bottom(); }
    Rect intersect(const Rect& o) const;
    // The rectangle inside `e` (never negative).
    Rect shrink(const Edges& e) const;
    Rect translated(int dx, int dy) const { return {x + dx, y + dy, width, height}; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Length {
    enum class Unit : uint8_t { Auto, Cells, Fr, Percent };
    Unit unit = Unit::Auto;
    double value = 0;

    bool is_auto() const { return unit == Unit::Auto; }
    friend bool operator==(const Length&, const Length&) = default;
};
constexpr Length kAuto{};
constexpr Length cells(int n) { return {Length::Unit::Cells, static_cast<double>(n)}; }
constexpr Length fr(double f = 1) { return {Length::Unit::Fr, f}; }
constexpr Length percent(double p) { return {Length::Unit::Percent, p}; }

enum class Axis : uint8_t { Vertical, Horizontal };
enum class Align : uint8_t { Start, Center, End };
enum class Dock : uint8_t { None, Top, Bottom };

// What the layout needs of one box. A minimum or maximum that is `auto` is
// no limit.
struct BoxItem {
    Length width = fr(1), height = kAuto;
    Length min_width, max_width, min_height, max_height;
    Edges margin;
    Dock dock = Dock::None;
};

struct LayoutArea {
    Axis axis = Axis::Vertical;
    int width = 0;
    // None while measuring a box of automatic height: `fr` and `percent`
    // heights then count as `auto`.
    std::optional<int> height;
    Align align_x = Align::Start, align_y = Align::Start;
};

// The content's natural width of box i, and its height at a width (both of
// the border box).
struct Measure {
    std::function<int(size_t)> width;
    std::function<int(size_t, int)> height;
};

struct LayoutResult {
    std::vector<Rect> boxes;  // relative to the area's top left, one per item
    // The extent of the boxes with their margins: the size the area would
    // need to hold them.
    int width = 0, height = 0;
};

LayoutResult layout_boxes(const LayoutArea& area, std::span<const BoxItem> items, const Measure& measure);

// A length against a container of `container` cells: `auto_size` for auto
// (and for fr and percent when the container is unknown), the whole
// container for fr.
int resolve_length(const Length& l, std::optional<int> container, int auto_size);
// `size` within the minimum and maximum (auto: no limit).
int clamp_length(int size, const Length& min, const Length& max, std::optional<int> container);

}  // namespace vxdiag::termui
