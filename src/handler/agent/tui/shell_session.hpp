#pragma once
// The "!" commands of the chat, each the leader of a session of its own: no
// controlling terminal, so a command that writes to /dev/tty (a password
// prompt, an escape sequence) fails instead of drawing over the chat, and
// every process the command starts (its background children included) is
// found again by the session id. A session lives until its last process
// has ended: a command's background children outlive the command and end
// with the chat.
//
//   auto sessions = std::make_shared<ShellSessions>(5.0);
//   ShellCommandResult r = sessions->run(options);   // on a worker thread
//   sessions->stop_all(1.0);                         // when the chat ends
//
// The leader is reaped only once its session is empty, so its process id,
// which is the session id, cannot pass to another process while a stop may
// still be sent to it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag::agent {

struct ShellCommandOptions {
    std::vector<std::string> argv;  // argv[0] a full path
    std::string cwd;
    double timeout_seconds = 60;
    // Stops the command (its whole session) when requested.
    std::stop_token stop;
    // Each stream's bytes as they are read; they must not throw.
    std::function<void(std::string_view)> on_out;
    std::function<void(std::string_view)> on_err;
};

struct ShellCommandResult {
    int exit_status = -1;  // 128 + signal number for a leader ended by a signal
    bool timed_out = false;
    bool cancelled = false;
};

// Live processes (zombies left out) whose session id is `sid`.
std::vector<pid_t> session_processes(pid_t sid);

class ShellSessions {
public:
    // `stop_grace_seconds`: between SIGTERM and SIGKILL when a command is
    // stopped (its time limit, Esc).
    explicit ShellSessions(double stop_grace_seconds);
    // Ends whatever is left at once (SIGKILL) and reaps the leaders.
    ~ShellSessions();
    ShellSessions(const ShellSessions&) = delete;
    ShellSessions& operator=(const ShellSessions&) = delete;

    // Runs the command as a new session's leader (standard input /dev/null,
    // no descriptor of ours but the two output pipes) until it has exited
    // and closed its output streams, its time limit passed, or `stop` was
    // requested; the last two end the whole session (SIGTERM, the grace,
    // SIGKILL). Blocks: call it on a worker thread. Throws std::system_error
    // when the command cannot be started.
    ShellCommandResult run(const ShellCommandOptions& options);

    // The grace a stop that starts later uses (the chat's end shortens it).
    void set_stop_grace(double seconds);
    double stop_grace() const;

    // Sessions that still have a process (running commands, background
    // children of finished ones).
    size_t live_count();
    // SIGTERM to every process of every session.
    void terminate_all();
    // Waits until no session has a process left, at most `limit`; true when none has.
    bool wait_all(std::chrono::milliseconds limit);
    // SIGKILL to every process of every session until none is left (at most
    // `limit`); the leaders are reaped.
    void kill_all(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // terminate_all, wait_all(grace), kill_all.
    void stop_all(std::chrono::milliseconds grace);

private:
    struct Session {
        pid_t leader = -1;
        bool runner_active = true;  // its run() still waits on the leader
    };
    // Reaps the leaders of sessions that are empty and whose run() ended.
    void prune_locked();
    void stop_session(pid_t sid);

    std::mutex mu_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::atomic<int64_t> stop_grace_ms_;
};

}  // namespace vxdiag::agent
