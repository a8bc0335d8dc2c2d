/*
 * Supports the SQL review report: it normalises and checks command-line options, resolves and
 * creates the output directory, opens a connector to the sys tenant from the cluster
 * configuration, and renders per-statement review results as HTML table rows, JSON violation
 * entries and tallies. Statement reviews flow through the row, state and counting helpers, which
 * distinguish statements that could not be parsed from reviewed ones with no findings. Counters
 * are plain JSON objects that must be created by the matching empty_* helper before they are
 * incremented.
 */
#include "handler/analyzer/sql/review_report.hpp"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>

#include "common/tool/checked_number.hpp"
#include "common/tool/directory_util.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "handler/meta/html_meta.hpp"

namespace vxdiag::sql {

namespace {

// Trims, then lowercases byte by byte, so " HTML " becomes "html". The unsigned char cast keeps
// bytes above 127 valid for std::tolower.
std::string trimmed_lower(const Value& value) {
    std::string text(StringUtils::trim(value_text(value)));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Masks secrets in the option map, then masks a "config" array as an argument list after turning
// each item into text.
Value ReviewReport::masked_options(const Value& options) {
    Value masked = StringUtils::mask_secret_map(options);
    if (masked.is_object() && masked.contains("config") && masked["config"].is_array()) {
        std::vector<std::string> items;
        for (const auto& item : masked["config"]) items.push_back(value_text(item));
        masked["config"] = StringUtils::mask_argv(items);
    }
    return masked;
}

// Only exact matches after normalising are accepted: " Warn " gives "warn", but "warning" gives
// nullopt.
std::optional<std::string> ReviewReport::level_option(const Value& value) {
    std::string level = trimmed_lower(value);
    for (const char* word : {"critical", "warn", "notice", "ok"})
        if (level == word) return level;
    return std::nullopt;
}

std::optional<std::string> ReviewReport::output_option(const Value& value) {
    std::string output = trimmed_lower(value);
    if (output == "html" || output == "json") return output;
    return std::nullopt;
}

// A null or blank value means the port was not given and counts as valid. Otherwise checked_port
// decides, and any std::exception it throws is reported as false.
bool ReviewReport::port_option_ok(const Value& value) {
    if (value.is_null()) return true;
    if (value.is_string() && StringUtils::trim(value.get<std::string>()).empty()) return true;
    try {
        checked_port(value, "--port");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A null value falls back to the current directory. The path is made absolute and normalised
// before the existence check, so the warning and mkdir use the resolved path.
std::string ReviewReport::prepare_store_dir(const Value& value, const IOPtr& stdio) {
    std::string dir = value.is_null() ? "." : value_text(value);
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(dir, ec).lexically_normal().string();
    // Strips a trailing slash, so "/data/out/" becomes "/data/out", but the root "/" is kept
    // because its size is 1.
    if (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    if (!std::filesystem::exists(absolute, ec)) {
        stdio->warn(fmt::format("args --store_dir [{}] incorrect: No such directory, Now create it", echoed(absolute)));
        DirectoryUtil::mkdir(absolute, 0755, stdio);
    }
    return absolute;
}

// Reads db_host, db_port and tenant_sys.user/password from the cluster config. A missing host or
// user becomes an empty string and a missing port a null Value.
std::unique_ptr<VXConnector> ReviewReport::open_sys_tenant(const std::shared_ptr<HandlerContext>& context) {
    const IOPtr& stdio = context->stdio;
    stdio->print("init inner config start");
    // The inner configuration was merged into the context when it was built.
    stdio->print("init inner config complete");
    stdio->print("init cluster config start");
    const Value& cluster = context->cluster_config;
    stdio->verbose("cluster config: " + json_dumps(echoed_texts(StringUtils::mask_passwords(cluster))));
    const Value* host = find_path(cluster, {"db_host"});
    const Value* port = find_path(cluster, {"db_port"});
    const Value* user = find_path(cluster, {"tenant_sys", "user"});
    const Value* password = find_path(cluster, {"tenant_sys", "password"});
    std::optional<std::string> pw;
    // A null or absent password stays nullopt, which is kept distinct from an empty password
    // string.
    if (password && !password->is_null()) pw = value_text(*password);
    auto connector = std::make_unique<VXConnector>(context, host ? value_text(*host) : "", port ? *port : Value(),
                                                   user ? value_text(*user) : "", pw, std::nullopt, 100);
    stdio->print("init cluster config complete");
    return connector;
}

std::string ReviewReport::not_reviewed_text(const StatementReview& review) {
    return "Not reviewed: the statement could not be parsed: " +
           (review.parse_error.empty() ? std::string("unknown reason") : review.parse_error);
}

std::string ReviewReport::no_findings_text(const std::string& level) {
    return "Reviewed: no findings at level " + level + " or above";
}

// Review text is HTML-escaped, while lead cells are inserted exactly as given. The four trailing
// columns hold class, description, level and suggestion.
std::string ReviewReport::result_rows_html(const std::vector<std::string>& lead_cells, const StatementReview& review,
                                           bool italic, bool keep_line_breaks) {
    const auto esc = [](const std::string& s) { return GlobalHtmlMeta::escape(s); };
    const std::string td = keep_line_breaks ? "<td style=\"white-space: pre-wrap\"" : "<td";
    const std::vector<Result>& results = review.results;
    std::string html;
    // A statement with no results still gets one row, whose single cell spanning four columns says
    // either "no findings" or why it was not parsed.
    if (results.empty()) {
        html += "<tr>";
        for (const auto& cell : lead_cells) html += td + ">" + cell + "</td>";
        std::string text = esc(review.reviewed ? no_findings_text(review.level) : not_reviewed_text(review));
        if (italic) text = "<i>" + text + "</i>";
        html += review.reviewed ? "<td colspan=\"4\">" : "<td colspan=\"4\" class=\"not_reviewed\">";
        html += text + "</td>";
        return html + "</tr>\n";
    }
    // With 3 results the lead cells get rowspan="3" in the first row, and the next two rows carry
    // class "merge" and omit them.
    std::string span = results.size() > 1 ? " rowspan=\"" + std::to_string(results.size()) + "\"" : "";
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        html += i == 0 ? "<tr>" : "<tr class=\"merge\">";
        if (i == 0)
            for (const auto& cell : lead_cells) html += td + span + ">" + cell + "</td>";
        // The escaped level string serves as both the cell's CSS class and its text.
        std::string level = esc(r.level.string());
        html += "<td>" + esc(r.class_name) + "</td>" + td + ">" + esc(r.description) + "</td><td class=\"" + level +
                "\">" + level + "</td><td>" + esc(r.suggestion) + "</td></tr>\n";
    }
    return html;
}

Value ReviewReport::violation(const Result& result) {
    Value v = Value::object();
    v["rule"] = result.rule_name;
    v["severity"] = result.level.string();
    v["message"] = result.description;
    v["suggestion"] = result.suggestion;
    return v;
}

// parseError is written only for unparsed statements, so reviewed entries carry just "reviewed":
// true.
void ReviewReport::add_review_state(Value& entry, const StatementReview& review) {
    entry["reviewed"] = review.reviewed;
    if (!review.reviewed) entry["parseError"] = review.parse_error;
}

Value ReviewReport::empty_statement_counts() {
    Value counts = Value::object();
    for (const char* key : {"total", "reviewed", "notReviewed"}) counts[key] = 0;
    return counts;
}

// Expects counts made by empty_statement_counts, so that "total" and both state keys already hold
// integers.
void ReviewReport::count_statement(Value& counts, const StatementReview& review) {
    counts["total"] = counts["total"].get<int64_t>() + 1;
    const char* key = review.reviewed ? "reviewed" : "notReviewed";
    counts[key] = counts[key].get<int64_t>() + 1;
}

void ReviewReport::warn_not_reviewed(const IOPtr& stdio, size_t not_reviewed, size_t total) {
    if (not_reviewed == 0) return;
    stdio->warn(fmt::format("{} of {} statements could not be parsed and were not reviewed; the report marks them "
                            "\"Not reviewed\" with the reason",
                            not_reviewed, total));
}

Value ReviewReport::empty_counts() {
    Value counts = Value::object();
    for (const char* key : {"total", "critical", "warn", "notice", "ok"}) counts[key] = 0;
    return counts;
}

// Each result adds one to "total" and one to its level key. Any level other than CRITICAL, WARN or
// NOTICE is counted under "ok".
void ReviewReport::count_violations(Value& counts, const std::vector<Result>& results) {
    for (const Result& r : results) {
        counts["total"] = counts["total"].get<int64_t>() + 1;
        std::string key = r.level == Level::CRITICAL ? "critical"
                          : r.level == Level::WARN   ? "warn"
                          : r.level == Level::NOTICE ? "notice"
                                                     : "ok";
        counts[key] = counts[key].get<int64_t>() + 1;
    }
}

void ReviewReport::print_summary(const IOPtr& stdio, const std::string& title, const std::string& run_dir,
                                 double seconds, const std::string& status) {
    stdio->print("\n" + title);
    stdio->print(TextTable::grid({"Status", "Result Details", "Time"},
                                 {{status, run_dir, fmt::format("{:.2f} s", seconds)}}));
    stdio->print("");
}

// Formats {"a", "b"} as "['a', 'b']" and an empty list as "[]". Items are quoted as they are,
// without escaping.
std::string ReviewReport::list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

}  // namespace vxdiag::sql
