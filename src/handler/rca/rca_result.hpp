#pragma once
// What a root-cause scene found: RCA_ResultRecord holds numbered step texts
// and one suggestion; Result holds a scene's records and writes them once,
// into "record.<type>" of the run directory, as a table, JSON, XML, YAML or
// HTML file, and gives them as plain data for the command's result.
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag::rca {

class RCA_ResultRecord {
public:
    static constexpr const char* SUGGEST_PREFIX = "The suggest: ";
    static constexpr const char* DEFAULT_SUGGEST = "you can send the record to the developer to get the suggest";

    explicit RCA_ResultRecord(IOPtr stdio = nullptr) : stdio(std::move(stdio)) {}

    std::vector<std::string> records;
    std::string suggest = SUGGEST_PREFIX;
    IOPtr stdio;  // verbose logging; none when null

    void add_record(const std::string& record);
    // Appends the text and a line break to `suggest`.
    void add_suggest(const std::string& suggest_text);
    bool suggest_is_empty() const { return suggest == SUGGEST_PREFIX; }
    // With no suggestion yet: adds the default one and returns "The suggest";
    // otherwise `suggest` as it is.
    std::string export_suggest();
    // Grid table titled "record": step number from 1 and the step text
    // wrapped to lines of at most 100 characters.
    std::string export_record_table() const;
};

using RecordPtr = std::shared_ptr<RCA_ResultRecord>;

class Result {
public:
    static constexpr const char* VXDIAG_VERSION = "5.0.0";

    // Reads `--report_type`, `--scene` and the context variable "store_dir";
    // looks the server version up when "vx_cluster" is set with a db_host and
    // the cluster view lists servers (a failure leaves "unknown").
    explicit Result(std::shared_ptr<HandlerContext> context);

    std::shared_ptr<HandlerContext> context;
    IOPtr stdio;
    std::vector<RecordPtr> records;
    std::string save_path;
    std::string record_file_name;
    std::string rca_report_type = "table";
    std::string scene;
    std::string version = "unknown";

    // "~" expanded; the directory is made with its parents when missing.
    void set_save_path(const std::string& path);
    // Writes "<save_path>/record.<type>" and returns its path. Failures are
    // printed as "export_report Exception : <reason>" and raised as
    // RCAReportException.
    std::string export_();
    // One {"record": [...], "suggest": ...} per record with steps.
    Value records_data() const;

    void export_report_table();
    void export_report_json();
    void export_report_xml();
    void export_report_yaml();
    void export_report_html();

private:
    void write(const std::string& content);
};

}  // namespace vxdiag::rca
