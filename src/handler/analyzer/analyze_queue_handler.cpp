/*
 * For one tenant, finds how far its request queues grew on each server hosting it. The constructor
 * connects to sys. init_option resolves the tenant to its id and server list and reads the queue
 * limit and the log window. handle() visits each configured server in that list, fetches its
 * vxserver logs of the window grepped to the tenant's dump lines, and turns each timed line into a
 * QueueRecord. Each node's records go to node_results.csv, and the fields above the limit are
 * counted. The per-node table is printed and saved; logs_read_, counted over all nodes, decides
 * whether the run read anything.
 */
#include "handler/analyzer/analyze_queue_handler.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <regex>
#include <set>

#include "common/tool/echoed_value.hpp"
#include "common/option_failure.hpp"
#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/tool/csv_writer.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/vx_connector.hpp"

namespace fs = std::filesystem;

namespace vxdiag {

using analyzer::OptionFailure;

namespace {

// Keeps only digits: "12:30:05" gives "123005".
std::string digits_of(const std::string& t) {
    std::string out;
    for (char c : t)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

// For mark "req_queue:total_size=" and text "...req_queue:total_size=17 ...", gives "17". Only the
// first occurrence is read; a missing mark or no digit after it gives "NA".
std::string digits_after(const std::string& line, const std::string& mark) {
    size_t p = line.find(mark);
    if (p == std::string::npos) return "NA";
    p += mark.size();
    size_t e = p;
    while (e < line.size() && std::isdigit(static_cast<unsigned char>(line[e]))) ++e;
    return e == p ? "NA" : line.substr(p, e - p);
}

// Only unsigned digit strings pass; "NA" and "-1" fail.
bool is_number(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::regex& group_re() {
    // Exact text with a single comma and no space before "queue_size"; captures the group id and
    // its size.
    static const std::regex re(R"(group_id = (\d+),queue_size = (\d+))");
    return re;
}

}  // namespace

// Reads the same config keys as the analysis base. Failures other than invalid arguments become a
// DB connection exception.
AnalyzeQueueHandler::AnalyzeQueueHandler(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)), stdio_(get_stdio(context_ ? context_->stdio : nullptr)) {
    const Value& c = context_->cluster_config;
    try {
        const Value* host = find_path(c, {"db_host"});
        const Value* port = find_path(c, {"db_port"});
        const Value* user = find_path(c, {"tenant_sys", "user"});
        const Value* password = find_path(c, {"tenant_sys", "password"});
        vxconn_ = std::make_unique<VXConnector>(
            context_, host ? value_text(*host) : "", port ? *port : Value(nullptr), user ? value_text(*user) : "",
            password && !password->is_null() ? std::optional<std::string>(value_text(*password)) : std::nullopt,
            std::string("vexora"));
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("Failed to connect to database: {0}", e.what());
        stdio_->error(msg);
        // A setting the user left out or wrote wrong stays the user's mistake.
        if (dynamic_cast<const VXDIAGInvalidArgs*>(&e)) throw VXDIAGInvalidArgs(msg);
        throw VXDIAGDBConnException(msg);
    }
}

AnalyzeQueueHandler::~AnalyzeQueueHandler() = default;

std::vector<std::string> AnalyzeQueueHandler::keep_server_logs(const std::vector<std::string>& names) {
    // Matches names ending in "vxserver.log" or "vxserver.log.<digits>", such as
    // "vxserver.log.123".
    static const std::regex re(R"(vxserver\.log(\.[0-9]+){0,1}$)");
    std::vector<std::string> out;
    for (const auto& n : names)
        if (std::regex_search(n, re) && n.find("wf") == std::string::npos) out.push_back(n);
    return out;
}

std::vector<QueueRecord> AnalyzeQueueHandler::parse_log_lines(const std::string& text) {
    std::vector<std::string> lines;
    {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string l(StringUtils::trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos)));
            lines.push_back(l);
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    }
    // First pass: every group id seen in any line, in first-seen order, so each record can name
    // all groups.
    std::vector<std::string> groups;
    std::set<std::string> seen;
    for (const auto& l : lines)
        for (std::sregex_iterator it(l.begin(), l.end(), group_re()), end; it != end; ++it)
            if (seen.insert((*it)[1].str()).second) groups.push_back((*it)[1].str());
    static const std::regex time_re(R"(\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d+)\])");
    std::vector<QueueRecord> out;
    for (const auto& l : lines) {
        std::smatch m;
        // Lines without a bracketed log time are skipped.
        if (!std::regex_search(l, m, time_re)) continue;  // no log time: no record
        QueueRecord r;
        r.emplace_back("timestamp", m[1].str());
        r.emplace_back("req_queue_total_size", digits_after(l, "req_queue:total_size="));
        r.emplace_back("multi_level_queue_total_size", digits_after(l, "multi_level_queue:total_size="));
        std::set<std::string> in_line;
        for (std::sregex_iterator it(l.begin(), l.end(), group_re()), end; it != end; ++it) {
            std::string name = "group_id_" + (*it)[1].str() + "_queue_size";
            auto f = std::find_if(r.begin(), r.end(), [&](const auto& kv) { return kv.first == name; });
            // A group repeated in one line keeps its last size.
            if (f == r.end()) r.emplace_back(name, (*it)[2].str());
            else f->second = (*it)[2].str();
            in_line.insert((*it)[1].str());
        }
        // Absent groups get "NA" after the ones present, so field order varies between records.
        // With groups 1 and 2 known and a line showing only group 2 at 5: group_id_2_queue_size=5,
        // then group_id_1_queue_size=NA.
        for (const auto& g : groups)
            if (!in_line.count(g)) r.emplace_back("group_id_" + g + "_queue_size", "NA");
        out.push_back(std::move(r));
    }
    return out;
}

std::pair<long long, long long> AnalyzeQueueHandler::count_and_find_max_queues(
    const std::vector<std::vector<QueueRecord>>& files, long long limit) {
    long long count = 0, max_value = 0;
    for (const auto& f : files)
        for (const auto& r : f)
            for (const auto& [name, value] : r) {
                // Every field whose name contains "queue" counts, the two total sizes included;
                // non-numeric values such as "NA" are skipped.
                if (name.find("queue") == std::string::npos || !is_number(value)) continue;
                auto v = StringUtils::parse_int(value);
                // Only values above the limit count, so max_value stays 0 when none exceed it.
                // With limit 50 and values 40, 60 and 80: count 2, max 80.
                if (!v || *v <= limit) continue;
                ++count;
                max_value = std::max<long long>(max_value, *v);
            }
    return {count, max_value};
}

bool AnalyzeQueueHandler::write_to_csv(const std::vector<std::vector<QueueRecord>>& files, const std::string& path) {
    // Header is the union of all field names in first-seen order.
    std::vector<std::string> header;
    std::set<std::string> known;
    size_t records = 0;
    for (const auto& f : files)
        for (const auto& r : f) {
            ++records;
            for (const auto& kv : r)
                if (known.insert(kv.first).second) header.push_back(kv.first);
        }
    // With no record, no file is created and false is returned.
    if (records == 0) return false;
    // Written to ".tmp" and then renamed, so a failed write leaves no partial CSV; every error
    // path removes the temporary file.
    std::string tmp = path + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "wb");
    if (!out) throw VXDIAGException("cannot write " + tmp);
    try {
        CsvWriter w(out);
        for (const auto& h : header) w.field(h);
        w.end_record();
        for (const auto& f : files)
            for (const auto& r : f) {
                for (const auto& h : header) {
                    auto it = std::find_if(r.begin(), r.end(), [&](const auto& kv) { return kv.first == h; });
                    // A record lacking a header field gets "NA".
                    w.field(it == r.end() ? "NA" : it->second);
                }
                w.end_record();
            }
        w.flush();
    } catch (...) {
        std::fclose(out);
        std::remove(tmp.c_str());
        throw;
    }
    if (std::fclose(out) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw VXDIAGException("cannot write " + path);
    }
    return true;
}

std::string AnalyzeQueueHandler::result_table(const std::vector<NodeResult>& results) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : results)
        rows.push_back({r.ip, r.tenant_name, r.from_datetime_timestamp, r.to_datetime_timestamp, r.is_queue,
                        std::to_string(r.queue_limit), std::to_string(r.over_queue_limit), std::to_string(r.max_queue)});
    return TextTable::bordered({"IP", "Tenant Name", "From_Time", "To_Time", "Is Queue", "Queue Limit",
                                "Over Queue Limit Count", "Max Queue"},
                               rows, TextTable::Align::center);
}

// Each option failure prints its reason before throwing OptionFailure, which handle() turns into
// its result.
void AnalyzeQueueHandler::init_option() {
    const Value& options = context_->options;
    auto tenant = analyzer::option_text(options, "tenant");
    if (!tenant) {
        stdio_->error("--tenant option was not provided");
        throw OptionFailure("no tenant");
    }
    tenant_ = *tenant;
    try {
        version_ = command::get_vxserver_version(*context_).value_or("");
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->warn(fmt::format("AnalyzeQueueHandler failed to get vxserver version:{0}", e.what()));
        version_.clear();
    }
    stdio_->verbose(fmt::format("AnalyzeQueueHandler get vxserver version: {0}", version_));
    // An empty version cannot be compared: that failure reaches the run.
    std::string sql =
        StringUtils::compare_versions_greater(version_, "4.0.0.0")
            ? "select tenant_id, group_concat(svr_ip order by svr_ip separator ',') as ip_list from DBA_VX_UNITS "
              "where tenant_id = (select tenant_id from DBA_VX_TENANTS where tenant_name = %s) group by tenant_id"
            : "select t3.tenant_id, group_concat(distinct t2.svr_ip order by t2.svr_ip separator ',') as ip_list "
              "from __all_resource_pool t1 join __all_unit t2 on t1.resource_pool_id = t2.resource_pool_id "
              "join __all_tenant t3 on t1.tenant_id = t3.tenant_id where t3.tenant_name = %s group by t3.tenant_id";
    stdio_->verbose(fmt::format("sql is {0}", sql));
    // The tenant name is passed as a parameter for %s, not spliced into the SQL.
    auto [columns, rows] = vxconn_->execute_sql_return_columns_and_data(sql, {Value(tenant_)});
    stdio_->verbose(fmt::format("rows: {0}", json_dumps(Value(rows))));
    // No row, or an empty or NULL id, means the tenant is not in this cluster.
    if (rows.empty() || rows.back().empty() || rows.back()[0].is_null() || value_text(rows.back()[0]).empty()) {
        stdio_->error(fmt::format("tenant is {0} not  in this cluster ", tenant_));
        throw OptionFailure("no tenant");
    }
    tenant_id_ = value_text(rows.back()[0]);
    // ip_list is the comma-joined group_concat column.
    ip_list_ = rows.back().size() > 1 ? value_text(rows.back()[1]) : "";
    stdio_->verbose(fmt::format("tenant_id is {0}, ip_list is {1}", tenant_id_, ip_list_));
    // An integer --queue is used directly, text is parsed, and with neither queue_ keeps its
    // initial value.
    if (auto q = find_path(options, {"queue"}); q && q->is_number_integer()) queue_ = q->get<long long>();
    else if (auto t = analyzer::option_text(options, "queue")) {
        auto v = StringUtils::parse_int(*t);
        if (!v) throw VXDIAGInvalidArgs("--queue must be a whole number: " + *t);
        queue_ = *v;
    }
    window_ = analyzer::read_window(options, stdio_, "log", true);
    gather_pack_dir_ = analyzer::resolve_store_dir(options, stdio_);
}

void AnalyzeQueueHandler::init_config() {
    const Value& cluster = context_->cluster_config;
    // Without a "servers" array, nodes_ stays empty and no node is visited.
    if (cluster.is_object() && cluster.contains("servers") && cluster["servers"].is_array())
        nodes_ = cluster["servers"];
    file_number_limit_ = analyzer::file_number_limit(*context_);
}

std::optional<AnalyzeQueueHandler::NodeResult> AnalyzeQueueHandler::handle_from_node(const Value& node) {
    // Shown only (messages, rows): cut as any echoed value.
    std::string ip = node.contains("ip") ? echoed(value_text(node["ip"])) : "";
    analyzer::NodeLogFetch fetch(*context_, node, result_dir_, stdio_);
    stdio_->verbose(fmt::format("Sending Collect Shell Command to node {0} ...", ip));
    // The remote work directory is named from the window's digits. On failure the node gets no row
    // in the table.
    std::string err = fetch.make_work_dir("/tmp", digits_of(window_.from), digits_of(window_.to));
    if (!err.empty()) {
        stdio_->error(fmt::format("failed to handle from node: {0}, error: {1}", ip, err));
        return std::nullopt;
    }
    std::string listing = fetch.list_logs("*" + scope_ + ".log*");
    // An empty listing is only reported; the node still gets a row, with zero counts.
    if (StringUtils::trim(listing).empty())
        stdio_->error("Unable to find the log file. Please provide the correct --vx_install_dir, the default is "
                      "[/home/admin/vexora]");
    std::vector<std::string> names = keep_server_logs(analyzer::listing_names(listing, false));
    if (!names.empty()) names = fetch.narrow(names, window_.from, window_.to);
    // Exceeding the file limit only warns; every file is still fetched.
    if (static_cast<long long>(names.size()) > file_number_limit_)
        stdio_->warn(fmt::format("{0} The number of log files is {1}, out of range (0,{2}]", ip, names.size(),
                                 file_number_limit_));
    else if (names.empty())
        stdio_->warn(fmt::format("{0} The number of log files is {1}, No files found, Please adjust the query limit",
                                 ip, 0));
    analyzer::print_file_list(stdio_, ip, names);
    std::vector<std::vector<QueueRecord>> files;
    // The trailing comma keeps tenant id 100 from matching "id:1001".
    std::string pattern = "dump tenant info(tenant={id:" + tenant_id_ + ",";
    for (const auto& name : names) {
        std::string local = (fs::path(fetch.node_dir()) / name).string();
        stdio_->verbose(fmt::format("server_log_path {0}", fetch.log_dir() + "/" + name));
        stdio_->verbose(fmt::format("gather_log_path {0}", fetch.work_dir() + "/" + name));
        stdio_->verbose(fmt::format("local_store_path {0}", local));
        stdio_->verbose(fmt::format("log_name {0}", name));
        stdio_->verbose(fmt::format("search_pattern = [{0}]", pattern));
        // A non-empty return, as with make_work_dir, skips the file, and it is not counted in
        // logs_read_.
        if (!fetch.fetch_grep(name, pattern, true).empty()) continue;
        stdio_->start_loading("analyze log start");
        // Invalid UTF-8 is dropped before the regexes run.
        std::string text = utf8_drop_invalid(FileUtil::read_file(local));
        files.push_back(parse_log_lines(text));
        ++logs_read_;
        stdio_->stop_loading("analyze log sucess");
    }
    fetch.finish();
    // CSV failures are only reported; the node still gets its row.
    try {
        if (!write_to_csv(files, (fs::path(fetch.node_dir()) / "node_results.csv").string()))
            stdio_->error("Data is not in the expected format. It should be a non-empty list of lists containing "
                          "dictionaries.");
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("an unexpected error occurred: {0}", e.what()));
    }
    auto [count, max_value] = count_and_find_max_queues(files, queue_);
    stdio_->verbose(fmt::format("count:{0}, max_queue_value:{1}", count, max_value));
    NodeResult r;
    r.ip = ip;
    r.tenant_name = tenant_;
    r.is_queue = max_value > queue_ ? "yes" : "no";
    r.queue_limit = queue_;
    r.over_queue_limit = count;
    r.max_queue = max_value;
    r.from_datetime_timestamp = digits_of(window_.from);
    r.to_datetime_timestamp = digits_of(window_.to);
    return r;
}

VxdiagResult AnalyzeQueueHandler::handle() {
    ErrorNotes reasons(stdio_);
    try {
        init_option();
    } catch (const OptionFailure&) {
        return option_failure(stdio_, reasons);
    }
    init_config();
    result_dir_ = analyzer::make_result_dir(gather_pack_dir_, stdio_);
    std::vector<std::string> ips;
    // Splits ip_list on commas, trimming and dropping empty parts: "a, b,," gives {a, b}; "" gives
    // none, because the first find breaks the loop.
    for (size_t p = 0; p <= ip_list_.size();) {
        size_t c = ip_list_.find(',', p);
        std::string ip(StringUtils::trim(ip_list_.substr(p, c == std::string::npos ? std::string::npos : c - p)));
        if (!ip.empty()) ips.push_back(ip);
        if (c == std::string::npos) break;
        p = c + 1;
    }
    std::vector<NodeResult> results;
    // Only configured nodes whose ip is in the tenant's list are visited, in config order; listed
    // ips without a config entry are never visited.
    for (const auto& node : nodes_) {
        std::string ip = node.contains("ip") ? value_text(node["ip"]) : "";
        if (std::find(ips.begin(), ips.end(), ip) == ips.end()) continue;
        if (auto r = handle_from_node(node)) results.push_back(*r);
    }
    Value all = Value::array();
    for (const auto& r : results)
        all.push_back(Value{{"ip", r.ip}, {"tenant_name", r.tenant_name}, {"is_queue", r.is_queue},
                            {"queue_limit", r.queue_limit}, {"over_queue_limit", r.over_queue_limit},
                            {"max_queue", r.max_queue}, {"from_datetime_timestamp", r.from_datetime_timestamp},
                            {"to_datetime_timestamp", r.to_datetime_timestamp}});
    stdio_->verbose(fmt::format("node results: {0}", json_dumps(all)));
    std::string table = result_table(results);
    stdio_->print("\nQueue Result:");
    analyzer::print_table(stdio_, "queue table", [&](const analyzer::TextSink& out) { out(table); });
    std::string path = (fs::path(result_dir_) / "result_details.txt").string();
    FileUtil::append_text_report(path, table, stdio_);
    stdio_->print("");
    analyzer::print_closing_hint(stdio_, path);
    // Zeros from logs never read are no all-clear.
    if (logs_read_ == 0)
        return analyzer::nothing_read(
            stdio_,
            fmt::format("No log was read: none of the {0} node(s) of tenant {1} ({2}) gave a log file in the window",
                        ips.size(), tenant_, ip_list_),
            Value{{"result", table}});
    return VxdiagResult::success(Value{{"result", table}});
}

}  // namespace vxdiag
