#pragma once
// Base of the review rules. A rule kind carries a unique `rule_name` and a
// `rule_description` as static members; a rule object serves one statement
// and keeps no state between statements.
#include <memory>
#include <string>
#include <string_view>

#include "handler/analyzer/sql/parser/ast.hpp"
#include "handler/analyzer/sql/rules/result.hpp"

namespace vxdiag::sql {

class DefaultTraversalVisitor;

class AbstractRule {
public:
    virtual ~AbstractRule() = default;
    // Whether the statement shows the rule's problem. `extra` is unused by
    // every rule; it is kept for rules that need outside knowledge.
    virtual bool match(const Statement& root, const void* extra = nullptr);
    // The finding when the rule's test holds, else the all-clear result.
    virtual Result suggestion(const Statement& root, const void* extra = nullptr) = 0;
};

// A registry entry: the kind's name, description and factory.
struct RuleKind {
    std::string_view rule_name;
    std::string_view rule_description;
    std::unique_ptr<AbstractRule> (*create)();

    template <class R>
    static RuleKind of() {
        return {R::rule_name, R::rule_description, [] { return std::unique_ptr<AbstractRule>(new R()); }};
    }
};

// The result of rule kind R: `finding` at `level` when `found`, else the
// all-clear text at level OK.
template <class R>
Result rule_result(bool found, Level level, std::string_view finding, std::string_view all_clear) {
    return Result(std::string(R::rule_name), found ? level : Level::OK, std::string(found ? finding : all_clear),
                  std::string(R::rule_description));
}

// Runs `visitor` from `root`; false when the traversal failed part way (the
// visitor's flags then hold what they held at that moment).
bool traverse(DefaultTraversalVisitor& visitor, const Node& root);

}  // namespace vxdiag::sql
