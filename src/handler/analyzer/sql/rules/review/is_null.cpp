#include "handler/analyzer/sql/rules/review/is_null.hpp"

#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"

namespace vxdiag::sql {

namespace {

class Visitor : public DefaultTraversalVisitor {
public:
    bool found = false;
    // Whatever the operator, except the null-safe <=>, which is the right
    // way to compare with NULL; the operands are not descended into.
    void visit_comparison_expression(const ComparisonExpression& node, void*) override {
        if (node.type == "<=>") return;
        if ((node.left && node.left->is<NullLiteral>()) || (node.right && node.right->is<NullLiteral>()))
            found = true;
    }
};

}  // namespace

bool IsNullRule::match(const Statement& root, const void*) {
    Visitor v;
    return traverse(v, root) && v.found;
}

Result IsNullRule::suggestion(const Statement& root, const void*) {
    return rule_result<IsNullRule>(
        match(root), Level::WARN,
        "Detected comparison with NULL using =, !=, or <>. Use 'IS NULL' or 'IS NOT NULL' for correct NULL checks.",
        "No improper NULL comparisons found.");
}

}  // namespace vxdiag::sql
