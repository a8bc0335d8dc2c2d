#pragma once
// `analyze sql_review`: reviews the SQL statements of local files (or of
// every file below directories) with the review rules and writes one HTML or
// JSON report into a new run directory "vxdiag_sql_review_<time>". Statements
// are reviewed and written out one at a time: a run holds one file's text and
// a small record per statement of it, never the report.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "common/vx_connector.hpp"
#include "handler/analyzer/sql/rule_manager.hpp"

namespace vxdiag {

// The report of `analyze sql_review`, made as the statements are reviewed.
// The HTML page goes to the sink piece by piece. The JSON document's
// "reports" go to the sink as they are made (an array), and its head, which
// holds the counts and so comes last, is made by json_head(): the document
// is json_head() followed by what the sink got.
class SqlReviewReportStream {
public:
    using Sink = std::function<void(std::string_view)>;
    // `output` is "html" or "json".
    SqlReviewReportStream(std::string output, Sink sink);

    void begin();
    void begin_file(const std::string& path);
    // A statement met for the first time in its file, with its review.
    void statement(std::string_view text, const sql::StatementReview& review);
    void end_file();
    void end();

    // JSON: the document up to its "reports" ("runDir", "command",
    // "options" with the reviewed `files`, the counts), ending in
    // `"reports": `. `run_dir` is the process's working directory.
    std::string json_head(const std::vector<std::string>& files, const std::string& run_dir) const;

    size_t statements() const { return statements_; }
    size_t not_reviewed() const { return not_reviewed_; }

private:
    bool json_;
    Sink sink_;
    std::string piece_;
    Value violation_counts_;
    Value statement_counts_;
    size_t statements_ = 0, not_reviewed_ = 0;
    bool first_file_ = true, first_statement_ = true;
};

class AnalyzeSQLReviewHandler {
public:
    explicit AnalyzeSQLReviewHandler(std::shared_ptr<HandlerContext> context);

    VxdiagResult handle();

private:
    bool init_option();
    void init_connections();
    std::vector<std::string> collect_files() const;
    // Reviews `files` (each once) into `report`; returns the split problems
    // to tell once the progress bar is gone.
    std::vector<std::string> review(const std::vector<std::string>& files, class SqlReviewReportStream& report) const;

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    std::vector<std::string> file_options_;
    std::optional<std::string> user_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::string> port_;
    std::optional<std::string> tenant_name_;
    std::string level_ = "notice";
    std::string output_ = "html";
    std::string parent_dir_;
    std::unique_ptr<VXConnector> sys_connector_;
    std::unique_ptr<VXConnector> tenant_connector_;
};

}  // namespace vxdiag
