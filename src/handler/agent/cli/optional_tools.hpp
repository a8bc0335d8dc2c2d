#pragma once
// Optional tools the agent works better with, and the warnings shown when
// they are missing: "ripgrep" (the `rg` program; grep falls back to a slower
// search) and "tavily" (no web-search key). A tool whose key is listed under
// `warnings.suppress` in agent.yml is not reported.
#include <optional>
#include <string>
#include <vector>

#include "handler/agent/display/console.hpp"

namespace vxdiag::agent {

// Missing tools, in the order ripgrep, tavily. `config_path`: agent.yml
// (default: the user's).
std::vector<std::string> check_optional_tools(const std::optional<std::string>& config_path = std::nullopt);

// The warning in the application's notification: parts separated by empty
// lines, ending with "Use /notifications to manage warnings.".
std::string format_tool_warning_tui(const std::string& tool);
// The warning on the console (without the "Warning:" label) as spans: an
// install address as a hyperlink span, a closing suppression hint.
Line format_tool_warning_cli(const std::string& tool);

// The first install command whose program is on the search path, else the
// address of ripgrep's installation page.
std::string ripgrep_install_hint();
inline constexpr const char* RIPGREP_INSTALL_URL = "https://github.com/BurntSushi/ripgrep#installation";
inline constexpr const char* TAVILY_SIGNUP_URL = "https://app.tavily.com";

}  // namespace vxdiag::agent
