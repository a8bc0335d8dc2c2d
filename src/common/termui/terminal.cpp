#include "common/termui/terminal.hpp"
#include "common/termui/terminal_watch.hpp"
#include "common/termui/tty_mode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace vxdiag::termui {

namespace {

// Modes we turn on, in order; leaving turns them off in reverse. Keys:
// the progressive keyboard flag "disambiguate" (CSI > 1 u) and modifyOtherKeys, so that
// shift+enter and the like are told apart where the terminal can.
constexpr std::string_view kKeysOn = "\x1b[>1u\x1b[>4;1m";
constexpr std::string_view kKeysOff = "\x1b[>4;0m\x1b[<u";
constexpr std::string_view kAltOn = "\x1b[?1049h";
constexpr std::string_view kAltOff = "\x1b[?1049l";
constexpr std::string_view kTitleSave = "\x1b[22;0t";
constexpr std::string_view kTitleRestore = "\x1b[23;0t";
constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr std::string_view kFocusOn = "\x1b[?1004h";
constexpr std::string_view kFocusOff = "\x1b[?1004l";
// The first column of the bottom row (a position past the screen stops at
// its edge), then a new line there.
constexpr std::string_view kBelowFrame = "\x1b[9999;1H\r\n";
// Pen, open link and cursor back to normal.
constexpr std::string_view kReset = "\x1b[0m\x1b]8;;\x1b\\\x1b[?25h";

// What emergency_restore needs, ready before anything can go wrong.
struct Emergency {
    std::atomic<bool> active{false};
    int in = -1, out = -1;
    termios saved{};
    char bytes[256];
    size_t len = 0;
};
Emergency g_emergency;
// The descriptors an OutputCapture took standard output and error from.
std::atomic<int> g_capture_out{-1}, g_capture_err{-1};
std::atomic<bool> g_open{false};
std::terminate_handler g_prev_terminate = nullptr;
std::atomic<TerminalWatch> g_watch{nullptr};
struct sigaction g_prev_fatal[NSIG];
struct sigaction g_prev_pipe;

void write_all(int fd, const char* p, size_t n, bool* lost) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                usleep(1000);
                continue;
            }
            if (lost) *lost = true;  // EIO, EPIPE: the terminal is gone
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

[[noreturn]] void on_terminate() {
    emergency_restore();
    if (g_prev_terminate) g_prev_terminate();
    std::abort();
}

void on_fatal(int signo) {
    emergency_restore();
    ::sigaction(signo, &g_prev_fatal[signo], nullptr);
    ::raise(signo);
}

void on_exit() { emergency_restore(); }

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

}  // namespace

void set_terminal_watch(TerminalWatch watch) { g_watch.store(watch); }

void emergency_restore() noexcept {
    int saved = errno;
    if (g_emergency.active.exchange(false)) {
        write_all(g_emergency.out, g_emergency.bytes, g_emergency.len, nullptr);
        set_tty_mode(g_emergency.in, g_emergency.saved, UnreadInput::drop);
    }
    // What is written from now on (a crash report) reaches the terminal.
    if (int fd = g_capture_out.exchange(-1); fd >= 0) ::dup2(fd, STDOUT_FILENO);
    if (int fd = g_capture_err.exchange(-1); fd >= 0) ::dup2(fd, STDERR_FILENO);
    errno = saved;
}

TerminalTraits terminal_traits(const char* term) {
    const std::string_view t = term ? term : "";
    if (t.empty() || t == "dumb") return {};
    for (std::string_view family : {"xterm", "screen", "tmux", "rxvt"})
        if (t.substr(0, family.size()) == family) return {true, true};
    // Types named for their colours come from the same family of emulators.
    if (t.find("256color") != std::string_view::npos || t.find("direct") != std::string_view::npos) return {true, true};
    return {true, false};
}

Terminal::Terminal(int in_fd, int out_fd, Options options) : in_(in_fd), out_(out_fd), options_(options) {
    if (!::isatty(in_fd)) throw TerminalError("standard input is not a terminal");
    if (!::isatty(out_fd)) throw TerminalError("standard output is not a terminal");
    if (::tcgetattr(in_fd, &saved_) != 0) throw TerminalError(std::string("cannot read the terminal mode: ") + std::strerror(errno));
    if (g_open.exchange(true)) throw TerminalError("the terminal is in use already");

    std::string off;
    if (options_.focus) off += kFocusOff;
    if (options_.paste) off += kPasteOff;
    if (options_.mouse) off += kMouseOff;
    if (options_.keys) off += kKeysOff;
    off += kReset;
    if (options_.alternate_screen) off += kAltOff;
    // On the plain screen the last frame stays: what follows (the shell's
    // prompt) starts on a line of its own below it, not inside its last row.
    else off += kBelowFrame;
    if (options_.title) off += kTitleRestore;
    g_emergency.in = in_fd;
    g_emergency.out = out_fd;
    g_emergency.saved = saved_;
    g_emergency.len = std::min(off.size(), sizeof g_emergency.bytes);
    std::memcpy(g_emergency.bytes, off.data(), g_emergency.len);

    static bool hooks = false;
    if (!hooks) {
        hooks = true;
        g_prev_terminate = std::set_terminate(on_terminate);
        std::atexit(on_exit);
        for (int s : kFatalSignals) {
            struct sigaction sa {};
            sa.sa_handler = on_fatal;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESETHAND | SA_NODEFER;
            ::sigaction(s, &sa, &g_prev_fatal[s]);
        }
    }
    // A hung-up terminal must not kill us on write (until restore()).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &g_prev_pipe);
    enter();
}

Terminal::~Terminal() { restore(); }

void Terminal::enter() {
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // What was typed before (right after the command, or while a program we
    // handed the terminal to ended) is kept and read first, as keys.
    set_tty_mode(in_, raw, UnreadInput::keep);
    typed_ahead_ += termui::take_typed_ahead(in_);
    std::string on;
    if (options_.alternate_screen) on += kAltOn;
    if (options_.title) on += kTitleSave;
    if (options_.keys) on += kKeysOn;
    if (options_.mouse) on += kMouseOn;
    if (options_.paste) on += kPasteOn;
    if (options_.focus) on += kFocusOn;
    on += "\x1b[?25l";
    g_emergency.active = true;
    if (auto watch = g_watch.load()) watch(true, out_, saved_, std::string_view(g_emergency.bytes, g_emergency.len));
    write(on);
}

void Terminal::leave() {
    g_emergency.active = false;
    write(std::string_view(g_emergency.bytes, g_emergency.len));
    // Reports our modes asked for may still be on their way: unread, they
    // would reach the shell (or the program we hand the terminal to) as text.
    set_tty_mode(in_, saved_, UnreadInput::drop);
    if (auto watch = g_watch.load()) watch(false, out_, saved_, {});
}

Size Terminal::size() const {
    winsize ws{};
    if (::ioctl(out_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {80, 24};
    return {ws.ws_col, ws.ws_row};
}

void Terminal::write(std::string_view bytes) {
    if (!lost_) write_all(out_, bytes.data(), bytes.size(), &lost_);
}

void Terminal::set_title(std::string_view title) {
    if (!options_.title) return;
    std::string out = "\x1b]2;";
    for (unsigned char c : title)
        if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
    out += "\x1b\\";
    // A C1 control is two bytes in UTF-8 (C2 80..C2 9F): drop those too.
    std::string clean;
    for (size_t i = 0; i < out.size(); ++i) {
        if (static_cast<unsigned char>(out[i]) == 0xc2 && i + 1 < out.size() &&
            static_cast<unsigned char>(out[i + 1]) >= 0x80 && static_cast<unsigned char>(out[i + 1]) < 0xa0) {
            ++i;
            continue;
        }
        clean += out[i];
    }
    write(clean);
}

void Terminal::suspend() {
    if (suspended_ || restored_) return;
    leave();
    suspended_ = true;
}

void Terminal::resume() {
    if (!suspended_ || restored_) return;
    suspended_ = false;
    enter();
}

void Terminal::restore() {
    if (restored_) return;
    if (!suspended_) leave();
    restored_ = true;
    ::sigaction(SIGPIPE, &g_prev_pipe, nullptr);
    g_open = false;
}

// ---------------------------------------------------------------- output capture

OutputCapture::OutputCapture(std::function<void()> on_data, size_t limit) : on_data_(std::move(on_data)), limit_(limit) {
    std::fflush(stdout);
    std::fflush(stderr);
    terminal_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int p[2];
    if (terminal_out_ < 0 || ::pipe2(p, O_CLOEXEC) != 0) {
        // No capture: the program writes to standard output as it is.
        if (terminal_out_ >= 0) ::close(terminal_out_);
        terminal_out_ = STDOUT_FILENO;
        stopped_ = true;
        return;
    }
    read_ = p[0], write_ = p[1];
    ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    saved_out_ = terminal_out_;
    // A standard error that goes to a file or a pipe disturbs no frame.
    capture_err_ = ::isatty(STDERR_FILENO) == 1;
    if (capture_err_) saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    capture_err_ = saved_err_ >= 0;
    // Lines arrive as they are written, whoever first used the stream. A
    // buffer of our own: without one the C library keeps the full buffering
    // of a stream already written to (output to a pipe or a file before).
    static char line_buffer[BUFSIZ];
    std::setvbuf(stdout, line_buffer, _IOLBF, sizeof line_buffer);
    redirect();
    reader_ = std::thread([this] { drain(); });
}

OutputCapture::~OutputCapture() { stop(); }

void OutputCapture::redirect() {
    std::fflush(stdout);
    std::fflush(stderr);
    g_capture_out = saved_out_;
    ::dup2(write_, STDOUT_FILENO);
    if (capture_err_) {
        g_capture_err = saved_err_;
        ::dup2(write_, STDERR_FILENO);
    }
}

void OutputCapture::restore_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (int fd = g_capture_out.exchange(-1); fd >= 0) ::dup2(fd, STDOUT_FILENO);
    if (int fd = g_capture_err.exchange(-1); fd >= 0) ::dup2(fd, STDERR_FILENO);
}

void OutputCapture::pause() {
    if (stopped_ || paused_) return;
    restore_streams();
    paused_ = true;
}

void OutputCapture::resume() {
    if (stopped_ || !paused_) return;
    paused_ = false;
    redirect();
}

void OutputCapture::drain() {
    char buf[4096];
    while (true) {
        pollfd fds[2] = {{read_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 100);
        if (n < 0 && errno != EINTR) return;
        const bool stopping = wake_[0] >= 0 ? (fds[1].revents != 0) : stopped_request_.load();
        bool arrived = false;
        while (true) {
            ssize_t got = ::read(read_, buf, sizeof buf);
            if (got <= 0) break;
            std::lock_guard<std::mutex> lock(mu_);
            const bool was_empty = pending_.empty() && dropped_ == 0;
            const size_t room = pending_.size() < limit_ ? limit_ - pending_.size() : 0;
            const size_t keep = std::min(room, static_cast<size_t>(got));
            pending_.append(buf, keep);
            dropped_ += static_cast<size_t>(got) - keep;
            arrived = arrived || was_empty;
        }
        if (arrived && on_data_ && !stopping) on_data_();
        if (stopping) return;
    }
}

std::string OutputCapture::take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text = std::move(pending_);
    pending_.clear();
    if (dropped_) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += "(" + std::to_string(dropped_) + " more bytes of output left out)\n";
        dropped_ = 0;
    }
    return text;
}

void OutputCapture::stop() {
    if (stopped_) return;
    stopped_ = true;
    restore_streams();
    stopped_request_ = true;
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    if (reader_.joinable()) reader_.join();
    // What nobody showed goes where it was written to, now the terminal is back.
    std::string rest = take();
    if (!rest.empty()) write_all(STDERR_FILENO, rest.data(), rest.size(), nullptr);
    for (int* fd : {&read_, &write_, &wake_[0], &wake_[1], &saved_err_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (saved_out_ >= 0) ::close(saved_out_);
    saved_out_ = -1;
    terminal_out_ = STDOUT_FILENO;
}

}  // namespace vxdiag::termui
