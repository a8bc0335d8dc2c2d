#pragma once
// Named SQL statement templates of the plan-monitor report, the DBMS_XPLAN
// gatherer and the SQL analysis, and the one safe way to fill them.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace vxdiag {

class MetaRegistry;

class GlobalSqlMeta {
public:
    // Placeholders of the templates.
    static constexpr std::string_view TRACE_ID = "##REPLACE_TRACE_ID##";
    static constexpr std::string_view SQL_AUDIT_TABLE_NAME = "##REPLACE_SQL_AUDIT_TABLE_NAME##";
    static constexpr std::string_view VX_VERSION_PARAMS_VALUE = "##VX_VERSION_PARAMS_VALUE##";
    static constexpr std::string_view PLAN_EXPLAIN_TABLE_NAME = "##REPLACE_PLAN_EXPLAIN_TABLE_NAME##";
    static constexpr std::string_view PLAN_ID = "##REPLACE_PLAN_ID##";
    static constexpr std::string_view TENANT_ID = "##REPLACE_TENANT_ID##";
    static constexpr std::string_view SVR_IP = "##REPLACE_SVR_IP##";
    static constexpr std::string_view SVR_PORT = "##REPLACE_SVR_PORT##";
    static constexpr std::string_view ORDER_BY = "##REPLACE_ORDER_BY##";
    static constexpr std::string_view TENANT_NAME = "##REPLACE_TENANT_NAME##";
    static constexpr std::string_view REQUEST_FROM_TIME = "##REPLACE_REQUEST_FROM_TIME##";
    static constexpr std::string_view REQUEST_TO_TIME = "##REPLACE_REQUEST_TO_TIME##";
    static constexpr std::string_view ELAPSED_TIME = "##REPLACE_ELAPSED_TIME##";
    static constexpr std::string_view LIMIT = "##REPLACE_LIMIT##";
    static constexpr std::string_view DATABASE_NAME = "##REPLACE_DATABASE_NAME##";
    static constexpr std::string_view TABLE_NAME = "##REPLACE_TABLE_NAME##";
    static constexpr std::string_view DATABASE_ID = "##REPLACE_DATABASE_ID##";
    static constexpr std::string_view TABLE_ID = "##REPLACE_TABLE_ID##";
    static constexpr std::string_view CON_ID = "##REPLACE_CON_ID##";
    static constexpr std::string_view OBJECT_ID = "##REPLACE_OBJECT_ID##";

    // The only texts the view-name, params and order placeholders accept.
    static constexpr std::string_view AUDIT_VIEW_V4 = "gv$vx_sql_audit";
    static constexpr std::string_view AUDIT_VIEW = "gv$sql_audit";
    static constexpr std::string_view PARAMS_VALUE_V4 = "params_value";
    static constexpr std::string_view PARAMS_VALUE = "null as params_value";
    static constexpr std::string_view PLAN_EXPLAIN_VIEW_V4 = "gv$vx_plan_cache_plan_explain";
    static constexpr std::string_view PLAN_EXPLAIN_VIEW = "gv$plan_cache_plan_explain";
    static constexpr std::string_view ORDER_SVR_AGG_FIRST = "PLAN_LINE_ID ASC, MAX_CHANGE_TIME ASC, SVR_IP, SVR_PORT";
    static constexpr std::string_view ORDER_SVR_AGG_SECOND = "SVR_IP, SVR_PORT, PLAN_LINE_ID";
    static constexpr std::string_view ORDER_DETAIL_FIRST =
        "PLAN_LINE_ID ASC, SVR_IP, SVR_PORT, CHANGE_TS, PROCESS_NAME ASC";
    static constexpr std::string_view ORDER_DETAIL_SECOND = "PROCESS_NAME ASC, PLAN_LINE_ID ASC, FIRST_REFRESH_TIME ASC";

    // The cached plan of one plan on one server, as DBMS_XPLAN shows it (the
    // plan-monitor report and the DBMS_XPLAN gatherer).
    static constexpr std::string_view DISPLAY_CURSOR_SQL =
        "SELECT CONVERT(DBMS_XPLAN.DISPLAY_CURSOR(##REPLACE_PLAN_ID##, 'all', '##REPLACE_SVR_IP##',  "
        "##REPLACE_SVR_PORT##, ##REPLACE_TENANT_ID##) USING utf8mb4) FROM DUAL";

    // How a placeholder's value may enter a statement.
    enum class Slot {
        QuotedText,       // inside single quotes: escaped for the connection
        Number,           // bare: decimal digits only
        AuditView,        // one of the two audit views
        ParamsValue,      // one of the two params select items
        PlanExplainView,  // one of the two plan-explain views
        OrderBy,          // one of the four fixed order lists
    };
    static std::optional<Slot> slot_of(std::string_view placeholder);
    // Every placeholder of a text, in order of appearance.
    static std::vector<std::string> placeholders_of(std::string_view text);

    // Escapes text for a single-quoted literal of the connection the
    // statement will run on (the connector's client-library escaping).
    using LiteralEscaper = std::function<std::string(std::string_view)>;

    // Registry operations over one map shared by every instance.
    void set_value(std::string_view key, std::string value);
    std::optional<std::string> get_value(std::string_view key) const;
    std::optional<std::string> rm_value(std::string_view key);
    std::vector<std::string> keys() const;

    // Fetches the template and fills each of its placeholders from values
    // (keyed by placeholder text). Absent when the key is not registered (the
    // failure line is written as by get_value). A placeholder without a value,
    // or a value its slot refuses, fails with VXDIAGInvalidArgs naming it.
    std::optional<std::string> fill(std::string_view key, const std::map<std::string, std::string, std::less<>>& values,
                                    const LiteralEscaper& escape) const;
    // The same for a template text the caller already holds.
    static std::string fill_text(std::string_view text, const std::map<std::string, std::string, std::less<>>& values,
                                 const LiteralEscaper& escape);

    // A statement for VXConnector::execute_sql_return_columns_and_data: each
    // quoted placeholder (with its quotes) becomes a "%s" marker whose value
    // the connector escapes with the client library for its connection;
    // numbers, view names and order lists are checked as fill() does.
    struct Bound {
        std::string sql;
        std::vector<Value> params;
    };
    std::optional<Bound> bind(std::string_view key, const std::map<std::string, std::string, std::less<>>& values) const;
    static Bound bind_text(std::string_view text, const std::map<std::string, std::string, std::less<>>& values);

    // Major version rule of the readers: the first dot-separated field as a
    // number (0 when it is none).
    static int major_version(std::string_view version);

private:
    static MetaRegistry& registry();
};

// The module's instance; every instance shares the same templates.
inline GlobalSqlMeta sql_dict;

}  // namespace vxdiag
