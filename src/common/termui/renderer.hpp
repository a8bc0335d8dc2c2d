#pragma once
// Turns frames into terminal output: the first frame (or one after a resize
// or invalidate) in full, later ones as the cells that changed.
#include <string>

#include "common/termui/screen.hpp"

namespace vxdiag::termui {

// None: no colour at all (NO_COLOR), attributes only.
enum class ColorDepth { None, Ansi16, Ansi256, TrueColor };

// From the COLORTERM, TERM and NO_COLOR values (any may be null): a NO_COLOR
// that is set and not empty, or a TERM that is unset, empty, "dumb" or a
// video terminal ("vt" and a digit), gives no colours; "truecolor" or "24bit" in
// COLORTERM, or a TERM naming "direct", give true colour; a TERM naming
// "256color" gives 256 colours; anything else the 16 ANSI colours.
ColorDepth detect_color_depth(const char* colorterm, const char* term, const char* no_color = nullptr);

// The SGR parameters of a foreground (`fg`) or background colour at a depth;
// empty for the default colour.
std::string color_sgr(const Color& c, bool fg, ColorDepth depth);

// An OSC 8 target as printable ASCII: bytes outside '!'..'~' are
// percent-encoded, so no byte of it can end or start a sequence.
std::string safe_link_target(std::string_view target);

// The OSC 52 sequence that asks the terminal to put `text` on its clipboard:
// ESC "]52;c;" and the base64 of the UTF-8 text, ended by BEL.
std::string osc52_clipboard(std::string_view text);

class Renderer {
public:
    explicit Renderer(ColorDepth depth = ColorDepth::TrueColor) : depth_(depth) {}

    ColorDepth depth() const { return depth_; }
    void set_depth(ColorDepth depth);
    // Whether the frames are light text on a dark ground (the theme's kind).
    // Without colours a cell drawn the other way round (a highlighted row:
    // dark text on a light ground in a dark theme) is written reversed, so
    // it still stands out.
    void set_dark(bool dark);
    // The next frame is written in full (after the terminal was handed to a
    // child program, for example).
    void invalidate() { valid_ = false, cursor_shown_ = true, cursor_at_.reset(); }

    // Appends the bytes that bring the terminal from the last frame to
    // `next`. Rows of `next` that are not dirty are taken as written already
    // when `next` is the screen rendered last time; its dirty marks are
    // cleared. The work is proportional to the rows that changed.
    void render(Screen& next, std::string& out);

private:
    void write_style(const Style& s, std::string& out);
    void move_to(int x, int y, std::string& out);

    ColorDepth depth_;
    bool dark_ = true;
    Screen last_;
    const Screen* source_ = nullptr;
    bool valid_ = false;
    bool cursor_shown_ = true;  // the terminal's state, as far as we know
    std::optional<Point> cursor_at_;
    // State of the terminal while one frame is written.
    Style pen_;
    int cx_ = -1, cy_ = -1;
};

}  // namespace vxdiag::termui
