#pragma once
// `analyze sql_review`: reviews the SQL statements of local files (or of
// every file below directories) with the review rules and writes one HTML or
// JSON report into a new run directory "vxdiag_sql_review_<time>".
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

class AnalyzeSQLReviewHandler {
public:
    explicit AnalyzeSQLReviewHandler(std::shared_ptr<HandlerContext> context);

    VxdiagResult handle();

    // One file's statements in order of first occurrence, each with its
    // last review (whether it was read at all, and its findings).
    using Statements = std::vector<std::pair<std::string, sql::StatementReview>>;
    using FileResults = std::vector<std::pair<std::string, Statements>>;

    static std::string html_page(const FileResults& results);
    // `run_dir` is the process's working directory.
    static std::string json_document(const FileResults& results, const std::string& run_dir);

    // The statements of one file's text: split (DELIMITER lines honoured),
    // with comment-only chunks dropped. `problem` tells of an unterminated
    // quote or comment; the rest of the text from its statement on is then
    // the last statement.
    static std::vector<std::string> statements_of(const std::string& text, std::optional<std::string>* problem);

private:
    bool init_option();
    void init_connections();
    std::vector<std::string> collect_files() const;
    FileResults review(const std::vector<std::string>& files) const;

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
