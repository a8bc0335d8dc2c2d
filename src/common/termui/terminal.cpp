#include "common/termui/terminal.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
constexpr std::string_view kAltOn = "\x1b[?1049h\x1b[22;0t";  // also saves the title
constexpr std::string_view kAltOff = "\x1b[?1049l\x1b[23;0t";
constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr std::string_view kFocusOn = "\x1b[?1004h";
constexpr std::string_view kFocusOff = "\x1b[?1004l";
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
std::atomic<bool> g_open{false};
std::terminate_handler g_prev_terminate = nullptr;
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

void emergency_restore() noexcept {
    if (!g_emergency.active.exchange(false)) return;
    int saved = errno;
    write_all(g_emergency.out, g_emergency.bytes, g_emergency.len, nullptr);
    ::tcsetattr(g_emergency.in, TCSAFLUSH, &g_emergency.saved);
    errno = saved;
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
    off += kKeysOff;
    off += kReset;
    if (options_.alternate_screen) off += kAltOff;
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
    ::tcsetattr(in_, TCSAFLUSH, &raw);
    std::string on;
    if (options_.alternate_screen) on += kAltOn;
    on += kKeysOn;
    if (options_.mouse) on += kMouseOn;
    if (options_.paste) on += kPasteOn;
    if (options_.focus) on += kFocusOn;
    on += "\x1b[?25l";
    g_emergency.active = true;
    write(on);
}

void Terminal::leave() {
    g_emergency.active = false;
    write(std::string_view(g_emergency.bytes, g_emergency.len));
    ::tcsetattr(in_, TCSAFLUSH, &saved_);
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

}  // namespace vxdiag::termui
