#pragma once
// The generated system prompt of the standalone entry's agent: the template
// "conf/agent/system_prompt.md" beside the program, filled for the mode
// (interactive or headless), the model, the working directory or sandbox and
// the agent's skills directory.
#include <optional>
#include <string>

namespace vxdiag::agent {

// Placeholders still present after filling (lower-case letters and
// underscores in braces) are logged as a warning. `template_text` replaces
// the installed template (tests).
std::string get_system_prompt(const std::string& assistant_id, const std::optional<std::string>& sandbox_type = std::nullopt,
                              bool interactive = true, const std::optional<std::string>& cwd = std::nullopt,
                              const std::optional<std::string>& template_text = std::nullopt);

}  // namespace vxdiag::agent
