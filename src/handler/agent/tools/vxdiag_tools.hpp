#pragma once
// The tools through which the model runs vxdiag's own diagnostic commands:
// each builds one command line of a leaf (silent mode), runs it through the
// shell as a child process and hands the printed result back as bounded
// text; two more tools report the cluster configurations the agent knows.
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io/io.hpp"
#include "common/value.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

// Command key -> command-line prefix, in table order.
const std::vector<std::pair<std::string, std::string>>& VXDIAG_COMMANDS();

// Characters (code points) of command output handed to the model.
constexpr size_t DEFAULT_TOOL_OUTPUT_CHARS = 49152;
// Seconds one diagnostic command may run.
constexpr double VXDIAG_COMMAND_TIMEOUT = 300;

struct VxdiagCommandResult {
    bool success = false;
    std::string command;      // the line run; the key when none could be built
    std::string stdout_text;  // decoded as UTF-8, invalid bytes replaced
    std::string stderr_text;  // or the failure text
    int return_code = -1;     // -1 without an exit status
};

// The command line of `command_name` with `arguments` (an ordered map of
// option name to value: text, number, boolean or list of texts; null values
// are skipped). "-c <path>" only when `config_path` names something that
// exists; names outside a non-empty `valid_params` are skipped. Every value
// is one shell word (shell_quote). Throws std::invalid_argument
// "Unknown vxdiag command: {command_name}".
std::string build_vxdiag_command(const std::string& command_name, const Value& arguments,
                                 const std::optional<std::string>& config_path = std::nullopt,
                                 const std::set<std::string>& valid_params = {});

// Runs the command through /bin/sh in its own process group, with no input
// and the agent's child environment. The group is killed when `timeout`
// passes or `stop` is requested. Never throws.
VxdiagCommandResult execute_vxdiag_command(const std::string& command_name, const Value& arguments,
                                           const std::optional<std::string>& config_path = std::nullopt,
                                           const IOPtr& stdio = nullptr, double timeout = VXDIAG_COMMAND_TIMEOUT,
                                           const std::set<std::string>& valid_params = {},
                                           std::stop_token stop = {});

// "{label}\n\n{stdout}" plus "\n{stderr}" when the error stream is not empty;
// the success label when the command succeeded, else the failure label.
std::string format_command_output(const VxdiagCommandResult& result, std::string_view success_label,
                                  std::string_view failure_label);

// `text` when it has at most `limit` code points (or `limit` is 0), else its
// first `limit` code points followed by a notice with the full length and a
// hint on where to read the rest.
std::string truncate_for_agent(std::string_view text, size_t limit = DEFAULT_TOOL_OUTPUT_CHARS,
                               std::string_view label = "output");

// The configuration file a tool call uses: the getter's path (or the default
// config.yml) when `cluster_config_path` is empty; otherwise the file it
// resolves to, or the path it would name.
std::string resolve_tool_config(const std::optional<std::string>& cluster_config_path,
                                const std::function<std::string()>& config_path_getter);

// The 19 tools: 17 command tools and `list_vxdiag_clusters`,
// `show_current_cluster`. `config_path_getter` gives the active cluster's
// configuration path at each call; `stdio` may be null.
std::vector<ToolPtr> create_vxdiag_tools(std::function<std::string()> config_path_getter, IOPtr stdio);

}  // namespace vxdiag::agent
