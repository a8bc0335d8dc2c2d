#pragma once
// Questions asked on the terminal outside the console: neither the question
// nor the answer reaches the trace log, and a secret is never echoed.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vxdiag {

// The controlling terminal of the process, open for one question: whatever
// standard input, output and error are (a file, a pipe), it is where the
// person who started the run sits. Not open when the process has none.
class ControllingTerminal {
public:
    ControllingTerminal();
    ~ControllingTerminal();
    ControllingTerminal(const ControllingTerminal&) = delete;
    ControllingTerminal& operator=(const ControllingTerminal&) = delete;

    bool is_open() const { return stream_ != nullptr; }
    int fd() const { return fd_; }
    FILE* stream() const { return stream_; }  // for writing
    // Whether the process has a controlling terminal that can be opened now.
    static bool available();
    // Tests only: the device opened instead of the process's controlling
    // terminal ("" goes back to it), so a test decides whether there is one.
    static void set_device_for_tests(std::string path);

private:
    int fd_ = -1;
    FILE* stream_ = nullptr;
};

class Prompt {
public:
    // Shows `question` on `out` and reads one line of standard input without
    // its line end; nothing at the end of input. Ctrl-C throws InterruptedError.
    static std::optional<std::string> read_line(std::string_view question, FILE* out);
    // Like read_line without echo: a terminal shows one "*" per character
    // (Backspace and Ctrl-U edit the answer); other input is read as a line.
    static std::optional<std::string> read_secret(std::string_view question, FILE* out);
    // read_secret on the terminal `tty`: the question, the stars and the
    // answer all stay on it.
    static std::optional<std::string> read_secret(std::string_view question, const ControllingTerminal& tty);
};

}  // namespace vxdiag
