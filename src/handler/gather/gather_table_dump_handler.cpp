/*
 * Runs one table dump in a fixed order: the start reads options, lets set context variables
 * override them, opens a sys-tenant and a tenant connection, and names the result and script files
 * from the gather timestamp. Execute then reads the server version, takes the definition with SHOW
 * CREATE TABLE over the tenant connection, and reads the row count and size through sys views: one
 * 4.x statement each, or the 3.x chain of tenant, database and table ids. Each step runs inside
 * guarded, which turns a failure into failure_ text and a false return. Query results are appended
 * to the text file as a prompt line and a grid; each definition is also appended to the script
 * file.
 */
#include "handler/gather/gather_table_dump_handler.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/io/terminal_text.hpp"
#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "common/vx_connector.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// The sizes per server of version 4: every tablet replica of the table and of
// the tables attached to it (indexes, LOB tables), per server and table type.
constexpr const char* kDataSizeV4 =
    "select /*+read_consistency(weak) */ a.SVR_IP, a.DATABASE_NAME, "
    "case when a.TABLE_TYPE = 'INDEX' then '' else a.TABLE_NAME end as TABLE_NAME, a.TABLE_TYPE, "
    "sum(round(b.DATA_SIZE / 1024 / 1024, 2)) as `DATA_SIZE(MB)`, "
    "sum(round(b.REQUIRED_SIZE / 1024 / 1024, 2)) as `REQUIRED_SIZE(MB)` "
    "from vexora.CDB_VX_TABLET_REPLICAS b join vexora.cdb_vx_table_locations a "
    "on a.TABLET_ID = b.TABLET_ID and a.SVR_IP = b.SVR_IP and a.TENANT_ID = b.TENANT_ID "
    "where a.TENANT_ID = %s and a.DATABASE_NAME = %s and (a.TABLE_NAME = %s or a.DATA_TABLE_ID in "
    "(select TABLE_ID from vexora.cdb_vx_table_locations where TENANT_ID = %s and TABLE_NAME = %s)) "
    "group by a.SVR_IP, a.DATABASE_NAME, a.TABLE_TYPE "
    "order by a.SVR_IP asc, a.DATABASE_NAME asc, TABLE_NAME desc";

// Parameters are the tenant id (matched as con_id), the database as owner and the bare table name;
// ifnull reports a table without statistics as 0 rows, and limit 1 keeps a single row.
constexpr const char* kLineCountV4 =
    "select /*+read_consistency(weak) */ table_name, ifnull(num_rows, 0) as num_rows from vexora.cdb_tables "
    "where con_id = %s and owner = %s and table_name = %s order by num_rows desc limit 1";

// The first query of both size chains; its one column is the tenant id passed on to the later
// statements.
constexpr const char* kTenantId = "select tenant_id from vexora.__all_tenant where tenant_name = %s";

// The database id is the second column, which get_table_info_v3 reads as rows[0][1].
constexpr const char* kDatabaseV3 =
    "select tenant_id, database_id, database_name from vexora.gv$database "
    "where tenant_name = %s and database_name = %s";

// Selects every column, so get_table_info_v3 finds the id column by its name "table_id" rather
// than by position.
constexpr const char* kTableV3 =
    "select * from vexora.__all_virtual_table where table_name = %s and database_id = %s and tenant_id = %s";

// Ordered by row count with limit 1, so the single row kept is the replica that reports the most
// rows.
constexpr const char* kSizeV3 =
    "select /*+read_consistency(weak) */ m.zone, m.svr_ip, t.table_name, m.role, "
    "round(m.data_size / 1024 / 1024, 2) as `DATA_SIZE(M)`, "
    "round(m.required_size / 1024 / 1024, 2) as `REQUIRED_SIZE(M)`, m.row_count as total_rows_count "
    "from vexora.__all_virtual_meta_table m join vexora.__all_virtual_table t on m.table_id = t.table_id "
    "where m.tenant_id = %s and m.table_id = %s and t.table_name = %s "
    "order by total_rows_count desc limit 1";

// Empty text when `v` is not an object, lacks `key`, or holds null there.
std::string text_member(const Value& v, const char* key) {
    if (!v.is_object() || !v.contains(key) || v[key].is_null()) return "";
    return value_text(v[key]);
}

// A context variable that is set and not empty.
std::optional<std::string> context_text(const HandlerContext& ctx, const char* name) {
    // Null and empty text both count as unset, so an empty variable never overrides an option
    // value.
    Value v = ctx.get_variable(name);
    if (v.is_null()) return std::nullopt;
    std::string s = value_text(v);
    if (s.empty()) return std::nullopt;
    return s;
}

// `def` is used only when the option is null.
std::string option_text(const Value& options, const char* name, const std::string& def = "") {
    Value v = Util::get_option(options, name);
    return v.is_null() ? def : value_text(v);
}

std::string trim_copy(const std::string& s) { return std::string(StringUtils::trim(s)); }

// Every backtick is removed, not only enclosing ones: "`a`b`" becomes "ab".
void remove_backticks(std::string& s) { std::erase(s, '`'); }

// Runs a step; a failure (other than an interrupt or an exit request) is
// handed to `on_failure` and the step counts as failed.
template <class Body, class OnFailure>
bool guarded(Body&& body, OnFailure&& on_failure) {
    // The body's own bool is returned unchanged; only exceptions reach `on_failure`.
    try {
        return body();
    } catch (const InterruptedError&) {
        // Interrupts and exit requests are rethrown unchanged so a cancel or an exit reaches the
        // caller instead of becoming a failed step.
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        on_failure(e.what());
        return false;
    }
}

// The server version; one that came back without any text cannot choose
// the statements and fails the run like an unreadable one.
std::string known_version(const std::optional<std::string>& version) {
    // The version picks between the 4.x and 3.x statements, so an empty text is treated as an
    // error rather than compared.
    if (!version || version->empty()) throw VXDIAGException("the server reported no version text");
    return *version;
}

// An integer result value goes back to the server as a number.
Value as_param(const std::optional<std::string>& text) {
    // A missing text binds SQL NULL, "1001" binds the integer 1001, and any other text binds as a
    // string.
    if (!text) return nullptr;
    if (auto n = StringUtils::parse_int(*text)) return *n;
    return *text;
}

}  // namespace

// The timestamp defaults to now in microseconds; start replaces it with an integer
// gather_timestamp context variable, which lets inner dumps share file names.
GatherTableDumpHandler::GatherTableDumpHandler(std::shared_ptr<HandlerContext> context, std::string store_dir,
                                               bool is_inner)
    : SafeStdio(context ? context->stdio : nullptr),
      context_(std::move(context)),
      store_dir_(std::move(store_dir)),
      is_inner_(is_inner),
      gather_timestamp_(TimeUtils::get_current_us_timestamp()) {}

GatherTableDumpHandler::~GatherTableDumpHandler() = default;

// Examples: "root@t1#c" gives "t1"; "root#c@t1" gives "t1" because that "#" comes before the "@";
// "root@t1" gives "t1"; "root" gives "root".
std::string GatherTableDumpHandler::tenant_from_user(const std::string& user) {
    size_t at = user.find('@');
    if (at == std::string::npos) return user;
    size_t hash = user.find('#');
    if (hash != std::string::npos && hash > at) return user.substr(at + 1, hash - at - 1);
    return user.substr(at + 1);
}

// Example: "`db`.` t1 `" loses its backticks, keeps " t1 " after the last dot, and trims to "t1".
std::string GatherTableDumpHandler::clean_table_name(const std::string& table) {
    std::string t = table;
    remove_backticks(t);
    size_t dot = t.rfind('.');
    if (dot != std::string::npos) t = t.substr(dot + 1);
    return trim_copy(t);
}

// Example: "a`b" becomes "`a``b`".
std::string GatherTableDumpHandler::quote_identifier(const std::string& name) {
    std::string q = "`";
    for (char c : name) q += c == '`' ? std::string("``") : std::string(1, c);
    return q + "`";
}

// ---- start --------------------------------------------------------------------------

bool GatherTableDumpHandler::init() {
    // The reason is stored trimmed for the result but printed as it came.
    return guarded([&] { return start(); }, [&](const char* what) {
        failure_ = trim_copy(what);
        stdio->error(what);
    });
}

// Options are read first and set context variables overwrite them afterwards, which is how an
// inner dump gets its database, table, user and directory.
bool GatherTableDumpHandler::start() {
    const Value& options = context_->options;
    database_ = option_text(options, "database");
    table_ = option_text(options, "table");
    user_ = option_text(options, "user");
    password_ = option_text(options, "password");
    store_dir_ = option_text(options, "store_dir", store_dir_);
    if (store_dir_ != "./") {
        store_dir_ = fs::absolute(store_dir_).lexically_normal().string();
        // A trailing slash is dropped: "/tmp/out/" becomes "/tmp/out"; the size check keeps "/"
        // intact.
        if (store_dir_.size() > 1 && store_dir_.back() == '/') store_dir_.pop_back();
        if (!fs::is_directory(store_dir_)) {
            stdio->warn(fmt::format("args --store_dir [{0}]: No such directory, Now create it", echoed(store_dir_)));
            fs::create_directories(store_dir_);
        }
    }
    if (auto v = context_text(*context_, "gather_database")) database_ = *v;
    if (auto v = context_text(*context_, "gather_table")) table_ = *v;
    if (auto v = context_text(*context_, "gather_user")) user_ = *v;
    if (auto v = context_text(*context_, "gather_password")) password_ = *v;
    // A store_dir context variable replaces the directory as given, after the normalizing and
    // creating above.
    if (auto v = context_text(*context_, "store_dir")) store_dir_ = *v;
    Value ts = context_->get_variable("gather_timestamp");
    if (ts.is_number_integer()) gather_timestamp_ = ts.get<int64_t>();
    // Checked after the context overrides, so variables alone can satisfy it; a missing password
    // is allowed.
    if (database_.empty() || table_.empty() || user_.empty()) {
        failure_ = "option --database/--table/--user not found, please provide";
        stdio->error(failure_);
        return false;
    }
    // An explicit tenant name variable wins over the name parsed from the user text.
    if (auto v = context_text(*context_, "gather_tenant_name")) tenant_name_ = *v;
    else tenant_name_ = tenant_from_user(user_);
    remove_backticks(database_);
    remove_backticks(table_);

    const Value& cluster = context_->cluster_config;
    // Both connections use the cluster's db_host and db_port; the sys one logs in with
    // tenant_sys's user and password, and an absent or null password stays nullopt.
    Value port = cluster.is_object() && cluster.contains("db_port") ? cluster["db_port"] : Value(nullptr);
    const Value sys = cluster.is_object() && cluster.contains("tenant_sys") ? cluster["tenant_sys"] : Value();
    std::optional<std::string> sys_password;
    if (sys.is_object() && sys.contains("password") && !sys["password"].is_null())
        sys_password = value_text(sys["password"]);
    sys_connector_ = std::make_unique<VXConnector>(context_, text_member(cluster, "db_host"), port,
                                                   text_member(sys, "user"), sys_password);
    // A refused login leaves this connector's conn empty with last_connect_error set;
    // get_table_schema checks both rather than retrying.
    tenant_connector_ =
        std::make_unique<VXConnector>(context_, text_member(cluster, "db_host"), port, user_, password_);

    // Both names depend only on the store directory and the timestamp, so dumps that share both
    // append to the same two files.
    std::string stamp = TimeUtils::timestamp_to_filename_time(gather_timestamp_);
    result_file_ = (fs::path(store_dir_) / ("vxdiag_tabledump_result_" + stamp + ".txt")).string();
    script_file_ = (fs::path(store_dir_) / ("create_tables_" + stamp + ".sql")).string();
    return true;
}

// ---- run ----------------------------------------------------------------------------

VxdiagResult GatherTableDumpHandler::handle() {
    // Recorded before init so print_result's time covers the whole run.
    started_ = std::chrono::steady_clock::now();
    if (!init()) {
        // The reason was printed as it came; silent, the result is all there is.
        stdio->error("init failed");
        return VxdiagResult::server_error(failure_.empty() ? "init failed" : "init failed: " + failure_);
    }
    failure_.clear();
    bool done = execute();
    // Only a successful dump that is not inner prints the summary and returns 200; a successful
    // inner dump falls through to the plain "execute failed".
    if (done && !is_inner_) {
        print_result();
        return VxdiagResult::success(Value{{"store_dir", store_dir_}});
    }
    if (!done && !failure_.empty()) return VxdiagResult::server_error("execute failed: " + failure_);
    return VxdiagResult::server_error("execute failed");
}

// The steps run in order and stop at the first false: version, definition, then sizes; a failed
// SHOW CREATE TABLE skips the size queries.
bool GatherTableDumpHandler::execute() {
    return guarded(
        [&] {
            version_ = known_version(command::get_vxserver_version(*context_));
            if (!get_table_schema()) return false;
            if (!StringUtils::compare_versions_lower(version_, "4.0.0.0")) return get_table_info();
            return get_table_info_v3();
        },
        [&](const char* what) {
            failure_ = fmt::format("report sql result failed, error: {0}", what);
            stdio->error(failure_);
        });
}

// Columns of integer, decimal or floating kind are flagged numeric for rows_text; NULL cells stay
// nullopt, distinct from empty text.
GatherTableDumpHandler::TextResult GatherTableDumpHandler::query(VXConnector& conn, const std::string& sql,
                                                                 const std::vector<Value>& params) {
    TextResult r;
    auto on_columns = [&](const std::vector<VXColumn>& cols) {
        for (const auto& c : cols) {
            r.columns.push_back(c.name);
            r.numeric.push_back(c.kind == VXColumn::Kind::integer || c.kind == VXColumn::Kind::decimal ||
                                c.kind == VXColumn::Kind::floating);
        }
    };
    auto on_row = [&](const VXTextRow& row) {
        std::vector<std::optional<std::string>> cells;
        cells.reserve(row.size());
        for (const auto& v : row) cells.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
        r.rows.push_back(std::move(cells));
    };
    conn.execute_sql_stream(sql, params, on_columns, on_row);
    return r;
}

// No rows or no columns both count as "none": failure_ is set to `none_error`, which is also
// printed.
std::optional<GatherTableDumpHandler::TextResult> GatherTableDumpHandler::sys_rows(const char* sql,
                                                                                   const std::vector<Value>& params,
                                                                                   const char* none_error,
                                                                                   const char* shown_as) {
    TextResult r = query(*sys_connector_, sql, params);
    if (r.rows.empty() || r.columns.empty()) {
        failure_ = none_error;
        stdio->error(none_error);
        return std::nullopt;
    }
    // Without `shown_as` (the id lookups) the rows are used but neither printed nor written to the
    // result file.
    if (shown_as) {
        stdio->print(fmt::format("{0} {1}", shown_as, rows_text(r)));
        report(shown_statement(sql, params), r);
    }
    return r;
}

bool GatherTableDumpHandler::get_table_schema() {
    // Built before the guarded body so the failure message names the table even when the body
    // throws early.
    std::string shown = quote_identifier(database_) + "." + quote_identifier(table_);
    return guarded(
        [&] {
            if (table_.find('`') != std::string::npos) {
                remove_backticks(table_);
                stdio->verbose(fmt::format("'`' in full_name, clean it: {0}", table_));
            }
            // Turns "db.t1" into "t1", so the sys queries that follow also use the bare table
            // name.
            table_ = clean_table_name(table_);
            shown = quote_identifier(database_) + "." + quote_identifier(table_);
            std::string sql = "show create table " + shown;
            // A refused login was reported when the connection was opened; a
            // second attempt moments later would only repeat that error line.
            if (!tenant_connector_->conn)
                throw VXDIAGDBConnException(fmt::format("no connection to {}:{} with user {}", tenant_connector_->ip,
                                                        tenant_connector_->port, tenant_connector_->username));
            TextResult r = query(*tenant_connector_, sql, {});
            // No rows is not a failure: nothing is written and the size queries still run.
            if (r.rows.empty()) {
                stdio->verbose(fmt::format("excute sql: {0},  result is None", sql));
                return true;
            }
            // The definition is the second column; a short row or NULL gives "", which
            // append_create_table_sql skips.
            std::string definition = r.rows[0].size() > 1 && r.rows[0][1] ? *r.rows[0][1] : "";
            report_simple(sql, definition);
            append_create_table_sql(definition);
            return true;
        },
        [&](const char* what) {
            // The table named in the message: the server's reason alone may
            // be about the login or a privilege.
            std::string why = trim_copy(what);
            // When the login itself was refused, its text is appended to the reason unless already
            // there, and the message goes to verbose output because the error line was printed at
            // connect time.
            const std::string& refused = tenant_connector_->last_connect_error;
            bool login_refused = !tenant_connector_->conn && !refused.empty();
            if (login_refused && why.find(refused) == std::string::npos) why += ": " + refused;
            failure_ = fmt::format("show create table {0} failed: {1}", shown, why);
            // A refused login was reported when the connection was opened.
            if (login_refused) stdio->verbose(failure_);
            else stdio->error(failure_);
        });
}

bool GatherTableDumpHandler::get_table_info() {
    return guarded(
        [&] {
            // Before the && below, sys_rows has made sure the result holds at least one row.
            auto tenant = sys_rows(kTenantId, {tenant_name_}, "tenant is None");
            if (!tenant) return false;
            Value tenant_id = as_param(tenant->rows[0][0]);
            // The tenant id is bound twice, once for the outer filter and once for the subquery
            // that collects tables attached to this one; && skips the size query when the count
            // lookup finds nothing.
            return sys_rows(kLineCountV4, {tenant_id, database_, table_}, "line count is None", "table count") &&
                   sys_rows(kDataSizeV4, {tenant_id, database_, table_, tenant_id, table_}, "dataSize is None",
                            "data size");
        },
        [&](const char* what) {
            failure_ = trim_copy(fmt::format("getTableInfo execute Exception: {0}", what));
            stdio->error(failure_);
        });
}

bool GatherTableDumpHandler::get_table_info_v3() {
    return guarded(
        [&] {
            auto tenant = sys_rows(kTenantId, {tenant_name_}, "tenant is None");
            if (!tenant) return false;
            Value tenant_id = as_param(tenant->rows[0][0]);
            auto db = sys_rows(kDatabaseV3, {tenant_name_, database_}, "database is None");
            if (!db) return false;
            // A row with a single column binds the database id as NULL.
            Value database_id = as_param(db->rows[0].size() > 1 ? db->rows[0][1] : std::nullopt);
            auto table = sys_rows(kTableV3, {table_, database_id, tenant_id}, "table is None");
            if (!table) return false;
            // Column 0 is the fallback; if several columns were named "table_id", the last one
            // would win.
            size_t id_col = 0;
            for (size_t i = 0; i < table->columns.size(); ++i)
                if (table->columns[i] == "table_id") id_col = i;
            Value table_id = as_param(table->rows[0][id_col]);
            // Only this final query is printed and reported; its presence is the step's result.
            return sys_rows(kSizeV3, {tenant_id, table_id, table_}, "dataSize and line count is None", "table count")
                .has_value();
        },
        [&](const char* what) {
            failure_ = trim_copy(fmt::format("getTableInfo execute Exception: {0}", what));
            stdio->error(failure_);
        });
}

// ---- output -------------------------------------------------------------------------

std::string GatherTableDumpHandler::shown_statement(const std::string& sql, const std::vector<Value>& params) {
    // Example: "a = %s and b = %s" with {"x'y", 7} gives "a = 'x''y' and b = 7"; "%%" gives "%",
    // null gives NULL, and a "%s" with no parameter left is dropped.
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '%' && i + 1 < sql.size() && (sql[i + 1] == 's' || sql[i + 1] == '%')) {
            if (sql[i + 1] == '%') {
                out += '%';
            } else if (next < params.size()) {
                const Value& p = params[next++];
                if (p.is_string()) {
                    out += '\'';
                    for (char c : p.get<std::string>()) out += c == '\'' ? std::string("''") : std::string(1, c);
                    out += '\'';
                } else {
                    out += p.is_null() ? std::string("NULL") : value_text(p);
                }
            }
            ++i;
        } else {
            out += sql[i];
        }
    }
    return out;
}

// Numeric cells become integers when they parse, else floating point: "12.50" gives 12.5, and text
// strtod cannot read gives 0; cells past the column count are ignored.
std::string GatherTableDumpHandler::rows_text(const TextResult& r) {
    Value rows = Value::array();
    for (const auto& row : r.rows) {
        Value obj = Value::object();
        for (size_t i = 0; i < r.columns.size() && i < row.size(); ++i) {
            const auto& cell = row[i];
            if (!cell) {
                obj[r.columns[i]] = nullptr;
            } else if (r.numeric[i]) {
                if (auto n = StringUtils::parse_int(*cell)) obj[r.columns[i]] = *n;
                else obj[r.columns[i]] = std::strtod(cell->c_str(), nullptr);
            } else {
                obj[r.columns[i]] = *cell;
            }
        }
        rows.push_back(std::move(obj));
    }
    return json_dumps(rows);
}

void GatherTableDumpHandler::report_simple(const std::string& sql, const std::string& body) {
    try {
        // Opened in append mode for each write, so the file accumulates every statement of this
        // dump and of other dumps sharing the name.
        std::ofstream out(result_file_, std::ios::app | std::ios::binary);
        if (!out) throw std::runtime_error(std::strerror(errno));
        out << terminal_text("\n\nvxclient > " + sql + "\n" + body);
        // Checking the stream after close also catches errors that appear only when buffered data
        // is flushed.
        out.close();
        if (!out) throw std::runtime_error("write failed");
    } catch (const std::exception& e) {
        // A write failure is printed, not rethrown, so it never fails the dump itself.
        stdio->error(fmt::format("report sql result to file: {0} failed, error:{1} ", result_file_, e.what()));
    }
}

void GatherTableDumpHandler::report(const std::string& sql, const TextResult& r) {
    TextTable table(r.columns);
    for (const auto& row : r.rows) {
        std::vector<std::string> cells;
        cells.reserve(row.size());
        // NULL cells show as empty text in the grid.
        for (const auto& c : row) cells.push_back(c ? *c : std::string());
        table.add_row(std::move(cells));
    }
    report_simple(sql, table.render_grid());
}

void GatherTableDumpHandler::append_create_table_sql(const std::string& definition) {
    std::string def = trim_copy(definition);
    if (def.empty()) return;
    try {
        // Only the write that creates the file adds the USE header; later definitions, including
        // those from other inner dumps, are appended below it.
        bool fresh = !fs::exists(script_file_);
        std::string text;
        if (fresh && !database_.empty())
            text = "-- Directly executable create table script\nUSE " + quote_identifier(database_) + ";\n\n";
        text += def;
        // A trailing ";" is added only when missing, so "create table t (...)" ends with one and a
        // definition that already has one keeps a single semicolon.
        if (def.back() != ';') text += ";";
        text += "\n\n";
        std::ofstream out(script_file_, std::ios::app | std::ios::binary);
        if (!out) throw std::runtime_error(std::strerror(errno));
        out << text;
        out.close();
        if (!out) throw std::runtime_error("write failed");
    } catch (const std::exception& e) {
        // Reported only as verbose output, so the dump still succeeds without a script.
        stdio->verbose(fmt::format("append create table sql failed: {0}", e.what()));
    }
}

void GatherTableDumpHandler::print_result() {
    // Wall time since handle began, shown with two decimals, for example "1.37 s".
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::string details = result_file_;
    // The script is listed only if it exists; a table whose definition came back empty produces
    // none.
    if (fs::exists(script_file_)) details += "\n" + script_file_;
    std::string table = TextTable::grid({"Status", "Result Details", "Time"},
                                        {{"Completed", details, fmt::format("{:.2f} s", seconds)}});
    stdio->print("\nAnalyze SQL Summary:");
    stdio->print(table);
    stdio->print("\n");
}

}  // namespace vxdiag
