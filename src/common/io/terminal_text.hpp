#pragma once
// The one output filter for text that reaches a terminal or a text file a
// user will read (console lines, answers, text reports): control characters
// become visible escapes, so text from outside (a model's reply, a plug-in,
// a project file, the database) can never move the cursor, clear the
// screen, retitle the window or set the clipboard. Machine formats (JSON,
// XML, YAML) keep their own escaping and do not pass through here.
#include <string>
#include <string_view>

namespace vxdiag {

// C0 controls other than line feed and tab, and DEL, become "\x1b"-style
// escapes; C1 controls (U+0080 to U+009F) become "\u009b"-style escapes, and
// a byte 0x80 to 0x9F that is no part of a UTF-8 character a "\x9b" escape.
// Invisible format characters (bidirectional controls U+202A-202E and
// U+2066-2069, the marks U+200E/F and U+061C, zero-width characters U+200B-200D,
// U+2060, U+FEFF and the like, tag characters) become "\u202e" or
// "\U000e0041" escapes. Everything else, other Unicode included, is kept. No escape sequence
// passes, colours and conceal included: a writer's own colours are added to
// the filtered text (StyledText, format_text.hpp). The result passes through
// unchanged a second time.
std::string terminal_text(std::string_view text);

// terminal_text for a text that arrives in pieces cut anywhere: a UTF-8
// character split between two pieces is held until it is whole, so the
// filtered pieces joined equal terminal_text of the whole text.
class TerminalTextStream {
public:
    // The filtered text of everything up to the last whole character.
    std::string feed(std::string_view piece);
    // The filtered rest (an incomplete character at the end, as escapes).
    std::string finish();
    void reset() { held_.clear(); }

private:
    std::string held_;
};

// True for a code point that terminal_text shows as an escape: C0 controls
// other than line feed and tab, DEL, C1 controls and the invisible format
// characters above. The writers of the other formats a person reads (HTML,
// JSON, XML) escape the same set in their own way.
bool needs_visible_escape(char32_t cp);
// The escape terminal_text writes for such a code point: "\x1b" below
// U+0080, "\u202e" up to U+FFFF, "\U000e0041" above.
std::string visible_escape(char32_t cp);

// Length and code point of the well-formed UTF-8 character at `i` of
// `text`, or 0 when none starts there.
size_t utf8_char_at(std::string_view text, size_t i, char32_t& cp);

// True when terminal_text would return `text` unchanged for certain: printable
// ASCII, line feeds and tabs only (a cheap test that spares large plain texts a copy).
bool is_plain_terminal_text(std::string_view text);

}  // namespace vxdiag
