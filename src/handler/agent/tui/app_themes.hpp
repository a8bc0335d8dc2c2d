#pragma once
// The application's side of the themes: the registry's themes registered with
// the terminal toolkit, the application's own style variables per theme, and
// the toolkit application as the `ThemeHost` that `get_theme_colors` follows.
//
//   ThemedApp app(options);          // every theme registered, `options.theme` applied
//   get_theme_colors(*widget);       // the colours of the widget's application
//
// Custom registry entries become toolkit themes with their own ten base
// colours, their dark flag and the variable "footer-key-foreground" (their
// primary colour); the other entries name the toolkit's themes: the three
// told by role are the toolkit's own, the seventeen named ones are registered
// from `toolkit_theme_table()`.
#include <optional>
#include <string>
#include <string_view>

#include "common/termui/app.hpp"
#include "common/termui/theme.hpp"
#include "handler/agent/tui/themes.hpp"

namespace vxdiag::agent {

// What get_theme_colors needs of a toolkit application: its active theme's
// name, dark flag and base colours as "#RRGGBB" (palette colours, as of the
// plain-ANSI theme, count as missing).
class AppThemeHost : public ThemeHost {
public:
    explicit AppThemeHost(const termui::App& app) : app_(app) {}
    std::string theme_name() const override;
    bool theme_dark() const override;
    std::optional<std::string> theme_property(std::string_view name) const override;

private:
    const termui::App& app_;
};

// The toolkit theme of one of its named themes, and of a custom entry.
termui::Theme toolkit_theme(const ToolkitThemeColors& colors);
termui::Theme custom_theme(const std::string& name, const ThemeEntry& entry);

// Registers the seventeen named toolkit themes, then every custom entry of
// `registry` under its name. An entry the toolkit refuses (a name it cannot
// take) is logged ("Failed to register theme '%s'; skipping") and skipped.
void register_app_themes(termui::App& app, const ThemeRegistry& registry);

// The application's own style variables ($mode-bash, $mode-command, $skill,
// $skill-hover, $tool, $tool-hover) for the active theme of `host`.
termui::Variables get_theme_variable_defaults(const ThemeHost& host);

// A toolkit application whose themes are the registry's and whose colours
// `get_theme_colors` follows: the registry's themes are registered, the
// application's variables supplied per theme, and while it exists it is the
// running application of `get_theme_colors()`.
class ThemedApp : public termui::App {
public:
    // `options.theme` may name any registry theme; an unknown one leaves the
    // toolkit's default.
    explicit ThemedApp(termui::AppOptions options = {});
    ~ThemedApp() override;

    const ThemeHost& theme_host() const { return host_; }
    // Registers the registry's themes again (after reload_registry).
    void register_themes();

protected:
    termui::Variables theme_variable_defaults(const termui::Theme& theme) const override;

private:
    AppThemeHost host_{*this};
};

// The colours of the active theme of the application `widget` is mounted in;
// of the running application when it is not mounted.
ThemeColors get_theme_colors(const termui::Widget& widget);
ThemeColors get_theme_colors(const termui::App& app);
// Whether `app`'s active theme is the toolkit's plain-ANSI one (theme colours
// then give way to plain attributes and named colours).
bool is_ansi_theme(const termui::App* app);

// A "#RRGGBB" text as a toolkit colour (the terminal's default colour for
// anything else).
termui::Color hex(std::string_view color);

}  // namespace vxdiag::agent
