#pragma once
// The process's terminal in full-screen mode: raw input (ISIG, IXON and
// IEXTEN off, so Ctrl+C, Ctrl+S, Ctrl+O and the like arrive as keys), the
// alternate screen, bracketed paste, SGR mouse with drag and motion, focus
// reports and disambiguated keys. Everything is put back on every way out:
// the destructor, exit(), a fatal signal, an uncaught exception
// (std::terminate) and the loop's terminating signals.
#include <termios.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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

// What the terminal named by TERM is known to do. An unset, empty or
// "dumb" TERM cannot move the cursor: no full-screen interface on it. The
// private modes (alternate screen, mouse, focus and paste reports, extended
// keys, the window title) are asked of the xterm family only; any other type
// (vt100, linux, ...) gets the plain screen and nothing it may not know.
struct TerminalTraits {
    bool cursor = false;
    bool modes = false;
};
TerminalTraits terminal_traits(const char* term);

class Terminal {
public:
    struct Options {
        bool alternate_screen = true;
        bool mouse = true;
        bool paste = true;
        bool focus = true;
        bool keys = true;   // disambiguated keys and modified keys reported
        bool title = true;  // the window title may be set (and is put back)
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

    // The keys typed before the terminal entered raw mode (at the start, or
    // at resume()), as raw input would have brought them (a line end is
    // Enter); each call takes what has gathered since the last one.
    std::string take_typed_ahead() { return std::exchange(typed_ahead_, {}); }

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
    std::string typed_ahead_;
};

// While a full-screen program owns the terminal nothing else may write to
// it: whatever another part of the process (a warning, a library's notice)
// or a child that inherited the streams writes to standard output, or to
// standard error when that is a terminal, would land in the middle of a
// frame. An OutputCapture points those descriptors at a pipe for its
// lifetime and hands what arrives to the program as text to show its own
// way. A thread of its own drains the pipe at once, so no writer ever waits
// for the program; at most `limit` bytes wait to be taken (the rest is
// counted and said to be left out). Fatal signals and std::terminate put the
// descriptors back (emergency_restore), so a crash report reaches the
// terminal.
class OutputCapture {
public:
    // `on_data` runs on the capture's thread whenever text arrives while
    // none was waiting; it must only hand the news on (post to a loop).
    explicit OutputCapture(std::function<void()> on_data, size_t limit = 256 * 1024);
    // stop().
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // A descriptor of the terminal the process's standard output was: the
    // full-screen program writes its frames there.
    int terminal_fd() const { return terminal_out_; }
    // The text received since the last call, with a note of what did not fit.
    std::string take();
    // The descriptors back to the terminal (for a child program that takes
    // it, such as an editor), and away again.
    void pause();
    void resume();
    // Ends the capture: the descriptors back, the thread ended, and the text
    // nobody took written to standard error. Idempotent.
    void stop();

private:
    void redirect();
    void restore_streams();
    void drain();

    std::function<void()> on_data_;
    size_t limit_;
    int terminal_out_ = -1;  // dup of the original standard output
    int saved_out_ = -1, saved_err_ = -1;
    bool capture_err_ = false;
    int read_ = -1, write_ = -1;
    int wake_[2] = {-1, -1};
    bool paused_ = false, stopped_ = false;
    std::atomic<bool> stopped_request_{false};
    std::mutex mu_;
    std::string pending_;
    size_t dropped_ = 0;
    std::thread reader_;
};

}  // namespace vxdiag::termui
