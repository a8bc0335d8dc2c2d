/*
 * Flags a statement when any IN or NOT IN predicate lists more than MAX_IN_ELEMENTS values, and
 * reports it at WARN.
 */
#include "handler/analyzer/sql/rules/review/large_in_clause.hpp"

#include <string>

#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"

namespace vxdiag::sql {

namespace {

class Visitor : public DefaultTraversalVisitor {
public:
    bool found = false;
    // IN and NOT IN alike; a subquery list never counts.
    void visit_in_predicate(const InPredicate& node, void*) override {
        const auto* list = node.value_list ? node.value_list->as<InListExpression>() : nullptr;
        // The size test is strict: 201 values match and 200 do not. The visitor does not descend
        // further, so an IN nested inside this predicate's operands is never seen.
        if (list && list->values.size() > LargeInClauseAdjustedRule::MAX_IN_ELEMENTS) found = true;
    }
};

}  // namespace

bool LargeInClauseAdjustedRule::match(const Statement& root, const void*) {
    Visitor v;
    traverse(v, root);
    return v.found;
}

Result LargeInClauseAdjustedRule::suggestion(const Statement& root, const void*) {
    // The text is built once, on the first call, and its count is always read from
    // MAX_IN_ELEMENTS.
    static const std::string finding =
        "The IN clause contains more than " + std::to_string(MAX_IN_ELEMENTS) +
        " elements, which may degrade query performance. Consider alternative strategies like breaking the query "
        "into smaller chunks or using EXISTS/JOIN clauses.";
    return rule_result<LargeInClauseAdjustedRule>(match(root), Level::WARN, finding,
                                                  "The IN clause does not exceed the recommended number of elements.");
}

}  // namespace vxdiag::sql
