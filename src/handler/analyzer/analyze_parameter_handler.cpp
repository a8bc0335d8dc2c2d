/*
 * Implements the parameter and variable analyses on one shared base. The constructor opens a
 * sys-tenant connection from the cluster config. handle() runs the subclass's init_option, creates
 * the report directory and then calls execute. The parameter "default" route either asks a newer
 * server for its non-default values, or compares live values with a snapshot CSV under a composite
 * key; "diff" groups values by scope and name and lists the names whose values differ between
 * servers. The variable analysis compares live system variables with a snapshot the same way.
 * Every table is printed and written to a timestamped ".table" file.
 */
#include "handler/analyzer/analyze_parameter_handler.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <set>

#include "common/option_failure.hpp"
#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/io/format_text.hpp"
#include "common/tool/csv_reader.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/vx_connector.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"

namespace fs = std::filesystem;

namespace vxdiag {

namespace {

// Local time of the call, formatted to 19 characters, which fits the 32-byte buffer; localtime_r
// keeps this free of the shared static that localtime uses.
std::string now_table_time() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &tm);
    return buf;
}

// SQL NULL becomes "None", the same text the old-server query selects as TENANT_ID for cluster
// rows, so group_of treats both alike.
std::string cell(const Value& v) {
    if (v.is_null()) return "None";
    return value_text(v);
}

// Every snapshot record but the header ("VERSION" in its first field); a
// record shorter than `fields` fails the analysis.
std::vector<std::vector<std::string>> snapshot_records(const std::string& path, size_t fields) {
    // Each record comes back with at least `fields` entries, so callers may index rec[0] to
    // rec[fields-1]; with fields 8, rec[7] is always present.
    CsvReader reader = CsvReader::from_file(path);
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> rec;
    while (reader.next(rec)) {
        // A blank line reads as one empty field and is skipped before the width check, so blank
        // lines never fail the analysis.
        if (rec.size() == 1 && rec[0].empty()) continue;  // an empty line
        if (!rec.empty() && rec[0] == "VERSION") continue;
        // The reader's current line number names the bad record in the message.
        if (rec.size() < fields)
            throw VXDIAGException(fmt::format("record of line {0} of {1} has {2} fields, {3} expected", reader.line(),
                                              path, rec.size(), fields));
        out.push_back(rec);
    }
    return out;
}

// Insertion-ordered map whose later values replace earlier ones in place.
struct OrderedValues {
    // First-seen order of keys; a key appears here once however often it is put.
    std::vector<std::string> keys;
    std::map<std::string, std::string> values;
    // put("a","1"), put("b","2"), put("a","3") leaves keys {a, b} with a mapped to "3".
    void put(const std::string& k, const std::string& v) {
        if (!values.count(k)) keys.push_back(k);
        values[k] = v;
    }
};

// Each field is followed by the 0x1F byte, so {"a","b"} becomes "a\x1fb\x1f". The separator keeps
// {"ab","c"} apart from {"a","bc"}.
std::string key_of(const std::vector<std::string>& fields) {
    std::string k;
    for (const auto& f : fields) k += f + '\x1f';
    return k;
}

// Inverse of key_of: because every field ends with the separator, the last one is consumed and no
// extra empty field appears. "a\x1f\x1f" gives {"a", ""}.
std::vector<std::string> split_key(const std::string& k) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < k.size()) {
        size_t e = k.find('\x1f', p);
        out.push_back(k.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

}  // namespace

// ---- shared ---------------------------------------------------------------------------------

ConfigAnalysisBase::ConfigAnalysisBase(std::shared_ptr<HandlerContext> context, std::string analyze_type,
                                       std::string kind)
    : context_(std::move(context)),
      stdio_(get_stdio(context_ ? context_->stdio : nullptr)),
      analyze_type_(std::move(analyze_type)),
      kind_(std::move(kind)) {
    // Missing host or user settings become empty text and a missing port becomes null. A null
    // password becomes nullopt, which is distinct from an empty password.
    const Value& c = context_->cluster_config;
    try {
        const Value* host = find_path(c, {"db_host"});
        const Value* port = find_path(c, {"db_port"});
        const Value* user = find_path(c, {"tenant_sys", "user"});
        const Value* password = find_path(c, {"tenant_sys", "password"});
        vxconn_ = std::make_unique<VXConnector>(
            context_, host ? value_text(*host) : "", port ? *port : Value(nullptr), user ? value_text(*user) : "",
            password && !password->is_null() ? std::optional<std::string>(value_text(*password)) : std::nullopt,
            std::string("vexora"), 10000);
    } catch (const InterruptedError&) {
        // A user interrupt is rethrown as is, so it is not reported as a connection failure.
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("Failed to connect to database: {0}", e.what());
        stdio_->error(msg);
        // A setting the user left out or wrote wrong stays the user's mistake.
        if (dynamic_cast<const VXDIAGInvalidArgs*>(&e)) throw VXDIAGInvalidArgs(msg);
        // Any other failure is turned into a format exception carrying the printed message.
        throw VXDIAGFormatException(msg);
    }
}

ConfigAnalysisBase::~ConfigAnalysisBase() = default;

// A --store_dir of "./" counts as not given, so the default "<kind>_report" under the current
// directory is used instead.
bool ConfigAnalysisBase::init_report_dir() {
    auto store = analyzer::option_text(context_->options, "store_dir");
    if (store && *store != "./") {
        export_report_path_ = fs::absolute(FileUtil::expand_user(*store)).lexically_normal().string();
        // Strips a trailing slash; the size check keeps a bare "/" intact.
        if (export_report_path_.size() > 1 && export_report_path_.back() == '/') export_report_path_.pop_back();
        // A missing directory only draws a warning here; handle() creates it after init_option
        // succeeds.
        if (!fs::is_directory(export_report_path_))
            stdio_->warn(
                fmt::format("args --store_dir [{0}] incorrect: No such directory, Now create it",
                            echoed(export_report_path_)));
    } else {
        export_report_path_ = (fs::current_path() / (kind_ + "_report")).string();
        if (!fs::is_directory(export_report_path_))
            stdio_->warn(fmt::format("The report directory is not specified, and a \"{0}_report\" directory will be "
                                     "created in the current directory.",
                                     kind_));
    }
    // Always true; the variable handler's check of this result never fails.
    return true;
}

// Reads only the first line of --file, byte by byte. If the open fails, the reason is shown
// verbosely and `first` stays empty, so the file is rejected with the error below.
bool ConfigAnalysisBase::check_file_valid(const std::string& header_end) {
    std::string first;
    {
        int fd = -1;
        try {
            fd = FileUtil::open_regular_file(file_name_);
        } catch (const std::exception& e) {
            stdio_->verbose(e.what());
        }
        FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
        // If fdopen fails, no FILE owns the descriptor, so it is closed here.
        if (fd >= 0 && !f) ::close(fd);
        if (f) {
            int ch;
            while ((ch = std::fgetc(f)) != EOF && ch != '\n') first.push_back(static_cast<char>(ch));
            std::fclose(f);
        }
    }
    std::string t(StringUtils::trim(first));
    // After trimming, the line must start with "VERSION" and end with header_end. A parameter
    // snapshot passes with a header like "VERSION,...,ISDEFAULT".
    bool ok = !t.empty() && t.rfind("VERSION", 0) == 0 && t.size() >= header_end.size() &&
              t.compare(t.size() - header_end.size(), header_end.size(), header_end) == 0;
    if (!ok)
        stdio_->error(
            fmt::format("args --file [{0}] is not a valid {1} file, Please specify it again", file_name_, kind_));
    return ok;
}

// Without --file this succeeds and file_name_ stays empty; each caller decides whether a snapshot
// is required.
bool ConfigAnalysisBase::check_file(const std::string& header_end) {
    auto file = analyzer::option_text(context_->options, "file");
    if (!file) return true;
    file_name_ = fs::absolute(FileUtil::expand_user(*file)).lexically_normal().string();
    if (!fs::is_regular_file(file_name_)) {
        stdio_->error(fmt::format("args --file [{0}] not exist: No such file, Please specify it again", file_name_));
        return false;
    }
    return check_file_valid(header_end);
}

// The name has a one-second resolution, so two tables with the same stem written in the same
// second get the same path.
std::string ConfigAnalysisBase::table_file(const std::string& stem) const {
    return (fs::path(export_report_path_) / (stem + "_" + now_table_time() + ".table")).string();
}

// A failed lookup warns and gives "", which the callers still pass to their version comparisons.
std::string ConfigAnalysisBase::get_version() {
    try {
        std::string v = command::get_vxserver_version_by_sql(*context_, context_->cluster_config);
        stdio_->verbose(fmt::format("get vxserver version: {0}", v));
        return v;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->warn(fmt::format("failed to get vxserver version:{0}", e.what()));
        return "";
    }
}

// Ends with the quote that closes the "cmd '" opened in the caller's message, giving "... cmd '
// cat <path> '".
StyledText ConfigAnalysisBase::closing_command(const std::string& path) const {
    return FormtatText::warning(" cat " + shell_quote(path) + " ") + "'";
}

VxdiagResult ConfigAnalysisBase::handle() {
    // Set up before init_option so that the errors it reports are available to option_failure.
    ErrorNotes reasons(stdio_);
    // init_option must run first: it sets export_report_path_, which create_directories needs.
    if (!init_option()) return option_failure(stdio_, reasons);
    stdio_->verbose(fmt::format("Use {0} as pack dir.", export_report_path_));
    fs::create_directories(export_report_path_);
    return execute();
}

// ---- parameters ------------------------------------------------------------------------------

AnalyzeParameterHandler::AnalyzeParameterHandler(std::shared_ptr<HandlerContext> context, std::string analyze_type)
    : ConfigAnalysisBase(std::move(context), analyze_type.empty() ? "default" : std::move(analyze_type),
                         "parameter") {}

std::string AnalyzeParameterHandler::parameter_sql(const std::string& version, bool defaults_only) {
    if (defaults_only)
        return "select version(), svr_ip, svr_port, zone, scope, TENANT_ID, name, value, section, EDIT_LEVEL, now(), "
               "default_value, isdefault from GV$VX_PARAMETERS where isdefault = 'NO' order by 5, 2, 3, 4, 7";
    if (StringUtils::compare_versions_greater(version, "4.0.0.0"))
        return "select version(), svr_ip, svr_port, zone, scope, TENANT_ID, name, value, section, EDIT_LEVEL, now(), "
               "'', '' from GV$VX_PARAMETERS order by 5, 2, 3, 4, 7";
    return "select version(), svr_ip, svr_port, zone, scope, TENANT_ID, name, value, section, EDIT_LEVEL, now(), "
           "'', '' from vexora.__all_virtual_tenant_parameter_info "
           "union select version(), svr_ip, svr_port, zone, scope, 'None', name, value, section, EDIT_LEVEL, now(), "
           "'', '' from vexora.__all_virtual_sys_parameter_stat where scope = 'CLUSTER' order by 5, 2, 3, 4, 7";
}

bool AnalyzeParameterHandler::init_option() {
    init_report_dir();
    // A parameter snapshot's header must end with "ISDEFAULT".
    return check_file("ISDEFAULT");
}

VxdiagResult AnalyzeParameterHandler::execute() {
    try {
        // Any analyze_type other than "default" runs the diff.
        return analyze_type_ == "default" ? analyze_parameter_default() : alalyze_parameter_diff();
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // Errors other than interrupts become a server_error result instead of propagating.
        std::string msg = fmt::format("parameter info analyze failed, error message: {0}", e.what());
        stdio_->error(msg);
        return VxdiagResult::server_error(msg);
    }
}

VxdiagResult AnalyzeParameterHandler::analyze_parameter_default() {
    static const std::vector<std::string> columns = {"IP",        "PORT", "ZONE",          "CLUSTER",
                                                     "TENANT_ID", "NAME", "DEFAULT_VALUE", "CURRENT_VALUE"};
    std::string version = get_version();
    std::vector<std::vector<std::string>> rows;
    std::string path;
    auto write_table = [&](const std::string& text) {
        path = table_file("parameter_default");
        FileUtil::append_text_report(path, text + "\n", stdio_);
    };
    if (StringUtils::compare_versions_greater(version, "4.2.2.0")) {
        if (!file_name_.empty())
            stdio_->warn("the version of Vexora is greater than 4.2.2, an initialization parameter file will be ignored");
        auto [cols, data] = vxconn_->execute_sql_return_columns_and_data(parameter_sql(version, true));
        // r[11] is the default value and r[7] the current one, matching the last two column
        // headers.
        for (const auto& r : data)
            rows.push_back({cell(r[1]), cell(r[2]), cell(r[3]), cell(r[4]), cell(r[5]), cell(r[6]), cell(r[11]),
                            cell(r[7])});
        std::string text = TextTable::bordered(columns, rows);
        write_table(text);
        stdio_->print(text);
        stdio_->print("Analyze parameter default finished. For more details, please run cmd '" + closing_command(path));
        return VxdiagResult::success(Value{{"result", text}, {"file_name", path}});
    }
    // Older servers need the snapshot; without it the analysis fails.
    if (file_name_.empty()) {
        std::string msg = "the version of Vexora is lower than 4.2.2, an initialization parameter file must be provided "
                          "to find non-default values";
        stdio_->error(msg);
        return VxdiagResult::server_error(msg);
    }
    OrderedValues db, snap;
    auto [cols, data] = vxconn_->execute_sql_return_columns_and_data(parameter_sql(version, false));
    for (const auto& r : data)
        db.put(key_of({cell(r[1]), cell(r[2]), cell(r[3]), cell(r[4]), cell(r[5]), cell(r[6])}), cell(r[7]));
    for (const auto& rec : snapshot_records(file_name_, 8))
        snap.put(key_of({rec[1], rec[2], rec[3], rec[4], rec[5], rec[6]}), rec[7]);
    // Walks live keys in query order. Keys missing from either side and unchanged values add no
    // row; the snapshot's value fills DEFAULT_VALUE and the live one CURRENT_VALUE.
    for (const auto& k : db.keys) {
        auto it = snap.values.find(k);
        if (it == snap.values.end() || it->second == db.values[k]) continue;
        auto f = split_key(k);
        rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], it->second, db.values[k]});
    }
    std::string text = TextTable::bordered(columns, rows);
    // The table is written even when it has no rows.
    write_table(text);
    if (!rows.empty()) {
        stdio_->print(text);
        stdio_->print("Analyze parameter default finished. For more details, please run cmd '" + closing_command(path));
    } else {
        stdio_->print("Analyze parameter default finished. All parameter values are the same as the default values.");
    }
    return VxdiagResult::success(Value{{"result", text}, {"file_name", path}});
}

VxdiagResult AnalyzeParameterHandler::alalyze_parameter_diff() {
    // (scope group, name, server, value) in row order.
    std::vector<std::array<std::string, 4>> entries;
    // An empty or "None" tenant groups as CLUSTER; tenant "1002" gets the title
    // "SCOPE:TENANT-1002".
    auto group_of = [](const std::string& tenant) { return tenant.empty() || tenant == "None" ? "CLUSTER" : tenant; };
    if (file_name_.empty()) {
        std::string version = get_version();
        auto [cols, data] = vxconn_->execute_sql_return_columns_and_data(parameter_sql(version, false));
        for (const auto& r : data)
            entries.push_back({group_of(cell(r[5])), cell(r[6]), cell(r[1]) + ":" + cell(r[2]), cell(r[7])});
    } else {
        for (const auto& rec : snapshot_records(file_name_, 8))
            entries.push_back({group_of(rec[5]), rec[6], rec[1] + ":" + rec[2], rec[7]});
    }
    std::vector<std::string> groups;
    std::map<std::string, std::vector<std::string>> names;  // group -> names in order
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>> by_name;
    // Groups and names keep first-seen order; by_name gathers each (server, value) pair per
    // (group, name).
    for (const auto& e : entries) {
        if (!names.count(e[0])) groups.push_back(e[0]);
        auto& list = by_name[{e[0], e[1]}];
        if (list.empty()) names[e[0]].push_back(e[1]);
        list.emplace_back(e[2], e[3]);
    }
    // These three names are never reported, even when their values differ.
    static const std::set<std::string> skipped = {"local_ip", "vxserver_id", "zone"};
    std::string path = table_file("parameter_diff");
    FileUtil::append_text_report(path, "", stdio_);
    Value tables = Value::array();
    for (const auto& g : groups) {
        std::vector<std::vector<std::string>> rows;
        for (const auto& n : names[g]) {
            if (skipped.count(n)) continue;
            const auto& list = by_name[{g, n}];
            std::set<std::string> values;
            for (const auto& [server, value] : list) values.insert(value);
            // Only names with at least two distinct values are kept. Values "1","1","2" give a set
            // of size 2, and all three servers are listed, one JSON object per line.
            if (values.size() <= 1) continue;
            std::string diff;
            for (const auto& [server, value] : list)
                diff += (diff.empty() ? "" : "\n") + json_dumps(Value{{"vxserver", server}, {"value", value}}, true);
            rows.push_back({n, diff});
        }
        if (rows.empty()) continue;
        TextTable t({"name", "diff"});
        t.add_rows(rows);
        t.set_title(g == "CLUSTER" ? "SCOPE:CLUSTER" : "SCOPE:TENANT-" + g);
        std::string text = t.render();
        FileUtil::append_text_report(path, text + "\n", stdio_);
        stdio_->print(text);
        tables.push_back(text);
    }
    if (!tables.empty()) {
        stdio_->print("Analyze parameter diff finished. For more details, please run cmd '" + closing_command(path));
        // The "store_dir" key holds the table file's path; when nothing differs, the result
        // carries no path.
        return VxdiagResult::success(Value{{"result", tables}, {"store_dir", path}});
    }
    std::string msg = "Analyze parameter diff finished. All parameter settings are consistent among vxservers";
    stdio_->print(msg);
    return VxdiagResult::success(Value{{"result", msg}});
}

// ---- variables --------------------------------------------------------------------------------

AnalyzeVariableHandler::AnalyzeVariableHandler(std::shared_ptr<HandlerContext> context, std::string analyze_type)
    : ConfigAnalysisBase(std::move(context), analyze_type.empty() ? "diff" : std::move(analyze_type), "variable") {}

bool AnalyzeVariableHandler::init_option() {
    // Unlike the parameter analysis, variables always need a snapshot, whose header must end with
    // "RECORD_TIME".
    if (!analyzer::option_text(context_->options, "file")) {
        stdio_->error("args --file need provided to find the parts where variables have changed.");
        return false;
    }
    if (!check_file("RECORD_TIME")) return false;
    return init_report_dir();
}

VxdiagResult AnalyzeVariableHandler::execute() {
    try {
        return analyze_variable();
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("variable info analyze failed, error message: {0}", e.what());
        stdio_->error(msg);
        return VxdiagResult::server_error(msg);
    }
}

VxdiagResult AnalyzeVariableHandler::analyze_variable() {
    auto [cols, data] = vxconn_->execute_sql_return_columns_and_data(
        "select version(), tenant_id, zone, name, gmt_modified, value, flags, min_val, max_val, now() "
        "from vexora.__all_virtual_sys_variable order by 2, 4, 5");
    // A NULL value is written as an empty field by the snapshot: both read as "".
    auto value_of = [](const Value& v) { return v.is_null() ? std::string() : value_text(v); };
    OrderedValues db;
    // Key: tenant_id and name only.
    for (const auto& r : data) db.put(key_of({cell(r[1]), cell(r[3])}), value_of(r[5]));
    OrderedValues snap;
    std::string since;
    for (const auto& rec : snapshot_records(file_name_, 6)) {
        snap.put(key_of({rec[1], rec[3]}), rec[5]);
        // since is the last field of the first record where that field is non-empty.
        if (since.empty() && !rec.back().empty()) since = rec.back();
    }
    std::vector<std::vector<std::string>> rows;
    // For each changed key, every live row with that key is listed (zone is not part of the key),
    // each showing the snapshot's value for the key.
    for (const auto& k : db.keys) {
        auto it = snap.values.find(k);
        if (it == snap.values.end() || it->second == db.values[k]) continue;
        for (const auto& r : data)
            if (key_of({cell(r[1]), cell(r[3])}) == k)
                rows.push_back({value_text(r[0]), cell(r[1]), cell(r[2]), cell(r[3]), it->second, value_of(r[5])});
    }
    // With no changes, no table file is written.
    if (rows.empty()) {
        stdio_->print(fmt::format("Analyze variables changed finished. Since {0}, No changes in variables", since));
        return VxdiagResult::success(Value{{"result", fmt::format("Since {0}, No changes in variables", since)}});
    }
    std::string text =
        TextTable::bordered({"VERSION", "TENANT_ID", "ZONE", "NAME", "LAST_VALUE", "CURRENT_VALUE"}, rows);
    std::string path = table_file("variables_changed");
    FileUtil::append_text_report(path, text + "\n", stdio_);
    stdio_->print(FormtatText::error(fmt::format("Since {0}, the following variables have changed：", since)));
    stdio_->print(text);
    stdio_->print("Analyze variables changed finished. For more details, please run cmd '" + closing_command(path));
    return VxdiagResult::success(Value{{"result", text}});
}

}  // namespace vxdiag
