#pragma once
// The one-shot run of `vxdiag agent -n`: streams one task through the agent
// graph, writes the answer to standard output (flushed per piece), progress
// and decisions to a console, answers approval requests without a person
// (shell commands only through the allow-list), and ends with a completion
// line and a usage table.
#include <cstdio>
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
#include "handler/agent/tui/session_stats.hpp"
#include "handler/agent/tui/shell_allow_list.hpp"

namespace vxdiag::agent {

// Approval rounds one run may take before it is taken for stuck.
inline constexpr int MAX_HITL_ITERATIONS = 50;

class HITLIterationLimitError : public AgentRuntimeError {
public:
    using AgentRuntimeError::AgentRuntimeError;
    const char* kind() const override { return "HITLIterationLimitError"; }
};

// Standard output (or the console's stream) could not be written: the
// reader of the pipe or the terminal went away.
class TerminalConnectionLost : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "TerminalConnectionLost"; }
};

// Where the one-shot run shows its progress: lines with simple styles on one
// stream. Styles are sent only when the stream is a terminal. Safe to use
// from several threads; a running spinner's line is cleared before a line
// is written.
class AgentConsole {
public:
    enum Style { Plain = 0, Dim = 1, Bold = 2, Green = 4, Yellow = 8, Red = 16 };

    explicit AgentConsole(FILE* stream);
    AgentConsole(FILE* stream, bool terminal);

    FILE* stream() const { return stream_; }
    bool is_terminal() const { return terminal_; }

    // The text styled (unchanged off a terminal).
    std::string styled(std::string_view text, int style) const;
    // Writes the pieces and a line feed. Throws TerminalConnectionLost.
    void line(std::string_view text, int style = Plain);
    void raw_line(const std::string& already_styled);
    void empty_line() { raw_line(""); }

    // Used by the spinner: draws `frame` over the current line / clears it.
    void draw_transient(const std::string& frame);
    void clear_transient();

private:
    void write_locked(const std::string& text);

    FILE* stream_;
    bool terminal_;
    std::mutex mu_;
    bool transient_ = false;
};

// A braille-dot spinner with " Working..." beside it, drawn only on a
// terminal and removed without a trace when stopped. Can be restarted.
class ConsoleSpinner {
public:
    explicit ConsoleSpinner(AgentConsole& console);
    ~ConsoleSpinner();
    ConsoleSpinner(const ConsoleSpinner&) = delete;
    ConsoleSpinner& operator=(const ConsoleSpinner&) = delete;

    void start();
    void stop();
    bool running() const { return running_; }

private:
    void animate();

    AgentConsole& console_;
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
};

// Writes the answer text to the process's standard output and flushes it at
// once (never through the console). Throws TerminalConnectionLost.
void write_text(std::string_view text);
void write_newline();

struct AgentLoopOptions {
    bool quiet = false;
    bool stream = true;
    Value message_kwargs;  // merged into the user message record when a map
};

// Runs the task to its end. `config` is the run configuration of
// build_stream_config. Ctrl-C (the process's cancellation flag) cancels the
// graph run, waits for it to stop and throws InterruptedError. Throws
// HITLIterationLimitError after 50 approval rounds, and passes on every
// error of the graph run.
void run_agent_loop(const AgentGraph& agent, const std::string& message, const Value& config,
                    AgentConsole& console, const AgentLoopOptions& options = {});

// ---- pieces of the loop, public for their tests ----------------------------------

// Routes one stream event (only the main agent's).
void process_stream_chunk(const StreamEvent& event, StreamState& state, AgentConsole& console);

// The decision for one action request, printing its lines on the console:
// {"type": "approve"} or {"type": "reject", "message": ...}.
Value make_hitl_decision(const ActionRequest& action, AgentConsole& console,
                         const std::optional<ShellAllowList>& allow_list);

// Moves every pending request's decisions into the resume map.
void process_hitl_interrupts(StreamState& state, AgentConsole& console,
                             const std::optional<ShellAllowList>& allow_list);

// The token table of a run and the time it took (nothing when there was no
// request, no input and less than 0.1 s).
void print_usage_table(const SessionStats& stats, double wall_time_seconds, AgentConsole& console);

}  // namespace vxdiag::agent
