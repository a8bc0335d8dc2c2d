/*
 * Builds the option parser for the `zorvane` entry, runs it over the arguments, and copies each
 * parsed value from the resulting Value map into a CliArgs, using the same defaults the struct
 * carries. Parsing stops at the first positional word, which must name a known command; the words
 * after it are kept unparsed for that command. The JSON-valued options stay raw text here;
 * check_json_options turns them into maps once parse_cli_args has returned.
 */
#include "handler/agent/cli/cli_args.hpp"

#include <algorithm>
#include <cstdio>

#include "common/command/allow_undefined_option_parser.hpp"
#include "common/errors.hpp"
#include "handler/agent/cli/cli_main.hpp"
#include "handler/agent/cli/cli_output.hpp"

namespace vxdiag::agent {

namespace {

// The spec for --sandbox carries no choice list, so parse_cli_args checks the value against this
// list after parsing.
const std::vector<std::string> kSandboxTypes = {"none", "agentcore", "modal", "daytona", "runloop", "langsmith"};
const std::vector<std::string> kCommands = {"help", "agents", "skills", "threads", "update"};

// No default_value is set here; callers add one where an absent option must still read as a
// string, as for --agent and --sandbox.
OptionSpec text_option(std::vector<std::string> strings, std::string dest, std::string metavar = "") {
    OptionSpec s;
    s.strings = std::move(strings);
    s.dest = std::move(dest);
    s.metavar = std::move(metavar);
    return s;
}

// Defaults to false so the get<bool>() reads in parse_cli_args find a bool even when the flag is
// absent.
OptionSpec flag_option(std::vector<std::string> strings, std::string dest) {
    OptionSpec s;
    s.strings = std::move(strings);
    s.dest = std::move(dest);
    s.action = OptionSpec::Action::StoreTrue;
    s.default_value = false;
    return s;
}

// The option may appear with or without a value; given bare, dest takes const_value, such as
// RESUME_MOST_RECENT for -r or true for --default-model.
OptionSpec optional_value_option(std::vector<std::string> strings, std::string dest, Value const_value) {
    OptionSpec s;
    s.strings = std::move(strings);
    s.dest = std::move(dest);
    s.action = OptionSpec::Action::StoreOptional;
    s.const_value = std::move(const_value);
    return s;
}

// Only a string counts, so an absent option or a non-string value such as the bare
// --default-model's true gives nullopt.
std::optional<std::string> text(const Value& opts, const char* key) {
    const Value& v = opts[key];
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

// For example, {"none", "modal"} becomes "'none', 'modal'": only the first item has no comma
// before it.
std::string quoted_choices(const std::vector<std::string>& choices) {
    std::string out;
    for (const auto& c : choices) out += (out.empty() ? "'" : ", '") + c + "'";
    return out;
}

}  // namespace

CliArgs parse_cli_args(const std::vector<std::string>& args) {
    AllowUndefinedOptionParser p;
    p.set_prog("zorvane");
    p.set_usage("zorvane [OPTIONS] [agents|skills|threads|update|help] ...");
    p.set_strict(true);
    // The command's own options, such as `agents reset --force`, follow the command word and must
    // reach the sub-command unparsed.
    p.set_stop_at_positional(true);
    add_help_option(p, HelpScreen::Main);
    p.add_option(optional_value_option({"-r", "--resume"}, "resume_thread", RESUME_MOST_RECENT));
    OptionSpec agent = text_option({"-a", "--agent"}, "agent", "NAME");
    agent.default_value = "agent";
    p.add_option(std::move(agent));
    p.add_option(text_option({"-M", "--model"}, "model", "MODEL"));
    p.add_option(text_option({"--model-params"}, "model_params", "JSON"));
    p.add_option(text_option({"--profile-override"}, "profile_override", "JSON"));
    p.add_option(optional_value_option({"--default-model"}, "default_model", true));
    p.add_option(flag_option({"--clear-default-model"}, "clear_default_model"));
    p.add_option(text_option({"-m", "--message"}, "initial_prompt", "TEXT"));
    p.add_option(text_option({"--skill"}, "initial_skill", "NAME"));
    p.add_option(text_option({"-n", "--non-interactive"}, "non_interactive_message", "TEXT"));
    p.add_option(flag_option({"-q", "--quiet"}, "quiet"));
    p.add_option(flag_option({"--no-stream"}, "no_stream"));
    p.add_option(flag_option({"--stdin"}, "stdin"));
    add_json_output_arg(p);
    p.add_option(flag_option({"-y", "--auto-approve"}, "auto_approve"));
    OptionSpec sandbox = text_option({"--sandbox"}, "sandbox", "TYPE");
    sandbox.default_value = "none";
    p.add_option(std::move(sandbox));
    p.add_option(text_option({"--sandbox-id"}, "sandbox_id", "ID"));
    p.add_option(text_option({"--sandbox-setup"}, "sandbox_setup", "PATH"));
    p.add_option(text_option({"-S", "--shell-allow-list"}, "shell_allow_list", "LIST"));
    p.add_option(text_option({"--mcp-config"}, "mcp_config", "PATH"));
    p.add_option(flag_option({"--no-mcp"}, "no_mcp"));
    p.add_option(flag_option({"--trust-project-mcp"}, "trust_project_mcp"));
    p.add_option(flag_option({"--update"}, "update"));
    p.add_option(flag_option({"--acp"}, "acp"));
    // It prints and throws ExitRequest(0) during parsing, so nothing after parse_args runs.
    OptionSpec version;
    version.strings = {"-v", "--version"};
    version.action = OptionSpec::Action::Callback;
    version.takes_value = false;
    version.callback = [](const std::string&, const std::optional<std::string>&, AllowUndefinedOptionParser&) {
        print_version_lines();
        throw ExitRequest(0);
    };
    p.add_option(std::move(version));

    auto parsed = p.parse_args(args);
    const Value& o = parsed.opts;
    CliArgs a;
    a.resume_thread = text(o, "resume_thread");
    // The value_or calls repeat the spec defaults, so a non-string entry still yields the struct's
    // default.
    a.agent = text(o, "agent").value_or("agent");
    a.model = text(o, "model");
    a.model_params_text = text(o, "model_params");
    a.profile_override_text = text(o, "profile_override");
    // Given bare, --default-model holds the const true, so default_model_given is set while
    // default_model stays nullopt, which the caller takes as a request to show the default model.
    if (!o["default_model"].is_null()) {
        a.default_model_given = true;
        a.default_model = text(o, "default_model");
    }
    a.clear_default_model = o["clear_default_model"].get<bool>();
    a.initial_prompt = text(o, "initial_prompt");
    a.initial_skill = text(o, "initial_skill");
    a.non_interactive_message = text(o, "non_interactive_message");
    a.quiet = o["quiet"].get<bool>();
    a.no_stream = o["no_stream"].get<bool>();
    a.stdin_flag = o["stdin"].get<bool>();
    a.output_format = text(o, "output_format").value_or("text");
    a.auto_approve = o["auto_approve"].get<bool>();
    a.sandbox = text(o, "sandbox").value_or("none");
    a.sandbox_id = text(o, "sandbox_id");
    a.sandbox_setup = text(o, "sandbox_setup");
    a.shell_allow_list = text(o, "shell_allow_list");
    a.mcp_config = text(o, "mcp_config");
    a.no_mcp = o["no_mcp"].get<bool>();
    a.trust_project_mcp = o["trust_project_mcp"].get<bool>();
    a.acp = o["acp"].get<bool>();
    a.update = o["update"].get<bool>();

    // This also validates the default "none"; p.error reports the choices and exits.
    if (std::find(kSandboxTypes.begin(), kSandboxTypes.end(), a.sandbox) == kSandboxTypes.end())
        p.error("argument --sandbox: invalid choice: '" + a.sandbox + "' (choose from " + quoted_choices(kSandboxTypes) +
                ")");
    if (!parsed.positionals.empty()) {
        a.command = parsed.positionals.front();
        if (std::find(kCommands.begin(), kCommands.end(), a.command) == kCommands.end())
            p.error("argument command: invalid choice: '" + a.command + "' (choose from " + quoted_choices(kCommands) +
                    ")");
        // Every word after the command, options included, is passed on untouched.
        a.command_args.assign(parsed.positionals.begin() + 1, parsed.positionals.end());
    }
    return a;
}

// The loop returns at the first failure, so --profile-override goes unchecked when --model-params
// is bad.
std::optional<std::string> check_json_options(CliArgs& args) {
    struct Item {
        const char* flag;
        const std::optional<std::string>* text;
        Value* out;
    };
    for (const Item& item : {Item{"--model-params", &args.model_params_text, &args.model_params},
                             Item{"--profile-override", &args.profile_override_text, &args.profile_override}}) {
        // An option that was not given leaves its map null.
        if (!*item.text) continue;
        Value v;
        try {
            v = Value::parse(**item.text);
        } catch (const std::exception& e) {
            std::string why = e.what();
            // nlohmann's texts start with an internal tag such as "[json.exception.parse_error.101] ".
            if (!why.empty() && why.front() == '[') {
                // For example, "[json.exception.parse_error.101] parse error at ..." becomes
                // "parse error at ..."; a text without "] " is kept whole.
                auto close = why.find("] ");
                if (close != std::string::npos) why = why.substr(close + 2);
            }
            return std::string("Error: ") + item.flag + " is not valid JSON: " + why;
        }
        // Valid JSON that is not an object, such as [1,2], is refused as well.
        if (!v.is_object()) return std::string("Error: ") + item.flag + " must be a JSON object";
        *item.out = std::move(v);
    }
    return std::nullopt;
}

}  // namespace vxdiag::agent
