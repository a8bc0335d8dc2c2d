#pragma once
// The command line of the standalone console entry `zorvane`: the top-level
// options, the sub-command word and what follows it.
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace vxdiag::agent {

// Resume without an id: the application picks the most recent thread.
inline constexpr const char* RESUME_MOST_RECENT = "__MOST_RECENT__";

struct CliArgs {
    std::optional<std::string> resume_thread;  // an id or RESUME_MOST_RECENT
    std::string agent = "agent";
    std::optional<std::string> model;
    std::optional<std::string> model_params_text;
    std::optional<std::string> profile_override_text;
    Value model_params;      // the parsed map, or null
    Value profile_override;  // the parsed map, or null
    bool default_model_given = false;
    std::optional<std::string> default_model;  // its value, when one was given
    bool clear_default_model = false;
    std::optional<std::string> initial_prompt;  // -m
    std::optional<std::string> initial_skill;   // --skill
    std::optional<std::string> non_interactive_message;  // -n
    bool quiet = false;
    bool no_stream = false;
    bool stdin_flag = false;
    std::string output_format = "text";
    bool auto_approve = false;
    std::string sandbox = "none";
    std::optional<std::string> sandbox_id;
    std::optional<std::string> sandbox_setup;
    std::optional<std::string> shell_allow_list;
    std::optional<std::string> mcp_config;
    bool no_mcp = false;
    bool trust_project_mcp = false;
    bool acp = false;
    bool update = false;  // --update, the same as the `update` command

    std::string command;                    // "", "help", "agents", "skills", "threads" or "update"
    std::vector<std::string> command_args;  // the words after it
};

// Parses the top level. Usage errors (unknown option, missing value, unknown
// command, bad --sandbox) print on standard error and throw ExitRequest(2);
// -h and -v print and throw ExitRequest(0).
CliArgs parse_cli_args(const std::vector<std::string>& args);

// Checks --model-params and --profile-override: each must be a JSON object.
// Returns the error text ("Error: --model-params is not valid JSON: ...",
// "Error: --model-params must be a JSON object") or nullopt, filling the
// parsed maps.
std::optional<std::string> check_json_options(CliArgs& args);

}  // namespace vxdiag::agent
