#pragma once
// The plain widgets everything else is built from: containers that lay out
// their children in a column, a row or an append-optimised stream, and
// static text.
#include <string>
#include <vector>

#include "common/termui/widget.hpp"

namespace vxdiag::termui {

// A box for children; its layout comes from the style (a column unless set).
class Container : public Widget {
    TERMUI_WIDGET_TYPE(Container, Widget)
    using Widget::Widget;
};

class Vertical : public Container {
    TERMUI_WIDGET_TYPE(Vertical, Container)
    using Container::Container;
};

// Children side by side.
class Horizontal : public Container {
    TERMUI_WIDGET_TYPE(Horizontal, Container)
    using Container::Container;

protected:
    void default_styles(StyleSheet& sheet) const override;
};

// Children in a column whose placement is kept between frames, so adding a
// child at the end costs the same however many there are; only the children
// that show are laid out and drawn.
class Stream : public Container {
    TERMUI_WIDGET_TYPE(Stream, Container)
    using Container::Container;

protected:
    void default_styles(StyleSheet& sheet) const override;
};

// Text: wrapped to the width (or, without wrapping, each line cut with an
// ellipsis), aligned by the style. Plain text is shown as it is: nothing in
// it is markup. The mouse selects its text (the lines joined by line feeds,
// a wrapped line as the one line it is).
class Static : public Widget {
    TERMUI_WIDGET_TYPE(Static, Widget)

public:
    explicit Static(std::string text = {}, Props props = {});
    explicit Static(std::vector<Line> lines, Props props = {});
    void update(std::string text);
    void update(std::vector<Line> lines);
    const std::vector<Line>& lines() const { return lines_; }
    std::string text() const;
    void set_wrap(bool wrap);
    // Whether the mouse may select the text (it may unless turned off).
    void set_selectable(bool selectable) { selectable_ = selectable; }
    std::string selectable_text() const override { return text(); }

protected:
    void render(Canvas& canvas) override;
    int content_width() override;
    int content_height(int width) override;
    bool allows_selection() const override { return selectable_; }
    std::optional<TextSpot> selection_spot(int x, int y) override;

private:
    const std::vector<Line>& laid_out(int width);
    // The rows at `width` mapped to the bytes of text() they show.
    const std::vector<RowMap>& row_maps(int width);
    int row_shift(int width, int row_width) const;
    std::vector<Line> lines_;
    bool wrap_ = true, selectable_ = true;
    int cache_width_ = -1, map_width_ = -1;
    std::vector<Line> cache_;
    std::vector<RowMap> map_;
};

}  // namespace vxdiag::termui
