#pragma once
// Runs a program on the control host with its output streams captured. The
// child gets a process group (or session) of its own so that a time limit
// ends everything it started, and ends with the program (child_process.hpp).
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

// Children whose shell has exited while what they started runs on, for a
// later command of the same run to use (a scene's step that starts a server
// for the next step). Each child is held unreaped, so that its id still names
// its tree (end_child_tree, child_process.hpp); end() ends every held tree
// and reaps the child. Nothing held outlives the program: a signal's unwinding
// reaches end() (the destructor), and should the program be killed, the
// guardian ends the trees like any child's. Thread-safe: a command abandoned
// at its time limit may hand its child over later, and one handed over after
// end() is ended at once.
class ChildLeftovers {
public:
    ChildLeftovers() = default;
    ~ChildLeftovers() { end(); }
    ChildLeftovers(const ChildLeftovers&) = delete;
    ChildLeftovers& operator=(const ChildLeftovers&) = delete;

    // Takes over child `pid`, which has exited and is not reaped.
    void hold(pid_t pid);
    // Ends what the held children left and reaps them; later ones are ended
    // as they come.
    void end() noexcept;
    size_t held() const;

private:
    mutable std::mutex mu_;
    std::vector<pid_t> held_;
    bool ended_ = false;
};

struct ProcessResult {
    std::string out;
    std::string err;
    int exit_status = -1;   // the shell convention: 128 + signal number for a killed child
    bool timed_out = false;
    bool interrupted = false;  // ended by Ctrl-C (its process group was killed)
    bool cancelled = false;  // the stop token was requested
    bool truncated = false;  // output past the cap was read and dropped
};

struct ProcessOptions {
    std::optional<std::vector<std::string>> env;  // replaces the environment when given
    std::optional<double> timeout;                // seconds
    bool merge_err = false;
    std::optional<std::string> cwd;
    // Bytes kept of each stream; the rest is read and dropped, so a chatty
    // child neither blocks nor grows memory.
    std::optional<size_t> output_cap;
    // Ends the child's process group when requested.
    std::stop_token stop;
    // Between SIGTERM and SIGKILL when a time limit or a stop ends the child.
    std::optional<double> stop_grace;  // seconds; 1 when absent
    // When set, the grace is read from it while the stop waits (a caller
    // that shortens it while the child runs or is being stopped).
    std::function<double()> stop_grace_now;
    // When the child itself exits, also ends everything it started
    // (end_child_tree), and returns at once: its output is read as long as
    // anything is left to read, not until every holder of the streams ends.
    bool kill_group_on_exit = false;
    // When given: returns once the child itself exits, like
    // kill_group_on_exit, with what the child wrote before it exited, but
    // what it started runs on: the child goes to `leftovers` unreaped, which
    // ends its tree later. A stop or time limit still ends it all at once.
    std::shared_ptr<ChildLeftovers> leftovers;
    // A session of its own (no controlling terminal: a program that asks
    // for a password fails at once instead of waiting on ours); a stop ends
    // every process of the session. A process group of ours only when false.
    bool new_session = true;
    // When set, each stream's bytes are handed over as they are read instead
    // of being kept in the result (and `output_cap` does not apply to them).
    // They must not throw.
    std::function<void(std::string_view)> on_out;
    std::function<void(std::string_view)> on_err;
};

// Runs argv[0] (a path) with the arguments. `env`, when given, replaces the
// environment. With `merge_err`, the error stream goes to `out`. With a
// `timeout` (seconds), a child still running at the limit has its process group
// killed and the result says timed_out. Ctrl-C (see signals.hpp) kills the
// child's process group at once and the result says interrupted. Fails with
// std::system_error when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::optional<std::vector<std::string>>& env = std::nullopt,
                          std::optional<double> timeout = std::nullopt, bool merge_err = false);
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

}  // namespace vxdiag
