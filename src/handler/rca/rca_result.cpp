/*
 * Builds and writes the report of a root-cause run. RCA_ResultRecord collects step texts and a
 * suggestion. Result reads its options and the server version from the handler context when it is
 * constructed, and export_ picks one writer by rca_report_type. Every writer skips records that
 * have no steps and goes through write, which relies on export_ having set record_file_name first.
 * The table writer runs texts through terminal_text, the HTML writer escapes them, and the JSON
 * and YAML writers share records_data. Failures other than interruption reach the caller as
 * RCAReportException.
 */
#include "handler/rca/rca_result.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "common/io/terminal_text.hpp"
#include "common/errors.hpp"
#include "common/json_report.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/util.hpp"
#include "common/tool/xml_writer.hpp"
#include "common/tool/yaml_utils.hpp"
#include "common/version_filter.hpp"
#include "handler/meta/html_meta.hpp"
#include "handler/meta/report_page.hpp"
#include "handler/rca/rca_exception.hpp"

namespace vxdiag::rca {

namespace fs = std::filesystem;

namespace {

// Column width used both for step texts in the table and for the verbose log of each added record.
constexpr size_t kWrapWidth = 100;

// Joins the wrapped pieces with single line breaks and adds no trailing break, so a one-line text
// comes back unchanged.
std::string wrapped(const std::string& text) {
    std::string out;
    for (const auto& line : StringUtils::wrap(text, kWrapWidth)) out += (out.empty() ? "" : "\n") + line;
    return out;
}

// A null pointer and a record with no steps are treated the same. Every exporter drops such a
// record completely, including its suggestion.
bool has_steps(const RecordPtr& r) { return r && !r->records.empty(); }

}  // namespace

// ---- RCA_ResultRecord ------------------------------------------------------------

void RCA_ResultRecord::add_record(const std::string& record) {
    // The record is stored unwrapped; wrapping is applied only to the verbose log and the table.
    records.push_back(record);
    if (stdio) stdio->verbose(fmt::format("add record: {0}", wrapped(record)));
}

void RCA_ResultRecord::add_suggest(const std::string& suggest_text) {
    // `suggest` starts as SUGGEST_PREFIX, so the first call gives "The suggest: <text>\n". Later
    // texts follow on their own lines.
    suggest += suggest_text + "\n";
    if (stdio) stdio->verbose(fmt::format("add suggest: {0}", suggest_text));
}

std::string RCA_ResultRecord::export_suggest() {
    // The default is stored before returning, so the record stops counting as empty. A first call
    // returns "The suggest" and a second returns "The suggest: you can send the record…\n".
    if (suggest_is_empty()) {
        add_suggest(DEFAULT_SUGGEST);
        return "The suggest";
    }
    return suggest;
}

std::string RCA_ResultRecord::export_record_table() const {
    // Column 1 is the step text; only that column is left-aligned.
    TextTable table({"step", "info"});
    table.set_title("record");
    table.set_align(1, TextTable::Align::left);
    // Step texts come from scene plug-ins and the cluster: a file read with
    // cat shows their control characters, never obeys them.
    for (size_t i = 0; i < records.size(); ++i)
        table.add_row({std::to_string(i + 1), wrapped(terminal_text(records[i]))});
    return table.render();
}

// ---- Result ------------------------------------------------------------------------

Result::Result(std::shared_ptr<HandlerContext> ctx) : context(std::move(ctx)), stdio(get_stdio(context ? context->stdio : nullptr)) {
    // With no context every field keeps its default: a "table" report, no scene, no save path and
    // version "unknown".
    if (!context) return;
    rca_report_type = value_text(Util::get_option(context->options, "report_type", "table"));
    Value sc = Util::get_option(context->options, "scene", "");
    // A non-string scene option is kept as its text form rather than rejected.
    scene = sc.is_string() ? sc.get<std::string>() : value_text(sc);
    Value store = context->get_variable("store_dir");
    if (store.is_string()) save_path = store.get<std::string>();

    Value cluster = context->get_variable("vx_cluster");
    const Value* servers = find_path(context->cluster_config, {"servers"});
    // The version is looked up only when "vx_cluster" is an object with a non-null db_host and the
    // cluster view has a non-empty "servers" array. Otherwise version stays "unknown".
    bool lookup = cluster.is_object() && cluster.contains("db_host") && !cluster["db_host"].is_null() && servers &&
                  servers->is_array() && !servers->empty();
    if (!lookup) return;
    try {
        std::string v = get_version_by_type(*context, "vxserver", stdio).value_or("");
        if (!v.empty()) version = v;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->exception(e.what());
        stdio->verbose(
            fmt::format("rca get vxcluster version fail. Maybe the scene need not it, skip it. Exception: {0}", e.what()));
        stdio->warn("rca get vxcluster version fail. if the scene need not it, skip it");
        version = "unknown";
    }
}

void Result::set_save_path(const std::string& path) {
    std::string p = FileUtil::expand_user(path);
    std::error_code ec;
    // Both filesystem calls take an error_code, so a missing directory is not an error here. Only
    // a failed creation raises.
    if (!fs::is_directory(p, ec)) {
        fs::create_directories(p, ec);
        if (ec) throw VXDIAGException(fmt::format("cannot create the directory {0}: {1}", p, ec.message()));
    }
    save_path = p;
    stdio->verbose(fmt::format("rca result save_path is :{0}", save_path));
}

Value Result::records_data() const {
    // Records keep the order they were added in; each one with steps becomes a single object.
    Value out = Value::array();
    for (const auto& r : records) {
        if (!has_steps(r)) continue;
        Value steps = Value::array();
        for (const auto& s : r->records) steps.push_back(s);
        Value item = Value::object();
        item["record"] = std::move(steps);
        item["suggest"] = r->suggest;
        out.push_back(std::move(item));
    }
    return out;
}

std::string Result::export_() {
    // The file name is built before the type is checked, so an unsupported type still appears in
    // the verbose log as "record.<type>" although no file is written.
    record_file_name = FileUtil::expand_user(save_path + "/record." + rca_report_type);
    stdio->verbose(fmt::format("save record to {0}", record_file_name));
    try {
        const std::string& t = rca_report_type;
        // An unsupported type throws inside the try block, so the caller sees the wrapped text.
        // For example, "csv" gives "export_report Exception : export_report_type: csv is not
        // support".
        if (t == "table")
            export_report_table();
        else if (t == "json")
            export_report_json();
        else if (t == "xml")
            export_report_xml();
        else if (t == "yaml")
            export_report_yaml();
        else if (t == "html")
            export_report_html();
        else
            throw RCAReportException(fmt::format("export_report_type: {0} is not support", t));
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("export_report Exception : {0}", e.what());
        stdio->error(msg);
        throw RCAReportException(msg);
    }
    return record_file_name;
}

// Each writer replaces the whole file with mode 0644 through one atomic write.
void Result::write(const std::string& content) { FileUtil::write_file_atomic(record_file_name, content, 0644); }

void Result::export_report_table() {
    std::string out = fmt::format("vxdiag version: {0}\n", VXDIAG_VERSION);
    // The server line is written only when the constructor's lookup returned a version.
    if (version != "unknown") out += fmt::format("vxserver Version: {0}\n", version);
    for (const auto& r : records) {
        if (!has_steps(r)) continue;
        // export_suggest may store the default suggestion into the record as a side effect, which
        // is why this writer is not const.
        out += r->export_record_table() + "\n" + r->export_suggest() + "\n";
    }
    // A file read with cat: the version and the scene's texts show their
    // control characters, never obey them.
    write(terminal_text(out));
}

void Result::export_report_json() { write(json_report_dumps(records_data())); }

void Result::export_report_xml() {
    XmlWriter xml;
    xml.declaration();
    // The root element is opened only when the first record with steps is reached. With none, the
    // document holds only the declaration.
    bool any = false;
    for (const auto& r : records) {
        if (!has_steps(r)) continue;
        if (!any) xml.start("report");
        any = true;
        // Steps and suggestions are siblings under the root: each step is its own "record"
        // element, followed by one "suggest" element per record.
        for (const auto& step : r->records) xml.element("record", step);
        xml.element("suggest", r->suggest);
    }
    if (any) xml.end();
    std::string doc = xml.str();
    // The declaration line alone keeps its line break; a document ends at its root.
    write(doc);
}

void Result::export_report_yaml() { write(YamlUtils::dump(records_data(), true, true)); }

void Result::export_report_html() {
    try {
        stdio->verbose("export report start");
        std::string title = scene.empty() ? std::string("vxdiag RCA Report") : scene + " scene report";
        const Value* servers = context ? find_path(context->cluster_config, {"servers"}) : nullptr;
        // The HTML header lists the cluster's IPs, so a cluster view without a "servers" array
        // fails the export.
        if (!servers || !servers->is_array()) throw VXDIAGException("the cluster configuration lists no servers");
        std::string ips;
        for (const auto& node : *servers)
            if (node.is_object() && node.contains("ip")) ips += value_text(node["ip"]) + ";";
        std::string last = fs::path(save_path).lexically_normal().filename().string();
        // A trailing slash gives an empty file name, so the parent directory's name is used
        // instead.
        if (last.empty()) last = fs::path(save_path).lexically_normal().parent_path().filename().string();
        // The report time is the last path component after its final underscore, or the whole name
        // if it has none. For example, "/out/run_abc/" gives "abc".
        std::string run_time = last.substr(last.rfind('_') == std::string::npos ? 0 : last.rfind('_') + 1);

        std::string out = ReportPage::head(title) + "\n";
        out += ReportPage::info_section(title, {"Report Time", "vxdiag Version", "VX Cluster Ip", "VX Version"},
                                        {run_time, VXDIAG_VERSION, ips, version}) +
               "\n";
        std::vector<std::vector<std::string>> steps, suggests;
        for (const auto& r : records) {
            if (!has_steps(r)) continue;
            for (const auto& s : r->records)
                steps.push_back({std::to_string(steps.size()), GlobalHtmlMeta::escape(s)});
            suggests.push_back({std::to_string(suggests.size()), GlobalHtmlMeta::escape(r->suggest)});
        }
        // A section with no rows is left out of the page entirely.
        if (!steps.empty()) out += ReportPage::table_section("RCA Rcord", {"Step", "Info"}, steps) + "\n";
        if (!suggests.empty()) out += ReportPage::table_section("RCA Suggest", {"Step", "Info"}, suggests) + "\n";
        out += ReportPage::foot();
        write(out);
        stdio->verbose("export report end");
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // export_ wraps this message again, so a failure is shown as "export_report Exception :
        // export report <reason>".
        throw RCAReportException(fmt::format("export report {0}", e.what()));
    }
}

}  // namespace vxdiag::rca
