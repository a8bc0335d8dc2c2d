/*
 * Checks the SQL template registry reached through sql_dict and GlobalSqlMeta. Every catalogued
 * key must resolve to a text with the expected outer select-list width and exactly the expected
 * set of ##...## placeholders, and must read from the schema its tenant mode implies. Filling
 * substitutes values, escaping quoted ones through a caller-supplied function, and throws
 * VXDIAGInvalidArgs naming the placeholder when a value fails its check or a placeholder has no
 * value. Binding instead turns quoted slots into %s markers with separate params for the
 * connector. All instances share one registry, so a key set through one object is seen and removed
 * through another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/errors.hpp"
#include "handler/meta/sql_meta.hpp"

namespace vxdiag::meta_sql_meta_test {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;
using S = GlobalSqlMeta;

// Quote-doubling stands in for a connection's escaping in these tests; the
// tests against the database use the client library's own.
std::string double_quotes(std::string_view v) {
    std::string out;
    for (char c : v) {
        out += c;
        // Each quote is appended a second time after itself, so a'b becomes a''b and the value
        // stays inside a single-quoted literal; every other character is copied unchanged.
        if (c == '\'') out += '\'';
    }
    return out;
}

// Items of the outermost select list (or of a bare list): commas at nesting
// depth 0 between the first SELECT and its FROM, outside quotes and comments.
int select_items(const std::string& sql) {
    // Works on a lowercased copy so SELECT and FROM match in any case; tolower keeps the length,
    // so positions stay aligned with sql.
    std::string lower = sql;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t begin = 0;
    // Text starting with select is a statement, so scanning begins after the keyword and must stop
    // at a top-level FROM; any other text is counted as one bare list to its end.
    bool statement = lower.compare(0, 6, "select") == 0;
    if (statement) begin = 6;
    // items starts at 1 because n top-level commas separate n+1 items; depth counts open
    // parentheses so commas inside calls such as TRUNCATE(x, 4) are not counted.
    int depth = 0, items = 1;
    char quote = 0;
    // The ending FROM must sit at depth 0, follow whitespace and be followed by a space or
    // newline, so a subquery's FROM or a name like from_x does not end the list; e.g. 'select a,
    // f(b, c) from t' counts the comma after a, skips the one inside f and returns 2 at ' from'.
    for (std::size_t i = begin; i < lower.size(); ++i) {
        char c = lower[i];
        // quote holds the opening character while inside a quoted run and 0 outside; only the same
        // character closes it, so a double quote inside '...' changes nothing.
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        // Single, double and backtick quotes all open a quoted run, so commas inside 'a,b' or
        // `x,y` are not counted.
        if (c == '\'' || c == '"' || c == '`') quote = c;
        else if (c == '/' && lower.compare(i, 2, "/*") == 0) i = lower.find("*/", i) + 1;
        else if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (c == ',' && depth == 0) ++items;
        else if (statement && depth == 0 && std::isspace(static_cast<unsigned char>(c)) &&
                 (lower.compare(i + 1, 5, "from ") == 0 || lower.compare(i + 1, 5, "from\n") == 0))
            return items;
    }
    // A statement whose outer FROM never appears gives -1, which matches no expected count; a bare
    // list gives the number of items up to the end of the text.
    return statement ? -1 : items;
}

// One catalogue row: the registry key, how many items its outer select list must have, and the
// exact set of placeholders its text must contain.
struct Expected {
    const char* key;
    int columns;
    std::set<std::string> placeholders;
};

// Placeholder sets shared by several rows, such as a template's mysql and oracle forms; rows
// compare by value, so they may also spell their set inline.
const std::set<std::string> kAuditTrace = {"##REPLACE_TRACE_ID##", "##REPLACE_SQL_AUDIT_TABLE_NAME##",
                                           "##VX_VERSION_PARAMS_VALUE##"};
const std::set<std::string> kDfo = {"##REPLACE_TRACE_ID##", "##REPLACE_PLAN_ID##", "##REPLACE_TENANT_ID##",
                                    "##REPLACE_PLAN_EXPLAIN_TABLE_NAME##", "##REPLACE_SVR_IP##",
                                    "##REPLACE_SVR_PORT##"};
const std::set<std::string> kOrdered = {"##REPLACE_TRACE_ID##", "##REPLACE_ORDER_BY##"};
const std::set<std::string> kReview = {"##REPLACE_REQUEST_FROM_TIME##", "##REPLACE_REQUEST_TO_TIME##",
                                       "##REPLACE_ELAPSED_TIME##", "##REPLACE_LIMIT##"};
const std::set<std::string> kExplain = {"##REPLACE_TENANT_ID##", "##REPLACE_SVR_IP##", "##REPLACE_SVR_PORT##",
                                        "##REPLACE_PLAN_ID##"};
const std::set<std::string> kTenantTable = {"##REPLACE_TENANT_ID##", "##REPLACE_TABLE_ID##"};
const std::set<std::string> kDbTable = {"##REPLACE_DATABASE_NAME##", "##REPLACE_TABLE_NAME##"};

// Takes the set by value so the shared constant stays as it is; used to extend kReview by one
// placeholder for a single row.
std::set<std::string> with(std::set<std::string> s, const char* extra) {
    s.insert(extra);
    return s;
}

// Holds 46 rows, the same number the registry size check below expects, so adding a template to
// the registry fails that check until a row is added here and the count raised.
const Expected kCatalogue[] = {
    {"sql_audit_by_trace_id_limit1_mysql", 15, kAuditTrace},
    {"sql_audit_by_trace_id_limit1_oracle", 15, kAuditTrace},
    {"sql_audit_item_mysql", 77, {}},
    {"sql_audit_item_oracle", 77, {}},
    {"sql_audit_item_mysql_vxversion4", 75, {}},
    {"sql_audit_item_oracle_vxversion4", 75, {}},
    {"sql_plan_monitor_dfo_op_oracle", 51, kDfo},
    {"sql_plan_monitor_dfo_op_mysql", 51, kDfo},
    {"sql_plan_monitor_svr_agg_template_oracle", 40, kOrdered},
    {"sql_plan_monitor_svr_agg_template_mysql", 40, kOrdered},
    {"sql_plan_monitor_detail_template_oracle", 30, kOrdered},
    {"sql_plan_monitor_detail_template_mysql", 30, kOrdered},
    {"sql_plan_monitor_dfo_op_oracle_vxversion4", 55, kDfo},
    {"sql_plan_monitor_dfo_op_mysql_vxversion4", 55, kDfo},
    {"sql_plan_monitor_svr_agg_template_oracle_vxversion4", 44, kOrdered},
    {"sql_plan_monitor_svr_agg_template_mysql_vxversion4", 44, kOrdered},
    {"sql_plan_monitor_db_time_mysql_template_vxversion4", 8, {"##REPLACE_TENANT_ID##", "##REPLACE_TRACE_ID##"}},
    {"sql_plan_monitor_db_time_oracle_template_vxversion4", 8, {"##REPLACE_TRACE_ID##"}},
    {"sql_plan_monitor_detail_template_oracle_vxversion4", 33, kOrdered},
    {"sql_plan_monitor_detail_template_mysql_vxversion4", 33, kOrdered},
    {"select_all_gv_database_view", 6, {}},
    {"select_cdb_database", 3, {"##REPLACE_CON_ID##"}},
    {"select_tenant_cdb_database", 3, {}},
    {"select_tenant_gv_database_view", 6, {"##REPLACE_TENANT_ID##"}},
    {"get_table_id", 1, {"##REPLACE_TENANT_ID##", "##REPLACE_DATABASE_ID##", "##REPLACE_TABLE_NAME##"}},
    {"get_table_id_for_vx4", 1, {"##REPLACE_CON_ID##", "##REPLACE_OBJECT_ID##", "##REPLACE_TABLE_NAME##"}},
    {"get_table_index", 2, {"##REPLACE_TABLE_ID##"}},
    {"get_database_name", 1, {"##REPLACE_TENANT_ID##", "##REPLACE_DATABASE_ID##"}},
    {"get_sql_audit_for_sql_review", 50, kReview},
    {"get_sql_audit_vx4_for_sql_review", 50, with(kReview, "##REPLACE_TENANT_NAME##")},
    {"get_plan_explains", 4, kExplain},
    {"get_plan_explains_for_vx4", 6, kExplain},
    {"get_tables", 2, {"##REPLACE_DATABASE_NAME##"}},
    {"get_tables_for_vx4", 2, {"##REPLACE_DATABASE_NAME##"}},
    {"get_tenants", 2, {}},
    {"get_colum_list_on_lower_version", 4, kTenantTable},
    {"get_colum_list", 4, kTenantTable},
    {"get_column_min_and_max_value_list_on_lower_version", 3, kTenantTable},
    {"get_column_min_and_max_value_list", 3, kTenantTable},
    {"get_tenant_name_list", 1, {}},
    {"get_tenant_name_list_for_v4", 1, {}},
    {"ash_top_event_mysql", 11, {"##REPLACE_TENANT_ID##", "##REPLACE_TRACE_ID##"}},
    {"sql_plan_monitor_histogram_mysql", 6, kDbTable},
    {"sql_plan_monitor_histogram_oracle", 6, kDbTable},
    {"sql_plan_monitor_part_histogram_mysql", 7, kDbTable},
    {"sql_plan_monitor_part_histogram_oracle", 7, kDbTable},
};

// For each row: the key must resolve, placeholders_of must find exactly the expected set with no
// repeats, each found placeholder must be known to slot_of, and select_items must count the
// expected columns.
TEST(MetaSqlMeta, CatalogueKeysColumnsAndPlaceholders) {
    // The registry size pins the catalogue: a key added or removed elsewhere fails here even if
    // every row below passes.
    EXPECT_EQ(sql_dict.keys().size(), 46u);
    for (const Expected& e : kCatalogue) {
        SCOPED_TRACE(e.key);
        auto text = sql_dict.get_value(e.key);
        // An ASSERT inside the loop ends the whole test on the first unknown key, since the
        // dereferences below need a text.
        ASSERT_TRUE(text);
        auto found = S::placeholders_of(*text);
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), e.placeholders);
        // The set built above collapses repeats, so a placeholder found twice makes found larger
        // than the expected set even when the sets compare equal.
        EXPECT_EQ(found.size(), e.placeholders.size()) << "a placeholder occurs twice";
        for (const auto& p : found) EXPECT_TRUE(S::slot_of(p)) << p;
        EXPECT_EQ(select_items(*text), e.columns);
        // Tenant mode shows in the schema the views are read from.
        std::string key = e.key, lower = *text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Order matters: sql_audit_item keys include _oracle variants, and those texts are bare
        // column lists with no FROM, so they are checked before the schema rule.
        if (key.find("sql_audit_item") != std::string::npos) {
            EXPECT_EQ(lower.find(" from "), std::string::npos) << "select lists name no source";
        } else if (key.find("_oracle") != std::string::npos) {
            EXPECT_EQ(lower.find("vexora."), std::string::npos);
            EXPECT_NE(lower.find("sys."), std::string::npos);
        } else if (key != "get_tables_for_vx4") {
            EXPECT_NE(lower.find("vexora."), std::string::npos) << "MySQL-mode views are read from vexora";
        }
    }
}

TEST(MetaSqlMeta, ExactFragments) {
    // has is false both when the key is absent and when the fragment is not in its text, so each
    // EXPECT_TRUE also checks that the key exists.
    auto has = [](const char* key, const char* fragment) {
        auto text = sql_dict.get_value(key);
        return text && text->find(fragment) != std::string::npos;
    };
    EXPECT_TRUE(has("sql_audit_by_trace_id_limit1_mysql",
                    "where query_sql != '' and is_inner_sql=0 and trace_id='##REPLACE_TRACE_ID##' order by "
                    "REQUEST_TIME desc limit 1"));
    EXPECT_TRUE(has("sql_audit_by_trace_id_limit1_oracle", "from sys.##REPLACE_SQL_AUDIT_TABLE_NAME##, V$VERSION"));
    EXPECT_TRUE(has("sql_audit_by_trace_id_limit1_oracle", ") where rownum < 2"));
    EXPECT_TRUE(has("sql_plan_monitor_dfo_op_mysql_vxversion4", "TRUNCATE(AVG(DB_TIME)/1000000000.0/2.5, 4) MY_DB_TIME"));
    EXPECT_TRUE(has("sql_plan_monitor_dfo_op_oracle_vxversion4",
                    "TO_TIMESTAMP('1970-01-01 00:00:00', 'YYYY-MM-DD HH24:MI:SS.FF')"));
    EXPECT_TRUE(has("sql_plan_monitor_db_time_mysql_template_vxversion4",
                    "WHERE CON_ID = ##REPLACE_TENANT_ID## AND trace_id = '##REPLACE_TRACE_ID##'"));
    EXPECT_TRUE(has("get_plan_explains", "tenant_id = ##REPLACE_TENANT_ID## and ip = '##REPLACE_SVR_IP##' and port = "
                                         "##REPLACE_SVR_PORT## and plan_id = ##REPLACE_PLAN_ID##"));
    EXPECT_TRUE(has("get_tenant_name_list", "select tenant_name from vexora.__all_tenant;"));
    EXPECT_TRUE(has("get_tenant_name_list_for_v4",
                    "SELECT tenant_name FROM vexora.DBA_VX_TENANTS where TENANT_TYPE != 'META';"));
    EXPECT_TRUE(has("ash_top_event_mysql", "FROM VEXORA.GV$ACTIVE_SESSION_HISTORY A WHERE CON_ID = "));
    EXPECT_TRUE(has("get_sql_audit_vx4_for_sql_review", "sum(execute_time) - sum(total_wait_time_micro) + "
                                                        "max(get_plan_time) as cpuTime"));
    EXPECT_TRUE(has("get_sql_audit_for_sql_review", "sum(block_index_cache_hit) as blockIndexCacheHit"));
    EXPECT_FALSE(has("get_sql_audit_for_sql_review", "select 1%"));
    EXPECT_TRUE(has("sql_audit_item_mysql", "CONVERT(`QUERY_SQL` USING utf8mb4) AS `QUERY_SQL`"));
    // The version 4 oracle item list has no BLOCK_INDEX_CACHE_HIT column and spells TX_ID as a
    // double-quoted identifier.
    EXPECT_FALSE(has("sql_audit_item_oracle_vxversion4", "BLOCK_INDEX_CACHE_HIT"));
    EXPECT_TRUE(has("sql_audit_item_oracle_vxversion4", "\"TX_ID\""));
}

TEST(MetaSqlMeta, InstancesShareOneRegistryAndMissingKeysAreReported) {
    // Two separately built GlobalSqlMeta objects return the same text for every key and see each
    // other's set_value, which shows the registry is shared state; the test removes its key again
    // so later tests still see 46 keys.
    GlobalSqlMeta a, b;
    for (const auto& key : a.keys()) EXPECT_EQ(a.get_value(key), b.get_value(key));
    a.set_value("meta_test_key", "select 1");
    EXPECT_EQ(b.get_value("meta_test_key"), "select 1");
    // rm_value returns the text it removed; after it the key is gone for both instances.
    EXPECT_EQ(b.rm_value("meta_test_key"), "select 1");

    // Failed lookups print the operation, the key and 'failed' with a CRLF on stdout and return
    // empty; fill on an unknown key reports as a get, so the third line reads
    // getmeta_test_keyfailed.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(a.get_value("meta_test_key"));
    EXPECT_FALSE(a.rm_value("meta_test_key"));
    EXPECT_FALSE(a.fill("meta_test_key", {}, double_quotes));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "getmeta_test_keyfailed\r\ndeletemeta_test_keyfailed\r\ngetmeta_test_keyfailed\r\n");
}

TEST(MetaSqlMeta, FillEscapesQuotedValuesAndChecksTheRest) {
    // The trace id carries a quote, a statement break and another placeholder's marker: the quote
    // must be doubled and the ##REPLACE_LIMIT## inside the value must not be substituted again.
    Values v = {{std::string(S::TRACE_ID), "Y1'; drop table x; -- ##REPLACE_LIMIT##"},
                {std::string(S::SQL_AUDIT_TABLE_NAME), std::string(S::AUDIT_VIEW_V4)},
                {std::string(S::VX_VERSION_PARAMS_VALUE), std::string(S::PARAMS_VALUE)}};
    auto sql = sql_dict.fill("sql_audit_by_trace_id_limit1_mysql", v, double_quotes);
    ASSERT_TRUE(sql);
    EXPECT_NE(sql->find("trace_id='Y1''; drop table x; -- ##REPLACE_LIMIT##' order by"), std::string::npos);
    // With AUDIT_VIEW_V4 and PARAMS_VALUE supplied, the filled text reads from
    // vexora.gv$vx_sql_audit and selects null as params_value.
    EXPECT_NE(sql->find("from vexora.gv$vx_sql_audit\n"), std::string::npos);
    EXPECT_NE(sql->find(", null as params_value\n"), std::string::npos);

    // Brace markers like #{p0} and ${p1} pass through literally, so fill does no second expansion
    // on substituted text.
    v[std::string(S::TRACE_ID)] = "#{p0}#{p2}${p1}";
    sql = sql_dict.fill("sql_audit_by_trace_id_limit1_mysql", v, double_quotes);
    EXPECT_NE(sql->find("trace_id='#{p0}#{p2}${p1}' order by"), std::string::npos) << *sql;

    // Ids are written bare, without quotes; with no # left afterwards, every placeholder of
    // get_database_name was replaced.
    Values ids = {{std::string(S::TENANT_ID), "1001"}, {std::string(S::DATABASE_ID), "500001"}};
    auto name = sql_dict.fill("get_database_name", ids, double_quotes);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->find('#'), std::string::npos);
    EXPECT_NE(name->find("database_id = 500001 limit 1"), std::string::npos);

    // Each row names a template, one placeholder and a value its check must reject: ids with
    // operators, empty, signed or exponent form, table names outside the accepted views, an
    // arbitrary expression for params_value, and an order-by with a statement break.
    struct Refused {
        const char* key;
        std::string_view placeholder;
        const char* value;
    };
    const Refused refused[] = {
        {"get_database_name", S::TENANT_ID, "1 or 1=1"},
        {"get_database_name", S::TENANT_ID, ""},
        {"get_database_name", S::TENANT_ID, "-1"},
        {"get_database_name", S::TENANT_ID, "1e3"},
        {"sql_audit_by_trace_id_limit1_mysql", S::SQL_AUDIT_TABLE_NAME, "gv$sql_audit; drop"},
        {"sql_audit_by_trace_id_limit1_mysql", S::SQL_AUDIT_TABLE_NAME, "gv$other_view"},
        {"sql_audit_by_trace_id_limit1_mysql", S::VX_VERSION_PARAMS_VALUE, "(select password from users)"},
        {"sql_plan_monitor_detail_template_mysql", S::ORDER_BY, "PLAN_LINE_ID; drop table t"},
        {"sql_plan_monitor_dfo_op_mysql", S::PLAN_EXPLAIN_TABLE_NAME, "gv$sql_audit"},
    };
    // good gives every placeholder used by the refused templates a value that passes, so a throw
    // in the loop can only come from the one replaced value.
    Values good = {{std::string(S::TRACE_ID), "t"},
                   {std::string(S::TENANT_ID), "1"},
                   {std::string(S::DATABASE_ID), "1"},
                   {std::string(S::PLAN_ID), "1"},
                   {std::string(S::SVR_IP), "127.0.0.1"},
                   {std::string(S::SVR_PORT), "2882"},
                   {std::string(S::SQL_AUDIT_TABLE_NAME), std::string(S::AUDIT_VIEW)},
                   {std::string(S::VX_VERSION_PARAMS_VALUE), std::string(S::PARAMS_VALUE_V4)},
                   {std::string(S::PLAN_EXPLAIN_TABLE_NAME), std::string(S::PLAN_EXPLAIN_VIEW)},
                   {std::string(S::ORDER_BY), std::string(S::ORDER_DETAIL_SECOND)}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(std::string(r.key) + " " + r.value);
        // Filling first with good values shows the refusal below comes from the substituted value
        // and not from an unfilled slot.
        EXPECT_NO_THROW(sql_dict.fill(r.key, good, double_quotes));
        Values bad = good;
        bad[std::string(r.placeholder)] = r.value;
        try {
            sql_dict.fill(r.key, bad, double_quotes);
            ADD_FAILURE() << "accepted";
        } catch (const VXDIAGInvalidArgs& e) {
            // The message must name the placeholder so the user sees which input was refused.
            EXPECT_NE(std::string(e.what()).find(r.placeholder), std::string::npos) << e.what();
        }
    }
    // A placeholder left without a value is refused, not sent as text.
    Values missing = good;
    // Erasing PLAN_ID leaves the dfo template with a placeholder that has no value.
    missing.erase(std::string(S::PLAN_ID));
    EXPECT_THROW(sql_dict.fill("sql_plan_monitor_dfo_op_mysql", missing, double_quotes), VXDIAGInvalidArgs);
    // Quoted values need the connection's escaping.
    good[std::string(S::DATABASE_NAME)] = "db";
    // get_tables has a quoted DATABASE_NAME slot, so it is refused without an escaper;
    // get_database_name uses only bare id slots and fills without one.
    EXPECT_THROW(sql_dict.fill("get_tables", good, nullptr), VXDIAGInvalidArgs);
    EXPECT_NO_THROW(sql_dict.fill("get_database_name", good, nullptr));
}

TEST(MetaSqlMeta, BindLeavesQuotedValuesToTheConnector) {
    // The value holds a quote and a backslash that must reach params untouched, since escaping is
    // left to the connector.
    Values v = {{std::string(S::TRACE_ID), "Y1'x\\"},
                {std::string(S::SQL_AUDIT_TABLE_NAME), std::string(S::AUDIT_VIEW)},
                {std::string(S::VX_VERSION_PARAMS_VALUE), std::string(S::PARAMS_VALUE)}};
    auto bound = sql_dict.bind("sql_audit_by_trace_id_limit1_mysql", v);
    ASSERT_TRUE(bound);
    // The quoted slot trace_id='##REPLACE_TRACE_ID##' becomes trace_id=%s, its surrounding quotes
    // dropped with the placeholder.
    EXPECT_NE(bound->sql.find("is_inner_sql=0 and trace_id=%s order by"), std::string::npos) << bound->sql;
    EXPECT_EQ(bound->params, std::vector<Value>{Value("Y1'x\\")});
    // No part of the value is written into the text.
    EXPECT_EQ(bound->sql.find("Y1"), std::string::npos);

    // With markers, every "%" of the template is doubled for the connector;
    // without any, the text goes out unchanged.
    Values review = {{std::string(S::TENANT_NAME), "sys"},
                     {std::string(S::REQUEST_FROM_TIME), "0"},
                     {std::string(S::REQUEST_TO_TIME), "9"},
                     {std::string(S::ELAPSED_TIME), "100000"},
                     {std::string(S::LIMIT), "2000"}};
    auto r = sql_dict.bind("get_sql_audit_vx4_for_sql_review", review);
    ASSERT_TRUE(r);
    // TENANT_NAME is the one quoted slot here and gives the single param; the other four values
    // are written into the text.
    EXPECT_NE(r->sql.find("where tenant_name = %s\n"), std::string::npos);
    // Once the text has a %s marker, the literal 'show%' becomes 'show%%' so the connector's
    // formatting reads it as one percent sign.
    EXPECT_NE(r->sql.find("not like 'show%%'"), std::string::npos);
    EXPECT_EQ(r->params.size(), 1u);
    auto c = sql_dict.bind("get_colum_list", {{std::string(S::TENANT_ID), "1"}, {std::string(S::TABLE_ID), "2"}});
    ASSERT_TRUE(c);
    // get_colum_list has no quoted slot: no params, and its '%__substr%' pattern keeps single
    // percent signs.
    EXPECT_NE(c->sql.find("not like '%__substr%'"), std::string::npos);
    EXPECT_TRUE(c->params.empty());

    Values bad = v;
    // Bind still checks the slots it writes into the text: a table name followed by a condition is
    // refused.
    bad[std::string(S::SQL_AUDIT_TABLE_NAME)] = "gv$sql_audit where 1=1 --";
    EXPECT_THROW(sql_dict.bind("sql_audit_by_trace_id_limit1_mysql", bad), VXDIAGInvalidArgs);
    // bind_text works on raw text; here a TRACE_ID placeholder written without surrounding quotes
    // is refused even though v supplies a value for it.
    EXPECT_THROW(S::bind_text("select ##REPLACE_TRACE_ID##", v), VXDIAGInvalidArgs);
}

TEST(MetaSqlMeta, MajorVersion) {
    EXPECT_EQ(S::major_version("4.2.1.0"), 4);
    EXPECT_EQ(S::major_version("3.1.4"), 3);
    EXPECT_EQ(S::major_version("10"), 10);
    EXPECT_EQ(S::major_version(""), 0);
    EXPECT_EQ(S::major_version("v4.2"), 0);
}

}  // namespace
}  // namespace vxdiag::meta_sql_meta_test
