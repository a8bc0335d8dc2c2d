#pragma once
// Runs a program on the control host with its output streams captured. The
// child gets a process group (or session) of its own so that a time limit
// ends everything it started, and ends with the program (child_process.hpp).
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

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
