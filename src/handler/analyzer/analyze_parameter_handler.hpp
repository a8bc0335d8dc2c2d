#pragma once
// `analyze parameter default|diff` and `analyze variable diff`: the cluster's
// parameters that left their defaults, that differ between servers of one
// scope, and the system variables changed since a snapshot of `gather
// variable`. Tables on screen and in ".table" files of a report directory.
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/io/format_text.hpp"
#include "common/result.hpp"

namespace vxdiag {

class VXConnector;

// What both analyses share: the sys connection made with the handler, the
// report directory and the snapshot file.
class ConfigAnalysisBase {
public:
    virtual ~ConfigAnalysisBase();
    VxdiagResult handle();

    const std::string& export_report_path() const { return export_report_path_; }

protected:
    // `kind` is "parameter" or "variable".
    ConfigAnalysisBase(std::shared_ptr<HandlerContext> context, std::string analyze_type, std::string kind);

    // Option checks; false after reporting.
    virtual bool init_option() = 0;
    virtual VxdiagResult execute() = 0;
    // The report directory of --store_dir (or "<kind>_report" here); false after reporting.
    bool init_report_dir();
    // The --file snapshot: exists and has the right header; false after reporting.
    bool check_file(const std::string& header_end);
    bool check_file_valid(const std::string& header_end);
    // "<stem>_<%Y-%m-%d-%H-%M-%S>.table" in the report directory.
    std::string table_file(const std::string& stem) const;
    std::string get_version();
    StyledText closing_command(const std::string& path) const;

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    std::string analyze_type_;
    std::string kind_;
    std::string export_report_path_;
    std::string file_name_;  // absolute --file path, or ""
    std::unique_ptr<VXConnector> vxconn_;
};

class AnalyzeParameterHandler : public ConfigAnalysisBase {
public:
    AnalyzeParameterHandler(std::shared_ptr<HandlerContext> context, std::string analyze_type = "default");

    // Q-DEFAULT, Q-NEW or Q-OLD for a server version (strict comparison).
    static std::string parameter_sql(const std::string& version, bool defaults_only);

protected:
    bool init_option() override;
    VxdiagResult execute() override;

private:
    VxdiagResult analyze_parameter_default();
    VxdiagResult alalyze_parameter_diff();
};

class AnalyzeVariableHandler : public ConfigAnalysisBase {
public:
    AnalyzeVariableHandler(std::shared_ptr<HandlerContext> context, std::string analyze_type = "diff");

protected:
    bool init_option() override;
    VxdiagResult execute() override;

private:
    VxdiagResult analyze_variable();
};

}  // namespace vxdiag
