/*
 * Estimates, for each server holding the table's data, how much disk an existing or planned index
 * would take, beside the data disk space still free there. init_option opens a sys-tenant
 * connection from the cluster config and resolves ids by name in a fixed chain (tenant, optional
 * database, table, optional index) and splits the column list. handle refuses versions below
 * 4.0.0.0. It then sums the stored size per server, scales it by the ratio of the index columns'
 * declared lengths to all columns' lengths and a version-dependent factor, and reads each server's
 * disk figures and usage limit. Failures while resolving options return an input error. Failures
 * during the estimate return a server error.
 */
#include "handler/analyzer/analyze_index_space_handler.hpp"

#include <cmath>
#include <fmt/format.h>

#include "common/tool/echoed_value.hpp"
#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/vx_connector.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"

namespace vxdiag {

namespace {

// A failure of the id lookups: its message goes into "init option failed: {0}".
class LookupFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Integer columns come back as they are and other numbers are truncated. A string is trimmed and
// cut at its first dot before parsing, so "12.7" gives 12. A string that does not parse, and any
// other kind of value, throws with `what` in the message.
int64_t whole(const Value& v, const std::string& what) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number()) return static_cast<int64_t>(v.get<double>());
    if (v.is_string()) {
        std::string t(StringUtils::trim(v.get<std::string>()));
        size_t dot = t.find('.');
        if (auto n = StringUtils::parse_int(dot == std::string::npos ? t : t.substr(0, dot))) return *n;
    }
    throw VXDIAGException(fmt::format("{0} is not a number: {1}", what, value_text(v)));
}

}  // namespace

// Each pass divides by 1024 until the value is below 1024 or the last unit is reached. For example
// 1536 gives "1.50 KB" and 3145728 gives "3.00 MB".
std::string translate_byte(int64_t bytes) {
    // -INT64_MIN does not fit in int64_t, so that one value is printed as the magnitude of
    // INT64_MAX.
    if (bytes < 0) return "-" + translate_byte(bytes == INT64_MIN ? INT64_MAX : -bytes);
    if (bytes == 0) return "0B";
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    long double v = static_cast<long double>(bytes);
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        ++u;
    }
    return fmt::format("{:.2f} {}", static_cast<double>(v), units[u]);
}

// The result is kept literal under the backslash escape of LIKE, so "a_b" becomes "%a\_b%" and
// matches only names that contain "a_b".
std::string AnalyzeIndexSpaceHandler::contains_pattern(const std::string& name) {
    std::string out = "%";
    for (char c : name) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "%";
}

AnalyzeIndexSpaceHandler::AnalyzeIndexSpaceHandler(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)), stdio_(get_stdio(context_ ? context_->stdio : nullptr)) {
    // An unknown version becomes "" here and is judged by the version gate in handle.
    vx_version_ = command::get_vxserver_version(*context_).value_or("");
}

AnalyzeIndexSpaceHandler::~AnalyzeIndexSpaceHandler() = default;

// Returns the first cell of the first row as text. The result is "" when there is no row, the row
// is empty or the cell is NULL, so callers treat "" as "not found". `rows` receives the full row
// count so that duplicates can be detected.
std::string AnalyzeIndexSpaceHandler::first_value(const std::string& sql, const std::vector<Value>& params,
                                                  size_t* rows) {
    auto [cols, data] = sys_connector_->execute_sql_return_columns_and_data(sql, params);
    if (rows) *rows = data.size();
    if (data.empty() || data[0].empty() || data[0][0].is_null()) return "";
    return value_text(data[0][0]);
}

// The lookups must run in this order: database and table filter by the tenant id, the table may
// filter by the database id, and the index filters by the table id through data_table_id.
void AnalyzeIndexSpaceHandler::init_option() {
    const Value& options = context_->options;
    const Value& c = context_->cluster_config;
    stdio_->verbose(fmt::format("cluster config: {0}", json_dumps(echoed_texts(StringUtils::mask_passwords(c)))));
    const Value* host = find_path(c, {"db_host"});
    const Value* port = find_path(c, {"db_port"});
    const Value* user = find_path(c, {"tenant_sys", "user"});
    const Value* password = find_path(c, {"tenant_sys", "password"});
    // A missing host or user becomes "". A missing port becomes a null Value. A missing or null
    // password becomes nullopt.
    sys_connector_ = std::make_unique<VXConnector>(
        context_, host ? value_text(*host) : "", port ? *port : Value(nullptr), user ? value_text(*user) : "",
        password && !password->is_null() ? std::optional<std::string>(value_text(*password)) : std::nullopt);
    // Missing options become "", so a lookup then runs with an empty name and fails as not found.
    auto opt = [&](const char* n) { return analyzer::option_text(options, n).value_or(""); };
    std::string tenant_name = opt("tenant_name"), database = opt("database"), table = opt("table_name");
    auto index_name = analyzer::option_text(options, "index_name");
    auto column_names = analyzer::option_text(options, "column_names");
    try {
        tenant_id_ = first_value("select tenant_id from vexora.__all_tenant where tenant_name = %s", {tenant_name});
    } catch (const VXDIAGException& e) {
        // Only the tenant query's failure is rewrapped here. Later query failures propagate as
        // they are, and handle reports either kind as "init option failed".
        throw LookupFailure(e.what());
    }
    if (tenant_id_.empty())
        throw LookupFailure(fmt::format("can not find tenant id by tenant name: {0}. Please check the tenant name.",
                                        tenant_name));
    if (!database.empty()) {
        database_id_ = first_value(
            "select database_id from vexora.__all_virtual_database where database_name = %s and tenant_id = %s",
            {database, tenant_id_});
        if (database_id_.empty())
            throw LookupFailure(fmt::format(
                "can not find database id by database name: {0}. Please check the database name.", database));
        stdio_->verbose(fmt::format("database_id is {0}", database_id_));
    }
    // A table name is matched only within the tenant unless a database is given, so several tables
    // can match. The duplicate check runs after the empty check.
    size_t rows = 0;
    if (database.empty())
        table_id_ = first_value("select table_id from vexora.__all_virtual_table where table_name = %s and tenant_id = %s",
                                {table, tenant_id_}, &rows);
    else
        table_id_ = first_value(
            "select table_id from vexora.__all_virtual_table where table_name = %s and tenant_id = %s and "
            "database_id = %s",
            {table, tenant_id_, database_id_}, &rows);
    if (table_id_.empty())
        throw LookupFailure(
            database.empty()
                ? fmt::format("can not find table id by table name: {0}. Please check the table name.", table)
                : fmt::format("can not find table id by table name: {0} and database name: {1}. Please check the "
                              "table name and database name.",
                              table, database));
    if (rows > 1)
        throw LookupFailure(
            database.empty()
                ? fmt::format("table name is {0}, tenant is {1}. but find more than one table id. Please add "
                              "--database parameter to specify the database name.",
                              table, tenant_name)
                : fmt::format("table name is {0}, tenant is {1}, database is {2}. but find more than one table id. "
                              "Please check the table name and database name.",
                              table, tenant_name, database));
    // The index name is matched by containment among the index tables of this data table, and the
    // first matching row is taken.
    if (index_name) {
        index_id_ = first_value(
            "select table_id from vexora.__all_virtual_table where table_name like %s and data_table_id = %s and "
            "tenant_id = %s",
            {contains_pattern(*index_name), table_id_, tenant_id_});
        if (index_id_.empty())
            throw LookupFailure(
                fmt::format("can not find index id by index name: {0}. Please check the index name.", *index_name));
    }
    // The list is split at every comma with no trimming: "a,b" gives {"a","b"}, "a,,b" keeps an
    // empty name, and "a, b" gives " b".
    if (column_names) {
        size_t p = 0;
        for (;;) {
            size_t comma = column_names->find(',', p);
            column_names_.push_back(column_names->substr(p, comma == std::string::npos ? std::string::npos : comma - p));
            if (comma == std::string::npos) break;
            p = comma + 1;
        }
    }
}

void AnalyzeIndexSpaceHandler::export_report_table() {
    try {
        TextTable t({"ip", "port", "estimated_index_space", "available_disk_space"});
        for (const auto& r : result_map_list_)
            t.add_row({value_text(r["ip"]), value_text(r["port"]), value_text(r["estimated_index_space"]),
                       value_text(r["available_disk_space"])});
        t.set_title("estimated-index-space-report");
        stdio_->print(t.render());
    } catch (const std::exception& e) {
        // Any failure while building or printing the table is reported with the prefix "export
        // report".
        throw VXDIAGException(fmt::format("export report {0}", e.what()));
    }
}

Value AnalyzeIndexSpaceHandler::execute() const { return Value{{"result", result_map_list_}}; }

VxdiagResult AnalyzeIndexSpaceHandler::handle() {
    try {
        init_option();
    } catch (const InterruptedError&) {
        // Interruption is rethrown so that it ends the command instead of becoming an input error.
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("init option failed: {0}", e.what());
        stdio_->error(msg);
        return VxdiagResult::input_error(msg);
    }
    bool supported = false;
    try {
        // If the version comparison throws, for example on an empty version, `supported` stays
        // false and the command is refused.
        supported = !StringUtils::compare_versions_lower(vx_version_, "4.0.0.0");
    } catch (const std::exception&) {
    }
    if (!supported) {
        std::string msg =
            fmt::format("analyze index_space only supports Vexora 4.x and above. Current version: {0}", vx_version_);
        stdio_->error(msg);
        return VxdiagResult::input_error(msg);
    }
    try {
        stdio_->start_loading("start query estimated_table_data_size, please wait some minutes...");
        // The query sums original_size per server over every tablet the table maps to. It counts
        // only servers that appear in ls meta rows with role = 1, so each result row is one
        // server: ip, port and size.
        std::string size_sql =
            "select svr_ip, svr_port, sum(original_size) as estimated_table_size "
            "from vexora.__all_virtual_tablet_sstable_macro_info "
            "where tablet_id in (select tablet_id from vexora.__all_virtual_tablet_to_table_history where table_id = %s) "
            "and (svr_ip, svr_port) in (select svr_ip, svr_port from vexora.__all_virtual_ls_meta_table where role = 1) "
            "group by svr_ip, svr_port";
        stdio_->verbose(fmt::format("execute_sql is {0}", size_sql));
        auto [size_cols, sizes] = sys_connector_->execute_sql_return_columns_and_data(size_sql, {table_id_});
        stdio_->stop_loading("succeed");
        // No rows means the table has no stored size yet, so there is nothing to scale.
        if (sizes.empty())
            throw VXDIAGException(fmt::format("can not find estimated_table_data on __all_virtual_tablet_sstable_macro_info "
                                              "by table id: {0}. Please wait major or manually major'",
                                              table_id_));
        std::string main_sql =
            "select sum(data_length) as all_columns_length from vexora.__all_virtual_column_history "
            "where tenant_id = %s and table_id = %s";
        stdio_->verbose(fmt::format("execute_sql is {0}", main_sql));
        auto [mc, main_rows] = sys_connector_->execute_sql_return_columns_and_data(main_sql, {tenant_id_, table_id_});
        int64_t main_length = main_rows.empty() || main_rows[0][0].is_null() ? 0 : whole(main_rows[0][0], "all_columns_length");
        int64_t index_length = 0;
        // An index name takes precedence over column names. Its length is the sum over the index
        // table's own columns.
        if (!index_id_.empty()) {
            std::string sql = "select sum(data_length) as index_columns_length from vexora.__all_virtual_column_history "
                              "where tenant_id = %s and table_id = %s";
            stdio_->verbose(fmt::format("execute_sql is {0}", sql));
            auto [ic, r] = sys_connector_->execute_sql_return_columns_and_data(sql, {tenant_id_, index_id_});
            index_length = r.empty() || r[0][0].is_null() ? 0 : whole(r[0][0], "index_columns_length");
        } else if (!column_names_.empty()) {
            // One placeholder is added per name, after the tenant and table parameters. For
            // example, two names give "in (%s, %s)" with parameters {tenant, table, a, b}.
            std::string marks;
            std::vector<Value> params = {tenant_id_, table_id_};
            for (const auto& n : column_names_) {
                marks += marks.empty() ? "%s" : ", %s";
                params.push_back(n);
            }
            std::string sql = "select sum(data_length) as columns_length from vexora.__all_virtual_column_history "
                              "where tenant_id = %s and table_id = %s and column_name in (" + marks + ")";
            stdio_->verbose(fmt::format("execute_sql is {0}", sql));
            auto [ic, r] = sys_connector_->execute_sql_return_columns_and_data(sql, params);
            index_length = r.empty() || r[0][0].is_null() ? 0 : whole(r[0][0], "columns_length");
        } else {
            throw VXDIAGException("please specify an index or column.");
        }
        if (main_length == 0)
            throw VXDIAGException(fmt::format("the columns of table id {0} have no declared length", table_id_));
        bool newer = !StringUtils::compare_versions_lower(vx_version_, "4.2.3.0");
        std::vector<int64_t> estimates;
        for (const auto& row : sizes) {
            double size = static_cast<double>(whole(row[2], "estimated_table_size"));
            // The estimate is the index's share of declared length times the stored size, then the
            // factor. For example, index 100, all columns 400 and size 8000 give a base of 2000,
            // which becomes 3000 at 1.5 and 11000 at 5.5.
            int64_t base = static_cast<int64_t>(static_cast<double>(index_length) / static_cast<double>(main_length) * size);
            stdio_->verbose(newer ? "magnification is 1.5" : "magnification is 5.5");
            estimates.push_back(static_cast<int64_t>(static_cast<double>(base) * (newer ? 15 : 55) / 10));
        }
        // estimates[i] belongs to sizes[i], so each server's estimate pairs with its own disk
        // figures.
        for (size_t i = 0; i < sizes.size(); ++i) {
            const Value& ip = sizes[i][0];
            const Value& port = sizes[i][1];
            auto [dc, disk] = sys_connector_->execute_sql_return_columns_and_data(
                "select total_size, used_size from vexora.__all_virtual_disk_stat where svr_ip = %s and svr_port = %s "
                "limit 1",
                {ip, port});
            if (disk.empty())
                throw VXDIAGException(fmt::format("no disk figures for {0}:{1}", value_text(ip), value_text(port)));
            std::string psql = "select VALUE from vexora.GV$VX_PARAMETERS where SVR_IP = %s and SVR_PORT = %s and "
                               "NAME = 'data_disk_usage_limit_percentage' limit 1";
            stdio_->verbose(fmt::format("execute_sql is {0}", psql));
            auto [pc, pct] = sys_connector_->execute_sql_return_columns_and_data(psql, {ip, port});
            if (pct.empty())
                throw VXDIAGException(fmt::format("no data_disk_usage_limit_percentage for {0}:{1}", value_text(ip),
                                                  value_text(port)));
            double total = static_cast<double>(whole(disk[0][0], "total_size"));
            double used = static_cast<double>(whole(disk[0][1], "used_size"));
            double percentage = static_cast<double>(whole(pct[0][0], "data_disk_usage_limit_percentage"));
            // Free space is the share of total disk allowed by the limit percentage minus what is
            // used. For example, total 1000, 80 percent and used 500 give 300. A negative result
            // is printed with a leading "-".
            int64_t free_space = static_cast<int64_t>(total / 100 * percentage - used);
            Value m = Value::object();
            m["ip"] = value_text(ip);
            // The port is stored as an integer and the ip as text, and both appear in the table
            // and the result.
            m["port"] = whole(port, "svr_port");
            m["estimated_index_space"] = translate_byte(estimates[i]);
            m["available_disk_space"] = translate_byte(free_space);
            result_map_list_.push_back(std::move(m));
        }
        export_report_table();
        stdio_->verbose("end analyze index space");
        return VxdiagResult::success(execute());
    } catch (const InterruptedError&) {
        // Interruption is rethrown. Every other failure of the estimate becomes a server error
        // carrying its message.
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("analyze index space error: {0}", e.what());
        stdio_->error(msg);
        return VxdiagResult::server_error(msg);
    }
}

}  // namespace vxdiag
