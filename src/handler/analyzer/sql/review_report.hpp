#pragma once
// What the two SQL review commands (`analyze sql_review` over files and
// `analyze sql` over the audit view) share: their option checks, the
// connection set-up lines, the report pieces (HTML rows of a statement's
// findings, the JSON violation records and counts) and the closing summary.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"
#include "common/vx_connector.hpp"
#include "handler/analyzer/sql/rule_manager.hpp"
#include "handler/analyzer/sql/rules/result.hpp"

namespace vxdiag::sql {

class ReviewReport {
public:
    // ---- options ----

    // `options` for the verbose "options:[...]" line: values of keys naming a
    // secret and of `--config` items whose key names one are masked.
    static Value masked_options(const Value& options);
    // --level, trimmed and lower-cased; nullopt when it is no level word.
    static std::optional<std::string> level_option(const Value& value);
    // --output, trimmed and lower-cased; nullopt unless "html" or "json".
    static std::optional<std::string> output_option(const Value& value);
    // --port: absent, empty, or a whole number.
    static bool port_option_ok(const Value& value);
    // The absolute --store_dir, created (after the warning "args --store_dir
    // [...] incorrect: No such directory, Now create it") when missing.
    static std::string prepare_store_dir(const Value& value, const IOPtr& stdio);

    // ---- set-up ----

    // The inner- and cluster-configuration progress lines and the connection
    // to the cluster's sys tenant (time-out 100). A connection that cannot be
    // opened leaves the connector's own error line.
    static std::unique_ptr<VXConnector> open_sys_tenant(const std::shared_ptr<HandlerContext>& context);

    // ---- report pieces ----

    // The table rows of one statement: with results, one row per result,
    // the first starting with `lead_cells` (already HTML) spanning all the
    // rows, later rows of class "merge"; without results one row of the lead
    // cells and one cell over the four result columns, in italics when
    // `italic`, that tells a statement that was not reviewed ("Not reviewed:
    // the statement could not be parsed: <why>", class "not_reviewed") from a
    // reviewed one without findings at its level or above. `keep_line_breaks`
    // shows the line breaks of the lead cells and of the descriptions.
    static std::string result_rows_html(const std::vector<std::string>& lead_cells, const StatementReview& review,
                                        bool italic, bool keep_line_breaks = false);
    static std::string not_reviewed_text(const StatementReview& review);
    static std::string no_findings_text(const std::string& level);
    // {"rule", "severity", "message", "suggestion"} of one result.
    static Value violation(const Result& result);
    // "reviewed" and, for a statement that was not, "parseError" of a JSON entry.
    static void add_review_state(Value& entry, const StatementReview& review);
    // Adds `results` to {"total", "critical", "warn", "notice", "ok"}.
    static void count_violations(Value& counts, const std::vector<Result>& results);
    static Value empty_counts();
    // {"total", "reviewed", "notReviewed"} statements; `count_statement` adds one.
    static Value empty_statement_counts();
    static void count_statement(Value& counts, const StatementReview& review);
    // The warning that `not_reviewed` of `total` statements could not be
    // parsed; nothing when every statement was reviewed.
    static void warn_not_reviewed(const IOPtr& stdio, size_t not_reviewed, size_t total);

    // A line break, the title, a grid table ("Status", "Result Details",
    // "Time") with one row: `status`, the run directory and the elapsed
    // seconds, then an empty line.
    static void print_summary(const IOPtr& stdio, const std::string& title, const std::string& run_dir, double seconds,
                              const std::string& status = "Completed");

    // ['a', 'b']
    static std::string list_text(const std::vector<std::string>& items);
};

}  // namespace vxdiag::sql
