#pragma once
// Themes: ten base colours and a dark flag, from which our colour maths
// derives the style variables widgets use by name ("primary",
// "surface-darken-1", "text-muted", "error-muted", ...). A theme is data;
// widget code names variables, never colours.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/style.hpp"

namespace vxdiag::termui {

// "#RRGGBB" (either case) to a colour; none for anything else.
std::optional<Color> parse_hex_color(std::string_view text);
// "#RRGGBB" (upper case) of an RGB colour; empty for palette and default colours.
std::string hex_color(const Color& c);

// `a` mixed with `b` by `t` (0: all `a`, 1: all `b`). Only RGB colours mix;
// with a palette or default colour the nearer end is taken.
Color blend(const Color& a, const Color& b, double t);
// Lighter (positive `steps`) or darker, in even steps of perceived lightness
// (CIE L*); palette and default colours are left as they are.
Color shade(const Color& c, double steps);
// Perceived lightness, 0 (black) to 100 (white); 50 for palette and default colours.
double lightness(const Color& c);

struct Theme {
    std::string name;   // letters, digits, '-', '_' and '.'
    std::string label;  // shown to users; the name when empty
    bool dark = true;
    Color primary, secondary, accent, foreground, background, surface, panel, warning, error, success;
    // Further variables of this theme; they win over derived ones and over
    // the application's defaults.
    std::map<std::string, Color> variables;
};

// The toolkit's own themes: "default-dark", "default-light" and "ansi" (the
// sixteen terminal colours and the terminal's own foreground and background).
Theme default_dark_theme();
Theme default_light_theme();
Theme ansi_theme();
std::vector<Theme> builtin_themes();

// Every variable of `theme` by name (without the "$"): for each base colour
// c its value and "c-lighten-1".."c-lighten-3", "c-darken-1".."c-darken-3",
// "c-muted" (c faint over the background) and "text-c" (c readable as text
// on the background); "text", "text-muted", "text-disabled", "border",
// "border-blurred", "scrollbar", "scrollbar-hover", "scrollbar-background"
// and "selection-background". `app_defaults` come next and the theme's own
// variables last.
std::map<std::string, Color> theme_variables(const Theme& theme, const std::map<std::string, Color>& app_defaults = {});

// Throws std::invalid_argument when `theme` cannot be registered (a name
// that is empty or has other characters than letters, digits, '-', '_', '.').
void check_theme(const Theme& theme);

}  // namespace vxdiag::termui
