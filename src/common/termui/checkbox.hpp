#pragma once
// A check box: a box that is on or off and a plain-text label beside it.
// Space, Enter and a click turn it over.
#include <string>

#include "common/termui/widget.hpp"

namespace vxdiag::termui {

class Checkbox : public Widget {
    TERMUI_WIDGET_TYPE(Checkbox, Widget)

public:
    // The value changed (by a key, a click or the program).
    struct Changed : Message {
        explicit Changed(bool v) : value(v) {}
        bool value;
    };

    explicit Checkbox(std::string label = {}, bool value = false, Props props = {});

    bool value() const { return value_; }
    void set_value(bool value);
    void toggle() { set_value(!value_); }
    const std::string& label() const { return label_; }
    void set_label(std::string label);

protected:
    void default_styles(StyleSheet& sheet) const override;
    void render(Canvas& canvas) override;
    int content_width() override;
    int content_height(int width) override { return (void)width, 1; }

private:
    std::string label_;
    bool value_;
};

}  // namespace vxdiag::termui
