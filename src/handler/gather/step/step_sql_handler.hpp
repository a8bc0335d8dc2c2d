#pragma once
// The SQL step of a scene. The statement's placeholders are filled with every
// value bound or escaped by the live connection (${name}: task variables,
// #{name}: --env values; a #{name} without a value skips the step). Gather
// scenes append the statement and its result as a grid table to
// "sql_result.txt" in the pack directory (continued in sql_result_1.txt, ...
// once a file holds 200 MiB); display scenes print an optional title and the
// result as a bordered table (DisplayTable) and return that text when the
// console is silent (the result document carries it), else the title only.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/value.hpp"
#include "handler/gather/scenes/scene_base.hpp"

namespace vxdiag {

class VXConnector;

// A query result held as text, compactly: every cell's bytes in one buffer
// (NULL as an empty cell), so a large result costs little more than its text.
struct StepResultText {
    std::vector<std::string> columns;
    std::string arena;
    std::vector<uint64_t> ends;  // end of each cell in `arena`, row by row

    size_t rows() const { return columns.empty() ? 0 : ends.size() / columns.size(); }
    std::string_view at(size_t row, size_t column) const;
};

class StepSQLHandler : public SafeStdio {
public:
    static constexpr long long REPORT_FILE_LIMIT = 209715200;  // 200 MiB
    static constexpr const char* REPORT_FILE = "sql_result.txt";

    // Gather mode opens the step's own connection to the cluster as the sys
    // tenant; display mode uses the run's connection.
    StepSQLHandler(SceneRun& run, const Value& step);
    ~StepSQLHandler();

    // Runs the step; the display text (gather: "").
    std::string execute();
    // Gather: appends "\n\nvxclient > <statement>\n<grid table>" to the
    // first file of the series below the size limit; false (reported, and
    // the step marked failed) when it could not be written.
    bool report(const std::string& statement, const StepResultText& result);
    Value& update_step_variable_dict() { return run_.task_variables; }

    // The file after `path` in the series: "a/sql_result.txt" ->
    // "a/sql_result_1.txt" -> "a/sql_result_2.txt".
    static std::string next_report_file(const std::string& path);
    // The first file of the series from `first` that is missing or holds
    // less than `limit` bytes.
    static std::string report_file_for(const std::string& first, long long limit = REPORT_FILE_LIMIT);

private:
    SceneRun& run_;
    const Value& step_;
    std::unique_ptr<VXConnector> own_db_;
    VXConnector* db_ = nullptr;
};

}  // namespace vxdiag
