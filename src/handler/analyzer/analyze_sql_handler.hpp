#pragma once
// `analyze sql`: per tenant, the slowest execution of each statement that the
// SQL audit view recorded in a time window, with its cached plan and the
// review rules' findings, beside a gather pack of cluster facts, in one HTML
// or JSON report under "vxdiag_analyze_sql_<from>_<to>_<now>".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "common/vx_connector.hpp"
#include "handler/analyzer/sql/rule_manager.hpp"

namespace vxdiag {

class AnalyzeSQLHandler {
public:
    explicit AnalyzeSQLHandler(std::shared_ptr<HandlerContext> context);
    ~AnalyzeSQLHandler();

    VxdiagResult handle();

    // The 51 keys of an audit record in report order; the last one,
    // "planCachePlanExplain", is added by the handler.
    static const std::vector<std::string>& audit_keys();

    // One execution (one trace) of a statement. `values` holds the JSON form
    // of each column in query order (decimal sums as floating numbers,
    // date-times as ISO-8601 text, NULL as null); `texts` the same columns as
    // the report shows them (the server's text, NULL as empty text).
    struct Record {
        Value values = Value::object();
        Value texts = Value::object();
        sql::StatementReview review;  // of the statement text
    };
    using TenantRecords = std::vector<std::pair<std::string, std::vector<Record>>>;

    // The tenant named in --user ("user@tenant", "user@tenant#cluster" or
    // "cluster:tenant:user"); nullopt when none can be derived.
    static std::optional<std::string> tenant_of_user(const std::string& user);

    // The first record of each (tenantId, dbId, sqlId) until a later one is
    // strictly slower; keys keep the place of their first record. Records
    // are added as they arrive, so only one per statement is ever held.
    class SlowestKeeper {
    public:
        void add(Record record);
        std::vector<Record> take() { return std::move(kept_); }

    private:
        std::vector<Record> kept_;
        std::unordered_map<std::string, size_t> index_;
    };
    // The keys a record needs for that choice.
    static const std::vector<std::string>& needed_keys();
    // The same over a list. A record lacking a needed key gives `missing`
    // that key and no records.
    static std::vector<Record> keep_slowest(std::vector<Record> records, std::string* missing);

    // The report bodies. `options` are the masked options, `cluster_info`
    // the cluster-information map.
    static std::string html_page(const TenantRecords& tenants, const Value& options, const Value& cluster_info);
    static std::string json_document(const TenantRecords& tenants, const std::string& run_dir,
                                     const std::string& from, const std::string& to, const std::string& level,
                                     const Value& cluster_info);

private:
    std::optional<VxdiagResult> init_option();
    void init_config();
    std::vector<std::string> tenant_names();
    // The slowest execution per statement of the tenant's audit rows; `raw`
    // receives the number of rows read, `missing` a needed key the rows lack.
    std::vector<Record> audit_records(const std::string& tenant, size_t& raw, std::string& missing);
    void add_plans_and_findings(TenantRecords& tenants);
    std::string plan_text(const Record& record);
    Value gather_cluster_info();

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    Value masked_options_ = Value::object();
    std::optional<std::string> user_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::string> port_;
    std::optional<std::string> tenant_name_;
    std::string level_ = "notice";
    std::string output_ = "html";
    int64_t limit_ = 2000;
    int64_t elapsed_time_ = 100000;
    std::string parent_dir_;
    std::string from_text_, to_text_;
    int64_t from_us_ = 0, to_us_ = 0;
    std::string version_ = "4.0.0.0";
    std::string run_dir_;
    std::string result_file_;
    std::unique_ptr<VXConnector> sys_connector_;
    std::unique_ptr<VXConnector> audit_connector_;
    // Seconds spent, for the closing verbose line.
    double query_seconds_ = 0, review_seconds_ = 0;
};

}  // namespace vxdiag
