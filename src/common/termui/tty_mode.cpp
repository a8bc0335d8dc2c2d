#include "common/termui/tty_mode.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace vxdiag::termui {

bool set_tty_mode(int fd, const termios& mode, UnreadInput unread) noexcept {
    const int saved = errno;
    // TCSANOW, not TCSADRAIN: a terminal that stopped reading (flow control,
    // a hung window) must not hold us, and output is processed as written.
    const int when = unread == UnreadInput::drop ? TCSAFLUSH : TCSANOW;
    int r;
    while ((r = ::tcsetattr(fd, when, &mode)) != 0 && errno == EINTR) {
    }
    errno = saved;
    return r == 0;
}

std::string line_ends_as_enter(std::string_view typed) {
    std::string out;
    out.reserve(typed.size());
    for (size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i];
        if (c == '\r' && i + 1 < typed.size() && typed[i + 1] == '\n') {
            out += '\r';
            ++i;
        } else {
            out += c == '\n' ? '\r' : c;
        }
    }
    return out;
}

std::string take_typed_ahead(int fd) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) return {};
    std::string typed;
    char buf[4096];
    // No more than was counted: what arrives from now on is raw input, the
    // reader's own.
    size_t left = static_cast<size_t>(waiting);
    while (left > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        const ssize_t n = ::read(fd, buf, left < sizeof buf ? left : sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        typed.append(buf, static_cast<size_t>(n));
        left -= static_cast<size_t>(n);
    }
    return line_ends_as_enter(typed);
}

}  // namespace vxdiag::termui
