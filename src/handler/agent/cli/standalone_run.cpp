#include "handler/agent/cli/standalone_run.hpp"

#include <thread>
#include <variant>

#include "common/signals.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/cli/cli_errors.hpp"
#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/graph/local_context.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/mcp/mcp_tools.hpp"
#include "handler/agent/tools/web_tools.hpp"
#include "handler/agent/model/model_creation.hpp"
#include "handler/agent/cli/non_interactive.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/skills/skill_loader.hpp"
#include "handler/agent/graph/standalone_prompt.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.non_interactive"); }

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

int run_non_interactive(const NonInteractiveOptions& o) {
    Console console(o.quiet ? stderr : stdout);
    std::string message = o.message;
    Value message_kwargs;
    // With a shell, the local-context detection starts now and runs beside
    // the preparation (skill, model, MCP servers, graph).
    std::shared_ptr<LocalContextPrefetch> local_context;
    try {
        if (settings().shell_allow_list) local_context = start_local_context_detection();
    } catch (const std::exception& e) {
        log().debug(std::string("Local context detection not started early: ") + e.what());
    }
    prefetch_git_branch();  // the thread's metadata names the branch
    // The model request's library loads meanwhile (it pulls in dozens of others).
    std::jthread http_library([] {
        try {
            HttpClient::prepare();
        } catch (...) {
        }
    });
    try {
        // The skill the run starts with: its envelope replaces the message.
        if (o.initial_skill && !StringUtils::trim(*o.initial_skill).empty()) {
            SkillInvocation inv = prepare_skill_invocation(*o.initial_skill, message, o.assistant_id);
            if (!inv.envelope) {
                console.print(Line{{"Error:", "bold red"}, {" " + inv.error, ""}});
                return 1;
            }
            message = inv.envelope->prompt;
            message_kwargs = inv.envelope->message_kwargs;
        }
        // The model, the settings it sets, the thread.
        ModelResult model;
        try {
            model = create_model(o.model_name, o.model_params, o.profile_override);
        } catch (const ModelConfigError& e) {
            console.print(Line{{"Error:", "bold red"}, {std::string(" ") + e.what(), ""}});
            return 1;
        }
        model.apply_to_settings();
        const std::string thread_id = generate_thread_id();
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

        // The MCP servers' tools: the graph gets them, the console says how
        // many there are.
        McpLoadResult mcp;
        if (!o.no_mcp) {
            McpLoadOptions mo;
            mo.explicit_config_path = o.mcp_config_path;
            if (o.trust_project_mcp) mo.trust_project_mcp = true;
            try {
                mcp = resolve_and_load_mcp_tools(mo);
            } catch (const McpError& e) {
                // A missing file's error already reads "MCP config file not found: <path>".
                std::string what = std::string(e.kind()) == "FileNotFoundError" ? "" : "Failed to load MCP tools: ";
                closing(console, Line{{"Error: " + what + e.what(), "red"}});
                return 1;
            }
        }
        struct McpCleanup {
            std::shared_ptr<MCPSessionManager> manager;
            ~McpCleanup() {
                if (manager) manager->cleanup();
            }
        } mcp_cleanup{mcp.manager};

        // The shell policy of the allow-list: no list, no shell; "all", every
        // command; otherwise the graph checks each command against the list.
        std::optional<ShellAllowList> allow_list = settings().shell_allow_list;
        const bool enable_shell = allow_list.has_value();
        const bool unrestricted = is_allow_all(allow_list);
        const bool shell_only = enable_shell && !unrestricted;

        // The graph is built in this process, with the settings a graph
        // server would receive.
        if (!o.quiet) console.print("Preparing the agent...", "dim");
        CheckpointerScope checkpointer;
        CliAgentOptions opts;
        // The page fetch always; web search only with a key; then the MCP servers' tools.
        opts.tools.push_back(make_fetch_url_tool());
        if (get_tavily_client()) opts.tools.push_back(make_web_search_tool());
        opts.tools.insert(opts.tools.end(), mcp.tools.begin(), mcp.tools.end());
        opts.system_prompt = get_system_prompt(o.assistant_id, sandbox, false);
        opts.interactive = false;
        opts.auto_approve = !enable_shell || unrestricted;
        opts.enable_ask_user = false;
        opts.enable_shell = enable_shell;
        opts.checkpointer = checkpointer.get();
        opts.local_context_prefetch = std::move(local_context);
        opts.interrupt_shell_only = shell_only;
        if (shell_only) opts.shell_allow_list = std::get<std::vector<std::string>>(*allow_list);
        CliAgent agent = create_cli_agent(model.model, o.assistant_id, std::move(opts));
        if (!o.quiet && !mcp.tools.empty())
            console.print("\u2713 Loaded " + std::to_string(mcp.tools.size()) +
                              (mcp.tools.size() == 1 ? " MCP tool" : " MCP tools"),
                          "green");
        if (!o.quiet) console.print("\u2713 Agent ready", "green");

        // Built last: its git branch look-up runs beside the preparation above.
        Value config = build_stream_config(thread_id, o.assistant_id, sandbox);
        AgentLoopOptions loop;
        loop.quiet = o.quiet;
        loop.stream = o.stream;
        loop.message_kwargs = message_kwargs;
        run_agent_loop(agent.graph, message, config, console, loop);
        return 0;
    } catch (const InterruptedError&) {
        clear_interrupt();
        closing(console, Line{{"Interrupted", "yellow"}});
        return 130;
    } catch (const TerminalConnectionLost& e) {
        log().info(e.what());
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
