#pragma once
// `gather tabledump`: one table of a business tenant for a support case:
// its CREATE TABLE statement (through the tenant's own account), its row
// count and its data size per server (through the sys tenant's views, the
// 4.x or the 3.x ones by server version). Results go to a text file of
// prompts and grid tables, the definition also to a directly executable
// script. The plan-monitor report runs it as an inner dump per table, with
// its inputs in context variables; inner dumps of one run share both files.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/result.hpp"
#include "common/value.hpp"

namespace vxdiag {

class VXConnector;

class GatherTableDumpHandler : public SafeStdio {
public:
    explicit GatherTableDumpHandler(std::shared_ptr<HandlerContext> context,
                                    std::string store_dir = "./vxdiag_gather_report", bool is_inner = false);
    ~GatherTableDumpHandler();

    // Code 200 {"store_dir"} for a complete dump that is not inner; 500
    // "init failed" when the start fails; 500 "execute failed: " and the
    // reason when the dump failed; 500 "execute failed" for an inner dump
    // that succeeded (its caller reads the files, not the code).
    VxdiagResult handle();

    // The tenant named by a user text "user@tenant#cluster": after the first
    // "@" up to a "#" that comes later, else all after the "@"; a text
    // without "@" is itself the tenant.
    static std::string tenant_from_user(const std::string& user);
    // Backticks removed and, of a dotted name, only the part after the last "." (trimmed).
    static std::string clean_table_name(const std::string& table);
    // `name` as a backtick-quoted identifier (inner backticks doubled).
    static std::string quote_identifier(const std::string& name);

    const std::string& store_dir() const { return store_dir_; }
    const std::string& result_file() const { return result_file_; }
    const std::string& script_file() const { return script_file_; }

private:
    struct TextResult {
        std::vector<std::string> columns;
        std::vector<bool> numeric;  // per column: printed as a number on the console
        std::vector<std::vector<std::optional<std::string>>> rows;
    };

    // The start: options, context variables, connections, file names.
    // false after its failure has been reported.
    bool init();
    bool start();
    bool execute();
    bool get_table_schema();
    bool get_table_info();
    bool get_table_info_v3();
    // The rows of a sys-tenant statement; none (nullopt) after the error
    // `none_error`. With `shown_as`, the rows are printed after that label
    // and the statement and its table appended to the result file.
    std::optional<TextResult> sys_rows(const char* sql, const std::vector<Value>& params, const char* none_error,
                                       const char* shown_as = nullptr);
    TextResult query(VXConnector& conn, const std::string& sql, const std::vector<Value>& params);
    // The statement as a reader of the result file should see it: each "%s"
    // shown as the literal of its parameter.
    static std::string shown_statement(const std::string& sql, const std::vector<Value>& params);
    static std::string rows_text(const TextResult& r);
    void report(const std::string& sql, const TextResult& r);
    void report_simple(const std::string& sql, const std::string& body);
    void append_create_table_sql(const std::string& definition);
    void print_result();

    std::shared_ptr<HandlerContext> context_;
    std::string store_dir_;
    bool is_inner_;
    std::string database_;
    std::string table_;
    std::string user_;
    std::string password_;
    std::string tenant_name_;
    int64_t gather_timestamp_ = 0;
    std::string result_file_;
    std::string script_file_;
    std::unique_ptr<VXConnector> sys_connector_;
    std::unique_ptr<VXConnector> tenant_connector_;
    std::string version_;
    std::string failure_;  // why the dump failed, for the result
    std::chrono::steady_clock::time_point started_;
};

}  // namespace vxdiag
