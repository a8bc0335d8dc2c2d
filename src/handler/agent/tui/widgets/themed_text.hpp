#pragma once
// Text of the application's widgets whose colours come from the active theme
// (`get_theme_colors`): the lines are built from the theme's colours when the
// widget is mounted and built again whenever the theme changes, so a theme
// switch restyles them at the next frame.
#include <functional>
#include <vector>

#include "common/termui/widgets.hpp"
#include "handler/agent/tui/themes.hpp"

namespace vxdiag::agent {

class ThemedText : public termui::Static {
    TERMUI_WIDGET_TYPE(ThemedText, Static)

public:
    // `ansi`: the active theme is the toolkit's plain-ANSI one.
    using Builder = std::function<std::vector<termui::Line>(const ThemeColors& colors, bool ansi)>;

    explicit ThemedText(Builder builder = {}, Props props = {});

    // Builds the lines now from the colours of the widget's application (or
    // of the running one).
    void rebuild();

protected:
    // The lines for these colours; the builder's unless overridden.
    virtual std::vector<termui::Line> build(const ThemeColors& colors, bool ansi);
    void on_mount() override;
    void render(termui::Canvas& canvas) override;

private:
    Builder builder_;
    uint64_t generation_ = 0;
};

}  // namespace vxdiag::agent
