/*
 * Flags a statement when any select item is a name reference with a '*' part, as in SELECT * or
 * SELECT t.*, and reports it at WARN.
 */
#include "handler/analyzer/sql/rules/review/select_all.hpp"

#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"

namespace vxdiag::sql {

namespace {

class Visitor : public DefaultTraversalVisitor {
public:
    bool found = false;
    // The items themselves are not traversed: a subquery in the select list
    // is not examined.
    void visit_select(const Select& node, void*) override {
        for (const auto& item : node.select_items) {
            const auto* ref = item->expression ? item->expression->as<QualifiedNameReference>() : nullptr;
            if (!ref) continue;
            // Every part of the dotted name is checked, so both * and t.* match. found is never
            // reset, so one such item in any visited SELECT is enough to flag the statement.
            for (const auto& part : ref->name.parts)
                if (part == "*") found = true;
        }
    }
};

}  // namespace

bool SelectAllRule::match(const Statement& root, const void*) {
    Visitor v;
    traverse(v, root);
    return v.found;
}

Result SelectAllRule::suggestion(const Statement& root, const void*) {
    return rule_result<SelectAllRule>(
        match(root), Level::WARN,
        "Using 'SELECT *' can lead to unnecessary data retrieval and potentially impact query performance. Consider "
        "specifying only the necessary columns explicitly to optimize your query.",
        "No 'SELECT *' usage detected, query is optimized for column selection.");
}

}  // namespace vxdiag::sql
