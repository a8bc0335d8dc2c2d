/*
 * Runs "vxdiag analyze sql". handle() calls init_option first, because init_config reads the user,
 * host and port it stores. init_config opens the sys-tenant connection that tenant_names and
 * plan_text query later, plus a business-tenant connection when --user is given. For each tenant,
 * sql_audit rows are streamed and only the slowest row per tenantId/dbId/sqlId is kept. Each kept
 * record then gets its cached plan and review findings. A cluster gather follows, then an HTML or
 * JSON report is written atomically into a fresh run directory. query_seconds_ and review_seconds_
 * build up across these steps for the closing verbose timing line.
 */
#include "handler/analyzer/analyze_sql_handler.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>

#include "common/option_failure.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/json_report.hpp"
#include "common/signals.hpp"
#include "common/tool/directory_util.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"
#include "handler/analyzer/sql/meta/sys_tenant_meta.hpp"
#include "handler/analyzer/sql/review_report.hpp"
#include "handler/analyzer/sql/rule_manager.hpp"
#include "handler/gather/scenes/gather_scene_handler.hpp"
#include "handler/meta/html_meta.hpp"
#include "handler/meta/sql_meta.hpp"

namespace vxdiag {

namespace fs = std::filesystem;
using sql::ReviewReport;

namespace {

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so a wall-clock change during the run cannot make a timing negative or
// too large; the result is fractional seconds.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr const char* kCommand = "vxdiag analyze sql";
constexpr const char* kPlanKey = "planCachePlanExplain";

// Used twice: printed as the console error and returned as the input-error text whenever
// tenant_of_user cannot derive a tenant.
const char* const kUserRefused =
    "Invalid --user: cannot derive tenant from username. Expected formats: user@tenant (e.g. app@mytenant), "
    "user@tenant#cluster, or cluster:tenant:user. Omit --user to use sys tenant from vxcluster for sql_audit.";

// Absent, null and empty-text options all give nullopt. Whitespace-only text passes through, so
// callers that need it trimmed trim it themselves.
std::optional<std::string> text_option(const Value& options, const char* name) {
    Value v = Util::get_option(options, name);
    if (v.is_null()) return std::nullopt;
    std::string text = value_text(v);
    if (text.empty()) return std::nullopt;
    return text;
}

// A whole-number option: a number, or text holding one.
std::optional<int64_t> whole_number(const Value& v) {
    // JSON integers are taken directly and strings go through parse_int; floats, booleans and
    // other types give nullopt, so "--limit 1.5" is refused as invalid rather than rounded.
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_string()) return StringUtils::parse_int(v.get<std::string>());
    return std::nullopt;
}

// Empty pieces are kept: "a@@b" gives "a", "", "b", and text without the separator gives one
// piece. tenant_of_user depends on these counts.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// "2026-01-05 10:00:00.250000" -> "2026-01-05T10:00:00.250000"; a zero
// fraction is left out, a shorter one is padded to microseconds.
std::string iso_datetime(std::string_view text) {
    std::string out(text);
    // Index 10 follows the ten characters of "yyyy-mm-dd"; shorter text, or text with no space
    // there, is left as it is.
    if (out.size() > 10 && out[10] == ' ') out[10] = 'T';
    size_t dot = out.find('.');
    if (dot == std::string::npos) return out;
    std::string fraction = out.substr(dot + 1);
    // An all-zero or empty fraction drops the dot too: "10:00:00.000000" and "10:00:00." both end
    // at the seconds.
    if (fraction.find_first_not_of('0') == std::string::npos) return out.substr(0, dot);
    if (fraction.size() < 6) fraction.append(6 - fraction.size(), '0');
    // Longer fractions are cut to microseconds: ".1234567" becomes ".123456"; ".25" was padded
    // above to ".250000".
    return out.substr(0, dot + 1) + fraction.substr(0, 6);
}

// The JSON form of one column value as the text protocol delivered it.
Value json_of(VXColumn::Kind kind, std::string_view text) {
    using K = VXColumn::Kind;
    // Integer text is tried as int64 and then as uint64, so "18446744073709551615" still becomes a
    // number. Text that either parse does not consume whole, such as " 42", stays text.
    switch (kind) {
        case K::integer: {
            int64_t i = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
            if (ec == std::errc() && p == text.data() + text.size()) return i;
            uint64_t u = 0;
            auto [pu, ecu] = std::from_chars(text.data(), text.data() + text.size(), u);
            if (ecu == std::errc() && pu == text.data() + text.size()) return u;
            return std::string(text);
        }
        case K::decimal:
        case K::floating: {
            std::string s(text);
            char* end = nullptr;
            // strtod needs a NUL-terminated copy. The whole text must be consumed: "1.5e3" gives
            // 1500.0, "12ms" stays text. The empty check matters because strtod on "" leaves end
            // on the terminator.
            double d = std::strtod(s.c_str(), &end);
            if (!s.empty() && end && *end == '\0') return d;
            return s;
        }
        case K::datetime: return iso_datetime(text);
        case K::date:
        case K::time:
        case K::text:
        case K::binary: break;
    }
    // Date, time, text and binary values stay text, with invalid UTF-8 replaced so the JSON report
    // can hold them.
    return utf8_replace_invalid(text);
}

// Numbers for the elapsed-time comparison; nullopt for anything else.
std::optional<long double> number_of(const Value& v) {
    // Unsigned is tested first so a value above the int64 maximum is never read as int64. long
    // double covers both integer ranges; strings give nullopt and so never win a comparison.
    if (v.is_number_integer() && v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
    if (v.is_number_float()) return static_cast<long double>(v.get<double>());
    return std::nullopt;
}

// A SQL NULL shows as an empty cell instead of value_text's form of null.
std::string cell_text(const Value& v) { return v.is_null() ? std::string() : value_text(v); }

// Both arguments are inserted without escaping, so callers pass already escaped HTML.
std::string collapsible(const std::string& heading_html, const std::string& box_html) {
    return "<div id=\"collapsibleSection\">\n<h3 class=\"header\">" + heading_html +
           "</h3>\n<div class=\"content\">\n<pre class=\"markdown-code-block\">" + box_html + "</pre>\n</div>\n</div>\n";
}

}  // namespace

// The console channel is resolved once from the context and shared by every step.
AnalyzeSQLHandler::AnalyzeSQLHandler(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)), stdio_(get_stdio(context_->stdio)) {}

AnalyzeSQLHandler::~AnalyzeSQLHandler() = default;

// The HTML table's column order. The last key, the plan column, comes from add_plans_and_findings
// rather than from sql_audit.
const std::vector<std::string>& AnalyzeSQLHandler::audit_keys() {
    static const std::vector<std::string> keys = {
        "svrIp", "svrPort", "requestId", "clientIp", "tenantName", "tenantId", "dbName", "dbId", "querySql", "planId",
        "sqlId", "traceId", "requestTime", "returnRows", "affectedRows", "partitionCount", "retCode",
        "event0WaitTimeUs", "event1WaitTimeUs", "event2WaitTimeUs", "event3WaitTimeUs", "totalWaitTimeMicro",
        "totalWaits", "rpcCount", "planType", "isInnerSql", "isExecutorRpc", "isHitPlan", "elapsedTime", "cpuTime",
        "netTime", "netWaitTime", "queueTime", "decodeTime", "getPlanTime", "executeTime", "applicationWaitTime",
        "concurrencyWaitTime", "userIoWaitTime", "scheduleTime", "rowCacheHit", "bloomFilterCacheHit",
        "blockCacheHit", "blockIndexCacheHit", "diskReads", "retryCount", "tableScan", "consistencyLevel",
        "memstoreReadRowCount", "ssstoreReadRowCount", kPlanKey};
    return keys;
}

// '@' is checked before ':'. "app@mytenant#cl" gives "mytenant"; "a@b@c" has three parts and is
// refused. "cl:ten:usr" gives "ten", as does any form with more colons. "app@" or "app@#cl" leave
// an empty tenant and are refused.
std::optional<std::string> AnalyzeSQLHandler::tenant_of_user(const std::string& user) {
    std::string tenant;
    if (user.find('@') != std::string::npos) {
        auto parts = split(user, '@');
        if (parts.size() != 2) return std::nullopt;
        tenant = parts[1].substr(0, parts[1].find('#'));
    } else if (user.find(':') != std::string::npos) {
        auto parts = split(user, ':');
        if (parts.size() < 3) return std::nullopt;
        tenant = parts[1];
    } else {
        return std::nullopt;
    }
    if (tenant.empty()) return std::nullopt;
    return tenant;
}

// Returns a result only when an option is refused; nullopt lets handle() continue. The masked
// options feed both the verbose log and the HTML report.
std::optional<VxdiagResult> AnalyzeSQLHandler::init_option() {
    const Value& options = context_->options;
    stdio_->print("init option start");
    if (options.is_object()) {
        masked_options_ = ReviewReport::masked_options(options);
        stdio_->verbose("options:[" + json_dumps(echoed_texts(masked_options_)) + "]");
    } else {
        stdio_->verbose("options:[unavailable]");
    }
    ErrorNotes reasons(stdio_);
    // Prints the specific message, then lets option_failure build the input-error result from the
    // collected notes.
    auto failed = [&](const std::string& message) {
        stdio_->error(message);
        return option_failure(stdio_, reasons, VxdiagResult::INPUT_ERROR_CODE);
    };

    user_ = text_option(options, "user");
    if (user_) {
        auto tenant = tenant_of_user(*user_);
        // An underivable --user is refused straight away with kUserRefused as the result text, not
        // through option_failure.
        if (!tenant) {
            stdio_->error(kUserRefused);
            return VxdiagResult::input_error(kUserRefused);
        }
        // Only --tenant_name chooses the tenants analysed.
        stdio_->verbose("--user names tenant " + *tenant);
    }
    // A missing password becomes "", which is passed to the business-tenant connection as is.
    password_ = text_option(options, "password").value_or("");
    if (auto host = text_option(options, "host")) host_ = std::string(StringUtils::trim(*host));
    Value port = Util::get_option(options, "port");
    // The raw value is checked before its text is read. A --port of blanks passes the text check
    // below without setting port_, so the cluster's db_port is used.
    if (!ReviewReport::port_option_ok(port)) return failed("Invalid --port: must be an integer from 1 to 65535");
    if (auto p = text_option(options, "port"); p && !StringUtils::trim(*p).empty())
        port_ = std::string(StringUtils::trim(*p));
    tenant_name_ = text_option(options, "tenant_name");
    // Defaults to "notice" when --level is absent; level_option maps the accepted names and
    // refuses any other.
    auto level = ReviewReport::level_option(Util::get_option(options, "level", "notice"));
    if (!level) return failed("Invalid --level: use one of critical, warn, notice, ok");
    level_ = *level;
    parent_dir_ = ReviewReport::prepare_store_dir(Util::get_option(options, "store_dir", "."), stdio_);
    auto output = ReviewReport::output_option(Util::get_option(options, "output", "html"));
    if (!output) return failed("Invalid --output: use html or json");
    output_ = *output;
    // Defaults to 2000. Values like "0", "-5" or "abc" are refused; the value becomes the query's
    // LIMIT parameter.
    auto limit = whole_number(Util::get_option(options, "limit", 2000));
    if (!limit || *limit < 1) return failed("Invalid --limit: must be a positive integer");
    limit_ = *limit;
    // Defaults to 100000 microseconds. Zero is allowed; negative or non-integer values are
    // refused. It is bound as the ELAPSED_TIME parameter.
    auto elapsed = whole_number(Util::get_option(options, "elapsed_time", 100000));
    if (!elapsed || *elapsed < 0) return failed("Invalid --elapsed_time: must be a non-negative integer (microseconds)");
    elapsed_time_ = *elapsed;

    try {
        // read_window prints its own error before throwing OptionFailure, so only the result is
        // built here. A malformed --since fails with the duration error, which is not caught here.
        analyzer::Window window = analyzer::read_window(options, stdio_, "sql", true);
        from_text_ = window.from;
        to_text_ = window.to;
    } catch (const analyzer::OptionFailure&) {
        return option_failure(stdio_, reasons, VxdiagResult::INPUT_ERROR_CODE);
    }
    // These microsecond timestamps bound the sql_audit query and name the run directory.
    from_us_ = TimeUtils::datetime_to_timestamp(from_text_);
    to_us_ = TimeUtils::datetime_to_timestamp(to_text_);

    // This only warns: without --user, sql_audit goes through the sys connection and host/port are
    // never used.
    if ((host_ || port_) && !user_)
        stdio_->warn("--host/--port only take effect with --user (business tenant sql_audit connection).");
    stdio_->print("init option complete");
    return std::nullopt;
}

// The sys connection is always opened, even with --user, because tenant listing and plan explain
// query it. A version that cannot be read becomes "" and is passed on to SysTenantMeta.
void AnalyzeSQLHandler::init_config() {
    sys_connector_ = ReviewReport::open_sys_tenant(context_);
    stdio_->print("get vxserver version start");
    version_ = command::get_vxserver_version(*context_).value_or("");
    stdio_->print(fmt::format("get vxserver version complete, version:{}", version_));

    const Value& cluster = context_->cluster_config;
    const Value* db_host = find_path(cluster, {"db_host"});
    const Value* db_port = find_path(cluster, {"db_port"});
    const Value* sys_user = find_path(cluster, {"tenant_sys", "user"});
    if (user_) {
        // --host wins, then the cluster's db_host, else an empty host.
        std::string host = host_ ? *host_ : db_host ? value_text(*db_host) : "";
        // --port text wins, then the cluster's db_port value as stored, else a null Value.
        Value port = port_ ? Value(*port_) : db_port ? *db_port : Value();
        audit_connector_ =
            std::make_unique<VXConnector>(context_, host, port, *user_, password_, std::nullopt, 100);
        // The password is deliberately left out of this line.
        stdio_->print(fmt::format("sql_audit: using --user (business tenant) at {}:{}, user={}. (password not logged)",
                                  host, cell_text(port), *user_));
    } else {
        stdio_->print(fmt::format(
            "sql_audit: no --user; defaulting to sys tenant from vxcluster (host={}, port={}, user={}; config "
            "password redacted).",
            db_host ? cell_text(*db_host) : "", db_port ? cell_text(*db_port) : "",
            sys_user ? cell_text(*sys_user) : ""));
    }
}

// --tenant_name names exactly one tenant and skips the query. Otherwise each row's first cell is
// used, or the row itself when it is not a non-empty array.
std::vector<std::string> AnalyzeSQLHandler::tenant_names() {
    if (tenant_name_) {
        stdio_->print(fmt::format("select sql tenant name list: {} (specified by --tenant_name)",
                                  ReviewReport::list_text({*tenant_name_})));
        return {*tenant_name_};
    }
    stdio_->print("select sql tenant name list start");
    sql::SysTenantMeta meta(*sys_connector_, stdio_, version_);
    std::vector<std::string> names;
    for (const Value& row : meta.get_vx_tenant_name_list()) {
        const Value& cell = row.is_array() && !row.empty() ? row[0] : row;
        names.push_back(cell_text(cell));
    }
    stdio_->print(fmt::format("select sql tenant name list end, result:{}", ReviewReport::list_text(names)));
    return names;
}

// Rows are mapped to keys through the column list stored by the first callback. raw counts every
// streamed row, kept or not. When a needed column is missing, the first such key is written into
// missing, no row is kept, and an empty list is returned.
std::vector<AnalyzeSQLHandler::Record> AnalyzeSQLHandler::audit_records(const std::string& tenant, size_t& raw,
                                                                         std::string& missing) {
    auto text = sql_dict.get_value("get_sql_audit_vx4_for_sql_review");
    // A missing template is a hard failure for the whole run, not just this tenant.
    if (!text) throw VXDIAGException("sql template get_sql_audit_vx4_for_sql_review is missing");
    GlobalSqlMeta::Bound bound = GlobalSqlMeta::bind_text(
        *text, {{std::string(GlobalSqlMeta::TENANT_NAME), tenant},
                {std::string(GlobalSqlMeta::REQUEST_FROM_TIME), std::to_string(from_us_)},
                {std::string(GlobalSqlMeta::REQUEST_TO_TIME), std::to_string(to_us_)},
                {std::string(GlobalSqlMeta::ELAPSED_TIME), std::to_string(elapsed_time_)},
                {std::string(GlobalSqlMeta::LIMIT), std::to_string(limit_)}});
    stdio_->verbose("select sql_audit sql: " + bound.sql + " params: " + json_dumps(Value(bound.params)));

    // With --user, sql_audit is read through the business-tenant connection; otherwise through
    // sys.
    VXConnector& connector = audit_connector_ ? *audit_connector_ : *sys_connector_;
    const auto started = Clock::now();
    std::vector<VXColumn> columns;
    SlowestKeeper keeper;
    raw = 0;
    missing.clear();
    connector.execute_sql_stream(
        bound.sql, bound.params,
        [&](const std::vector<VXColumn>& cols) {
            columns = cols;
            for (const auto& key : needed_keys()) {
                bool found = false;
                for (const auto& c : columns) found = found || c.name == key;
                // Only the first missing key is recorded, in needed_keys order.
                if (!found && missing.empty()) missing = key;
            }
        },
        [&](const VXTextRow& row) {
            ++raw;
            if (!missing.empty()) return;
            Record r;
            // Both bounds are checked, so a row with extra or missing cells never indexes past
            // either list.
            for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
                const std::string& key = columns[i].name;
                // SQL NULL becomes a null value and an empty text.
                if (!row[i]) {
                    r.values[key] = nullptr;
                    r.texts[key] = "";
                } else {
                    // values holds typed JSON for the JSON report and elapsed comparisons; texts
                    // holds the raw text, made valid UTF-8, for the HTML cells.
                    r.values[key] = json_of(columns[i].kind, *row[i]);
                    r.texts[key] = utf8_replace_invalid(*row[i]);
                }
            }
            // Duplicates are folded as rows arrive, so memory holds one record per key rather than
            // every raw row.
            keeper.add(std::move(r));
        });
    // Added up across tenants; plan queries also add to it later.
    query_seconds_ += seconds_since(started);
    stdio_->print(fmt::format("excute select sql_audit SQL complete, the length of raw result is {}", raw));
    return missing.empty() ? keeper.take() : std::vector<Record>{};
}

const std::vector<std::string>& AnalyzeSQLHandler::needed_keys() {
    // The three identity fields of a statement plus the field used to pick its slowest run.
    static const std::vector<std::string> keys = {"tenantId", "dbId", "sqlId", "elapsedTime"};
    return keys;
}

void AnalyzeSQLHandler::SlowestKeeper::add(Record r) {
    // The JSON forms are joined with the 0x1f separator byte, so ids like "1"+"23" and "12"+"3"
    // cannot collide. It also means 5 and "5" are different keys.
    std::string key = json_dumps(r.values["tenantId"]) + '\x1f' + json_dumps(r.values["dbId"]) + '\x1f' +
                      json_dumps(r.values["sqlId"]);
    auto [it, fresh] = index_.emplace(std::move(key), kept_.size());
    // A new key keeps its first-seen position, so output order follows the first row of each
    // statement.
    if (fresh) {
        kept_.push_back(std::move(r));
        return;
    }
    auto now = number_of(r.values["elapsedTime"]);
    auto before = number_of(kept_[it->second].values["elapsedTime"]);
    // Replaces only when the new elapsedTime is a number and larger, or the kept one is not a
    // number. For 300, then 500, then 500: the first 500 replaces 300 in place, and the tie keeps
    // it.
    if (now && (!before || *now > *before)) kept_[it->second] = std::move(r);
}

std::vector<AnalyzeSQLHandler::Record> AnalyzeSQLHandler::keep_slowest(std::vector<Record> records,
                                                                        std::string* missing) {
    // Every record is checked before any is kept. One record lacking a needed key empties the
    // result and sets *missing when a pointer is given.
    for (const Record& r : records)
        for (const auto& key : needed_keys())
            if (!r.values.contains(key)) {
                if (missing) *missing = key;
                return {};
            }
    SlowestKeeper keeper;
    for (Record& r : records) keeper.add(std::move(r));
    return keeper.take();
}

std::string AnalyzeSQLHandler::plan_text(const Record& record) {
    // Missing keys are passed as "", which the explain query then finds no plan for.
    auto param = [&](const char* key) { return record.values.contains(key) ? value_text(record.values[key]) : ""; };
    try {
        sql::SysTenantMeta meta(*sys_connector_, stdio_, version_);
        auto [columns, rows] =
            meta.get_plain_explain_raw(param("tenantId"), param("svrIp"), param("svrPort"), param("planId"));
        // An empty plan is turned into an exception so that the catch below gives it the same
        // "plan explain unavailable" text as query failures.
        if (rows.empty())
            throw VXDIAGException(fmt::format("no cached plan lines for plan_id {} on {}:{}", param("planId"),
                                              param("svrIp"), param("svrPort")));
        std::vector<std::vector<std::string>> cells;
        for (const Value& row : rows) {
            std::vector<std::string> line;
            for (const Value& v : row) line.push_back(utf8_replace_invalid(cell_text(v)));
            cells.push_back(std::move(line));
        }
        return TextTable::grid(columns, cells);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->verbose(fmt::format("get plan explain failed: {}", e.what()));
        return std::string("plan explain unavailable: ") + e.what();
    }
}

// Fills in each record's plan and review. Plan query time goes into query_seconds_ and review time
// into review_seconds_.
void AnalyzeSQLHandler::add_plans_and_findings(TenantRecords& tenants) {
    size_t total = 0;
    for (const auto& entry : tenants) total += entry.second.size();
    // No bar in silent mode: standard output then carries the result document only.
    bool bar = total > 0 && !stdio_->silent() &&
               stdio_->start_progressbar("plan and review", static_cast<int64_t>(total), "simple_progress");
    size_t done = 0;
    // The bar is updated every 16 records and at the last; with 40 records that is 16, 32 and 40.
    // Any exception interrupts the bar before it propagates.
    try {
        for (auto& [tenant, records] : tenants) {
            for (Record& r : records) {
                check_interrupt();
                auto started = Clock::now();
                std::string plan = plan_text(r);
                query_seconds_ += seconds_since(started);
                started = Clock::now();
                r.values[kPlanKey] = plan;
                r.texts[kPlanKey] = plan;
                std::string statement = r.texts.contains("querySql") ? r.texts["querySql"].get<std::string>() : "";
                // A fresh rule manager is built for every record. A record without querySql is
                // reviewed as an empty statement.
                r.review = sql::SQLReviewRuleManager().manager.review_sql_statement(statement, stdio_, level_);
                review_seconds_ += seconds_since(started);
                ++done;
                if (bar && (done % 16 == 0 || done == total)) stdio_->update_progressbar(static_cast<int64_t>(done));
            }
        }
    } catch (...) {
        if (bar) stdio_->interrupt_progressbar();
        throw;
    }
    if (bar) stdio_->finish_progressbar();
}

Value AnalyzeSQLHandler::gather_cluster_info() {
    // The gather scene "vxserver.base" (or the scenes of --scene) in inner
    // mode: its pack lands under the run directory whatever --store_dir says.
    Value info = Value::object();
    // Starts as a server error, so an exception before handle() returns leaves the failure code in
    // place.
    info["code"] = VxdiagResult::SERVER_ERROR_CODE;
    info["report_directory"] = run_dir_;
    info["store_dir"] = run_dir_;
    try {
        GatherSceneHandler scene(context_, run_dir_, true);
        VxdiagResult result = scene.handle();
        info["code"] = result.code;
        // The gather directory is reported only when the scene's data holds store_dir as a string.
        if (result.data.is_object() && result.data.contains("store_dir") && result.data["store_dir"].is_string())
            info["cluster_gather_directory"] = result.data["store_dir"];
        if (!result.error_data.is_null()) info["error_data"] = result.error_data;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // A failed gather never ends the analysis: the report says why.
        stdio_->warn(fmt::format("cluster gather failed: {}", e.what()));
        info["error_data"] = e.what();
    }
    return info;
}

std::string AnalyzeSQLHandler::html_page(const TenantRecords& tenants, const Value& options,
                                         const Value& cluster_info) {
    // Every piece of command, option, cluster and cell text goes through escape before it reaches
    // the page.
    const auto esc = [](const std::string& s) { return GlobalHtmlMeta::escape(s); };
    // A missing template becomes "", so the page is still written, just without that part.
    std::string html = html_dict.get_value("analyze_sql_html_head_template").value_or("");
    html += collapsible("Command Information", "<p>" + esc(std::string("Command: \"") + kCommand + "\"") +
                                                   "</p><p>" + esc("Options: " + json_dumps(options)) + "</p>");
    html += collapsible("Cluster Information", esc(json_dumps(cluster_info, false, 2)));
    html += html_dict.get_value("html_script_templete").value_or("");

    std::string header = "<tr>";
    for (const auto& key : audit_keys()) header += "<th>" + esc(key) + "</th>";
    header += "<th>Rule</th><th>Description</th><th>Level</th><th>Suggestion</th></tr>\n";
    for (const auto& [tenant, records] : tenants) {
        // Tenants without records get no section, unlike the JSON document.
        if (records.empty()) continue;
        std::string table = "<table>\n" + header;
        for (const Record& r : records) {
            std::vector<std::string> cells;
            cells.reserve(audit_keys().size());
            for (const auto& key : audit_keys())
                cells.push_back(esc(r.texts.contains(key) ? r.texts[key].get<std::string>() : std::string()));
            table += ReviewReport::result_rows_html(cells, r.review, false);
        }
        table += "</table>\n";
        html += collapsible("Tenant[" + esc(tenant) + "] SQL Diagnostic Result", table);
    }
    html += html_dict.get_value("html_footer_temple").value_or("");
    return html;
}

std::string AnalyzeSQLHandler::json_document(const TenantRecords& tenants, const std::string& run_dir,
                                             const std::string& from, const std::string& to,
                                             const std::string& level, const Value& cluster_info) {
    Value doc = Value::object();
    // Receives whatever directory handle() passes in.
    doc["runDir"] = run_dir;
    doc["command"] = kCommand;
    doc["options"] = Value{{"from", from}, {"to", to}, {"level", level}};
    doc["clusterInfo"] = cluster_info;
    Value counts = ReviewReport::empty_counts();
    Value statement_counts = ReviewReport::empty_statement_counts();
    Value entries_by_tenant = Value::array();
    for (const auto& [tenant, records] : tenants) {
        Value entries = Value::array();
        for (const Record& r : records) {
            // Counts add up across all tenants into one document-wide total.
            ReviewReport::count_violations(counts, r.review.results);
            ReviewReport::count_statement(statement_counts, r.review);
            Value entry = Value::object();
            for (const auto& [key, value] : r.values.items())
                if (key != kPlanKey) entry[key] = value;
            entry[kPlanKey] = r.values.contains(kPlanKey) ? r.values[kPlanKey] : Value("");
            ReviewReport::add_review_state(entry, r.review);
            Value violations = Value::array();
            for (const auto& f : r.review.results) violations.push_back(ReviewReport::violation(f));
            entry["violations"] = std::move(violations);
            entries.push_back(std::move(entry));
        }
        // Tenants with no records still appear, with an empty diagnosticEntries array.
        entries_by_tenant.push_back(Value{{"tenant", tenant}, {"diagnosticEntries", std::move(entries)}});
    }
    doc["violationCounts"] = std::move(counts);
    doc["statementCounts"] = std::move(statement_counts);
    doc["tenants"] = std::move(entries_by_tenant);
    return json_report_dumps(doc, 2);
}

VxdiagResult AnalyzeSQLHandler::handle() {
    const auto started = Clock::now();
    if (auto refused = init_option()) return *refused;
    init_config();

    std::string now = TimeUtils::timestamp_to_filename_time(TimeUtils::get_current_us_timestamp());
    // The name carries the window's start and end and the current time, all in file-name form.
    std::string base = "vxdiag_analyze_sql_" + TimeUtils::timestamp_to_filename_time(from_us_) + "_" +
                       TimeUtils::timestamp_to_filename_time(to_us_) + "_" + now;
    // A second run in the same second gets a directory of its own.
    std::error_code ec;
    run_dir_ = (fs::path(parent_dir_) / base).string();
    // Appends "_1", "_2", ... until a free name turns up: if both the base and base_1 exist,
    // base_2 is used. A check that errors counts as not existing.
    for (int n = 1; fs::exists(run_dir_, ec); ++n) run_dir_ = (fs::path(parent_dir_) / (base + "_" + std::to_string(n))).string();
    // Any failure to create the directory, or a path that is not a directory, aborts before any
    // query runs.
    if (!DirectoryUtil::mkdir(run_dir_, 0755, stdio_) || !fs::is_directory(run_dir_, ec))
        throw VXDIAGException("failed to create directory " + run_dir_);
    // result.html or result.json, after --output.
    result_file_ = (fs::path(run_dir_) / ("result." + output_)).string();
    stdio_->print(fmt::format("use {} as result store path.", run_dir_));

    std::vector<std::string> tenants = tenant_names();
    // An empty tenant list is an input error, returned before any sql_audit query.
    if (tenants.empty()) {
        stdio_->error("No tenant available for sql audit. Use --tenant_name or check cluster / sys tenant access.");
        return VxdiagResult::input_error("no tenant available for sql audit");
    }

    TenantRecords results;
    for (const auto& tenant : tenants) {
        check_interrupt();
        stdio_->print(fmt::format("select tenant:{} sql audit start", tenant));
        size_t raw_size = 0;
        std::string missing;
        std::vector<Record> kept = audit_records(tenant, raw_size, missing);
        // A tenant with a missing column is still added with no records, so the run goes on to the
        // next tenant.
        if (!missing.empty()) {
            stdio_->error(fmt::format(
                "sql_audit row missing expected field (need tenantId, dbId, sqlId, elapsedTime): {}", missing));
        } else {
            stdio_->print(fmt::format(
                "filter filter max elapsed time with same sql_id complete, raw data length:{}, filter data length:{}",
                raw_size, kept.size()));
        }
        results.emplace_back(tenant, std::move(kept));
        stdio_->print(fmt::format("select tenant:{} sql audit complete", tenant));
    }

    // Plans and reviews run only after every tenant's records are collected, so one progress bar
    // covers them all.
    add_plans_and_findings(results);
    size_t total = 0, not_reviewed = 0;
    for (const auto& entry : results)
        for (const Record& r : entry.second) {
            ++total;
            if (!r.review.reviewed) ++not_reviewed;
        }
    ReviewReport::warn_not_reviewed(stdio_, not_reviewed, total);

    // The gather runs before the report is built, so its outcome appears in the report's cluster
    // section.
    Value cluster_info = gather_cluster_info();
    std::optional<std::string> gather_dir;
    if (cluster_info.contains("cluster_gather_directory") && cluster_info["cluster_gather_directory"].is_string()) {
        gather_dir = cluster_info["cluster_gather_directory"].get<std::string>();
        stdio_->print(fmt::format("cluster gather pack directory: {}", *gather_dir));
    }

    const auto report_started = Clock::now();
    // JSON takes the window and level, and its runDir is the process's working directory ("" if
    // that cannot be read), not run_dir_. HTML takes the masked options.
    std::string content = output_ == "json"
                              ? json_document(results, fs::current_path(ec).string(), from_text_, to_text_, level_,
                                              cluster_info)
                              : html_page(results, masked_options_, cluster_info);
    // Written atomically, so a reader never sees a half-written report.
    FileUtil::write_file_atomic(result_file_, content, 0644);
    stdio_->verbose(fmt::format("analyze sql time: queries {:.2f} s, review {:.2f} s, report {:.2f} s", query_seconds_,
                                review_seconds_, seconds_since(report_started)));

    // The report is written either way; a cluster gather that failed makes
    // the run's result a failure, so no script reads the report as complete.
    bool gather_ok = cluster_info.value("code", 0) == VxdiagResult::SUCCESS_CODE;
    // The status text is the only place this summary differs between a good and a failed gather.
    ReviewReport::print_summary(stdio_, "Analyze SQL Summary:", run_dir_, seconds_since(started),
                                gather_ok ? "Completed" : "Cluster gather failed");
    // result_file is made absolute. statements counts the kept records and not_reviewed those
    // whose review did not run.
    Value data{{"store_dir", run_dir_},
               {"result_file", fs::absolute(result_file_, ec).string()},
               {"statements", total},
               {"not_reviewed", not_reviewed}};
    if (gather_dir) data["cluster_gather_store_dir"] = *gather_dir;
    if (!gather_ok) {
        // Prefers the gather's error text; otherwise it shows the returned code, such as "code
        // 500".
        std::string why = cluster_info.contains("error_data") && !cluster_info["error_data"].is_null()
                              ? value_text(cluster_info["error_data"])
                              : fmt::format("code {0}", value_text(cluster_info.value("code", Value())));
        std::string msg = fmt::format("cluster gather failed: {0}", why);
        stdio_->error(msg);
        // A failed gather still returns the paths in data, so the caller can find the report that
        // was written.
        return VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, std::move(data), msg);
    }
    return VxdiagResult::success(std::move(data));
}

}  // namespace vxdiag
