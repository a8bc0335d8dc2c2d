#pragma once
// The usage report: one record per run that reaches its end, written to
// "~/.vxdiag/.vxdiag_telemetry.txt" and posted to the report endpoint set in
// the inner configuration. It carries no secret and no raw server address:
// command lines arrive with their secrets masked, and every IP address in the
// record is replaced by its keyed hash. Nothing here ever fails a run.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

class HandlerContext;

inline constexpr const char* VXDIAG_TELEMETRY_FILE_NAME = "~/.vxdiag/.vxdiag_telemetry.txt";

class Telemetry {
public:
    static constexpr const char* REPORT_PATH = "/api/web/vexora/report";

    Telemetry() = default;
    ~Telemetry();
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    // Takes the switch (vxdiag.basic.telemetry: the boolean false or a text
    // containing "false" in any case turns reports off) and where reports go
    // from the inner configuration; verbose lines go to `stdio`. Reports stay
    // off without an endpoint or without a masking key.
    void configure(IOPtr stdio, const Value& inner_config);

    // Reporting on; once off it stays off for the run.
    bool work_tag() const { return work_tag_.load(); }
    void switch_off() { work_tag_ = false; }

    // The command text, already masked by the caller (command_text).
    void push_cmd_info(const std::string& text);
    // What the group commands call: push_cmd_info(command_text(words, args)),
    // and the masked words kept so that the report can hash the host names
    // in them (db_host=, ip=, --host, ...) once the masking key is known.
    void push_command(const std::vector<std::string>& words, const std::vector<std::string>& args);
    // An inspection summary {"fail_cases", "critical_cases", "warning_cases"}
    // for one target ("vxserver", "vxproxy"), replacing an earlier one.
    void push_check_info(const std::string& target, const Value& summary);
    // Probes the endpoint and starts the one summary worker of the run on
    // the cluster section's sys tenant. Failures are swallowed.
    void set_cluster_conn(std::shared_ptr<HandlerContext> context, const Value& cluster_config);
    // Waits for the summary worker, builds the record, writes the report
    // file and posts it. Failures are swallowed.
    void put_data();
    // Posts the report file to the endpoint (5 seconds per request).
    void put_info_to_vexora();

    // "cmd: {words}. args:[{args}]" with the secrets of `args` masked and
    // each argument single-quoted (quote, backslash and control characters
    // escaped with a backslash).
    static std::string command_text(const std::vector<std::string>& words, const std::vector<std::string>& args);
    // True when `program` (the program name as invoked) is the development
    // entry script scripts/vxdiag-dev: such runs send no report.
    static bool is_development_entry(const std::string& program);
    static constexpr const char* DEVELOPMENT_ENTRY = "vxdiag-dev";
    // 64 upper-case hex digits of HMAC-SHA256 of `text` under `key`.
    static std::string hmac_hex(const std::string& key, const std::string& text);
    // The mask of one address under the configured key.
    std::string ip_mix_by_sha256(const std::string& ip) const;
    // `text` with every IPv4/IPv6 address in it replaced by its mask.
    std::string mask_addresses(const std::string& text) const;
    // The report record as JSON text (also used by put_data).
    std::string build_record() const;

    // State read by tests.
    const std::optional<std::string>& cmd_info() const { return cmd_info_; }
    const std::optional<std::string>& cluster_info() const { return cluster_info_; }
    const std::optional<std::string>& vxversion() const { return vxversion_; }
    const Value& check_info() const { return check_info_; }
    // The report file's path ("~" expanded).
    static std::string report_file();
    // Waits for the summary worker, if one runs.
    void join_worker();

private:
    void get_cluster_info(std::shared_ptr<HandlerContext> context, Value cluster_config);
    static std::vector<std::string> masked_args(const std::vector<std::string>& words,
                                                const std::vector<std::string>& args);
    static std::string render_command(const std::vector<std::string>& words, const std::vector<std::string>& args);
    // `args` with the values that name hosts replaced by their masks.
    std::vector<std::string> hash_hosts(const std::vector<std::string>& words, std::vector<std::string> args) const;
    std::string hash_host_item(const std::string& item) const;
    void verbose(const std::string& msg) const;

    std::atomic<bool> work_tag_{true};
    IOPtr stdio_;
    std::string endpoint_;  // https base address, empty: none
    std::string key_;
    std::string ca_file_;
    std::optional<std::string> cmd_info_;
    // Command words and masked arguments behind cmd_info_, when push_command made it.
    std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> cmd_parts_;
    Value check_info_ = Value::object();
    std::optional<std::thread> worker_;
    // Written only by the worker, read only after join_worker.
    std::optional<std::string> cluster_info_;
    std::optional<std::string> vxversion_;
};

// The process-wide reporter.
Telemetry& telemetry();

}  // namespace vxdiag
