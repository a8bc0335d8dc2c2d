/*
 * Gives the default match, which reports every statement as a hit, and a traversal wrapper that
 * turns any std::exception into false.
 */
#include "handler/analyzer/sql/rules/abstract_rule.hpp"

#include <exception>

#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"

namespace vxdiag::sql {

bool AbstractRule::match(const Statement&, const void*) { return true; }

bool traverse(DefaultTraversalVisitor& visitor, const Node& root) {
    try {
        visitor.process(root);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vxdiag::sql
