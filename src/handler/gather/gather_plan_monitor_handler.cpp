/*
 * Builds one HTML plan-monitor report for a single trace id. `handle` first makes the system
 * connector from the cluster config. `init_option` then reads the trace id and store directory,
 * may redirect `db_connector_` to an `--env` business connection, and detects the tenant mode and
 * version; the version picks the view names and the statement templates. `handle` next sets up the
 * pack directory and its assets, and `handle_plan_monitor_from_vx` reads the audited row. That row
 * fills the plan, tenant and server fields that every later `stmt()` binds, and only then does it
 * write the sections into the page in page order. Most sections report their failure and let the
 * run go on. Interrupts always end the command, and a schema dump or monitor-statistic failure
 * leaves `handle` as an exception. A summary row and file close each run.
 */
#include "handler/gather/gather_plan_monitor_handler.hpp"
#include "handler/gather/gather_pack_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "common/option_failure.hpp"
#include "common/command_helpers.hpp"
#include "common/command/base_command.hpp"
#include "common/config/constants.hpp"
#include "common/config/inner_config_manager.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/sql_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "common/vx_connector.hpp"
#include "handler/gather/gather_table_dump_handler.hpp"
#include "handler/meta/html_meta.hpp"
#include "handler/meta/sql_meta.hpp"

namespace vxdiag {

namespace fs = std::filesystem;
using S = GlobalSqlMeta;
using Values = std::map<std::string, std::string, std::less<>>;

namespace {

// Longest audited statement, in bytes, that is still sent to EXPLAIN EXTENDED; anything longer is
// only noted as skipped in the page.
constexpr size_t kMaxExplainSqlChars = 65536;
// Printed when `--env` is not an array made only of strings, before any parsing of its items is
// tried.
constexpr const char* kInvalidEnv =
    "Invalid env format. Please use --env key=value format, e.g., --env host=127.0.0.1 --env port=2881 --env "
    "user=test --env password=****** --env database=test";
// Printed when the info built from `--env` items fails `validate_db_info`, before the database
// itself is checked on the server.
constexpr const char* kDbInfoRequired =
    "db connection information required: --env host=... --env port=... --env user=... --env password=... --env "
    "database=...";

// A null value reads as the empty string; every other value goes through `value_text`, so numbers
// come back as their text.
std::string text_of(const Value& v) { return v.is_null() ? std::string() : value_text(v); }

// Gives "" for a non-object, a missing key or a null member alike, so callers cannot tell an
// absent member from an empty one.
std::string member_text(const Value& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
    return value_text(obj[key]);
}

// Unlike `member_text`, keeps absent or null apart from an empty string; used where absence
// changes behaviour, such as the system password and the `--env` database.
std::optional<std::string> member_opt(const Value& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return std::nullopt;
    return value_text(obj[key]);
}

// Table cells show SQL NULL as the literal text "NULL", where `text_of` would give an empty cell.
std::string cell_text(const Value& v) { return v.is_null() ? std::string("NULL") : value_text(v); }

// Removes every backtick in the name, not only enclosing ones, so "`db`" and "db" compare equal in
// the table checks.
std::string strip_backticks(std::string s) {
    std::erase(s, '`');
    return s;
}

// Runs a step whose failure is reported and passed over; interrupts and exit
// requests still end the command.
template <class Body, class OnFailure>
void guarded(Body&& body, OnFailure&& on_failure) {
    // The interrupt and exit handlers come before the std::exception handler, so those two always
    // leave the step instead of reaching `on_failure`; anything not derived from std::exception
    // also passes through.
    try {
        body();
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        on_failure(e);
    }
}

// Prefix of at most n bytes; a shorter string comes back whole.
std::string first_chars(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

}  // namespace

// The timestamp defaults to the current time in microseconds; a scene's value replaces it in the
// body, and the dump file name in `report_schema` is built from it.
GatherPlanMonitorHandler::GatherPlanMonitorHandler(std::shared_ptr<HandlerContext> context,
                                                   std::string gather_pack_dir, bool is_scene)
    : SafeStdio(context ? context->stdio : nullptr),
      context_(std::move(context)),
      local_stored_path_(std::move(gather_pack_dir)),
      is_scene_(is_scene),
      gather_timestamp_(TimeUtils::get_current_us_timestamp()) {
    // Only an integer-typed "gather_timestamp" variable is taken; a string or null value leaves
    // the current time in place.
    Value ts = context_->get_variable("gather_timestamp");
    if (ts.is_number_integer()) gather_timestamp_ = ts.get<int64_t>();
    // The cluster name shown in the summary row; empty when the config has no such member.
    cluster_name_ = member_text(context_->cluster_config, "vx_cluster_name");
}

GatherPlanMonitorHandler::~GatherPlanMonitorHandler() = default;

// ---- pure rules ----------------------------------------------------------------------------

bool GatherPlanMonitorHandler::sql_eligible_for_explain_extended(const std::optional<std::string>& sql) {
    // A null or empty statement is never explained.
    if (!sql || sql->empty()) return false;
    const std::string& s = *sql;
    if (s.size() > kMaxExplainSqlChars) return false;
    // Counts control bytes other than tab, LF and CR; a NUL byte rejects the statement at once,
    // wherever it sits.
    size_t control = 0;
    for (unsigned char c : s) {
        if (c == 0) return false;
        if (c < 32 && c != '\t' && c != '\n' && c != '\r') ++control;
    }
    // More than ten such bytes always reject, whatever the length.
    if (control > 10) return false;
    // Long text is also held to a ratio: 5000 bytes with 6 control bytes gives 0.0012 and is
    // rejected, while 5 gives exactly 0.001, which is not above the limit and passes.
    if (s.size() > 1000 && static_cast<double>(control) / static_cast<double>(s.size()) > 0.001) return false;
    // Position of the first non-whitespace byte; for all-whitespace text this is npos and the
    // INSERT test below is skipped.
    size_t b = s.find_first_not_of(" \t\r\n\f\v");
    // Only statements over 8192 bytes are tested for a leading INSERT, compared case-insensitively
    // on up to six bytes; a short INSERT is still explained.
    if (b != std::string::npos && s.size() > 8192) {
        std::string head = s.substr(b, 6);
        for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (head == "INSERT") return false;
    }
    return true;
}

std::string GatherPlanMonitorHandler::truncate_sql_for_log(const std::string& sql, size_t limit) {
    // Text within the limit comes back unchanged. Longer text keeps its first `limit` bytes plus a
    // length note, so a 2000-byte statement with limit 1024 becomes 1024 bytes followed by
    // "...<truncated,len=2000>".
    if (sql.size() <= limit) return sql;
    return sql.substr(0, limit) + fmt::format("...<truncated,len={}>", sql.size());
}

std::vector<TableRef> GatherPlanMonitorHandler::deduplicate_parse_tables(const std::vector<TableRef>& refs,
                                                                         const std::optional<std::string>& default_db,
                                                                         const std::optional<std::string>& env_db) {
    // The first reference for each (database, table) key is kept, in input order, and it keeps its
    // original spelling and its own optional database.
    std::vector<TableRef> out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& r : refs) {
        // The database used for the key comes from the reference itself, then `default_db`, then
        // `env_db`, else "". So two unqualified refs to `t1` and t1 collapse into one entry.
        std::string db = r.database ? *r.database : default_db ? *default_db : env_db ? *env_db : std::string();
        if (seen.emplace(strip_backticks(db), strip_backticks(r.table)).second) out.push_back(r);
    }
    return out;
}

std::string GatherPlanMonitorHandler::free_report_suffix(const std::string& pack_dir) {
    // `symlink_status` counts a dangling link as taken. A status that cannot be read is of type
    // none, which `exists` treats as free.
    auto taken = [&](const std::string& suffix) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(fs::path(pack_dir) / ("sql_plan_monitor_report" + suffix + ".html"), ec));
    };
    // The plain name is tried first, then _2, _3 and so on; with the plain and _2 reports present
    // the result is "_3". The search has no upper bound.
    if (!taken("")) return "";
    for (int n = 2;; ++n)
        if (std::string suffix = "_" + std::to_string(n); !taken(suffix)) return suffix;
}

std::string GatherPlanMonitorHandler::create_tables_script(const std::string& dump_text,
                                                           const std::optional<std::string>& database) {
    // Returns "" when the dump holds no CREATE TABLE at all, so no script file is written.
    if (dump_text.find("CREATE TABLE") == std::string::npos) return "";
    std::vector<std::string> definitions;
    // The dump is split at each client prompt marker, and any text before the first marker is
    // ignored.
    const std::string marker = "vxclient >";
    size_t pos = dump_text.find(marker);
    while (pos != std::string::npos) {
        size_t begin = pos + marker.size();
        size_t next = dump_text.find(marker, begin);
        // A piece runs from just after one marker up to the next marker, or to the end of the text
        // for the last one.
        std::string piece = dump_text.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
        // Each piece gives at most one definition: everything from its first CREATE TABLE to the
        // end of the piece, trimmed, with a ';' added when missing.
        size_t at = piece.find("CREATE TABLE");
        if (at != std::string::npos) {
            std::string def(StringUtils::trim(piece.substr(at)));
            if (!def.empty() && def.back() != ';') def += ';';
            if (!def.empty()) definitions.push_back(def);
        }
        pos = next;
    }
    if (definitions.empty()) return "";
    std::string out = "-- Directly executable create table script (from plan-monitor)\n";
    // A USE line with the quoted database opens the script only when a non-empty database is
    // known.
    if (database && !database->empty()) out += "USE " + GatherTableDumpHandler::quote_identifier(*database) + ";\n\n";
    // Definitions are joined by one blank line, and the script ends with two newlines.
    for (size_t i = 0; i < definitions.size(); ++i) out += (i ? "\n\n" : "") + definitions[i];
    return out + "\n\n";
}

std::optional<std::string> GatherPlanMonitorHandler::find_version(const std::string& text, bool four_parts) {
    static const std::regex any(R"(\d+\.\d+\.\d+(?:\.\d+)?)");
    static const std::regex four(R"(\d+\.\d+\.\d+\.\d+)");
    std::smatch m;
    if (!std::regex_search(text, m, four_parts ? four : any)) return std::nullopt;
    return m.str();
}

// ---- start --------------------------------------------------------------------------------

VxdiagResult GatherPlanMonitorHandler::handle() {
    const Value& cluster = context_->cluster_config;
    // The port is passed on as its JSON value, or as null when the cluster config has none.
    Value port = cluster.is_object() && cluster.contains("db_port") ? cluster["db_port"] : Value(nullptr);
    // A missing tenant_sys gives a non-object value, which `member_text` and `member_opt` read as
    // no user and no password.
    Value sys = cluster.is_object() && cluster.contains("tenant_sys") ? cluster["tenant_sys"] : Value();
    sys_connector_ = std::make_unique<VXConnector>(context_, member_text(cluster, "db_host"), port,
                                                   member_text(sys, "user"), member_opt(sys, "password"));
    // The system connector serves all queries until `init_db_conn` swaps in an `--env` business
    // connection.
    db_connector_ = sys_connector_.get();
    ErrorNotes reasons(stdio);
    // Option errors return before any pack directory is made or any asset is copied.
    if (!init_option()) return option_failure(stdio, reasons);
    pack_dir_ = local_stored_path_;
    // A scene writes into the directory it was given. Otherwise a fresh pack directory is made by
    // `GatherPackDir` from the stored path and the timestamp.
    if (is_scene_) fs::create_directories(pack_dir_);
    else pack_dir_ = GatherPackDir::create(local_stored_path_, gather_timestamp_);
    stdio->verbose(fmt::format("Use {0} as pack dir.", pack_dir_));
    // Report assets sit in "resources" under the pack, next to the HTML page.
    std::string assets = (fs::path(pack_dir_) / "resources").string();
    if (is_scene_) {
        // A scene may report several traces into its one pack: the assets of
        // an earlier report serve them all, and no report replaces another.
        report_suffix_ = free_report_suffix(pack_dir_);
        std::error_code ec;
        // `symlink_status` means only a real directory counts as existing assets; a symlink to a
        // directory is copied over like a missing one.
        if (fs::is_directory(fs::symlink_status(assets, ec))) {
            stdio->verbose(fmt::format("the report assets directory {0} is shared with an earlier report", assets));
        } else {
            copy_cs_resource((fs::path(executable_dir()) / "resources").string(), assets);
        }
    } else {
        copy_cs_resource((fs::path(executable_dir()) / "resources").string(), assets);
    }
    // The page file carries the same suffix that later names the create-tables script.
    page_ = std::make_unique<PlanMonitorPage>(
        (fs::path(pack_dir_) / ("sql_plan_monitor_report" + report_suffix_ + ".html")).string());

    // Start time for the "Time" column of the summary row, measured on the steady clock.
    run_started_ = std::chrono::steady_clock::now();
    RunOutcome outcome = handle_plan_monitor_from_vx();
    // Every outcome except stopped adds a "Completed" row, trace_not_found included. The summary
    // is written either way, even with no rows.
    if (outcome != RunOutcome::stopped) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - run_started_);
        summary_rows_.push_back({cluster_name_, "Completed", std::to_string(secs.count()) + " s", pack_dir_});
    }
    write_summary();
    // A trace id with no audit row returns its message as a server error, while the pack directory
    // and summary stay on disk.
    if (outcome == RunOutcome::trace_not_found) return VxdiagResult::server_error(not_found_text_);
    return VxdiagResult::success(Value{{"store_dir", pack_dir_}});
}

bool GatherPlanMonitorHandler::init_option() {
    const Value& options = context_->options;
    // A scene's trace id comes before `--trace_id`, and an empty text counts as absent for both
    // sources.
    Value scene_trace = context_->get_variable("gather_plan_monitor_trace_id");
    if (!scene_trace.is_null() && !text_of(scene_trace).empty()) trace_id_ = text_of(scene_trace);
    else if (Value t = Util::get_option(options, "trace_id"); !t.is_null() && !text_of(t).empty()) trace_id_ = text_of(t);
    // Without a trace id nothing else is read or connected.
    if (!trace_id_) {
        stdio->error("option --trace_id not found, please provide");
        return false;
    }
    Value store = Util::get_option(options, "store_dir");
    // "./" and an empty `--store_dir` keep the directory given to the constructor.
    if (!store.is_null() && text_of(store) != "./" && !text_of(store).empty()) {
        // The path is made absolute and normalized, and a trailing slash is dropped unless the
        // path is "/" itself. So "out/../pack/" becomes "<cwd>/pack".
        std::string dir = fs::absolute(text_of(store)).lexically_normal().string();
        if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        // A missing directory is created after a warning and is not treated as an error; a failure
        // to create it throws out of `init_option`.
        if (!fs::is_directory(dir)) {
            stdio->warn(fmt::format("warn: option --store_dir [{0}] incorrect: No such directory, Now create it", dir));
            fs::create_directories(dir);
        }
        // `handle` copies `local_stored_path_` into `pack_dir_` after this call returns, so the
        // store directory must be settled here first.
        local_stored_path_ = dir;
    }
    Value env = Util::get_option(options, "env");
    // Only the presence of `--env` matters; any failure in setting up its connection ends the
    // option stage.
    if (!env.is_null()) {
        stdio->verbose("use db_connector");
        if (!init_db_conn()) return false;
    } else {
        stdio->verbose("use sys_connector");
    }
    // The skip value is kept as given and compared in full later; only "dbms_xplan" has an effect.
    if (Value skip = Util::get_option(options, "skip"); !skip.is_null()) skip_ = text_of(skip);
    // Mode detection comes last because it queries through `db_connector_`, which is only final
    // once `--env` has been handled.
    return tenant_mode_detected();
}

bool GatherPlanMonitorHandler::init_db_conn() {
    try {
        Value env = Util::get_option(context_->options, "env");
        std::vector<std::string> items;
        // Any element that is not a string rejects the whole `--env` list, not just that one item.
        bool ok = env.is_array();
        if (ok)
            for (const auto& item : env) {
                if (!item.is_string()) ok = false;
                else items.push_back(item.get<std::string>());
            }
        if (!ok) {
            stdio->error(kInvalidEnv);
            return false;
        }
        // `parse_env_display` turns the key=value items into fields, and `build_db_info_from_env`
        // gives nullopt when they cannot form connection info.
        auto info = StringUtils::build_db_info_from_env(StringUtils::parse_env_display(items), stdio);
        if (!info) {
            stdio->error("Failed to build database connection information from env parameters");
            return false;
        }
        if (!StringUtils::validate_db_info(*info)) {
            stdio->error(kDbInfoRequired);
            return false;
        }
        // The database is checked before `db_conn_` or any connector is set, so a failed check
        // leaves both untouched.
        if (!validate_database(*info)) return false;
        db_conn_ = *info;
        // The business connector, unlike the system one, is opened with the `--env` database as
        // its default database.
        business_connector_ = std::make_unique<VXConnector>(
            context_, member_text(*info, "host"), (*info)["port"], member_text(*info, "user"),
            member_text(*info, "password"), member_text(*info, "database"));
        db_connector_ = business_connector_.get();
        return true;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // After any failure `db_connector_` is pointed back at the system connector.
        db_connector_ = sys_connector_.get();
        stdio->exception(fmt::format("init db connector, error: {0}, please check --env option ", e.what()));
        return false;
    }
}

bool GatherPlanMonitorHandler::validate_database(const Value& info) {
    std::string database = member_text(info, "database");
    // The checking connection is opened without a default database, so it can be made whether or
    // not the named database exists.
    VXConnector check(context_, member_text(info, "host"), info["port"], member_text(info, "user"),
                      member_text(info, "password"));
    try {
        std::vector<Value> rows;
        // information_schema is tried first, with an exact name match. A database error there
        // falls back to the gv$database view, which matches the name case-insensitively.
        try {
            rows = check.execute_sql_return_columns_and_data(
                            "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = %s", {database})
                       .second;
        } catch (const VXDBError&) {
            rows = check.execute_sql_return_columns_and_data(
                            "SELECT 1 FROM vexora.gv$database WHERE UPPER(database_name) = UPPER(%s) LIMIT 1",
                            {database})
                       .second;
        }
        // No row from whichever query ran means the database is reported missing.
        if (rows.empty()) {
            stdio->error(fmt::format("Database '{0}' does not exist. Please check --env database=.", database));
            return false;
        }
        return true;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Failed to validate database '{0}': {1}", database, e.what()));
        stdio->error(fmt::format("Database '{0}' may not exist. Please check --env database=.", database));
        return false;
    }
}

bool GatherPlanMonitorHandler::tenant_mode_detected() {
    // `adopt` records the full and major version. From major 4 on it switches the audit and
    // plan-explain view names, which `stmt()` later binds; below 4 the names already held stay in
    // use.
    auto adopt = [&](const std::string& version) {
        vx_version_ = version;
        vx_major_version_ = S::major_version(version);
        if (vx_major_version_ >= 4) {
            sql_audit_name_ = std::string(S::AUDIT_VIEW_V4);
            plan_explain_name_ = std::string(S::PLAN_EXPLAIN_VIEW_V4);
        }
    };
    try {
        // MySQL mode is tried first through `db_connector_`, reading the second column of the last
        // row of version_comment; a three- or four-part version there settles the mode.
        auto rows = db_connector_->execute_sql("show variables like 'version_comment'");
        if (!rows.empty()) {
            const Value& last = rows.back();
            std::string value = last.is_array() && last.size() > 1 ? text_of(last[1]) : std::string();
            if (auto v = find_version(value, false)) {
                adopt(*v);
                tenant_mode_ = "mysql";
                stdio->verbose("Detected MySQL mode successful, Database version: " + value);
                return true;
            }
        }
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // A failed version_comment query is only logged, and detection goes on to the Oracle
        // check.
        stdio->verbose(std::string("version_comment not readable: ") + e.what());
    }
    try {
        // Oracle mode reads the V$VERSION banner from character 11 through the system connector.
        // Here only a four-part version counts, and without one detection fails and so does
        // `init_option`.
        auto rows = sys_connector_->execute_sql("select SUBSTR(BANNER, 11, 100) from V$VERSION;");
        std::string value = !rows.empty() && rows[0].is_array() && !rows[0].empty() ? text_of(rows[0][0]) : "";
        auto v = find_version(value, true);
        if (!v) throw VXDIAGException("no version in the V$VERSION banner: '" + value + "'");
        adopt(*v);
        tenant_mode_ = "oracle";
        stdio->verbose("Detected Oracle mode successful, Database version: " + *v);
        return true;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Error detecting database mode: {}", e.what()));
        return false;
    }
}

// ---- statements ------------------------------------------------------------------------------

GatherPlanMonitorHandler::Stmt GatherPlanMonitorHandler::stmt(std::string_view text) const {
    Values values;
    // Values for the statement placeholders come from the handler's current state. The trace id is
    // bound only once it is set, and the plan, tenant and server fields stay empty until
    // `handle_plan_monitor_from_vx` reads them.
    if (trace_id_) values[std::string(S::TRACE_ID)] = *trace_id_;
    values[std::string(S::SQL_AUDIT_TABLE_NAME)] = sql_audit_name_;
    values[std::string(S::PLAN_EXPLAIN_TABLE_NAME)] = plan_explain_name_;
    // The parameter-value placeholder takes the form set for major 4 and later, or the older one
    // below 4.
    values[std::string(S::VX_VERSION_PARAMS_VALUE)] =
        std::string(vx_major_version_ >= 4 ? S::PARAMS_VALUE_V4 : S::PARAMS_VALUE);
    values[std::string(S::PLAN_ID)] = plan_id_;
    values[std::string(S::TENANT_ID)] = tenant_id_;
    values[std::string(S::SVR_IP)] = svr_ip_;
    values[std::string(S::SVR_PORT)] = svr_port_;
    // `bind_text` gives the SQL with its bound parameters for execution. `fill_text` gives the
    // same text with escaped literals in place, used only for display in the page and logs.
    auto bound = S::bind_text(text, values);
    return {bound.sql, bound.params, S::fill_text(text, values, SQLUtil::escape_string)};
}

TextTable GatherPlanMonitorHandler::query_table(VXConnector& conn, const Stmt& s) {
    // The whole result is held in memory, so this is used for small results; large ones go through
    // `stream_html_table` or `stream_array`.
    auto [columns, rows] = conn.execute_sql_return_columns_and_data(s.sql, s.params);
    TextTable table(columns);
    for (const auto& row : rows) {
        std::vector<std::string> cells;
        for (const auto& v : row) cells.push_back(cell_text(v));
        table.add_row(std::move(cells));
    }
    table.set_align(TextTable::Align::left);
    return table;
}

// The table opening is written once the columns are known. Rows build up in `chunk` and are
// flushed to the page in pieces, so a large result never sits in memory whole.
size_t GatherPlanMonitorHandler::stream_html_table(VXConnector& conn, const Stmt& s) {
    TextTable shape;
    std::string chunk;
    std::vector<std::string> cells;
    size_t n = conn.execute_sql_stream(
        s.sql, s.params,
        [&](const std::vector<VXColumn>& cols) {
            std::vector<std::string> names;
            for (const auto& c : cols) names.push_back(c.name);
            shape.set_header(names);
            page_->report(shape.render_html_open());
        },
        [&](const VXTextRow& row) {
            cells.clear();
            for (const auto& v : row) cells.emplace_back(v ? std::string(*v) : std::string("NULL"));
            chunk += shape.render_html_row(cells);
            // A flush happens once the buffer passes 65536 bytes, and each flush is also where a
            // pending interrupt is noticed.
            if (chunk.size() > (1u << 16)) {
                page_->report(chunk);
                chunk.clear();
                check_interrupt();  // a large result must not outlive Ctrl-C
            }
        });
    // The rest of the buffer and the closing tag are written even when the result had no rows.
    page_->report(chunk);
    page_->report(TextTable::render_html_close() + "\n");
    // Returns the row count reported by `execute_sql_stream`; the DFO section warns when it is
    // zero.
    return n;
}

// Streams a result as one named array for the page's graphs: the header callback sets the column
// names each `PmRow` looks up, and `element` turns each row into its array text. The array is
// opened before the query and closed after the last row, with the same 64 KiB flushes as the HTML
// table.
template <class Element>
void GatherPlanMonitorHandler::stream_array(VXConnector& conn, const Stmt& s, const std::string& name,
                                            const std::string& title, Element element) {
    PmColumns columns;
    std::string chunk = pm_array_open(name);
    conn.execute_sql_stream(
        s.sql, s.params, [&](const std::vector<VXColumn>& cols) {
            std::vector<std::string> names;
            for (const auto& c : cols) names.push_back(c.name);
            columns = PmColumns(names);
        },
        [&](const VXTextRow& row) {
            chunk += element(PmRow(columns, row));
            if (chunk.size() > (1u << 16)) {
                page_->report(chunk);
                chunk.clear();
                check_interrupt();  // a large result must not outlive Ctrl-C
            }
        });
    page_->report(chunk + pm_array_close(name, title));
}

// ---- the report run ----------------------------------------------------------------------------

GatherPlanMonitorHandler::RunOutcome GatherPlanMonitorHandler::handle_plan_monitor_from_vx() {
    // The tenant mode picks which limit-1 audit lookup is used, and that statement is later shown
    // in the audit section too.
    const bool oracle = tenant_mode_ == "oracle";
    Stmt lookup = stmt(*sql_dict.get_value(oracle ? "sql_audit_by_trace_id_limit1_oracle"
                                                   : "sql_audit_by_trace_id_limit1_mysql"));
    // The lookup runs here for its fields and again in `report_sql_audit` to render the table.
    auto rows = sys_connector_->execute_sql_return_columns_and_data(lookup.sql, lookup.params).second;
    if (rows.empty()) {
        // The message is kept so `handle` can return it as the command's error after the summary.
        not_found_text_ = fmt::format(
            "The data queried with the specified trace_id {0} from {1} is empty. Please verify if this trace_id has "
            "expired.",
            *trace_id_, sql_audit_name_);
        stdio->error(not_found_text_);
        return RunOutcome::trace_not_found;
    }
    const Value& row = rows[0];
    // Out-of-range or non-array rows read as null, which `text_of` turns into "".
    auto at = [&](size_t i) { return row.is_array() && i < row.size() ? row[i] : Value(nullptr); };
    // The indexes follow the column order of the dictionary's lookup statement, so a change to
    // that statement must be matched here.
    query_sql_ = text_of(at(1));
    tenant_name_ = text_of(at(6));
    // `trace_db_` is set only from a non-empty database column; the collation and histogram checks
    // use it as their default database.
    if (!at(8).is_null() && !text_of(at(8)).empty()) trace_db_ = text_of(at(8));
    // The plan, tenant and server fields must be set before any later section calls `stmt()`,
    // because its placeholders read them.
    plan_id_ = text_of(at(9));
    tenant_id_ = text_of(at(10));
    svr_ip_ = text_of(at(12));
    svr_port_ = text_of(at(13));
    // Only major 4 and later carry the parameter column. When it is present, the values are filled
    // into `query_sql_`, which EXPLAIN and table parsing then read.
    std::string params = vx_major_version_ >= 4 ? text_of(at(14)) : std::string();
    if (!params.empty()) query_sql_ = StringUtils::fill_sql_with_params(query_sql_, params, stdio);

    page_->report_header(vx_major_version_);
    // Without an audit table the page is flushed as it stands and gets no footer, and the run
    // counts as stopped.
    if (!report_sql_audit(lookup)) {
        page_->flush();
        return RunOutcome::stopped;
    }
    // The calls below run in page order. `init_monitor_stat` must come before the DFO and detail
    // sections, which read `stat_name_`, and `statements_used` must follow the three sections that
    // set the shown texts.
    report_plan_explain();
    report_plan_cache();
    report_display_cursor();
    report_schema();
    report_table_collation_check();
    report_table_histograms();
    report_ash();
    init_monitor_stat();
    report_sql_audit_details();
    report_sql_plan_monitor_dfo_op();
    report_db_time_display_op();
    report_sql_plan_monitor_svr_agg();
    page_->report_fast_preview(vx_major_version_);
    report_sql_plan_monitor_detail();
    page_->statements_used(dfo_shown_, sqc_shown_, detail_shown_);
    report_closing_lines();
    page_->report_footer();
    return RunOutcome::completed;
}

bool GatherPlanMonitorHandler::report_sql_audit(const Stmt& lookup) {
    try {
        // Any failure here, an empty result included, makes `handle_plan_monitor_from_vx` stop the
        // report.
        auto [columns, rows] = sys_connector_->execute_sql_return_columns_and_data(lookup.sql, lookup.params);
        if (columns.empty() || rows.empty()) {
            stdio->error(fmt::format("failed to find the related sql_audit for the given trace_id:{0}", *trace_id_));
            return false;
        }
        TextTable table(columns);
        for (const auto& r : rows) {
            std::vector<std::string> cells;
            for (const auto& v : r) cells.push_back(cell_text(v));
            table.add_row(std::move(cells));
        }
        page_->report(table.render_html() + "\n");
        return true;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->exception("sql_audit> " + lookup.shown + ": " + e.what());
        return false;
    }
}

void GatherPlanMonitorHandler::report_plan_explain() {
    // Ineligible text gets a note in the page instead of an EXPLAIN, and the rest of the report
    // goes on.
    if (!sql_eligible_for_explain_extended(query_sql_)) {
        stdio->warn(fmt::format("skip EXPLAIN extended: query_sql is not eligible (empty, too long, null/replacement "
                                "chars, high control-char ratio, or long INSERT; common with binary/blob). len={}",
                                query_sql_.size()));
        page_->report("<pre>EXPLAIN extended skipped: query_sql not suitable for text EXPLAIN (e.g. INSERT with large "
                      "binary / blob in sql_audit).</pre>\n");
        return;
    }
    // The audited statement itself is what EXPLAIN must read; it goes to the
    // server as it was audited (one statement: multi-statements are off).
    Stmt explain{"explain extended " + query_sql_, {}, "explain extended " + query_sql_};
    stdio->verbose("execute SQL: " + truncate_sql_for_log(explain.sql, 1024));
    try {
        // Runs on `db_connector_`, which is the `--env` connection when one was made.
        TextTable table = query_table(*db_connector_, explain);
        std::string text = table.render();
        // From major 4 on, tables whose statistics are stale are passed to
        // `parse_optimization_info`, and any warnings it returns go into the page before the plan.
        if (vx_major_version_ >= 4) {
            std::vector<std::string> stale = get_stat_stale_yes_tables();
            auto notes = StringUtils::parse_optimization_info(text, stdio, stale);
            if (notes && !notes->empty()) page_->report_optimization_info_warn(*notes);
            else stdio->verbose("the result of optimization_info_warn is None");
        }
        page_->report_pre(explain.shown);
        page_->report_pre(text);
    } catch (const InterruptedError&) {
        throw;
    } catch (const VXDBError& e) {
        // Error 1064 gets its own note in the page; every other failure is only logged.
        if (e.errcode() == 1064) {
            stdio->warn(fmt::format("skip EXPLAIN extended: server syntax error (1064); query_sql from sql_audit may "
                                    "contain binary or fragments not valid as SQL text. len={}",
                                    query_sql_.size()));
            page_->report("<pre>EXPLAIN extended skipped: syntax error 1064 (query_sql not valid for EXPLAIN, e.g. "
                          "binary in audit text).</pre>\n");
            stdio->verbose("EXPLAIN 1064 (truncated hint): " + truncate_sql_for_log(explain.sql, 256));
        } else {
            stdio->warn(fmt::format("plan explain failed: {}", e.what()));
            stdio->verbose("plan explain (truncated): " + truncate_sql_for_log(explain.sql, 1024));
        }
    } catch (const std::exception& e) {
        stdio->warn(fmt::format("plan explain failed: {}", e.what()));
        stdio->verbose("plan explain (truncated): " + truncate_sql_for_log(explain.sql, 1024));
    }
}

void GatherPlanMonitorHandler::report_plan_cache() {
    const bool oracle = tenant_mode_ == "oracle";
    const bool v4 = vx_major_version_ >= 4;
    // The statement is built by hand: the schema prefix follows the tenant mode, and the server
    // columns are svr_ip/svr_port from major 4 and ip/port below it.
    std::string text = std::string("select * from ") + (oracle ? "sys." : "vexora.") +
                       "##REPLACE_PLAN_EXPLAIN_TABLE_NAME## where tenant_id = ##REPLACE_TENANT_ID## and plan_id = "
                       "##REPLACE_PLAN_ID## and " +
                       (v4 ? "svr_ip" : "ip") + " = '##REPLACE_SVR_IP##' and " + (v4 ? "svr_port" : "port") +
                       " = ##REPLACE_SVR_PORT##";
    // Holding the bound statement lets the failure message show the filled-in text when binding
    // succeeded, or the raw template when it did not.
    std::optional<Stmt> s;
    guarded(
        [&] {
            s = stmt(text);
            TextTable table = query_table(*sys_connector_, *s);
            page_->report_pre(s->shown);
            page_->report_pre(table.render());
        },
        [&](const std::exception& e) {
            stdio->exception("plan cache> " + (s ? s->shown : text) + ": " + e.what());
        });
}

void GatherPlanMonitorHandler::report_display_cursor() {
    // Only the exact value "dbms_xplan" skips this section.
    if (skip_ && *skip_ == "dbms_xplan") {
        stdio->warn("you have set the option --skip to skip gather dbms_xplan");
        return;
    }
    // Skipped whenever `compare_versions_lower` reports the version as lower than 4.2.5.0.
    if (StringUtils::compare_versions_lower(vx_version_, "4.2.5.0")) {
        stdio->verbose(fmt::format("display_cursor report requires the VX version to be greater than 4.2.5.0 Your "
                                   "version: {0} does not meet this requirement.",
                                   vx_major_version_));
        return;
    }
    std::optional<Stmt> s;
    guarded(
        [&] {
            s = stmt(S::DISPLAY_CURSOR_SQL);
            // The statement is printed to the console, not just logged in verbose mode.
            stdio->print("execute SQL: " + s->shown);
            TextTable table = query_table(*db_connector_, *s);
            // An empty result only warns and adds nothing to the page.
            if (table.rows().empty()) {
                stdio->warn("the result of display_cursor is None");
                return;
            }
            page_->report_pre("vxclient> " + s->shown);
            page_->report_pre(table.render());
        },
        [&](const std::exception& e) {
            stdio->exception("display_cursor report> " + (s ? s->shown : std::string(S::DISPLAY_CURSOR_SQL)) + ": " +
                             e.what());
        });
}

// ---- table checks ------------------------------------------------------------------------------

std::vector<TableRef> GatherPlanMonitorHandler::parse_tables() { return SQLTableExtractor().parse(query_sql_); }

std::vector<std::string> GatherPlanMonitorHandler::get_stat_stale_yes_tables() {
    std::vector<std::string> stale;
    std::vector<TableRef> refs;
    // Here the `--env` database serves as both fallback databases; `trace_db_` is not consulted,
    // unlike in the collation and histogram checks.
    std::optional<std::string> env_db = db_conn_ ? member_opt(*db_conn_, "database") : std::nullopt;
    try {
        // A statement that cannot be parsed gives no stale tables, and EXPLAIN goes on without
        // them.
        refs = deduplicate_parse_tables(parse_tables(), env_db, env_db);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->warn(std::string("parse_tables failed, err: ") + e.what());
        return stale;
    }
    const std::string sql =
        "SELECT IS_STALE FROM vexora.DBA_VX_TABLE_STAT_STALE_INFO WHERE DATABASE_NAME = %s AND TABLE_NAME = %s LIMIT 1";
    for (const auto& ref : refs) {
        // A table whose database is neither qualified nor given by `--env` is skipped with a note.
        std::optional<std::string> db = ref.database ? ref.database : env_db;
        std::string table = strip_backticks(ref.table);
        if (!db) {
            stdio->verbose(fmt::format("skip the stale statistics check of {0}: its database is unknown", table));
            continue;
        }
        std::string database = strip_backticks(*db);
        guarded(
            [&] {
                // Database and table go in as bound parameters, with backticks already removed.
                auto rows = db_connector_->execute_sql_return_columns_and_data(sql, {database, table}).second;
                std::string is_stale = "NO";
                // A table with no stale-info row counts as "NO".
                if (!rows.empty() && rows[0].is_array() && !rows[0].empty()) is_stale = text_of(rows[0][0]);
                stdio->print(fmt::format("{0}.{1} -> vexora.DBA_VX_TABLE_STAT_STALE_INFO IS_STALE={2}", database,
                                         table, is_stale));
                // Only an exact "YES" marks a table, and only the table name, without its
                // database, is returned.
                if (is_stale == "YES") stale.push_back(table);
            },
            [&](const std::exception& e) {
                // The warning shows the statement with quoted literals filled in for reading; it
                // is not the text that ran.
                stdio->warn(fmt::format("execute SQL: {0} {1}",
                                        fmt::format("SELECT IS_STALE FROM vexora.DBA_VX_TABLE_STAT_STALE_INFO WHERE "
                                                    "DATABASE_NAME = {0} AND TABLE_NAME = {1} LIMIT 1",
                                                    SQLUtil::sql_literal(database), SQLUtil::sql_literal(table)),
                                        e.what()));
            });
    }
    return stale;
}

void GatherPlanMonitorHandler::report_schema() {
    std::optional<std::string> env_db = db_conn_ ? member_opt(*db_conn_, "database") : std::nullopt;
    // Names the step that is running, for the failure message at the end.
    std::string current = "table dumps";
    // A later report of a scene pack dumps into a private directory: the
    // dumps' own script in the pack belongs to the first report.
    std::string dump_dir = local_stored_path_;
    // The private dump directory is removed on every way out of this method, exceptions included;
    // an empty path removes nothing.
    struct DropDir {
        std::string path;
        ~DropDir() {
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
        }
    } drop_dump_dir;
    // A non-empty suffix means this is not the first report in the pack. `mkdtemp` replaces the
    // X's with a unique name, and failing to make the directory ends the method.
    if (!report_suffix_.empty()) {
        std::string tmpl = (fs::path(pack_dir_) / ".plan_monitor_dumps_XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw VXDIAGException(fmt::format("cannot make a directory in {0}: {1}", pack_dir_, std::strerror(errno)));
        dump_dir = drop_dump_dir.path = tmpl;
    }
    try {
        // Each table the statement reads is dumped once, after duplicates are dropped, with the
        // `--env` database as the fallback.
        for (const auto& ref : deduplicate_parse_tables(parse_tables(), env_db, env_db)) {
            std::optional<std::string> db = ref.database ? ref.database : env_db;
            try {
                // The table dump handler takes its inputs from context variables, so they are all
                // set again for every table before it runs.
                context_->set_variable("gather_tenant_name", tenant_name_);
                context_->set_variable("gather_database", db ? Value(*db) : Value(nullptr));
                context_->set_variable("gather_table", ref.table);
                // User and password come from `--env` when present, otherwise they are null.
                context_->set_variable("gather_user", db_conn_ ? (*db_conn_).value("user", Value(nullptr)) : Value(nullptr));
                context_->set_variable("gather_password",
                                       db_conn_ ? (*db_conn_).value("password", Value(nullptr)) : Value(nullptr));
                // The store directory and timestamp are set so the dump writes the result file
                // read below.
                context_->set_variable("store_dir", dump_dir);
                context_->set_variable("gather_timestamp", gather_timestamp_);
                GatherTableDumpHandler(context_, dump_dir, true).handle();
            } catch (const InterruptedError&) {
                throw;
            } catch (const std::exception& e) {
                std::string shown_db = db ? *db : "?";
                stdio->error(fmt::format("Failed to gather table schema for {0}.{1}: {2}", shown_db, ref.table, e.what()));
                throw VXDIAGException(fmt::format(
                    "Database '{0}' may not exist or table '{1}' is missing. Please check --env database=.", shown_db,
                    ref.table));
            }
        }
        // The file name uses the same timestamp that was placed in the context for the dumps.
        std::string dump_file = (fs::path(dump_dir) / ("vxdiag_tabledump_result_" +
                                                                 TimeUtils::timestamp_to_filename_time(gather_timestamp_) +
                                                                 ".txt"))
                                    .string();
        std::string dump_text;
        {
            std::ifstream in(dump_file, std::ios::binary);
            // A missing file only warns, leaving the dump text empty, so no script and no dump
            // block appear.
            if (!in) {
                stdio->warn(fmt::format("read table dump file {0} failed: {1}", dump_file, std::strerror(errno)));
            } else {
                std::ostringstream ss;
                ss << in.rdbuf();
                dump_text = ss.str();
            }
        }
        if (!dump_text.empty()) write_create_tables_sql(dump_text);
        std::error_code ec;
        // The dump file is removed after reading, whether it sat in the private directory or in
        // `local_stored_path_`.
        fs::remove(dump_file, ec);

        std::vector<std::string> tables;
        // Three fixed statements run on the system connector; `current` names each one in case it
        // fails.
        for (const char* sql : {"show variables like '%parallel%'", "show variables", "show parameters"}) {
            current = sql;
            tables.push_back(query_table(*sys_connector_, Stmt{sql, {}, sql}).render());
        }
        // The section opens only after every query has succeeded, so a failure leaves no
        // half-written section in the page.
        page_->section_open("schema", "SCHEMA 信息", false);
        if (!dump_text.empty()) page_->report_pre(dump_text);
        for (const auto& t : tables) page_->report_pre(t);
        page_->section_inner_close();
        page_->section_close();
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->exception("report table schema failed " + first_chars(current, 512));
        stdio->error(e.what());
        throw;
    }
}

void GatherPlanMonitorHandler::write_create_tables_sql(const std::string& dump_text) {
    try {
        std::optional<std::string> env_db = db_conn_ ? member_opt(*db_conn_, "database") : std::nullopt;
        // An empty script means no definitions were found, and no file is written.
        std::string script = create_tables_script(dump_text, env_db);
        if (script.empty()) return;
        // The timestamp and report suffix in the name keep each scene report's script apart.
        std::string path = (fs::path(pack_dir_) / ("create_tables_" +
                                                   TimeUtils::timestamp_to_filename_time(gather_timestamp_) +
                                                   report_suffix_ + ".sql"))
                               .string();
        std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!out) throw std::runtime_error(std::strerror(errno));
        out << script;
        // The stream state is checked again after `close`, so a failed final write is not missed.
        out.close();
        if (!out) throw std::runtime_error("write failed");
    } catch (const std::exception& e) {
        stdio->verbose(fmt::format("write create_tables.sql failed: {0}", e.what()));
    }
}

void GatherPlanMonitorHandler::report_table_collation_check() {
    guarded(
        [&] {
            std::optional<std::string> env_db = db_conn_ ? member_opt(*db_conn_, "database") : std::nullopt;
            // Here the audited database comes between a table's own database and the `--env`
            // database, both in dropping duplicates and in the lookup below.
            auto refs = deduplicate_parse_tables(parse_tables(), trace_db_, env_db);
            if (refs.empty()) {
                stdio->verbose("No tables found in SQL, skip collation check");
                return;
            }
            const bool oracle = tenant_mode_ == "oracle";
            std::vector<CollationRecord> records;
            std::set<std::string> collations;
            for (const auto& ref : refs) {
                std::optional<std::string> db = ref.database ? ref.database : trace_db_ ? trace_db_ : env_db;
                std::string table = strip_backticks(ref.table);
                if (!db) {
                    stdio->warn(fmt::format("Database name is empty for table {0}, skip collation check", table));
                    continue;
                }
                std::string database = strip_backticks(*db);
                guarded(
                    [&] {
                        VXRows rows;
                        // Oracle mode reads the internal column, table and database views on the
                        // system connector, matching names case-insensitively. MySQL mode reads
                        // information_schema on `db_connector_` with an exact match.
                        if (oracle) {
                            rows = sys_connector_
                                       ->execute_sql_return_columns_and_data(
                                           "SELECT d.database_name, t.table_name, c.column_name, c.data_type, "
                                           "c.collation_type, c.charset_type FROM vexora.__all_virtual_column c "
                                           "JOIN vexora.__all_virtual_table t ON c.tenant_id = t.tenant_id AND "
                                           "c.table_id = t.table_id JOIN vexora.__all_virtual_database d ON "
                                           "t.tenant_id = d.tenant_id AND t.database_id = d.database_id WHERE "
                                           "UPPER(d.database_name) = UPPER(%s) AND UPPER(t.table_name) = UPPER(%s) "
                                           "AND c.collation_type IS NOT NULL ORDER BY c.column_name",
                                           {database, table})
                                       .second;
                        } else {
                            rows = db_connector_
                                       ->execute_sql_return_columns_and_data(
                                           "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, DATA_TYPE, COLLATION_NAME, "
                                           "CHARACTER_SET_NAME FROM information_schema.columns WHERE TABLE_SCHEMA = "
                                           "%s AND TABLE_NAME = %s AND COLLATION_NAME IS NOT NULL ORDER BY "
                                           "COLUMN_NAME",
                                           {database, table})
                                       .second;
                        }
                        for (const auto& r : rows) {
                            // Rows with fewer than six columns or an empty collation are ignored.
                            if (!r.is_array() || r.size() < 6 || r[4].is_null() || text_of(r[4]).empty()) continue;
                            CollationRecord rec{text_of(r[0]), text_of(r[1]), text_of(r[2]), text_of(r[3]),
                                                text_of(r[4]), std::nullopt};
                            // The character set stays unset when the server returns NULL for it.
                            if (!r[5].is_null()) rec.charset = text_of(r[5]);
                            collations.insert(rec.collation);
                            records.push_back(std::move(rec));
                        }
                    },
                    [&](const std::exception& e) {
                        stdio->warn("Failed to check collation for table " + database + "." + table + ": " + e.what());
                    });
            }
            if (records.empty()) {
                stdio->verbose("No collation information found, skip collation check report");
                return;
            }
            // More than one distinct collation across all checked columns, such as utf8mb4_bin
            // beside utf8mb4_general_ci, is shown as inconsistent with every record.
            if (collations.size() > 1) {
                page_->collation_inconsistent(records, {collations.begin(), collations.end()});
                stdio->warn(fmt::format("Collation inconsistency detected: {0} different collation(s) found",
                                        collations.size()));
            } else {
                // Exactly one collation remains, since `records` is not empty and each record adds
                // its collation to the set.
                page_->collation_consistent(*collations.begin());
                stdio->verbose("Collation consistency check passed: " + *collations.begin());
            }
        },
        [&](const std::exception& e) {
            stdio->exception(fmt::format("report table collation check failed: {0}", e.what()));
        });
}

void GatherPlanMonitorHandler::report_table_histograms() {
    guarded(
        [&] {
            std::optional<std::string> env_db = db_conn_ ? member_opt(*db_conn_, "database") : std::nullopt;
            auto refs = deduplicate_parse_tables(parse_tables(), trace_db_, env_db);
            if (refs.empty()) {
                stdio->verbose("No tables found in SQL, skip histogram report");
                return;
            }
            // Below major 4 no histogram query is made.
            if (vx_major_version_ < 4) {
                stdio->verbose("Histogram views (DBA_TAB_HISTOGRAMS) are supported from VX 4.x, skip");
                return;
            }
            const bool oracle = tenant_mode_ == "oracle";
            std::string blocks;
            for (const auto& ref : refs) {
                std::optional<std::string> db = ref.database ? ref.database : trace_db_ ? trace_db_ : env_db;
                std::string table = strip_backticks(ref.table);
                if (!db) {
                    stdio->warn(fmt::format("Database name is empty for table {0}, skip histogram", table));
                    continue;
                }
                std::string database = strip_backticks(*db);
                guarded(
                    [&] {
                        // Only the database and table placeholders are bound for the histogram
                        // templates.
                        Values values{{std::string(S::DATABASE_NAME), database}, {std::string(S::TABLE_NAME), table}};
                        std::string block;
                        // The plain histogram runs first, then the partition one, each under its
                        // own heading.
                        for (bool part : {false, true}) {
                            std::string key = std::string(part ? "sql_plan_monitor_part_histogram_"
                                                               : "sql_plan_monitor_histogram_") +
                                              (oracle ? "oracle" : "mysql");
                            // A template missing from the dictionary is skipped without an error.
                            auto bound = sql_dict.bind(key, values);
                            if (!bound) continue;
                            auto [columns, rows] =
                                db_connector_->execute_sql_return_columns_and_data(bound->sql, bound->params);
                            // A pass with no rows adds nothing, so a table without histograms gets
                            // no heading.
                            if (rows.empty()) continue;
                            TextTable t(columns);
                            for (const auto& r : rows) {
                                std::vector<std::string> cells;
                                for (const auto& v : r) cells.push_back(cell_text(v));
                                t.add_row(std::move(cells));
                            }
                            // The heading text is HTML-escaped, and the table is placed in a
                            // hidden div right after it, which the script toggles.
                            block += "<h3>" + GlobalHtmlMeta::escape(database + "." + table) +
                                     (part ? " (分区直方图 DBA_PART_HISTOGRAMS)" : "") +
                                     "</h3>\n<div class='v' style='display: none'>" + t.render_html() + "</div>\n";
                        }
                        blocks += block;
                    },
                    [&](const std::exception& e) {
                        stdio->warn(fmt::format("Failed to get histogram for {0}.{1}: {2}", database, table, e.what()));
                    });
            }
            // When no table had a histogram, nothing at all is written to the page.
            if (blocks.empty()) return;
            // The blocks start hidden; a click on a table's heading shows or hides its block.
            page_->report("<div><h2 id='histogram_anchor'>统计信息直方图 (Histogram)</h2>\n" + blocks +
                          "</div>\n<script>if (window.jQuery) $(function () { $('#histogram_anchor').parent()"
                          ".children('h3').css('cursor', 'pointer').on('click', function () { $(this).next('div')"
                          ".toggle(); }); });</script>\n");
        },
        [&](const std::exception& e) {
            stdio->exception(fmt::format("report table histograms failed: {0}", e.what()));
        });
}

// ---- ASH, statistics, audit and plan monitor -----------------------------------------------------

void GatherPlanMonitorHandler::report_ash() {
    if (vx_major_version_ < 4) {
        stdio->verbose(fmt::format("ash report requires the VX version to be greater than 4.0. Your version: {0} does "
                                   "not meet this requirement.",
                                   vx_major_version_));
        return;
    }
    std::optional<Stmt> s;
    guarded(
        [&] {
            // The ASH query runs on `db_connector_`, and the section is written only when it
            // succeeds.
            s = stmt(*sql_dict.get_value("ash_top_event_mysql"));
            TextTable table = query_table(*db_connector_, *s);
            page_->section_open("ash", "ASH 信息", false);
            page_->report_pre(s->shown + "\n" + table.render());
            page_->section_inner_close();
            page_->section_close();
        },
        [&](const std::exception& e) { stdio->exception("ash report> " + (s ? s->shown : "") + ": " + e.what()); });
}

void GatherPlanMonitorHandler::init_monitor_stat() {
    // The schema prefix follows the tenant mode. This query is not guarded, so its failure leaves
    // the report through `handle`.
    std::string sql = std::string("select ID,NAME,TYPE from ") + (tenant_mode_ == "oracle" ? "SYS." : "vexora.") +
                      "v$sql_monitor_statname order by ID";
    for (const auto& r : sys_connector_->execute_sql(sql)) {
        // Rows with fewer than three columns or a non-integer ID are skipped, and a type that is
        // not an integer is stored as 0.
        if (!r.is_array() || r.size() < 3) continue;
        auto id = StringUtils::parse_int(text_of(r[0]));
        if (!id) continue;
        stat_name_[*id] = PlanMonitorStat{StringUtils::parse_int(text_of(r[2])).value_or(0), text_of(r[1])};
    }
}

void GatherPlanMonitorHandler::report_sql_audit_details() {
    const bool oracle = tenant_mode_ == "oracle";
    // The item list is chosen by tenant mode, with a "_vxversion4" variant from major 4 on;
    // `get_value` is dereferenced without a check.
    std::string items = *sql_dict.get_value(std::string(oracle ? "sql_audit_item_oracle" : "sql_audit_item_mysql") +
                                            (vx_major_version_ >= 4 ? "_vxversion4" : ""));
    // Both forms return at most 1000 audit rows for the trace in request order. Oracle mode
    // filters with length(client_ip) > 4, while MySQL mode only requires a non-null client_ip.
    std::string text =
        oracle ? "select /*+ sql_audit */ " + items +
                     " from sys.##REPLACE_SQL_AUDIT_TABLE_NAME## where trace_id = '##REPLACE_TRACE_ID##' and "
                     "length(client_ip) > 4 and rownum <= 1000 order by REQUEST_ID"
               : "select /*+ sql_audit */ " + items +
                     " from vexora.##REPLACE_SQL_AUDIT_TABLE_NAME## where trace_id = '##REPLACE_TRACE_ID##' and "
                     "client_ip is not null order by REQUEST_ID limit 1000";
    Stmt s = stmt(text);
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    // The whole result is kept because it is rendered twice: as the table and as the vertical
    // view.
    sys_connector_->execute_sql_stream(
        s.sql, s.params,
        [&](const std::vector<VXColumn>& cols) {
            for (const auto& c : cols) columns.push_back(c.name);
        },
        [&](const VXTextRow& row) {
            std::vector<std::optional<std::string>> cells;
            // NULL stays nullopt for the vertical view, while the table shows it as "NULL".
            for (const auto& v : row) cells.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
            rows.push_back(std::move(cells));
        });
    TextTable table(columns);
    for (const auto& r : rows) {
        std::vector<std::string> cells;
        for (const auto& c : r) cells.push_back(c ? *c : std::string("NULL"));
        table.add_row(std::move(cells));
    }
    page_->section_open("sql_audit_table", "SQL_AUDIT 信息", true);
    page_->report("<div class='sql-audit-container'><div class='table-display'>" + table.render_html() + "</div>\n");
    page_->vertical_audit(columns, rows);
    page_->report("</div>\n");
    page_->section_inner_close();
    page_->section_close();
}

void GatherPlanMonitorHandler::report_sql_plan_monitor_dfo_op() {
    const bool oracle = tenant_mode_ == "oracle";
    const bool v4 = vx_major_version_ >= 4;
    std::string key = std::string(oracle ? "sql_plan_monitor_dfo_op_oracle" : "sql_plan_monitor_dfo_op_mysql") +
                      (v4 ? "_vxversion4" : "");
    Stmt s = stmt(*sql_dict.get_value(key));
    // Kept so `statements_used` can list the DFO statement at the end of the page.
    dfo_shown_ = s.shown;
    page_->section_open("agg_table", "SQL_PLAN_MONITOR DFO 级调度时序汇总", true);
    size_t n = stream_html_table(*sys_connector_, s);
    // No rows here usually means the statement ran without monitoring, so only a warning is given.
    if (n == 0)
        stdio->warn("failed to find sql_plan_monitor data, please add hint /*+ monitor*/ to your SQL before executing "
                    "it.");
    page_->section_inner_close();
    page_->section_close();
    // The same statement runs twice more, once per graph array: first with the schedule flag set,
    // then without it.
    stream_array(*sys_connector_, s, "agg_sched_serial", "调度时序图",
                 [&](const PmRow& row) { return pm_dfo_element(row, true, v4, stat_name_); });
    stream_array(*sys_connector_, s, "agg_serial", "数据时序图",
                 [&](const PmRow& row) { return pm_dfo_element(row, false, v4, stat_name_); });
}

void GatherPlanMonitorHandler::report_db_time_display_op() {
    if (vx_major_version_ < 4) {
        stdio->verbose(fmt::format("DB Time display requires the VX version to be greater than 4.0. Your version: {0} "
                                   "does not meet this requirement.",
                                   vx_major_version_));
        return;
    }
    const std::string name = "db_time_serial", title = "DB Time 算子真实耗时分析图";
    std::optional<Stmt> s;
    std::string elements;
    try {
        // The DB Time template is chosen for MySQL mode only and runs on `db_connector_`.
        s = stmt(*sql_dict.get_value("sql_plan_monitor_db_time_mysql_template_vxversion4"));
        PmColumns columns;
        db_connector_->execute_sql_stream(
            s->sql, s->params,
            [&](const std::vector<VXColumn>& cols) {
                std::vector<std::string> names;
                for (const auto& c : cols) names.push_back(c.name);
                columns = PmColumns(names);
            },
            [&](const VXTextRow& row) { elements += pm_db_time_element(PmRow(columns, row)); });
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->exception("DB Time display> " + (s ? s->shown : "") + ": " + e.what());
        // An array left undefined would stop the graph-call script at its
        // first call and leave every later graph empty.
        elements.clear();
    }
    // The array is written even when empty, so every later graph can still be drawn.
    page_->report(pm_array_open(name) + elements + pm_array_close(name, title));
}

void GatherPlanMonitorHandler::report_sql_plan_monitor_svr_agg() {
    const bool oracle = tenant_mode_ == "oracle";
    const bool v4 = vx_major_version_ >= 4;
    std::string key = std::string(oracle ? "sql_plan_monitor_svr_agg_template_oracle"
                                         : "sql_plan_monitor_svr_agg_template_mysql") +
                      (v4 ? "_vxversion4" : "");
    std::string tmpl = *sql_dict.get_value(key);
    // Replaces the first order-by placeholder in a copy of the template. A template without the
    // placeholder makes `find` return npos, and `replace` then throws std::out_of_range.
    auto ordered = [&](std::string_view order) {
        std::string t = tmpl;
        t.replace(t.find(S::ORDER_BY), S::ORDER_BY.size(), order);
        return stmt(t);
    };
    Stmt by_op = ordered(S::ORDER_SVR_AGG_FIRST);
    Stmt by_svr = ordered(S::ORDER_SVR_AGG_SECOND);
    // Only the operator-ordered statement is shown in the page and rendered as the table.
    sqc_shown_ = by_op.shown;
    page_->section_open("svr_agg_table", "SQL_PLAN_MONITOR SQC 级汇总", true);
    stream_html_table(*sys_connector_, by_op);
    page_->section_inner_close();
    page_->report("<div class='shortcut'><a href='#svr_agg_serial_v1'>Goto 算子优先</a> <a "
                  "href='#svr_agg_serial_v2'>Goto 机器优先</a></div>\n");
    // Each ordering runs once more to build its graph array in memory, and the whole array is
    // logged in verbose mode before it is written.
    for (auto [s, name, title] : {std::tuple{&by_op, "svr_agg_serial_v1", "算子优先视图"},
                                  std::tuple{&by_svr, "svr_agg_serial_v2", "机器优先视图"}}) {
        PmColumns columns;
        std::string elements;
        sys_connector_->execute_sql_stream(
            s->sql, s->params,
            [&](const std::vector<VXColumn>& cols) {
                std::vector<std::string> names;
                for (const auto& c : cols) names.push_back(c.name);
                columns = PmColumns(names);
            },
            [&](const VXTextRow& row) { elements += pm_svr_element(PmRow(columns, row), v4); });
        std::string array = pm_array_open(name) + elements + pm_array_close(name, title);
        stdio->verbose("report SQL_PLAN_MONITOR SQC operator priority start, DATA: " + array);
        page_->report(array);
    }
    page_->section_close();
}

void GatherPlanMonitorHandler::report_sql_plan_monitor_detail() {
    const bool oracle = tenant_mode_ == "oracle";
    const bool v4 = vx_major_version_ >= 4;
    std::string key = std::string(oracle ? "sql_plan_monitor_detail_template_oracle"
                                         : "sql_plan_monitor_detail_template_mysql") +
                      (v4 ? "_vxversion4" : "");
    std::string tmpl = *sql_dict.get_value(key);
    auto ordered = [&](std::string_view order) {
        std::string t = tmpl;
        t.replace(t.find(S::ORDER_BY), S::ORDER_BY.size(), order);
        return stmt(t);
    };
    // The operator-ordered statement fills both the table and the first graph array, so it runs
    // twice.
    Stmt by_op = ordered(S::ORDER_DETAIL_FIRST);
    detail_shown_ = by_op.shown;
    page_->section_open("detail_table", "SQL_PLAN_MONITOR 详情", true);
    stream_html_table(*sys_connector_, by_op);
    page_->section_inner_close();
    page_->report("<div class='shortcut'><a href='#detail_serial_v1'>Goto 算子优先</a> <a "
                  "href='#detail_serial_v2'>Goto 线程优先</a></div>\n");
    auto element = [&](const PmRow& row) { return pm_detail_element(row, v4, stat_name_); };
    stream_array(*sys_connector_, by_op, "detail_serial_v1", "算子优先视图", element);
    // The thread-ordered statement is bound only when the second array is written.
    Stmt by_thread = ordered(S::ORDER_DETAIL_SECOND);
    stream_array(*sys_connector_, by_thread, "detail_serial_v2", "线程优先视图", element);
    page_->section_close();
}

void GatherPlanMonitorHandler::report_closing_lines() {
    // Generation time and both versions always appear; the server version is HTML-escaped.
    std::string lines = "Report generation time： " + TimeUtils::timestamp_to_text(TimeUtils::get_current_us_timestamp()) +
                        " <br>\n" + "vxdiag version: " + std::string(VXDIAG_VERSION) + " <br>\n" +
                        "vxserver version: " + GlobalHtmlMeta::escape(vx_version_) + " <br>\n";
    try {
        // The commit id line is added only when a non-empty id is returned.
        std::string commit = command::get_vxserver_commit_id(*context_);
        if (!commit.empty()) lines += "vxserver commit id: " + GlobalHtmlMeta::escape(commit) + " <br>\n";
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // The page foot draws the detail graphs: the page goes on without this line.
        stdio->warn(std::string(e.what()));
    }
    page_->report(lines);
}

void GatherPlanMonitorHandler::write_summary() {
    // The grid holds whatever rows this run added, possibly none.
    std::string text = "\nGather Sql Plan Monitor Summary:\n" +
                       TextTable::grid({"Cluster", "Status", "Time", "PackPath"}, summary_rows_);
    stdio->print(text);
    // The summary is appended rather than replaced, so the reports of one scene pack share a
    // single summary file.
    FileUtil::append_text_report((fs::path(pack_dir_) / "result_summary.txt").string(), text + "\n", stdio);
}

}  // namespace vxdiag
