// `analyze sql` pieces without a database: the --user forms, the slowest
// execution per statement, and the two report bodies (the page checked with
// xmllint, the JSON document parsed back).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/io/io.hpp"
#include "common/tool/shell_quote.hpp"
#include "handler/analyzer/analyze_sql_handler.hpp"
#include "handler/analyzer/sql/rule_manager.hpp"
#include "temp_dir.hpp"

namespace analyze_sql_test {

using namespace vxdiag;
using Record = AnalyzeSQLHandler::Record;

namespace {

// A record for keep_slowest: tenant, sql id, trace and elapsed time, with a fixed dbId; texts
// holds the value_text of every value.
Record record(const std::string& tenant_id, const std::string& sql_id, Value elapsed, const std::string& trace) {
    Record r;
    r.values = Value{{"tenantId", tenant_id}, {"dbId", 500}, {"sqlId", sql_id}, {"traceId", trace},
                     {"elapsedTime", std::move(elapsed)}};
    for (const auto& [k, v] : r.values.items()) r.texts[k] = value_text(v);
    return r;
}

// A record of `statement` reviewed at `level`, with a decimal sum of 12.
Record reviewed(const std::string& statement, const std::string& level, const std::string& trace) {
    Record r;
    r.values = Value{{"svrIp", "127.0.0.1"}, {"tenantId", 1004}, {"querySql", statement}, {"traceId", trace},
                     {"returnRows", 12.0}, {"requestTime", nullptr}, {"planCachePlanExplain", "+--+\n| p |\n+--+"}};
    // texts holds the display form of each value: 12.0 shows as "12", and a null shows as an empty
    // string.
    r.texts = Value{{"svrIp", "127.0.0.1"}, {"tenantId", "1004"}, {"querySql", statement}, {"traceId", trace},
                    {"returnRows", "12"}, {"requestTime", ""}, {"planCachePlanExplain", "+--+\n| p |\n+--+"}};
    // The review is done at construction, at the given level, with an empty IO pointer.
    r.review = sql::SQLReviewRuleManager().manager.review_sql_statement(statement, IOPtr(), level);
    return r;
}

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    // xmllint ends its output with a newline, which is dropped so results compare as plain
    // strings.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(AnalyzeSql, UserFormsNameTheTenant) {
    struct Case {
        const char* user;
        std::optional<std::string> tenant;
    } cases[] = {{"app@mytenant", "mytenant"}, {"app@mytenant#c1", "mytenant"}, {"c1:mytenant:app", "mytenant"},
                 {"c1:mytenant:app:x", "mytenant"}, {"app", std::nullopt}, {"a@b@c", std::nullopt},
                 {"app@", std::nullopt}, {"app@#c1", std::nullopt}, {"c1:app", std::nullopt},
                 {"c1::app", std::nullopt}};
    // tenant_of_user accepts user@tenant, user@tenant#cluster and cluster:tenant:user with any
    // later fields; an empty tenant, two @ signs or only two colon fields yield no tenant.
    for (const auto& c : cases) EXPECT_EQ(AnalyzeSQLHandler::tenant_of_user(c.user), c.tenant) << c.user;
}

TEST(AnalyzeSql, SlowestExecutionPerStatement) {
    std::vector<Record> in;
    in.push_back(record("1004", "S1", 5, "t-a"));
    in.push_back(record("1004", "S2", 7, "t-b"));
    in.push_back(record("1004", "S1", 9, "t-c"));   // strictly slower: replaces t-a in its place
    in.push_back(record("1004", "S2", 7, "t-d"));   // as slow: t-b stays
    in.push_back(record("1005", "S1", 1, "t-e"));   // another tenant: a statement of its own
    in.push_back(record("1004", "S1", 8.5, "t-f"));  // decimal, slower than 5 but not than 9
    std::string missing;
    // Records are grouped per tenant and sql id, in order of first appearance. A strictly slower
    // record takes its group's place, so S1 goes 5 → 9 and stays there past 8.5, while S2 keeps
    // the first 7.
    auto kept = AnalyzeSQLHandler::keep_slowest(std::move(in), &missing);
    EXPECT_TRUE(missing.empty());
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].values["traceId"], "t-c");
    EXPECT_EQ(kept[1].values["traceId"], "t-b");
    EXPECT_EQ(kept[2].values["traceId"], "t-e");

    std::vector<Record> lacking{record("1004", "S1", 5, "t-a"), record("1004", "S2", 5, "t-b")};
    lacking[1].values.erase("dbId");
    // A record without dbId makes the whole call return nothing, with missing set to the absent
    // key.
    kept = AnalyzeSQLHandler::keep_slowest(std::move(lacking), &missing);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(missing, "dbId");
}

TEST(AnalyzeSql, PageSectionsRowsAndEscaping) {
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_FAIL() << "xmllint not installed";
    // Three tenants: the first has a name that needs escaping and three kinds of record, the
    // second has no records, and the third is reviewed at critical.
    AnalyzeSQLHandler::TenantRecords tenants = {
        {"a<b", {reviewed("select * from t1 where c1 + 1 = 2", "notice", "T-1"),
                 reviewed("select '<script>alert(1)</script>' from t1 where id = 1", "notice", "T-2"),
                 reviewed("select from where", "notice", "T-3")}},
        {"empty", {}},
        {"crit", {reviewed("select * from t1 where c1 = 1", "critical", "T-4")}},
    };
    Value options = {{"password", "******"}, {"level", "notice"}};
    Value cluster = {{"code", 200}, {"report_directory", "/r"}, {"store_dir", "/r"}};
    // html_page takes the tenants, the options as they are shown, and the cluster result that
    // fills the second section.
    std::string html = AnalyzeSQLHandler::html_page(tenants, options, cluster);
    testing_util::TempDir dir;
    std::string file = dir.write("result.html", html);
    auto xpath = [&](const std::string& expr) {
        return sh("xmllint --html --xpath " + shell_quote(expr) + " " + shell_quote(file) + " 2>/dev/null");
    };

    // Command, cluster, then one section per tenant with records.
    EXPECT_EQ(xpath("count(//div[@id='collapsibleSection'])"), "4");
    EXPECT_EQ(xpath("string(//div[@id='collapsibleSection'][3]/h3)"), "Tenant[a<b] SQL Diagnostic Result");
    EXPECT_EQ(xpath("string(//div[@id='collapsibleSection'][4]/h3)"), "Tenant[crit] SQL Diagnostic Result");
    // A tenant with no records gets no section, so four sections remain.
    EXPECT_EQ(html.find("Tenant[empty]"), std::string::npos);
    EXPECT_NE(html.find("Tenant[a&lt;b]"), std::string::npos);
    EXPECT_EQ(xpath("string(//div[@id='collapsibleSection'][1]//p[1])"), "Command: \"vxdiag analyze sql\"");
    EXPECT_EQ(xpath("string(//div[@id='collapsibleSection'][1]//p[2])"),
              "Options: {\"password\": \"******\", \"level\": \"notice\"}");
    EXPECT_NE(xpath("string(//div[@id='collapsibleSection'][2]//pre)").find("\n  \"code\": 200,"), std::string::npos);

    // Header: the 51 keys and the four result columns.
    EXPECT_EQ(xpath("count(//div[@id='collapsibleSection'][3]//tr[1]/th)"), "55");
    EXPECT_EQ(xpath("string(//div[@id='collapsibleSection'][3]//tr[1]/th[51])"), "planCachePlanExplain");
    // First record: as many rows as findings, the first with 51 spanning cells, the later
    // ones of class merge.
    const std::string t1 = "//div[@id='collapsibleSection'][3]//table";
    int findings = static_cast<int>(tenants[0].second[0].review.results.size());
    ASSERT_GE(findings, 2);
    // The first record's 51 key cells span all its finding rows.
    EXPECT_EQ(xpath("count(" + t1 + "/tr[2]/td[@rowspan='" + std::to_string(findings) + "'])"), "51");
    EXPECT_EQ(xpath("count(" + t1 + "/tr[@class='merge'])"), std::to_string(findings - 1));
    // The cells follow the fixed key order, not the record's own keys: querySql is column 9,
    // requestTime 13 and returnRows 14.
    EXPECT_EQ(xpath("string(" + t1 + "/tr[2]/td[9])"), "select * from t1 where c1 + 1 = 2");
    EXPECT_EQ(xpath("string(" + t1 + "/tr[2]/td[13])"), "");  // NULL request time
    EXPECT_EQ(xpath("string(" + t1 + "/tr[2]/td[14])"), "12");
    // The count of cells of each level class must match the count of findings at that level over
    // the tenant's records.
    for (const char* level : {"warn", "notice"}) {
        size_t n = 0;
        for (const auto& r : tenants[0].second)
            for (const auto& f : r.review.results) n += f.level.string() == level;
        EXPECT_GE(n, 1u);
        EXPECT_EQ(xpath("count(" + t1 + "//td[@class='" + level + "'])"), std::to_string(n)) << level;
    }
    // The statement with a script is text in its cell, never markup.
    EXPECT_EQ(xpath("count(//script)"), "1");
    EXPECT_NE(xpath("string(" + t1 + "//td[text()[contains(., 'alert(1)')]])").find("<script>alert(1)</script>"),
              std::string::npos);
    // The statement without findings and the unparsable one: one row each, one cell over
    // the four result columns, which tells the two apart.
    ASSERT_TRUE(tenants[0].second[1].review.reviewed);
    ASSERT_TRUE(tenants[0].second[1].review.results.empty());
    ASSERT_FALSE(tenants[0].second[2].review.reviewed);
    EXPECT_EQ(xpath("count(" + t1 + "//td[@colspan='4'])"), "2");
    EXPECT_EQ(xpath("string(" + t1 + "/tr[td[text()='select from where']]/td[@colspan='4'])"),
              "Not reviewed: the statement could not be parsed: expected an expression but found 'from' at line 1, "
              "column 8");
    EXPECT_EQ(xpath("count(" + t1 + "//td[@class='not_reviewed'])"), "1");
    // The table has one header row, one row per finding of the first record, and one row each for
    // the clean and the unparsable statement.
    EXPECT_EQ(xpath("count(" + t1 + "/tr)"), std::to_string(1 + findings + 2));
    // At level critical a statement with only warn findings shows the spanning row.
    EXPECT_EQ(xpath("string(//div[@id='collapsibleSection'][4]//td[@colspan='4'])"),
              "Reviewed: no findings at level critical or above");
}

TEST(AnalyzeSql, JsonDocumentOrderAndCounts) {
    AnalyzeSQLHandler::TenantRecords tenants = {
        {"t1", {reviewed("select * from t1 where c1 + 1 = 2", "notice", "T-1"), reviewed("delete from t2", "notice", "T-2"),
                reviewed("set names utf8", "notice", "T-3")}},
        {"empty", {}},
    };
    Value cluster = {{"code", 200}, {"report_directory", "/r"}, {"store_dir", "/r"}};
    std::string text =
        AnalyzeSQLHandler::json_document(tenants, "/work/dir", "2026-01-05 09:00:00", "2026-01-05 11:00:00", "notice", cluster);
    Value doc = Value::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"runDir", "command", "options", "clusterInfo", "violationCounts",
                                              "statementCounts", "tenants"}));
    EXPECT_EQ(doc["command"], "vxdiag analyze sql");
    // options holds only from, to and level.
    EXPECT_EQ(doc["options"], (Value{{"from", "2026-01-05 09:00:00"}, {"to", "2026-01-05 11:00:00"}, {"level", "notice"}}));
    // The raw values keep their types: 12.0 stays a decimal and the null request time stays null;
    // the document is indented by two spaces.
    EXPECT_NE(text.find("\"returnRows\": 12.0,"), std::string::npos);
    EXPECT_NE(text.find("\"requestTime\": null,"), std::string::npos);
    EXPECT_NE(text.find("\n  \"runDir\": \"/work/dir\","), std::string::npos);

    const Value& entry = doc["tenants"][0]["diagnosticEntries"][0];
    keys.clear();
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    // Audit keys in query order, the plan, then the findings.
    EXPECT_EQ(keys, (std::vector<std::string>{"svrIp", "tenantId", "querySql", "traceId", "returnRows", "requestTime",
                                              "planCachePlanExplain", "reviewed", "violations"}));
    EXPECT_EQ(entry["reviewed"], true);
    EXPECT_EQ(entry["violations"][0].size(), 4u);
    EXPECT_TRUE(entry["violations"][0].contains("severity"));
    // The statement that does not parse says so and why, apart from a clean one.
    const Value& unread = doc["tenants"][0]["diagnosticEntries"][2];
    EXPECT_EQ(unread["reviewed"], false);
    EXPECT_NE(unread["parseError"].get<std::string>().find("unsupported statement 'SET'"), std::string::npos);
    // An unparsable statement still has a violations key, holding an empty array.
    EXPECT_EQ(unread["violations"], Value::array());
    EXPECT_EQ(doc["statementCounts"], (Value{{"total", 3}, {"reviewed", 2}, {"notReviewed", 1}}));
    // Unlike the page, the JSON keeps a tenant without records, with empty entries.
    EXPECT_EQ(doc["tenants"][1], (Value{{"tenant", "empty"}, {"diagnosticEntries", Value::array()}}));

    // The expected counts are recomputed from the review results; ok is whatever is not critical,
    // warn or notice.
    size_t total = 0, critical = 0, warn = 0, notice = 0;
    for (const auto& [name, records] : tenants)
        for (const auto& r : records)
            for (const auto& f : r.review.results) {
                ++total;
                critical += f.level.string() == "critical";
                warn += f.level.string() == "warn";
                notice += f.level.string() == "notice";
            }
    ASSERT_GE(critical, 1u);
    EXPECT_EQ(doc["violationCounts"], (Value{{"total", total}, {"critical", critical}, {"warn", warn},
                                             {"notice", notice}, {"ok", total - critical - warn - notice}}));
}

}  // namespace analyze_sql_test
