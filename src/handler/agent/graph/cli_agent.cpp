/*
 * Assembles the agent graph and the approval texts for gated tool calls. create_cli_agent settles
 * the working root, prepares the agent's directories, picks an optional restrictive shell
 * allow-list, collects subagents, builds the main backend, stacks the middleware chain, adds the
 * composite backend with summarization and the approval table, then hands everything to
 * create_deep_agent. The format_*_description helpers build the text shown while a call waits for
 * approval, and add_interrupt_on binds them to tool names. The prefetch constructors build their
 * shell exactly as the graph would, so that create_cli_agent can match the early detection by
 * root.
 */
#include "handler/agent/graph/cli_agent.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <variant>

#include "common/tool/secret_mask.hpp"
#include "handler/agent/tools/builtin_tools.hpp"
#include "handler/agent/tools/ask_user.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/graph/local_context.hpp"
#include "handler/agent/graph/memory_middleware.hpp"
#include "handler/agent/model/model_creation.hpp"
#include "handler/agent/model/model_middleware.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/safety/shell_allow_list_middleware.hpp"
#include "handler/agent/skills/skill_crypto.hpp"
#include "handler/agent/skills/skills_middleware.hpp"
#include "handler/agent/graph/standalone_prompt.hpp"
#include "handler/agent/graph/summarization.hpp"
#include "handler/agent/graph/subagents.hpp"
#include "handler/agent/graph/token_state_middleware.hpp"
#include "handler/agent/safety/unicode_security.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

AgentLogger& log() { return agent_logger("vxdiag.cli_agent"); }

// The argument as text, or `fallback` when missing or null.
std::string arg_text(const ToolCall& call, const char* key, const std::string& fallback) {
    // A null argument counts as missing, and so does any argument of a call whose args are not an
    // object, so the fallback text is shown.
    if (!call.args.is_object() || !call.args.contains(key) || call.args[key].is_null()) return fallback;
    return value_text(call.args[key]);
}

// The first `limit` code points of `text`, "..." appended when it was longer.
std::string cut_code_points(const std::string& text, size_t limit) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) are skipped, so only lead bytes are counted. For "héllo"
        // with limit 2, 'h' and 'é' count to 2, and the next 'l' returns "hé...". A text of
        // exactly `limit` code points comes back unchanged.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == limit) return text.substr(0, i) + "...";
        ++count;
    }
    return text;
}

std::string current_dir() {
    // The error_code overload makes a failing lookup give "." instead of throwing.
    std::error_code ec;
    auto p = fs::current_path(ec);
    return ec ? std::string(".") : p.string();
}

std::string working_directory() {
    // An editor session's project context names the user's directory, which takes precedence over
    // this process's own.
    if (auto ctx = get_server_project_context()) return ctx->user_cwd();
    return current_dir();
}

ApprovalEntry gated(std::function<std::string(const ToolCall&)> describe) {
    ApprovalEntry e;
    // Adapts the one-argument describer to the entry's three-argument form; the state and runtime
    // are ignored.
    e.describe = [describe = std::move(describe)](const ToolCall& call, const AgentState&, const Runtime&) {
        return describe(call);
    };
    return e;
}

// A fixed text, for tools whose description does not depend on the call.
ApprovalEntry gated_text(std::string text) {
    ApprovalEntry e;
    e.description = std::move(text);
    return e;
}

// The agent directory with its memory file (empty when new).
void ensure_agent_memory(const std::string& assistant_id) {
    std::string dir = settings().ensure_agent_dir(assistant_id);
    fs::path md = fs::path(dir) / "AGENTS.md";
    // The file is created empty only when absent, so an existing memory file is never truncated.
    if (!fs::exists(md)) std::ofstream(md).flush();
}

// The main backend's shell in `root`.
std::shared_ptr<LocalShellBackend> shell_backend(const std::string& root) {
    std::map<std::string, std::string> extra_env;
    // The tracing project variable reaches the shell's commands only when settings name one.
    if (settings().user_brindle_project) extra_env[TRACING_PROJECT_VAR] = *settings().user_brindle_project;
    return std::make_shared<LocalShellBackend>(root, std::move(extra_env));
}

}  // namespace

std::shared_ptr<LocalContextPrefetch> start_local_context_detection(const std::optional<std::string>& cwd) {
    // Same backend and root defaulting as create_cli_agent uses without a project context, so its
    // root comparison can accept this prefetch.
    return std::make_shared<LocalContextPrefetch>(shell_backend(cwd.value_or(current_dir())));
}

std::shared_ptr<LocalContextPrefetch> adopt_local_context_detection(
    const std::optional<std::string>& cwd, std::function<std::optional<std::string>(std::stop_token)> source) {
    return std::make_shared<LocalContextPrefetch>(shell_backend(cwd.value_or(current_dir())), std::move(source));
}

std::string format_execute_description(const ToolCall& call, const std::optional<std::string>& cwd) {
    // Shown to the user (the menu, an editor's permission request) with its
    // secrets masked; the hidden characters are looked for in what runs.
    std::string raw = arg_text(call, "command", "N/A");
    // The raw text with markers is built from the masked form and cut to RAW_COMMAND_LIMIT code
    // points, so no secret leaks through the warning lines.
    const std::string shown = mask_secret_text(raw);
    std::string out = "Execute Command: " + strip_dangerous_unicode(shown) + "\n";
    // Where the command runs: the agent's directory, which an editor's
    // session sets apart from this process's own.
    out += "Working Directory: " + cwd.value_or(working_directory());
    auto issues = detect_dangerous_unicode(raw);
    if (!issues.empty()) {
        out += "\n" + get_glyphs().warning + "  Hidden Unicode detected: " + summarize_issues(issues);
        out += "\nRaw: " + cut_code_points(render_with_unicode_markers(shown), RAW_COMMAND_LIMIT);
    }
    return out;
}

std::string format_write_file_description(const ToolCall& call, const std::optional<std::string>& cwd) {
    std::string path = arg_text(call, "file_path", "");
    std::error_code ec;
    // A relative path is joined to the working directory, while an absolute one replaces it. An
    // empty path, or a failed check, reports "Create".
    bool exists = !path.empty() && fs::exists(fs::path(cwd.value_or(working_directory())) / path, ec);
    return std::string("Action: ") + (exists ? "Overwrite" : "Create") + " file";
}

std::string format_edit_file_description(const ToolCall& call) {
    // Only a `replace_all` of true selects all occurrences; an absent key means a single one.
    bool all = call.args.is_object() && call.args.contains("replace_all") && call.args["replace_all"] == true;
    return std::string("Action: Replace text (") + (all ? "all occurrences" : "single occurrence") + ")";
}

std::string format_web_search_description(const ToolCall& call) {
    const Glyphs& g = get_glyphs();
    // Absent arguments show "unknown" and a maximum of 5 results.
    return "Query: " + mask_secret_text(arg_text(call, "query", "unknown")) + "\nMax results: " + arg_text(call, "max_results", "5") +
           "\n\n" + g.warning + "  This will use Tavily API credits";
}

std::string format_fetch_url_description(const ToolCall& call) {
    const Glyphs& g = get_glyphs();
    std::string url = arg_text(call, "url", "unknown");
    std::string out = "URL: " + strip_dangerous_unicode(mask_secret_text(url)) + "\nTimeout: " + arg_text(call, "timeout", "30") +
                      "s\n\n" + g.warning + "  Will fetch and convert web content to markdown";
    // The safety check looks at the unmasked URL, the one that will actually be fetched.
    UrlSafetyResult check = check_url_safety(url);
    if (!check.safe) out += "\n" + g.warning + "  URL warning: " + format_warning_detail(check.warnings);
    if (check.decoded_domain) out += "\n" + g.warning + "  Decoded domain: " + *check.decoded_domain;
    return out;
}

std::string format_task_description(const ToolCall& call) {
    const Glyphs& g = get_glyphs();
    std::string rule;
    // Forty box-drawing glyphs make the separator above the instructions.
    for (int i = 0; i < 40; ++i) rule += g.box_horizontal;
    return "Subagent Type: " + arg_text(call, "subagent_type", "unknown") + "\n\n" + g.warning +
           " Subagent will have access to file operations and shell commands " + g.warning +
           "\n\nTask Instructions:\n" + rule + "\n" +
           cut_code_points(arg_text(call, "description", "unknown"), TASK_DESCRIPTION_LIMIT);
}

ApprovalTable add_interrupt_on(const std::optional<std::string>& cwd) {
    ApprovalTable t;
    // `cwd` is captured by value, so each description later reports the directory fixed when the
    // table was made.
    t["execute"] = gated([cwd](const ToolCall& call) { return format_execute_description(call, cwd); });
    t["write_file"] = gated([cwd](const ToolCall& call) { return format_write_file_description(call, cwd); });
    t["edit_file"] = gated(format_edit_file_description);
    t["web_search"] = gated(format_web_search_description);
    t["fetch_url"] = gated(format_fetch_url_description);
    t["task"] = gated(format_task_description);
    t["launch_async_subagent"] = gated_text(ASYNC_SUBAGENT_APPROVAL_TEXT);
    t["update_async_subagent"] = gated_text(ASYNC_SUBAGENT_APPROVAL_TEXT);
    t["cancel_async_subagent"] = gated_text(ASYNC_SUBAGENT_APPROVAL_TEXT);
    // compact_conversation is gated only while this constant is true.
    if (REQUIRE_COMPACT_TOOL_APPROVAL) t["compact_conversation"] = gated_text(COMPACT_CONVERSATION_APPROVAL_TEXT);
    return t;
}

CliAgent create_cli_agent(std::shared_ptr<ChatModel> model, const std::string& assistant_id,
                          CliAgentOptions options) {
    Settings& s = settings();

    // 2: where the agent works.
    std::optional<std::string> cwd = options.cwd;
    // An explicit `cwd` takes precedence over the project context's directory.
    if (!cwd && options.project_context) cwd = options.project_context->user_cwd();

    // 3-4: the agent's own directories.
    if (options.enable_memory || options.enable_skills) ensure_agent_memory(assistant_id);
    if (options.enable_skills) s.ensure_user_skills_dir(assistant_id);

    // 5: a restrictive shell allow-list checked inside the graph.
    std::optional<std::vector<std::string>> restrictive;
    // Auto-approval turns this path off entirely. Otherwise the caller's list takes precedence
    // over the settings' list, and a settings value that allows everything is not restrictive.
    if (options.interrupt_shell_only && !options.auto_approve) {
        if (options.shell_allow_list) {
            restrictive = options.shell_allow_list;
        } else if (s.shell_allow_list && !is_allow_all(s.shell_allow_list)) {
            restrictive = std::get<std::vector<std::string>>(*s.shell_allow_list);
        } else {
            log().warning(
                "interrupt_shell_only=True but no restrictive shell allow-list available; falling back to standard "
                "HITL interrupts");
        }
    }
    MiddlewarePtr allow_list_mw;
    // One middleware instance is shared by the main chain and every subagent.
    if (restrictive) allow_list_mw = std::make_shared<ShellAllowListMiddleware>(ShellAllowList(*restrictive));

    // A given project context names the project's directories.
    const auto& pc = options.project_context;
    // A project context replaces all four settings look-ups, so its directories are used
    // throughout.
    std::optional<std::string> project_agents = pc ? pc->project_agents_dir() : s.get_project_agents_dir();
    std::optional<std::string> project_skills = pc ? pc->project_skills_dir() : s.get_project_skills_dir();
    std::optional<std::string> project_agent_skills =
        pc ? pc->project_agent_skills_dir() : s.get_project_agent_skills_dir();
    std::vector<std::string> project_memory = pc ? pc->project_agent_md_paths() : s.get_project_agent_md_path();

    // 6: subagents.
    std::vector<SubAgentSpec> subagents;
    bool has_general = false;
    for (const auto& record : list_subagents(s.get_user_agents_dir(assistant_id), project_agents)) {
        SubAgentSpec spec = to_subagent_spec(record);
        if (allow_list_mw) spec.middleware.push_back(allow_list_mw);
        // Records whether a user or project subagent already has the general-purpose name, so the
        // built-in one is not added twice.
        has_general = has_general || spec.name == kGeneralPurposeName;
        subagents.push_back(std::move(spec));
    }
    // The built-in general-purpose subagent is appended only under an allow-list, so that one also
    // goes through the same check.
    if (allow_list_mw && !has_general) {
        SubAgentSpec general = general_purpose_subagent();
        general.middleware.push_back(allow_list_mw);
        subagents.push_back(std::move(general));
    }

    // 7: the main backend.
    std::string root = cwd.value_or(current_dir());
    BackendPtr main;
    std::shared_ptr<LocalShellBackend> shell_main;
    if (options.enable_shell) {
        // `shell_main` keeps the concrete shell type for the local-context middleware, while
        // `main` is rewrapped below.
        main = shell_main = shell_backend(root);
    } else {
        main = std::make_shared<FileBackend>(root, false);
    }
    // The model reads skill files through the main backend too: an
    // encrypted SKILL.md reaches it in plain text.
    main = std::make_shared<DecryptingFilesystemBackend>(main);

    // 8: the middleware chain, outermost first.
    std::vector<MiddlewarePtr> chain;
    chain.push_back(std::make_shared<ConfigurableModelMiddleware>());
    chain.push_back(std::make_shared<ToolCallRepairMiddleware>());
    chain.push_back(std::make_shared<TokenStateMiddleware>());
    if (options.enable_ask_user) chain.push_back(std::make_shared<AskUserMiddleware>());
    // A separate file backend over the same root; memory and skills are read through it rather
    // than through the shell.
    auto real_files = std::make_shared<FileBackend>(root, false);
    if (options.enable_memory) {
        // The user's AGENTS.md comes first, then each project memory path.
        std::vector<std::string> sources{s.get_user_agent_md_path(assistant_id)};
        sources.insert(sources.end(), project_memory.begin(), project_memory.end());
        chain.push_back(std::make_shared<MemoryMiddleware>(real_files, std::move(sources)));
    }
    if (options.enable_skills) {
        // Skill sources in order: built-in, the user's, the user-agent directory, then the
        // project's two when present.
        std::vector<std::string> sources{s.get_built_in_skills_dir(), s.get_user_skills_dir(assistant_id),
                                         s.get_user_agent_skills_dir()};
        if (project_skills) sources.push_back(*project_skills);
        if (project_agent_skills) sources.push_back(*project_agent_skills);
        chain.push_back(std::make_shared<SkillsMiddleware>(std::make_shared<DecryptingFilesystemBackend>(real_files),
                                                           std::move(sources)));
    }
    if (main->can_execute()) {
        // The early detection counts only when it ran in this graph's directory.
        std::shared_ptr<LocalContextPrefetch> prefetch = options.local_context_prefetch;
        auto* shell = prefetch ? dynamic_cast<const LocalShellBackend*>(prefetch->backend().get()) : nullptr;
        // The prefetch is dropped when the shell is off, when its backend is not a local shell, or
        // when its root differs. For example, a detection started in /a is dropped for root /b,
        // and the middleware then detects again itself.
        if (!options.enable_shell || !shell || shell->root() != root) prefetch.reset();
        // The shell itself, not its file-reading wrapper: its detection runs in this process.
        chain.push_back(std::make_shared<LocalContextMiddleware>(shell_main ? BackendPtr(shell_main) : main,
                                                                 std::vector<MCPServerInfo>{}, prefetch));
    }
    // Added after the context middleware, so the allow-list sits deeper in the chain.
    if (allow_list_mw) chain.push_back(allow_list_mw);

    // 11: the composite backend. Conversation history lives in the
    // assistant's directory, so a resumed thread finds the file its summary
    // names; large results go to a new temporary directory.
    auto composite = composite_with_result_routes(main, ensure_conversation_history_dir(assistant_id));
    // Summarization writes through the composite, so offloaded history lands in its routes.
    chain.push_back(std::make_shared<SummarizationMiddleware>(model, composite));

    // 10: the approval table.
    ApprovalTable interrupt_on;
    // With an allow-list, shell calls are checked inside the graph and no standard interrupts are
    // set. The table gets `root`, so its descriptions use the graph's directory.
    if (!options.auto_approve && !allow_list_mw) {
        interrupt_on = add_interrupt_on(root);
        if (options.extra_interrupt_on)
            for (const auto& [name, entry] : *options.extra_interrupt_on) interrupt_on[name] = entry;
    }

    // 12: the graph, with the run configuration's recursion limit.
    DeepAgentOptions deep;
    deep.model = std::move(model);
    // 9: the system prompt.
    deep.system_prompt = options.system_prompt ? *options.system_prompt
                                               : get_system_prompt(assistant_id, std::nullopt, options.interactive, cwd);
    deep.tools = std::move(options.tools);
    deep.backend = composite;
    deep.middleware = std::move(chain);
    deep.checkpointer = options.checkpointer;
    deep.subagents = std::move(subagents);
    deep.interrupt_on = std::move(interrupt_on);
    // Turns a model spec string into a model and keeps only the model from create_model's result.
    deep.model_factory = [](const std::string& spec) { return create_model(spec).model; };
    deep.recursion_limit = RECURSION_LIMIT;
    // The composite backend is returned alongside the graph, so callers can reach the same routes.
    return CliAgent{create_deep_agent(std::move(deep)), composite};
}

}  // namespace vxdiag::agent
