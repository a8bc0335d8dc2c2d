#pragma once
// The error-code reading of server logs: which codes ("ret=-<digits>") and
// crash markers ("CRASH ERROR") a file holds, how often, when, with which
// trace IDs and for which tenants; and the summary grid, the details and the
// by-tenant table built from the results of every node.
#include <cstdint>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

struct LogErrorRecord {
    std::string file_name;
    long long count = 0;
    std::string first_found_time;
    std::string last_found_time;
    std::vector<std::string> trace_id_list;
    std::unordered_set<std::string> trace_ids_seen;  // the list's IDs, for the repeat test
    // Tenant crash records: the crash threads of the files that counted them,
    // each once, in the order first met.
    std::vector<std::string> crash_threads;
    std::unordered_set<std::string> crash_seen;

    void add_trace_id(const std::string& id);
    void add_crash_thread(const std::string& name);
};

// Codes in the order first met.
class CodeRecords {
public:
    LogErrorRecord* find(const std::string& code);
    LogErrorRecord& insert(const std::string& code, LogErrorRecord record);
    const std::vector<std::pair<std::string, LogErrorRecord>>& items() const { return items_; }
    std::vector<std::pair<std::string, LogErrorRecord>>& items() { return items_; }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    std::vector<std::pair<std::string, LogErrorRecord>> items_;
    std::unordered_map<std::string, size_t> index_;
};

// What one file says.
struct LogFileResult {
    std::string file_name;
    CodeRecords codes;
    std::map<std::string, std::map<std::string, LogErrorRecord>> tenants;  // tenant key -> code -> record
    std::vector<std::string> crash_threads;                               // each once, in the order first met
    std::unordered_set<std::string> crash_seen;                           // while the file is read

    // "crash thread:" and the names joined by ","; "" when there is none.
    std::string crash_text() const;
};

// One node's part of the summary.
struct LogNodeResult {
    std::string name;
    std::string error;  // "" when the node was analysed
    std::vector<LogFileResult> files;
    // Files that could not be read (file, why): each gets an error row, and
    // a node with one is never reported as passing.
    std::vector<std::pair<std::string, std::string>> unread;
};

class LogErrorParser {
public:
    static constexpr const char* CRASH_KEY = "CRASH_ERROR";

    int log_level = 30;                        // lowest level counted (WARN)
    bool by_tenant = true;
    std::optional<std::string> tenant_filter;  // trimmed --tenant_id

    // Reads `path` one line at a time, a gzip-compressed file decompressed.
    // Throws VXDIAGException when the file cannot be read (a damaged or other
    // compression too). `io` receives one "crash_error:{0}" line for a file
    // with crash threads. With `limit`, only the file's first `limit` bytes
    // are read; `shown_name` (when not empty) is the name the results carry
    // instead of `path`.
    LogFileResult parse_file(const std::string& path, const IOPtr& io = nullptr, uint64_t limit = UINT64_MAX,
                             const std::string& shown_name = "") const;
    // One raw line (surrounding white space allowed) into `out`.
    void parse_line(std::string_view line, LogFileResult& out) const;

    // The rules, one per step.
    static std::string get_time_from_vx_log_line(std::string_view line);
    static int get_log_level(std::string_view line);
    static std::optional<std::string> get_vxserver_ret_code(std::string_view line);
    static std::optional<std::string> get_trace_id(std::string_view line);
    static std::string get_tenant_from_log_line(std::string_view line);
    // The crash thread of a crash line: what follows the first "tname=" up to
    // the next ",", when not empty.
    static std::optional<std::string> crash_thread_name(std::string_view line);
    // A tenant key meets the filter when equal to it, or when it is
    // "tenant_id:<n>" and the filter is <n>; "_unknown_" never does.
    static bool tenant_matches(const std::string& key, const std::string& filter);

private:
    void merge_tenant_error(LogFileResult& out, const std::string& tenant, const std::string& code,
                            const std::string& time, const std::string& trace_id) const;
};

// The grid, the details and the by-tenant table of an analysis.
struct LogSummary {
    std::string title;       // "\nAnalyze Vexora Online Log Summary:\n" (or Offline)
    std::string grid;        // the seven-column grid
    Value result;            // one map per grid row
    Value details;           // one map per details entry (every value text)
    std::string details_text;
    std::string tenant_title;
    std::string tenant_grid;  // "" when the by-tenant table has no rows
    size_t tenant_rows = 0;
    size_t parsed_files = 0;
};

LogSummary build_log_summary(const std::vector<LogNodeResult>& nodes, bool online,
                             const std::optional<std::string>& tenant_filter, bool by_tenant = true);

}  // namespace vxdiag
