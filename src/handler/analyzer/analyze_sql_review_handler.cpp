#include "handler/analyzer/analyze_sql_review_handler.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/json_report.hpp"
#include "common/signals.hpp"
#include "common/tool/directory_util.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/sql_statement_splitter.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "handler/analyzer/sql/review_report.hpp"
#include "handler/analyzer/sql/rule_manager.hpp"
#include "handler/meta/html_meta.hpp"

namespace vxdiag {

namespace fs = std::filesystem;
using sql::ReviewReport;

namespace {

constexpr const char* kCommand = "vxdiag analyze sql_review";

// A given option's text; nullopt when absent or empty.
std::optional<std::string> text_option(const Value& options, const char* name) {
    Value v = Util::get_option(options, name);
    if (v.is_null()) return std::nullopt;
    std::string text = value_text(v);
    if (text.empty()) return std::nullopt;
    return text;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

AnalyzeSQLReviewHandler::AnalyzeSQLReviewHandler(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)), stdio_(get_stdio(context_->stdio)) {}

bool AnalyzeSQLReviewHandler::init_option() {
    const Value& options = context_->options;
    stdio_->print("init option start");
    if (options.is_object()) {
        stdio_->verbose("options:[" + json_dumps(ReviewReport::masked_options(options)) + "]");
    } else {
        stdio_->verbose("options:[unavailable]");
    }
    auto failed = [&](const std::string& message) {
        stdio_->error(message);
        stdio_->error("init option failed");
        return false;
    };

    Value files = Util::get_option(options, "files");
    if (files.is_array()) {
        for (const auto& f : files)
            if (!f.is_null()) file_options_.push_back(value_text(f));
    } else if (!files.is_null()) {
        file_options_.push_back(value_text(files));
    }
    if (file_options_.empty()) return failed("option --files not found, please provide");

    user_ = text_option(options, "user");
    password_ = text_option(options, "password").value_or("");
    if (auto host = text_option(options, "host")) host_ = std::string(StringUtils::trim(*host));
    Value port = Util::get_option(options, "port");
    if (!ReviewReport::port_option_ok(port)) return failed("Invalid --port: must be an integer from 1 to 65535");
    if (auto p = text_option(options, "port"); p && !StringUtils::trim(*p).empty())
        port_ = std::string(StringUtils::trim(*p));
    tenant_name_ = text_option(options, "tenant_name");
    auto level = ReviewReport::level_option(Util::get_option(options, "level", "notice"));
    if (!level) return failed("Invalid --level: use one of critical, warn, notice, ok");
    level_ = *level;
    parent_dir_ = ReviewReport::prepare_store_dir(Util::get_option(options, "store_dir", "."), stdio_);
    auto output = ReviewReport::output_option(Util::get_option(options, "output", "html"));
    if (!output) return failed("Invalid --output: use html or json");
    output_ = *output;

    if ((host_ || port_) && !user_) stdio_->warn("--host/--port only take effect with --user.");
    stdio_->print("init option complete");
    return true;
}

void AnalyzeSQLReviewHandler::init_connections() {
    sys_connector_ = ReviewReport::open_sys_tenant(context_);
    const Value& cluster = context_->cluster_config;
    const Value* db_host = find_path(cluster, {"db_host"});
    const Value* db_port = find_path(cluster, {"db_port"});
    const Value* sys_user = find_path(cluster, {"tenant_sys", "user"});
    std::string host = host_ ? *host_ : db_host ? value_text(*db_host) : "";
    Value port = port_ ? Value(*port_) : db_port ? *db_port : Value();
    if (user_) {
        stdio_->verbose("init db connector start");
        tenant_connector_ = std::make_unique<VXConnector>(context_, host, port, *user_, password_, std::nullopt, 100);
        stdio_->print(fmt::format("DB connection: using --user (business tenant) at {}:{}, user={}. (password not logged)",
                                  host, value_text(port), *user_));
        stdio_->verbose("init db connector complete");
    } else {
        stdio_->print(fmt::format(
            "DB connection: no --user; defaulting to sys tenant from vxcluster (host={}, port={}, user={}; config "
            "password redacted).",
            db_host ? value_text(*db_host) : "", db_port ? value_text(*db_port) : "",
            sys_user ? value_text(*sys_user) : ""));
    }
}

std::vector<std::string> AnalyzeSQLReviewHandler::collect_files() const {
    std::vector<std::string> files;
    for (const auto& path : file_options_) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) {
            files.push_back(path);
        } else if (fs::is_directory(path, ec)) {
            // Pipes and sockets below the directory are left out: reading one would wait forever.
            for (auto& f : FileUtil::find_all_file(path, stdio_))
                if (fs::is_regular_file(f, ec)) files.push_back(std::move(f));
        }
    }
    return files;
}

std::vector<std::string> AnalyzeSQLReviewHandler::statements_of(const std::string& text,
                                                                std::optional<std::string>* problem) {
    auto split = SQLStatementSplitter::split(text);
    if (problem) *problem = split.problem;
    std::vector<std::string> statements;
    for (auto& chunk : split.statements) {
        std::string_view t = StringUtils::trim(chunk);
        if (t.empty() || starts_with(t, "--") || (starts_with(t, "/*") && ends_with(t, "*/"))) continue;
        statements.push_back(std::move(chunk));
    }
    return statements;
}

AnalyzeSQLReviewHandler::FileResults AnalyzeSQLReviewHandler::review(const std::vector<std::string>& files) const {
    // Every file is read and split first, so the progress bar knows the total.
    std::vector<std::vector<std::string>> per_file;
    size_t total = 0;
    for (const auto& path : files) {
        std::string text = utf8_replace_invalid(FileUtil::read_file(path));
        std::optional<std::string> problem;
        per_file.push_back(statements_of(text, &problem));
        total += per_file.back().size();
        if (problem)
            stdio_->warn(fmt::format("{}: {}; the rest of the file is taken as one statement, which cannot be parsed "
                                     "and is reported as not reviewed",
                                     path, *problem));
    }

    FileResults results;
    std::unordered_map<std::string, size_t> file_index;
    // No bar in silent mode: standard output then carries the result document only.
    bool bar = total > 0 && !stdio_->silent() &&
               stdio_->start_progressbar("review sql statements", static_cast<int64_t>(total), "simple_progress");
    size_t done = 0;
    try {
        for (size_t f = 0; f < files.size(); ++f) {
            Statements statements;
            std::unordered_map<std::string, size_t> statement_index;
            for (auto& sql_text : per_file[f]) {
                check_interrupt();
                auto found = sql::SQLReviewRuleManager().manager.review_sql_statement(sql_text, stdio_, level_);
                // A statement seen before keeps its first place and takes the latest findings.
                auto [it, fresh] = statement_index.emplace(sql_text, statements.size());
                if (fresh) {
                    statements.emplace_back(std::move(sql_text), std::move(found));
                } else {
                    statements[it->second].second = std::move(found);
                }
                ++done;
                if (bar && (done % 64 == 0 || done == total)) stdio_->update_progressbar(static_cast<int64_t>(done));
            }
            auto [it, fresh] = file_index.emplace(files[f], results.size());
            if (fresh) {
                results.emplace_back(files[f], std::move(statements));
            } else {
                results[it->second].second = std::move(statements);
            }
        }
    } catch (...) {
        if (bar) stdio_->interrupt_progressbar();
        throw;
    }
    if (bar) stdio_->finish_progressbar();
    return results;
}

std::string AnalyzeSQLReviewHandler::html_page(const FileResults& results) {
    const auto esc = [](const std::string& s) { return GlobalHtmlMeta::escape(s); };
    std::string html = html_dict.get_value("sql_review_html_head_template").value_or("");
    for (const auto& [file, statements] : results) {
        html += "<p>Command: " + esc(kCommand) + "</p>\n<p>Files: " + esc(file) + "</p>\n";
        html += "<h2>Diagnostic results</h2>\n<table>\n";
        html += "<tr><th>SQL text</th><th>Rule</th><th>Description</th><th>Level</th><th>Suggestion</th></tr>\n";
        for (const auto& [text, review] : statements)
            html += ReviewReport::result_rows_html({esc(text)}, review, true, true);
        html += "</table>\n";
    }
    html += html_dict.get_value("html_footer_temple").value_or("");
    return html;
}

std::string AnalyzeSQLReviewHandler::json_document(const FileResults& results, const std::string& run_dir) {
    Value doc = Value::object();
    doc["runDir"] = run_dir;
    doc["command"] = kCommand;
    Value files = Value::array();
    for (const auto& entry : results) files.push_back(entry.first);
    doc["options"] = Value{{"files", std::move(files)}};
    Value counts = ReviewReport::empty_counts();
    Value statement_counts = ReviewReport::empty_statement_counts();
    Value reports = Value::array();
    for (const auto& [file, statements] : results) {
        Value entries = Value::array();
        for (const auto& [text, review] : statements) {
            ReviewReport::count_violations(counts, review.results);
            ReviewReport::count_statement(statement_counts, review);
            Value entry{{"sqlText", text}};
            ReviewReport::add_review_state(entry, review);
            Value violations = Value::array();
            for (const auto& r : review.results) violations.push_back(ReviewReport::violation(r));
            entry["violations"] = std::move(violations);
            entries.push_back(std::move(entry));
        }
        reports.push_back(Value{{"file", file}, {"diagnosticEntries", std::move(entries)}});
    }
    doc["violationCounts"] = std::move(counts);
    doc["statementCounts"] = std::move(statement_counts);
    doc["reports"] = std::move(reports);
    return json_report_dumps(doc, 2);
}

VxdiagResult AnalyzeSQLReviewHandler::handle() {
    const auto started = std::chrono::steady_clock::now();
    if (!init_option()) return VxdiagResult::input_error("init option failed");
    init_connections();

    std::string stamp = TimeUtils::timestamp_to_filename_time(TimeUtils::get_current_us_timestamp());
    std::string run_dir = (fs::path(parent_dir_) / ("vxdiag_sql_review_" + stamp)).string();
    if (!DirectoryUtil::mkdir(run_dir, 0755, stdio_) || !fs::is_directory(run_dir))
        throw VXDIAGException("failed to create directory " + run_dir);
    std::string result_file = (fs::path(run_dir) / ("result." + output_)).string();
    stdio_->print(fmt::format("use {} as result store path.", run_dir));

    std::vector<std::string> files = collect_files();
    stdio_->print("files to be processed: " + ReviewReport::list_text(files));
    if (files.empty()) {
        stdio_->error("failed to find SQL files from the --files option provided");
        return VxdiagResult::input_error("failed to load sql files from --files");
    }

    FileResults results = review(files);
    size_t total = 0, not_reviewed = 0;
    for (const auto& entry : results)
        for (const auto& statement : entry.second) {
            ++total;
            if (!statement.second.reviewed) ++not_reviewed;
        }
    ReviewReport::warn_not_reviewed(stdio_, not_reviewed, total);
    std::error_code ec;
    std::string content = output_ == "json" ? json_document(results, fs::current_path(ec).string())
                                            : html_page(results);
    FileUtil::write_file_atomic(result_file, content, 0644);

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ReviewReport::print_summary(stdio_, "Analyze SQL Review Summary:", run_dir, seconds);
    return VxdiagResult::success(Value{{"store_dir", run_dir},
                                       {"result_file", fs::absolute(result_file, ec).string()},
                                       {"statements", total},
                                       {"not_reviewed", not_reviewed}});
}

}  // namespace vxdiag
