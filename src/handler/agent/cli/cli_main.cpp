#include "handler/agent/cli/cli_main.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <future>
#include <thread>
#include <variant>

#include "common/command/allow_undefined_option_parser.hpp"
#include "common/command/base_command.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/cli/acp_server.hpp"
#include "handler/agent/cli/agent_commands.hpp"
#include "handler/agent/cli/cli_args.hpp"
#include "handler/agent/cli/cli_errors.hpp"
#include "handler/agent/server/graph_server.hpp"
#include "handler/agent/cli/optional_tools.hpp"
#include "handler/agent/cli/standalone_run.hpp"
#include "handler/agent/cli/stdin_pipe.hpp"
#include "handler/agent/cli/thread_commands.hpp"
#include "handler/agent/cli/cli_output.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/display/output_check.hpp"
#include "handler/agent/model/model_config.hpp"
#include "handler/agent/model/llm_env.hpp"
#include "handler/agent/model/model_creation.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/safety/shell_allow_list.hpp"
#include "handler/agent/cli/skills_commands.hpp"
#include "common/tool/unicode_text.hpp"
#include "handler/agent/cli/non_interactive.hpp"
#include "handler/agent/mcp/mcp_tools.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/server/server_process.hpp"
#include "handler/agent/tui/app.hpp"

namespace vxdiag::agent {

namespace {

// A usage error of the entry: standard error, status 2.
[[noreturn]] void usage_error(const std::string& text, const std::vector<std::string>& examples) {
    print_cli_error(text);
    Console err(stderr);
    for (const auto& e : examples) err.print("  " + e, "dim");
    throw ExitRequest(2);
}

void check_mcp_flags(const CliArgs& a) {
    if (a.no_mcp && a.mcp_config)
        usage_error("--no-mcp and --mcp-config are mutually exclusive. Use one or the other.",
                    {"zorvane --no-mcp -n \"task\"", "zorvane --mcp-config ./mcp.json -n \"task\""});
}

void check_usage(const CliArgs& a) {
    check_mcp_flags(a);
    bool output_flags = a.quiet || a.no_stream;
    if (!output_flags || a.non_interactive_message) return;
    if (a.initial_skill)
        usage_error("--skill requires --non-interactive (-n) when combined with --quiet or --no-stream.",
                    {"zorvane --skill code-review -n \"review main.cpp\" -q",
                     "zorvane --skill code-review -m \"review main.cpp\""});
    std::string flags;
    if (a.quiet) flags = "--quiet";
    if (a.no_stream) flags += (flags.empty() ? "" : " and ") + std::string("--no-stream");
    usage_error(flags + " requires --non-interactive (-n) or piped stdin", {"zorvane -q -n \"list the files here\""});
}

std::string config_dir_hint() {
    return "Check the permissions of the agent configuration directory " + default_config_dir() + ".";
}

// --clear-default-model and --default-model; nullopt when neither was given.
std::optional<int> default_model_options(const CliArgs& a) {
    Console out(stdout);
    if (a.clear_default_model) {
        if (!clear_default_model()) {
            print_cli_error("Could not clear the default model. " + config_dir_hint());
            return 1;
        }
        out.print("Default model cleared.", "green");
        return 0;
    }
    if (!a.default_model_given) return std::nullopt;
    if (a.default_model && StringUtils::trim(*a.default_model).empty())
        usage_error("--default-model needs a model name; without a value it shows the default model.",
                    {"zorvane --default-model openai:gpt-5.2", "zorvane --default-model"});
    if (!a.default_model) {
        auto config = ModelConfig::load();
        if (config->default_model) out.print("Default model: " + *config->default_model);
        else out.print("No default model set.");
        return 0;
    }
    std::string spec = *a.default_model;
    if (spec.find(':') == std::string::npos) {
        if (auto provider = detect_provider(spec)) spec = *provider + ":" + spec;
    }
    if (!save_default_model(spec)) {
        print_cli_error("Could not save the default model. " + config_dir_hint());
        return 1;
    }
    out.print("Default model set to " + spec, "green");
    return 0;
}

// `zorvane update` and `--update`: this build is not updated on its own (it
// downloads no code); the answer says how it is.
int run_update_command(const std::vector<std::string>& words, const std::string& output_format) {
    AllowUndefinedOptionParser p;
    p.set_prog("zorvane update");
    p.set_usage("zorvane update");
    p.set_strict(true);
    add_help_option(p, HelpScreen::Update);
    add_json_output_arg(p, output_format);
    auto r = p.parse_args(words);
    if (!r.positionals.empty()) p.error("unrecognized arguments: " + r.positionals.front());
    const std::string message = "zorvane comes with vxdiag " + std::string(VXDIAG_VERSION) +
                                " and is updated with it: install a newer vxdiag build. Nothing was downloaded or "
                                "changed.";
    if (r.opts["output_format"].get<std::string>() == "json") {
        write_json("update", Value{{"updated", false},
                                   {"version", std::string(CLI_VERSION)},
                                   {"vxdiag_version", std::string(VXDIAG_VERSION)},
                                   {"message", message}});
        return 0;
    }
    Console out(stdout);
    out.print("zorvane-cli " + std::string(CLI_VERSION) + " (vxdiag " + VXDIAG_VERSION + ")");
    out.print(message);
    return 0;
}

int run_sub_command(const CliArgs& a) {
    if (a.command == "help") {
        show_help(HelpScreen::Main);
        return 0;
    }
    if (a.command == "update") return run_update_command(a.command_args, a.output_format);
    if (a.command == "agents") return run_agents_command(a.command_args, a.output_format);
    if (a.command == "skills") return run_skills_command(a.command_args, a.output_format);
    return run_threads_command(a.command_args, a.output_format);
}

void print_missing_tool_warnings() {
    for (const auto& tool : check_optional_tools()) print_cli_warning(format_tool_warning_cli(tool));
}

int one_shot(const CliArgs& a) {
    print_missing_tool_warnings();
    // No sandbox provider is built in, "langsmith" included: a run that
    // asked for one must not silently run on this host instead.
    if (a.sandbox != "none") {
        print_cli_error("Sandbox '" + a.sandbox + "' is not available in this build: no sandbox provider is built in.");
        return 1;
    }
    NonInteractiveOptions o;
    o.message = *a.non_interactive_message;
    o.assistant_id = a.agent;
    o.model_name = a.model;
    if (a.model_params.is_object()) o.model_params = a.model_params;
    o.sandbox_type = a.sandbox;
    o.sandbox_id = a.sandbox_id;
    o.sandbox_setup = a.sandbox_setup;
    o.initial_skill = a.initial_skill;
    if (a.profile_override.is_object()) o.profile_override = a.profile_override;
    o.quiet = a.quiet;
    o.stream = !a.no_stream;
    o.mcp_config_path = a.mcp_config;
    o.no_mcp = a.no_mcp;
    o.trust_project_mcp = a.trust_project_mcp;
    o.resume_thread = a.resume_thread;
    return run_non_interactive(o);
}

int interactive(const CliArgs& a) {
    print_missing_tool_warnings();
    if (a.sandbox != "none") {
        print_cli_error("Sandbox '" + a.sandbox + "' is not available in this build: no sandbox provider is built in.");
        return 1;
    }
    if (const char* refusal = full_screen_refusal()) {
        print_cli_error(refusal);
        return 1;
    }
    std::optional<bool> trust = a.no_mcp ? std::optional<bool>() : check_mcp_project_trust(a.trust_project_mcp);
    Console out(stdout);
    try {
        try {
            create_model(a.model, a.model_params.is_object() ? a.model_params : Value::object(),
                         a.profile_override.is_object() ? std::optional<Value>(a.profile_override) : std::nullopt)
                .apply_to_settings();
        } catch (const ModelConfigError& e) {
            print_cli_error(e.what());
            return 1;
        }

        ServerSessionArgs args;
        args.assistant_id = a.agent;
        args.model_name = a.model;
        if (a.model_params.is_object() && !a.model_params.empty()) args.model_params = a.model_params;
        if (a.profile_override.is_object()) args.profile_override = a.profile_override;
        args.auto_approve = a.auto_approve;
        args.sandbox_type = a.sandbox;
        args.sandbox_id = a.sandbox_id;
        args.sandbox_setup = a.sandbox_setup;
        args.enable_ask_user = true;
        args.mcp_config_path = a.mcp_config;
        args.no_mcp = a.no_mcp;
        args.trust_project_mcp = trust;
        args.interactive = true;
        if (settings().shell_allow_list) {
            const auto& list = *settings().shell_allow_list;
            if (!is_allow_all(list)) {
                args.interrupt_shell_only = true;
                args.shell_allow_list = std::get<std::vector<std::string>>(list);
            }
        }

        // The first turn's HTTP library loads once the server is ready: not
        // while the spawner starts it nor while the screen comes up (loading
        // a library holds up every thread being created meanwhile), and the
        // user is still typing the first prompt.
        auto http_library = std::make_shared<std::jthread>();  // outlives the application

        ZorvaneAppOptions app;
        app.assistant_id = a.agent;
        app.auto_approve = a.auto_approve;
        if (a.resume_thread)
            app.resume_thread = *a.resume_thread;
        else
            app.thread_id = generate_thread_id();
        app.initial_prompt = a.initial_prompt;
        if (a.initial_skill) {
            std::string skill = utf8_lower(std::string(unicode_strip(*a.initial_skill)));
            if (!skill.empty()) app.initial_skill = skill;
        }
        if (a.profile_override.is_object()) app.profile_override = a.profile_override;
        // The server starts now, beside the screen's start; the application
        // waits for it in its start-up worker as before (and shows why it
        // failed, whatever step failed).
        auto launch = std::make_shared<std::future<std::shared_ptr<ServerProcess>>>(
            std::async(std::launch::async, [args] { return launch_server(args); }));
        app.start_server = [launch, timeout = args.health_timeout, http_library]() {
            auto started = std::make_shared<StartedServer>(connect_server(launch->get(), timeout));
            *http_library = HttpClient::prepare_in_background();
            std::shared_ptr<const AgentRunner> agent(started, started->agent.get());
            return ZorvaneAppOptions::StartedGraphServer{agent, started};
        };
        AppResult result = run_textual_app(std::move(app));

        if (result.session_stats.request_count > 0 || result.session_stats.wall_time_seconds > 0)
            print_usage_table(result.session_stats, result.session_stats.wall_time_seconds, out);
        bool exists = false;
        if (result.thread_id) {
            try {
                exists = thread_store().thread_exists(*result.thread_id);
            } catch (const std::exception&) {
            }
            if (exists)
                if (auto url = build_langsmith_thread_url(*result.thread_id))
                    out.print("View this thread in LangSmith: " + *url);
        }
        if (result.return_code == 0 && exists) {
            out.print("Resume this thread with:");
            out.print("zorvane -r " + *result.thread_id, "cyan");
        }
        return result.return_code;
    } catch (const std::exception& e) {
        agent_logger("vxdiag.agent.cli").error(std::string("Application error: ") + e.what());
        Console(stderr).print(Line{{"Application error: ", "bold red"}, {e.what(), ""}});
        return 1;
    }
}

int run(const std::vector<std::string>& argv) {
    if (argv.size() == 1 && (argv[0] == "-v" || argv[0] == "--version")) {
        print_version_lines();
        return 0;
    }
    // Every run-time component (HTTP client, .env reader, web-search client)
    // is linked into the program, so the start-up check finds nothing
    // missing; the one part not built, the terminal application, is reported
    // by the interactive session that needs it.

    CliArgs a = parse_cli_args(argv);
    // The llm section of agent.yml means what it means for `vxdiag agent`:
    // exported before the settings are first made (variables already set
    // win), and kept from every child the agent starts.
    for (const auto& name : export_llm_section(llm_section_path(), [](std::string_view line) {
             agent_logger("vxdiag.agent.cli").debug(line);
         }))
        hide_from_children(name);
    if (auto error = check_json_options(a)) {
        Console(stderr).print(Line{{"Error:", "bold red"}, {error->substr(6), ""}});
        return 1;
    }
    if (a.acp) {
        check_mcp_flags(a);
        return run_acp_cli(a);
    }
    if (a.shell_allow_list) {
        std::optional<ShellAllowList> list;
        try {
            list = parse_shell_allow_list(a.shell_allow_list);
        } catch (const std::exception& e) {
            usage_error(std::string("--shell-allow-list: ") + e.what(), {"zorvane -S ls,cat,grep -n \"task\""});
        }
        // A list of separators only would allow nothing, unlike what was asked.
        if (list && std::holds_alternative<std::vector<std::string>>(*list) &&
            std::get<std::vector<std::string>>(*list).empty())
            usage_error("--shell-allow-list names no command: '" + *a.shell_allow_list + "'",
                        {"zorvane -S ls,cat,grep -n \"task\""});
        settings().shell_allow_list = std::move(list);
    }
    if (a.update) {
        if (!a.command.empty())
            usage_error("--update takes no command: use `zorvane update` or `zorvane --update` alone.",
                        {"zorvane update", "zorvane --update --json"});
        return run_update_command({}, a.output_format);
    }
    std::string terminal_warning;
    if (a.command.empty()) {
        if (auto error = apply_stdin_pipe(a, 0, &terminal_warning)) {
            print_cli_error(*error);
            return 1;
        }
    }
    check_usage(a);
    if (auto status = default_model_options(a)) return *status;
    if (!a.command.empty()) return run_sub_command(a);
    if (a.non_interactive_message) return one_shot(a);
    // Only an interactive session reads keys from the terminal.
    if (!terminal_warning.empty()) print_cli_warning(terminal_warning);
    return interactive(a);
}

}  // namespace

void print_version_lines() {
    write_stream(stdout, "zorvane-cli " + std::string(CLI_VERSION) + "\nzorvane (SDK) " + VXDIAG_VERSION + "\n");
}

int cli_main(const std::vector<std::string>& argv, ServerRole server_role) {
    // A reader that went away (`zorvane threads list | head -1`) ends the
    // writes, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    install_signal_handlers();
    // What the components skip or refuse (an untrusted project MCP server, a
    // hook that was killed, a skill that cannot be read) is told on standard error.
    set_agent_log_sink(cli_warning_sink());
    // With ZORVANE_CLI_DEBUG set, the stream loops (one-shot and chat), the
    // clients of the model, the MCP servers and the graph server also write
    // their debug lines to the debug file.
    for (const char* component : {"vxdiag.non_interactive", "vxdiag.textual_adapter", "agent.openai_model",
                                  "zorvane_cli.mcp", "zorvane_cli.acp", "zorvane_cli.server_manager",
                                  "zorvane_cli.remote_client"})
        configure_debug_logging(agent_logger(component));
    // A run ended by a repeated signal exits as an interrupted one-shot run does.
    set_interrupt_exit_status(130);
    // The graph server a one-shot run or a session starts: this program again,
    // in a role of its own.
    if (!argv.empty() && argv[0] == GRAPH_SERVER_ROLE) {
        for (const char* component : {"zorvane_cli.server", "zorvane_cli.server_graph", "zorvane_cli.async_subagents"})
            configure_debug_logging(agent_logger(component));
        // What the parent exported from agent.yml stays out of the agent's commands here too.
        for (const auto& name : llm_section_names_in_env(llm_section_path())) hide_from_children(name);
        if (!server_role) {
            // Someone started this program in the server's role: the server program serves it.
            const std::string program = graph_server_program();
            std::vector<std::string> words{program};
            words.insert(words.end(), argv.begin(), argv.end());
            std::vector<char*> c_argv;
            for (auto& w : words) c_argv.push_back(w.data());
            c_argv.push_back(nullptr);
            ::execv(program.c_str(), c_argv.data());
            print_cli_error("could not start the graph server " + program + ": " + std::strerror(errno));
            return 2;
        }
        try {
            return server_role(std::vector<std::string>(argv.begin() + 1, argv.end()));
        } catch (const InterruptedError&) {
            return 1;
        } catch (const std::exception& e) {
            print_cli_error(e.what());
            return 2;
        }
    }
    // Every way out of the entry's own work passes the check of its output.
    int status = 1;
    try {
        status = run(argv);
    } catch (const ExitRequest& e) {
        status = e.status();
    } catch (const InterruptedError&) {
        Console err(stderr);
        err.print("\n");
        err.print("Interrupted", "yellow");
        status = 0;
    } catch (const std::exception& e) {
        print_cli_error(e.what());
        status = 1;
    }
    return finish_output(status, "zorvane");
}

}  // namespace vxdiag::agent
