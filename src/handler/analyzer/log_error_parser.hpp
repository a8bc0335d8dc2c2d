#pragma once
// The error-code reading of server logs: which codes ("ret=-<digits>") and
// crash markers ("CRASH ERROR") a file holds, how often, when, with which
// trace IDs and for which tenants; and the summary grid, the details and the
// by-tenant table built from the results of every node.
//
// What an analysis keeps follows what it reports: every trace ID, thread and
// tenant name is stored once in the parser's pool and records hold their
// numbers; a tenant record holds no trace IDs (the by-tenant table shows
// none). Lists shown in a row (trace IDs, crash threads) are cut after
// MAX_LISTED items with "... and N more"; the details written to the file
// carry them whole, written piece by piece.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io/io.hpp"
#include "common/value.hpp"
#include "handler/analyzer/text_pool.hpp"

namespace vxdiag {

struct LogErrorRecord {
    std::string file_name;
    long long count = 0;
    std::string first_found_time;
    std::string last_found_time;
    std::vector<uint32_t> trace_ids;  // in the pool; in the order first met, each once
};

// Codes in the order first met (a file holds few).
class CodeRecords {
public:
    LogErrorRecord* find(std::string_view code);
    const LogErrorRecord* find(std::string_view code) const;
    // The place of `code` among the items, or SIZE_MAX.
    size_t index_of(std::string_view code) const;
    LogErrorRecord& at(size_t i) { return items_[i].second; }
    LogErrorRecord& insert(std::string code, LogErrorRecord record);
    const std::vector<std::pair<std::string, LogErrorRecord>>& items() const { return items_; }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    std::vector<std::pair<std::string, LogErrorRecord>> items_;
};

// What one file says about one code for one tenant. A node in a crash loop
// gives one per thread, so a record is small: its times (none for a crash)
// are kept beside the records.
struct TenantRecord {
    static constexpr uint32_t NO_TIMES = UINT32_MAX;
    uint32_t tenant = 0;          // in the pool
    uint32_t code = 0;            // in the pool
    uint32_t times = NO_TIMES;    // place in the file's tenant_times
    long long count = 0;
};

// What one file says.
struct LogFileResult {
    std::string file_name;
    CodeRecords codes;
    std::vector<TenantRecord> tenants;    // in the order first met
    std::vector<std::pair<std::string, std::string>> tenant_times;  // (first, last) of the records with times
    std::vector<uint32_t> crash_threads;  // in the pool; each once, in the order first met
    // The file's compressed data broke: what was read counts, and this note
    // ("Read in part: ...") names the file as read in part.
    std::string read_in_part;
    std::shared_ptr<const analyzer::TextPool> pool;

    std::string_view text(uint32_t id) const { return pool->at(id); }
    // The first and last times of a tenant record ("" when it has none).
    std::string_view first_time(const TenantRecord& r) const {
        return r.times == TenantRecord::NO_TIMES ? std::string_view() : std::string_view(tenant_times[r.times].first);
    }
    std::string_view last_time(const TenantRecord& r) const {
        return r.times == TenantRecord::NO_TIMES ? std::string_view() : std::string_view(tenant_times[r.times].second);
    }
    std::vector<std::string> trace_ids(const LogErrorRecord& record) const;
    std::vector<std::string> crash_thread_names() const;
    // "crash thread:" and the names joined by ","; "" when there is none.
    // With `max_names`, the names after it are counted: " ... and N more".
    std::string crash_text(size_t max_names = SIZE_MAX) const;
    // The record of a tenant and code, or nullptr.
    const TenantRecord* tenant(std::string_view tenant, std::string_view code) const;
};

// One node's part of the summary.
struct LogNodeResult {
    std::string name;
    std::string error;  // "" when the node was analysed
    std::vector<LogFileResult> files;
    // Files that could not be read, or were read in part (file, why): each
    // gets an error row, and a node with one is never reported as passing.
    std::vector<std::pair<std::string, std::string>> unread;
};

class LogErrorParser {
public:
    static constexpr const char* CRASH_KEY = "CRASH_ERROR";
    // Items of a list shown in one row of a table or of the JSON result.
    static constexpr size_t MAX_LISTED = 10;

    int log_level = 30;                        // lowest level counted (WARN)
    bool by_tenant = true;
    std::optional<std::string> tenant_filter;  // trimmed --tenant_id

    LogErrorParser();

    // Reads `path` one line at a time, a gzip-compressed file decompressed
    // (data that breaks ends the file there: the result keeps what was read
    // and names the break in `read_in_part`). Throws VXDIAGException when
    // the file cannot be read at all. `io` receives one "crash_error:{0}"
    // line for a file with crash threads. With `limit`, only the file's first
    // `limit` bytes are read; `shown_name` (when not empty) is the name the
    // results carry instead of `path`.
    LogFileResult parse_file(const std::string& path, const IOPtr& io = nullptr, uint64_t limit = UINT64_MAX,
                             const std::string& shown_name = "");
    // One raw line (surrounding white space allowed) into `out`, a result of
    // this parser (begun by parse_file).
    void parse_line(std::string_view line, LogFileResult& out);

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
    static bool tenant_matches(std::string_view key, std::string_view filter);

    const std::shared_ptr<analyzer::TextPool>& pool() const { return pool_; }

private:
    void merge_tenant_error(LogFileResult& out, std::string_view tenant, uint32_t code, std::string_view time);
    LogFileResult begin(const std::string& name);
    void end(LogFileResult& out);

    std::shared_ptr<analyzer::TextPool> pool_;
    // Of the file being read: (code record, trace ID) pairs met, (tenant,
    // code) -> place in the file's tenant records, crash threads met.
    analyzer::FlatIndex trace_seen_;
    analyzer::FlatIndex tenant_at_;
    std::vector<uint64_t> crash_seen_;  // a bit per pool number
    std::string cleaned_;
    std::string tenant_key_;
};

// The grid, the details and the by-tenant table of an analysis. It holds the
// node results it was built from: the details and the by-tenant table are
// written from them piece by piece.
class LogSummary {
public:
    std::string title;         // "\nAnalyze Vexora Online Log Summary:\n" (or Offline)
    std::string grid;          // the seven-column grid (one row per node, file and code)
    Value result;              // one map per grid row
    Value details;             // one map per details entry (every value text, lists cut)
    std::string tenant_title;
    size_t tenant_rows = 0;
    size_t parsed_files = 0;

    // The details block: per entry one line per field ("Node: ..."), an empty
    // line after each; trace IDs and crash threads whole.
    void write_details(const std::function<void(std::string_view)>& out) const;
    // The by-tenant grid (nothing when it has no rows).
    void write_tenant_grid(const std::function<void(std::string_view)>& out) const;
    std::string details_text() const;
    std::string tenant_grid() const;

    struct Row;
    struct Merged;
    struct Built;
    std::shared_ptr<const Built> built;
};

LogSummary build_log_summary(std::vector<LogNodeResult> nodes, bool online,
                             const std::optional<std::string>& tenant_filter, bool by_tenant = true);

}  // namespace vxdiag
