/*
 * Builds the terminal byte stream for frames. Renderer::render walks a Screen's cells, compares
 * them with its copy of the last frame, and writes cursor moves (move_to), style changes
 * (write_style) and glyphs only where they differ. write_style keeps the pen so SGR and OSC 8
 * sequences go out only when the style changes, and color_sgr lowers a colour to the chosen depth,
 * mapping RGB to the nearest palette entry. pen_, cx_ and cy_ are the terminal's assumed state
 * within one frame and are reset as each frame starts; last_, source_, valid_ and the cursor
 * fields carry over between frames.
 */
#include "common/termui/renderer.hpp"

#include <cstdlib>
#include <cstring>

namespace vxdiag::termui {

// Encodes three bytes at a time into four base64 digits; one or two trailing bytes give two or
// three digits, padded with '=' to four. Example: for "ab" the loop never runs, v holds 'a' and
// 'b' in its top two bytes, and three digits and one '=' are written.
std::string osc52_clipboard(std::string_view text) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "\x1b]52;c;";
    // Four output characters for each started group of three input bytes, plus the closing BEL.
    out.reserve(out.size() + (text.size() + 2) / 3 * 4 + 1);
    size_t i = 0;
    // i + 2 < size keeps a whole group in range, so the loop stops with 0, 1 or 2 bytes left.
    for (; i + 2 < text.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                           static_cast<unsigned char>(text[i + 2]);
        out += digits[v >> 18], out += digits[(v >> 12) & 63], out += digits[(v >> 6) & 63], out += digits[v & 63];
    }
    if (i < text.size()) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
        out += digits[v >> 18], out += digits[(v >> 12) & 63];
        // With one byte left only two digits carry data, so the third place is padding too.
        out += i + 1 < text.size() ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    // BEL ends the OSC sequence.
    out += '\x07';
    return out;
}

namespace {

struct Rgb {
    int r, g, b;
};

// The usual 256-colour palette: the 16 ANSI colours, the 6x6x6 cube and the grey ramp.
Rgb palette(int i) {
    static const Rgb ansi[16] = {{0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                                 {0, 0, 238},     {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
                                 {127, 127, 127}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                 {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    // Indexes below 16 come from the table; 16 to 231 form the cube, where i - 16 = 36r + 6g + b
    // picks a level per channel (196 gives 180, so levels 5, 0, 0: {255, 0, 0}); from 232 the
    // greys rise from 8 in steps of 10, so 255 gives 238.
    if (i < 16) return ansi[i];
    if (i < 232) {
        static const int level[6] = {0, 95, 135, 175, 215, 255};
        i -= 16;
        return {level[i / 36], level[(i / 6) % 6], level[i % 6]};
    }
    int v = 8 + (i - 232) * 10;
    return {v, v, v};
}

// Linear search over indexes [from, to) by squared RGB distance; only a strictly smaller distance
// replaces the best, so ties keep the lower index, and best_d starting at -1 makes the first index
// always count.
int nearest(Rgb c, int from, int to) {
    int best = from;
    long best_d = -1;
    for (int i = from; i < to; ++i) {
        Rgb p = palette(i);
        long d = long(p.r - c.r) * (p.r - c.r) + long(p.g - c.g) * (p.g - c.g) + long(p.b - c.b) * (p.b - c.b);
        if (best_d < 0 || d < best_d) best = i, best_d = d;
    }
    return best;
}

// Writes digits least significant first into buf, then copies them out in reverse; the do-while
// makes zero write "0".
void append_int(std::string& out, int v) {
    char buf[16];
    int n = 0;
    do buf[n++] = char('0' + v % 10);
    while ((v /= 10) > 0);
    while (n > 0) out += buf[--n];
}

}  // namespace

ColorDepth detect_color_depth(const char* colorterm, const char* term, const char* no_color) {
    // NO_COLOR is checked first, so a non-empty one wins over any TERM or COLORTERM.
    if (no_color && *no_color) return ColorDepth::None;
    // Null values read as empty strings; the vt check needs a digit third, so "vt100" gives no
    // colour while "vte-256color" goes on to 256 colours.
    std::string ct = colorterm ? colorterm : "", t = term ? term : "";
    // No colour where no cursor moves, nor on the video terminals (vt100,
    // vt220) that have none.
    if (t.empty() || t == "dumb" || (t.size() > 2 && t.starts_with("vt") && t[2] >= '0' && t[2] <= '9'))
        return ColorDepth::None;
    // True colour is tested before 256 colours, so TERM=xterm-256color with COLORTERM=truecolor
    // gives TrueColor.
    if (ct == "truecolor" || ct == "24bit" || t.find("direct") != std::string::npos) return ColorDepth::TrueColor;
    if (t.find("256color") != std::string::npos) return ColorDepth::Ansi256;
    return ColorDepth::Ansi16;
}

// At true colour an RGB colour becomes a 38;2 or 48;2 triple; at lower depths it snaps to the
// nearest palette entry, searching 16 to 255 for 256 colours and 0 to 15 for 16. An indexed colour
// keeps its index (held in r) unless it is 16 or more at Ansi16, where it goes to the nearest of
// the first 16.
std::string color_sgr(const Color& c, bool fg, ColorDepth depth) {
    std::string out;
    if (c.is_default() || depth == ColorDepth::None) return out;
    int index = -1;
    if (c.kind == Color::Kind::Rgb) {
        if (depth == ColorDepth::TrueColor) {
            out = fg ? "38;2;" : "48;2;";
            append_int(out, c.r), out += ';', append_int(out, c.g), out += ';', append_int(out, c.b);
            return out;
        }
        index = nearest({c.r, c.g, c.b}, depth == ColorDepth::Ansi256 ? 16 : 0, depth == ColorDepth::Ansi256 ? 256 : 16);
    } else {
        index = c.r;
        if (depth == ColorDepth::Ansi16 && index >= 16) index = nearest(palette(index), 0, 16);
    }
    // Indexes 0 to 7 use 30-37 or 40-47, 8 to 15 the bright 90-97 or 100-107, higher ones the
    // 38;5;n or 48;5;n form; index 9 as foreground gives 91.
    if (index < 8) append_int(out, (fg ? 30 : 40) + index);
    else if (index < 16) append_int(out, (fg ? 90 : 100) + index - 8);
    else out = fg ? "38;5;" : "48;5;", append_int(out, index);
    return out;
}

// Each byte is encoded on its own, including every byte of a multi-byte UTF-8 character; a space
// (0x20) becomes %20.
std::string safe_link_target(std::string_view target) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : target) {
        if (c > 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void Renderer::set_depth(ColorDepth depth) {
    // Changing the depth drops the last frame, so every cell is rewritten with the new colour
    // codes.
    if (depth != depth_) valid_ = false;
    depth_ = depth;
}

namespace {

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx); each starts a code point, so a
// second one means more than one code point. One-byte glyphs return at once.
bool several_code_points(const std::string& glyph) {
    if (glyph.size() < 2) return false;
    int starts = 0;
    for (unsigned char b : glyph)
        if ((b & 0xC0) != 0x80 && ++starts > 1) return true;
    return false;
}

}  // namespace

void Renderer::set_dark(bool dark) {
    // The theme's kind only matters without colours, where write_style uses it to decide reversal,
    // so only then does a change force a full redraw.
    if (dark != dark_ && depth_ == ColorDepth::None) valid_ = false;
    dark_ = dark;
}

namespace {

// Relative luminance, 0 to 1; the terminal's own colours count as the
// theme's text and ground.
double luminance(const Color& c, bool fg, bool dark) {
    // A default colour is bright when it is the text of a dark theme or the ground of a light one
    // (fg == dark gives 1, otherwise 0); indexed colours go through palette, and the weighted
    // channels are scaled by 255.
    if (c.is_default()) return fg == dark ? 1.0 : 0.0;
    Rgb v = c.kind == Color::Kind::Rgb ? Rgb{c.r, c.g, c.b} : palette(c.r);
    return (0.2126 * v.r + 0.7152 * v.g + 0.0722 * v.b) / 255.0;
}

}  // namespace

void Renderer::move_to(int x, int y, std::string& out) {
    // Skips the sequence when the tracked position already matches; cx_ = -1 marks it unknown, so
    // the next move is always written.
    if (x == cx_ && y == cy_) return;
    out += "\x1b[";
    // CUP is 1-based, so cell (0, 0) goes out as ESC[1;1H.
    append_int(out, y + 1);
    out += ';';
    append_int(out, x + 1);
    out += 'H';
    cx_ = x, cy_ = y;
}

void Renderer::write_style(const Style& s, std::string& out) {
    // A changed target opens a new OSC 8 link; an empty target closes the current one.
    if (s.link != pen_.link) {
        out += "\x1b]8;;";
        out += safe_link_target(s.link);
        out += "\x1b\\";
    }
    if (s.fg != pen_.fg || s.bg != pen_.bg || s.attrs != pen_.attrs) {
        // Any change resets with SGR 0 and then adds back every attribute and colour, so nothing
        // is kept from the previous pen.
        out += "\x1b[0";
        uint16_t attrs = s.attrs;
        if (depth_ == ColorDepth::None) {
            // Without colour, text darker than its ground in a dark theme (or lighter in a light
            // one) has its reverse bit toggled: black text (0.0) on a white ground (1.0) in a dark
            // theme gives (f > b) false, which differs from dark, so it is drawn reversed. Equal
            // luminance leaves it alone.
            const double f = luminance(s.fg, true, dark_), b = luminance(s.bg, false, dark_);
            if (f != b && (f > b) != dark_) attrs ^= kReverse;
        }
        // Bit i of attrs selects SGR parameter codes[i].
        static const int codes[] = {1, 2, 3, 4, 5, 7, 9};
        for (int i = 0; i < 7; ++i)
            if (attrs & (1 << i)) out += ';', append_int(out, codes[i]);
        for (bool fg : {true, false}) {
            std::string c = color_sgr(fg ? s.fg : s.bg, fg, depth_);
            if (!c.empty()) out += ';', out += c;
        }
        out += 'm';
    }
    // pen_ records the style now in effect, link included, for the next cell's comparison.
    pen_ = s;
}

void Renderer::render(Screen& next, std::string& out) {
    // A full frame is needed after invalidation or a change of size.
    const bool full = !valid_ || next.size() != last_.size();
    // Another screen than last time: its marks say nothing about our frame.
    const bool every_row = full || &next != source_;
    // The previous frame ended by closing its link and resetting SGR, so the pen starts at the
    // default style; the position is unknown, forcing a move for the first cell.
    pen_ = Style{};
    cx_ = cy_ = -1;
    std::string body;
    // Reset, home and erase the display: afterwards every cell is a blank default cell, which is
    // why such cells are skipped below.
    if (full) body += "\x1b[0m\x1b[H\x1b[2J";
    const int w = next.width();
    for (int y = 0; y < next.height(); ++y) {
        // On a partial frame only each row's dirty span is visited; an empty span (first > last)
        // skips the row.
        auto [lo, hi] = every_row ? std::pair<int, int>{0, w - 1} : next.dirty_columns(y);
        for (int x = lo; x <= hi; ++x) {
            const Cell& c = next.at(x, y);
            if (c.width == 0) continue;  // drawn with the wide character before it
            if (full) {
                if (c.glyph == " " && c.width == 1 && c.style == Style{}) continue;  // cleared already
            } else if (c == last_.at(x, y) && (c.width == 1 || x + 1 >= w || next.at(x + 1, y) == last_.at(x + 1, y))) {
                continue;
            }
            move_to(x, y, body);
            write_style(c.style, body);
            body += c.glyph;
            // Advancing by the glyph's width lets an adjacent next cell go out without a move.
            cx_ += c.width;
            // At the right margin the terminal's next position is uncertain,
            // and so it is after a cluster of several code points (a flag, a
            // joined emoji, a variation selector): terminals differ in how
            // far they move, so the next cell is placed explicitly and never
            // lands a cell off.
            if (cx_ >= w || several_code_points(c.glyph)) cx_ = cy_ = -1;
        }
    }
    // Close any open link and reset the style, leaving the terminal at the default pen that the
    // next render assumes.
    if (!pen_.link.empty()) body += "\x1b]8;;\x1b\\";
    if (pen_.fg != Color{} || pen_.bg != Color{} || pen_.attrs) body += "\x1b[0m";
    auto cursor = next.cursor();
    // A cursor outside the screen is treated as hidden.
    if (cursor && (cursor->x < 0 || cursor->y < 0 || cursor->x >= w || cursor->y >= next.height())) cursor.reset();
    if (!body.empty()) {
        // Hide the cursor while cells change, so it does not flicker across.
        if (cursor_shown_) out += "\x1b[?25l";
        out += body;
        cursor_shown_ = false;
    }
    // Shown again when it was hidden (the cell writes above hide it) or it moved; cx_ and cy_ are
    // reset so move_to always writes the position.
    if (cursor && (!cursor_shown_ || cursor != cursor_at_)) {
        cx_ = cy_ = -1;
        move_to(cursor->x, cursor->y, out);
        if (!cursor_shown_) out += "\x1b[?25h";
    } else if (!cursor && cursor_shown_) {
        out += "\x1b[?25l";
    }
    cursor_shown_ = cursor.has_value();
    cursor_at_ = cursor;
    // After a full or foreign-source frame last_ becomes a whole copy; otherwise only the dirty
    // spans are copied, keeping the work proportional to what changed.
    if (every_row) {
        last_ = next;
    } else {
        for (int y = 0; y < next.height(); ++y) {
            auto [lo, hi] = next.dirty_columns(y);
            if (lo <= hi) last_.copy_cells(next, y, lo, hi);
        }
    }
    // Clearing the marks and remembering next as source_ lets the next render trust that unmarked
    // rows equal last_.
    next.clear_dirty();
    source_ = &next;
    valid_ = true;
}

}  // namespace vxdiag::termui
