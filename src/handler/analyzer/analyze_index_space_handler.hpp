#pragma once
// `analyze index_space`: how much disk an existing index (`--index_name`) or
// a planned one (`--column_names`) takes on each server, estimated from the
// table's stored size and the share of the index's columns, beside the data
// disk space each server still has free.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"

namespace vxdiag {

class VXConnector;

// Bytes as text: two decimals, a blank and B, KB, MB, ... YB; "0B" for zero;
// a leading "-" for a negative size.
std::string translate_byte(int64_t bytes);

class AnalyzeIndexSpaceHandler {
public:
    explicit AnalyzeIndexSpaceHandler(std::shared_ptr<HandlerContext> context);
    ~AnalyzeIndexSpaceHandler();
    VxdiagResult handle();

    // The LIKE pattern "%<name>%" with %, _ and \ of the name escaped.
    static std::string contains_pattern(const std::string& name);

private:
    void init_option();
    void export_report_table();
    Value execute() const;
    std::string first_value(const std::string& sql, const std::vector<Value>& params, size_t* rows = nullptr);

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    std::string vx_version_;
    std::unique_ptr<VXConnector> sys_connector_;
    std::string tenant_id_, database_id_, table_id_, index_id_;
    std::vector<std::string> column_names_;
    Value result_map_list_ = Value::array();
};

}  // namespace vxdiag
