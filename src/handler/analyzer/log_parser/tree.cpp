#include "handler/analyzer/log_parser/tree.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"

namespace vxdiag::analyzer {

namespace {

int64_t int_of(const Value& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number()) return static_cast<int64_t>(it->get<double>());
    return 0;
}

bool has_number(const Value& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_number();
}

std::string text_of(const Value& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    return value_text(*it);
}

std::string pad(const std::string& text, size_t width) {
    size_t w = code_points(text);
    return w >= width ? text : text + std::string(width - w, ' ');
}

size_t digits(long long n) { return std::to_string(n).size(); }

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

}  // namespace

size_t code_points(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string compact_value(const Value& v, bool top) {
    if (v.is_string()) return top ? v.get<std::string>() : quoted(v.get<std::string>());
    if (v.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& x : v) {
            if (!first) out += ", ";
            first = false;
            out += compact_value(x, false);
        }
        return out + "]";
    }
    if (v.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += quoted(it.key()) + ": " + compact_value(it.value(), false);
        }
        return out + "}";
    }
    return json_dumps(v);  // numbers, true, false, null
}

// ---- Node ----------------------------------------------------------------------------

Node::Node(std::string id_) : id(std::move(id_)) {}

Node::Node(SpanRecord record) : id(text_of(record.trace_data, "id")) {
    take_first(std::move(record));
}

// The first record's span object becomes the merged value itself (later
// records change it in place); its entry in value_list keeps the host.
void Node::take_first(SpanRecord record) {
    value = std::move(record.trace_data);
    record.trace_data = Value();
    has_value = true;
    take_host(record);
    value_list.push_back(std::move(record));
    take_times();
}

void Node::take_times() {
    start_ts_ = int_of(value, "start_ts");
    end_ts_ = int_of(value, "end_ts");
}

void Node::take_host(const SpanRecord& record) {
    host_ip = record.host_ip;
    host_type = record.host_type;
    host_info = !host_ip.empty() && !host_type.empty() ? host_type + "(" + host_ip + ")" : "";
}

void Node::append(SpanRecord record) {
    if (!has_value) {
        take_first(std::move(record));
        return;
    }
    merge_key("tags", record.trace_data);
    merge_key("logs", record.trace_data);
    for (const char* key : {"start_ts", "end_ts"}) {
        if (!has_number(record.trace_data, key)) continue;
        if (!has_number(value, key) || int_of(record.trace_data, key) > int_of(value, key))
            value[key] = record.trace_data[key];
    }
    value_list.push_back(std::move(record));
    take_times();
}

void Node::merge_key(const std::string& key, const Value& r) {
    bool r_has = r.is_object() && r.contains(key);
    if (!value.is_object()) value = Value::object();
    auto it = value.find(key);
    if (it == value.end() || !value_truthy(*it)) {
        if (r_has) value[key] = r[key];
        else if (it != value.end()) value.erase(key);
        return;
    }
    if (!r_has) return;
    Value& v = *it;
    const Value& x = r[key];
    if (v.is_number_integer() && x.is_number_integer()) {
        if (x.get<int64_t>() > v.get<int64_t>()) v = x;
    } else if (v.is_string() && x.is_string()) {
        if (x.get_ref<const std::string&>().size() > v.get_ref<const std::string&>().size()) v = x;
    } else if (v.is_array() && x.is_array()) {
        for (const auto& item : x)
            if (std::find(v.begin(), v.end(), item) == v.end()) v.push_back(item);
    } else if (v.is_object() && x.is_object()) {
        for (auto e = x.begin(); e != x.end(); ++e) v[e.key()] = e.value();
    }
}

void Node::set_child(Node* child) {
    if (std::find(c_nodes.begin(), c_nodes.end(), child) == c_nodes.end()) c_nodes.push_back(child);
}

void Node::remove_child(const Node* child) {
    c_nodes.erase(std::remove(c_nodes.begin(), c_nodes.end(), child), c_nodes.end());
}

std::string Node::span_name() const { return has_value ? text_of(value, "name") : ""; }

std::string Node::name() const { return has_value ? tree_info + span_name() : "TRACE"; }


int64_t Node::elapsed_time_us() const { return has_value ? end_ts() - start_ts() : 0; }

std::string Node::elapsed_time() const { return has_value ? TimeUtils::trans_time(elapsed_time_us()) : "-"; }

std::string Node::key_str(const char* key) const {
    if (!has_value || !value.is_object()) return "";
    auto it = value.find(key);
    if (it == value.end() || !value_truthy(*it)) return "";
    return fmt::format("{}: {}", key, compact_value(*it));
}

// ---- TreeMeta ------------------------------------------------------------------------

const std::string TreeMeta::detail_header = "Tags & Logs:\n" + std::string(37, '-');
const std::string TreeMeta::details_data = "\nDetails:\n";

void TreeMeta::record_node_info(const Node& node) {
    ++counter;
    max_name = std::max(max_name, code_points(node.name()));
    max_timestamp = std::max(max_timestamp, code_points(node.elapsed_time()));
    max_hosts = std::max(max_hosts, code_points(node.host_info));
}

std::string TreeMeta::format(const std::string& id, const std::string& name, const std::string& time,
                             const std::string& hosts) const {
    size_t id_width = std::max<size_t>(digits(counter), 2);
    std::string out = "| ";
    out += pad(id, id_width) + "| ";
    out += pad(name, max_name + 2) + "| ";
    out += pad(time, max_timestamp) + "| ";
    out += pad(hosts, max_hosts) + "|";
    return out;
}

std::string TreeMeta::header() const { return format(ID, SPAN_NAME, ELAPSED_TIME, HOSTS); }

std::string TreeMeta::sep_line() const {
    std::string h = header(), out;
    out.reserve(h.size());
    for (unsigned char c : h) {
        if ((c & 0xC0) == 0x80) continue;
        out.push_back(c == '|' ? '+' : '-');
    }
    return out;
}

std::string TreeMeta::body(int n, const Node& node) const {
    return format(std::to_string(n), node.name(), node.elapsed_time(), node.host_info);
}

std::string TreeMeta::detail(int n, const Node& node) {
    std::string out = std::to_string(n) + " - " + node.span_name() + "  ";
    if (node.has_value) {
        int64_t s = node.start_ts(), e = node.end_ts();
        if (s != 0 && e != 0) out += "Elapsed: " + TimeUtils::trans_time(e - s);
    }
    out += " ";
    std::string indent(3 + digits(n), ' ');
    for (const std::string& part : {node.host_info, node.tags(), node.logs()})
        if (!part.empty()) out += "\n" + indent + part;
    return out;
}

// ---- Tree ----------------------------------------------------------------------------

Node* Tree::get_or_placeholder(const std::string& id) {
    auto it = nodes_.find(id);
    if (it != nodes_.end()) return it->second;
    order_.push_back(std::make_unique<Node>(id));
    return nodes_[id] = order_.back().get();
}

std::string Tree::insert(const SpanRecord& record) { return insert(SpanRecord(record)); }

std::string Tree::insert(SpanRecord&& record) {
    std::string id = text_of(record.trace_data, "id"), parent_id = text_of(record.trace_data, "parent_id");
    Node* node;
    auto [it, fresh] = nodes_.try_emplace(id, nullptr);
    if (fresh) {
        order_.push_back(std::make_unique<Node>(std::move(record)));
        node = it->second = order_.back().get();
    } else {
        node = it->second;
        node->append(std::move(record));
    }
    if (parent_id == id) return fmt::format("span {0} names itself as its parent: link refused", id);
    Node* parent = get_or_placeholder(parent_id);
    if (node->p_node == parent) return "";
    // The tree never loops: a parent that already lies below the span keeps it where it was.
    for (const Node* a = parent; a; a = a->p_node)
        if (a == node)
            return fmt::format("span {0} under {1} would be its own ancestor: link refused", id, parent_id);
    if (node->p_node) node->p_node->remove_child(node);
    node->set_parent(parent);
    // A node sits in its parent's list only, so it cannot be there yet (no scan).
    parent->c_nodes.push_back(node);
    return "";
}

void Tree::build(const std::vector<SpanRecord>& records, const std::function<void(const std::string&)>& on_refused) {
    build(std::vector<SpanRecord>(records), on_refused);
}

void Tree::build(std::vector<SpanRecord>&& records, const std::function<void(const std::string&)>& on_refused) {
    nodes_.reserve(nodes_.size() + records.size());
    for (auto& r : records) {
        std::string why = insert(std::move(r));
        if (!why.empty() && on_refused) on_refused(why);
    }
    records.clear();
}

std::vector<Node*> Tree::no_parent_node() const {
    std::vector<Node*> out;
    for (const auto& n : order_)
        if (!n->p_node) out.push_back(n.get());
    return out;
}

const Node* Tree::find(const std::string& id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second;
}

const TreeMeta* Tree::meta_of(const Node* root) const {
    auto it = meta_.find(root);
    return it == meta_.end() ? nullptr : &it->second;
}

std::vector<Node*> Tree::record_meta(Node* root, int max_recursion, const std::string& order_by) {
    TreeMeta meta;
    std::vector<Node*> drawn;
    leaf_childs_.clear();
    struct Entry {
        Node* node;
        int depth;
        std::shared_ptr<const std::string> cont;  // the continuation prefix of the parent's level
        bool last;
    };
    std::vector<Entry> stack;
    stack.push_back({root, 0, std::make_shared<const std::string>(), true});
    std::unordered_set<const Node*> visited;
    const bool by_start = order_by == "start_ts";
    auto key_of = [&](const Node* n) { return by_start ? n->start_ts() : int_of(n->value, order_by.c_str()); };
    std::vector<std::pair<int64_t, Node*>> keyed;
    while (!stack.empty()) {
        Entry e = std::move(stack.back());
        stack.pop_back();
        if (max_recursion != -1 && e.depth > max_recursion) continue;
        if (!visited.insert(e.node).second) continue;
        Node* n = e.node;
        n->tree_info = e.depth == 0 ? std::string() : *e.cont + (e.last ? "└─" : "├─");
        meta.record_node_info(*n);
        n->set_index(meta.counter);
        drawn.push_back(n);
        if (n->c_nodes.empty()) {
            leaf_childs_.push_back(n);
            continue;
        }
        keyed.clear();
        for (Node* k : n->c_nodes) keyed.emplace_back(key_of(k), k);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        auto cont = e.depth == 0 ? e.cont : std::make_shared<const std::string>(*e.cont + (e.last ? "  " : "│ "));
        for (size_t i = keyed.size(); i-- > 0;)
            stack.push_back({keyed[i].second, e.depth + 1, cont, i + 1 == keyed.size()});
    }
    meta_[root] = meta;
    return drawn;
}

void Tree::_traverse(Node* root, int max_recursion, int top_n, const ItemSink& sink) {
    std::vector<Node*> drawn = record_meta(root, max_recursion);
    const TreeMeta& meta = meta_[root];
    if (top_n > 0 && !leaf_childs_.empty()) {
        // The top_n largest times, equal times in drawing order: only they are sorted.
        struct Leaf {
            int64_t us;
            size_t pos;
            Node* node;
        };
        std::vector<Leaf> ranked;
        ranked.reserve(leaf_childs_.size());
        for (size_t i = 0; i < leaf_childs_.size(); ++i)
            ranked.push_back({leaf_childs_[i]->elapsed_time_us(), i, leaf_childs_[i]});
        auto before = [](const Leaf& a, const Leaf& b) { return a.us != b.us ? a.us > b.us : a.pos < b.pos; };
        size_t keep = std::min(ranked.size(), static_cast<size_t>(top_n));
        std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), before);
        std::vector<Node*> leaves;
        for (size_t i = 0; i < keep; ++i) leaves.push_back(ranked[i].node);
        sink("\nTop time-consuming leaf span:\n");
        TextTable table({"ID", "Leaf Span Name", "Elapsed Time", "HOSTS"});
        table.set_align(TextTable::Align::left);
        for (const Node* leaf : leaves) {
            std::string name = leaf->name(), bare;
            for (std::string_view drop : {"├", "│", "└", "─", " "}) {
                size_t p;
                while ((p = name.find(drop)) != std::string::npos) name.erase(p, drop.size());
            }
            table.add_row({std::to_string(leaf->index), name, leaf->elapsed_time(), leaf->host_info});
        }
        std::string text = table.render_grid_aligned();
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t nl = text.find('\n', pos);
            sink(std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        sink(TreeMeta::detail_header);
        for (const Node* leaf : leaves) sink(TreeMeta::detail(leaf->index, *leaf));
    }
    sink(TreeMeta::details_data);
    std::string sep = meta.sep_line();
    sink(sep);
    sink(meta.header());
    sink(sep);
    int n = 0;
    for (const Node* node : drawn) sink(meta.body(++n, *node));
    sink(sep);
    sink(TreeMeta::detail_header);
    n = 0;
    for (const Node* node : drawn) sink(TreeMeta::detail(++n, *node));
}

void Tree::traverse(int max_recursion, int top_n, const ItemSink& sink) {
    for (Node* root : no_parent_node()) {
        sink("root node id: " + root->id);
        leaf_childs_.clear();
        _traverse(root, max_recursion, top_n, sink);
        sink("\n\n");
    }
}

}  // namespace vxdiag::analyzer
