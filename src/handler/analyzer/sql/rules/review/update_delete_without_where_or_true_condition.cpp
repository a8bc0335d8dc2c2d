#include "handler/analyzer/sql/rules/review/update_delete_without_where_or_true_condition.hpp"

#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"

namespace vxdiag::sql {

namespace {

class Visitor : public DefaultTraversalVisitor {
public:
    bool unbounded = false;  // no WHERE, or a comparison of two equal operands
    bool bounded = false;    // any other condition
    void visit_update(const Update& node, void*) override { check(node.where.get()); }
    void visit_delete(const Delete& node, void*) override { check(node.where.get()); }

private:
    void check(const Expression* where) {
        if (!where) {
            unbounded = true;
            return;
        }
        // 1 = 1, id = id, and (whatever the operator) 1 <> 1.
        const auto* c = where->as<ComparisonExpression>();
        if (c && c->left && c->right && c->left->equals(*c->right)) {
            unbounded = true;
            return;
        }
        bounded = true;
    }
};

}  // namespace

bool UpdateDeleteWithoutWhereOrTrueConditionRule::match(const Statement& root, const void*) {
    Visitor v;
    traverse(v, root);
    return v.unbounded && !v.bounded;
}

Result UpdateDeleteWithoutWhereOrTrueConditionRule::suggestion(const Statement& root, const void*) {
    return rule_result<UpdateDeleteWithoutWhereOrTrueConditionRule>(
        match(root), Level::CRITICAL,
        "Executing UPDATE or DELETE statements without a WHERE clause or with an always-true WHERE condition can be "
        "extremely dangerous, potentially affecting all rows in the table. Please ensure a proper and specific WHERE "
        "condition is used to limit the scope of the operation.",
        "UPDATE or DELETE operations include a WHERE clause with a specific condition, adhering to best practices.");
}

}  // namespace vxdiag::sql
