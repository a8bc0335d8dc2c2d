#pragma once
// The one way the program changes a terminal's mode. A change never throws
// away what the user typed and nobody has read yet: keys typed while the
// shell was still starting us (the question typed right after the command,
// a password typed before its prompt showed) are keys the user meant. Only
// the way out of the full screen may drop what is left unread, since that is
// mostly the mouse and focus reports our modes asked for, which the shell
// would otherwise get as text.
#include <termios.h>

#include <string>
#include <string_view>

namespace vxdiag::termui {

enum class UnreadInput { keep, drop };

// tcsetattr at once (no wait for output), retried when a signal interrupts
// it; async-signal-safe. False when the terminal refused.
bool set_tty_mode(int fd, const termios& mode, UnreadInput unread = UnreadInput::keep) noexcept;

// What is waiting to be read from the terminal `fd`, taken without waiting.
// Meant for the moment a terminal has just left line mode: those bytes were
// typed in line mode, where Enter arrives as a line feed (or CR LF), so every
// line end among them ("\r\n", "\n", "\r") becomes the CR that Enter sends
// in raw mode, and a typed-ahead line is submitted as if typed now.
std::string take_typed_ahead(int fd);

// The line ends of bytes typed in line mode as raw Enter keys (CR).
std::string line_ends_as_enter(std::string_view typed);

}  // namespace vxdiag::termui
