/*
 * Builds an Active Session History report and stores it in a pack directory. The constructor opens
 * the sys-tenant connection. `handle` then runs `version_check`, `init_option`,
 * `init_report_path`, `execute` and `print_result` in that order. `version_check` must come first:
 * the server version it stores in `vx_version_` decides, in `init_option` and
 * `procedure_arguments`, whether HTML and the server filters are kept. `execute` writes the report
 * with a header, plus a `result_summary.txt` naming it. It returns a failure text instead of
 * throwing, so the directory is still printed.
 */
#include "handler/gather/gather_ash_report_handler.hpp"
#include "handler/gather/gather_pack_dir.hpp"

#include <cctype>
#include <filesystem>
#include <fmt/format.h>

#include "common/option_failure.hpp"
#include "common/command/base_command.hpp"
#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/io/format_text.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/time_utils.hpp"
#include "common/vx_connector.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"

namespace fs = std::filesystem;

namespace vxdiag {

namespace {

// Empty when `v` is not an object, lacks `key`, or holds null there; otherwise the member as text.
std::string member_text(const Value& v, const char* key) {
    return v.is_object() && v.contains(key) && !v[key].is_null() ? value_text(v[key]) : "";
}

// True when `version` compares lower than `bound` under `StringUtils::compare_versions_lower`.
bool below(const std::string& version, const char* bound) { return StringUtils::compare_versions_lower(version, bound); }

// An unset option becomes JSON null, so the procedure still gets a value in that argument's
// position.
Value arg(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

// Absent options are printed as "None" in the parameter summary.
std::string shown(const std::optional<std::string>& v) { return v ? *v : "None"; }

}  // namespace

GatherAshReportHandler::GatherAshReportHandler(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir,
                                               bool is_scene)
    : SafeStdio(context ? context->stdio : nullptr),
      context_(std::move(context)),
      gather_pack_dir_(std::move(gather_pack_dir)),
      is_scene_(is_scene),
      gather_timestamp_(TimeUtils::get_current_us_timestamp()) {
    // A caller-set integer "gather_timestamp" replaces the construction time, and it then names
    // both the pack directory and the report file.
    Value ts = context_->get_variable("gather_timestamp");
    if (ts.is_number_integer()) gather_timestamp_ = ts.get<int64_t>();
    const Value& cluster = context_->cluster_config;
    try {
        // Without a "tenant_sys" object, `sys` is an empty Value, and `member_text` gives "" for
        // the user.
        Value sys = cluster.is_object() && cluster.contains("tenant_sys") ? cluster["tenant_sys"] : Value();
        // The password stays unset, rather than empty, when it is missing or null.
        std::optional<std::string> password;
        if (sys.is_object() && sys.contains("password") && !sys["password"].is_null())
            password = value_text(sys["password"]);
        vxconn_ = std::make_unique<VXConnector>(
            context_, member_text(cluster, "db_host"),
            cluster.is_object() && cluster.contains("db_port") ? cluster["db_port"] : Value(nullptr),
            member_text(sys, "user"), password, std::string("vexora"), 10000);
    } catch (const InterruptedError&) {
        // Interruption passes through unchanged instead of being reported as a connection failure.
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("Failed to connect to database: {0}", e.what());
        stdio->error(msg);
        // A setting the user left out or wrote wrong stays the user's mistake.
        if (dynamic_cast<const VXDIAGInvalidArgs*>(&e)) throw VXDIAGInvalidArgs(msg);
        // Every other failure is logged and thrown again as VXDIAGFormatException carrying the
        // same message.
        throw VXDIAGFormatException(msg);
    }
}

GatherAshReportHandler::~GatherAshReportHandler() = default;

bool GatherAshReportHandler::version_check() {
    try {
        // A server that reports no version leaves `vx_version_` empty.
        vx_version_ = command::get_vxserver_version(*context_).value_or("");
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->verbose(e.what());
        stdio->warn(fmt::format("ash Failed to get vxserver version:{0}", e.what()));
        // A failed lookup only warns; `handle` then stops with "version check failed".
        return false;
    }
    stdio->verbose(fmt::format("ash.init get vxserver version: {0}", vx_version_));
    if (below(vx_version_, "4.1.0.0")) {
        stdio->error(fmt::format("vxserver version: {0}, must greater than 4.1.0.0", vx_version_));
        return false;
    }
    return true;
}

bool GatherAshReportHandler::init_option() {
    const Value& options = context_->options;
    auto from = analyzer::option_text(options, "from"), to = analyzer::option_text(options, "to");
    // Both bounds are needed; with only one of them, the default window is used.
    if (from && to) {
        if (std::string why = analyzer::window_error(*from, *to); !why.empty()) {
            stdio->exception(why);
            return false;
        }
        from_time_str_ = *from;
        to_time_str_ = *to;
    } else {
        int64_t now = TimeUtils::get_current_us_timestamp();
        to_time_str_ = TimeUtils::timestamp_to_text(now);
        // The default window is the last 30 minutes: 30 × 60 × 1,000,000 = 1,800,000,000 µs before
        // now.
        from_time_str_ = TimeUtils::timestamp_to_text(now - 30LL * 60 * 1000000);
        stdio->print(fmt::format("gather from_time: {0}, to_time: {1}", from_time_str_, to_time_str_));
    }
    if (auto s = analyzer::option_text(options, "store_dir")) gather_pack_dir_ = *s;
    if (gather_pack_dir_.empty()) gather_pack_dir_ = "./";
    std::error_code ec;
    // The `error_code` overload keeps an unreadable path from throwing here. `create_directories`
    // still throws on failure, and that error leaves `handle` uncaught.
    if (!fs::is_directory(gather_pack_dir_, ec)) {
        std::string abs = fs::absolute(gather_pack_dir_).lexically_normal().string();
        stdio->warn(fmt::format("args --store_dir [{0}] incorrect: No such directory, Now create it", echoed(abs)));
        fs::create_directories(gather_pack_dir_);
    }
    sql_id_ = analyzer::option_text(options, "sql_id");
    trace_id_ = analyzer::option_text(options, "trace_id");
    wait_class_ = analyzer::option_text(options, "wait_class");
    if (auto type = analyzer::option_text(options, "report_type")) {
        // The value is trimmed and lowercased, so " HTML " becomes "html". An empty result leaves
        // `report_type_` unset.
        std::string t(StringUtils::trim(*type));
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!t.empty()) {
            if (t != "text" && t != "html") {
                stdio->error("Invalid argument for report type, Now just support TEXT and HTML");
                return false;
            }
            if (t == "html" && below(vx_version_, "4.2.4.0")) {
                stdio->warn(fmt::format("vxserver version: {0}, html report is not supported. must greater than "
                                        "4.2.4.0. The report_type reset 'text'",
                                        vx_version_));
                t = "text";
            }
            report_type_ = t;
        }
    }
    svr_ip_ = analyzer::option_text(options, "svr_ip");
    svr_port_ = analyzer::option_text(options, "svr_port");
    tenant_id_ = analyzer::option_text(options, "tenant_id");
    if ((svr_ip_ || svr_port_ || tenant_id_) && below(vx_version_, "4.3.5.0")) {
        stdio->warn(fmt::format("vxserver version: {0}, svr_ip/svr_port/tenant_id parameters are only supported in "
                                "version 4.3.5.0 or higher. These parameters will be ignored.",
                                vx_version_));
        svr_ip_.reset();
        svr_port_.reset();
        tenant_id_.reset();
    }
    stdio->print(fmt::format("from_time: {0}, to_time: {1}, sql_id: {2}, trace_id: {3}, report_type: {4}, "
                             "wait_class: {5}, store_dir: {6}, svr_ip: {7}, svr_port: {8}, tenant_id: {9}",
                             from_time_str_, to_time_str_, shown(sql_id_), shown(trace_id_), shown(report_type_),
                             shown(wait_class_), gather_pack_dir_, shown(svr_ip_), shown(svr_port_), shown(tenant_id_)));
    return true;
}

void GatherAshReportHandler::init_report_path() {
    // The path is set before the try, so `report_path_` is never empty even when creating the
    // directory fails. That failure is only logged, and `execute` then reports the write error.
    report_path_ = is_scene_ ? gather_pack_dir_
                             : (fs::path(gather_pack_dir_) / GatherPackDir::name(gather_timestamp_)).string();
    try {
        if (is_scene_) fs::create_directories(report_path_);
        else report_path_ = GatherPackDir::create(gather_pack_dir_, gather_timestamp_);
        stdio->verbose(fmt::format("Use {0} as pack dir.", report_path_));
    } catch (const std::exception& e) {
        stdio->error(fmt::format("init_report_path failed, error:{0}", e.what()));
    }
}

std::vector<Value> GatherAshReportHandler::procedure_arguments() const {
    std::vector<Value> args = {Value(from_time_str_), Value(to_time_str_), arg(sql_id_),
                               arg(trace_id_),        arg(wait_class_),   arg(report_type_)};
    if (!vx_version_.empty() && !below(vx_version_, "4.3.5.0")) {
        args.push_back(arg(svr_ip_));
        args.push_back(arg(svr_port_));
        args.push_back(arg(tenant_id_));
    }
    return args;
}

std::optional<std::string> GatherAshReportHandler::execute() {
    try {
        std::vector<Value> args = procedure_arguments();
        stdio->verbose(fmt::format("ash report arg: {0}", json_dumps(Value(args))));
        VXRows rows = vxconn_->callproc("DBMS_WORKLOAD_REPOSITORY.ASH_REPORT", args);
        // An empty result set, a non-array first row, or an empty first row counts as no report.
        if (rows.empty() || !rows[0].is_array() || rows[0].empty()) {
            stdio->error("ash report data is empty");
            throw VXDIAGException("ash report data is empty");
        }
        const Value& first = rows[0][0];
        std::string report = first.is_null() ? std::string() : value_text(first);
        // A report of zero or one character is treated as empty.
        if (report.size() <= 1) throw VXDIAGException("ash report data is empty");
        stdio->verbose("ash report: \n" + report);
        // The extension is "html" or "txt" for a given report type, and empty when none was given.
        std::string ext = report_type_ ? (*report_type_ == "html" ? "html" : "txt") : "";
        ash_report_file_name_ =
            (fs::path(report_path_) /
             ("ash_report_" + TimeUtils::timestamp_to_filename_time(gather_timestamp_) + "." + ext))
                .string();
        // Written whole beside the target, then put in place: a failed write leaves no report.
        FileUtil::write_file_atomic(ash_report_file_name_,
                                    fmt::format("vxdiag version: {0}\nvxserver version: {1}\n", VXDIAG_VERSION, vx_version_) +
                                        report,
                                    0644);
        stdio->print("save ash report file name: " + FormtatText::warning(ash_report_file_name_));
        result_summary_file_name_ = (fs::path(report_path_) / "result_summary.txt").string();
        // A scene's pack holds the summaries of its other gatherers too.
        if (is_scene_) FileUtil::append_text_report(result_summary_file_name_, ash_report_file_name_ + "\n", stdio);
        else FileUtil::write_file_atomic(result_summary_file_name_, ash_report_file_name_, 0644);
        // `nullopt` signals success; any caught error becomes the returned message instead.
        return std::nullopt;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("ash report gather failed, error message: {0}", e.what());
        stdio->error(msg);
        stdio->verbose(fmt::format("{0}", e.what()));
        return msg;
    }
}

void GatherAshReportHandler::print_result() {
    stdio->print(FormtatText::warning("\nGather ash_report results stored in this directory: " + report_path_));
    stdio->print("");
}

VxdiagResult GatherAshReportHandler::handle() {
    if (!version_check()) {
        stdio->error("version check failed");
        return VxdiagResult::server_error("version check failed");
    }
    // `reasons` is handed to `option_failure`, which builds the result when options are rejected.
    ErrorNotes reasons(stdio);
    if (!init_option()) return option_failure(stdio, reasons);
    init_report_path();
    auto failure = execute();
    print_result();
    // The report directory has already been printed, even on failure.
    if (failure) return VxdiagResult::server_error(*failure);
    return VxdiagResult::success(Value{{"store_dir", report_path_}});
}

}  // namespace vxdiag
