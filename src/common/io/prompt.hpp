#pragma once
// Questions asked on the terminal outside the console: neither the question
// nor the answer reaches the trace log, and a secret is never echoed.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vxdiag {

class Prompt {
public:
    // Shows `question` on `out` and reads one line of standard input without
    // its line end; nothing at the end of input. Ctrl-C throws InterruptedError.
    static std::optional<std::string> read_line(std::string_view question, FILE* out);
    // Like read_line without echo: a terminal shows one "*" per character
    // (Backspace and Ctrl-U edit the answer); other input is read as a line.
    static std::optional<std::string> read_secret(std::string_view question, FILE* out);
};

}  // namespace vxdiag
