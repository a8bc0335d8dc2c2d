#pragma once
// Told whenever the terminal enters our modes (raw input, alternate screen,
// mouse and paste reporting, hidden cursor) and whenever it leaves them, so
// that someone who outlives us can undo them should we die without leaving.
#include <termios.h>

#include <string_view>

namespace vxdiag::termui {

// `entered`: the modes are on; `fd` is the terminal, `cooked` its mode
// before, `undo` the bytes that turn ours off. Otherwise they are off again.
using TerminalWatch = void (*)(bool entered, int fd, const termios& cooked, std::string_view undo);

// One watcher for the process; nullptr for none. Not called from a signal handler.
void set_terminal_watch(TerminalWatch watch);

}  // namespace vxdiag::termui
