#pragma once
// `analyze flt_trace`: follows one full-link trace through the cluster. The
// trace-log lines that carry the id are fetched from the server nodes, then
// from the proxies that served the traced statements (narrowed through the
// audit view), or searched in local files; each line becomes a span record,
// the span tree is built and its rendering written to "<id>.txt" in a fresh
// result directory, the first items echoed on the console.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "handler/analyzer/log_parser/tree.hpp"

namespace vxdiag {

class VXConnector;

class AnalyzeFltTraceHandler {
public:
    explicit AnalyzeFltTraceHandler(std::shared_ptr<HandlerContext> context);
    VxdiagResult handle();

    struct NodeStatus {
        bool skip = false;
        std::string error;
    };

    // One line of a grep result: the span object of the trace `trace_id`, or
    // nullopt when the line holds none. Lines come without their line feed.
    // A line that no repair decodes throws std::invalid_argument.
    static std::optional<Value> parse_line(std::string_view line, const std::string& trace_id);

    // What one result file, or one block of its lines, gave.
    struct ParsedFile {
        std::vector<analyzer::SpanRecord> spans;  // in line order
        // Lines of the trace left out: no repair decodes them, their text is
        // no UTF-8, or their span lacks a key the tree needs.
        size_t skipped = 0;
        // Why, naming file and line (the first MAX_NOTES only): the text
        // before the line number, the line counted from the first line read,
        // the text after it.
        struct Note {
            std::string head;
            size_t line;
            std::string tail;
        };
        std::vector<Note> notes;
        static constexpr size_t MAX_NOTES = 20;
        size_t lines = 0;  // lines read
        // A note with its line counted from `first_line` (1 for a whole file).
        std::string note(size_t i, size_t first_line = 1) const {
            return notes[i].head + std::to_string(first_line + notes[i].line) + notes[i].tail;
        }
    };
    // The span records of one result file. A line that cannot be used is
    // skipped and counted, never the end of the file's other lines; a file
    // that cannot be read throws VXDIAGException.
    static ParsedFile parse_log_file(const std::string& path, const std::string& trace_id, const std::string& host_ip,
                                     const std::string& host_type);
    // The same for the lines that begin in bytes [begin, end) of a plain
    // file (a line running past `end` is read whole), so a large file is
    // parsed in blocks on several threads.
    // `scratch` holds the block's bytes: a worker passes its own from block
    // to block, so no block costs a fresh buffer.
    static ParsedFile parse_log_block(const std::string& path, uint64_t begin, uint64_t end,
                                      const std::string& trace_id, const std::string& host_ip,
                                      const std::string& host_type, std::vector<char>& scratch);
    // Every distinct match of YB[0-9A-F]+-[0-9A-F]+-[0-9]+-[0-9]+ in the files.
    std::vector<std::string> extract_sql_trace_ids_from_logs(const std::vector<std::string>& files) const;
    // The window of all times in the files, widened by 5 minutes each way.
    std::optional<std::pair<std::string, std::string>> extract_time_range_from_logs(
        const std::vector<std::string>& files) const;
    // The audit view of the cluster's version.
    std::string get_sql_audit_view_name() const;
    // The proxy node records that served the trace, or nullopt to keep all.
    std::optional<std::vector<Value>> filter_vxproxy_nodes_by_client_ip_from_logs(
        const std::vector<std::string>& server_files);

private:
    bool init_option();
    void init_config();
    std::pair<NodeStatus, std::vector<std::string>> handle_from_node(const Value& node, bool is_proxy);
    std::string node_dir_name(const Value& node, const std::string& ip) const;
    std::string get_online_log_file(const Value& node, const std::string& ip, const std::string& node_dir,
                                    NodeStatus& status);
    void get_offline_log_file(const std::string& node_dir);
    std::vector<std::string> get_log_name_list_offline() const;
    std::vector<std::string> query_client_ips(VXConnector& conn, const std::string& sql,
                                              const std::vector<Value>& params, const std::string& what,
                                              const std::string& view);
    std::optional<std::string> output(analyzer::Tree& tree);
    // "Skipped ...", "Not read ..." and "Read in part ..." lines closing the
    // report ("" when nothing was left out).
    std::string left_out_text() const;
    // Warns of a file not read, or read in part (a note from read_in_part()).
    void left_out(const std::string& why);

public:
    // The files a node's search named on its standard error (compressed data
    // that broke): each as read in part, or not read when no text came.
    static std::vector<std::string> node_break_notes(const std::string& ip, const std::string& err);

private:

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    std::string flt_trace_id_;
    bool is_ssh_ = true;
    std::vector<std::string> files_;
    std::vector<Value> nodes_;
    long long top_ = 5;
    long long max_recursion_ = 5;
    long long output_ = 50;
    int workers_ = 4;
    std::string temp_dir_ = "/tmp";
    std::string gather_pack_dir_;
    std::string result_dir_;
    int64_t gather_timestamp_ = 0;
    std::set<std::string> counted_;
    // Logs actually read: offline files, or nodes whose logs were searched;
    // none at all makes the run a failure, not "an empty trace".
    long long logs_read_ = 0;
    // Where each line of a search result came from: the searched file
    // (index into `files`; offline the user's, online "<ip>:<path>" on the
    // node) and its line there (0: not known), so a skipped line is named
    // where the user can find it. By result file.
    struct Origins {
        std::vector<std::string> files;
        std::vector<std::pair<uint32_t, uint64_t>> lines;
    };
    std::map<std::string, Origins> origins_;
    std::string shown_note(const ParsedFile& p, size_t k, size_t first_line, const std::string& path) const;
    // A node's search result holds a line naming each searched file and
    // "<line>:" before each line found; they go to `origins_` and the file
    // is left with the found lines alone.
    void take_node_origins(const std::string& path, const std::string& ip);
    std::vector<std::string> node_failures_;  // "ip: why" of each skipped node
    size_t skipped_lines_ = 0;
    std::vector<std::string> not_read_;      // why each file could not be searched
    std::vector<std::string> read_in_part_;  // files searched up to a break in their data
};

}  // namespace vxdiag
