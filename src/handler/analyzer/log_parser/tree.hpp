#pragma once
// The span tree of one full-link trace: span records from the trace logs of
// several hosts, keyed by span id, rendered per root as text items (the
// slowest leaves, the drawn tree table, one detail entry per span). No input
// or output of its own: records come in memory, items go to a sink.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/value.hpp"

namespace vxdiag::analyzer {

// One trace-log line's span: the node's address, its host type followed by
// one blank, and the span object as logged.
struct SpanRecord {
    std::string host_ip;
    std::string host_type;
    Value trace_data;
};

// Width of a text in code points (each box-drawing glyph and "μ" count one).
size_t code_points(std::string_view text);

// The compact notation of a tag or log value: texts and numbers unchanged at
// the top, arrays in [...] and maps in {...} with single-quoted keys and
// texts, true/false/null as JSON writes them.
std::string compact_value(const Value& v, bool top = true);

class Node {
public:
    explicit Node(std::string id);  // a placeholder
    explicit Node(SpanRecord record);

    // Merges a further record of the same span id (tags and logs by type,
    // the later start and the later end).
    void append(SpanRecord record);
    // Merges one annotation key of `record` into the merged value.
    void merge_key(const std::string& key, const Value& record_data);
    void set_parent(Node* parent) { p_node = parent; }
    // Adds `child` under its id (a known id keeps its place).
    void set_child(Node* child);
    void remove_child(const Node* child);
    void set_index(int i) { index = i; }

    bool is_placeholder() const { return !has_value; }
    std::string name() const;
    std::string span_name() const;  // without prefix; "" for a placeholder
    int64_t elapsed_time_us() const;
    std::string elapsed_time() const;
    std::string tags() const { return key_str("tags"); }
    std::string logs() const { return key_str("logs"); }
    int64_t start_ts() const { return start_ts_; }
    int64_t end_ts() const { return end_ts_; }

    std::string id;
    // Every record taken in, in arrival order. The first one's span object is
    // `value` (merged in place, so it is not kept twice): its entry here
    // holds the host only.
    std::vector<SpanRecord> value_list;
    Node* p_node = nullptr;
    std::vector<Node*> c_nodes;  // in the order first linked
    std::string tree_info;
    bool has_value = false;
    Value value;  // the merged span object (trace_data)
    std::string host_ip;
    std::string host_type;
    std::string host_info;
    int index = 0;

private:
    void take_first(SpanRecord record);
    void take_host(const SpanRecord& record);
    void take_times();
    std::string key_str(const char* key) const;

    // The merged value's times, read once per record: walks and sorts ask
    // for them far more often than records arrive.
    int64_t start_ts_ = 0;
    int64_t end_ts_ = 0;
};

class TreeMeta {
public:
    static constexpr const char* ID = "ID";
    static constexpr const char* SPAN_NAME = "Span Name";
    static constexpr const char* ELAPSED_TIME = "Elapsed Time";
    static constexpr const char* HOSTS = "HOSTS";
    static const std::string detail_header;
    static const std::string details_data;

    void record_node_info(const Node& node);
    std::string format(const std::string& id, const std::string& name, const std::string& time,
                       const std::string& hosts) const;
    std::string header() const;
    std::string sep_line() const;
    std::string body(int n, const Node& node) const;
    static std::string detail(int n, const Node& node);

    size_t max_name = 9;
    size_t max_timestamp = 12;
    size_t max_hosts = 5;
    int counter = 0;
};

using ItemSink = std::function<void(std::string_view)>;

class Tree {
public:
    static constexpr const char* root_id = "00000000-0000-0000-0000-000000000000";

    // Takes one record in. Returns "" when linked as logged, else why the
    // link to the parent was refused (a self-parent, or a parent that lies
    // below the span): the span is kept without that link.
    std::string insert(const SpanRecord& record);
    std::string insert(SpanRecord&& record);
    // insert() for each record in order; refusals go to `on_refused`.
    void build(const std::vector<SpanRecord>& records,
               const std::function<void(const std::string&)>& on_refused = nullptr);
    // The same, taking the records over.
    void build(std::vector<SpanRecord>&& records, const std::function<void(const std::string&)>& on_refused = nullptr);
    std::vector<Node*> no_parent_node() const;
    bool empty() const { return order_.empty(); }
    size_t size() const { return order_.size(); }
    const Node* find(const std::string& id) const;

    // The items of every tree, root after root.
    void traverse(int max_recursion, int top_n, const ItemSink& sink);
    // One tree's nodes in drawing order, prefixes and indexes set, meta filled.
    std::vector<Node*> record_meta(Node* root, int max_recursion, const std::string& order_by = "start_ts");
    void _traverse(Node* root, int max_recursion, int top_n, const ItemSink& sink);

    const TreeMeta* meta_of(const Node* root) const;
    const std::vector<Node*>& leaf_childs() const { return leaf_childs_; }

private:
    Node* get_or_placeholder(const std::string& id);

    std::vector<std::unique_ptr<Node>> order_;
    std::unordered_map<std::string, Node*> nodes_;
    std::unordered_map<const Node*, TreeMeta> meta_;
    std::vector<Node*> leaf_childs_;
};

}  // namespace vxdiag::analyzer
