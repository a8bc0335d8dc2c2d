#include "handler/agent/cli/standalone_run.hpp"

#include <thread>
#include <variant>

#include "common/signals.hpp"
#include "common/stdout_outcome.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/cli/cli_args.hpp"
#include "handler/agent/cli/cli_errors.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/mcp/mcp_tools.hpp"
#include "handler/agent/server/server_process.hpp"
#include "handler/agent/model/model_creation.hpp"
#include "handler/agent/cli/non_interactive.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/skills/skill_loader.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.non_interactive"); }

// The MCP servers' tool count, loaded beside the server's start: the servers
// are started, asked and closed again. A failure is only logged.
class McpPreload {
public:
    McpPreload() = default;
    McpPreload(const McpPreload&) = delete;
    McpPreload& operator=(const McpPreload&) = delete;
    ~McpPreload() {
        if (worker_.joinable()) worker_.join();
    }

    void start(const std::optional<std::string>& config_path, bool trust_project_mcp) {
        McpLoadOptions mo;
        mo.explicit_config_path = config_path;
        if (trust_project_mcp) mo.trust_project_mcp = true;
        try {
            worker_ = std::thread([this, mo] {
                try {
                    McpLoadResult r = resolve_and_load_mcp_tools(mo);
                    tools_ = r.tools.size();
                    if (r.manager) {
                        try {
                            r.manager->cleanup();
                        } catch (const std::exception& e) {
                            log().warning(std::string("MCP metadata preload cleanup failed: ") + e.what());
                        }
                    }
                } catch (const std::exception& e) {
                    log().debug(std::string("MCP metadata preload failed: ") + e.what());
                } catch (...) {
                    // Interrupted: the run ends with it.
                }
            });
        } catch (const std::exception& e) {
            log().debug(std::string("MCP metadata preload not started: ") + e.what());
        }
    }

    // The tool count (0 when nothing was loaded).
    size_t wait() {
        if (worker_.joinable()) worker_.join();
        return tools_;
    }

private:
    std::thread worker_;
    size_t tools_ = 0;
};

// The thread -r names for a run of `assistant_id` (which becomes the
// thread's own agent when it is the default "agent", as in the chat), or why
// it cannot be continued: a one-shot run never starts a new thread in its
// place.
struct Resumed {
    std::optional<std::string> thread_id;
    std::string error;
};

Resumed resumed_thread(const std::string& wanted, std::string& assistant_id) {
    try {
        ThreadStore& store = thread_store();
        if (wanted == RESUME_MOST_RECENT) {
            std::optional<std::string> filter;
            if (assistant_id != "agent") filter = assistant_id;
            auto id = store.get_most_recent(filter);
            if (!id) return {std::nullopt, filter ? "No previous threads for '" + *filter + "' to resume."
                                                  : std::string("No previous threads to resume.")};
            if (auto agent = store.get_thread_agent(*id)) assistant_id = *agent;
            return {id, ""};
        }
        if (!store.thread_exists(wanted)) {
            std::string text = "Thread '" + wanted + "' not found.";
            std::string similar;
            for (const auto& id : store.find_similar_threads(wanted)) similar += (similar.empty() ? "" : ", ") + id;
            if (!similar.empty()) text += " Did you mean: " + similar + "?";
            return {std::nullopt, text};
        }
        if (assistant_id == "agent")
            if (auto agent = store.get_thread_agent(wanted)) assistant_id = *agent;
        return {wanted, ""};
    } catch (const std::exception& e) {
        log().error(std::string("Thread look-up failed: ") + e.what());
        return {std::nullopt, std::string("Could not look up thread history: ") + e.what()};
    }
}

// A closing line of the run; a console that cannot be written any more is
// no reason for another failure.
void closing(Console& console, const Line& line) {
    try {
        console.print();
        console.print(line);
    } catch (const std::exception&) {
    }
}

}  // namespace

int run_non_interactive(const NonInteractiveOptions& options) {
    NonInteractiveOptions o = options;
    Console console(o.quiet ? stderr : stdout);
    std::string message = o.message;
    Value message_kwargs;
    prefetch_git_branch();  // the thread's metadata names the branch
    // The model request's library loads once the server (and with a shell
    // the local-context detection) has been started, beside the server's
    // own start (ServerProcessOptions::on_spawned); it outlives the server.
    std::jthread http_library;
    try {
        // -r continues a stored thread (and its agent); known before
        // anything starts.
        std::optional<std::string> resumed;
        if (o.resume_thread && !o.resume_thread->empty()) {
            Resumed r = resumed_thread(*o.resume_thread, o.assistant_id);
            if (!r.thread_id) {
                console.print(Line{{"Error:", "bold red"}, {" " + r.error, ""}});
                return 1;
            }
            resumed = r.thread_id;
        }
        // The skills as the run finds them: a SKILL.md it leaves out is said
        // here, since the graph server lists them again out of sight.
        std::optional<SkillDiscovery> skills;
        try {
            skills = discover_skills_and_roots(o.assistant_id);
            for (const auto& line : skipped_skill_warnings(skills->skipped)) print_cli_warning(line);
        } catch (const std::exception& e) {
            log().debug(std::string("Skill discovery before the run failed: ") + e.what());
        }
        // The skill the run starts with: its envelope replaces the message.
        if (o.initial_skill && !StringUtils::trim(*o.initial_skill).empty()) {
            SkillInvocation inv = prepare_skill_invocation(*o.initial_skill, message, o.assistant_id, skills);
            if (!inv.envelope) {
                console.print(Line{{"Error:", "bold red"}, {" " + inv.error, ""}});
                return 1;
            }
            message = inv.envelope->prompt;
            message_kwargs = inv.envelope->message_kwargs;
        }
        // The model, the settings it sets, the thread. The server creates its
        // own from the same settings; this one names the model in the header
        // and the usage table, and reports a bad model before a server starts.
        ModelResult model;
        try {
            model = create_model(o.model_name, o.model_params, o.profile_override);
        } catch (const ModelConfigError& e) {
            console.print(Line{{"Error:", "bold red"}, {std::string(" ") + e.what(), ""}});
            return 1;
        }
        model.apply_to_settings();
        const std::string thread_id = resumed ? *resumed : generate_thread_id();
        std::optional<std::string> sandbox;
        if (o.sandbox_type != "none") sandbox = o.sandbox_type;

        if (!o.quiet) {
            console.print("Running task non-interactively...", "dim");
            std::string header = "CLI: v" + std::string(CLI_VERSION) + " | Agent: " + o.assistant_id +
                                 (o.assistant_id == "agent" ? " (default)" : "");
            if (settings().model_name) header += " | Model: " + *settings().model_name;
            header += " | Thread: " + thread_id;
            console.print(header, "dim");
        }

        // A named MCP configuration that cannot be read ends the run here,
        // before a server starts.
        if (!o.no_mcp && o.mcp_config_path) {
            try {
                load_mcp_config(*o.mcp_config_path);
            } catch (const McpError& e) {
                // A missing file's error already reads "MCP config file not found: <path>".
                std::string what = std::string(e.kind()) == "FileNotFoundError" ? "" : "Failed to load MCP tools: ";
                closing(console, Line{{"Error: " + what + e.what(), "red"}});
                return 1;
            }
        }
        // What the MCP servers offer, for the console; the server loads them
        // itself for the graph.
        McpPreload preload;
        if (!o.no_mcp && !o.quiet) preload.start(o.mcp_config_path, o.trust_project_mcp);

        // The shell policy of the allow-list: no list, no shell; "all", every
        // command; otherwise the graph checks each command against the list.
        std::optional<ShellAllowList> allow_list = settings().shell_allow_list;
        const bool enable_shell = allow_list.has_value();
        const bool unrestricted = is_allow_all(allow_list);
        const bool shell_only = enable_shell && !unrestricted;

        if (!o.quiet) console.print("Starting the agent server...", "dim");
        ServerSessionArgs args;
        args.on_spawned = [&http_library] { http_library = HttpClient::prepare_in_background(); };
        args.assistant_id = o.assistant_id;
        args.model_name = o.model_name;
        if (o.model_params.is_object() && !o.model_params.empty()) args.model_params = o.model_params;
        args.profile_override = o.profile_override;
        args.auto_approve = !enable_shell || unrestricted;
        args.interrupt_shell_only = shell_only;
        if (shell_only) args.shell_allow_list = std::get<std::vector<std::string>>(*allow_list);
        args.sandbox_type = sandbox;
        args.sandbox_id = o.sandbox_id;
        args.sandbox_setup = o.sandbox_setup;
        args.enable_shell = enable_shell;
        args.enable_ask_user = false;
        args.mcp_config_path = o.mcp_config_path;
        args.no_mcp = o.no_mcp;
        if (o.trust_project_mcp) args.trust_project_mcp = true;
        args.interactive = false;
        ServerSession session(args);

        size_t mcp_tools = preload.wait();
        if (!o.quiet && mcp_tools > 0)
            console.print("\u2713 Loaded " + std::to_string(mcp_tools) + (mcp_tools == 1 ? " MCP tool" : " MCP tools"),
                          "green");
        if (!o.quiet) console.print("\u2713 Server ready", "green");

        // Built last: its git branch look-up runs beside the preparation above.
        Value config = build_stream_config(thread_id, o.assistant_id, sandbox);
        AgentLoopOptions loop;
        loop.quiet = o.quiet;
        loop.stream = o.stream;
        loop.message_kwargs = message_kwargs;
        run_agent_loop(session.agent(), message, config, console, loop);
        // After the completion line; a quiet run prints neither.
        if (!o.quiet) {
            console.print();
            console.print("Resume this thread with:");
            console.print("zorvane -r " + thread_id + " -n \"<next task>\"", "cyan");
        }
        return 0;
    } catch (const InterruptedError&) {
        clear_interrupt();
        closing(console, Line{{"Interrupted", "yellow"}});
        return 130;
    } catch (const TerminalConnectionLost& e) {
        // Said once, with its cause; the entry's last check adds nothing.
        log().info(e.what());
        note_stdout_loss_told();
        std::string msg = "zorvane: cannot write the answer: " + e.cause() + "\n";
        if (std::fwrite(msg.data(), 1, msg.size(), stderr) != msg.size()) {
        }
        return 1;
    } catch (const HITLIterationLimitError& e) {
        closing(console, Line{{e.what(), "red"}});
        try {
            console.print(
                "Hint: The agent may be repeatedly attempting commands that are not in the allow-list. Consider "
                "expanding the --shell-allow-list or adjusting the task.",
                "yellow");
        } catch (const std::exception&) {
        }
        return 1;
    } catch (const AgentServerEnded& e) {
        // The part that failed, not the transfer it broke.
        log().error(std::string("Non-interactive run failed: ") + e.what());
        closing(console, Line{{std::string("Error: ") + e.what(), "red"}});
        return 1;
    } catch (const VXDIAGException& e) {
        log().error(std::string("Non-interactive run failed: ") + e.what());
        if (std::string(e.kind()) == "ValueError")
            closing(console, Line{{std::string("Error: ") + e.what(), "red"}});
        else
            closing(console, Line{{"Unexpected error (" + std::string(e.kind()) + "): " + e.what(), "red"}});
        return 1;
    } catch (const std::system_error& e) {
        log().error(std::string("Non-interactive run failed: ") + e.what());
        closing(console, Line{{std::string("Error: ") + e.what(), "red"}});
        return 1;
    } catch (const std::exception& e) {
        log().error(std::string("Non-interactive run failed: ") + e.what());
        closing(console, Line{{std::string("Unexpected error (RuntimeError): ") + e.what(), "red"}});
        return 1;
    }
}

}  // namespace vxdiag::agent
