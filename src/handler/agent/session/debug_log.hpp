#pragma once
// Component logs of the agent. Every component (the stream adapter, the
// settings, the model catalogue, ...) logs through a named AgentLogger. Lines
// of level INFO and above go to the log sink, which the agent command points
// at the run's trace log; when the debug switch is on, a component that calls
// configure_debug_logging also appends every line, debug level included, to
// the private debug file. Secrets (API keys, Authorization values) are masked
// in every line before it leaves the logger.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/io/io.hpp"

namespace vxdiag::agent {

// Receives the lines of level INFO and above of every component.
using AgentLogSink = std::function<void(int level, std::string_view component, std::string_view message)>;

// Replaces the process-wide sink (none at start: such lines are dropped) and
// returns the previous one.
AgentLogSink set_agent_log_sink(AgentLogSink sink);

// A sink writing to the trace log of `io` as "[component] message".
AgentLogSink trace_log_sink(const IOPtr& io);

class DebugLogFile;

class AgentLogger {
public:
    explicit AgentLogger(std::string name);
    AgentLogger(const AgentLogger&) = delete;
    AgentLogger& operator=(const AgentLogger&) = delete;

    const std::string& name() const { return name_; }
    void log(int level, std::string_view message);
    void debug(std::string_view message) { log(DEBUG, message); }
    void info(std::string_view message) { log(INFO, message); }
    void warning(std::string_view message) { log(WARNING, message); }
    void error(std::string_view message) { log(ERROR, message); }
    // True when debug lines are written anywhere (the debug file is attached),
    // so callers can skip building expensive debug texts.
    bool debug_enabled() const;

    // Used by configure_debug_logging; the file lives for the whole process.
    void attach(DebugLogFile* file);

private:
    std::string name_;
    std::atomic<DebugLogFile*> file_{nullptr};
};

// The logger of one component, made on first use and kept for the life of
// the process (names like "zorvane_cli.model_config").
AgentLogger& agent_logger(std::string_view name);

// When ZORVANE_CLI_DEBUG is set and not empty, attaches the debug file
// (ZORVANE_CLI_DEBUG_FILE, else "/tmp/zorvane_debug.log") to `log` so that all
// its lines, debug level included, are appended to it. All components share
// one open file per path; each line is one write(2). The file is opened
// append-only, never through a symbolic link, only when it is a regular file
// of this user, and kept at mode 0600. When it cannot be opened, prints
// "Warning: could not open debug log file {path}: {reason}" to standard error
// and leaves the log as it was. Returns true when the file is attached.
bool configure_debug_logging(AgentLogger& log);

// Debug line text (without the line feed) as written to the file:
// "YYYY-MM-DD HH:MM:SS,mmm component message", local time.
std::string format_debug_line(std::string_view component, std::string_view message);

// `text` with API keys, bearer tokens and Authorization values replaced by
// "***": values after the keys authorization, api_key, api-key, apikey (any
// case), tokens after "Bearer ", and the values of secret-looking environment
// variables (names ending in _API_KEY, _APIKEY, _TOKEN, _SECRET or holding
// PASSWORD) wherever they appear, and every secret mask_secrets_in_text finds.
std::string mask_log_secrets(std::string_view text);

}  // namespace vxdiag::agent
