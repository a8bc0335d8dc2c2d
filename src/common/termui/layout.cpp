/*
 * Computes the rectangles of a row or column of boxes inside an area. layout_boxes places docked
 * boxes first, stacking top ones downward and reserving rows for bottom ones. It then sizes the
 * flowing boxes along the axis, giving the room left after fixed sizes and collapsed margins to fr
 * boxes through share_fr. Next it sizes them across the axis and positions them with alignment.
 * resolve_length and clamp_length turn each Length into cells, the caller's Measure callbacks
 * supply content sizes, and bottom-docked boxes get their y last, once the total height is known.
 */
#include "common/termui/layout.hpp"

#include <algorithm>
#include <cmath>

namespace vxdiag::termui {

Rect Rect::intersect(const Rect& o) const {
    int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    int x1 = std::min(right(), o.right()), y1 = std::min(bottom(), o.bottom());
    // Disjoint or touching rectangles give a zero-size rectangle at the overlap's would-be corner
    // rather than a negative size.
    if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
    return {x0, y0, x1 - x0, y1 - y0};
}

// Only the size is clamped: edges larger than the rectangle still move x and y by the full left
// and top amounts.
Rect Rect::shrink(const Edges& e) const {
    return {x + e.left, y + e.top, std::max(0, width - e.horizontal()), std::max(0, height - e.vertical())};
}

int resolve_length(const Length& l, std::optional<int> container, int auto_size) {
    switch (l.unit) {
        case Length::Unit::Cells:
            // Fractional cell counts truncate toward zero, so cells from 2.9 gives 2.
            return std::max(0, static_cast<int>(l.value));
        case Length::Unit::Percent:
            // Rounds down: 33.3 percent of 80 is floor(26.64) = 26.
            return container ? std::max(0, static_cast<int>(std::floor(*container * l.value / 100.0))) : auto_size;
        case Length::Unit::Fr:
            return container ? std::max(0, *container) : auto_size;
        case Length::Unit::Auto:
            break;
    }
    return auto_size;
}

// The maximum is applied before the minimum, so a minimum above the maximum wins: 50 with max 40
// and min 45 gives 45. Percent limits are skipped when the container is unknown, since they would
// resolve to the size itself.
int clamp_length(int size, const Length& min, const Length& max, std::optional<int> container) {
    if (!max.is_auto() && (max.unit != Length::Unit::Percent || container))
        size = std::min(size, resolve_length(max, container, size));
    if (!min.is_auto() && (min.unit != Length::Unit::Percent || container))
        size = std::max(size, resolve_length(min, container, size));
    return std::max(0, size);
}

namespace {

// Start is 0.0, so unknown values fall back to start alignment.
double align_factor(Align a) { return a == Align::Center ? 0.5 : a == Align::End ? 1.0 : 0.0; }

// Per flowing box: `main` is the size along the layout's axis, `cross` across it, and `weight` the
// fr value of a flexible box.
struct Flow {
    size_t index;
    int main = 0, cross = 0;
    bool flexible = false;
    double weight = 0;
};

// Shares `room` among the flexible boxes by weight, holding each within its
// limits; a box held at a limit leaves the rest to the others.
void share_fr(std::vector<Flow>& flow, int room, const std::function<int(const Flow&, int)>& clamp) {
    std::vector<Flow*> open;
    for (auto& f : flow)
        if (f.flexible) open.push_back(&f);
    room = std::max(0, room);
    // Each round either fixes at least one box at a limit or stops, so there are at most one more
    // rounds than boxes.
    for (size_t round = 0; round <= open.size() && !open.empty(); ++round) {
        double total = 0;
        for (auto* f : open) total += f->weight;
        if (total <= 0) break;
        bool held = false;
        for (auto it = open.begin(); it != open.end();) {
            // Both the floor and ceiling of the share are clamped. If neither moves, the box is
            // within its limits and stays open. Otherwise it is held at the clamped value, and
            // that value is taken off the room.
            double share = room * (*it)->weight / total;
            int lo = static_cast<int>(std::floor(share)), hi = static_cast<int>(std::ceil(share));
            int at = clamp(**it, lo);
            if (at <= lo) {
                at = clamp(**it, hi);
                if (at >= hi) {
                    ++it;
                    continue;
                }
            }
            (*it)->main = at;
            room = std::max(0, room - at);
            it = open.erase(it);
            held = true;
        }
        // No box hit a limit this round, so the remaining boxes can split what is left freely.
        if (!held) break;
    }
    double total = 0;
    for (auto* f : open) total += f->weight;
    // Cumulative rounding: the shares add up to the room exactly.
    double acc = 0;
    int placed = 0;
    // With room 10 and three equal weights, the running edges are 3.33, 6.67 and 10. These round
    // to 3, 7 and 10, giving sizes 3, 4 and 3.
    for (auto* f : open) {
        acc += total > 0 ? room * f->weight / total : 0;
        int edge = static_cast<int>(std::lround(acc));
        f->main = std::max(0, edge - placed);
        placed = edge;
    }
}

}  // namespace

LayoutResult layout_boxes(const LayoutArea& area, std::span<const BoxItem> items, const Measure& measure) {
    LayoutResult out;
    out.boxes.resize(items.size());
    const bool vertical = area.axis == Axis::Vertical;
    // A negative area size counts as 0. A missing height means fr and percent heights fall back to
    // measured content.
    const int W = std::max(0, area.width);
    const std::optional<int> H = area.height ? std::optional<int>(std::max(0, *area.height)) : std::nullopt;

    // The width of a box that spans the area's width (a docked box, or any
    // box of a column): fr fills, auto is the content's width but no more
    // than there is.
    auto spanning_width = [&](size_t i) {
        const BoxItem& it = items[i];
        int room = std::max(0, W - it.margin.horizontal());
        int w;
        // Auto is the measured width, cut to the area's width less margins; percent resolves
        // against the whole area width W.
        if (it.width.unit == Length::Unit::Auto) w = std::min(room, measure.width(i));
        else if (it.width.unit == Length::Unit::Fr) w = room;
        else w = resolve_length(it.width, W, room);
        return clamp_length(w, it.min_width, it.max_width, W);
    };
    // A height that does not take a share of the room.
    auto plain_height = [&](size_t i, int w) {
        const BoxItem& it = items[i];
        int h;
        // Fr heights, and percent heights without a known H, use the content's height at width w.
        if (it.height.unit == Length::Unit::Cells || (it.height.unit == Length::Unit::Percent && H))
            h = resolve_length(it.height, H, 0);
        else h = measure.height(i, w);
        return clamp_length(h, it.min_height, it.max_height, H);
    };
    auto cross_x = [&](const BoxItem& it, int w) {
        int free = W - w - it.margin.horizontal();
        // A box wider than the room sits at its left margin whatever the alignment.
        return it.margin.left + (free > 0 ? static_cast<int>(free * align_factor(area.align_x)) : 0);
    };

    // Docked boxes first.
    int top_used = 0, bottom_used = 0;
    std::vector<size_t> bottoms;
    std::vector<Flow> flow;
    for (size_t i = 0; i < items.size(); ++i) {
        const BoxItem& it = items[i];
        if (it.dock == Dock::None) {
            flow.push_back({i});
            continue;
        }
        int w = spanning_width(i);
        int h = plain_height(i, w);
        out.boxes[i] = {cross_x(it, w), 0, w, h};
        if (it.dock == Dock::Top) {
            // Top-docked boxes stack in item order; their margins add rather than collapse, and
            // the bottom margin is counted in top_used.
            out.boxes[i].y = top_used + it.margin.top;
            top_used = out.boxes[i].y + h + it.margin.bottom;
        } else {
            // Only the bottom rows are reserved here; their y waits until the layout's height is
            // known.
            bottom_used += it.margin.bottom + h + it.margin.top;
            bottoms.push_back(i);
        }
        out.width = std::max(out.width, w + it.margin.horizontal());
    }

    // Margins between flowing boxes collapse to the larger one.
    auto lead = [&](const BoxItem& it) { return vertical ? it.margin.top : it.margin.left; };
    auto trail = [&](const BoxItem& it) { return vertical ? it.margin.bottom : it.margin.right; };
    int gaps = 0;
    for (size_t k = 0; k < flow.size(); ++k) {
        const BoxItem& it = items[flow[k].index];
        // Margins of 2 below one box and 1 above the next give a gap of 2. The first box's leading
        // margin and the last box's trailing margin count in full.
        gaps += k == 0 ? lead(it) : std::max(lead(it), trail(items[flow[k - 1].index]));
        if (k + 1 == flow.size()) gaps += trail(it);
    }
    // Vertically the room is known only with a height, minus the docked rows. Horizontally docked
    // boxes take rows, not columns, so the room is the full width.
    std::optional<int> room;  // along the axis
    if (vertical) {
        if (H) room = std::max(0, *H - top_used - bottom_used);
    } else {
        room = W;
    }

    // Sizes along the axis; across it for rows.
    int fixed = 0;
    for (auto& f : flow) {
        const BoxItem& it = items[f.index];
        if (vertical) {
            f.cross = spanning_width(f.index);
            // Without a known room, an fr height is not shared and falls back to the measured
            // content height.
            if (it.height.unit == Length::Unit::Fr && room) {
                f.flexible = true;
                f.weight = it.height.value;
            } else {
                f.main = plain_height(f.index, f.cross);
            }
        } else {
            if (it.width.unit == Length::Unit::Fr) {
                f.flexible = true;
                f.weight = it.width.value;
            } else {
                // Percent widths resolve against W; a fixed box is clamped to its own limits
                // before the fr share is worked out.
                int w = it.width.unit == Length::Unit::Auto ? measure.width(f.index) : resolve_length(it.width, W, 0);
                f.main = clamp_length(w, it.min_width, it.max_width, W);
            }
        }
        if (!f.flexible) fixed += f.main;
    }
    if (room) {
        // The fr boxes share what fixed boxes and collapsed margins leave; a negative remainder
        // becomes 0 inside share_fr.
        share_fr(flow, *room - fixed - gaps, [&](const Flow& f, int size) {
            const BoxItem& it = items[f.index];
            return vertical ? clamp_length(size, it.min_height, it.max_height, H)
                            : clamp_length(size, it.min_width, it.max_width, W);
        });
    }
    if (!vertical) {
        for (auto& f : flow) {
            const BoxItem& it = items[f.index];
            int h;
            // An fr height fills the band between the docked rows, less the box's own vertical
            // margins.
            if (it.height.unit == Length::Unit::Fr && H) h = std::max(0, *H - top_used - bottom_used - it.margin.vertical());
            else if (it.height.unit == Length::Unit::Percent && H) h = resolve_length(it.height, H, 0);
            else if (it.height.unit == Length::Unit::Cells) h = resolve_length(it.height, H, 0);
            else h = measure.height(f.index, f.main);
            f.cross = clamp_length(h, it.min_height, it.max_height, H);
        }
    }

    int total = gaps;
    for (auto& f : flow) total += f.main;
    int pos = 0;
    // Leftover room is spread by alignment: room 20, total 14 and Center give an offset of 3.
    // Overflowing content starts at 0.
    if (room && total < *room) pos = static_cast<int>((*room - total) * align_factor(vertical ? area.align_y : area.align_x));
    if (vertical) pos += top_used;
    int cross_extent = 0;
    for (size_t k = 0; k < flow.size(); ++k) {
        Flow& f = flow[k];
        const BoxItem& it = items[f.index];
        // The same collapsed margins as in gaps, so positions match the total used for alignment.
        pos += k == 0 ? lead(it) : std::max(lead(it), trail(items[flow[k - 1].index]));
        Rect& r = out.boxes[f.index];
        if (vertical) {
            r = {cross_x(it, f.cross), pos, f.cross, f.main};
            cross_extent = std::max(cross_extent, f.cross + it.margin.horizontal());
        } else {
            int y = top_used + it.margin.top;
            if (H) {
                // Each box in a row is aligned on its own within the band between the docked rows.
                int free = *H - top_used - bottom_used - f.cross - it.margin.vertical();
                if (free > 0) y += static_cast<int>(free * align_factor(area.align_y));
            }
            r = {pos, y, f.main, f.cross};
            cross_extent = std::max(cross_extent, f.cross + it.margin.vertical());
        }
        pos += f.main;
    }

    if (vertical) {
        out.width = std::max(out.width, cross_extent);
        out.height = top_used + total + bottom_used;
    } else {
        // Rows whose boxes overflow report the needed width, which can exceed the area's width.
        out.width = std::max(out.width, total);
        out.height = top_used + cross_extent + bottom_used;
    }
    // Bottom-docked boxes, the first at the very bottom.
    int bottom = H ? *H : out.height;
    for (size_t i : bottoms) {
        const BoxItem& it = items[i];
        Rect& r = out.boxes[i];
        r.y = bottom - it.margin.bottom - r.height;
        bottom = r.y - it.margin.top;
    }
    return out;
}

}  // namespace vxdiag::termui
