#pragma once
// The "!" commands of the chat. Each runs through the runner of the model's
// `execute` tool (run_process): the leader of a session of its own, with no
// controlling terminal (a command that writes to /dev/tty, a password prompt
// or an escape sequence, fails instead of drawing over the chat) and
// standard input from /dev/null; it ends when the shell exits, and whatever
// it left running then (a background job, a `setsid` child) is ended with
// it, so that nothing that still holds its output makes the chat wait.
//
//   auto sessions = std::make_shared<ShellSessions>(5.0);
//   ShellCommandResult r = sessions->run(options);   // on a worker thread
//   sessions->stop_all(std::chrono::seconds(1));     // when the chat ends
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    // Stops the command (everything it started) when requested.
    std::stop_token stop;
    // Each stream's bytes as they are read; they must not throw.
    std::function<void(std::string_view)> on_out;
    std::function<void(std::string_view)> on_err;
};

struct ShellCommandResult {
    int exit_status = -1;  // 128 + signal number for a shell ended by a signal
    bool timed_out = false;
    bool cancelled = false;
};

class ShellSessions {
public:
    // `stop_grace_seconds`: between SIGTERM and SIGKILL when a command is
    // stopped (its time limit, Esc).
    explicit ShellSessions(double stop_grace_seconds);
    // Stops what still runs at once (SIGKILL) and waits for it.
    ~ShellSessions();
    ShellSessions(const ShellSessions&) = delete;
    ShellSessions& operator=(const ShellSessions&) = delete;

    // Runs the command until its shell exits (what it left is then ended),
    // its time limit passes or `stop` is requested; the last two end
    // everything it started (SIGTERM, the grace, SIGKILL). Blocks: call it
    // on a worker thread. Throws std::system_error when the command cannot
    // be started.
    ShellCommandResult run(const ShellCommandOptions& options);

    // The grace of a stop; a stop already under way reads it while it waits,
    // so the chat's end shortens it too (a command that ignores SIGTERM
    // after Esc is killed as promptly as on any other quit).
    void set_stop_grace(double seconds);
    double stop_grace() const;

    // Commands still running.
    size_t live_count();
    // Stops every running command now: SIGTERM to all it started, SIGKILL
    // after the grace.
    void terminate_all();
    // Waits until no command runs, at most `limit`; true when none does.
    bool wait_all(std::chrono::milliseconds limit);
    // Stops every running command without a grace and waits for them (at
    // most `limit`).
    void kill_all(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // terminate_all, wait_all(grace), kill_all.
    void stop_all(std::chrono::milliseconds grace);

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<std::stop_source>> running_;
    std::atomic<int64_t> stop_grace_ms_;
};

}  // namespace vxdiag::agent
