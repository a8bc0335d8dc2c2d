/*
 * Detects whether standard input is piped, reads all of it under a size cap, requires valid UTF-8,
 * and merges the trimmed text into the parsed CliArgs. It then makes the controlling terminal the
 * new standard input. stdin_state classifies the descriptor first. apply_stdin_pipe reads only
 * when the result is Piped; otherwise it returns an error only if --stdin was given. It must run
 * before the arguments are acted on, because it rewrites their message and prompt fields.
 */
#include "handler/agent/cli/stdin_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/signals.hpp"
#include "common/tool/string_utils.hpp"
#include "common/value.hpp"

namespace vxdiag::agent {

StdinState stdin_state(int fd) {
    // F_GETFD fails on a descriptor that is not open, so a closed stdin is Unavailable before
    // isatty is asked; errno is cleared so the reason for a zero from isatty can be read
    // afterwards.
    if (fcntl(fd, F_GETFD) == -1) return StdinState::Unavailable;
    errno = 0;
    if (::isatty(fd) == 1) return StdinState::Terminal;
    // An open descriptor that is not a terminal (a pipe or a redirected file) reports ENOTTY,
    // EINVAL or no errno, and all of these count as Piped.
    if (errno == ENOTTY || errno == EINVAL || errno == 0) return StdinState::Piped;
    if (errno == EBADF) return StdinState::Unavailable;
    return StdinState::Unknown;
}

namespace {

bool is_blank(const std::string& s) {
    for (unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

}  // namespace

std::optional<std::string> apply_stdin_pipe(CliArgs& args, int fd, std::string* warning) {
    StdinState state = stdin_state(fd);
    if (state != StdinState::Piped) {
        if (!args.stdin_flag) return std::nullopt;
        if (state == StdinState::Unavailable) return "--stdin was passed but stdin is not available.";
        if (state == StdinState::Unknown) return "--stdin was passed but stdin state could not be determined.";
        return "--stdin was passed but stdin is a terminal. Pipe input or use -n instead.\n"
               "  Example: cat notes.txt | zorvane --stdin -n \"Summarise these notes\"";
    }

    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is retried after check_interrupt, which gives a pending Ctrl-C
            // the chance to end the run; a zero-length read is end of input.
            if (errno == EINTR) {
                check_interrupt();
                continue;
            }
            return std::string("Failed to read piped input: ") + std::strerror(errno);
        }
        data.append(buf, static_cast<size_t>(n));
        // The cap is checked after each append, so at most one 64 KiB chunk beyond the limit is
        // ever held.
        if (data.size() > MAX_STDIN_BYTES)
            return "Piped input exceeds 10 MiB limit. Consider writing the content to a file and referencing it "
                   "instead.";
    }
    // Only invalid sequences are replaced, so any difference means the bytes were not valid UTF-8.
    if (utf8_replace_invalid(data) != data) return "Could not read piped input \u2014 ensure the input is valid text";

    std::string text(StringUtils::trim(data));
    // Whitespace-only input leaves the arguments untouched. With `-n "review"` and piped "diff",
    // the message becomes "diff\n\nreview".
    if (!is_blank(text)) {
        if (args.non_interactive_message) {
            args.non_interactive_message = text + "\n\n" + *args.non_interactive_message;
        } else if (args.initial_prompt) {
            args.initial_prompt = args.initial_prompt->empty() ? text : text + "\n\n" + *args.initial_prompt;
        } else if (args.initial_skill) {
            args.initial_prompt = text;
        } else {
            args.non_interactive_message = text;
        }
    }

    // An interactive session reads keys from the terminal, not from the
    // exhausted pipe.
    int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (tty < 0 || ::dup2(tty, fd) < 0) {
        if (warning) *warning = "Could not reopen the terminal for input; interactive mode may not work correctly.";
    }
    // The duplicate now occupies fd, so the extra descriptor is closed unless open happened to
    // return fd itself.
    if (tty >= 0 && tty != fd) ::close(tty);
    return std::nullopt;
}

}  // namespace vxdiag::agent
