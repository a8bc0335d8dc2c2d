/*
 * Writes the entry's styled error and warning lines to standard error, and adapts the agent log
 * into a sink that shows only warning-level records as such lines.
 */
#include "handler/agent/cli/cli_errors.hpp"

#include <cstdio>

#include "handler/agent/display/console.hpp"

namespace vxdiag::agent {

void print_cli_error(const std::string& text) {
    Console err(stderr);
    err.print(Line{{"Error:", "bold red"}, {" " + text, ""}});
}

void print_cli_warning(const std::string& text) { print_cli_warning(Line{{text, ""}}); }

void print_cli_warning(const Line& spans) {
    Console err(stderr);
    Line line{{"Warning:", "yellow"}, {" ", ""}};
    line.insert(line.end(), spans.begin(), spans.end());
    err.print(line);
}

AgentLogSink cli_warning_sink() {
    return [](int level, std::string_view, std::string_view message) {
        // Records below WARNING and those at ERROR or above are dropped here.
        if (level < WARNING || level >= ERROR) return;
        try {
            print_cli_warning(std::string(message));
        } catch (const std::exception&) {
            // A closed standard error is no reason to stop the component that warned.
        }
    };
}

}  // namespace vxdiag::agent
