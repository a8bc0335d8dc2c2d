#pragma once
// The span tree of one full-link trace: span records from the trace logs of
// several hosts, keyed by span id, rendered per root as text items (the
// slowest leaves, the drawn tree table, one detail entry per span). No input
// or output of its own: records come in memory, items go to a sink.
//
// A node keeps only what the rendering shows: ids, names and annotations are
// texts stored once in the tree's pool, hosts once in its host table, and a
// repeated span id is merged into its node as it arrives (the node counts
// its records instead of keeping them).
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/value.hpp"
#include "handler/analyzer/text_pool.hpp"

namespace vxdiag::analyzer {

// What the tree takes from one trace-log line's span: the node's address,
// its host type followed by one blank, the span's ids, name and times, and
// its tags and logs as compact JSON text ("" when the span has none).
struct SpanRecord {
    std::string host_ip;
    std::string host_type;
    std::string id;
    std::string parent_id;
    std::string name;
    int64_t start_ts = 0;
    int64_t end_ts = 0;
    bool has_start = false;
    bool has_end = false;
    std::string tags;
    std::string logs;

    // From a span object as logged (its "id", "parent_id", "name",
    // "start_ts", "end_ts", "tags" and "logs").
    static SpanRecord from_span(std::string host_ip, std::string host_type, const Value& span);
};

// Width of a text in code points (each box-drawing glyph and "μ" count one).
size_t code_points(std::string_view text);

// The compact notation of a tag or log value: texts and numbers unchanged at
// the top, arrays in [...] and maps in {...} with single-quoted keys and
// texts, true/false/null as JSON writes them.
std::string compact_value(const Value& v, bool top = true);

// A node's host: its address, its host type and the label drawn.
struct SpanHost {
    std::string ip;
    std::string type;
    std::string info;  // "<type>(<ip>)" when both are set, else ""
};

class Node {
public:
    // A placeholder for the span whose id is `id` in `pool`.
    Node(const TextPool& pool, uint32_t id);

    bool is_placeholder() const { return !has_value; }
    // The drawing prefix (set while the tree is rendered) and the span name;
    // "TRACE" for a placeholder.
    std::string name() const;
    std::string span_name() const { return has_value ? std::string(text(name_)) : std::string(); }
    int64_t elapsed_time_us() const { return has_value ? end_ts_ - start_ts_ : 0; }
    std::string elapsed_time() const;
    std::string tags() const { return key_str("tags", text(tags_)); }
    std::string logs() const { return key_str("logs", text(logs_)); }
    int64_t start_ts() const { return start_ts_; }
    int64_t end_ts() const { return end_ts_; }
    const std::string& host_info() const;
    // The drawing prefix, "" for a root or before rendering.
    std::string tree_info() const;
    // Width of name() in code points, without making it.
    size_t name_width() const;
    void set_index(int i) { index = i; }

    std::string_view id() const { return text(id_); }
    Node* p_node = nullptr;
    std::vector<Node*> c_nodes;  // in the order first linked
    uint32_t records = 0;        // records taken in (0 for a placeholder)
    int index = 0;
    bool has_value = false;

private:
    friend class Tree;
    static constexpr uint32_t NO_TEXT = UINT32_MAX;
    std::string key_str(const char* key, std::string_view json) const;
    std::string_view text(uint32_t n) const { return n == NO_TEXT ? std::string_view() : pool_->at(n); }

    // A tree holds many nodes: texts are numbers in the tree's pool.
    const TextPool* pool_;
    const SpanHost* host_ = nullptr;
    int64_t start_ts_ = 0;
    int64_t end_ts_ = 0;
    uint32_t id_;
    uint32_t name_ = NO_TEXT;
    uint32_t tags_ = NO_TEXT, logs_ = NO_TEXT;  // compact JSON text
    // Set while rendered: the depth below the root drawn, and whether the
    // node is the last of its parent's children as drawn. The prefix is made
    // from them and the ancestors' flags when it is shown, never kept.
    int depth_ = 0;
    uint32_t walk_ = 0;  // the walk that drew it last (a node is drawn once per walk)
    bool last_ = false;
    bool has_start_ = false;
    bool has_end_ = false;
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

    Tree() = default;
    // Nodes point into the tree's pool: a tree stays where it was made.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // Takes one record in. Returns "" when linked as logged, else why the
    // link to the parent was refused (a self-parent, or a parent that lies
    // below the span): the span is kept without that link.
    std::string insert(const SpanRecord& record);
    // insert() for each record in order; refusals go to `on_refused`.
    void build(const std::vector<SpanRecord>& records,
               const std::function<void(const std::string&)>& on_refused = nullptr);
    std::vector<Node*> no_parent_node() const;
    bool empty() const { return nodes_.empty(); }
    size_t size() const { return nodes_.size(); }
    const Node* find(std::string_view id) const;

    // The items of every tree, root after root.
    void traverse(int max_recursion, int top_n, const ItemSink& sink);
    // One tree's nodes in drawing order, prefixes and indexes set, meta filled.
    std::vector<Node*> record_meta(Node* root, int max_recursion, const std::string& order_by = "start_ts");
    void _traverse(Node* root, int max_recursion, int top_n, const ItemSink& sink);

    const TreeMeta* meta_of(const Node* root) const;
    const std::vector<Node*>& leaf_childs() const { return leaf_childs_; }

private:
    Node* get_or_placeholder(std::string_view id);
    const SpanHost* host_of(const std::string& ip, const std::string& type);
    void take(Node& node, const SpanRecord& record);
    uint32_t merged(uint32_t have, const std::string& in);

    TextPool pool_;
    std::deque<Node> nodes_;        // in insertion order, placeholders included
    std::vector<uint32_t> node_of_;  // pool number of a span id -> place in nodes_ (UINT32_MAX: none)
    std::deque<SpanHost> hosts_;
    std::unordered_map<std::string, const SpanHost*> host_index_;
    const SpanHost* last_host_ = nullptr;
    std::unordered_map<const Node*, TreeMeta> meta_;
    std::vector<Node*> leaf_childs_;
    uint32_t walks_ = 0;
};

}  // namespace vxdiag::analyzer
