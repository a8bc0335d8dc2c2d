#pragma once
// Piped standard input of the standalone entry: `git diff | zorvane -n "review"`.
#include <cstddef>
#include <optional>
#include <string>

#include "handler/agent/cli/cli_args.hpp"

namespace vxdiag::agent {

inline constexpr size_t MAX_STDIN_BYTES = 10 * 1024 * 1024;

// The state of standard input as the entry sees it.
enum class StdinState { Unavailable, Unknown, Terminal, Piped };
StdinState stdin_state(int fd = 0);

// Merges piped text into the arguments: with -n it comes before the message
// (an empty line between), else before the -m prompt, else it becomes the
// prompt of --skill, else the one-shot message. Then the controlling terminal
// is reopened as standard input. Returns the error text ("Error: ..." is
// printed by the caller, exit status 1) or nullopt. `warning` receives the
// note printed when the terminal cannot be reopened.
std::optional<std::string> apply_stdin_pipe(CliArgs& args, int fd = 0, std::string* warning = nullptr);

}  // namespace vxdiag::agent
