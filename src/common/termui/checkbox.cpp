/*
 * Implements the check box widget. The constructor makes it focusable and sends Space, Enter and a
 * left click to toggle, which goes through set_value. set_value and set_label only refresh when
 * the value really changes, and only set_value posts Changed. render draws the bracketed mark and
 * then the label, cut to fit the width that is left.
 */
#include "common/termui/checkbox.hpp"

#include <algorithm>

namespace vxdiag::termui {

Checkbox::Checkbox(std::string label, bool value, Props props)
    : Widget(std::move(props)), label_(std::move(label)), value_(value) {
    set_can_focus(true);
    bind("space,enter", [this] { toggle(); }, {.description = "Toggle", .show = false});
    on<Click>([this](Click& c) {
        // Only button 1 toggles; other buttons return without stopping the click, so it passes on.
        if (c.button != 1) return;
        toggle();
        c.stop();
    });
}

void Checkbox::default_styles(StyleSheet& sheet) const {
    Widget::default_styles(sheet);
    sheet.add_default("Checkbox", StyleRules().height(kAuto));
    sheet.add_default("Checkbox:focus", StyleRules().background("$primary-muted").bold());
}

void Checkbox::set_value(bool value) {
    if (value == value_) return;
    value_ = value;
    refresh();
    post<Changed>(value_);
}

void Checkbox::set_label(std::string label) {
    if (label == label_) return;
    label_ = std::move(label);
    refresh(true);
}

// The four cells are "[", the mark, "]" and a space, drawn before the label.
int Checkbox::content_width() { return 4 + static_cast<int>(cell_width(label_)); }

void Checkbox::render(Canvas& canvas) {
    Style mark;
    mark.fg = canvas.color("success");
    mark.attrs = kBold;
    int x = canvas.put(0, 0, "[");
    x = canvas.put(x, 0, value_ ? "X" : " ", mark);
    x = canvas.put(x, 0, "] ");
    // The label is text, never markup.
    canvas.put(x, 0, truncate(Line{Span{label_, {}}}, static_cast<size_t>(std::max(0, canvas.width() - x))));
}

}  // namespace vxdiag::termui
