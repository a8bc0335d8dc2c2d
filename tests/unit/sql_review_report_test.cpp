// The report pieces and option checks both SQL review commands share.
#include <gtest/gtest.h>

#include "handler/analyzer/analyze_sql_review_handler.hpp"
#include "handler/analyzer/sql/review_report.hpp"

namespace sql_review_report_test {

using namespace vxdiag;
using namespace vxdiag::sql;

namespace {

// A parsed statement's review with the given findings; the level, "notice" unless given, is the
// threshold the no-findings row names.
StatementReview reviewed(std::vector<Result> results, std::string level = "notice") {
    StatementReview r;
    r.reviewed = true;
    r.level = std::move(level);
    r.results = std::move(results);
    return r;
}

}  // namespace

TEST(SqlReviewReport, RowsSpanTheLeadCellsAndMarkLaterRows) {
    Result warn("select_all_rule", Level::WARN, "use <columns>", "select *");
    Result crit("where_rule", Level::CRITICAL, "add \"where\"", "a\nb");
    // Lead cells are written as given, so callers pass them already escaped; with two findings
    // each spans both rows, and the second row, class "merge", holds only rule, description, level
    // and the escaped suggestion.
    EXPECT_EQ(ReviewReport::result_rows_html({"x", "&lt;y&gt;"}, reviewed({warn, crit}), false),
              "<tr><td rowspan=\"2\">x</td><td rowspan=\"2\">&lt;y&gt;</td><td>select_all_rule</td><td>select *</td>"
              "<td class=\"warn\">warn</td><td>use &lt;columns&gt;</td></tr>\n"
              "<tr class=\"merge\"><td>where_rule</td><td>a\nb</td><td class=\"critical\">critical</td>"
              "<td>add &quot;where&quot;</td></tr>\n");
    // The last argument wraps the lead cells and the description in a pre-wrap style so their
    // white space shows; one finding needs no rowspan.
    EXPECT_EQ(ReviewReport::result_rows_html({"x"}, reviewed({warn}), true, true),
              "<tr><td style=\"white-space: pre-wrap\">x</td><td>select_all_rule</td>"
              "<td style=\"white-space: pre-wrap\">select *</td><td class=\"warn\">warn</td>"
              "<td>use &lt;columns&gt;</td></tr>\n");
    // A reviewed statement without findings and one that was not read are told apart.
    EXPECT_EQ(ReviewReport::result_rows_html({"x"}, reviewed({}, "warn"), true),
              "<tr><td>x</td><td colspan=\"4\"><i>Reviewed: no findings at level warn or above</i></td></tr>\n");
    // A default review counts as not read; its parse error fills one cell across the four finding
    // columns, with quotes and angle brackets escaped.
    StatementReview unread;
    unread.parse_error = "unexpected '<' at line 1, column 3";
    EXPECT_EQ(ReviewReport::result_rows_html({"x", "y"}, unread, false),
              "<tr><td>x</td><td>y</td><td colspan=\"4\" class=\"not_reviewed\">Not reviewed: the statement could "
              "not be parsed: unexpected &#39;&lt;&#39; at line 1, column 3</td></tr>\n");
    Value entry = Value::object();
    // An unread statement's JSON entry gets reviewed false and the error under parseError.
    ReviewReport::add_review_state(entry, unread);
    EXPECT_EQ(json_dumps(entry), R"({"reviewed": false, "parseError": "unexpected '<' at line 1, column 3"})");
    Value counts = ReviewReport::empty_statement_counts();
    // Each statement adds one to total and one to reviewed or notReviewed, findings or not: three
    // statements give 2 reviewed and 1 not.
    ReviewReport::count_statement(counts, unread);
    ReviewReport::count_statement(counts, reviewed({}));
    ReviewReport::count_statement(counts, reviewed({warn}));
    EXPECT_EQ(json_dumps(counts), R"({"total": 3, "reviewed": 2, "notReviewed": 1})");
}

TEST(SqlReviewReport, ViolationsAndCounts) {
    Value counts = ReviewReport::empty_counts();
    // Every result counts, OK ones included, in total and under its own level, and calls add up: 3
    // plus 1 gives total 4.
    ReviewReport::count_violations(counts, {Result("a", Level::WARN, "s", "d"), Result("b", Level::OK, "s", "d"),
                                            Result("c", Level::CRITICAL, "s", "d")});
    ReviewReport::count_violations(counts, {Result("d", Level::NOTICE, "s", "d")});
    EXPECT_EQ(json_dumps(counts), R"({"total": 4, "critical": 1, "warn": 1, "notice": 1, "ok": 1})");
    // The description is written under "message".
    EXPECT_EQ(json_dumps(ReviewReport::violation(Result("r", Level::NOTICE, "sug", "desc"))),
              R"({"rule": "r", "severity": "notice", "message": "desc", "suggestion": "sug"})");
}

TEST(SqlReviewReport, OptionChecks) {
    // A level word is trimmed and lowercased, then must be one of the level names; "warning" and
    // the empty text give no value.
    EXPECT_EQ(ReviewReport::level_option(" Warn "), "warn");
    EXPECT_EQ(ReviewReport::level_option("OK"), "ok");
    EXPECT_FALSE(ReviewReport::level_option("warning"));
    EXPECT_FALSE(ReviewReport::level_option(""));
    EXPECT_EQ(ReviewReport::output_option("JSON "), "json");
    EXPECT_FALSE(ReviewReport::output_option("xml"));
    // No value, an empty text, a number text with spaces around it and a plain integer all pass.
    for (const Value& ok : {Value(), Value(""), Value(" 2881 "), Value(2881), Value("65535")})
        EXPECT_TRUE(ReviewReport::port_option_ok(ok)) << ok.dump();
    // Ports outside 1-65535 are refused as numbers and as texts.
    for (const Value& bad : {Value("abc"), Value("28 81"), Value("2881x"), Value(1.5), Value("-1"), Value("0"),
                             Value(65536), Value("4294970677")})
        EXPECT_FALSE(ReviewReport::port_option_ok(bad)) << bad.dump();
    // The password value becomes "***", and so does the value after "password=" in a config entry
    // such as tenant_sys.password=pw2; other entries keep their order.
    Value masked = ReviewReport::masked_options(
        Value{{"password", "pw1"}, {"user", "u"}, {"config", Value::array({"tenant_sys.password=pw2", "db_port=1"})}});
    EXPECT_EQ(json_dumps(masked),
              R"({"password": "***", "user": "u", "config": ["tenant_sys.password=***", "db_port=1"]})");
    // Names are single-quoted and comma-separated in brackets; an empty list gives [].
    EXPECT_EQ(ReviewReport::list_text({"a.sql", "b"}), "['a.sql', 'b']");
    EXPECT_EQ(ReviewReport::list_text({}), "[]");
}

// The JSON report made piece by piece as statements are reviewed is the
// document the whole-value writer makes of the same content, byte for byte:
// files without statements, statements without findings or not read, texts
// with quotes, line breaks and non-ASCII characters, from 0 to 3 files.
TEST(SqlReviewReport, StreamedJsonIsTheWholeDocument) {
    // A fixed seed makes every run draw the same 40 rounds; pick takes one 64-bit linear
    // congruential step and reduces the high bits modulo n.
    uint64_t seed = 11;
    auto pick = [&](size_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<size_t>((seed >> 33) % n);
    };
    // The texts carry a double quote, a backslash, non-ASCII bytes, a newline and a tab, which
    // both writing paths must escape alike.
    const std::vector<std::string> texts = {"select 1;", "delete from t where \"a\" = 'b\\c'", "select '\xC3\xA9\n\t';",
                                            "x", "update t set a = 1"};
    const std::vector<Result> findings = {Result("select_all_rule", Level::WARN, "use <c>", "select *"),
                                          Result("w", Level::CRITICAL, "add \"where\"", "a\nb"),
                                          Result("n", Level::NOTICE, "s", "d"), Result("o", Level::OK, "fine", "d")};
    for (int round = 0; round < 40; ++round) {
        std::string streamed;
        // The stream hands each finished piece to this callback, which gathers them in streamed.
        SqlReviewReportStream report("json", [&](std::string_view s) { streamed += s; });
        Value counts = ReviewReport::empty_counts(), statement_counts = ReviewReport::empty_statement_counts();
        Value reports = Value::array(), files = Value::array();
        std::vector<std::string> names;
        // Calls keep the order begin, then per file begin_file, statement for each statement and
        // end_file, and last end.
        report.begin();
        for (size_t f = 0, nf = pick(4); f < nf; ++f) {
            // Odd-numbered files get non-ASCII bytes in their names; names feeds json_head and
            // files the expected options.
            std::string name = "dir/f" + std::to_string(f) + (f % 2 ? "\xE6\x97\xA5.sql" : ".sql");
            names.push_back(name);
            files.push_back(name);
            report.begin_file(name);
            Value entries = Value::array();
            for (size_t k = 0, ns = pick(4); k < ns; ++k) {
                StatementReview review;
                // pick(4) != 0 holds three times in four, so about one statement in four is left
                // unread with a parse error.
                review.reviewed = pick(4) != 0;
                review.level = "notice";
                if (!review.reviewed) review.parse_error = "unexpected \"x\"";
                else
                    for (size_t r = 0, nr = pick(3); r < nr; ++r) review.results.push_back(findings[pick(findings.size())]);
                const std::string& text = texts[pick(texts.size())];
                report.statement(text, review);
                // The expected document is built alongside with the same helpers, so both sides
                // see identical counts and entries.
                ReviewReport::count_violations(counts, review.results);
                ReviewReport::count_statement(statement_counts, review);
                Value entry{{"sqlText", text}};
                ReviewReport::add_review_state(entry, review);
                Value violations = Value::array();
                for (const auto& r : review.results) violations.push_back(ReviewReport::violation(r));
                entry["violations"] = std::move(violations);
                entries.push_back(std::move(entry));
            }
            report.end_file();
            reports.push_back(Value{{"file", name}, {"diagnosticEntries", std::move(entries)}});
        }
        // json_head is called only after end, so it can carry the counts gathered while streaming
        // even though its text comes before the streamed reports.
        report.end();
        // Keys go in the order the whole-value writer prints them, with reports, the streamed
        // part, last.
        Value doc = Value::object();
        doc["runDir"] = "/work/\"dir\"";
        doc["command"] = "vxdiag analyze sql_review";
        doc["options"] = Value{{"files", files}};
        doc["violationCounts"] = counts;
        doc["statementCounts"] = statement_counts;
        doc["reports"] = reports;
        // ASSERT stops at the first round that differs and prints its number.
        ASSERT_EQ(report.json_head(names, "/work/\"dir\"") + streamed, json_dumps(doc, false, 2)) << round;
    }
}

}  // namespace sql_review_report_test
