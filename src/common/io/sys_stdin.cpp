/*
 * Reads standard input through one process-wide State under a mutex: the descriptor, its original
 * flags, the end-of-input mark and the bytes read but not yet handed out. Every reader takes its
 * lines from pending, so bytes read ahead by one call remain for the next. init_locked records the
 * tty flag and the descriptor flags on first use. Non-blocking reads set O_NONBLOCK only for the
 * call and then restore the saved flags. reset_for_fd points the state at another descriptor and
 * drops the buffer.
 */
#include "common/io/sys_stdin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vxdiag {

namespace {

struct State {
    std::mutex mu;
    bool init = false;
    int fd = STDIN_FILENO;
    bool tty = false;
    int flags = 0;
    bool nonblocking = false;
    bool eof = false;
    std::string pending;  // read but not yet handed out
};

State& state() {
    static State s;
    return s;
}

void init_locked(State& s) {
    if (s.init) return;
    s.tty = ::isatty(s.fd);
    // The flags are saved once, so block_locked restores them exactly; if F_GETFL fails (-1),
    // nonblock_locked leaves the descriptor as it is.
    s.flags = fcntl(s.fd, F_GETFL);
    s.init = true;
}

void nonblock_locked(State& s) {
    init_locked(s);
    if (s.nonblocking || s.flags < 0) return;
    fcntl(s.fd, F_SETFL, s.flags | O_NONBLOCK);
    s.nonblocking = true;
}

void block_locked(State& s) {
    if (!s.nonblocking) return;
    fcntl(s.fd, F_SETFL, s.flags);
    s.nonblocking = false;
}

// Reads once into `pending`; false at the end of input, on failure or (when
// not blocking) when nothing is waiting.
bool fill_locked(State& s) {
    // The end of input is sticky until reset_for_fd.
    if (s.eof) return false;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(s.fd, buf, sizeof buf);
        if (n > 0) {
            s.pending.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) {
            s.eof = true;
            return false;
        }
        if (errno == EINTR) continue;
        // Other errors, including EAGAIN when non-blocking, return false without marking the end,
        // so a later call may read again.
        return false;
    }
}

std::string take_line_locked(State& s, bool allow_partial) {
    auto nl = s.pending.find('\n');
    if (nl == std::string::npos) {
        // Without a line end, "" means no line yet. For example, pending "ab\ncd" yields "ab\n",
        // then "cd" only when a partial line is allowed.
        if (!allow_partial) return {};
        std::string all;
        all.swap(s.pending);
        return all;
    }
    std::string line = s.pending.substr(0, nl + 1);
    s.pending.erase(0, nl + 1);
    return line;
}

}  // namespace

bool SysStdin::isatty() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    init_locked(s);
    return s.tty;
}

int SysStdin::fileno() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    return s.fd;
}

int SysStdin::stats() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    init_locked(s);
    return s.flags;
}

void SysStdin::nonblock() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    nonblock_locked(s);
}

void SysStdin::block() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    block_locked(s);
}

std::string SysStdin::readline(bool blocking) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    init_locked(s);
    if (blocking) {
        // Reads until a line end or the end of input; at the end, what remains is returned without
        // a line end, or "" when nothing is left.
        while (s.pending.find('\n') == std::string::npos && fill_locked(s)) {
        }
        return take_line_locked(s, true);
    }
    nonblock_locked(s);
    while (s.pending.find('\n') == std::string::npos && fill_locked(s)) {
    }
    block_locked(s);
    // A non-blocking call hands out a partial line only at the end of input; otherwise the bytes
    // stay buffered for a later call.
    return take_line_locked(s, s.eof);
}

std::string SysStdin::readline_watched(const std::function<void()>& check, int slice_ms) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    init_locked(s);
    // poll waits in slices, so check runs at least every slice_ms. If check throws, the lock_guard
    // still releases the mutex.
    while (s.pending.find('\n') == std::string::npos && !s.eof) {
        check();
        pollfd p{s.fd, POLLIN, 0};
        int r = ::poll(&p, 1, slice_ms);
        // A poll failure other than EINTR ends the wait with whatever is buffered.
        if (r < 0 && errno != EINTR) break;
        // Readable: a read that fails (not for want of data) ends the wait like the end of input.
        if (r > 0 && !fill_locked(s) && !s.eof && errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    return take_line_locked(s, true);
}

std::vector<std::string> SysStdin::readlines(bool blocking) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    init_locked(s);
    if (blocking) {
        while (fill_locked(s)) {
        }
    } else {
        nonblock_locked(s);
        while (fill_locked(s)) {
        }
        block_locked(s);
    }
    std::vector<std::string> lines;
    while (true) {
        // Only complete lines are split off, plus a final partial one once the end of input was
        // seen.
        std::string line = take_line_locked(s, s.eof);
        if (line.empty()) break;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string SysStdin::read(bool blocking) {
    std::string out;
    for (const auto& l : readlines(blocking)) out += l;
    return out;
}

void SysStdin::reset_for_fd(int fd) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    // Blocking mode is restored on the old descriptor before switching, so the saved flags are not
    // applied to the new one.
    block_locked(s);
    s.fd = fd;
    s.init = false;
    s.eof = false;
    s.pending.clear();
}

}  // namespace vxdiag
