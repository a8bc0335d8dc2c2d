#pragma once
// The error and warning lines of the standalone entry, on standard error so
// that standard output stays the answer or the JSON envelope.
#include <string>

#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/display/console.hpp"

namespace vxdiag::agent {

// "Error:" in bold red, a blank, the text.
void print_cli_error(const std::string& text);
// "Warning:" in yellow, a blank, the text.
void print_cli_warning(const std::string& text);
// The components' warnings (the agent log lines of level WARNING) as
// print_cli_warning lines; errors are reported by the code that meets them.
AgentLogSink cli_warning_sink();
void print_cli_warning(const Line& spans);

}  // namespace vxdiag::agent
