/*
 * Fetches one cluster's AWR report from the management console into a pack directory. `handle`
 * runs `init_option` (cluster name and id, time window, store directory) and `init_config`
 * (console address, credentials, client options), then creates the pack directory. It lists the
 * console's snapshots and keeps those inside the window. It asks for a report spanning the first
 * and the last kept snapshot and waits for that console task. It then finds the new report's id by
 * name and downloads it to an HTML file. `started_us_`, set before the listing, feeds the summary
 * table's Time column. The table is printed and appended to `result_summary.txt`.
 */
#include "handler/gather/gather_awr_handler.hpp"

#include <filesystem>
#include <fmt/format.h>

#include "common/option_failure.hpp"
#include "common/errors.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"
#include "common/zmc/zmc_api.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"
#include "handler/gather/gather_pack_dir.hpp"

namespace fs = std::filesystem;

namespace vxdiag {

namespace {

// Microseconds per second.
constexpr int64_t kUs = 1000000;
// Three hours in seconds: 3 × 3600 = 10800. This is the minimum `--since` and the window that
// `choose_snapshots` expands short windows to.
constexpr int64_t kThreeHours = 10800;
// Download timeout in seconds, used in place of the client's request timeout.
constexpr double kDownloadLimit = 300;

std::string member_text(const Value& v, const char* key) {
    return v.is_object() && v.contains(key) && !v[key].is_null() ? value_text(v[key]) : "";
}

// Keeps only the decimal digits, e.g. "12:30:45" → "123045".
std::string digits_of(const std::string& t) {
    std::string out;
    for (char c : t)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

// Returns a reference into `answer`, so the answer must outlive the returned value.
const Value& contents_of(const Value& answer) {
    if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_object() ||
        !answer["data"].contains("contents"))
        throw VXDIAGException("Invalid response structure. Missing 'data' or 'contents' key.");
    return answer["data"]["contents"];
}

}  // namespace

GatherAwrHandler::GatherAwrHandler(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir,
                                   bool is_scene)
    : SafeStdio(context ? context->stdio : nullptr),
      context_(std::move(context)),
      gather_pack_dir_(std::move(gather_pack_dir)),
      is_scene_(is_scene),
      gather_timestamp_(TimeUtils::get_current_us_timestamp()) {
    Value ts = context_->get_variable("gather_timestamp");
    if (ts.is_number_integer()) gather_timestamp_ = ts.get<int64_t>();
}

bool GatherAwrHandler::init_option() {
    const Value& options = context_->options;
    auto name = analyzer::option_text(options, "cluster_name");
    if (!name) {
        stdio->error("--cluster_name option need provided");
        return false;
    }
    auto id = analyzer::option_text(options, "cluster_id");
    if (!id) {
        stdio->error("--cluster_id option need provided");
        return false;
    }
    cluster_name_ = *name;
    cluster_id_ = *id;
    auto from = analyzer::option_text(options, "from"), to = analyzer::option_text(options, "to");
    if (from && to) {
        if (std::string why = analyzer::window_error(*from, *to); !why.empty()) {
            stdio->error(why);
            return false;
        }
        // Both bounds are rewritten with `format_datetime`, so later parsing sees one uniform text
        // form.
        from_time_str_ = TimeUtils::format_datetime(*TimeUtils::parse_option_time(*from));
        to_time_str_ = TimeUtils::format_datetime(*TimeUtils::parse_option_time(*to));
    } else {
        // Without a full `--from`/`--to`, the window is derived from `--since`, which defaults to
        // "30m".
        std::string since = analyzer::option_text(options, "since").value_or("30m");
        int64_t seconds = 0;
        try {
            seconds = TimeUtils::since_to_sec(since);
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            stdio->error("Error: the format of since must be 'n'<m|h|d>");
            stdio->verbose(e.what());
            return false;
        }
        // Short spans are raised to three hours, e.g. "30m" = 1800 s < 10800, so 10800 s is used.
        if (seconds < kThreeHours) {
            stdio->warn("The --since requires a value greater than 3h. your provided is less than 3h, adjusted to 3h.");
            seconds = kThreeHours;
        }
        int64_t now = TimeUtils::get_current_us_timestamp();
        // The window ends one minute after now and starts `seconds` before now.
        to_time_str_ = TimeUtils::timestamp_to_text(now + 60 * kUs);
        from_time_str_ = TimeUtils::timestamp_to_text(now - seconds * kUs);
    }
    stdio->print(fmt::format("gather log from_time: {0}, to_time: {1}", from_time_str_, to_time_str_));
    auto store = analyzer::option_text(options, "store_dir");
    // An absent `--store_dir` or a literal "./" keeps the relative "./"; anything else is expanded
    // for "~" and made absolute.
    if (store && *store != "./") {
        gather_pack_dir_ = fs::absolute(FileUtil::expand_user(*store)).lexically_normal().string();
        std::error_code ec;
        if (!fs::is_directory(gather_pack_dir_, ec)) {
            stdio->warn(fmt::format("args --store_dir [{0}] incorrect: No such directory, Now create it",
                                    echoed(gather_pack_dir_)));
            fs::create_directories(gather_pack_dir_);
        }
    } else {
        gather_pack_dir_ = "./";
    }
    return true;
}

void GatherAwrHandler::init_config() {
    const Value& zmc = context_->zmc_config;
    zmc_url_ = member_text(zmc, "url");
    while (!zmc_url_.empty() && zmc_url_.back() == '/') zmc_url_.pop_back();
    zmc_user_ = member_text(zmc, "user");
    zmc_password_ = member_text(zmc, "password");
    client_options_ = zmc::ClientOptions::from_inner_config(context_->inner_config, stdio);
}

Value GatherAwrHandler::get_json(const std::string& path, double timeout_s) {
    HttpRequest req;
    req.url = zmc_url_ + path;
    req.basic_auth = std::make_pair(zmc_user_, zmc_password_);
    req.ca_file = client_options_.ca_file;
    req.connect_timeout_ms = static_cast<long>(client_options_.connect_timeout * 1000);
    req.timeout_ms = static_cast<long>(timeout_s * 1000);
    req.headers = {{"Accept", "application/json"}};
    // The error for a non-JSON body names only the request path, never the body.
    HttpResponse resp = HttpClient::perform_checked(req);
    try {
        return Value::parse(resp.body);
    } catch (const std::exception&) {
        throw VXDIAGException(fmt::format("the console's answer for {0} is not JSON", path));
    }
}

std::vector<GatherAwrHandler::Snapshot> GatherAwrHandler::choose_snapshots(const Value& answer, int64_t from_us,
                                                                          int64_t to_us) const {
    // A span of three hours or less, e.g. 10:25 to 11:00, becomes 10:00 to 13:03: the start is
    // truncated to its hour and the end set 3 h 3 min later.
    if (from_us + kThreeHours * kUs >= to_us) {
        DateTime dt = TimeUtils::timestamp_to_datetime(from_us);
        dt.minute = dt.second = dt.microsecond = 0;
        from_us = TimeUtils::datetime_to_us(dt);
        to_us = from_us + (kThreeHours + 180) * kUs;
    }
    const Value& contents = contents_of(answer);
    std::vector<Snapshot> kept;
    if (!contents.is_array()) return kept;
    for (const auto& el : contents) {
        if (!el.is_object() || !el.contains("snapshotId") || !el.contains("snapshotTime")) {
            stdio->error("Malformed snapshot data: " + json_dumps(el));
            continue;
        }
        try {
            std::string t = value_text(el["snapshotTime"]);
            // Fractional seconds are cut off. Without a '.', `find` gives npos and the whole text
            // is kept.
            t = t.substr(0, t.find('.'));
            std::string local = TimeUtils::trans_datetime_utc_to_local(t);
            int64_t us = TimeUtils::datetime_to_timestamp(local);
            // A timestamp of 0 is taken as unparsable; the window bounds are inclusive.
            if (us == 0 || us < from_us || us > to_us) continue;
            kept.push_back({value_text(el["snapshotId"]), local});
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    std::string listed;
    for (const auto& s : kept) listed += (listed.empty() ? "" : ", ") + fmt::format("({0}, {1})", s.id, s.time);
    stdio->verbose("Retrieved snapshot list: [" + listed + "]");
    return kept;
}

std::vector<GatherAwrHandler::Snapshot> GatherAwrHandler::get_snapshot_list() {
    Value answer = get_json(zmc_api::zmc_path(zmc_api::workload_snapshots, {cluster_id_}), client_options_.request_timeout);
    return choose_snapshots(answer, TimeUtils::datetime_to_timestamp(from_time_str_),
                            TimeUtils::datetime_to_timestamp(to_time_str_));
}

std::string GatherAwrHandler::report_name(const std::string& cluster_name, const Snapshot& first, const Snapshot& last) {
    return fmt::format("VXAWR_vxcluster_{0}_{1}_{2}", cluster_name, digits_of(first.time), digits_of(last.time));
}

std::optional<std::string> GatherAwrHandler::generate_awr_report(const std::vector<Snapshot>& snapshots) {
    stdio->start_loading("generate awr report");
    // With fewer than two snapshots nothing is requested. `handle` then writes a summary with no
    // rows and still succeeds.
    if (snapshots.size() < 2) {
        stdio->warn(fmt::format("AWR report at least need 2 snapshot, cluster now only have {0}, please adjusted to "
                                "--from/to or --since",
                                snapshots.size()));
        stdio->stop_loading("");
        return std::nullopt;
    }
    HttpRequest req;
    req.method = "POST";
    req.url = zmc_url_ + zmc_api::zmc_path(zmc_api::workload_reports, {cluster_id_});
    req.basic_auth = std::make_pair(zmc_user_, zmc_password_);
    req.ca_file = client_options_.ca_file;
    req.connect_timeout_ms = static_cast<long>(client_options_.connect_timeout * 1000);
    req.timeout_ms = static_cast<long>(client_options_.request_timeout * 1000);
    req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    // The first and last snapshots are taken in the console's list order. Each value is
    // percent-encoded for the form body.
    req.body = "name=" + zmc_api::encode_segment(report_name(cluster_name_, snapshots.front(), snapshots.back())) +
               "&startSnapshotId=" + zmc_api::encode_segment(snapshots.front().id) +
               "&endSnapshotId=" + zmc_api::encode_segment(snapshots.back().id);
    HttpResponse resp = HttpClient::perform_checked(req);
    Value answer;
    try {
        answer = Value::parse(resp.body);
    } catch (const std::exception&) {
        throw VXDIAGException("the console's answer for the report creation is not JSON");
    }
    const Value* data = find_path(answer, {"data"});
    // Both fields are required: the task id is followed, and the name is what `get_awr_report_id`
    // later searches for.
    if (!data || !data->is_object() || !data->contains("taskInstanceId") || !data->contains("name"))
        throw VXDIAGException("the console's answer for the report creation has no data.taskInstanceId and data.name");
    zmc::Task task(zmc_url_, {zmc_user_, zmc_password_}, value_text((*data)["taskInstanceId"]), client_options_,
                   [this](bool warning, const std::string& line) {
                       if (warning) stdio->warn(line);
                       else stdio->verbose(line);
                   });
    std::string status = task.wait_done(20);
    // A task that could not be followed to its end built no report.
    if (status != zmc::TASK_SUCCESSFUL)
        throw VXDIAGException(fmt::format("the console's report task {0} ended as {1}", task.id(), status));
    stdio->stop_loading("");
    // The console's own name for the report is returned, not the one requested in the body.
    return value_text((*data)["name"]);
}

std::string GatherAwrHandler::get_awr_report_id(const std::string& name) {
    Value answer = get_json(zmc_api::zmc_path(zmc_api::workload_reports, {cluster_id_}), client_options_.request_timeout);
    const Value& contents = contents_of(answer);
    if (contents.is_array())
        for (const auto& el : contents)
            if (el.is_object() && member_text(el, "name") == name && el.contains("id")) return value_text(el["id"]);
    throw VXDIAGException(fmt::format("the AWR report {0} is not in the console's report list", name));
}

std::vector<std::string> GatherAwrHandler::download_report(const std::string& pack_dir, const std::string& name,
                                                           const std::string& id) {
    stdio->start_loading("download AWR report");
    stdio->verbose(fmt::format("Sending Status Request to cluster {0} ...", cluster_name_));
    // The name comes from the console: a "/" in it must not lead out of the pack.
    std::string file_name = GatherPackDir::file_name_part(name);
    // A name that becomes empty after sanitising is saved as "_.html".
    std::string path = (fs::path(pack_dir) / ((file_name.empty() ? "_" : file_name) + ".html")).string();
    HttpRequest req;
    req.url = zmc_url_ + zmc_api::zmc_path(zmc_api::workload_reports, {cluster_id_}) + "/" + zmc_api::encode_segment(id);
    req.basic_auth = std::make_pair(zmc_user_, zmc_password_);
    req.ca_file = client_options_.ca_file;
    req.connect_timeout_ms = static_cast<long>(client_options_.connect_timeout * 1000);
    req.timeout_ms = static_cast<long>(kDownloadLimit * 1000);
    // The body is written straight into the pack file, and its size is read back afterwards. A
    // missing file reports size 0.
    req.output_file = path;
    HttpClient::perform_checked(req);
    stdio->verbose(fmt::format("cluster {0} response. analysing...", cluster_name_));
    stdio->stop_loading("");
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // Whole seconds since the listing began, e.g. 95.5 s → 95 by integer division.
    int64_t seconds = (TimeUtils::get_current_us_timestamp() - started_us_) / kUs;
    // The column order must match the header in `get_overall_summary`.
    return {cluster_name_, "Completed", FileUtil::size_format(ec ? 0.0 : static_cast<double>(size)),
            std::to_string(seconds) + " s", path};
}

std::string GatherAwrHandler::get_overall_summary(const std::vector<std::vector<std::string>>& rows) const {
    return "\nGather AWR Summary:\n" + TextTable::grid({"Cluster", "Status", "Size", "Time", "PackPath"}, rows);
}

VxdiagResult GatherAwrHandler::handle() {
    ErrorNotes reasons(stdio);
    if (!init_option()) return option_failure(stdio, reasons);
    init_config();
    std::string pack_dir = gather_pack_dir_;
    // The pack directory is created before the console address is checked, so a missing address
    // still leaves the directory behind.
    if (is_scene_) fs::create_directories(pack_dir);
    else pack_dir = GatherPackDir::create(gather_pack_dir_, gather_timestamp_);
    stdio->verbose(fmt::format("Use {0} as pack dir.", pack_dir));
    if (zmc_url_.empty())
        throw VXDIAGException("the management console address is not configured (zmc login url)");
    started_us_ = TimeUtils::get_current_us_timestamp();
    std::vector<Snapshot> snapshots;
    try {
        snapshots = get_snapshot_list();
    } catch (const HttpError& e) {
        std::string msg = std::string("Failed to fetch snapshot list from ZMC: ") + e.what();
        stdio->error(msg);
        return VxdiagResult::server_error(msg);
    }
    std::vector<std::vector<std::string>> rows;
    try {
        if (auto name = generate_awr_report(snapshots)) {
            std::string id = get_awr_report_id(*name);
            rows.push_back(download_report(pack_dir, *name, id));
        }
    } catch (...) {
        stdio->stop_loading("");
        throw;
    }
    std::string summary = get_overall_summary(rows);
    stdio->print(summary);
    // The summary is appended, so a scene pack keeps the summaries of earlier gatherers.
    FileUtil::append_text_report((fs::path(pack_dir) / "result_summary.txt").string(), summary + "\n", stdio);
    return VxdiagResult::success(Value{{"store_dir", pack_dir}});
}

}  // namespace vxdiag
