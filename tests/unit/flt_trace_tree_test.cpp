// The span tree: insertion in any order, merging of repeated span ids,
// rendering (top leaves, the drawn table, detail entries), depth limits and
// trees that try to loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "handler/analyzer/log_parser/tree.hpp"

namespace flt_trace_tree_test {

using namespace vxdiag;
using namespace vxdiag::analyzer;

namespace {

const std::string ROOT = Tree::root_id;

SpanRecord rec(const std::string& id, const std::string& parent, const std::string& name, int64_t start, int64_t end,
               Value extra = Value::object(), const std::string& ip = "10.0.0.1",
               const std::string& type = "VXSERVER ") {
    Value d = {{"trace_id", "t"}, {"name", name}, {"id", id}, {"start_ts", start}, {"end_ts", end}, {"parent_id", parent}};
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    return SpanRecord::from_span(ip, type, d);
}

std::vector<std::string> render(Tree& tree, int depth = 8, int top = 5) {
    std::vector<std::string> items;
    tree.traverse(depth, top, [&](std::string_view s) { items.emplace_back(s); });
    return items;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += i + "\n";
    return out;
}

}  // namespace

TEST(FltTraceTree, ChildBeforeParentGolden) {
    Tree tree;
    tree.insert(rec("c", "r", "sql_compile", 1100, 1600, {{"tags", {{"sql_id", "ab"}}}}));
    tree.insert(rec("r", ROOT, "com_query_process", 1000, 3000, {{"logs", Value::array({1, "x"})}}, "10.0.0.2"));
    std::string got = joined(render(tree));
    std::string expected =
        "root node id: 00000000-0000-0000-0000-000000000000\n"
        "\nTop time-consuming leaf span:\n\n"
        "+------+------------------+----------------+---------------------+\n"
        "| ID   | Leaf Span Name   | Elapsed Time   | HOSTS               |\n"
        "+======+==================+================+=====================+\n"
        "| 3    | sql_compile      | 500 μs         | VXSERVER (10.0.0.1) |\n"
        "+------+------------------+----------------+---------------------+\n"
        "Tags & Logs:\n-------------------------------------\n"
        "3 - sql_compile  Elapsed: 500 μs \n    VXSERVER (10.0.0.1)\n    tags: {'sql_id': 'ab'}\n"
        "\nDetails:\n\n"
        "+---+----------------------+-------------+--------------------+\n"
        "| ID| Span Name            | Elapsed Time| HOSTS              |\n"
        "+---+----------------------+-------------+--------------------+\n"
        "| 1 | TRACE                | -           |                    |\n"
        "| 2 | └─com_query_process  | 2.000 ms    | VXSERVER (10.0.0.2)|\n"
        "| 3 |   └─sql_compile      | 500 μs      | VXSERVER (10.0.0.1)|\n"
        "+---+----------------------+-------------+--------------------+\n"
        "Tags & Logs:\n-------------------------------------\n"
        "1 -    \n"
        "2 - com_query_process  Elapsed: 2.000 ms \n    VXSERVER (10.0.0.2)\n    logs: [1, 'x']\n"
        "3 - sql_compile  Elapsed: 500 μs \n    VXSERVER (10.0.0.1)\n    tags: {'sql_id': 'ab'}\n"
        "\n\n\n";
    EXPECT_EQ(got, expected);
    // Rendering again gives the same text.
    EXPECT_EQ(joined(render(tree)), expected);
}

TEST(FltTraceTree, MissingParentsRepeatedIdsAndNotation) {
    Tree tree;
    tree.insert(rec("a", "gone-1", "alpha", 10, 20));
    tree.insert(rec("b", "gone-2", "beta", 10, 20));
    tree.insert(rec("a", "gone-1", "alpha", 5, 30,
                    {{"tags", Value::array({{{"k", "v"}}, true, nullptr})}}));  // later start and end, tags taken
    const Node* a = tree.find("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->records, 2u);
    EXPECT_EQ(a->start_ts(), 10);
    EXPECT_EQ(a->end_ts(), 30);
    EXPECT_EQ(a->tags(), "tags: [{'k': 'v'}, true, null]");
    auto items = render(tree);
    std::string all = joined(items);
    EXPECT_NE(all.find("root node id: gone-1\n"), std::string::npos);
    EXPECT_NE(all.find("root node id: gone-2\n"), std::string::npos);
    EXPECT_LT(all.find("gone-1"), all.find("gone-2"));
    EXPECT_NE(all.find("| 1 | TRACE      | -           |"), std::string::npos) << all;

    // Merging by type, key by key.
    Tree m;
    m.insert(rec("x", ROOT, "x", 1, 2,
                 {{"tags", {{"n", 1}, {"keep", "v"}}}, {"logs", Value::array({1, 2})}}));
    m.insert(rec("x", ROOT, "x", 1, 2, {{"tags", {{"n", 7}, {"new", "w"}}}, {"logs", Value::array({2, 3, 1})}}));
    EXPECT_EQ(m.find("x")->tags(), "tags: {'n': 7, 'keep': 'v', 'new': 'w'}");
    EXPECT_EQ(m.find("x")->logs(), "logs: [1, 2, 3]");
    struct Case {
        Value first, second;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{3, 9, "tags: 9"},
                                           {9, 3, "tags: 9"},
                                           {"abc", "de", "tags: abc"},
                                           {"ab", "cd", "tags: ab"},
                                           {"ab", "cde", "tags: cde"},
                                           {"ab", 42, "tags: ab"},  // other types: unchanged
                                           {0, "later", "tags: later"},
                                           {"", Value::array({"q"}), "tags: ['q']"},
                                           {"it's", nullptr, "tags: it's"}}) {
        Tree t;
        t.insert(rec("y", ROOT, "y", 1, 2, {{"tags", c.first}}));
        Value extra = Value::object();
        if (!c.second.is_null()) extra["tags"] = c.second;
        t.insert(rec("y", ROOT, "y", 1, 2, extra));
        EXPECT_EQ(t.find("y")->tags(), c.expected) << c.first.dump() << " + " << c.second.dump();
    }
    EXPECT_EQ(compact_value(Value::array({"it's", 1.5, false})), "['it\\'s', 1.5, false]");
    // A value of zero or empty leaves the key out.
    Tree z;
    z.insert(rec("z", ROOT, "z", 1, 2, {{"tags", 0}, {"logs", ""}}));
    EXPECT_EQ(z.find("z")->tags(), "");
    EXPECT_EQ(z.find("z")->logs(), "");
}

TEST(FltTraceTree, DepthLimitsOrderAndTimes) {
    Tree tree;
    tree.insert(rec("r", ROOT, "root", 100, 900));
    tree.insert(rec("late", "r", "late", 300, 400));
    tree.insert(rec("first", "r", "same_a", 200, 200));    // equal start and end: "0"
    tree.insert(rec("second", "r", "same_b", 200, 150));   // end before start: NO_END
    tree.insert(rec("deep", "late", "deep", 310, 0));      // no end time
    std::string all = joined(render(tree, -1));
    // Children by start time, equal starts in link order; the last one drawn with └─.
    size_t a = all.find("├─same_a"), b = all.find("├─same_b"), l = all.find("└─late"), d = all.find("  └─deep");
    ASSERT_NE(a, std::string::npos) << all;
    EXPECT_LT(a, b);
    EXPECT_LT(b, l);
    EXPECT_LT(l, d);
    EXPECT_NE(all.find("|   ├─same_a"), std::string::npos) << all;  // the last child's level continues blank
    EXPECT_NE(all.find("3 - same_a  Elapsed: 0 \n"), std::string::npos) << all;
    EXPECT_NE(all.find("4 - same_b  Elapsed: NO_END \n"), std::string::npos);
    EXPECT_NE(all.find("6 - deep   \n"), std::string::npos);  // end 0: no elapsed part
    EXPECT_NE(all.find("| NO_END"), std::string::npos);

    // Depth 0: the root alone; a root with children cut off is no leaf.
    auto items = render(tree, 0);
    EXPECT_EQ(joined(items).find("Top time-consuming"), std::string::npos);
    EXPECT_NE(joined(items).find("| 1 | TRACE "), std::string::npos);
    // Any other negative depth: the frame and headings only.
    items = render(tree, -2);
    std::vector<std::string> frame = {"root node id: " + ROOT,
                                      "\nDetails:\n",
                                      "+---+------------+-------------+------+",
                                      "| ID| Span Name  | Elapsed Time| HOSTS|",
                                      "+---+------------+-------------+------+",
                                      "+---+------------+-------------+------+",
                                      TreeMeta::detail_header,
                                      "\n\n"};
    EXPECT_EQ(items, frame);

    // top_n: 0 leaves the section out, a large one lists every leaf.
    EXPECT_EQ(joined(render(tree, -1, 0)).find("Top time-consuming"), std::string::npos);
    std::string big = joined(render(tree, -1, 50));
    for (const char* leaf : {"| 3    | same_a", "| 4    | same_b", "| 6    | deep"})
        EXPECT_NE(big.find(leaf), std::string::npos) << leaf << "\n" << big;
}

// The slowest leaves: the longest first, equal times in drawing order, for
// any top_n (fewer, as many as, more than the leaves).
TEST(FltTraceTree, TopLeavesByTimeThenDrawingOrder) {
    const std::vector<int64_t> elapsed = {5, 3, 5, 1, 9, 3, 5, 0, 9, 2};
    Tree tree;
    tree.insert(rec("r", ROOT, "root", 0, 1000));
    for (size_t i = 0; i < elapsed.size(); ++i) {
        const int64_t start = 100 + static_cast<int64_t>(i);
        tree.insert(rec("l" + std::to_string(i), "r", "L" + std::to_string(i), start, start + elapsed[i]));
    }
    std::vector<size_t> ranked(elapsed.size());
    for (size_t i = 0; i < ranked.size(); ++i) ranked[i] = i;
    std::stable_sort(ranked.begin(), ranked.end(), [&](size_t a, size_t b) { return elapsed[a] > elapsed[b]; });
    for (int top : {1, 3, 4, 10, 20}) {
        std::string all = joined(render(tree, -1, top));
        std::string section = all.substr(0, all.find(TreeMeta::detail_header));
        std::vector<std::string> shown;
        for (size_t p = section.find("| L"); p != std::string::npos; p = section.find("| L", p + 1))
            if (std::isdigit(static_cast<unsigned char>(section[p + 3])))  // a leaf's name, not the heading
                shown.push_back(section.substr(p + 2, section.find(' ', p + 2) - p - 2));
        std::vector<std::string> want;
        for (size_t k = 0; k < ranked.size() && k < static_cast<size_t>(top); ++k)
            want.push_back("L" + std::to_string(ranked[k]));
        EXPECT_EQ(shown, want) << "top " << top << "\n" << section;
    }
}

TEST(FltTraceTree, HundredSpansWidenTheNumberColumn) {
    Tree tree;
    tree.insert(rec("r", ROOT, "r", 0, 10));
    for (int i = 0; i < 97; ++i) tree.insert(rec("s" + std::to_string(i), "r", "s", i, i + 1));
    std::string all = joined(render(tree, -1, 1));
    EXPECT_NE(all.find("| ID| Span Name"), std::string::npos);  // 99 drawn: still two wide
    tree.insert(rec("s97", "r", "s", 97, 98));
    all = joined(render(tree, -1, 1));
    EXPECT_NE(all.find("| ID | Span Name"), std::string::npos);  // 100 drawn: three wide
    EXPECT_NE(all.find("| 1  | TRACE"), std::string::npos);
    EXPECT_NE(all.find("| 100| "), std::string::npos);
}

TEST(FltTraceTree, LoopsAreRefused) {
    Tree tree;
    EXPECT_EQ(tree.insert(rec("A", ROOT, "A", 1, 5)), "");
    EXPECT_EQ(tree.insert(rec("B", "A", "B", 2, 3)), "");
    std::string why = tree.insert(rec("A", "B", "A", 1, 5));
    EXPECT_NE(why.find("own ancestor"), std::string::npos);
    EXPECT_EQ(tree.find("A")->parent(), tree.find(ROOT));
    EXPECT_NE(tree.insert(rec("S", "S", "self", 1, 2)).find("itself"), std::string::npos);
    std::string all = joined(render(tree, -1));
    EXPECT_NE(all.find("root node id: S\n"), std::string::npos);
    EXPECT_NE(all.find("  └─B"), std::string::npos) << all;

    // A repeated id with another parent moves the span.
    Tree moved;
    moved.insert(rec("p1", ROOT, "p1", 1, 9));
    moved.insert(rec("p2", ROOT, "p2", 2, 9));
    moved.insert(rec("c", "p1", "c", 3, 4));
    moved.insert(rec("c", "p2", "c", 3, 4));
    EXPECT_TRUE(moved.find("p1")->children().empty());
    ASSERT_EQ(moved.find("p2")->children(), std::vector<const Node*>{moved.find("c")});
    EXPECT_EQ(moved.find("c")->parent(), moved.find("p2"));
}

// Ids of every length come back as given and find their node, among enough
// others to fill several id blocks and grow the lookup table many times; a
// child linked under each keeps its parent.
TEST(FltTraceTree, IdsOfAnyLengthAmongManyFindTheirNodes) {
    Tree tree;
    std::vector<std::string> ids = {"", "x", std::string(254, 'a'), std::string(255, 'b'), std::string(256, 'c'),
                                    std::string(70000, 'd'), std::string(200000, 'e')};
    for (int i = 0; i < 10000; ++i) ids.push_back("span-" + std::to_string(i * 7919));
    for (size_t i = 0; i < ids.size(); ++i) {
        tree.insert(rec(ids[i], ROOT, "n", 1, 2));
        tree.insert(rec("child of " + std::to_string(i), ids[i], "c", 1, 2));
    }
    EXPECT_EQ(tree.size(), 2 * ids.size() + 1);
    for (size_t i = 0; i < ids.size(); ++i) {
        const Node* n = tree.find(ids[i]);
        ASSERT_NE(n, nullptr) << i;
        ASSERT_EQ(n->id(), ids[i]) << i;
        ASSERT_EQ(tree.find("child of " + std::to_string(i))->parent(), n) << i;
    }
    EXPECT_EQ(tree.find("span-1"), nullptr);
    EXPECT_EQ(tree.find(std::string(255, 'a')), nullptr);
}

// A chain drawn without a depth limit: each span once, its row no wider
// than one at the deepest drawn level, so the report grows linearly with
// the depth (two depths 10x apart); a deep row says how many levels it
// leaves out.
TEST(FltTraceTree, DeepChainWithoutLimit) {
    size_t bytes_at[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        const int depth = pass == 0 ? 2000 : 20000;
        SCOPED_TRACE(depth);
        Tree tree;
        tree.insert(rec("n0", ROOT, "n", 0, 10));
        for (int i = 1; i < depth; ++i)
            tree.insert(rec("n" + std::to_string(i), "n" + std::to_string(i - 1), "n", i, i + 1));
        size_t items = 0, bytes = 0, rows = 0, widest = 0, narrowest = SIZE_MAX;
        std::string deepest;
        tree.traverse(-1, 5, [&](std::string_view s) {
            ++items;
            bytes += s.size();
            if (s.rfind("| ", 0) == 0 && s.find("─n ") != std::string_view::npos) {
                ++rows;
                widest = std::max(widest, s.size());
                narrowest = std::min(narrowest, s.size());
                deepest = std::string(s);
            }
        });
        // root line, top section (heading, 5 table lines, header, one entry), details
        // heading, 4 rules and headers, one row and one entry per span, "\n\n".
        EXPECT_EQ(items, 1u + 8u + 6u + 2u * (depth + 1) + 1u);
        EXPECT_EQ(rows, static_cast<size_t>(depth));  // n0 .. below the root "TRACE"
        EXPECT_EQ(widest, narrowest);                   // every row padded to one width
        EXPECT_LT(widest, 400u);
        const std::string left_out = "+" + std::to_string(depth - 64) + " ";
        EXPECT_NE(deepest.find(left_out + std::string(2 * 63, ' ') + "└─n "), std::string::npos) << deepest;
        bytes_at[pass] = bytes;
    }
    EXPECT_LT(bytes_at[1], bytes_at[0] * 12);
}

// The drawn connectors stop at 64 levels: a span at 64 levels is drawn in
// full, one level deeper leaves one out; the continuations of the drawn
// levels stay those of their own ancestors.
TEST(FltTraceTree, DeepLevelsLeaveOutTheirTopConnectors) {
    Tree tree;
    tree.insert(rec("n0", ROOT, "n0", 0, 10));
    for (int i = 1; i <= 66; ++i) {
        const std::string id = "n" + std::to_string(i);
        tree.insert(rec(id, "n" + std::to_string(i - 1), id, i, i + 1));
    }
    // A sibling drawn after n1 keeps level 2's connectors open ("│ ") below n1.
    tree.insert(rec("s", "n0", "s", 100, 101));
    std::string all = joined(render(tree, -1, 0));
    const std::string bar = "│ ";
    auto row_of = [&](const std::string& prefix, const std::string& name) {
        return all.find("| " + prefix + "└─" + name + " ") != std::string::npos;
    };
    // n64 is at depth 65 below the root "TRACE" (depth 0: the placeholder of
    // the root id, n0 at depth 1).
    std::string full_63;
    for (int k = 0; k < 63; ++k) full_63 += k == 1 ? bar : "  ";
    EXPECT_TRUE(row_of(full_63, "n63")) << all.substr(0, 4000);
    EXPECT_TRUE(row_of("+1 " + bar + std::string(2 * 62, ' '), "n64")) << all.substr(0, 4000);
    EXPECT_TRUE(row_of("+2 " + std::string(2 * 63, ' '), "n65"));
    // The slowest leaves name a deep span without its prefix.
    std::string top = joined(render(tree, -1, 1));
    EXPECT_NE(top.find("| n66 "), std::string::npos) << top.substr(0, 800);
    EXPECT_EQ(top.find("+3n66"), std::string::npos);
}

namespace {

struct Link {
    std::string id, parent;
    bool refused = false;
};

// Inserts the links in order; each refusal must be expected, and every
// refusal names the span and why.
void insert_all(Tree& tree, const std::vector<Link>& links, const std::string& what) {
    SpanRecord r;  // as rec() makes it, without a JSON object a span
    r.host_ip = "10.0.0.1";
    r.host_type = "VXSERVER ";
    r.start_ts = 1;
    r.end_ts = 2;
    r.has_start = r.has_end = true;
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        r.id = r.name = l.id;
        r.parent_id = l.parent;
        std::string why = tree.insert(r);
        ASSERT_EQ(!why.empty(), l.refused) << what << ", link " << i << " (" << l.id << " under " << l.parent
                                           << "): " << why;
        if (l.refused)
            EXPECT_TRUE(why.find("itself") != std::string::npos || why.find("own ancestor") != std::string::npos)
                << why;
    }
}

std::vector<Link> chain(int n, bool parents_first, const std::string& top = ROOT) {
    std::vector<Link> out;
    for (int i = 0; i < n; ++i) out.push_back({"n" + std::to_string(i), i ? "n" + std::to_string(i - 1) : top});
    if (!parents_first) std::reverse(out.begin(), out.end());
    return out;
}

std::string parent_of(const Tree& tree, const std::string& id) {
    const Node* n = tree.find(id);
    return n && n->parent() ? std::string(n->parent()->id()) : "";
}

}  // namespace

// A link that would close a loop is refused however the loop is reached:
// the span keeps its place and the tree stays a tree.
TEST(FltTraceTree, EveryLoopIsRefusedAndTheSpanKeepsItsPlace) {
    struct Case {
        std::string name;
        std::vector<Link> links;
        std::vector<std::pair<std::string, std::string>> parents;  // "" for a root
    };
    std::vector<Case> cases = {
        {"self-parent", {{"A", ROOT}, {"A", "A", true}, {"S", "S", true}}, {{"A", ROOT}, {"S", ""}}},
        {"2-cycle", {{"A", ROOT}, {"B", "A"}, {"A", "B", true}}, {{"A", ROOT}, {"B", "A"}}},
        {"cycle joined later through placeholders",
         {{"x", "y"}, {"y", "z"}, {"z", "x", true}, {"z", ROOT}},
         {{"x", "y"}, {"y", "z"}, {"z", ROOT}}},
        {"moves and refusals after them",
         {{"p", ROOT}, {"c", "p"}, {"d", "c"}, {"c", "d", true}, {"c", "q"}, {"p", "d"}, {"q", "p", true}, {"d", "q"}},
         {{"p", "d"}, {"c", "q"}, {"d", "q"}, {"q", ""}}},
    };
    for (bool parents_first : {true, false}) {
        Case c{parents_first ? "long cycle" : "long cycle joined later", chain(1000, parents_first), {}};
        c.links.push_back({"n0", "n999", true});
        c.links.push_back({"n500", "n999", true});
        c.links.push_back({"n999", "n500"});  // a move up the chain
        c.parents = {{"n0", ROOT}, {"n500", "n499"}, {"n999", "n500"}, {"n998", "n997"}};
        cases.push_back(std::move(c));
    }
    for (const auto& c : cases) {
        Tree tree;
        insert_all(tree, c.links, c.name);
        for (const auto& [id, parent] : c.parents) EXPECT_EQ(parent_of(tree, id), parent) << c.name << ": " << id;
        // Rendering reaches every node once from the roots.
        size_t drawn = 0;
        for (Node* root : tree.no_parent_node()) drawn += tree.record_meta(root, -1).size();
        EXPECT_EQ(drawn, tree.size()) << c.name;
    }
}

// Random links among a few ids (moves, loops, chains), 10x apart in number,
// against a model that walks up from the parent: the same refusals and the
// same parents.
TEST(FltTraceTree, GeneratedLinksRefuseWhatAWalkRefuses) {
    for (int n : {100, 1000, 10000}) {
        uint64_t seed = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(n);
        auto next = [&](uint64_t bound) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (seed >> 33) % bound;
        };
        const int ids = n / 4 + 2;
        std::vector<int> model(ids, -1);  // parent, -1 for none (ROOT is id 0)
        std::vector<Link> links;
        for (int i = 0; i < n; ++i) {
            const int id = 1 + static_cast<int>(next(ids - 1));
            const uint64_t kind = next(4);
            int parent = kind == 0 ? 0 : kind == 1 ? std::max(0, id - 1) : static_cast<int>(next(ids));
            bool refused = parent == id;
            if (!refused && model[id] != parent) {
                for (int a = parent; a != -1 && !refused; a = model[a]) refused = a == id;
                if (!refused) model[id] = parent;
            }
            links.push_back({"s" + std::to_string(id), parent ? "s" + std::to_string(parent) : ROOT, refused});
        }
        Tree tree;
        insert_all(tree, links, std::to_string(n) + " links");
        for (int id = 1; id < ids; ++id) {
            if (!tree.find("s" + std::to_string(id))) continue;
            const std::string want = model[id] < 0 ? "" : model[id] ? "s" + std::to_string(model[id]) : ROOT;
            ASSERT_EQ(parent_of(tree, "s" + std::to_string(id)), want) << n << " links, s" << id;
        }
    }
}

// The merge of a repeated span's tags, written the plain way (parse both,
// merge, write back): what the tree must give, however it keeps the value.
std::string reference_merge(const std::string& have, const std::string& in) {
    Value v = have.empty() ? Value() : Value::parse(have);
    if (have.empty() || !value_truthy(v)) return in;
    if (in.empty()) return have;
    Value x = Value::parse(in);
    if (v.is_number_integer() && x.is_number_integer()) {
        if (x.get<int64_t>() > v.get<int64_t>()) v = x;
    } else if (v.is_string() && x.is_string()) {
        if (x.get<std::string>().size() > v.get<std::string>().size()) v = x;
    } else if (v.is_array() && x.is_array()) {
        for (const auto& item : x)
            if (std::find(v.begin(), v.end(), item) == v.end()) v.push_back(item);
    } else if (v.is_object() && x.is_object()) {
        for (auto e = x.begin(); e != x.end(); ++e) v[e.key()] = e.value();
    }
    return v.dump();
}

// Sequences of tags drawn from a small grammar (numbers of both kinds,
// texts, arrays with repeats and nested maps, maps with shared keys, empty
// and zero values, no value), merged by the tree and by the plain way.
TEST(FltTraceTree, GeneratedRepeatsMergeAsThePlainWay) {
    uint64_t seed = 0x5eed;
    auto next = [&](uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    std::function<Value(int)> gen = [&](int depth) -> Value {
        switch (next(depth > 1 ? 8 : 11)) {
            case 0: return static_cast<int64_t>(next(7)) - 2;
            case 1: return static_cast<double>(next(3));  // 1.0 equals 1 in an array
            case 2: return std::string(next(4), 'a' + static_cast<char>(next(3)));
            case 3: return nullptr;
            case 4: return next(2) == 0;
            case 5: return Value::array();
            case 6: return Value::object();
            case 7: return "t" + std::to_string(next(5));
            case 8:
            case 9: {
                Value a = Value::array();
                for (uint64_t k = next(4); k > 0; --k) a.push_back(gen(depth + 1));
                return a;
            }
            default: {
                Value o = Value::object();
                for (uint64_t k = next(4); k > 0; --k) o["k" + std::to_string(next(4))] = gen(depth + 1);
                return o;
            }
        }
    };
    for (int round = 0; round < 2000; ++round) {
        Tree tree;
        std::string expected_tags, expected_logs, trail;
        const int records = 1 + static_cast<int>(next(6));
        for (int r = 0; r < records; ++r) {
            Value extra = Value::object();
            if (next(5) != 0) extra["tags"] = gen(0);
            if (next(3) == 0) extra["logs"] = gen(0);
            trail += extra.dump() + " ";
            SpanRecord record = rec("x", ROOT, "x", 1, 2, extra);
            expected_tags = r == 0 ? record.tags : reference_merge(expected_tags, record.tags);
            expected_logs = r == 0 ? record.logs : reference_merge(expected_logs, record.logs);
            tree.insert(record);
        }
        auto shown = [](const char* key, const std::string& json) {
            if (json.empty()) return std::string();
            Value v = Value::parse(json);
            return value_truthy(v) ? std::string(key) + ": " + compact_value(v) : std::string();
        };
        ASSERT_EQ(tree.find("x")->tags(), shown("tags", expected_tags)) << trail;
        ASSERT_EQ(tree.find("x")->logs(), shown("logs", expected_logs)) << trail;
    }
}

// One span id logged 2,000 and 20,000 times, each time with other tags: the
// tree keeps what the merged value needs and no copy per repeat, so its bytes
// follow the records' bytes (linearly from one size to the next, within a
// few times the tags given), whatever shape the tags have.
TEST(FltTraceTree, OneSpanRepeatedKeepsBytesLinearInItsRecords) {
    struct Shape {
        const char* name;
        std::function<Value(int)> tags;
        std::function<std::string(int)> last;  // the end of the merged text
    };
    const std::vector<Shape> shapes = {
        {"array of a new map each", [](int i) { return Value::array({{{"sql_id", "AB" + std::to_string(i)}}}); },
         [](int n) { return "{'sql_id': 'AB" + std::to_string(n - 1) + "'}]"; }},
        {"map with a new key each", [](int i) { return Value{{"k" + std::to_string(i), i}}; },
         [](int n) { return "'k" + std::to_string(n - 1) + "': " + std::to_string(n - 1) + "}"; }},
        {"map with one key, new values", [](int i) { return Value{{"k", "v" + std::to_string(i)}, {"n", i}}; },
         [](int n) { return "{'k': 'v" + std::to_string(n - 1) + "', 'n': " + std::to_string(n - 1) + "}"; }},
        {"texts of other lengths", [](int i) { return std::string(static_cast<size_t>(i % 97), 'x') + std::to_string(i); },
         [](int) { return std::string(); }},
        {"growing integers", [](int i) { return i + 1; }, [](int n) { return std::to_string(n); }},
        {"kinds in turn", [](int i) { return i % 2 ? Value(i) : Value::array({i}); },
         [](int n) { return std::to_string(n - 2) + "]"; }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        size_t kept[2] = {0, 0};
        for (int pass = 0; pass < 2; ++pass) {
            const int n = pass == 0 ? 2000 : 20000;
            Tree tree;
            size_t given = 0;
            for (int i = 0; i < n; ++i) {
                SpanRecord r = rec("span", ROOT, "s", 1000 + i, 2000 + i,
                                   {{"tags", shape.tags(i)}, {"logs", Value::array({"log " + std::to_string(i % 3)})}});
                given += r.tags.size() + r.logs.size();
                tree.insert(r);
            }
            kept[pass] = tree.kept_bytes();
            const Node* span = tree.find("span");
            ASSERT_NE(span, nullptr);
            EXPECT_EQ(span->records, static_cast<uint32_t>(n));
            std::string tags = span->tags();
            const std::string last = shape.last(n);
            EXPECT_TRUE(tags.size() >= last.size() && tags.compare(tags.size() - last.size(), last.size(), last) == 0)
                << tags.substr(tags.size() > 200 ? tags.size() - 200 : 0);
            EXPECT_EQ(span->logs(), "logs: ['log 0', 'log 1', 'log 2']");
            EXPECT_LT(kept[pass], 16 * given + (1u << 20)) << n << " records, " << given << " bytes of tags";
        }
        EXPECT_LT(kept[1], 12 * kept[0]) << kept[0] << " -> " << kept[1];
    }
}

// A chain 200,000 spans deep, logged parents first and children first, then
// asked to loop: built and drawn to the depth asked without walking the chain
// per span and without recursion.
TEST(FltTraceTree, ChainsTwoHundredThousandDeep) {
    constexpr int depth = 200000;
    for (bool parents_first : {true, false}) {
        SCOPED_TRACE(parents_first ? "parents first" : "children first");
        Tree tree;
        insert_all(tree, chain(depth, parents_first), "chain");
        insert_all(tree, {{"n0", "n" + std::to_string(depth - 1), true}, {"n1", "n" + std::to_string(depth / 2), true}},
                   "loops");
        EXPECT_EQ(tree.size(), static_cast<size_t>(depth) + 1);
        EXPECT_EQ(parent_of(tree, "n" + std::to_string(depth - 1)), "n" + std::to_string(depth - 2));
        auto items = render(tree, 8, 5);
        // root line, details heading, rule, header, rule, 9 rows, rule, heading, 9 entries, "\n\n";
        // the drawn tree has no leaf, so no top section.
        ASSERT_EQ(items.size(), 26u);
        EXPECT_EQ(items[13].rfind("| 9 | " + std::string(14, ' ') + "└─n7 ", 0), 0u) << items[13];
    }
}

}  // namespace flt_trace_tree_test
