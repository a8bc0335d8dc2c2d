#pragma once
// Internal to the remote kind (remote_client.cpp, sftp_transfer.cpp): one
// libssh session and the ways channels are opened and driven on it. Nothing
// here waits under the connection's lock: libssh is switched to its
// non-blocking mode for the calls that would wait for the server, and the
// waits happen outside the lock in short slices that watch the interrupt and
// a limit on how long the server may take to answer. A server that does not
// answer within that limit (a stopped server process) gets its connection
// closed, so the facade's next command logs in afresh.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vxdiag {

struct SshConnection {
    std::mutex mu;
    ssh_session session = nullptr;
    ssh_event event = nullptr;  // drives the session without blocking
    int fd = -1;
    // No further channels: ended by this client, or found not answering. The
    // transport itself stays up while path guards hold channels on it.
    bool closed = false;
    bool disconnected = false;
    int guards = 0;
    // A transfer on this connection was abandoned because the server stopped
    // answering: later channels get only a short wait for their answer.
    bool suspect = false;
    // Longest wait for the server's answer to a channel request (the transfer
    // stall limit; short once the connection is suspect).
    std::chrono::milliseconds answer_limit{std::chrono::seconds(60)};

    ~SshConnection();
    // Ends the connection for commands; the transport goes now or with the last guard.
    void close_locked();
    void release_guard_locked();
    std::chrono::milliseconds answer_wait() const {
        return suspect ? std::min(answer_limit, std::chrono::milliseconds(5000)) : answer_limit;
    }
};

// libssh in its non-blocking mode while the object lives (under the lock).
class NonBlocking {
public:
    explicit NonBlocking(ssh_session s) : s_(s) { ssh_set_blocking(s_, 0); }
    ~NonBlocking() { ssh_set_blocking(s_, 1); }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    ssh_session s_;
};

std::string ssh_error_text(ssh_session s);

// How a channel is opened: the requests after the open (exec, subsystem, pty,
// shell), each retried while libssh answers SSH_AGAIN.
using ChannelStep = std::function<int(ssh_channel)>;

struct OpenOptions {
    // An interrupt of the calling thread ends the wait with InterruptedError
    // (the channel is dropped). Off for the work that follows a stop.
    bool watch_interrupt = true;
    // When set, the longest wait for the answer instead of conn.answer_wait().
    std::chrono::milliseconds answer_limit{0};
};

// Opens a session channel on `conn` and runs `steps` on it. `lk` holds
// conn.mu on entry and on return; it is released while waiting. `callbacks`
// (optional) are set before the open. Failures are thrown by `fail(reason)`
// (which must throw); a connection that is gone or does not answer gives a
// reason beginning with "open_session: " (the facade reconnects on it).
using FailFn = std::function<void(const std::string&)>;
ssh_channel open_channel(SshConnection& conn, std::unique_lock<std::mutex>& lk, ssh_channel_callbacks callbacks,
                         const std::vector<ChannelStep>& steps, const OpenOptions& options, const FailFn& fail);

// Sends EOF and close on a channel and frees it, without waiting (under the lock).
void drop_channel(SshConnection& conn, ssh_channel ch);

// Waits up to `ms` for the connection's socket to have something to read
// (outside the lock).
void wait_readable(const SshConnection& conn, int ms);

}  // namespace vxdiag
