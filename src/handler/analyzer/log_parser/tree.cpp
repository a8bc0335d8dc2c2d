/*
 * Builds span trees from trace records and writes them out as text reports. Each record goes
 * through insert: its id is stored once in packed blocks and found through an open-addressing slot
 * table, nodes live in fixed chunks and point to parent and siblings by number, and a repeated
 * span id has its data merged into the one node. A splay-based link-cut forest (RootFinder) kept
 * beside the nodes tells whether a new parent already lies below the span, so no link makes a
 * loop. traverse then reports every parentless node: record_meta must run first, since it sets
 * each node's depth, last flag, index and the TreeMeta column widths that the drawn names and rows
 * read, and _traverse writes the optional top-leaf table, the grid and the details through the
 * sink.
 */
#include "handler/analyzer/log_parser/tree.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <fmt/format.h>

#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"

namespace vxdiag::analyzer {

namespace {

// 64 KiB per id block, so an offset inside a block fits the low 16 bits of the reference store_id
// packs as block << 16 | offset.
constexpr size_t ID_BLOCK = 1 << 16;

// Gives 0 for a non-object, a missing key or a non-number; a float is truncated toward zero, so
// 12.9 gives 12 and -2.5 gives -2.
int64_t int_of(const Value& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number()) return static_cast<int64_t>(it->get<double>());
    return 0;
}

// Needed beside int_of, which returns 0 both for a present 0 and for a missing key.
bool has_number(const Value& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_number();
}

// A null value counts as missing and gives "".
std::string text_of(const Value& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    return value_text(*it);
}

// Width is counted in code points, not bytes, so a "│" (three bytes) takes one column; text
// already as wide as `width` comes back unchanged, never cut.
std::string pad(const std::string& text, size_t width) {
    size_t w = code_points(text);
    return w >= width ? text : text + std::string(width - w, ' ');
}

// Counts characters of the decimal form, the minus sign included: 100 gives 3, -5 gives 2.
size_t digits(long long n) { return std::to_string(n).size(); }

// Single quotes, with a backslash before each backslash or quote inside: it's becomes 'it\'s'.
void append_quoted(std::string& out, const std::string& s) {
    out.push_back('\'');
    for (char c : s) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
}

// compact_value() appended to `out`: a large value is written in one pass.
void append_compact(std::string& out, const Value& v, bool top) {
    // Only a string at the top stays bare; strings inside arrays or maps are quoted, so "abc"
    // gives abc while ["abc"] gives ['abc'].
    if (v.is_string()) {
        if (top) out += v.get_ref<const std::string&>();
        else append_quoted(out, v.get_ref<const std::string&>());
    } else if (v.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& x : v) {
            if (!first) out += ", ";
            first = false;
            append_compact(out, x, false);
        }
        out.push_back(']');
    } else if (v.is_object()) {
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            append_quoted(out, it.key());
            out += ": ";
            append_compact(out, it.value(), false);
        }
        out.push_back('}');
    } else {
        out += json_dumps(v);  // numbers, true, false, null
    }
}

}  // namespace

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "├─a" is 7 bytes and 3 code
// points.
size_t code_points(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string compact_value(const Value& v, bool top) {
    std::string out;
    append_compact(out, v, top);
    return out;
}

// ---- SpanRecord and Node -----------------------------------------------------------

SpanRecord SpanRecord::from_span(std::string host_ip, std::string host_type, const Value& span) {
    // Presence of start_ts and end_ts is kept apart from their values, since int_of reads a
    // missing one as 0; tags and logs stay as their dumped JSON text, empty when the span has
    // none.
    SpanRecord r;
    r.host_ip = std::move(host_ip);
    r.host_type = std::move(host_type);
    r.id = text_of(span, "id");
    r.parent_id = text_of(span, "parent_id");
    r.name = text_of(span, "name");
    r.has_start = has_number(span, "start_ts");
    r.has_end = has_number(span, "end_ts");
    r.start_ts = int_of(span, "start_ts");
    r.end_ts = int_of(span, "end_ts");
    if (span.is_object()) {
        auto t = span.find("tags");
        if (t != span.end()) r.tags = t->dump();
        auto l = span.find("logs");
        if (l != span.end()) r.logs = l->dump();
    }
    return r;
}

std::string_view Node::id() const { return tree_->id_text(id_); }

// NONE, the number of an absent text, reads as an empty view rather than a pool look-up.
std::string_view Node::text(uint32_t n) const { return n == NONE ? std::string_view() : tree_->pool_.at(n); }

const Node* Node::parent() const { return parent_ == NONE ? nullptr : &tree_->at(parent_); }

// insert puts each new child at the head of the list, so the walk yields newest first and the
// reverse gives linking order.
std::vector<const Node*> Node::children() const {
    std::vector<const Node*> out;
    for (uint32_t k = first_child_; k != NONE; k = tree_->at(k).next_) out.push_back(&tree_->at(k));
    std::reverse(out.begin(), out.end());
    return out;
}

namespace {

// Levels whose connectors are drawn. A deeper span draws the connectors of
// its last levels after "+N " (N levels left out), so no row is wider than
// one at this depth and a deep chain's report grows linearly with its depth
// instead of with its square.
constexpr int kDrawnLevels = 64;

size_t decimal_digits(int n) { return std::to_string(n).size(); }

}  // namespace

// Worked example at depth 3: lasts has two entries, lasts[1] from the parent and lasts[0] from the
// grandparent, so a non-last grandparent, a last parent and a last node draw "│   └─". At depth 70
// only 64 levels are drawn and the text starts "+6 ".
std::string Node::tree_info() const {
    if (depth_ == 0) return "";
    const int shown = std::min(depth_, kDrawnLevels);
    const int hidden = depth_ - shown;
    // One pair per drawn level: the ancestors' continuations from the top
    // down, then the node's own connector.
    std::vector<bool> lasts(static_cast<size_t>(shown - 1));
    const Node* a = parent();
    // Fills from the deepest drawn ancestor upward and stops at the root even if fewer ancestors
    // exist than slots.
    for (int k = shown - 2; k >= 0 && a; --k, a = a->parent()) lasts[static_cast<size_t>(k)] = a->last_;
    std::string out;
    // Six bytes per drawn level covers the widest pair ("├─" is six bytes in UTF-8), plus room for
    // the "+N " prefix; this is only a reserve.
    out.reserve(static_cast<size_t>(shown) * 6 + 12);
    if (hidden > 0) out += "+" + std::to_string(hidden) + " ";
    for (bool last : lasts) out += last ? "  " : "│ ";
    out += last_ ? "└─" : "├─";
    return out;
}

// Must equal code_points(name()) without building it: two columns per drawn level, plus the digits
// of N and two for "+N " when levels are hidden. Depth 70 with a 4-letter name gives 2*64 + 1 + 2
// + 4 = 135.
size_t Node::name_width() const {
    if (!has_value) return 5;  // "TRACE"
    const int shown = std::min(depth_, kDrawnLevels);
    const int hidden = depth_ - shown;
    size_t prefix = 2 * static_cast<size_t>(shown) + (hidden > 0 ? decimal_digits(hidden) + 2 : 0);
    return prefix + code_points(text(name_));
}

// A node made only as someone's parent has no record of its own and shows as "TRACE".
std::string Node::name() const { return has_value ? tree_info() + std::string(text(name_)) : "TRACE"; }

std::string Node::elapsed_time() const { return has_value ? TimeUtils::trans_time(elapsed_time_us()) : "-"; }

// A static empty string lets the method return a reference even for a node without a host.
const std::string& Node::host_info() const {
    static const std::string none;
    return host_ == NONE ? none : tree_->hosts_[host_].info;
}

std::string Node::tags() const { return has_value ? tree_->annotation_text("tags", tags_) : ""; }

std::string Node::logs() const { return has_value ? tree_->annotation_text("logs", logs_) : ""; }

// ---- TreeMeta ------------------------------------------------------------------------

const std::string TreeMeta::detail_header = "Tags & Logs:\n" + std::string(37, '-');
const std::string TreeMeta::details_data = "\nDetails:\n";

// counter is both the number of rows so far and, through set_index in record_meta, each node's
// 1-based place in the drawing; the widths are maxima over the whole walk so every row lines up.
void TreeMeta::record_node_info(const Node& node) {
    ++counter;
    max_name = std::max(max_name, node.name_width());
    max_timestamp = std::max(max_timestamp, code_points(node.elapsed_time()));
    max_hosts = std::max(max_hosts, code_points(node.host_info()));
}

// The id column is at least 2 wide and grows with the row count: 150 rows give 3. The name column
// gets two spare columns past the widest name.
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

// One character per code point of the header, '+' under each '|' and '-' elsewhere, so the line is
// as wide as the header appears.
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
    return format(std::to_string(n), node.name(), node.elapsed_time(), node.host_info());
}

// The elapsed time is shown only when both timestamps are non-zero. The indent of 3 plus the
// digits of n puts later lines under the text after "n - ": for n = 12 it is five spaces.
std::string TreeMeta::detail(int n, const Node& node) {
    std::string out = std::to_string(n) + " - " + node.span_name() + "  ";
    if (node.has_value) {
        int64_t s = node.start_ts(), e = node.end_ts();
        if (s != 0 && e != 0) out += "Elapsed: " + TimeUtils::trans_time(e - s);
    }
    out += " ";
    const std::string indent(3 + digits(n), ' ');
    // Empty parts are skipped, so a node without host, tags or logs gives no blank lines.
    auto add = [&](const std::string& part) {
        if (part.empty()) return;
        out.push_back('\n');
        out += indent;
        out += part;
    };
    add(node.host_info());
    add(node.tags());
    add(node.logs());
    return out;
}

// ---- RootFinder ------------------------------------------------------------------------

bool RootFinder::is_top(uint32_t x) const {
    // x tops its splay tree when it has no up link or its up link is a path-parent pointer, that
    // is, the node above does not hold x as a left or right child.
    const uint32_t up = links_[x].up;
    return up == NONE || (links_[up].left != x && links_[up].right != x);
}

// Lifts x above y keeping in-order, which is depth order along the path; z's child pointer is
// rewritten only when y was a real child, otherwise z's link to x stays a path-parent pointer.
void RootFinder::rotate(uint32_t x) {
    const uint32_t y = links_[x].up;
    const uint32_t z = links_[y].up;
    if (!is_top(y)) (links_[z].left == y ? links_[z].left : links_[z].right) = x;
    links_[x].up = z;
    if (links_[y].left == x) {
        links_[y].left = links_[x].right;
        if (links_[x].right != NONE) links_[links_[x].right].up = y;
        links_[x].right = y;
    } else {
        links_[y].right = links_[x].left;
        if (links_[x].left != NONE) links_[links_[x].left].up = y;
        links_[x].left = y;
    }
    links_[y].up = x;
}

// When x and y are children on the same side, y rotates first (zig-zig); otherwise x rotates twice
// (zig-zag); this keeps splaying cheap on average.
void RootFinder::splay(uint32_t x) {
    while (!is_top(x)) {
        const uint32_t y = links_[x].up;
        if (!is_top(y)) {
            const uint32_t z = links_[y].up;
            const bool straight = (links_[y].left == x) == (links_[z].left == y);
            rotate(straight ? y : x);
        }
        rotate(x);
    }
}

// Makes the path from x's root down to x one splay tree topped by x: at each step the path built
// so far becomes y's right child and y's old right child is left hanging by its up link alone, as
// a path-parent pointer.
void RootFinder::access(uint32_t x) {
    uint32_t below = NONE;
    for (uint32_t y = x; y != NONE; y = links_[y].up) {
        splay(y);
        links_[y].right = below;
        below = y;
    }
    splay(x);
}

// child must be the root of its own tree (insert cuts it first), so after access it has no left
// subtree and its up link can simply become a path-parent pointer to `parent`.
void RootFinder::link(uint32_t child, uint32_t parent) {
    access(child);
    links_[child].up = parent;
}

// After access the left subtree holds exactly node's ancestors; detaching it separates node and
// everything under it. A root has none and nothing changes.
void RootFinder::cut(uint32_t node) {
    access(node);
    const uint32_t above = links_[node].left;
    if (above == NONE) return;
    links_[above].up = NONE;
    links_[node].left = NONE;
}

// After access the leftmost node of the splay tree is the shallowest on the path, the tree root;
// splaying it keeps later calls cheap.
uint32_t RootFinder::root_of(uint32_t node) {
    access(node);
    uint32_t r = node;
    while (links_[r].left != NONE) r = links_[r].left;
    splay(r);
    return r;
}

// ---- Tree ----------------------------------------------------------------------------

namespace {

// Spreads every input bit over the result, so values that differ only in high bits still land in
// different buckets.
uint64_t mix64(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// A hash that agrees with Value's equality: numbers by their value whatever
// their kind (1 equals 1.0), a map's entries in any order.
uint64_t value_hash(const Value& v) {
    // Equal values must hash equal for the duplicate checks in merge_into: numbers hash through
    // their double bits, so 1 and 1.0 agree; array items are chained, so order matters; map
    // entries are summed, so it does not.
    switch (v.type()) {
        case Value::value_t::null: return 0x6e756c6cULL;
        case Value::value_t::boolean: return v.get<bool>() ? 0x74727565ULL : 0x66616c73ULL;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: {
            double d = v.get<double>();
            // -0.0 == 0 holds, so this assignment turns -0.0 into +0.0 and both hash the same
            // bits.
            if (d == 0) d = 0;  // -0.0 equals 0
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return mix64(bits ^ 0x6e756dULL);
        }
        case Value::value_t::string:
            return mix64(std::hash<std::string_view>{}(v.get_ref<const std::string&>()));
        case Value::value_t::array: {
            uint64_t h = 0x61727261ULL;
            for (const auto& item : v) h = mix64(h ^ value_hash(item)) + 0x9e3779b97f4a7c15ULL;
            return h;
        }
        case Value::value_t::object: {
            uint64_t h = 0x6f626aULL + v.size();
            for (auto it = v.begin(); it != v.end(); ++it)
                h += mix64(std::hash<std::string_view>{}(it.key()) ^ (value_hash(it.value()) * 0x9e3779b97f4a7c15ULL));
            return h;
        }
        default: return 0;
    }
}

uint64_t key_hash(std::string_view key) { return mix64(std::hash<std::string_view>{}(key)); }

// The heap a string holds beyond its own object (nothing while it fits inside).
size_t string_heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// What a value holds on the heap, from the sizes it keeps.
size_t value_heap(const Value& v) {
    // A rough estimate from capacities, not an exact count; a string counts its capacity plus
    // terminator only beyond 15 characters, where it no longer sits inside its own object.
    switch (v.type()) {
        case Value::value_t::string: return sizeof(std::string) + string_heap(v.get_ref<const std::string&>());
        case Value::value_t::array: {
            const auto& a = v.get_ref<const Value::array_t&>();
            size_t n = sizeof(Value::array_t) + a.capacity() * sizeof(Value);
            for (const auto& item : a) n += value_heap(item);
            return n;
        }
        case Value::value_t::object: {
            const auto& o = v.get_ref<const Value::object_t&>();
            size_t n = sizeof(Value::object_t) + o.capacity() * sizeof(Value::object_t::value_type);
            for (const auto& [key, item] : o) n += string_heap(key) + value_heap(item);
            return n;
        }
        default: return 0;
    }
}

}  // namespace

// Returns the host's number in hosts_, adding it on first sight. The key joins type and ip with a
// NUL, so ("a","bc") and ("ab","c") stay apart; info stays "" unless both are non-empty.
uint32_t Tree::host_of(const std::string& ip, const std::string& type) {
    // Records come file after file, so mostly from the host of the one before.
    if (last_host_ != NONE && hosts_[last_host_].ip == ip && hosts_[last_host_].type == type) return last_host_;
    std::string key = type + '\0' + ip;
    auto it = host_index_.find(key);
    if (it != host_index_.end()) return last_host_ = it->second;
    SpanHost& h = hosts_.emplace_back();
    h.ip = ip;
    h.type = type;
    h.info = !ip.empty() && !type.empty() ? type + "(" + ip + ")" : "";
    last_host_ = static_cast<uint32_t>(hosts_.size() - 1);
    host_index_.emplace(std::move(key), last_host_);
    return last_host_;
}

// One record's tags or logs merged by type: integers the larger, texts the
// longer (the first on equal length), arrays extended by the new items, maps
// updated; other pairs keep the first value, and an empty or zero first value
// gives way. The first value stays a pool text until a record differs from
// it; from then on it is kept parsed and changed in place, so a record costs
// its own size, never the merged value's.
void Tree::merge_into(uint32_t& slot, const std::string& in) {
    // A slot is NONE, a pool text number, or MERGED plus an index into merges_. Example: a first
    // record with tags {"a":1} and a second with {"b":2} parse the first, build its key index,
    // switch the slot to MERGED and end with {"a":1,"b":2}.
    auto replace = [&] {
        if (slot != NONE && (slot & MERGED)) merges_[slot & ~MERGED].reset();
        slot = in.empty() ? NONE : pool_.intern(in);
    };
    Annotation* a = nullptr;
    if (slot != NONE && (slot & MERGED)) {
        a = merges_[slot & ~MERGED].get();
        // A merged value that has become falsy gives way to the new text just as a falsy first
        // value does.
        if (!value_truthy(a->value)) return replace();
    } else {
        std::string_view had = slot == NONE ? std::string_view() : pool_.at(slot);
        // The same text again changes nothing, whatever its type.
        if (had == in) return;
        Value v = had.empty() ? Value() : Value::parse(had.begin(), had.end(), nullptr, false);
        // An empty, unparsable or falsy first value is simply replaced by the new text as it
        // stands.
        if (had.empty() || v.is_discarded() || !value_truthy(v)) return replace();
        // A later record without tags or logs leaves the first value as it is.
        if (in.empty()) return;
        // The index must stay below the MERGED bit that marks the slot.
        if (merges_.size() >= MERGED) throw std::length_error("more merged spans than a trace can hold");
        auto made = std::make_unique<Annotation>();
        made->value = std::move(v);
        // The index starts with the items already held, so later records find duplicates or keys
        // without scanning.
        if (made->value.is_array()) {
            uint32_t k = 0;
            for (const auto& item : made->value) made->index.emplace(value_hash(item), k++);
        } else if (made->value.is_object()) {
            uint32_t k = 0;
            for (auto it = made->value.begin(); it != made->value.end(); ++it) made->index.emplace(key_hash(it.key()), k++);
        }
        a = made.get();
        slot = MERGED | static_cast<uint32_t>(merges_.size());
        merges_.push_back(std::move(made));
    }
    if (in.empty()) return;
    Value x = Value::parse(in.begin(), in.end(), nullptr, false);
    // A new text that does not parse is ignored.
    if (x.is_discarded()) return;
    Value& v = a->value;
    // Integers keep the larger: 5 then 9 gives 9, 9 then 5 keeps 9.
    if (v.is_number_integer() && x.is_number_integer()) {
        if (x.get<int64_t>() > v.get<int64_t>()) v = std::move(x);
    } else if (v.is_string() && x.is_string()) {
        // Strings keep the longer; on equal length the first stays.
        if (x.get_ref<const std::string&>().size() > v.get_ref<const std::string&>().size()) v = std::move(x);
    } else if (v.is_array() && x.is_array()) {
        auto& items = v.get_ref<Value::array_t&>();
        // An item is added only when no equal item is held; equal hashes are checked with ==, so
        // [1,2] then [2,3] gives [1,2,3], and 1.0 after 1 is not added.
        for (auto& item : x.get_ref<Value::array_t&>()) {
            const uint64_t h = value_hash(item);
            auto [lo, hi] = a->index.equal_range(h);
            bool held = false;
            for (auto it = lo; it != hi && !held; ++it) held = items[it->second] == item;
            if (held) continue;
            a->index.emplace(h, static_cast<uint32_t>(items.size()));
            items.push_back(std::move(item));
        }
    } else if (v.is_object() && x.is_object()) {
        // The map's own look-ups scan every key: its entries are reached as the vector they are.
        using Entries = std::vector<Value::object_t::value_type>;
        // The entries are reached by position so the indices stored in the key index can address
        // them directly.
        auto& entries = static_cast<Entries&>(v.get_ref<Value::object_t&>());
        for (auto& [key, item] : x.get_ref<Value::object_t&>()) {
            const uint64_t h = key_hash(key);
            auto [lo, hi] = a->index.equal_range(h);
            auto it = lo;
            while (it != hi && entries[it->second].first != key) ++it;
            if (it != hi) {
                // An existing key takes the new record's value; a new key is appended and indexed.
                entries[it->second].second = std::move(item);
            } else {
                a->index.emplace(h, static_cast<uint32_t>(entries.size()));
                entries.emplace_back(key, std::move(item));
            }
        }
    }
}

// Shows "<key>: " and the compact form, a top-level string bare. A pool text is parsed on each
// call; an empty, unparsable or falsy value gives "".
std::string Tree::annotation_text(const char* key, uint32_t slot) const {
    if (slot == NONE) return "";
    auto shown = [key](const Value& v) {
        std::string out = key;
        out += ": ";
        append_compact(out, v, true);
        return out;
    };
    if (slot & MERGED) {
        const Value& v = merges_[slot & ~MERGED]->value;
        return value_truthy(v) ? shown(v) : "";
    }
    std::string_view json = pool_.at(slot);
    if (json.empty()) return "";
    Value v = Value::parse(json.begin(), json.end(), nullptr, false);
    if (v.is_discarded() || !value_truthy(v)) return "";
    return shown(v);
}

// An estimate: every node chunk counts in full even when the last is partly used, and each host
// index entry is counted as 64 bytes.
size_t Tree::kept_bytes() const {
    size_t n = sizeof(*this);
    n += chunks_.capacity() * sizeof(chunks_[0]) + chunks_.size() * CHUNK * sizeof(Node);
    n += id_blocks_.capacity() * sizeof(id_blocks_[0]);
    n += id_block_bytes_;
    n += id_slots_.capacity() * sizeof(uint32_t);
    n += pool_.kept_bytes();
    n += merges_.capacity() * sizeof(merges_[0]);
    for (const auto& a : merges_) {
        if (!a) continue;
        n += sizeof(Annotation) + value_heap(a->value);
        // A bucket pointer each, and per entry its key, value and links.
        n += a->index.bucket_count() * sizeof(void*) + a->index.size() * (sizeof(uint64_t) + 3 * sizeof(void*));
    }
    for (const SpanHost& h : hosts_) n += sizeof(SpanHost) + string_heap(h.ip) + string_heap(h.type) + string_heap(h.info);
    n += host_index_.bucket_count() * sizeof(void*) + host_index_.size() * 64;
    n += roots_.kept_bytes();
    return n;
}

// The first record of a span fills its node; a later one is merged in: tags
// and logs by type, the later start and the later end.
void Tree::take(Node& node, const SpanRecord& r) {
    // The host stays that of the first record; later records never change it. A later start
    // replaces the kept one only when larger: starts 100 then 90 keep 100.
    if (!node.has_value) {
        node.has_value = true;
        node.name_ = pool_.intern(r.name);
        node.tags_ = r.tags.empty() ? Node::NONE : pool_.intern(r.tags);
        node.logs_ = r.logs.empty() ? Node::NONE : pool_.intern(r.logs);
        node.start_ts_ = r.start_ts;
        node.end_ts_ = r.end_ts;
        node.has_start_ = r.has_start;
        node.has_end_ = r.has_end;
        node.host_ = host_of(r.host_ip, r.host_type);
    } else {
        merge_into(node.tags_, r.tags);
        merge_into(node.logs_, r.logs);
        if (r.has_start && (!node.has_start_ || r.start_ts > node.start_ts_)) {
            node.start_ts_ = r.start_ts;
            node.has_start_ = true;
        }
        if (r.has_end && (!node.has_end_ || r.end_ts > node.end_ts_)) {
            node.end_ts_ = r.end_ts;
            node.has_end_ = true;
        }
    }
    ++node.records;
}


// Layout per id: one length byte when shorter than 255, else 0xff and a 4-byte length, then the
// bytes; "abc" takes 4 bytes. The returned number is block << 16 | offset.
uint32_t Tree::store_id(std::string_view id) {
    const size_t head = id.size() < 0xff ? 1 : 5;
    const size_t need = head + id.size();
    if (id_blocks_.empty() || id_used_ + need > ID_BLOCK) {
        // Places are 16 bits of block and 16 of offset.
        if (id_blocks_.size() >= (1u << 16)) throw std::length_error("span ids take more than 4 GiB");
        // An id longer than a block gets a block of its own, at offset 0.
        id_blocks_.push_back(std::make_unique<char[]>(std::max(ID_BLOCK, need)));
        id_block_bytes_ += std::max(ID_BLOCK, need);
        // After an oversized id, id_used_ exceeds the block, so the next id starts a fresh block.
        id_used_ = 0;
    }
    char* p = id_blocks_.back().get() + id_used_;
    if (head == 1) {
        *p = static_cast<char>(id.size());
    } else {
        *p = static_cast<char>(0xff);
        const auto n = static_cast<uint32_t>(id.size());
        std::memcpy(p + 1, &n, 4);
    }
    // An empty id still takes its one length byte, so every id has a distinct place.
    if (!id.empty()) std::memcpy(p + head, id.data(), id.size());
    const auto ref = static_cast<uint32_t>((id_blocks_.size() - 1) << 16 | id_used_);
    id_used_ += need;
    return ref;
}

// Reads back what store_id wrote: a first byte below 0xff is the length itself, 0xff means a
// 4-byte length follows.
std::string_view Tree::id_text(uint32_t ref) const {
    const char* p = id_blocks_[ref >> 16].get() + (ref & 0xffff);
    auto len = static_cast<unsigned char>(*p);
    if (len < 0xff) return {p + 1, len};
    uint32_t n;
    std::memcpy(&n, p + 1, 4);
    return {p + 5, n};
}

// Linear probing over a power-of-two table, so the mask picks the start; returns the slot holding
// `id` or the first empty one. The table is kept at most half full, so an empty slot is always
// reached.
size_t Tree::slot_of(std::string_view id) const {
    const size_t mask = id_slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(id) & mask;; i = (i + 1) & mask) {
        const uint32_t n = id_slots_[i];
        if (n == NONE || id_text(at(n).id_) == id) return i;
    }
}

// Returns the node of `id`, making one with only its id when new, so a parent can be named before
// its own record arrives.
uint32_t Tree::get_or_placeholder(std::string_view id) {
    if (id_slots_.empty()) id_slots_.assign(1024, NONE);
    size_t slot = slot_of(id);
    if (id_slots_[slot] != NONE) return id_slots_[slot];
    if (count_ >= NONE - 1) throw std::length_error("more spans than a trace can hold");
    // Keeps the table at most half full: with 1024 slots the 513th node doubles it to 2048. Every
    // node is placed again and `id`'s slot found anew, since the old one belonged to the smaller
    // table.
    if (2 * (count_ + 1) > id_slots_.size()) {
        std::vector<uint32_t> bigger(id_slots_.size() * 2, NONE);
        id_slots_.swap(bigger);
        for (uint32_t n : bigger)
            if (n != NONE) id_slots_[slot_of(id_text(at(n).id_))] = n;
        slot = slot_of(id);
    }
    // Nodes live in fixed chunks, so pointers from at() stay valid while the tree grows.
    if (count_ % CHUNK == 0) chunks_.push_back(std::unique_ptr<Node[]>(new Node[CHUNK]));
    const auto n = static_cast<uint32_t>(count_++);
    Node& node = at(n);
    node.tree_ = this;
    node.id_ = store_id(id);
    id_slots_[slot] = n;
    roots_.add();
    return n;
}

// Takes node out of its parent's doubly linked child list and clears its links; a node without
// parent is left as it is.
void Tree::unlink(Node& node) {
    if (node.parent_ == NONE) return;
    Node& parent = at(node.parent_);
    if (node.prev_ != NONE) at(node.prev_).next_ = node.next_;
    else parent.first_child_ = node.next_;
    if (node.next_ != NONE) at(node.next_).prev_ = node.prev_;
    node.parent_ = node.prev_ = node.next_ = NONE;
}

// Returns "" on success or why the link was refused. A record with no parent id gets a parent node
// whose id is empty, shared by all such records.
std::string Tree::insert(const SpanRecord& record) {
    const uint32_t n = get_or_placeholder(record.id);
    Node* node = &at(n);
    // The record's data is taken before any check, so a refused link still keeps it.
    take(*node, record);
    const std::string& id = record.id;
    const std::string& parent_id = record.parent_id;
    if (parent_id == id) return fmt::format("span {0} names itself as its parent: link refused", id);
    // node stays valid across this call: a new chunk never moves existing nodes.
    const uint32_t p = get_or_placeholder(parent_id);
    Node* parent = &at(p);
    // The same parent again changes nothing, and the span keeps its place among its siblings.
    if (node->parent() == parent) return "";
    // The tree never loops: a parent that already lies below the span keeps
    // it where it was. Only a span with children can have its parent below it.
    const uint32_t old = node->parent_;
    // The cut must come first: while still linked, root_of(p) would give the overall root rather
    // than n. Example: A->B->C, then B under C: B is cut from A, root_of(C) is B, the link is
    // refused and B goes back under A.
    if (old != NONE) roots_.cut(n);
    // A span without children has nothing below it, so the costlier look-up is skipped.
    if (node->first_child_ != NONE && roots_.root_of(p) == n) {
        if (old != NONE) roots_.link(n, old);
        return fmt::format("span {0} under {1} would be its own ancestor: link refused", id, parent_id);
    }
    roots_.link(n, p);
    // unlink reads the old parent_, so it must run before parent_ is overwritten.
    unlink(*node);
    // The newest child comes first; drawing reads them back in linking order.
    node->parent_ = p;
    node->next_ = parent->first_child_;
    if (parent->first_child_ != NONE) at(parent->first_child_).prev_ = n;
    parent->first_child_ = n;
    return "";
}

// Refusals go to on_refused when one is given; building carries on with the next record either
// way.
void Tree::build(const std::vector<SpanRecord>& records, const std::function<void(const std::string&)>& on_refused) {
    for (const auto& r : records) {
        std::string why = insert(r);
        if (!why.empty() && on_refused) on_refused(why);
    }
}

// In node-number order, that is, the order ids were first met, placeholders included.
std::vector<Node*> Tree::no_parent_node() {
    std::vector<Node*> out;
    for (uint32_t n = 0; n < count_; ++n)
        if (at(n).parent_ == NONE) out.push_back(&at(n));
    return out;
}

// Look-up only: an unknown id gives nullptr and adds no node.
const Node* Tree::find(std::string_view id) const {
    if (id_slots_.empty()) return nullptr;
    const uint32_t n = id_slots_[slot_of(id)];
    return n == NONE ? nullptr : &at(n);
}

// Set only once record_meta has walked that root.
const TreeMeta* Tree::meta_of(const Node* root) const {
    auto it = meta_.find(root);
    return it == meta_.end() ? nullptr : &it->second;
}

// An explicit stack keeps a deep chain off the call stack, and the walk_ stamp skips a node met
// twice in one walk without clearing flags. Children are sorted by start_ts (or end_ts) with ties
// kept in linking order: children linked B(5), C(3), D(5) are drawn C, B, D, with D marked last.
std::vector<Node*> Tree::record_meta(Node* root, int max_recursion, const std::string& order_by) {
    TreeMeta meta;
    std::vector<Node*> drawn;
    leaf_childs_.clear();
    struct Entry {
        Node* node;
        int depth;
        bool last;
    };
    std::vector<Entry> stack;
    stack.push_back({root, 0, true});
    const uint32_t walk = ++walks_;
    const bool by_end = order_by == "end_ts";
    auto key_of = [&](const Node* n) { return by_end ? n->end_ts() : n->start_ts(); };
    std::vector<std::pair<int64_t, Node*>> keyed;
    while (!stack.empty()) {
        Entry e = stack.back();
        stack.pop_back();
        // -1 means no limit; otherwise nodes deeper than max_recursion are neither drawn nor
        // stamped.
        if (max_recursion != -1 && e.depth > max_recursion) continue;
        if (e.node->walk_ == walk) continue;
        e.node->walk_ = walk;
        Node* n = e.node;
        n->depth_ = e.depth;
        n->last_ = e.last;
        meta.record_node_info(*n);
        n->set_index(meta.counter);
        drawn.push_back(n);
        // A leaf here is a node with no children at all; a node cut off by the depth limit while
        // having children is not one.
        if (n->first_child_ == NONE) {
            leaf_childs_.push_back(n);
            continue;
        }
        keyed.clear();
        for (uint32_t k = n->first_child_; k != NONE; k = at(k).next_) keyed.emplace_back(key_of(&at(k)), &at(k));
        std::reverse(keyed.begin(), keyed.end());  // in linking order
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // Pushed in reverse so the smallest key is popped and drawn first.
        for (size_t i = keyed.size(); i-- > 0;) stack.push_back({keyed[i].second, e.depth + 1, i + 1 == keyed.size()});
    }
    meta_[root] = meta;
    return drawn;
}

// Each leaf ranks by time, larger first, and on equal time by drawing position. Example with times
// 7, 3, 9, 3 and top_n 2: the heap keeps 9 and 7 and sort_heap lists 9 then 7.
void Tree::_traverse(Node* root, int max_recursion, int top_n, const ItemSink& sink) {
    std::vector<Node*> drawn = record_meta(root, max_recursion);
    const TreeMeta& meta = meta_[root];
    std::unordered_map<const Node*, std::string> shown_again;  // at most top_n entries
    if (top_n > 0 && !leaf_childs_.empty()) {
        // The top_n largest times, equal times in drawing order: only they are sorted.
        struct Leaf {
            int64_t us;
            size_t pos;
            Node* node;
        };
        // A heap of the best top_n so far, its worst on top: the leaves are
        // never copied whole.
        auto before = [](const Leaf& a, const Leaf& b) { return a.us != b.us ? a.us > b.us : a.pos < b.pos; };
        const size_t keep = std::min(leaf_childs_.size(), static_cast<size_t>(top_n));
        std::vector<Leaf> ranked;
        ranked.reserve(keep);
        for (size_t i = 0; i < leaf_childs_.size(); ++i) {
            Leaf leaf{leaf_childs_[i]->elapsed_time_us(), i, leaf_childs_[i]};
            if (ranked.size() < keep) {
                ranked.push_back(leaf);
                std::push_heap(ranked.begin(), ranked.end(), before);
            } else if (before(leaf, ranked.front())) {
                std::pop_heap(ranked.begin(), ranked.end(), before);
                ranked.back() = leaf;
                std::push_heap(ranked.begin(), ranked.end(), before);
            }
        }
        std::sort_heap(ranked.begin(), ranked.end(), before);
        std::vector<Node*> leaves;
        for (const Leaf& leaf : ranked) leaves.push_back(leaf.node);
        sink("\nTop time-consuming leaf span:\n");
        TextTable table({"ID", "Leaf Span Name", "Elapsed Time", "HOSTS"});
        table.set_align(TextTable::Align::left);
        for (const Node* leaf : leaves) {
            // The name without its drawn prefix (which may hold "+N " on a deep span).
            std::string name = leaf->has_value ? leaf->span_name() : leaf->name();
            // Every occurrence of these pieces is removed from anywhere in the name.
            for (std::string_view drop : {"├", "│", "└", "─", " "}) {
                size_t p;
                while ((p = name.find(drop)) != std::string::npos) name.erase(p, drop.size());
            }
            table.add_row({std::to_string(leaf->index), name, leaf->elapsed_time(), leaf->host_info()});
        }
        std::string text = table.render_grid_aligned();
        size_t pos = 0;
        // Each line of the rendered table goes to the sink without its newline; a trailing newline
        // yields a last empty piece.
        while (pos <= text.size()) {
            size_t nl = text.find('\n', pos);
            sink(std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        sink(TreeMeta::detail_header);
        // A listed leaf's entry comes again among the details: made once.
        for (const Node* leaf : leaves) sink(shown_again.emplace(leaf, TreeMeta::detail(leaf->index, *leaf)).first->second);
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
    for (const Node* node : drawn) {
        ++n;
        auto again = shown_again.find(node);
        // The kept text starts with the leaf's index, so it is reused only when that matches this
        // row's number; erasing frees it once used.
        if (again != shown_again.end() && node->index == n) {
            sink(again->second);
            shown_again.erase(again);
        } else {
            sink(TreeMeta::detail(n, *node));
        }
    }
}

// One report per parentless node, each headed by its id and followed by two blank lines.
void Tree::traverse(int max_recursion, int top_n, const ItemSink& sink) {
    for (Node* root : no_parent_node()) {
        sink("root node id: " + std::string(root->id()));
        leaf_childs_.clear();
        _traverse(root, max_recursion, top_n, sink);
        sink("\n\n");
    }
}

}  // namespace vxdiag::analyzer
