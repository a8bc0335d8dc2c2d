#pragma once
// The process's terminal in full-screen mode: raw input (ISIG, IXON and
// IEXTEN off, so Ctrl+C, Ctrl+S, Ctrl+O and the like arrive as keys), the
// alternate screen, bracketed paste, SGR mouse with drag and motion, focus
// reports and disambiguated keys. Everything is put back on every way out:
// the destructor, exit(), a fatal signal, an uncaught exception
// (std::terminate) and the loop's terminating signals.
#include <termios.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/termui/screen.hpp"

namespace vxdiag::termui {

// Standard input or output is no terminal; nothing was changed.
class TerminalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Puts the terminal that is in full-screen mode back (async-signal-safe;
// nothing when none is). The loop calls it before dying of a signal.
void emergency_restore() noexcept;

class Terminal {
public:
    struct Options {
        bool alternate_screen = true;
        bool mouse = true;
        bool paste = true;
        bool focus = true;
    };
    // Throws TerminalError when `in_fd` or `out_fd` is not a terminal, or
    // when another Terminal is open.
    Terminal(int in_fd, int out_fd, Options options);
    Terminal(int in_fd, int out_fd) : Terminal(in_fd, out_fd, Options{}) {}
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    int in_fd() const { return in_; }
    int out_fd() const { return out_; }
    Size size() const;

    // Writes all of `bytes`; after a hang-up (EIO, EPIPE) writes are dropped.
    void write(std::string_view bytes);
    bool lost() const { return lost_; }
    // The window title (OSC 2), with control characters left out.
    void set_title(std::string_view title);

    // Hands the terminal back as it was found (for a child program such as
    // an editor) and takes it again.
    void suspend();
    void resume();
    bool suspended() const { return suspended_; }
    // Puts the terminal back for good; the destructor calls it.
    void restore();

private:
    void enter();
    void leave();

    int in_, out_;
    Options options_;
    termios saved_{};
    bool suspended_ = false;
    bool restored_ = false;
    bool lost_ = false;
};

}  // namespace vxdiag::termui
