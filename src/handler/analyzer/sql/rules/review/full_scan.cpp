/*
 * Decides in two passes over the shared tree whether a statement would need a full table scan. The
 * first pass collects into a set the predicates that no index can serve. The second pass walks the
 * tree again, skips those nodes, and clears an assume-scan flag when it meets an indexable
 * comparison, a prefix LIKE or a BETWEEN. A traversal failure in either pass makes the rule report
 * no scan.
 */
#include "handler/analyzer/sql/rules/review/full_scan.hpp"

#include <unordered_set>

#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"

namespace vxdiag::sql {

namespace {

// Predicates no index can serve (!=, <>, NOT IN, LIKE '%...', NOT LIKE '...')
// are set aside; the tree itself is shared with the other rules and is
// never changed.
using Removed = std::unordered_set<const Node*>;

const StringLiteral* string_pattern(const LikePredicate& p) {
    return p.pattern ? p.pattern->as<StringLiteral>() : nullptr;
}

class RemovalPass : public DefaultTraversalVisitor {
public:
    explicit RemovalPass(Removed& removed) : removed_(removed) {}

    void visit_comparison_expression(const ComparisonExpression& node, void* ctx) override {
        // The subtree under != or <> is never entered, and RangePass skips the same node, so
        // nothing beneath it can clear the flag.
        if (node.type == "!=" || node.type == "<>") {
            removed_.insert(&node);
            return;
        }
        process_if(node.left.get(), ctx);
        process_if(node.right.get(), ctx);
    }
    void visit_in_predicate(const InPredicate& node, void* ctx) override {
        if (node.is_not) {
            removed_.insert(&node);
            return;
        }
        visit_children(node, ctx);
    }
    void visit_like_predicate(const LikePredicate& node, void* ctx) override {
        const StringLiteral* pattern = string_pattern(node);
        // Only a literal pattern decides: NOT LIKE with any literal, or LIKE whose literal starts
        // with '%'. An empty literal, or a pattern that is not a literal, is kept.
        if (pattern && (node.is_not || (!pattern->value.empty() && pattern->value.front() == '%'))) {
            removed_.insert(&node);
            return;
        }
        visit_children(node, ctx);
    }

private:
    Removed& removed_;
};

// A full scan is assumed until a predicate an index could serve is met; the
// last node in traversal order that sets or clears the flag decides.
class RangePass : public DefaultTraversalVisitor {
public:
    explicit RangePass(const Removed& removed) : removed_(removed) {}
    bool full_scan = true;

    void visit_comparison_expression(const ComparisonExpression& node, void* ctx) override {
        if (removed_.count(&node)) return;
        const std::string& t = node.type;
        // Any of these five operators clears the flag whatever its operands are, so even 1 = 1
        // counts as indexable.
        if (t == "=" || t == ">" || t == "<" || t == ">=" || t == "<=") full_scan = false;
        process_if(node.left.get(), ctx);
        process_if(node.right.get(), ctx);
    }
    void visit_in_predicate(const InPredicate& node, void* ctx) override {
        if (removed_.count(&node)) return;
        visit_children(node, ctx);
    }
    void visit_like_predicate(const LikePredicate& node, void* ctx) override {
        if (removed_.count(&node)) return;
        const StringLiteral* pattern = string_pattern(node);
        // For example, 'ab%' clears the flag, while 'abc' leaves it as it was, although that node
        // was not removed.
        if (node.value && pattern && !pattern->value.empty() && pattern->value.back() == '%') full_scan = false;
        visit_children(node, ctx);
    }
    void visit_exists_predicate(const ExistsPredicate& node, void* ctx) override {
        // NOT EXISTS is not entered, so predicates inside its subquery cannot clear the flag.
        if (node.is_not) return;
        visit_children(node, ctx);
    }
    void visit_between_predicate(const BetweenPredicate& node, void* ctx) override {
        if (!node.is_not) full_scan = false;
        visit_children(node, ctx);
    }
    // Any NOT sets the flag back to true and its operand is not entered. Because the last node to
    // set the flag decides, a = 1 AND NOT b = 2 reports a scan if the NOT is visited after a = 1.
    void visit_not_expression(const NotExpression&, void*) override { full_scan = true; }

private:
    const Removed& removed_;
};

}  // namespace

bool FullScanRule::match(const Statement& root, const void*) {
    Removed removed;
    RemovalPass removal(removed);
    if (!traverse(removal, root)) return false;
    RangePass range(removed);
    if (!traverse(range, root)) return false;
    return range.full_scan;
}

Result FullScanRule::suggestion(const Statement& root, const void*) {
    return rule_result<FullScanRule>(
        match(root), Level::WARN,
        "Detected a potential full table scan which may impact performance. Consider adding indexes, refining WHERE "
        "clauses, or restructuring the query to utilize existing indexes.",
        "The query does not involve a full table scan. It appears to be well-optimized for the given conditions.");
}

}  // namespace vxdiag::sql
