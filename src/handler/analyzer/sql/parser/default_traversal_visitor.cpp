/*
 * Defines, for each node kind that VX_SQL_NODE_KINDS lists, the visitor's default hook, which
 * walks the children, and the node's accept, which calls that hook.
 */
#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"

namespace vxdiag::sql {

void DefaultTraversalVisitor::visit_children(const Node& node, void* context) {
    // Each child goes through accept, so it reaches its own kind's hook, including any override.
    node.for_each_child([this, context](const Node& child) { child.accept(*this, context); });
}

#define VX_SQL_VISIT_DEFAULT(Class, hook)                                                \
    void DefaultTraversalVisitor::hook(const Class& node, void* context) { visit_children(node, context); } \
    void Class::accept(DefaultTraversalVisitor& visitor, void* context) const { visitor.hook(*this, context); }
VX_SQL_NODE_KINDS(VX_SQL_VISIT_DEFAULT)
#undef VX_SQL_VISIT_DEFAULT

}  // namespace vxdiag::sql
