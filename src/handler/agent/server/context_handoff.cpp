#include "handler/agent/server/context_handoff.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vxdiag::agent {

void send_local_context(int fd, const std::optional<std::string>& text) noexcept {
    std::string message = text ? "1" + *text : std::string("0");
    size_t done = 0;
    while (done < message.size()) {
        ssize_t n = ::write(fd, message.data() + done, message.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server is gone: nobody needs it
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::optional<std::string> receive_local_context(int fd, std::stop_token stop) {
    std::string message;
    char buf[16384];
    for (;;) {
        if (stop.stop_requested()) {
            ::close(fd);
            return std::nullopt;
        }
        // Woken by the data or the end; the pause only bounds how late a stop is seen.
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        message.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (message.size() >= 1 && message[0] == '1') return message.substr(1);
    return std::nullopt;
}

}  // namespace vxdiag::agent
