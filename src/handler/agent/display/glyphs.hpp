#pragma once
// Display symbols of the agent interface in a Unicode and an ASCII set, the
// character-set choice, the input-mode tables and the start-up banner.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag::agent {

enum class CharsetMode { Unicode, Ascii, Auto };

struct Glyphs {
    std::string tool_prefix;
    std::string ellipsis;
    std::string checkmark;
    std::string error;
    std::string circle_empty;
    std::string circle_filled;
    std::string output_prefix;
    std::vector<std::string> spinner_frames;
    std::string pause;
    std::string newline;
    std::string warning;
    std::string question;
    std::string arrow_up;
    std::string arrow_down;
    std::string bullet;
    std::string cursor;
    std::string box_vertical;
    std::string box_horizontal;
    std::string box_double_horizontal;
    std::string gutter_bar;
    std::string git_branch;
};

extern const Glyphs UNICODE_GLYPHS;
extern const Glyphs ASCII_GLYPHS;

// The charset rule: UI_CHARSET_MODE "unicode" / "ascii" (any case); anything
// else detects: Unicode when the output encoding (the locale's codeset) names
// UTF, else when LANG (or, when LANG is unset or empty, VU_ALL) contains "utf"
// (any case), else ASCII. Evaluated afresh on every call.
bool is_ascii_mode();
// The glyph set of the charset rule as it stood on the first call.
const Glyphs& get_glyphs();

// Input modes: the character that starts each and the glyph shown for it.
extern const std::map<std::string, std::string> MODE_PREFIXES;        // "shell" -> "!", "command" -> "/"
extern const std::map<std::string, std::string> MODE_DISPLAY_GLYPHS;  // "shell" -> "$", "command" -> "/"
extern const std::map<std::string, std::string> PREFIX_TO_MODE;       // "!" -> "shell", "/" -> "command"
// Refuses two tables that name different modes with "MODE_PREFIXES and
// MODE_DISPLAY_GLYPHS have mismatched keys: only in PREFIXES=... , only in
// GLYPHS=..." (std::logic_error); run at start-up on the real tables.
void check_mode_tables(const std::map<std::string, std::string>& prefixes,
                       const std::map<std::string, std::string>& glyphs);

// Length at which tool-argument values are cut in displays.
inline constexpr size_t MAX_ARG_LENGTH = 150;

// "Option+Enter" on macOS, else "Ctrl+J".
std::string_view newline_shortcut();

// The start-up banner for the current charset, beginning and ending with a
// line break. This program is one linked executable, never an editable
// install, so no " (local)" mark is added.
std::string get_banner();
bool is_editable_install();

}  // namespace vxdiag::agent
