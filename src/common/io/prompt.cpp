#include "common/io/prompt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/errors.hpp"
#include "common/io/sys_stdin.hpp"
#include "common/signals.hpp"
#include "common/termui/tty_mode.hpp"

namespace vxdiag {

namespace {

void show(std::string_view text, FILE* out) {
    fwrite(text.data(), 1, text.size(), out);
    fflush(out);
}

std::string chomp(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// A stop of the run (a signal, whichever thread took it) ends a wait for an answer.
void check_stop() {
    if (interrupted() || interrupt_pending()) throw InterruptedError();
}

// One byte from a terminal; false at the end of input. Waits with poll so a
// descriptor left non-blocking by another reader still blocks here; the wait
// looks at the stop flag often, since the signal may reach another thread.
bool read_byte(int fd, unsigned char& c) {
    while (true) {
        check_stop();
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r == 0) continue;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return true;
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
}

// A line that is not typed at a terminal comes through the shared standard
// input buffer, so lines read ahead by other readers are not lost; a stop
// ends the wait for it.
std::optional<std::string> piped_line() {
    std::string line = SysStdin::readline_watched(check_stop);
    if (line.empty()) return std::nullopt;
    return chomp(std::move(line));
}

// A secret typed at the terminal `fd` (whose mode is `saved`), one "*" per
// character on `out`; the terminal's mode comes back on every way out.
std::optional<std::string> typed_secret(std::string_view question, int fd, struct termios saved, FILE* out) {
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Echo goes off before the question shows, so nothing typed after it is
    // echoed. What was typed before (the answer typed ahead) is kept: it is
    // read first, its line end ending the answer as Enter does.
    termui::set_tty_mode(fd, raw);
    show(question, out);
    struct Restore {
        int fd;
        struct termios* saved;
        FILE* out;
        ~Restore() {
            // Lines typed ahead for the next question stay for it.
            termui::set_tty_mode(fd, *saved);
            show("\n", out);
        }
    } restore{fd, &saved, out};

    std::string secret;
    bool any = false;
    unsigned char c = 0;
    while (read_byte(fd, c)) {
        any = true;
        if (c == '\r' || c == '\n') return secret;
        if (c == 0x03) {
            // Ctrl-C with the terminal's signals off: the run stops as a signal stops it.
            raise_interrupt();
            throw InterruptedError();
        }
        if (c == 0x04) {
            if (secret.empty()) return std::nullopt;
            continue;
        }
        if (c == 0x7F || c == 0x08) {
            if (secret.empty()) continue;
            // Drop one whole UTF-8 character and its star.
            while (!secret.empty() && (static_cast<unsigned char>(secret.back()) & 0xC0) == 0x80) secret.pop_back();
            if (!secret.empty()) secret.pop_back();
            show("\b \b", out);
            continue;
        }
        if (c == 0x15) {  // Ctrl-U clears the answer
            std::string erase;
            for (unsigned char b : secret)
                if ((b & 0xC0) != 0x80) erase += "\b \b";
            secret.clear();
            show(erase, out);
            continue;
        }
        if (c < 0x20) continue;
        secret.push_back(static_cast<char>(c));
        if ((c & 0xC0) != 0x80) show("*", out);
    }
    if (!any && secret.empty()) return std::nullopt;
    return secret;
}

// The device a question opens: the controlling terminal, or what a test named.
struct TerminalDevice {
    std::mutex mu;
    std::string path;
};

TerminalDevice& terminal_device() {
    static TerminalDevice d;
    return d;
}

}  // namespace

ControllingTerminal::ControllingTerminal() {
    std::string path;
    {
        TerminalDevice& d = terminal_device();
        std::lock_guard<std::mutex> lock(d.mu);
        path = d.path.empty() ? "/dev/tty" : d.path;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    // Only a terminal can take a question (the device a test named may be none).
    FILE* stream = ::isatty(fd) ? ::fdopen(fd, "w") : nullptr;
    if (!stream) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    stream_ = stream;
}

ControllingTerminal::~ControllingTerminal() {
    if (stream_) std::fclose(stream_);
}

bool ControllingTerminal::available() { return ControllingTerminal().is_open(); }

void ControllingTerminal::set_device_for_tests(std::string path) {
    TerminalDevice& d = terminal_device();
    std::lock_guard<std::mutex> lock(d.mu);
    d.path = std::move(path);
}

std::optional<std::string> Prompt::read_line(std::string_view question, FILE* out) {
    int fd = SysStdin::fileno();
    show(question, out);
    if (!::isatty(fd)) return piped_line();
    // The terminal edits the line itself (canonical mode); bytes arrive per line.
    std::string line;
    unsigned char c = 0;
    while (read_byte(fd, c)) {
        if (c == '\n') return chomp(std::move(line));
        line.push_back(static_cast<char>(c));
    }
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<std::string> Prompt::read_secret(std::string_view question, FILE* out) {
    int fd = SysStdin::fileno();
    struct termios saved {};
    if (!::isatty(fd) || tcgetattr(fd, &saved) != 0) {
        show(question, out);
        auto line = piped_line();
        show("\n", out);
        return line;
    }
    return typed_secret(question, fd, saved, out);
}

std::optional<std::string> Prompt::read_secret(std::string_view question, const ControllingTerminal& tty) {
    struct termios saved {};
    if (!tty.is_open() || tcgetattr(tty.fd(), &saved) != 0) return std::nullopt;
    return typed_secret(question, tty.fd(), saved, tty.stream());
}

}  // namespace vxdiag
