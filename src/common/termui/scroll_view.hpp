#pragma once
// A box whose children scroll vertically: an offset over their full height,
// a one-cell bar on the right (style scrollbar_size 0 hides it), the wheel
// (the application's lines per step), Page Up and Page Down from any
// focused widget inside, and anchoring: an anchored view follows new
// content at its end until the user scrolls up, and follows again once
// scrolled back to the end.
#include "common/termui/widgets.hpp"

namespace vxdiag::termui {

class ScrollView : public Widget {
    TERMUI_WIDGET_TYPE(ScrollView, Widget)

public:
    // Posted (and bubbling) whenever the offset moves up.
    struct ScrolledUp : Message {
        explicit ScrolledUp(int o) : offset(o) {}
        int offset;
    };

    explicit ScrollView(Props props = {});

    // From the last frame.
    int scroll_offset() const { return offset_; }
    int max_scroll() const { return std::max(0, virtual_height_ - viewport_height_); }
    int viewport_height() const { return viewport_height_; }
    int virtual_height() const { return virtual_height_; }

    void scroll_to(int y);
    void scroll_by(int lines);
    void scroll_home() { scroll_to(0); }
    // Also follows new content again when anchored.
    void scroll_end();
    void page_up() { scroll_by(-std::max(1, viewport_height_)); }
    void page_down() { scroll_by(std::max(1, viewport_height_)); }
    // Scrolls as little as needed to show `w` (a descendant), or puts it at
    // the top; done at the next layout, when its place is known.
    void scroll_to_widget(Widget* w, bool top = false);

    void anchor(bool on = true);
    // Anchored and following (the user has not scrolled away).
    bool is_following() const { return anchored_ && !released_; }

protected:
    void default_styles(StyleSheet& sheet) const override;
    void arrange_children(const Rect& content, const Rect& clip) override;
    int content_height(int width) override;
    void paint_over(Screen& screen) override;

private:
    int gutter() const;
    void set_offset(int y);

    int offset_ = 0;
    int viewport_height_ = 0, virtual_height_ = 0;
    bool anchored_ = false, released_ = false;
    std::optional<int> pending_offset_;
    Ref<Widget> pending_widget_;
    bool pending_top_ = false;
    Rect viewport_;
};

}  // namespace vxdiag::termui
