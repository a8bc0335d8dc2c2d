/*
 * Runs each diagnostic operation. A table maps operation keys to a context kind, a namespace, a
 * handler runner, an optional argument and a local-files flag. call() first refuses operations
 * that need a cluster configuration that failed to load, then routes by operation name to a
 * method. Most methods require the config manager, complete the cluster's nodes from the sys
 * tenant for Full rows, build a context of the row's kind and run the handler. Construction reads
 * the inner configuration, applies console settings, checks number settings, loads the cluster
 * configuration and configures telemetry, turning failures into a refusal with status 1.
 */
#include "app/vxdiag_home.hpp"

#include <unistd.h>

#include <filesystem>

#include "common/command/run_refusal.hpp"
#include "common/command_helpers.hpp"
#include "common/config/config_manager.hpp"
#include "common/config/inner_config_manager.hpp"
#include "common/errors.hpp"
#include "common/io/format_text.hpp"
#include "common/tool/checked_number.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/time_utils.hpp"
#include "common/vx_connector.hpp"
#include "handler/agent/agent_handler.hpp"
#include "handler/analyzer/analyze_sql_handler.hpp"
#include "handler/analyzer/analyze_sql_review_handler.hpp"
#include "handler/check/check_handler.hpp"
#include "handler/check/check_list_handler.hpp"
#include "handler/config/config_helper.hpp"
#include "handler/rca/rca_handler.hpp"
#include "handler/rca/rca_list_handler.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"
#include "handler/gather/gather_core_handler.hpp"
#include "handler/gather/gather_perf_handler.hpp"
#include "handler/gather/gather_vxadmin_handler.hpp"
#include "handler/update/update_handler.hpp"
#include "handler/gather/gather_os_info_handler.hpp"
#include "handler/gather/gather_vxstack2_handler.hpp"
#include "handler/gather/gather_table_dump_handler.hpp"
#include "handler/gather/gather_plan_monitor_handler.hpp"
#include "handler/gather/gather_dbms_xplan_handler.hpp"
#include "handler/gather/gather_ash_report_handler.hpp"
#include "handler/gather/gather_awr_handler.hpp"
#include "handler/gather/gather_parameters_handler.hpp"
#include "handler/gather/gather_variables_handler.hpp"
#include "handler/analyzer/analyze_log_handler.hpp"
#include "handler/analyzer/analyze_memory_handler.hpp"
#include "handler/analyzer/analyze_queue_handler.hpp"
#include "handler/analyzer/analyze_parameter_handler.hpp"
#include "handler/analyzer/analyze_index_space_handler.hpp"
#include "handler/gather/scenes/gather_scene_handler.hpp"
#include "handler/gather/scenes/scene_catalogue.hpp"
#include "handler/display/display_scene_handler.hpp"
#include "handler/display/display_scenes_list_handler.hpp"
#include "handler/analyzer/analyze_flt_trace_handler.hpp"
#include "handler/tools/config_check_handler.hpp"
#include "handler/tools/crypto_config_handler.hpp"
#include "handler/tools/io_performance_handler.hpp"
#include "handler/tools/sql_syntax_handler.hpp"
#include "telemetry/telemetry.hpp"

namespace vxdiag {

namespace {

// The component log gatherer is driven through init/handle with the row's target.
CommandOutcome run_component_log_gatherer(HandlerCall& call) {
    GatherComponentLogHandler handler;
    // Options that are not an object become an empty object so "target" can be set. The target is
    // the call's argument: the row's argument, such as "vxserver" for gather_log, unless
    // run_handler was given another.
    Value kwargs = call.options.is_object() ? call.options : Value::object();
    kwargs["target"] = call.argument;
    handler.init(*call.context, kwargs);
    return handler.handle();
}

CommandOutcome run_update_handler(HandlerCall& call) { return UpdateHandler(call.context).handle(); }

CommandOutcome run_check_list(HandlerCall& call) { return CheckListHandler(call.context).handle(); }

// One inspection target; its map (null when skipped) and its report file.
CommandOutcome run_check(HandlerCall& call) {
    // The target comes from check(), which passes "vxproxy" or "vxserver" in turn for this row.
    CheckHandler handler(call.context, call.argument);
    std::optional<Value> map = handler.handle();
    // The report path leaves through the call so that run_handler can copy it to the caller's
    // report_path.
    if (handler.report()) call.report_path = handler.report()->get_report_path();
    // A skipped target gives a null Value instead of a map.
    return map ? *map : Value();
}

CommandOutcome run_rca_list(HandlerCall& call) { return rca::RcaScenesListHandler(call.context).handle(); }

CommandOutcome run_rca(HandlerCall& call) { return rca::RCAHandler(call.context).handle(); }

// The admin-dump gatherer reads its mode from "gather_vxadmin_mode", set by gather_function.
CommandOutcome run_vxadmin_gatherer(HandlerCall& call) {
    return GatherVxAdminHandler(*call.context).handle();
}

// `config`: from the undeclared `file` option when given, else by questions.
CommandOutcome run_config_helper(HandlerCall& call) {
    ConfigHelper helper(call.context);
    const Value& options = call.options;
    // Only a present, non-null "file" entry takes the file path; when the entry is absent or null,
    // the configuration is built by questions.
    if (options.is_object() && options.contains("file") && !options["file"].is_null()) {
        // A bare --file (no "=path") counts as no path.
        std::string path = options["file"].is_string() ? options["file"].get<std::string>() : std::string();
        try {
            helper.build_configuration_by_file(path);
        } catch (const ExitRequest&) {
            // Exit and interrupt requests pass through untouched; any other failure while reading
            // the file is printed and returned as an input-error result, not thrown.
            throw;
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            std::string msg = std::string("Build configuration by ini file failed: ") + e.what();
            call.context->stdio->error(msg);
            return VxdiagResult::input_error(msg);
        }
    } else {
        helper.build_configuration();
    }
    // Both ways of building end in the same success record when they do not throw.
    return VxdiagResult::success(Value{{"msg", "config success"}});
}

CommandOutcome run_analyze_sql_review(HandlerCall& call) { return AnalyzeSQLReviewHandler(call.context).handle(); }

// The node gatherers take the context and the pack base directory "./".
template <class Handler>
CommandOutcome run_node_gatherer(HandlerCall& call) {
    Handler handler(*call.context);
    return handler.handle();
}

// The analyses and the tools take the context alone.
template <class Handler>
CommandOutcome run_analyzer(HandlerCall& call) {
    return Handler(call.context).handle();
}

// The configuration analyses take the analysis type of their row.
template <class Handler>
CommandOutcome run_config_analysis(HandlerCall& call) {
    return Handler(call.context, call.argument).handle();
}

CommandOutcome run_table_dump(HandlerCall& call) { return GatherTableDumpHandler(call.context).handle(); }
CommandOutcome run_plan_monitor(HandlerCall& call) { return GatherPlanMonitorHandler(call.context).handle(); }
CommandOutcome run_dbms_xplan(HandlerCall& call) { return GatherDBMSXPLANHandler(call.context).handle(); }
CommandOutcome run_ash_report(HandlerCall& call) { return GatherAshReportHandler(call.context).handle(); }
CommandOutcome run_awr(HandlerCall& call) { return GatherAwrHandler(call.context).handle(); }

// `tool crypto_config` reports by printing and gives no result record.
CommandOutcome run_crypto_config(HandlerCall& call) {
    CryptoConfigHandler(call.context).handle();
    // The outcome is a null Value, so callers see no result record from this tool.
    return Value(nullptr);
}

// The snapshot handlers take the context alone and connect when made.
template <class Handler>
CommandOutcome run_snapshot(HandlerCall& call) {
    return Handler(call.context).handle();
}

// Handlers made with the context alone.
template <class Handler>
CommandOutcome run_with_context(HandlerCall& call) {
    return Handler(call.context).handle();
}

}  // namespace

// ---- the operation table -----------------------------------------------------------

const std::vector<HomeOperation>& home_operation_table() {
    using K = ContextKind;
    // Built once, on the first call, as a function-local static. Each row holds the key, context
    // kind, namespace, runner, and optionally an argument and the local-files flag. Lookup is
    // linear by key, so if a key were listed twice the first row would win.
    static const std::vector<HomeOperation> table = {
        // gather_function, by function type
        {"gather_log", K::Full, "gather", run_component_log_gatherer, "vxserver"},
        {"gather_awr", K::Full, "gather", run_awr},
        {"gather_clog", K::Full, "gather", run_vxadmin_gatherer, "clog"},
        {"gather_slog", K::Full, "gather", run_vxadmin_gatherer, "slog"},
        {"gather_vxstack", K::Full, "gather", run_node_gatherer<GatherVxstack2Handler>},
        {"gather_perf", K::Full, "gather", run_node_gatherer<GatherPerfHandler>},
        {"gather_plan_monitor", K::Full, "gather", run_plan_monitor},
        {"gather_sysstat", K::Full, "gather", run_node_gatherer<GatherOsInfoHandler>},
        {"gather_scenes_run", K::Full, "gather", run_with_context<GatherSceneHandler>},
        {"gather_ash_report", K::Full, "gather", run_ash_report},
        {"gather_tabledump", K::Full, "gather", run_table_dump},
        {"gather_parameters", K::Full, "gather", run_snapshot<GatherParametersHandler>},
        {"gather_variables", K::Full, "gather", run_snapshot<GatherVariablesHandler>},
        {"gather_dbms_xplan", K::Full, "gather", run_dbms_xplan},
        {"gather_core", K::Full, "gather", run_node_gatherer<GatherCoreHandler>},
        // dedicated gather operations
        {"gather_vxproxy_log", K::WithoutProbe, "gather", run_component_log_gatherer, "vxproxy"},
        {"gather_wqm_log", K::WithoutProbe, "gather", run_component_log_gatherer, "wqm"},
        {"gather_scenes_list", K::Offline, "gather", run_with_context<GatherScenesListHandler>},
        // display
        {"display_scenes_run", K::Full, "display", run_with_context<DisplaySceneHandler>},
        {"display_scenes_list", K::Offline, "display", run_with_context<DisplayScenesListHandler>},
        // analyze_fuction, by function type
        {"analyze_log", K::Full, "analyze", run_analyzer<AnalyzeLogHandler>},
        {"analyze_log_offline", K::WithoutProbe, "analyze", run_analyzer<AnalyzeLogHandler>, "", true},
        {"analyze_queue", K::Plain, "analyze", run_analyzer<AnalyzeQueueHandler>},
        {"analyze_flt_trace", K::Full, "analyze", run_analyzer<AnalyzeFltTraceHandler>},
        {"analyze_parameter_default", K::Plain, "analyze", run_config_analysis<AnalyzeParameterHandler>, "default"},
        {"analyze_parameter_diff", K::WithoutProbe, "analyze", run_config_analysis<AnalyzeParameterHandler>, "diff"},
        {"analyze_variable_diff", K::Plain, "analyze", run_config_analysis<AnalyzeVariableHandler>, "diff"},
        {"analyze_sql", K::Full, "analyze", run_analyzer<AnalyzeSQLHandler>},
        {"analyze_sql_review", K::Full, "analyze", run_analyze_sql_review},
        {"analyze_index_space", K::Plain, "analyze", run_analyzer<AnalyzeIndexSpaceHandler>},
        {"analyze_memory_offline", K::WithoutProbe, "analyze", run_analyzer<AnalyzeMemoryHandler>, "", true},
        {"analyze_memory", K::Full, "analyze", run_analyzer<AnalyzeMemoryHandler>},
        // the rest, by operation; `check` runs its handler per target
        {"check", K::Full, "check", run_check},
        {"check_list", K::Offline, "check_list", run_check_list},
        {"rca_run", K::Plain, "rca_run", run_rca},
        {"rca_list", K::Offline, "rca_list", run_rca_list},
        {"update", K::Offline, "update", run_update_handler},
        {"tool_crypto_config", K::Offline, "tool_crypto_config", run_crypto_config},
        {"agent", K::Offline, "agent", run_with_context<agent::AiAssistantHandler>},
        {"tool_config_check", K::WithoutProbe, "tool_config_check", run_analyzer<ConfigCheckHandler>},
        {"tool_io_performance", K::Plain, "tool_io_performance", run_analyzer<IoPerformanceHandler>},
        {"tool_sql_syntax", K::WithoutProbe, "tool_sql_syntax", run_analyzer<SqlSyntaxHandler>},
        {"config", K::Offline, "config", run_config_helper},
    };
    return table;
}

// Null for an unknown key; the callers below that dereference the result pass only keys that have
// a row.
const HomeOperation* find_home_operation(const std::string& key) {
    for (const auto& row : home_operation_table())
        if (key == row.key) return &row;
    return nullptr;
}

// ---- helpers -----------------------------------------------------------------------

namespace {

// The two messages differ by one letter: agent, tool_config_check, tool_io_performance and
// tool_sql_syntax guard with the second, and every other guarded method uses this one.
constexpr const char* NO_CUSTUM_CONFIG = "No such custum config";
constexpr const char* NO_CUSTOM_CONFIG = "No such custom config";


bool contains_false(const std::string& text) {
    std::string lower;
    // Lower-cases byte by byte, then searches for a substring, so "False", "FALSE" and any longer
    // text containing it all match.
    for (char c : text) lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    return lower.find("false") != std::string::npos;
}

bool is_false_setting(const Value& v) {
    // False means the boolean false or a string containing "false" in any case; a number such as 0
    // is not a false setting.
    return (v.is_boolean() && !v.get<bool>()) || (v.is_string() && contains_false(v.get<std::string>()));
}

// Missing, null and the empty string count as blank; 0 and false do not.
bool blank(const Value* v) { return !v || v->is_null() || (v->is_string() && v->get<std::string>().empty()); }

bool has_servers(const Value& view) {
    // True only for a non-empty "servers" array; a view that is not an object, or has no array
    // under "servers", counts as having no servers.
    return view.is_object() && view.contains("servers") && view["servers"].is_array() && !view["servers"].empty();
}

int64_t now_us() { return TimeUtils::get_current_us_timestamp(); }

bool is_gather_function(const std::string& key) {
    // "gather_all" passes without a row. Other gather_ keys need a row, except the three dedicated
    // operations, which are reached only by their own operation names.
    return key == "gather_all" || (key.rfind("gather_", 0) == 0 && key != "gather_vxproxy_log" &&
                                   key != "gather_wqm_log" && key != "gather_scenes_list" &&
                                   find_home_operation(key));
}

bool is_analyze_function(const std::string& key) {
    // Any analyze_ key with a row passes, the offline analyses included.
    return key.rfind("analyze_", 0) == 0 && find_home_operation(key);
}

std::string outcome_text(const CommandOutcome& outcome) {
    // A result is described by its error data; a plain Value is described by its own text.
    if (const auto* r = std::get_if<VxdiagResult>(&outcome)) return value_text(r->error_data);
    return value_text(std::get<Value>(outcome));
}

// The inner configuration's silent setting, when it has one.
std::optional<bool> silent_setting(const Value& inner_config) {
    // Absent gives nullopt, so apply_console_settings leaves the IO's silence unchanged.
    const Value* silent = find_path(inner_config, {"vxdiag", "logger", "silent"});
    if (!silent) return std::nullopt;
    // Any present value that is not a false setting means silent; for example "yes" or 1 gives
    // true.
    return !is_false_setting(*silent);
}

}  // namespace

bool silent_mode_configured(const Value& change_map) {
    // A fake IO is used so reading the inner configuration here prints nothing; an absent setting
    // counts as not silent.
    InnerConfigManager inner(IO::fake(), change_map.is_object() ? change_map : Value::object());
    return silent_setting(inner.config()).value_or(false);
}

std::string node_query_for_version(const std::string& version) {
    // The first character decides. For example, "3.2.4" selects the __all_server table, while
    // "4.2.1" and an empty version select the DBA_VX_SERVERS view.
    if (!version.empty() && (version[0] == '1' || version[0] == '2' || version[0] == '3'))
        return "select SVR_IP, SVR_PORT, ZONE, BUILD_VERSION from vexora.__all_server";
    return "select SVR_IP, SVR_PORT, ZONE, BUILD_VERSION from vexora.DBA_VX_SERVERS";
}

void add_nodes_from_rows(Value& config_data, const std::vector<Value>& rows, const std::string& sql) {
    // No rows means no node could be found, which the message ties to the --config option.
    if (rows.empty())
        throw VXDIAGException("Failed to get the node from SQL [" + sql +
                              "], please check whether the --config option is correct!!!");
    // Each missing or wrong-typed level of vxcluster.servers.nodes is replaced by an empty one, so
    // nodes from the query are appended to any nodes already there.
    if (!config_data.is_object()) config_data = Value::object();
    Value& section = config_data["vxcluster"];
    if (!section.is_object()) section = Value::object();
    Value& servers = section["servers"];
    if (!servers.is_object()) servers = Value::object();
    Value& nodes = servers["nodes"];
    if (!nodes.is_array()) nodes = Value::array();
    for (const auto& row : rows) {
        // The IP is the first column of each row. A row that is not an array or is empty gives
        // null, and any non-string IP is stored as its text form.
        Value ip = row.is_array() && !row.empty() ? row[0] : Value(nullptr);
        nodes.push_back(Value{{"ip", ip.is_string() ? ip : Value(value_text(ip))}});
    }
}

// ---- construction -----------------------------------------------------------------

VxdiagHome::VxdiagHome(IOPtr stdio, std::string config_path, Value inner_config_change_map,
                       std::vector<std::string> config_items, std::optional<std::string> config_password)
    : stdio_(get_stdio(stdio)),
      config_path_(std::move(config_path)),
      config_items_(std::move(config_items)),
      config_password_(std::move(config_password)) {
    // A change map that is not an object is treated as no changes.
    InnerConfigManager inner(stdio_, inner_config_change_map.is_object() ? inner_config_change_map : Value::object());
    inner_config_ = inner.config();
    // Console settings come first, so the errors printed by the checks below already use the
    // configured error stream and silence.
    apply_console_settings();
    // Numbers out of range end the run here, before any node is contacted.
    try {
        check_inner_number_settings(inner_config_);
    } catch (const VXDIAGException& e) {
        stdio_->error(e.what());
        // The refusal carries status 1 and the same text that was just printed.
        throw RunRefusal(1, e.what());
    }
    try {
        config_manager_ = std::make_unique<ConfigManager>(config_path_, stdio_, config_items_, config_password_,
                                                          inner_config_);
    } catch (const ExitRequest&) {
        throw;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // A configuration that cannot be loaded (a bad --config item, an
        // encrypted file without its password) ends the run with status 1.
        // A bad item is quoted masked where the reason is made.
        std::string msg = std::string("Failed to load the cluster configuration: ") + e.what();
        stdio_->error(msg);
        throw RunRefusal(1, msg);
    }
    // Reached only when everything above succeeded; any refusal leaves telemetry unconfigured.
    telemetry().configure(stdio_, inner_config_);
}

VxdiagHome::~VxdiagHome() = default;

void VxdiagHome::apply_console_settings() {
    // The error stream is changed only when basic.print_type is present at all; a missing or
    // non-string error_stream then sets an empty stream name.
    if (find_path(inner_config_, {"vxdiag", "basic", "print_type"})) {
        const Value* es = find_path(inner_config_, {"vxdiag", "logger", "error_stream"});
        stdio_->set_err_stream(es && es->is_string() ? es->get<std::string>() : std::string());
    }
    // Silence is set only when the inner configuration names it; otherwise the IO keeps its
    // current setting.
    if (auto silent = silent_setting(inner_config_)) stdio_->set_silent(*silent);
}

// ---- contexts -----------------------------------------------------------------------

std::shared_ptr<HandlerContext> VxdiagHome::make_context(const std::string& handler_name,
                                                         const std::string& namespace_name, const Value& options,
                                                         bool with_views) {
    // Each call makes a fresh context and stores it as context_, replacing the bare one that
    // run_row and the methods below create for node completion.
    auto ctx = std::make_shared<HandlerContext>(handler_name, namespace_name);
    // Offline contexts, and a home without a config manager, get no cluster, proxy, wqm or zmc
    // views and skip the port checks.
    if (with_views && config_manager_) {
        ctx->cluster_config = config_manager_->get_vx_cluster_config();
        ctx->vxproxy_config = config_manager_->get_vxproxy_config();
        ctx->wqm_config = config_manager_->get_wqm_config();
        ctx->zmc_config = config_manager_->get_zmc_config();
        // A port that does not fit ends the run here, before any node or the database is contacted.
        try {
            check_cluster_ports(ctx->cluster_config, "vxcluster");
            check_cluster_ports(ctx->vxproxy_config, "vxproxy");
        } catch (const VXDIAGException& e) {
            stdio_->error(e.what());
            throw RunRefusal(1, e.what());
        }
    }
    // Options that are not an object fall back to the home's stored options_.
    ctx->inner_config = inner_config_;
    ctx->cmds = cmds_;
    ctx->options = options.is_object() ? options : options_;
    ctx->stdio = stdio_;
    context_ = ctx;
    return ctx;
}

std::shared_ptr<HandlerContext> VxdiagHome::set_context(const std::string& handler_name,
                                                        const std::string& namespace_name, const Value& options) {
    // The usage reporter's cluster probe is handed this context once it exists.
    auto ctx = make_context(handler_name, namespace_name, options, true);
    telemetry().set_cluster_conn(ctx, ctx->cluster_config);
    return ctx;
}

std::shared_ptr<HandlerContext> VxdiagHome::set_context_skip_cluster_conn(const std::string& handler_name,
                                                                          const std::string& namespace_name,
                                                                          const Value& options) {
    return make_context(handler_name, namespace_name, options, true);
}

std::shared_ptr<HandlerContext> VxdiagHome::set_offline_context(const std::string& handler_name,
                                                                const std::string& namespace_name,
                                                                const Value& options) {
    return make_context(handler_name, namespace_name, options, false);
}

std::shared_ptr<HandlerContext> VxdiagHome::build_context(ContextKind kind, const std::string& handler_name,
                                                          const std::string& namespace_name, const Value& options) {
    switch (kind) {
        case ContextKind::Full:
        // Full and Plain build the same context and both give telemetry its cluster connection.
        // They differ only in run_row, where a Full row first completes the cluster nodes.
        case ContextKind::Plain: return set_context(handler_name, namespace_name, options);
        case ContextKind::WithoutProbe: return set_context_skip_cluster_conn(handler_name, namespace_name, options);
        case ContextKind::Offline: break;
    }
    // Reached only for Offline, since the other three kinds return inside the switch.
    return set_offline_context(handler_name, namespace_name, options);
}

// ---- node completion ----------------------------------------------------------------

std::string VxdiagHome::read_server_version(const Value& cluster) {
    // Its failures carry "get_vxserver_version_by_sql Exception. ..." and end the operation.
    return command::get_vxserver_version_by_sql(*context_, cluster);
}

// Returns nullopt when nodes were given by --config items or the file, when there is no config
// manager, or after a successful update. It throws when host, port or user is missing, and returns
// a server-error result when the query or the write-back fails.
std::optional<VxdiagResult> VxdiagHome::update_vxcluster_nodes() {
    for (const auto& item : config_items_) {
        // Any --config item whose text starts with this path counts as provided nodes, whatever it
        // sets.
        if (item.rfind("vxcluster.servers.nodes", 0) == 0) {
            stdio_->verbose(
                "You have already provided node information, so there is no need to query node information from the "
                "sys tenant");
            return std::nullopt;
        }
    }
    // With no config manager there is no configuration to complete.
    if (!config_manager_) return std::nullopt;
    const Value* section = find_path(config_manager_->config_data(), {"vxcluster"});
    const Value* host = section ? find_path(*section, {"db_host"}) : nullptr;
    const Value* port = section ? find_path(*section, {"db_port"}) : nullptr;
    const Value* user = section ? find_path(*section, {"tenant_sys", "user"}) : nullptr;
    const Value* password = section ? find_path(*section, {"tenant_sys", "password"}) : nullptr;
    // The password may be blank; host, port and user must be present and non-empty. A missing
    // vxcluster section also lands here, since all four lookups are then null.
    if (blank(host) || blank(port) || blank(user))
        throw VXDIAGConfNotFoundException(
            "Missing required configuration values in vx_cluster or tenant_sys (excluding password)");
    // The section cannot be null here, because the blank checks above passed. Nodes already in the
    // file stop the query.
    if (const Value* nodes = find_path(*section, {"servers", "nodes"}); nodes && nodes->is_array() && !nodes->empty())
        return std::nullopt;

    try {
        // Only the port is checked, wrapped in a one-field view so check_cluster_ports sees the
        // vxcluster shape.
        check_cluster_ports(Value{{"db_port", *port}}, "vxcluster");
    } catch (const VXDIAGException& e) {
        stdio_->error(e.what());
        throw RunRefusal(1, e.what());
    }
    Value cluster = {{"db_host", *host}, {"db_port", *port},
                     {"tenant_sys", {{"user", *user}, {"password", password ? *password : Value()}}}};
    // Called before the try below, so a version failure is thrown out of this method. It relies on
    // context_ having been set by the caller just before.
    std::string version = read_server_version(cluster);

    try {
        std::optional<std::string> pw;
        // An absent or null password connects with none; any other value connects with its text
        // form.
        if (password && !password->is_null()) pw = value_text(*password);
        VXConnector connector(context_, value_text(*host), *port, value_text(*user), pw);
        std::string sql = node_query_for_version(version);
        auto rows = connector.execute_sql(sql);
        // The config data is copied and the nodes are added to the copy; only its vxcluster
        // section is written back to the config manager.
        Value data = config_manager_->config_data();
        add_nodes_from_rows(data, rows, sql);
        Value shown = Value::array();
        for (const auto& r : rows) shown.push_back(r);
        stdio_->verbose("get host info: " + json_dumps(shown));
        stdio_->verbose("update nodes config: " + json_dumps(data["vxcluster"]["servers"]["nodes"]));
        config_manager_->update_config_data(Value{{"vxcluster", data["vxcluster"]}});
    } catch (const ExitRequest&) {
        throw;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // Going on without nodes would let every gatherer "succeed" with an empty pack.
        std::string msg = std::string("An error occurred: ") + e.what();
        stdio_->error(msg);
        return VxdiagResult::server_error(msg);
    }
    return std::nullopt;
}

// ---- dispatch ---------------------------------------------------------------------------

VxdiagResult VxdiagHome::not_available() {
    // The message names the command's words, and the result has the server-error code and null
    // data.
    std::string msg = "`" + command_words_ + "` is not available in this build";
    stdio_->error(msg);
    return VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, nullptr, msg);
}

std::optional<VxdiagResult> VxdiagHome::guard(const char* message) {
    // When a config manager exists the caller goes on; otherwise the message is printed and
    // returned as an input-error result.
    if (config_manager_) return std::nullopt;
    stdio_->error(message);
    return VxdiagResult::input_error(message);
}

CommandOutcome VxdiagHome::run_handler(const HomeOperation& row, const std::shared_ptr<HandlerContext>& ctx,
                                       const Value& options, std::optional<std::string>* report_path,
                                       const std::string& argument) {
    // A row without a runner gives the not-available result before any options are touched.
    if (!row.handler) return not_available();
    std::string key = row.key;
    bool log_row = key == "gather_log" || key == "gather_vxproxy_log" || key == "gather_wqm_log";
    // The three log rows have their options reshaped by log_gather_options for their key. A
    // non-empty argument overrides the row's own, which is how check() aims one row at both
    // targets.
    HandlerCall call{*this, ctx, log_row ? log_gather_options(key, options) : options,
                     argument.empty() ? row.argument : argument, std::nullopt};
    CommandOutcome outcome = row.handler(call);
    // The runner's report path is copied out only when the caller passes somewhere to put it.
    if (report_path) *report_path = call.report_path;
    return outcome;
}

CommandOutcome VxdiagHome::run_row(const HomeOperation& row, const Value& options) {
    // Full rows first reset context_ to a bare context holding stdio, which node completion uses
    // for its queries. A failed completion returns its result without running the handler.
    if (row.kind == ContextKind::Full) {
        context_ = std::make_shared<HandlerContext>();
        context_->stdio = stdio_;
        if (auto failed = update_vxcluster_nodes()) return *failed;
    }
    auto ctx = build_context(row.kind, row.key, row.namespace_name, options);
    return run_handler(row, ctx, options);
}

bool needs_cluster_configuration(const std::string& key, const Value& options) {
    const HomeOperation* row = find_home_operation(key);
    // "gather_all" and unknown types go on to their own operation, which reads the cluster first.
    if (!row) return true;
    // Offline rows, and rows that read local files such as the two *_offline analyses, never need
    // the cluster file.
    if (row->kind == ContextKind::Offline || row->local_files) return false;
    // The syntax check may be given its database with --env instead.
    if (key == "tool_sql_syntax") return !sql_syntax_env_names_database(options);
    // Every other known key needs the cluster file.
    return true;
}

void VxdiagHome::refuse_unusable_configuration(const std::string& key, const Value& options) {
    // Refuses only when a config manager exists and recorded a load error, and then only for keys
    // that need the cluster.
    if (!config_manager_ || !config_manager_->load_error()) return;
    if (!needs_cluster_configuration(key, options)) return;
    // Named in full: a relative -c path says little in a log read later.
    std::error_code ec;
    std::string path = config_manager_->config_file().value_or("");
    // The error-code form of absolute() does not throw; if it fails, the path is shown as given.
    std::string shown = std::filesystem::absolute(path, ec).string();
    std::string msg = "Cannot use the cluster configuration file " + (ec ? path : shown) + ": " +
                      *config_manager_->load_error();
    stdio_->error(msg);
    // The refusal ends the run with status 1 and the input-error code.
    throw RunRefusal(1, msg, VxdiagResult::INPUT_ERROR_CODE);
}

CommandOutcome VxdiagHome::call(const std::string& operation, const std::string& function_type,
                                const Value& options) {
    // The one decision on a cluster file that could not be loaded: every
    // operation that needs the cluster refuses here with the file and the
    // reason; the others (local files, the wizard, the assistant) handle the
    // file themselves or do not read it.
    bool by_type = operation == "gather_function" || operation == "display_function" ||
                   operation == "analyze_fuction";
    // The three by-type operations are judged by their function type and the rest by operation
    // name; for example, gather_function with gather_perf is checked as "gather_perf".
    refuse_unusable_configuration(by_type ? function_type : operation, options);
    // Operation names are compared in turn; a name matching none of them gives the not-available
    // result.
    if (operation == "gather_function") return gather_function(function_type, options);
    if (operation == "display_function") return display_function(function_type, options);
    if (operation == "analyze_fuction") return analyze_fuction(function_type, options);
    if (operation == "gather_vxproxy_log") return gather_vxproxy_log(options);
    if (operation == "gather_wqm_log") return gather_wqm_log(options);
    if (operation == "gather_scenes_list") return gather_scenes_list(options);
    if (operation == "display_scenes_list") return display_scenes_list(options);
    if (operation == "check") return check(options);
    if (operation == "check_list") return check_list(options);
    if (operation == "rca_run") return rca_run(options);
    if (operation == "rca_list") return rca_list(options);
    if (operation == "update") return update(options);
    if (operation == "tool_crypto_config") return tool_crypto_config(options);
    if (operation == "agent") return agent(options);
    if (operation == "tool_config_check") return tool_config_check(options);
    if (operation == "tool_io_performance") return tool_io_performance(options);
    if (operation == "tool_sql_syntax") return tool_sql_syntax(options);
    if (operation == "config") return config(options);
    return not_available();
}

// ---- gather -------------------------------------------------------------------------------

CommandOutcome VxdiagHome::gather_function(const std::string& function_type, const Value& options) {
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    stdio_->print(function_type + " start ...");
    context_ = std::make_shared<HandlerContext>();
    context_->stdio = stdio_;
    // Nodes are completed before set_context so the cluster view it copies from the config manager
    // includes any nodes written back.
    if (auto failed = update_vxcluster_nodes()) return *failed;
    auto ctx = set_context(function_type, "gather", options);
    // The type is checked only after node completion and context building, so an unsupported type
    // is reported after both have run.
    ctx->set_variable("gather_timestamp", now_us());
    if (!is_gather_function(function_type)) {
        std::string msg = "Not support gather function: " + function_type;
        stdio_->error(msg);
        return VxdiagResult::input_error(msg);
    }
    if (function_type == "gather_all") return gather_all(ctx, options);
    // The lookup cannot be null here: is_gather_function required a row for every key but
    // gather_all, and gather_all returned above.
    const HomeOperation& row = *find_home_operation(function_type);
    // The clog and slog rows carry "clog" or "slog" as their argument. It is stored as a context
    // variable because the admin-dump gatherer reads its mode from there.
    if (function_type == "gather_clog" || function_type == "gather_slog")
        ctx->set_variable("gather_vxadmin_mode", row.argument);
    return run_handler(row, ctx, options);
}

CommandOutcome VxdiagHome::gather_all(const std::shared_ptr<HandlerContext>& ctx, const Value& options) {
    // The log steps keep their gatherer's default scope.
    Value log_options = options;
    // Scope is removed only from the copy, so the non-log steps still get the options as given.
    if (log_options.is_object()) log_options.erase("scope");
    // Steps hold references to options or log_options, both of which live for the whole loop.
    struct Step {
        const char* key;
        const char* label;
        const Value& options;
    };
    // Steps run in this order. The labels, not the keys, are the names used in messages,
    // store_dirs and failed_steps; for example, gather_log appears as gather_vxserver_log.
    const Step steps[] = {
        {"gather_sysstat", "gather_sysstat", options},   {"gather_vxstack", "gather_vxstack", options},
        {"gather_perf", "gather_perf", options},         {"gather_log", "gather_vxserver_log", log_options},
        {"gather_vxproxy_log", "gather_vxproxy", log_options},
    };
    std::vector<std::string> failures;
    Value failed_steps = Value::array();
    // Where each step put its packs: the log steps make pack directories of their own.
    Value store_dirs = Value::object();
    std::optional<CommandOutcome> last;
    for (const Step& step : steps) {
        const HomeOperation& row = *find_home_operation(step.key);
        // A skipped proxy step neither records a failure nor clears last.
        std::string failure;
        // A cluster without proxies is complete without their logs; the server
        // log step's result stays the one returned.
        if (row.argument == std::string("vxproxy") && !has_servers(ctx->vxproxy_config)) {
            stdio_->print(std::string(step.label) + " skipped: no vxproxy nodes in the configuration");
            continue;
        }
        // last is cleared for each step that runs, so a step that throws or has no runner leaves
        // no outcome unless a later step sets one.
        last.reset();
        try {
            if (!row.handler) {
                failure = std::string("`") + step.key + "` is not available in this build";
            } else {
                CommandOutcome outcome = run_handler(row, ctx, step.options);
                const auto* r = std::get_if<VxdiagResult>(&outcome);
                // A plain Value outcome, or a result that is not a success, counts as the step's
                // failure, described by outcome_text.
                if (!r || !r->is_success()) failure = outcome_text(outcome);
                // store_dir is recorded under the step's label whether or not the step succeeded.
                if (r && r->data.is_object() && r->data.contains("store_dir"))
                    store_dirs[step.label] = r->data["store_dir"];
                last = std::move(outcome);
            }
        } catch (const ExitRequest&) {
            throw;
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            // Any other exception becomes this step's failure, and the later steps still run.
            failure = e.what();
        }
        if (!failure.empty()) {
            std::string msg = std::string(step.label) + " failed: " + failure;
            stdio_->error(msg);
            failures.push_back(msg);
            failed_steps.push_back(step.label);
        }
    }
    Value data = Value::object();
    // The data is the last run step's result data. With no proxy nodes that is gather_log's, and
    // with no outcome at all it starts empty.
    if (last)
        if (const auto* r = std::get_if<VxdiagResult>(&*last); r && r->data.is_object()) data = r->data;
    data["store_dirs"] = store_dirs;
    if (failures.empty()) return VxdiagResult::success(data);
    std::string text;
    // Failures are joined with "; ", e.g. "gather_perf failed: x; gather_vxserver_log failed: y".
    for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
    data["failed_steps"] = failed_steps;
    // The error result keeps the data, including store_dirs, and adds the failed step labels.
    return VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, data, text);
}

CommandOutcome VxdiagHome::gather_vxproxy_log(const Value& options) {
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    // This row is WithoutProbe, so run_row does no node completion and telemetry gets no cluster
    // connection.
    return run_row(*find_home_operation("gather_vxproxy_log"), options);
}

CommandOutcome VxdiagHome::gather_wqm_log(const Value& options) {
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    return run_row(*find_home_operation("gather_wqm_log"), options);
}

CommandOutcome VxdiagHome::gather_scenes_list(const Value& options) {
    // No guard here: scene listing is an Offline row and gets no cluster views.
    return run_row(*find_home_operation("gather_scenes_list"), options);
}

// ---- display, analyze ---------------------------------------------------------------------

CommandOutcome VxdiagHome::display_function(const std::string& function_type, const Value& options) {
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    stdio_->print(function_type + " start ...");
    context_ = std::make_shared<HandlerContext>();
    context_->stdio = stdio_;
    if (auto failed = update_vxcluster_nodes()) return *failed;
    auto ctx = set_context(function_type, "display", options);
    ctx->set_variable("display_timestamp", now_us());
    // Only display_scenes_run is supported. As in gather_function, nodes and the context are
    // prepared before this check.
    if (function_type != "display_scenes_run") {
        std::string msg = "Not support display function: " + function_type;
        stdio_->error(msg);
        return VxdiagResult::input_error(msg);
    }
    return run_handler(*find_home_operation(function_type), ctx, options);
}

CommandOutcome VxdiagHome::display_scenes_list(const Value& options) {
    return run_row(*find_home_operation("display_scenes_list"), options);
}

CommandOutcome VxdiagHome::analyze_fuction(const std::string& function_type, const Value& options) {
    // Node completion happens inside run_row, and only for Full rows such as analyze_log, not for
    // Plain ones such as analyze_queue.
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    stdio_->print(function_type + " start ...");
    if (!is_analyze_function(function_type)) {
        std::string msg = "Not support analyze function: " + function_type;
        stdio_->error(msg);
        return VxdiagResult::input_error(msg);
    }
    return run_row(*find_home_operation(function_type), options);
}

// ---- check, rca ----------------------------------------------------------------------------

CommandOutcome VxdiagHome::check(const Value& options) {
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    // One try covers everything below, so a throw from node completion or from a target's handler
    // becomes a "check Exception" server-error result.
    try {
        stdio_->print("check start ...");
        context_ = std::make_shared<HandlerContext>();
        context_->stdio = stdio_;
        if (auto failed = update_vxcluster_nodes()) return *failed;
        auto ctx = set_context("check", "check", options);
        const HomeOperation& row = *find_home_operation("check");
        if (!row.handler) return not_available();

        Value data = Value::object();
        std::optional<std::string> proxy_report, server_report;
        auto as_value = [](const CommandOutcome& o) -> Value {
            if (const auto* r = std::get_if<VxdiagResult>(&o)) return r->as_value();
            return std::get<Value>(o);
        };
        // The proxy target runs first, then the server target, each only when its view has
        // servers. With neither, data stays an empty object and the result is still a success.
        if (has_servers(ctx->vxproxy_config))
            data["vxproxy"] = as_value(run_handler(row, ctx, options, &proxy_report, "vxproxy"));
        if (has_servers(ctx->cluster_config))
            data["vxserver"] = as_value(run_handler(row, ctx, options, &server_report, "vxserver"));

        auto report = [&](const std::optional<std::string>& path, const char* key, const char* what) {
            if (!path || path->empty()) return;
            std::string p = *path;
            // A leading "~" is replaced with HOME, or with nothing when HOME is unset.
            if (p[0] == '~') p = std::string(getenv("HOME") ? getenv("HOME") : "") + p.substr(1);
            std::error_code ec;
            // A report path that does not exist is neither recorded nor printed.
            if (!std::filesystem::exists(p, ec)) return;
            std::string abs = std::filesystem::absolute(p, ec).string();
            data[key] = abs;
            // The absolute path is shell-quoted inside the suggested cat command so it can be
            // pasted as printed.
            stdio_->print(std::string("Check ") + what + " finished. For more details, please run cmd '" +
                          FormtatText::warning(" cat " + shell_quote(abs) + " ") + "'");
        };
        report(proxy_report, "vxproxy_report_path", "vxproxy");
        report(server_report, "vxserver_report_path", "vxserver");
        stdio_->print(
            "\nTips: If you run into SSH connection issues with vxdiag, try lowering concurrency by adding "
            "--inner_config check.max_workers=1 to the command.");
        return VxdiagResult::success(data);
    } catch (const ExitRequest&) {
        throw;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = std::string("check Exception: ") + e.what();
        stdio_->error(msg);
        stdio_->exception();
        return VxdiagResult::server_error(msg);
    }
}

CommandOutcome VxdiagHome::check_list(const Value& options) {
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    return run_row(*find_home_operation("check_list"), options);
}

CommandOutcome VxdiagHome::rca_run(const Value& options) {
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    // The guard above ensures config_manager_ is set. Nodes are completed only when
    // vxcluster.db_host is present, so rca can run without a cluster host.
    const Value* host = find_path(config_manager_->config_data(), {"vxcluster", "db_host"});
    if (!blank(host)) {
        context_ = std::make_shared<HandlerContext>();
        context_->stdio = stdio_;
        if (auto failed = update_vxcluster_nodes()) return *failed;
    }
    try {
        const HomeOperation& row = *find_home_operation("rca_run");
        // Unlike run_row, this builds the context with set_context directly, which also hands
        // telemetry the cluster connection.
        auto ctx = set_context("rca_run", "rca_run", options);
        return run_handler(row, ctx, options);
    } catch (const ExitRequest&) {
        throw;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = std::string("rca run Exception: ") + e.what();
        stdio_->error(msg);
        stdio_->exception();
        return VxdiagResult::server_error(msg);
    }
}

CommandOutcome VxdiagHome::rca_list(const Value& options) {
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    return run_row(*find_home_operation("rca_list"), options);
}

// ---- update, tools, agent, config -------------------------------------------------------

CommandOutcome VxdiagHome::update(const Value& options) {
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    stdio_->print("update start ...");
    return run_row(*find_home_operation("update"), options);
}

CommandOutcome VxdiagHome::tool_crypto_config(const Value& options) {
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    return run_row(*find_home_operation("tool_crypto_config"), options);
}

CommandOutcome VxdiagHome::agent(const Value& options) {
    // Same guard as the others, with the second spelling of the message.
    if (auto g = guard(NO_CUSTOM_CONFIG)) return *g;
    return run_row(*find_home_operation("agent"), options);
}

CommandOutcome VxdiagHome::tool_config_check(const Value& options) {
    if (auto g = guard(NO_CUSTOM_CONFIG)) return *g;
    return run_row(*find_home_operation("tool_config_check"), options);
}

CommandOutcome VxdiagHome::tool_io_performance(const Value& options) {
    if (auto g = guard(NO_CUSTOM_CONFIG)) return *g;
    return run_row(*find_home_operation("tool_io_performance"), options);
}

CommandOutcome VxdiagHome::tool_sql_syntax(const Value& options) {
    if (auto g = guard(NO_CUSTOM_CONFIG)) return *g;
    return run_row(*find_home_operation("tool_sql_syntax"), options);
}

CommandOutcome VxdiagHome::config(const Value& options) {
    if (auto g = guard(NO_CUSTUM_CONFIG)) return *g;
    return run_row(*find_home_operation("config"), options);
}

}  // namespace vxdiag
