/*
 * Flags a statement when any arithmetic binary expression has a plain column reference as a direct
 * operand, and reports it at NOTICE.
 */
#include "handler/analyzer/sql/rules/review/arithmetic.hpp"

#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"

namespace vxdiag::sql {

namespace {

class Visitor : public DefaultTraversalVisitor {
public:
    bool found = false;
    // Operands are not descended into: in (a + 1) * 2 only the outer
    // expression is examined.
    void visit_arithmetic_binary(const ArithmeticBinaryExpression& node, void*) override {
        // For example, a * b and 1 + a both match, while 1 + 2 does not, since neither operand is
        // a name reference.
        if ((node.left && node.left->is<QualifiedNameReference>()) ||
            (node.right && node.right->is<QualifiedNameReference>()))
            found = true;
    }
};

}  // namespace

bool ArithmeticRule::match(const Statement& root, const void*) {
    Visitor v;
    // The success of the traversal is ignored, so a failure part way still reports whatever was
    // found before it.
    traverse(v, root);
    return v.found;
}

Result ArithmeticRule::suggestion(const Statement& root, const void*) {
    return rule_result<ArithmeticRule>(match(root), Level::NOTICE,
                                       "Consider simplifying your expressions by moving constants out of comparisons.",
                                       "No improper field operations detected, query is optimized.");
}

}  // namespace vxdiag::sql
