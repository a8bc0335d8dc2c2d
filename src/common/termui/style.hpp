#pragma once
// Colours, attributes and the per-cell style of the terminal UI toolkit.
#include <cstdint>
#include <string>

namespace vxdiag::termui {

struct Color {
    enum class Kind : uint8_t { Default, Indexed, Rgb };
    Kind kind = Kind::Default;
    uint8_t r = 0, g = 0, b = 0;  // Indexed keeps the palette index in r

    static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::Rgb, r, g, b}; }
    static constexpr Color indexed(uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
    bool is_default() const { return kind == Kind::Default; }
    friend bool operator==(const Color&, const Color&) = default;
};

enum Attr : uint16_t {
    kBold = 1,
    kDim = 2,
    kItalic = 4,
    kUnderline = 8,
    kBlink = 16,
    kReverse = 32,
    kStrike = 64,
};

struct Style {
    Color fg, bg;
    uint16_t attrs = 0;
    // Target of an OSC 8 hyperlink; empty for none. The renderer writes it as
    // printable ASCII only (anything else percent-encoded).
    std::string link;

    Style with_fg(Color c) const { Style s = *this; s.fg = c; return s; }
    Style with_bg(Color c) const { Style s = *this; s.bg = c; return s; }
    Style with_attrs(uint16_t a) const { Style s = *this; s.attrs |= a; return s; }
    Style with_link(std::string l) const { Style s = *this; s.link = std::move(l); return s; }
    friend bool operator==(const Style&, const Style&) = default;
};

}  // namespace vxdiag::termui
