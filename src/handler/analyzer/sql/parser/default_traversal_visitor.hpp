#pragma once
// The traversal base of the review rules. `process` hands a node to the hook
// of its kind; every hook's default processes the node's children in turn,
// so a plain traversal from the root reaches every node depth first, each
// node before its children, children in statement-text order. A subclass
// replaces the hooks it needs; a replaced hook goes on into the children only
// where it calls `process` (or `visit_children`) itself. `context` is passed
// along unchanged.
#include "handler/analyzer/sql/parser/ast.hpp"

namespace vxdiag::sql {

class DefaultTraversalVisitor {
public:
    virtual ~DefaultTraversalVisitor() = default;

    void process(const Node& node, void* context = nullptr) { node.accept(*this, context); }
    // process() for a child that may be absent.
    void process_if(const Node* node, void* context = nullptr) {
        if (node) node->accept(*this, context);
    }

#define VX_SQL_VISIT_HOOK(Class, hook) virtual void hook(const Class& node, void* context);
    VX_SQL_NODE_KINDS(VX_SQL_VISIT_HOOK)
#undef VX_SQL_VISIT_HOOK

protected:
    void visit_children(const Node& node, void* context);
};

}  // namespace vxdiag::sql
