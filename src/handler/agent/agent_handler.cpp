/*
 * Runs the agent command. The handler loads agent.yml merged over built-in defaults and exports
 * its LLM settings into the environment. It then builds the cluster registry from the default
 * configuration, switches to a cluster named with -c and creates the tools. Finally it runs either
 * a single-shot request or the full-screen chat. The vxdiag tools read the active path through the
 * shared `active_` cell, and `use_cluster` keeps that cell equal to the registry's path after each
 * successful switch. The database tools hold a raw pointer to `registry_`, so the registry is
 * built before the tools and closed only when `handle` returns.
 */
#include "handler/agent/agent_handler.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/command/base_command.hpp"
#include "common/config/constants.hpp"
#include "common/errors.hpp"
#include "common/service_settings.hpp"
#include "common/signals.hpp"
#include "common/stdout_outcome.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/util.hpp"
#include "common/tool/yaml_utils.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/tools/config_gen_tools.hpp"
#include "handler/agent/tools/db_tools.hpp"
#include "handler/agent/tools/knowledge_tools.hpp"
#include "handler/agent/tools/vxdiag_tools.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/graph/local_context.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/tools/file_ops.hpp"
#include "handler/agent/session/hooks.hpp"
#include "handler/agent/model/llm_env.hpp"
#include "handler/agent/model/model_creation.hpp"
#include "handler/agent/cli/non_interactive.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/cli/cli_errors.hpp"
#include "handler/agent/skills/skill_crypto.hpp"
#include "handler/agent/skills/skill_loader.hpp"
#include "handler/agent/tui/app.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

AgentLogger& log() { return agent_logger("vxdiag.agent"); }

// These defaults match the defaults of `AgentConfig`. The file's `ui` map is laid over them key by
// key.
Value ui_defaults() {
    return Value{{"show_welcome", true},
                 {"show_beta_warning", true},
                 {"clear_screen", true},
                 {"prompt", "vxdiag agent> "},
                 {"tool_approval", true},
                 {"stream_output", false},
                 {"show_usage_after_turn", false},
                 {"show_tool_trace", true},
                 {"auto_compact", true},
                 {"context_window_tokens", nullptr},
                 {"auto_compact_threshold_ratio", 0.85},
                 {"auto_compact_min_messages", 2},
                 {"show_usage_cost", false}};
}

Value skills_defaults() {
    return Value{{"enabled", true},
                 {"directory", ""},
                 {"validate", true},
                 {"script_timeout", 60},
                 {"run_script_tool", false}};
}

// The overlay is shallow: each top-level key of `over` replaces the base's value whole, and a
// non-map `over` changes nothing.
void overlay(Value& base, const Value& over) {
    if (!over.is_object()) return;
    for (const auto& [k, v] : over.items()) base[k] = v;
}

// The thread -r names, when this agent may continue it: (true, id) or
// (false, why not). "__MOST_RECENT__" (a bare -r) is the agent's newest thread.
std::pair<bool, std::string> resumable_thread(const std::string& wanted) {
    ThreadStore& store = thread_store();
    if (wanted == "__MOST_RECENT__") {
        if (auto id = store.get_most_recent(std::string(ASSISTANT_ID))) return {true, *id};
        return {false, std::string("No thread of the agent '") + ASSISTANT_ID + "' to resume."};
    }
    if (!store.thread_exists(wanted)) {
        std::string text = "Thread '" + wanted + "' not found.";
        std::string similar;
        // Similar ids are joined with ", ", for example "Did you mean: t1, t2?".
        for (const auto& id : store.find_similar_threads(wanted)) similar += (similar.empty() ? "" : ", ") + id;
        if (!similar.empty()) text += " Did you mean: " + similar + "?";
        return {false, text};
    }
    // A thread with no recorded agent compares unequal to `ASSISTANT_ID` and is refused too.
    if (store.get_thread_agent(wanted) != std::optional<std::string>(ASSISTANT_ID))
        return {false, "Thread '" + wanted + "' is not a thread of the agent '" + ASSISTANT_ID + "'."};
    return {true, wanted};
}

// Why a cluster file named with -c cannot be used; nullopt when it reads.
std::optional<std::string> unreadable_cluster_file(const std::string& path) {
    std::error_code ec;
    // A directory gets a fixed reason before the loader is tried. Otherwise the loader's exception
    // text is the reason. Whether a `vxcluster` section exists is checked later by
    // `switch_cluster`.
    if (fs::is_directory(path, ec)) return "it is a directory";
    try {
        YamlUtils::load_file(path);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// In silent mode standard output holds the result document alone: the
// one-shot run's console and answer become lines of the trace log, as they
// are written.
class TraceLogFile {
public:
    // `fopencookie` builds a `FILE*` whose writes call `take` on this object. Because `this` is
    // the cookie, the object is non-copyable and is built in place.
    explicit TraceLogFile(IOPtr io) : io_(std::move(io)) {
        cookie_io_functions_t f{};
        f.write = [](void* self, const char* data, size_t n) -> ssize_t {
            static_cast<TraceLogFile*>(self)->take(std::string_view(data, n));
            return static_cast<ssize_t>(n);
        };
        // The close callback does nothing, because this object, not the stream, owns the buffered
        // text.
        f.close = [](void*) { return 0; };
        file_ = ::fopencookie(this, "w", f);
    }
    ~TraceLogFile() {
        // `fclose` runs first so stdio's buffer is flushed through `take`. Only then is an
        // unfinished last line logged.
        if (file_) std::fclose(file_);
        if (!pending_.empty()) io_->log(INFO, pending_);
    }
    TraceLogFile(const TraceLogFile&) = delete;
    TraceLogFile& operator=(const TraceLogFile&) = delete;
    // Standard error when the stream could not be made: never standard output.
    FILE* get() const { return file_ ? file_ : stderr; }

private:
    void take(std::string_view data) {
        pending_.append(data);
        // Each complete line is logged without its newline and erased. For example, writing "a\nb"
        // logs "a" and leaves "b" pending for the next write or the destructor.
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1))
            io_->log(INFO, pending_.substr(0, nl));
    }
    IOPtr io_;
    FILE* file_ = nullptr;
    std::string pending_;
};

}  // namespace

AgentPaths agent_paths() {
    // `bootstrap_environment` runs before the paths are built, on every call.
    bootstrap_environment();
    return AgentPaths{vxdiag_path({"config", "agent.yml"}), vxdiag_path({"agent", "skills"}),
                      vxdiag_path({"config.yml"})};
}

const std::string SYSTEM_PROMPT = R"(You are the vxdiag agent, a diagnostic assistant for the Vexora distributed SQL database.

## What you can do
1. Run vxdiag's diagnostic commands: gather (logs, stacks, performance samples, OS statistics, reports), analyze, check (inspections) and rca (root-cause analysis).
2. Analyse the results of those commands: the files they gathered and the reports they wrote.
3. Recommend diagnostic steps from a description of a problem.
4. Explain Vexora concepts and how to troubleshoot them.
5. Query the database with SQL (db_query).
6. Generate vxdiag's cluster configuration (generate_vxdiag_config).
7. Diagnose several clusters in one session.

## Several clusters
- The default cluster configuration is ~/.vxdiag/config.yml; other clusters are *.yml or *.yaml files beside it.
- When asked which clusters exist, call list_vxdiag_clusters first.
- In the interactive application, `/use <short_name|full_path>` is only for switching the active cluster for the rest of the session.
- For a one-off diagnosis of another cluster, pass cluster_config_path (a short name or a full path) to the tool instead.

## Choosing a gather tool
- gather_log: only the database server's own logs (server, election and root service logs; 日志, 服务端日志, 选举日志, RS 日志).
- gather_vxproxy_log: the SQL proxy's logs (代理日志, vxproxy 日志); never use gather_log for them.
- gather_wqm_log: the data migration service's logs (迁移服务日志, WQM 日志); it needs the wqm section in config.yml.
- gather_ash: ASH reports (ASH 报告, 活跃会话历史报告).
- gather_awr: AWR reports (AWR 报告, 性能报告).
- gather_plan_monitor: only the SQL plan monitor of one trace id (执行计划监控, SQL 计划监控).

## After a gather
When asked to analyse the gathered logs, locate the files in the gather output directory with ls, read them with read_file and summarise what you found. analyze_log serves only the server-node logs of a database cluster.

## Paths
- Always use absolute paths for configuration files, logs and output directories, never relative ones.
- Show the user fully resolved absolute paths.
- cluster_config_path takes an absolute path or a short name.

## Conduct
- Answer in the user's language.
- Be concise; use bullet points or tables for lists.
- When a tool fails, suggest concrete next steps.
- Run only read-only SQL: SELECT, SHOW, DESCRIBE, EXPLAIN.
- Confirm with the user before starting long-running operations.
)";

Value load_agent_config(const std::optional<std::string>& config_path, const IOPtr& stdio) {
    // An explicit path overrides the default agent.yml. A missing file is only reported verbosely,
    // and an unreadable one as a warning, so in both cases the defaults below apply.
    const std::string path = config_path.value_or(agent_paths().agent_config_path);
    IOPtr io = get_stdio(stdio);
    Value file = Value::object();
    AgentConfigRead r = read_agent_config(path);
    if (r.status == AgentConfigRead::Status::Ok) {
        file = std::move(r.doc);
        io->verbose("Loaded agent config from " + path);
    } else if (r.status == AgentConfigRead::Status::Error) {
        io->warn("Failed to load agent config from " + path + ": " + r.error);
    } else {
        io->verbose("Agent config file not found: " + path + ", using defaults");
    }
    // A missing section yields null, which `overlay` ignores.
    auto section = [&](const char* name) { return file.contains(name) ? file[name] : Value(nullptr); };

    Value ui = ui_defaults();
    overlay(ui, section("ui"));

    Value mcp = Value{{"enabled", true}, {"servers", Value::object()}};
    Value mcp_file = section("mcp");
    if (mcp_file.is_object()) {
        if (mcp_file.contains("enabled")) mcp["enabled"] = mcp_file["enabled"];
        const Value servers = mcp_file.contains("servers") ? mcp_file["servers"] : Value(nullptr);
        // `mcp.servers` may be JSON text: it is parsed and used when non-empty. Text that fails to
        // parse leaves an empty map with a warning. A non-empty map is used as it is, and any
        // other kind keeps the empty default.
        if (servers.is_string() && !StringUtils::trim(servers.get<std::string>()).empty()) {
            try {
                Value parsed = Value::parse(servers.get<std::string>());
                if (!parsed.empty()) mcp["servers"] = parsed;
            } catch (const std::exception& e) {
                io->warn(std::string("Failed to parse MCP servers JSON: ") + e.what() + ", using built-in server");
                mcp["servers"] = Value::object();
            }
        } else if (servers.is_object() && !servers.empty()) {
            mcp["servers"] = servers;
        }
    }

    Value skills = skills_defaults();
    overlay(skills, section("skills"));
    // The skills directory is trimmed. An empty or non-text value means the default skills
    // directory; otherwise the value goes through `expand_vxdiag_path`.
    std::string dir = skills["directory"].is_string() ? std::string(StringUtils::trim(skills["directory"].get<std::string>()))
                                                      : std::string();
    skills["directory"] = dir.empty() ? agent_paths().default_skills_directory : expand_vxdiag_path(dir);

    Value knowledge = Value{{"enabled", false}, {"bearer_token", ""}};
    overlay(knowledge, section("vexora_knowledge"));

    // `llm` is passed through only when it is a map.
    Value llm = section("llm").is_object() ? section("llm") : Value::object();

    return Value{{"mcp", mcp}, {"skills", skills}, {"ui", ui}, {"vexora_knowledge", knowledge}, {"llm", llm}};
}

std::vector<std::string> inject_llm_env(const std::optional<std::string>& config_path, const IOPtr& stdio) {
    IOPtr io = get_stdio(stdio);
    // The returned names are the variables that were set. `handle` hides each of them from child
    // processes.
    return export_llm_section(config_path.value_or(agent_paths().agent_config_path),
                              [&](std::string_view line) { io->verbose(std::string(line)); });
}

// ---- the handler ----------------------------------------------------------------------

AiAgentHandler::AiAgentHandler(std::shared_ptr<HandlerContext> context)
    : SafeStdio(context ? context->stdio : nullptr), context_(std::move(context)) {
    // Without a context, `options_` stays empty, so every option lookup falls back to its default.
    if (context_) options_ = context_->options;
}

AiAgentHandler::~AiAgentHandler() = default;

std::string AiAgentHandler::active_config_path() const { return active_->get(); }

std::pair<bool, std::string> AiAgentHandler::use_cluster(const std::string& config_path) {
    if (!registry_) return {false, "Agent dependencies are not initialized."};
    auto result = registry_->switch_cluster(config_path);
    // The cell is updated only on success, and with the registry's resolved absolute path rather
    // than the user's text, so the tools see the same file the registry uses.
    if (result.first) active_->set(registry_->config_path());
    return result;
}

std::string AiAgentHandler::current_cluster_info() const {
    if (!registry_) return "Agent dependencies are not initialized.";
    return registry_->current_cluster_info();
}

std::optional<std::string> AiAgentHandler::command_line_cluster() {
    // A -c given on the command line names the cluster to diagnose; its
    // default is the home directory's config.yml.
    Value c = Util::get_option(options_, "c");
    const std::string default_c = user_home_dir() + "/.vxdiag/config.yml";
    // A -c whose text equals the home directory's config.yml is treated as not given. Any other
    // value is made absolute against the working directory and normalised, and the raw text is
    // kept if that fails.
    if (c.is_string() && !c.get<std::string>().empty() && c.get<std::string>() != default_c) {
        std::error_code ec;
        auto abs = fs::absolute(c.get<std::string>(), ec);
        return ec ? c.get<std::string>() : abs.lexically_normal().string();
    }
    return std::nullopt;
}

void AiAgentHandler::build_own_tools() {
    // The vxdiag tools capture the shared cell, so a later /use changes the cluster they use by
    // default.
    own_tools_ = create_vxdiag_tools([cell = active_] { return cell->get(); }, stdio);
    DbQueryOptions db_options;
    if (context_) db_options = DbQueryOptions::from_inner_config(context_->inner_config);
    // The database tools capture a raw registry pointer: `registry_` must exist before this call
    // and outlive the tools.
    for (auto& t : create_db_tools([r = registry_.get()] { return r; }, db_options)) own_tools_.push_back(std::move(t));
    for (auto& t : create_config_gen_tools(stdio)) own_tools_.push_back(std::move(t));
    const AgentConfig config = AgentConfig::from_dict(agent_config_);
    // Knowledge tools are added only when enabled. Their token is copied now, so later changes to
    // the settings do not reach them.
    if (config.vexora_knowledge_enabled) {
        KnowledgeGatewayOptions gateway;
        if (context_) gateway = KnowledgeGatewayOptions::from_inner_config(context_->inner_config);
        for (auto& t : create_knowledge_tools([token = config.vexora_knowledge_bearer_token] { return token; },
                                              std::move(gateway)))
            own_tools_.push_back(std::move(t));
    }
}

VxdiagResult AiAgentHandler::handle() {
    // A reader that goes away must become an error we report, not a signal
    // that ends the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Encrypted skill bodies use the pass phrase and salt of the inner configuration.
    if (context_) {
        configure_skill_encryption(context_->inner_config);
        ServiceSettings services = ServiceSettings::from_inner_config(context_->inner_config);
        set_tracing_endpoint_setting(services.tracing_endpoint);
        set_command_urls({services.docs_url, services.changelog_url, services.feedback_url});
    }
    // The previous log sink is put back by `restore` on every return path of `handle`, including
    // early errors.
    AgentLogSink previous_sink = set_agent_log_sink(trace_log_sink(stdio));
    struct RestoreSink {
        AgentLogSink sink;
        ~RestoreSink() { set_agent_log_sink(std::move(sink)); }
    } restore{std::move(previous_sink)};
    // With ZORVANE_CLI_DEBUG set, the stream loops (one-shot and chat) and
    // the model client also write their debug lines to the debug file.
    configure_debug_logging(agent_logger("vxdiag.non_interactive"));
    configure_debug_logging(agent_logger("agent.openai_model"));
    configure_debug_logging(agent_logger("vxdiag.textual_adapter"));  // the chat's turns

    // Settings are loaded before anything reads `agent_config_`. `AgentConfig::from_dict` and
    // `build_own_tools` depend on them.
    agent_config_ = load_agent_config(std::nullopt, stdio);
    for (const auto& name : inject_llm_env(std::nullopt, stdio)) hide_from_children(name);
    // The environment is final now: a single-shot run starts its
    // local-context detection, which then runs beside the rest of the
    // preparation (registry, model, graph) instead of before the first request.
    if (Value m = Util::get_option(options_, "non_interactive_message"); m.is_string() && !m.get<std::string>().empty()) {
        try {
            local_context_ = start_local_context_detection();
        } catch (const std::exception& e) {
            log().debug(std::string("Local context detection not started early: ") + e.what());
        }
        prefetch_git_branch();  // the thread's metadata names the branch
        // The model request's library loads meanwhile (it pulls in dozens of
        // others), once the detection's programs have started: loading a
        // library holds up every thread being created meanwhile.
        http_library_ = HttpClient::prepare_in_background([detection = std::weak_ptr<LocalContextPrefetch>(local_context_)] {
            if (auto d = detection.lock()) d->wait_started();
        });
    }
    struct StopDetection {
        std::shared_ptr<LocalContextPrefetch>& p;
        // `local_context_` is reset when `handle` returns. In a single-shot run it has already
        // been moved into the agent options, so the reset then does nothing.
        ~StopDetection() { p.reset(); }
    } stop_detection{local_context_};

    Value items = Util::get_option(options_, "config");
    if (items.is_array() && !items.empty())
        stdio->warn("The agent does not use --config items; its tools read cluster configuration files (-c or " +
                    agent_paths().vxdiag_config_path + ").");
    const AgentConfig config = AgentConfig::from_dict(agent_config_);
    const std::string default_cluster = agent_paths().vxdiag_config_path;
    // The registry starts on the default file even when that file is missing. Its section is then
    // an empty map, and `current_cluster_info` reports no cluster.
    registry_ = std::make_unique<AgentDependencies>(read_vxcluster_config(default_cluster), stdio, default_cluster,
                                                    config.vexora_knowledge_bearer_token);
    // Whatever the run's outcome, the cached database connections are closed.
    struct CloseRegistry {
        AgentDependencies& r;
        // `close` runs on every return from `handle`, after the run that used the connections has
        // ended.
        ~CloseRegistry() { r.close(); }
    } close_registry{*registry_};
    // The cell is initialised from the registry before -c is applied, so the tools always start
    // with a path.
    active_->set(registry_->config_path());
    if (auto named = command_line_cluster()) {
        // -c names the cluster to diagnose: one that cannot be used ends the
        // run rather than leaving the tools on another cluster.
        auto why = unreadable_cluster_file(*named);
        std::string text;
        if (!why) {
            auto [ok, switched] = use_cluster(*named);
            if (!ok) why = switched;
            text = switched;
        }
        if (why) {
            std::string error = "Cannot use the cluster configuration given with -c (" + *named + "): " + *why;
            stdio->error(error);
            return VxdiagResult::input_error(error);
        }
        stdio->verbose(text);
    }
    // Tools are built only after the registry exists and -c has been applied.
    build_own_tools();

    Value message = Util::get_option(options_, "non_interactive_message");
    bool quiet = value_truthy(Util::get_option(options_, "quiet", false));
    bool no_stream = value_truthy(Util::get_option(options_, "no_stream", false));
    Value resume = Util::get_option(options_, "resume_thread");
    // A non-empty message selects the single-shot run; `--no_stream` turns streaming off there.
    if (message.is_string() && !message.get<std::string>().empty())
        return run_single_shot(message.get<std::string>(), quiet, !no_stream, resume);
    return run_interactive(resume);
}

VxdiagResult AiAgentHandler::run_single_shot(const std::string& message, bool quiet, bool stream,
                                             const Value& resume_thread) {
    std::optional<TraceLogFile> trace_out;
    // In silent mode the console writes into the trace log. Otherwise it writes to stderr when
    // quiet, or stdout.
    if (stdio->silent()) trace_out.emplace(stdio);
    Console console(trace_out ? trace_out->get() : quiet ? stderr : stdout);
    // Hooks fired in the background end (or are ended) before the command does.
    struct JoinHooks {
        // The destructor runs on every return from this method, after the catch blocks, so
        // background hooks finish before the command does.
        ~JoinHooks() { wait_for_background_hooks(); }
    } join_hooks;
    try {
        // -r continues a thread of this agent (bare -r: its most recent one).
        std::string thread_id;
        if (resume_thread.is_string() && !resume_thread.get<std::string>().empty()) {
            auto resumed = resumable_thread(resume_thread.get<std::string>());
            if (!resumed.first) {
                stdio->error(resumed.second);
                return VxdiagResult::input_error(resumed.second);
            }
            thread_id = resumed.second;
        } else {
            // Without -r, a fresh thread id is generated, and the resume hint at the end names it.
            thread_id = generate_thread_id();
        }
        // A SKILL.md the graph will leave out is said before the run: on
        // standard error (the answer keeps standard output), in silent mode
        // in the trace log.
        try {
            // Skill discovery problems never stop the run: they are logged at debug level and the
            // request continues.
            for (const auto& line : skipped_skill_warnings(discover_skills_and_roots(ASSISTANT_ID).skipped)) {
                if (trace_out) stdio->warn(line);
                else print_cli_warning(line);
            }
        } catch (const std::exception& e) {
            log().debug(std::string("Skill discovery before the run failed: ") + e.what());
        }
        ModelResult model = create_model();
        model.apply_to_settings();
        // The checkpointer stays alive for the whole run, since the agent keeps a raw pointer to
        // it through `o.checkpointer`.
        CheckpointerScope checkpointer;

        CliAgentOptions o;
        o.tools = own_tools_;
        o.system_prompt = SYSTEM_PROMPT;
        o.interactive = false;
        // With no one to answer prompts, every tool is approved automatically and asking the user
        // is disabled.
        o.auto_approve = true;
        o.enable_ask_user = false;
        o.checkpointer = checkpointer.get();
        // The prefetch is handed over, leaving `local_context_` empty.
        o.local_context_prefetch = std::move(local_context_);
        CliAgent agent = create_cli_agent(model.model, ASSISTANT_ID, std::move(o));

        Value config = build_stream_config(thread_id, std::string(ASSISTANT_ID));
        FileOpTracker tracker{std::string(ASSISTANT_ID)};
        AgentLoopOptions loop;
        loop.quiet = quiet;
        loop.stream = stream;
        loop.file_op_tracker = &tracker;
        // In silent mode the answer also goes to the trace log, so standard output keeps only the
        // result document.
        if (trace_out) loop.answer_out = trace_out->get();
        run_agent_loop(agent.graph, message, config, console, loop);
        console.print();
        console.print("Resume this thread with:");
        console.print("vxdiag agent -r " + thread_id + " -n \"<next task>\"", "cyan");
        return VxdiagResult::success(Value{{"message", "Task completed"}, {"thread_id", thread_id}});
    } catch (const InterruptedError&) {
        // Handled here: the run was stopped and its children ended.
        clear_interrupt();
        try {
            console.print();
            console.print("Interrupted", "yellow");
        } catch (const std::exception&) {
        }
        return VxdiagResult::success(Value{{"message", "Interrupted"}});
    } catch (const TerminalConnectionLost& e) {
        // The reader of the answer went away (a closed pipe, a full disk, a
        // lost terminal): the answer is lost, so the run failed.
        // Said once, with its cause; the program's last check adds nothing.
        log().info(e.what());
        // The loss is recorded as already reported, and the message goes straight to stderr with
        // its write result ignored. The exit status is forced to 1 so the failure shows even
        // though a result is returned.
        note_stdout_loss_told();
        std::string msg = "vxdiag agent: cannot write the answer: " + e.cause() + "\n";
        if (std::fwrite(msg.data(), 1, msg.size(), stderr) != msg.size()) {
        }
        set_exit_status_override(1);
        return VxdiagResult::server_error(e.what());
    } catch (const std::exception& e) {
        log().error(std::string("Single-shot agent error: ") + e.what());
        try {
            console.print(std::string("Error: ") + e.what(), "red");
        } catch (const std::exception&) {
        }
        return VxdiagResult::server_error(e.what());
    }
}

VxdiagResult AiAgentHandler::run_interactive(const Value& resume_thread) {
    // The full-screen chat reads keys from the terminal and draws on it.
    // A chat that cannot start is a failed run on every entry: the status
    // says so too, not only the result.
    if (const char* refusal = full_screen_refusal()) {
        stdio->error(refusal);
        set_exit_status_override(1);
        return VxdiagResult::server_error(refusal);
    }
    try {
        ModelResult model = create_model();
        model.apply_to_settings();
        CheckpointerScope checkpointer;

        const bool tool_approval = AgentConfig::from_dict(agent_config_).tool_approval;
        CliAgentOptions o;
        o.tools = own_tools_;
        o.system_prompt = SYSTEM_PROMPT;
        o.interactive = true;
        o.auto_approve = !tool_approval;
        o.checkpointer = checkpointer.get();
        // With approval on, each of the handler's own tools gets a default entry in the interrupt
        // table, so each call pauses for the user. With approval off, everything is approved
        // automatically.
        if (tool_approval) {
            ApprovalTable extra;
            for (const auto& t : own_tools_) extra[t->name] = ApprovalEntry{};
            o.extra_interrupt_on = std::move(extra);
        }
        CliAgent agent = create_cli_agent(model.model, ASSISTANT_ID, std::move(o));

        ZorvaneAppOptions app;
        app.agent = &agent.graph;
        app.backend = agent.backend;
        app.assistant_id = ASSISTANT_ID;
        if (resume_thread.is_string() && !resume_thread.get<std::string>().empty())
            app.resume_thread = resume_thread.get<std::string>();
        else
            app.thread_id = generate_thread_id();
        // Both callbacks capture `this`. They are valid only while `run_textual_app` runs inside
        // this handler's lifetime.
        app.use_cluster = [this](const std::string& path) { return use_cluster(path); };
        app.current_cluster_info = [this] { return current_cluster_info(); };
        AppResult result = run_textual_app(std::move(app));
        log().info("Agent session ended: " + result.thread_id.value_or(""));
        // A chat ended by a signal ends the process with the chat's status
        // (1 after a hang-up, 128 + the signal's number otherwise).
        if (result.return_code != 0) set_exit_status_override(result.return_code);
        Value data{{"message", "Agent session ended"}};
        if (result.thread_id) data["thread_id"] = *result.thread_id;
        // Status 1 replaces the session data, including the thread id, with the terminal-loss
        // message.
        if (result.return_code == 1) return VxdiagResult::success(Value{{"message", "Terminal connection lost"}});
        return VxdiagResult::success(data);
    } catch (const InterruptedError&) {
        clear_interrupt();
        return VxdiagResult::success(Value{{"message", "Agent session interrupted"}});
    } catch (const TerminalConnectionLost& e) {
        log().info(e.what());
        return VxdiagResult::success(Value{{"message", "Terminal connection lost"}});
    } catch (const std::exception& e) {
        log().error(std::string("Interactive agent session error: ") + e.what());
        // Any other chat error is shown to the user and also sets exit status 1.
        stdio->error(e.what());
        set_exit_status_override(1);
        return VxdiagResult::server_error(e.what());
    }
}

}  // namespace vxdiag::agent
