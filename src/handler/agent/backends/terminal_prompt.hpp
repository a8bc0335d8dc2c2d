#pragma once
// Commands run without a terminal (a session of their own, input from
// /dev/null), so a program that wants to ask for a password fails at once
// instead of waiting on the user's terminal. What it then prints is how we
// know: the open of /dev/tty fails with "No such device or address"
// (ENXIO), and the usual prompting tools say that they need a terminal.
#include <string_view>

namespace vxdiag::agent {

// True when `output` shows that the command asked for a terminal.
bool asked_for_terminal(std::string_view output);

// The line added to a command's result when it did.
inline constexpr std::string_view kAskedForTerminalNote =
    "[The command asked for a terminal (to read a password or an answer), but commands run without one, so it "
    "could not ask. Give the input another way (an option, a key or credentials file, an environment variable) "
    "or ask the user to run the command themselves.]";

}  // namespace vxdiag::agent
