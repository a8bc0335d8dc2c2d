/*
 * A visitor walks the whole statement tree and sets a flag when an UPDATE or DELETE has a join as
 * its first target. match returns that flag, and suggestion turns it into a WARN result with one
 * of two texts.
 */
#include "handler/analyzer/sql/rules/review/update_delete_multi_table.hpp"

#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"

namespace vxdiag::sql {

namespace {

class Visitor : public DefaultTraversalVisitor {
public:
    bool found = false;
    void visit_update(const Update& node, void*) override { check(node.table); }
    void visit_delete(const Delete& node, void*) override { check(node.table); }

private:
    // Only the first target relation is checked. An empty list or a null first entry leaves the
    // flag as it was.
    void check(const std::vector<RelationPtr>& table) {
        if (!table.empty() && table.front() && table.front()->is<Join>()) found = true;
    }
};

}  // namespace

bool UpdateDeleteMultiTableRule::match(const Statement& root, const void*) {
    Visitor v;
    traverse(v, root);
    return v.found;
}

Result UpdateDeleteMultiTableRule::suggestion(const Statement& root, const void*) {
    return rule_result<UpdateDeleteMultiTableRule>(
        match(root), Level::WARN,
        "The use of multiple tables in UPDATE or DELETE operation is not recommended. Consider breaking down the "
        "operation into separate single-table statements or using transactions to manage the update/delete across "
        "multiple tables safely.",
        "No multi-table UPDATE or DELETE operation detected, following best practices.");
}

}  // namespace vxdiag::sql
