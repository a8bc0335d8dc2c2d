/*
 * A Static whose lines come from a builder called with the active theme's colours, rebuilt on
 * mount and again at render time whenever the application's theme generation differs from the one
 * recorded at the last build.
 */
#include "handler/agent/tui/widgets/themed_text.hpp"

#include "handler/agent/tui/app_themes.hpp"

namespace vxdiag::agent {

ThemedText::ThemedText(Builder builder, Props props) : termui::Static(std::string{}, std::move(props)), builder_(std::move(builder)) {}

std::vector<termui::Line> ThemedText::build(const ThemeColors& colors, bool ansi) {
    return builder_ ? builder_(colors, ansi) : std::vector<termui::Line>{};
}

void ThemedText::rebuild() {
    // Without an application the recorded generation is 0.
    generation_ = app() ? app()->theme_generation() : 0;
    update(build(get_theme_colors(*this), is_ansi_theme(app())));
}

void ThemedText::on_mount() {
    termui::Static::on_mount();
    rebuild();
}

void ThemedText::render(termui::Canvas& canvas) {
    // A theme switch: the same text in the new colours (its size stays).
    if (app() && app()->theme_generation() != generation_) rebuild();
    termui::Static::render(canvas);
}

}  // namespace vxdiag::agent
