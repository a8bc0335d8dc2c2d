/*
 * Scrolls its children vertically in a viewport that leaves a gutter for the scrollbar. Scroll
 * requests only record a pending offset or target widget and ask for a refresh; arrange_children
 * applies them at the next layout, clamps the offset, follows the end while anchored and not
 * released, and brings a requested widget into view. paint_over then draws the bar in the gutter.
 * The key and wheel handlers set up in the constructor feed the same methods.
 */
#include "common/termui/scroll_view.hpp"

#include <algorithm>

#include "common/termui/app.hpp"

namespace vxdiag::termui {

ScrollView::ScrollView(Props props) : Widget(std::move(props)) {
    bind("pageup", [this] { page_up(); }, {.description = "Page up", .show = false});
    bind("pagedown", [this] { page_down(); }, {.description = "Page down", .show = false});
    // The arrows and Home/End scroll only a view that has the focus itself:
    // inside it they belong to the focused widget.
    auto own = [this](auto fn) {
        // Returns false, leaving the key unhandled, when the view lacks the focus, and true after
        // acting.
        return [this, fn] {
            if (!has_focus()) return false;
            fn();
            return true;
        };
    };
    bind("up", own([this] { scroll_by(-1); }), {.show = false});
    bind("down", own([this] { scroll_by(1); }), {.show = false});
    bind("home", own([this] { scroll_home(); }), {.show = false});
    bind("end", own([this] { scroll_end(); }), {.show = false});
    on<MouseScroll>([this](MouseScroll& m) {
        // Counting the pending offset makes several wheel steps before one layout add up.
        const int from = pending_offset_.value_or(offset_);
        // At its end the view lets the wheel go on to an outer one.
        if ((m.lines < 0 && from > 0) || (m.lines > 0 && from < max_scroll())) {
            scroll_by(m.lines);
            m.stop();
        }
    });
}

void ScrollView::default_styles(StyleSheet& sheet) const {
    Widget::default_styles(sheet);
    sheet.add_default("ScrollView", StyleRules().height(fr(1)));
}

int ScrollView::gutter() const { return style().box.scrollbar_size; }

void ScrollView::set_offset(int y) {
    // Only the lower bound is applied here; the upper one waits for layout. A new offset also
    // cancels a pending scroll to a widget.
    const int from = pending_offset_.value_or(offset_);
    y = std::max(0, y);
    pending_offset_ = y;
    pending_widget_ = {};
    // Before the next layout the end is the last frame's end: a user who
    // scrolls up leaves it; one who scrolls to it follows again.
    if (anchored_) released_ = y < max_scroll();
    // ScrolledUp is posted only when the offset goes below the pending or current one.
    if (y < from) post<ScrolledUp>(y);
    refresh();
}

void ScrollView::scroll_to(int y) { set_offset(y); }

void ScrollView::scroll_by(int lines) { set_offset(pending_offset_.value_or(offset_) + lines); }

void ScrollView::scroll_end() {
    // Takes the later of the end and a pending offset past it; set_offset may mark an anchored
    // view released, so the flag is cleared afterwards to follow again.
    set_offset(std::max(max_scroll(), pending_offset_.value_or(offset_)));
    released_ = false;
}

void ScrollView::scroll_to_widget(Widget* w, bool top) {
    pending_widget_ = w;
    pending_top_ = top;
    refresh();
}

void ScrollView::anchor(bool on) {
    anchored_ = on;
    released_ = false;
    refresh();
}

int ScrollView::content_height(int width) {
    // The children's height at the width left after the gutter, with no height limit.
    return children().empty() ? 0 : children_extent(std::max(0, width - gutter()), std::nullopt);
}

void ScrollView::arrange_children(const Rect& content, const Rect& clip) {
    viewport_ = {content.x, content.y, std::max(0, content.width - gutter()), content.height};
    const Rect inner = clip.intersect(viewport_);
    virtual_height_ = children_extent(viewport_.width, viewport_.height);
    viewport_height_ = viewport_.height;
    // A pending offset wins over the current one, following forces the end, and the result is
    // clamped: a pending 50 with max_scroll() 30 becomes 30.
    int target = pending_offset_.value_or(offset_);
    pending_offset_.reset();
    if (is_following()) target = max_scroll();
    offset_ = std::clamp(target, 0, max_scroll());
    place_children(viewport_, inner, offset_);
    if (Widget* w = pending_widget_.get()) {
        pending_widget_ = {};
        if (auto span = span_of(w)) {
            const int* top = &span->first;
            const int h = span->second;
            // The view scrolls to the widget's top when asked or when it starts above; when it
            // ends below, just far enough to show its bottom but never past its top. Example: top
            // 40, height 5, offset 10, view 20 gives want = min(40, 25) = 25.
            int want = offset_;
            if (pending_top_ || *top < offset_) want = *top;
            else if (*top + h > offset_ + viewport_height_) want = std::min(*top, *top + h - viewport_height_);
            want = std::clamp(want, 0, max_scroll());
            if (want != offset_) {
                if (want < offset_) post<ScrolledUp>(want);
                offset_ = want;
                if (anchored_) released_ = offset_ < max_scroll();
                // Placed again because the children were placed at the old offset.
                place_children(viewport_, inner, offset_);
            }
        }
    }
}

void ScrollView::paint_over(Screen& screen) {
    if (!gutter() || viewport_.height <= 0) return;
    App* a = app();
    auto var = [a](const char* name) { return a ? a->variable(name).value_or(Color{}) : Color{}; };
    const Color track = var("scrollbar-background"), thumb = var("scrollbar");
    const int x = viewport_.right();
    const int h = viewport_.height;
    int size = h, pos = 0;
    if (virtual_height_ > h && virtual_height_ > 0) {
        // The thumb is h * h / content height long (at least 1), and its position scales the
        // offset over max_scroll() with rounding: h 10 and content 40 give size 2, and offset 15
        // of 30 gives (120 + 15) / 30 = 4.
        size = std::max(1, h * h / virtual_height_);
        pos = max_scroll() > 0 ? (offset_ * (h - size) + max_scroll() / 2) / max_scroll() : 0;
    }
    const Rect shown = visible_region();
    for (int y = 0; y < h; ++y) {
        const int sy = viewport_.y + y;
        // Rows outside the visible region are left as they are.
        if (!shown.contains(x, sy)) continue;
        Cell c;
        // Content that fits shows the whole column as track.
        c.style.bg = virtual_height_ > h && y >= pos && y < pos + size ? thumb : track;
        screen.set_cell(x, sy, c);
    }
}

}  // namespace vxdiag::termui
