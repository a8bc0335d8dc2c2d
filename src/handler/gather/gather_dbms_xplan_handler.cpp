/*
 * Collects optimizer and plan evidence for one SQL statement named by a trace id. The audit row is
 * found through the system-tenant connector, then a tenant connector runs the statement under an
 * optimizer trace tagged with a random suffix. The trace file is looked for on every node over
 * SSH, downloaded and deleted, with up to eight attempts, and the cursor's plan is appended to one
 * result file in the store directory. The steps must run as handle() orders them: init,
 * init_config, execute, then clean_up, which removes every '*_vxdiag_*.trac' in each node's log
 * directory. failure_ carries the reason of the first failing step into the result.
 */
#include "handler/gather/gather_dbms_xplan_handler.hpp"
#include "handler/gather/gather_pack_dir.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/io/terminal_text.hpp"
#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/sql_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "common/vx_connector.hpp"
#include "handler/meta/sql_meta.hpp"

namespace vxdiag {

namespace fs = std::filesystem;
using S = GlobalSqlMeta;

namespace {

// Attempts of the trace-file search, with the wait between them; the trace may not yet be on disk
// when the first search runs.
constexpr int kOptTraceAttempts = 8;
constexpr auto kOptTraceRetryWait = std::chrono::seconds(2);
// Both the optimizer-trace statements and the display_cursor table are appended to this one file.
constexpr const char* kResultFile = "vxdiag_dbms_xplan_display_cursor.txt";

// A null value becomes "", so a null option and an empty one are treated alike by the callers
// below.
std::string text_of(const Value& v) { return v.is_null() ? std::string() : value_text(v); }

std::string member_text(const Value& obj, const char* key) {
    // Missing key, null value or a non-object all yield "", so a node without home_path still gets
    // a log directory.
    if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
    return value_text(obj[key]);
}

// Context variables set by a calling scene; an empty text counts as not set.
std::optional<std::string> context_text(const HandlerContext& ctx, const char* name) {
    Value v = ctx.get_variable(name);
    if (v.is_null()) return std::nullopt;
    std::string s = value_text(v);
    if (s.empty()) return std::nullopt;
    return s;
}

// Null cells are shown as "NULL" so they differ from empty strings in the report table.
std::string cell_text(const Value& v) { return v.is_null() ? std::string("NULL") : value_text(v); }

// Waits on the main thread; an interrupt ends the wait at once.
void pause_for(std::chrono::milliseconds total) {
    // Sleeping in 50 ms slices bounds how late an interrupt is noticed during the two-second retry
    // wait.
    auto until = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < until) {
        check_interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    check_interrupt();
}

std::string node_log_dir(const Value& node) {
    std::string home = member_text(node, "home_path");
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return (home.empty() ? std::string(".") : home) + "/log";
}

}  // namespace

GatherDBMSXPLANHandler::GatherDBMSXPLANHandler(std::shared_ptr<HandlerContext> context, std::string store_dir,
                                               bool is_scene, bool is_inner)
    : SafeStdio(context ? context->stdio : nullptr),
      context_(std::move(context)),
      store_dir_(std::move(store_dir)),
      is_scene_(is_scene),
      is_inner_(is_inner),
      opt_trace_file_suffix_("vxdiag_" + StringUtils::generate_alphanum_code(6)),
      gather_timestamp_(TimeUtils::get_current_us_timestamp()) {
    // A timestamp handed down by a scene replaces the construction time, so the pack directory
    // name matches the caller's.
    Value ts = context_->get_variable("gather_timestamp");
    if (ts.is_number_integer()) gather_timestamp_ = ts.get<int64_t>();
}

GatherDBMSXPLANHandler::~GatherDBMSXPLANHandler() = default;

std::string GatherDBMSXPLANHandler::build_find_latest_log_cmd(const std::string& log_dir,
                                                             const std::string& identifier) {
    // Both the directory and the name pattern are shell-quoted, so the '*' reaches find as its own
    // pattern and is not expanded by the shell.
    return "find " + shell_quote(log_dir) + " -type f -name " + shell_quote("*" + identifier + ".trac");
}

std::optional<std::string> GatherDBMSXPLANHandler::local_trace_name(const std::string& address,
                                                                    const std::string& remote_path) {
    // Only the last path component is kept, so a remote path cannot place the local copy outside
    // the store directory.
    std::string base = remote_path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    // Empty, "." and ".." names are refused as file names.
    if (base.empty() || base == "." || base == "..") return std::nullopt;
    std::string host = address;
    // "." as "_" by the file-name rule; a "/" would leave the output directory.
    for (auto& c : host)
        if (c == '.' || c == '/') c = '_';
    // A remote "/x/log/a_vxdiag_q.trac" from "host.a" becomes "host_a_a_vxdiag_q.trac".
    return host + "_" + base;
}

// Text written to the result file to record the session that produced the trace; the identifier is
// quoted as an SQL literal, while the statement is inserted as it was audited.
std::string GatherDBMSXPLANHandler::opt_trace_block(const std::string& identifier, const std::string& sql) {
    return "vxclient> SET TRANSACTION ISOLATION LEVEL READ COMMITTED;\n"
           "call dbms_xplan.enable_opt_trace();\n"
           "call dbms_xplan.set_opt_trace_parameter(identifier=>" + SQLUtil::sql_literal(identifier) +
           ", `level`=>3);\n"
           "explain " + sql + "\n"
           "call dbms_xplan.disable_opt_trace();\n";
}

// ---- run ------------------------------------------------------------------------------------

VxdiagResult GatherDBMSXPLANHandler::handle() {
    // Start of the run, used for the elapsed time shown after display_cursor.
    started_ = std::chrono::steady_clock::now();
    if (!init()) {
        // The reason was printed as it came; silent, the result is all there is.
        stdio->error("init failed");
        return VxdiagResult::server_error(failure_.empty() ? "init failed" : "init failed: " + failure_);
    }
    // Cleared so a message left from init cannot be mistaken for a later failure.
    failure_.clear();
    try {
        init_config();
    } catch (const VXDIAGInvalidArgs& e) {
        stdio->error(e.what());
        return VxdiagResult::input_error(e.what());
    }
    // clean_up runs whether or not execute succeeded, so trace files are removed on failure too;
    // an exception passing out of execute skips it.
    bool done = execute();
    clean_up();
    if (!done) return VxdiagResult::server_error(failure_.empty() ? "execute failed" : "execute failed: " + failure_);
    if (is_inner_) return VxdiagResult::server_error("execute failed");
    return VxdiagResult::success(Value{{"store_dir", store_dir_}});
}

bool GatherDBMSXPLANHandler::init() {
    try {
        const Value& options = context_->options;
        Value store = Util::get_option(options, "store_dir");
        std::string given = store.is_null() ? std::string("./") : text_of(store);
        // "./" or an empty value means no explicit directory, and a timestamped pack directory is
        // created instead.
        if (!given.empty() && given != "./") {
            // An explicit directory is made absolute and normalized, and created if missing, with
            // a warning.
            std::string dir = fs::absolute(given).lexically_normal().string();
            if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            if (!fs::is_directory(dir)) {
                stdio->warn(fmt::format("args --store_dir [{0}]: No such directory, Now create it", echoed(dir)));
                fs::create_directories(dir);
            }
            store_dir_ = dir;
        } else {
            store_dir_ = GatherPackDir::create(store_dir_, gather_timestamp_);
        }
        if (Value t = Util::get_option(options, "trace_id"); !t.is_null() && !text_of(t).empty()) trace_id_ = text_of(t);
        if (Value u = Util::get_option(options, "user"); !u.is_null() && !text_of(u).empty()) tenant_user_ = text_of(u);
        // A password may be empty, unlike the trace id and user, which must have text.
        if (Value p = Util::get_option(options, "password"); !p.is_null()) tenant_password_ = text_of(p);
        if (Value s = Util::get_option(options, "scope"); !s.is_null()) scope_ = text_of(s);
        // An unknown scope falls back to "all" with a warning rather than failing.
        if (scope_ != "all" && scope_ != "opt_trace" && scope_ != "display_cursor") {
            stdio->warn("invalid --scope option: '" + scope_ +
                        "'. Valid options are: all, opt_trace, display_cursor. Setting default --scope=all.");
            scope_ = "all";
        }
        // Context variables are applied after the options and override them; a trace id from the
        // context must come with its user.
        if (auto t = context_text(*context_, "gather_trace_id")) {
            auto u = context_text(*context_, "gather_user");
            if (!u) {
                failure_ = "the context variable gather_trace_id is set without gather_user";
                stdio->error(failure_);
                return false;
            }
            trace_id_ = *t;
            tenant_user_ = *u;
        }
        if (Value p = context_->get_variable("gather_password"); !p.is_null()) tenant_password_ = text_of(p);
        if (auto d = context_text(*context_, "store_dir")) store_dir_ = *d;
        if (auto s = context_text(*context_, "dbms_xplan_scope")) scope_ = *s;
        // Missing required values are reported through failure_, which handle() puts into the
        // result.
        if (!trace_id_) {
            failure_ = "option --trace_id not found, please provide";
            stdio->error(failure_);
            return false;
        }
        if (!tenant_user_) {
            failure_ = "option --user not found, please provide";
            stdio->error(failure_);
            return false;
        }
        return true;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        failure_ = std::string(StringUtils::trim(e.what()));
        stdio->error(e.what());
        return false;
    }
}

bool GatherDBMSXPLANHandler::init_config() {
    const Value& cluster = context_->cluster_config;
    // The node list defaults to empty when the cluster has no server array, and may then be
    // narrowed by the node selection.
    nodes_ = cluster.is_object() && cluster.contains("servers") && cluster["servers"].is_array() ? cluster["servers"]
                                                                                                : Value::array();
    if (auto selected = Util::get_nodes_list(*context_, nodes_, stdio)) nodes_ = *selected;
    file_size_limit_ = GatherPackDir::file_size_limit(context_->inner_config, file_size_limit_);
    Value port = cluster.is_object() && cluster.contains("db_port") ? cluster["db_port"] : Value(nullptr);
    Value sys = cluster.is_object() && cluster.contains("tenant_sys") ? cluster["tenant_sys"] : Value();
    std::optional<std::string> sys_password;
    if (sys.is_object() && sys.contains("password") && !sys["password"].is_null())
        sys_password = value_text(sys["password"]);
    // This connector uses the system tenant's credentials and is used only for the audit lookup.
    vx_connector_ = std::make_unique<VXConnector>(context_, member_text(cluster, "db_host"), port,
                                                  member_text(sys, "user"), sys_password, std::nullopt, 100);
    // The statement's own connection is made once its database is known
    // (execute); a scene caller's --env items are only checked here.
    if (is_scene_) init_db_conn();
    // The result file name is fixed here, so report() before init_config would write to an empty
    // path.
    file_name_ = (fs::path(store_dir_) / kResultFile).string();
    return true;
}

void GatherDBMSXPLANHandler::init_db_conn() {
    try {
        Value env = Util::get_option(context_->options, "env");
        std::vector<std::string> items;
        // Every --env item must be a string; a non-array option or any non-string item rejects the
        // whole option.
        bool ok = env.is_array();
        if (ok)
            for (const auto& item : env) {
                if (!item.is_string()) ok = false;
                else items.push_back(item.get<std::string>());
            }
        if (!ok) {
            stdio->error("Invalid env format. Please use --env key=value format, e.g., --env host=127.0.0.1 --env "
                         "port=2881 --env user=test --env password=****** --env database=test");
            return;
        }
        auto info = StringUtils::build_db_info_from_env(StringUtils::parse_env_display(items), stdio);
        if (!info) {
            stdio->error("Failed to build database connection information from env parameters");
            return;
        }
        // These checks only print errors; a scene run goes on whatever the --env items contain.
        if (!StringUtils::validate_db_info(*info)) {
            stdio->error("db connection information required: --env host=... --env port=... --env user=... --env "
                         "password=... --env database=...");
        }
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->exception(fmt::format("init db connector, error: {0}, please check --env option ", e.what()));
    }
}

bool GatherDBMSXPLANHandler::execute() {
    try {
        auto known = command::get_vxserver_version(*context_);
        if (!known) {
            failure_ = "DBMS_XPLAN feature requires Vexora version >= 4.2.5.0, and the server reported no version.";
            stdio->error(failure_);
            return false;
        }
        const std::string& version = *known;
        if (StringUtils::compare_versions_lower(version, "4.2.5.0")) {
            failure_ = fmt::format("DBMS_XPLAN feature requires Vexora version >= 4.2.5.0. Current version: {0} is "
                                   "not supported.",
                                   version);
            stdio->error(failure_);
            return false;
        }
        if (!get_sql_audit_from_trace_id()) return false;
        const Value& cluster = context_->cluster_config;
        Value port = cluster.is_object() && cluster.contains("db_port") ? cluster["db_port"] : Value(nullptr);
        // The tenant connector is created only after the audit row gives the statement's database,
        // so the statement runs in its own schema; an empty name opens without one.
        tenant_connector_ = std::make_unique<VXConnector>(context_, member_text(cluster, "db_host"), port,
                                                          *tenant_user_, tenant_password_,
                                                          db_name_.empty() ? std::nullopt : std::optional(db_name_), 100);
        // An optimizer-trace failure ends in an exception or error rows, while display_cursor
        // alone decides the boolean result.
        if (scope_ == "all" || scope_ == "opt_trace") get_opt_trace();
        if (scope_ == "all" || scope_ == "display_cursor") return get_display_cursor();
        return true;
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        failure_ = fmt::format("get dbms_xplan result failed, error: {0}", e.what());
        stdio->error(failure_);
        return false;
    }
}

bool GatherDBMSXPLANHandler::get_sql_audit_from_trace_id() {
    // The keys fill the audit statement's placeholders: the view name, the version parameter and
    // the trace id.
    std::map<std::string, std::string, std::less<>> values{
        {std::string(S::SQL_AUDIT_TABLE_NAME), std::string(S::AUDIT_VIEW_V4)},
        {std::string(S::VX_VERSION_PARAMS_VALUE), std::string(S::PARAMS_VALUE_V4)},
        {std::string(S::TRACE_ID), *trace_id_}};
    auto bound = sql_dict.bind("sql_audit_by_trace_id_limit1_mysql", values);
    if (!bound) throw VXDIAGException("the audit lookup statement is missing");
    auto [columns, rows] = vx_connector_->execute_sql_return_columns_and_data(bound->sql, bound->params);
    // No row usually means the audit entry has aged out, and the run stops with that explanation.
    if (rows.empty()) {
        failure_ = fmt::format("The data queried with the specified trace_id {0} from gv$vx_sql_audit is empty. "
                               "Please verify if this trace_id has expired.",
                               *trace_id_);
        stdio->error(failure_);
        return false;
    }
    const Value& row = rows[0];
    // Column names are matched lower-case, so "QUERY_SQL" matches "query_sql"; a missing column
    // yields null, which text_of turns into "".
    auto col = [&](const char* name) {
        for (size_t i = 0; i < columns.size(); ++i) {
            std::string c = columns[i];
            for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (c == name && i < row.size()) return row[i];
        }
        return Value(nullptr);
    };
    raw_query_sql_ = text_of(col("query_sql"));
    db_name_ = text_of(col("db_name"));
    plan_id_ = text_of(col("plan_id"));
    tenant_id_ = text_of(col("tenant_id"));
    svr_ip_ = text_of(col("svr_ip"));
    svr_port_ = text_of(col("svr_port"));
    return true;
}

// ---- optimizer trace --------------------------------------------------------------------------

void GatherDBMSXPLANHandler::get_opt_trace() {
    stdio->verbose(fmt::format("Use {0} as pack dir.", store_dir_));
    std::vector<Row> rows;
    for (int attempt = 1; attempt <= kOptTraceAttempts; ++attempt) {
        rows.clear();
        // Each attempt starts over: the trace is generated again by the first node handled, and
        // the retry flag stays set unless some node finds the file.
        skip_gather_ = false;
        retry_opt_trace_ = true;
        // Every node is searched before the attempt counts as failed: the
        // server that wrote the trace may be any of them.
        for (const auto& node : nodes_) {
            std::string type = member_text(node, "ssh_type");
            if (type == "docker" || type == "kubernetes") {
                stdio->warn(fmt::format("Skip gather from node {0} because it is a docker or kubernetes node",
                                        echoed(member_text(node, "ip"))));
                continue;
            }
            rows.push_back(handle_from_node(node, store_dir_));
        }
        // One node finding the trace ends the retries; the other nodes' rows still show their own
        // errors.
        if (!retry_opt_trace_) break;
        stdio->warn("failed to gather dbms_xplan.enable_opt_trace, wait to retry");
        pause_for(kOptTraceRetryWait);
        // The wait also happens after the last attempt, before the exception, so a full failure
        // takes eight waits.
        if (attempt == kOptTraceAttempts)
            throw VXDIAGException(fmt::format("optimizer trace file not found on any node after {0} attempts",
                                              kOptTraceAttempts));
    }
    std::vector<std::vector<std::string>> table;
    for (const auto& r : rows) {
        table.push_back({echoed(r.node), r.error.empty() ? std::string("Completed") : "Error:" + GatherPackDir::row_text(r.error),
                         FileUtil::size_format(static_cast<double>(r.size)), std::to_string(r.seconds) + " s",
                         r.pack_path});
    }
    stdio->print("\nGather dbms_xplan.enable_opt_trace:\n" +
                 TextTable::grid({"Node", "Status", "Size", "Time", "PackPath"}, table));
}

GatherDBMSXPLANHandler::Row GatherDBMSXPLANHandler::handle_from_node(const Value& node, const std::string& local_dir) {
    auto node_started = std::chrono::steady_clock::now();
    Row row;
    row.node = member_text(node, "ip");
    auto finish = [&]() {
        row.seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - node_started)
                          .count();
        return row;
    };
    // Only the first node of an attempt runs the statement under trace; later nodes just search
    // for the file it produced.
    if (!skip_gather_) {
        std::string err = generate_opt_trace(raw_query_sql_);
        skip_gather_ = true;
        // A generation failure becomes this node's row, and the next node generates nothing, since
        // skip_gather_ is already set.
        if (!err.empty()) {
            row.error = err;
            return finish();
        }
    }
    fs::create_directories(local_dir);
    std::unique_ptr<SshClient> client;
    try {
        client = std::make_unique<SshClient>(*context_, node);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception&) {
        stdio->exception(fmt::format("ssh {0}@{1}: failed, Please check the node conf.",
                                     echoed(member_text(node, "ssh_username")), echoed(row.node)));
        row.error = "Please check the node conf.";
        return finish();
    }
    try {
        std::string cmd = build_find_latest_log_cmd(node_log_dir(node), opt_trace_file_suffix_);
        ExecResult found = client->exec_cmd_result(cmd);
        std::string remote;
        // Only the first non-empty line of find's output is used, even when several files match
        // the suffix.
        for (size_t b = 0; b < found.out.size();) {
            size_t e = found.out.find('\n', b);
            std::string line(StringUtils::trim(found.out.substr(b, e == std::string::npos ? std::string::npos : e - b)));
            if (!line.empty()) {
                remote = line;
                break;
            }
            if (e == std::string::npos) break;
            b = e + 1;
        }
        if (remote.empty()) {
            row.error = fmt::format("command: {0} execution on Node {1} failed: file not found.", cmd, echoed(row.node));
            return finish();
        }
        // Set as soon as a file is found, before size checks or download, so an oversized file
        // still ends the retries.
        retry_opt_trace_ = false;
        long long size = command::remote_file_size(*client, remote);
        row.size = size;
        auto name = local_trace_name(row.node, remote);
        if (!name) {
            row.error = "refused trace file name: " + remote;
        } else if (size < file_size_limit_) {
            std::string local = (fs::path(local_dir) / *name).string();
            command::download_file(*client, remote, local, stdio);
            std::error_code ec;
            // Success is judged by the local file existing after the download call, not by the
            // call returning.
            if (fs::is_regular_file(local, ec)) row.pack_path = local;
            else row.error = "Download File Failed";
        } else {
            row.error = "File too large";
        }
        // The remote trace is deleted whether or not it was copied.
        command::delete_file_force(*client, remote, stdio);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        row.error = e.what();
    }
    return finish();
}

std::string GatherDBMSXPLANHandler::generate_opt_trace(const std::string& sql) {
    try {
        // The suffix serves as the trace identifier, which is how the later find recognizes this
        // run's file.
        tenant_connector_->execute_enable_opt_trace(opt_trace_file_suffix_, sql);
        stdio->verbose("execute SQL: " + sql);
        report(opt_trace_block(opt_trace_file_suffix_, sql));
        stdio->verbose("get dbms_xplan.enable_opt_trace complete");
        return "";
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("dbms_xplan.enable_opt_trace generate failed > {}", e.what());
        stdio->exception(msg);
        return msg;
    }
}

// ---- display cursor --------------------------------------------------------------------------

// False when the cursor's plan could not be read: the step's one output is
// missing, so the gather did not do what it was asked.
bool GatherDBMSXPLANHandler::get_display_cursor() {
    std::map<std::string, std::string, std::less<>> values{{std::string(S::PLAN_ID), plan_id_},
                                                           {std::string(S::SVR_IP), svr_ip_},
                                                           {std::string(S::SVR_PORT), svr_port_},
                                                           {std::string(S::TENANT_ID), tenant_id_}};
    // The unfilled text is kept so the error path can still show a statement if filling fails.
    std::string shown = std::string(S::DISPLAY_CURSOR_SQL);
    try {
        shown = S::fill_text(S::DISPLAY_CURSOR_SQL, values, SQLUtil::escape_string);
        // The displayed text has escaped values filled in, while the executed statement takes them
        // as bound parameters.
        auto bound = S::bind_text(S::DISPLAY_CURSOR_SQL, values);
        stdio->verbose("execute SQL: " + shown);
        auto [columns, rows] = tenant_connector_->execute_sql_return_columns_and_data(bound.sql, bound.params);
        // An empty plan is only a warning and still counts as success.
        if (rows.empty()) {
            stdio->warn("the result of dbms_xplan.display_cursor is None");
            return true;
        }
        TextTable table(columns);
        for (const auto& r : rows) {
            std::vector<std::string> cells;
            for (const auto& v : r) cells.push_back(cell_text(v));
            table.add_row(std::move(cells));
        }
        // Plan lines are left-aligned so the plan's tree indentation is preserved in the report.
        table.set_align(TextTable::Align::left);
        report("vxclient> " + shown + "\n" + table.render());
        stdio->verbose("dbms_xplan.display_cursor report complete");
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        stdio->print("\nGather dbms_xplan.display_cursor:\n" +
                     TextTable::grid({"Status", "Result Details", "Time"},
                                     {{"Completed", file_name_, fmt::format("{:.2f} s", secs)}}) +
                     "\n");
        return true;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->exception("dbms_xplan.display_cursor report> " + shown);
        stdio->exception(std::string(e.what()));
        std::string why(StringUtils::trim(e.what()));
        // A refused login is named by the connect attempt, not by the statement.
        const std::string& refused = tenant_connector_->last_connect_error;
        // A tenant login refusal is recorded by the connector rather than carried in the statement
        // error, so it is appended unless the message already contains it.
        if (!refused.empty() && why.find(refused) == std::string::npos) why += ": " + refused;
        failure_ = fmt::format("dbms_xplan.display_cursor report failed: {0}", why);
        return false;
    }
}

void GatherDBMSXPLANHandler::report(const std::string& text) {
    try {
        fs::create_directories(store_dir_);
        // Appending keeps the optimizer-trace session and the cursor table together in one file,
        // including across runs that share a store directory.
        std::ofstream out(file_name_, std::ios::app | std::ios::binary);
        if (!out) throw std::runtime_error(std::strerror(errno));
        out << terminal_text(text) << "\n";
        out.close();
        // close() flushes, so a write error only shows in the stream state after it.
        if (!out) throw std::runtime_error("write failed");
    } catch (const std::exception& e) {
        stdio->error(fmt::format("report result to file: {0} failed, error: {1}", file_name_, e.what()));
    }
}

// ---- clean-up ----------------------------------------------------------------------------------

void GatherDBMSXPLANHandler::clean_up() {
    // Every configured node is visited, including container nodes the trace search skipped, and
    // all '*_vxdiag_*.trac' files are removed, not just this run's suffix.
    for (const auto& node : nodes_) {
        std::string address = member_text(node, "ip");
        try {
            SshClient client(*context_, node);
            stdio->verbose(fmt::format("node: {}. recycle *_vxdiag_*.trac in vxserver log dir. vxdiag will clean all "
                                       "'*_vxdiag_*.trac'",
                                       client.get_name()));
            ExecResult r = client.exec_cmd_result("find " + shell_quote(node_log_dir(node)) +
                                                  " -type f -name '*_vxdiag_*.trac' -exec rm -f {} +");
            // A non-zero exit becomes a warning naming the node; the remaining nodes are still
            // cleaned.
            if (r.exit_status != 0) throw VXDIAGShellCmdException(std::string(StringUtils::trim(r.err + r.out)));
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            stdio->warn(fmt::format("node: {}. recycle *_vxdiag_*.trac in vxserver log dir failed: {}", echoed(address),
                                    e.what()));
        }
    }
}

}  // namespace vxdiag
