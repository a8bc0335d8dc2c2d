#pragma once
// The one-shot run of `vxdiag agent -n`: streams one task through the agent
// graph, writes the answer to standard output (flushed per piece), progress
// and decisions to a console (standard error in quiet mode), answers approval requests without a person
// (shell commands only through the allow-list), and ends with a completion
// line and a usage table.
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/approval.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/tools/file_ops.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/safety/shell_allow_list.hpp"

namespace vxdiag::agent {

// Approval rounds one run may take before it is taken for stuck.
inline constexpr int MAX_HITL_ITERATIONS = 50;

class HITLIterationLimitError : public AgentRuntimeError {
public:
    using AgentRuntimeError::AgentRuntimeError;
    const char* kind() const override { return "HITLIterationLimitError"; }
};

// Standard output (or the console's stream) could not be written: the
// reader of the pipe or the terminal went away, the disk is full, ...
class TerminalConnectionLost : public VXDIAGException {
public:
    explicit TerminalConnectionLost(int error)
        : VXDIAGException(std::string("Terminal connection lost: ") + std::strerror(error)), error_(error) {}
    const char* kind() const override { return "TerminalConnectionLost"; }
    // The errno of the failed write (EPIPE: the reader went away).
    int error() const { return error_; }
    // The failure as the user reads it: its cause alone.
    std::string cause() const { return std::strerror(error_); }

private:
    int error_;
};

// A braille-dot spinner with " Working..." beside it, drawn only on a
// terminal and removed without a trace when stopped. Can be restarted.
class ConsoleSpinner {
public:
    explicit ConsoleSpinner(Console& console);
    ~ConsoleSpinner();
    ConsoleSpinner(const ConsoleSpinner&) = delete;
    ConsoleSpinner& operator=(const ConsoleSpinner&) = delete;

    void start();
    void stop();
    bool running() const { return running_; }

private:
    void animate();

    Console& console_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool running_ = false;
    bool stop_requested_ = false;
    std::thread thread_;
};

// The mutable state of one run.
struct StreamState {
    bool quiet = false;
    bool stream = true;
    std::vector<std::string> full_response;
    // Validated approval requests by interrupt id, in arrival order.
    std::vector<std::pair<std::string, ApprovalRequest>> pending_interrupts;
    Value hitl_response = Value::object();
    bool interrupt_occurred = false;
    SessionStats stats;
    ConsoleSpinner* spinner = nullptr;  // absent in quiet mode
    FileOpTracker* file_op_tracker = nullptr;
    FILE* answer = stdout;  // where the answer text goes
};


struct AgentLoopOptions {
    bool quiet = false;
    bool stream = true;
    Value message_kwargs;  // merged into the user message record when a map
    // Offered every tool result; a write or edit it tracked shows its path.
    FileOpTracker* file_op_tracker = nullptr;
    // Where the answer goes instead of standard output (silent mode keeps
    // standard output for the result document).
    FILE* answer_out = nullptr;
};

// Runs the task to its end on `agent` (the graph in this process or a graph
// server's client). `config` is the run configuration of
// build_stream_config. Ctrl-C (the process's cancellation flag) cancels the
// graph run, waits for it to stop and throws InterruptedError. Throws
// HITLIterationLimitError after 50 approval rounds, and passes on every
// error of the graph run.
void run_agent_loop(const AgentRunner& agent, const std::string& message, const Value& config,
                    Console& console, const AgentLoopOptions& options = {});

// ---- pieces of the loop, public for their tests ----------------------------------

// Routes one stream event (only the main agent's).
void process_stream_chunk(const StreamEvent& event, StreamState& state, Console& console);

// The safety warnings of one action request: hidden characters in any text
// argument, unsafe links in URL arguments ("tool.key.path ...").
std::vector<std::string> collect_action_request_warnings(const ActionRequest& action);

// The decision for one action request, printing its lines on the console:
// {"type": "approve"} or {"type": "reject", "message": ...}.
Value make_hitl_decision(const ActionRequest& action, Console& console,
                         const std::optional<ShellAllowList>& allow_list);

// Moves every pending request's decisions into the resume map.
void process_hitl_interrupts(StreamState& state, Console& console,
                             const std::optional<ShellAllowList>& allow_list);

// The token table of a run and the time it took (nothing when there was no
// request, no input and less than 0.1 s).
void print_usage_table(const SessionStats& stats, double wall_time_seconds, Console& console);

}  // namespace vxdiag::agent
