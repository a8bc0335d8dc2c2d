#pragma once
// `gather dbms_xplan`: for the statement of one trace id, the cached cursor's
// plan (DBMS_XPLAN.DISPLAY_CURSOR) and an optimizer trace (enable_opt_trace
// around an EXPLAIN of the statement), whose file the database writes into
// some server's log directory and which is fetched over SSH. Every trace file
// this tool names ("*_vxdiag_*.trac") is removed from every node afterwards.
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

class GatherDBMSXPLANHandler : public SafeStdio {
public:
    explicit GatherDBMSXPLANHandler(std::shared_ptr<HandlerContext> context, std::string store_dir = "./",
                                    bool is_scene = false, bool is_inner = false);
    ~GatherDBMSXPLANHandler();

    // 200 {"store_dir"} when the work succeeded; 500 "init failed", or
    // "execute failed: " and the reason, otherwise. The clean-up runs after
    // every execute.
    VxdiagResult handle();

    // The host command that lists the trace files of `identifier` under
    // `log_dir` (both reach the shell as quoted words).
    static std::string build_find_latest_log_cmd(const std::string& log_dir, const std::string& identifier);
    // The local name of a fetched trace file: the node address with "." as
    // "_", "_", and the base name of `remote_path`; nullopt for a base name
    // that is empty, "." or "..".
    static std::optional<std::string> local_trace_name(const std::string& address, const std::string& remote_path);
    // The five optimizer-trace lines of the result file.
    static std::string opt_trace_block(const std::string& identifier, const std::string& sql);

    const std::string& store_dir() const { return store_dir_; }
    const std::string& opt_trace_file_suffix() const { return opt_trace_file_suffix_; }

private:
    struct Row {
        std::string node;
        std::string error;  // empty: completed
        long long size = 0;
        long long seconds = 0;
        std::string pack_path;
    };

    bool init();
    bool init_config();
    bool execute();
    void get_opt_trace();
    bool get_display_cursor();
    bool get_sql_audit_from_trace_id();
    Row handle_from_node(const Value& node, const std::string& local_dir);
    std::string generate_opt_trace(const std::string& sql);
    void report(const std::string& text);
    void init_db_conn();
    void clean_up();

    std::shared_ptr<HandlerContext> context_;
    std::string store_dir_;
    bool is_scene_;
    bool is_inner_;
    std::optional<std::string> trace_id_;
    std::string scope_ = "all";
    std::optional<std::string> tenant_user_;
    std::string tenant_password_;
    std::string opt_trace_file_suffix_;
    std::string raw_query_sql_, db_name_, plan_id_, tenant_id_, svr_ip_, svr_port_;
    std::unique_ptr<VXConnector> vx_connector_;
    std::unique_ptr<VXConnector> tenant_connector_;
    long long file_size_limit_ = 2147483648LL;
    bool skip_gather_ = false;
    bool retry_opt_trace_ = true;
    std::string file_name_;
    std::string failure_;  // why execute failed, for the result
    int64_t gather_timestamp_;
    Value nodes_ = Value::array();
    std::chrono::steady_clock::time_point started_;
};

}  // namespace vxdiag
