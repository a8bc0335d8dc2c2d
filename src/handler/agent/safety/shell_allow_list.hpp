#pragma once
// The shell allow-list: which programs' command lines may run without the
// user's approval. The setting is ZORVANE_CLI_SHELL_ALLOW_LIST; anything the
// check cannot read with certainty (quoting errors, substitutions,
// redirections, variables, background jobs) counts as not covered.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors.hpp"

namespace vxdiag::agent {

// The allow-all marker: a list of the single entry "__ALL__" whose type, not
// its content, carries the meaning.
struct ShellAllowAll {
    std::vector<std::string> entries{"__ALL__"};
    bool operator==(const ShellAllowAll&) const = default;
};
inline const ShellAllowAll SHELL_ALLOW_ALL{};

// A list of command names (exact, case-sensitive) or the allow-all marker;
// std::nullopt means no allow-list.
using ShellAllowList = std::variant<std::vector<std::string>, ShellAllowAll>;

bool is_allow_all(const std::optional<ShellAllowList>& allow_list);

// Tool names whose calls carry a command line in the argument `command`.
inline const std::vector<std::string> SHELL_TOOL_NAMES = {"bash", "shell", "execute"};
// What "recommended" stands for: 25 read-only commands.
extern const std::vector<std::string> RECOMMENDED_SAFE_SHELL_COMMANDS;
// Substrings that make a command line uncoverable.
extern const std::vector<std::string> DANGEROUS_SHELL_PATTERNS;

// A setting combining "all" with other names.
class ShellAllowListError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "ValueError"; }
};

// Absent or empty text: nullopt; "all": the marker; "recommended": the 25;
// otherwise the comma-separated names with "recommended" expanded in place
// and repeats removed. Throws ShellAllowListError for "all" among others.
std::optional<ShellAllowList> parse_shell_allow_list(const std::optional<std::string>& text);

bool contains_dangerous_patterns(std::string_view command);
bool is_shell_command_allowed(std::string_view command, const std::optional<ShellAllowList>& allow_list);

}  // namespace vxdiag::agent
