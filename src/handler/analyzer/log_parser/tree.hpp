#pragma once
// The span tree of one full-link trace: span records from the trace logs of
// several hosts, keyed by span id, rendered per root as text items (the
// slowest leaves, the drawn tree table, one detail entry per span). No input
// or output of its own: records come in memory, items go to a sink.
//
// A node keeps only what the rendering shows, as numbers: its id stored once
// in the tree's id blocks, names and annotations once in its pool, hosts once
// in its host table, parent and children as places among the tree's nodes;
// a repeated span id is merged into its node as it arrives (the node counts
// its records instead of keeping them). A tag or log value that a later record
// changes is kept parsed from then on, with an index of its items or keys, so
// each record costs its own size however often its span repeats.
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

class Tree;

// One span of the tree, a compact record: its texts and host are numbers in
// the tree's tables, its parent and children places in the tree's nodes.
class Node {
public:
    bool is_placeholder() const { return !has_value; }
    // The drawing prefix (set while the tree is rendered) and the span name;
    // "TRACE" for a placeholder.
    std::string name() const;
    std::string span_name() const { return has_value ? std::string(text(name_)) : std::string(); }
    int64_t elapsed_time_us() const { return has_value ? end_ts_ - start_ts_ : 0; }
    std::string elapsed_time() const;
    std::string tags() const;
    std::string logs() const;
    int64_t start_ts() const { return start_ts_; }
    int64_t end_ts() const { return end_ts_; }
    const std::string& host_info() const;
    // The drawing prefix, "" for a root or before rendering.
    std::string tree_info() const;
    // Width of name() in code points, without making it.
    size_t name_width() const;
    void set_index(int i) { index = i; }

    std::string_view id() const;
    // The parent (nullptr for a root) and the children, in the order first linked.
    const Node* parent() const;
    std::vector<const Node*> children() const;

private:
    friend class Tree;
    static constexpr uint32_t NONE = UINT32_MAX;
    Node() = default;  // made by the tree, a chunk at a time
    std::string_view text(uint32_t n) const;

    const Tree* tree_ = nullptr;
    int64_t start_ts_ = 0;
    int64_t end_ts_ = 0;
    uint32_t id_ = NONE;  // place of the id in the tree's id blocks
    uint32_t name_ = NONE;
    uint32_t tags_ = NONE, logs_ = NONE;  // compact JSON text
    uint32_t host_ = NONE;
    // Children are linked newest first: the parent holds the newest, each
    // child its neighbours.
    uint32_t parent_ = NONE, first_child_ = NONE, next_ = NONE, prev_ = NONE;
    // Set while rendered: the depth below the root drawn, and whether the
    // node is the last of its parent's children as drawn. The prefix is made
    // from them and the ancestors' flags when it is shown, never kept.
    int depth_ = 0;
    uint32_t walk_ = 0;  // the walk that drew it last (a node is drawn once per walk)

public:
    // Declared among the private members so that the flags share the last
    // eight bytes: a tree holds many nodes.
    uint32_t records = 0;  // records taken in (0 for a placeholder)
    int index = 0;
    bool has_value = false;

private:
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

// The root of each node's tree in a forest whose trees are joined and split
// (a node's parent changes), in O(log n) amortised whatever the depth: each
// tree is kept as paths from a node up towards its root, each path a splay
// tree ordered by depth (link-cut trees). Nodes are numbers 0, 1, ...
class RootFinder {
public:
    static constexpr uint32_t NONE = UINT32_MAX;
    // A new node, a root of its own, numbered as many as there were.
    void add() { links_.push_back({}); }
    // `child` (a root) goes below `parent`.
    void link(uint32_t child, uint32_t parent);
    // `node` leaves its parent and becomes a root.
    void cut(uint32_t node);
    uint32_t root_of(uint32_t node);
    size_t kept_bytes() const { return links_.capacity() * sizeof(Links); }

private:
    struct Links {
        // Splay-tree neighbours (left: nearer the root) and the splay parent,
        // or for a splay tree's top the node above its path (NONE at a root).
        uint32_t left = NONE, right = NONE, up = NONE;
    };
    bool is_top(uint32_t x) const;
    void rotate(uint32_t x);
    void splay(uint32_t x);
    // Makes the path from the root to `x` one splay tree with `x` on top.
    void access(uint32_t x);

    std::vector<Links> links_;
};

class Tree {
public:
    static constexpr const char* root_id = "00000000-0000-0000-0000-000000000000";

    Tree() = default;
    // Nodes point into the tree: a tree stays where it was made.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // Takes one record in. Returns "" when linked as logged, else why the
    // link to the parent was refused (a self-parent, or a parent that lies
    // below the span): the span is kept without that link.
    std::string insert(const SpanRecord& record);
    // insert() for each record in order; refusals go to `on_refused`.
    void build(const std::vector<SpanRecord>& records,
               const std::function<void(const std::string&)>& on_refused = nullptr);
    std::vector<Node*> no_parent_node();
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    const Node* find(std::string_view id) const;

    // The items of every tree, root after root.
    void traverse(int max_recursion, int top_n, const ItemSink& sink);
    // One tree's nodes in drawing order, prefixes and indexes set, meta filled.
    std::vector<Node*> record_meta(Node* root, int max_recursion, const std::string& order_by = "start_ts");
    void _traverse(Node* root, int max_recursion, int top_n, const ItemSink& sink);

    const TreeMeta* meta_of(const Node* root) const;
    const std::vector<Node*>& leaf_childs() const { return leaf_childs_; }

    // The bytes the tree keeps (nodes, ids, texts, hosts, merged tags and
    // logs, the indexes over them), counted from the sizes held: what a trace
    // costs in memory.
    size_t kept_bytes() const;

private:
    friend class Node;
    static constexpr uint32_t NONE = UINT32_MAX;
    static constexpr size_t CHUNK = 4096;  // nodes a chunk
    // A node's tags or logs slot with this bit set is the number of an
    // Annotation in merges_, else a text of the pool (or NONE).
    static constexpr uint32_t MERGED = 0x80000000u;

    // A tag or log value that more than one record has shaped, parsed once
    // and then changed in place. `index` finds an array's items (by a hash of
    // the item's value) or a map's keys (by a hash of the key) without a scan.
    struct Annotation {
        Value value;
        std::unordered_multimap<uint64_t, uint32_t> index;
    };

    Node& at(uint32_t n) { return chunks_[n / CHUNK][n % CHUNK]; }
    const Node& at(uint32_t n) const { return chunks_[n / CHUNK][n % CHUNK]; }
    // The number of the node of `id`, a placeholder made when there is none.
    uint32_t get_or_placeholder(std::string_view id);
    uint32_t store_id(std::string_view id);
    std::string_view id_text(uint32_t ref) const;
    // The slot of `id` in id_slots_: its node's, or the empty one it would take.
    size_t slot_of(std::string_view id) const;
    void unlink(Node& node);
    uint32_t host_of(const std::string& ip, const std::string& type);
    void take(Node& node, const SpanRecord& record);
    // Merges one record's tags or logs (compact JSON, "" for none) into a
    // node's slot, in place.
    void merge_into(uint32_t& slot, const std::string& in);
    // The tags or logs of a slot as the detail entry shows them.
    std::string annotation_text(const char* key, uint32_t slot) const;

    // Nodes in insertion order, placeholders included, in chunks that never move.
    std::vector<std::unique_ptr<Node[]>> chunks_;
    size_t count_ = 0;
    // Span ids, each once, behind a length byte (0xff: four length bytes
    // follow) in blocks of 64 KiB; a place is the block number times 65536
    // plus the offset. Each node's id is found through id_slots_.
    std::vector<std::unique_ptr<char[]>> id_blocks_;
    size_t id_used_ = 0;  // in the last block
    size_t id_block_bytes_ = 0;
    std::vector<uint32_t> id_slots_;  // node numbers (NONE: empty), a power of two, at most half full
    TextPool pool_;  // names, tags and logs
    std::vector<std::unique_ptr<Annotation>> merges_;
    std::deque<SpanHost> hosts_;
    std::unordered_map<std::string, uint32_t> host_index_;
    uint32_t last_host_ = NONE;
    std::unordered_map<const Node*, TreeMeta> meta_;
    std::vector<Node*> leaf_childs_;
    uint32_t walks_ = 0;
    // The same parent links, to refuse a link that would close a loop
    // without walking up from the parent.
    RootFinder roots_;
};

}  // namespace vxdiag::analyzer
