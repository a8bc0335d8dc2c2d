/*
 * Converts colours between "#RRGGBB" text and RGB values, mixes them linearly in sRGB, and
 * lightens or darkens them by moving CIE L* in fixed steps through a Lab round trip.
 * theme_variables turns a Theme's ten base colours into a name-to-colour map. For each base colour
 * it adds three lighter and three darker shades, a muted blend over the background and a text
 * variant pushed away from the background's lightness, then fixed text, border, scrollbar and
 * selection entries. Application defaults and then the theme's own variables overwrite entries of
 * the same name. Palette and default colours pass through blend and shade unchanged or as the
 * nearer end.
 */
#include "common/termui/theme.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vxdiag::termui {

namespace {

// Gives the value of one hex digit in either case, or -1 so that parse_hex_color rejects the whole
// text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// sRGB <-> CIE L*a*b* (D65), for steps of even perceived lightness.
double to_linear(double v) {
    // Undoes the sRGB gamma: an 8-bit channel becomes linear 0..1, with the straight segment below
    // 0.04045.
    v /= 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
// Inverse of to_linear; the final clamp keeps the 0..255 result in range at both ends.
double from_linear(double v) {
    v = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return std::clamp(v * 255.0, 0.0, 255.0);
}
// The D65 white point normalises XYZ, so white maps to L* 100 with a* and b* at 0.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;
// lab_f is a cube root above the threshold and linear below it; lab_finv inverts it by comparing t
// cubed with the same threshold, so both switch at the same point.
double lab_f(double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; }
double lab_finv(double t) { return t * t * t > 216.0 / 24389.0 ? t * t * t : (116.0 * t - 16.0) * 27.0 / 24389.0; }

struct Lab {
    double l, a, b;
};

// Linearises the channels, applies the sRGB-to-XYZ matrix and then the L*a*b* formulas; white
// (255,255,255) gives Y 1, fy 1 and so L* 100.
Lab to_lab(const Color& c) {
    double r = to_linear(c.r), g = to_linear(c.g), b = to_linear(c.b);
    double x = 0.4124 * r + 0.3576 * g + 0.1805 * b;
    double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    double z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
    double fx = lab_f(x / kXn), fy = lab_f(y / kYn), fz = lab_f(z / kZn);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// Reverses to_lab; a result outside the sRGB range is cut per channel to 0..1 rather than scaled,
// and then rounded to the nearest 8-bit value.
Color from_lab(const Lab& lab) {
    double fy = (lab.l + 16.0) / 116.0, fx = fy + lab.a / 500.0, fz = fy - lab.b / 200.0;
    double x = kXn * lab_finv(fx), y = kYn * lab_finv(fy), z = kZn * lab_finv(fz);
    double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
    double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
    double b = 0.0557 * x - 0.2040 * y + 1.0570 * z;
    auto q = [](double v) { return static_cast<uint8_t>(std::lround(from_linear(std::clamp(v, 0.0, 1.0)))); };
    return Color::rgb(q(r), q(g), q(b));
}

bool is_rgb(const Color& c) { return c.kind == Color::Kind::Rgb; }

// One step of shade() in L* units.
constexpr double kStep = 6.0;

}  // namespace

// Accepts exactly seven characters with a leading '#' and six hex digits, for example "#1a2B3c"
// gives (26, 43, 60); any other length or digit gives nullopt.
std::optional<Color> parse_hex_color(std::string_view t) {
    if (t.size() != 7 || t[0] != '#') return std::nullopt;
    int v[6];
    for (int i = 0; i < 6; ++i)
        if ((v[i] = hex_digit(t[static_cast<size_t>(i) + 1])) < 0) return std::nullopt;
    return Color::rgb(static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
                      static_cast<uint8_t>(v[4] * 16 + v[5]));
}

// Palette and default colours give an empty string; each channel becomes two upper-case digits,
// high nibble first.
std::string hex_color(const Color& c) {
    if (!is_rgb(c)) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "#";
    for (uint8_t v : {c.r, c.g, c.b}) out += hex[v >> 4], out += hex[v & 15];
    return out;
}

// t is clamped to 0..1; with a non-RGB end, 0.5 and above picks b. Each channel is rounded, so
// mixing 0 with 200 at 0.3 gives 60.
Color blend(const Color& a, const Color& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    if (!is_rgb(a) || !is_rgb(b)) return t >= 0.5 ? b : a;
    auto mix = [t](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::lround(x + (y - x) * t)); };
    return Color::rgb(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}

// Zero steps or a non-RGB colour return the input untouched, avoiding a Lab round trip that could
// move a channel by rounding. Steps may be fractional; L* 30 with 2 steps becomes 42, clamped to
// 0..100.
Color shade(const Color& c, double steps) {
    if (!is_rgb(c) || steps == 0) return c;
    Lab lab = to_lab(c);
    lab.l = std::clamp(lab.l + steps * kStep, 0.0, 100.0);
    return from_lab(lab);
}

// Non-RGB colours report the midpoint 50.
double lightness(const Color& c) { return is_rgb(c) ? to_lab(c).l : 50.0; }

// Each byte is checked on its own with std::isalnum, so an empty name or any byte other than a
// letter, digit, '-', '_' or '.' throws.
void check_theme(const Theme& theme) {
    if (theme.name.empty()) throw std::invalid_argument("a theme needs a name");
    for (unsigned char ch : theme.name)
        if (!std::isalnum(ch) && ch != '-' && ch != '_' && ch != '.')
            throw std::invalid_argument("theme name \"" + theme.name +
                                        "\": only letters, digits, '-', '_' and '.' are allowed");
}

// Later writes win: derived entries first, then fixed ones, then app_defaults, then the theme's
// own variables.
std::map<std::string, Color> theme_variables(const Theme& t, const std::map<std::string, Color>& app_defaults) {
    std::map<std::string, Color> v;
    const std::pair<const char*, Color> base[] = {
        {"primary", t.primary},       {"secondary", t.secondary}, {"accent", t.accent},   {"foreground", t.foreground},
        {"background", t.background}, {"surface", t.surface},     {"panel", t.panel},     {"warning", t.warning},
        {"error", t.error},           {"success", t.success},
    };
    // "Raised" is towards the foreground: lighter on a dark theme.
    const double raise = t.dark ? 1.0 : -1.0;
    for (const auto& [name, c] : base) {
        std::string n = name;
        v[n] = c;
        for (int i = 1; i <= 3; ++i) {
            // Each shade is taken from the base colour rather than chained, so "-lighten-2" is 12
            // L* units above it.
            v[n + "-lighten-" + std::to_string(i)] = shade(c, i);
            v[n + "-darken-" + std::to_string(i)] = shade(c, -i);
        }
        // Muted is 30% of the way from the background towards c.
        v[n + "-muted"] = blend(t.background, c, 0.3);
        // Text in colour c keeps its hue but is moved far enough from the
        // background's lightness to be read.
        Color text = c;
        // On a dark theme, L* 50 moves by (65 - 50) / 6 = 2.5 steps to 65; on a light theme, L* 70
        // moves by -5 steps to 40. Colours already past the limit are kept.
        if (is_rgb(c)) {
            double l = lightness(c);
            if (t.dark && l < 65) text = shade(c, (65 - l) / kStep);
            else if (!t.dark && l > 40) text = shade(c, (40 - l) / kStep);
        }
        v["text-" + n] = text;
    }
    v["text"] = t.foreground;
    // Muted text sits 60% of the way from background to foreground, disabled text 38%.
    v["text-muted"] = blend(t.background, t.foreground, 0.6);
    v["text-disabled"] = blend(t.background, t.foreground, 0.38);
    v["border"] = t.primary;
    // raise moves each of these towards the foreground, one, two or three L* steps.
    v["border-blurred"] = shade(t.surface, raise);
    v["scrollbar"] = shade(t.panel, 2 * raise);
    v["scrollbar-hover"] = shade(t.panel, 3 * raise);
    v["scrollbar-background"] = blend(t.background, t.panel, 0.5);
    v["selection-background"] = blend(t.background, t.primary, 0.45);
    for (const auto& [k, c] : app_defaults) v[k] = c;
    for (const auto& [k, c] : t.variables) v[k] = c;
    return v;
}

Theme default_dark_theme() {
    Theme t;
    t.name = "default-dark";
    t.label = "Default Dark";
    t.dark = true;
    t.primary = Color::rgb(0x5A, 0x9B, 0xF0);
    t.secondary = Color::rgb(0xA5, 0x7A, 0xE0);
    t.accent = Color::rgb(0xE0, 0xA0, 0x50);
    t.foreground = Color::rgb(0xDA, 0xDD, 0xE6);
    t.background = Color::rgb(0x15, 0x17, 0x1E);
    t.surface = Color::rgb(0x1E, 0x21, 0x2B);
    t.panel = Color::rgb(0x2A, 0x2F, 0x3D);
    t.warning = Color::rgb(0xE8, 0xA3, 0x3D);
    t.error = Color::rgb(0xE5, 0x56, 0x6A);
    t.success = Color::rgb(0x57, 0xB9, 0x7A);
    return t;
}

Theme default_light_theme() {
    Theme t;
    t.name = "default-light";
    t.label = "Default Light";
    t.dark = false;
    t.primary = Color::rgb(0x2F, 0x6B, 0xC2);
    t.secondary = Color::rgb(0x7A, 0x4F, 0xC0);
    t.accent = Color::rgb(0xB3, 0x6B, 0x00);
    t.foreground = Color::rgb(0x20, 0x23, 0x2B);
    t.background = Color::rgb(0xF6, 0xF7, 0xF9);
    t.surface = Color::rgb(0xEC, 0xEE, 0xF2);
    t.panel = Color::rgb(0xDC, 0xE0, 0xE8);
    t.warning = Color::rgb(0xB7, 0x79, 0x1F);
    t.error = Color::rgb(0xC2, 0x33, 0x4B);
    t.success = Color::rgb(0x2E, 0x8B, 0x57);
    return t;
}

// Every colour here is an indexed palette colour or left at Color's default, so blend and shade
// leave them as they are. The explicit variables replace derived values that would otherwise
// collapse: text-disabled, a 0.38 blend, would come out as the background itself.
Theme ansi_theme() {
    Theme t;
    t.name = "ansi";
    t.label = "Terminal (ANSI)";
    t.dark = false;
    t.primary = Color::indexed(4);
    t.secondary = Color::indexed(5);
    t.accent = Color::indexed(6);
    t.warning = Color::indexed(3);
    t.error = Color::indexed(1);
    t.success = Color::indexed(2);
    // The terminal's own colours: nothing to mix, so the derived shades are
    // the colours themselves and muted text is the palette's grey.
    t.panel = Color::indexed(8);
    t.variables["text-muted"] = Color::indexed(8);
    t.variables["text-disabled"] = Color::indexed(8);
    t.variables["scrollbar"] = Color::indexed(7);
    t.variables["scrollbar-hover"] = Color::indexed(15);
    t.variables["selection-background"] = Color::indexed(4);
    return t;
}

// Builds fresh copies on every call.
std::vector<Theme> builtin_themes() { return {default_dark_theme(), default_light_theme(), ansi_theme()}; }

}  // namespace vxdiag::termui
