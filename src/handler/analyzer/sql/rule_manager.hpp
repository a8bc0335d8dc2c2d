#pragma once
// The review rule engine: an ordered registry of rule kinds, and the review
// of one statement text against it.
#include <string_view>
#include <vector>

#include "common/io/io.hpp"
#include "handler/analyzer/sql/rules/abstract_rule.hpp"
#include "handler/analyzer/sql/rules/result.hpp"

namespace vxdiag::sql {

// The review of one statement: whether it was reviewed at all (it parsed and
// the rules ran), why not, and the kept results. A reviewed statement may
// have no results; that is not the same as a statement that was not read.
struct StatementReview {
    bool reviewed = false;
    std::string parse_error;  // when not reviewed
    std::string level;        // the lowest level kept, as a word
    std::vector<Result> results;
};

class RuleManager {
public:
    RuleManager() = default;

    // Enters the kind under its rule_name, in order of first registration; a
    // name registered again keeps its place and takes the new kind.
    void register_rule(const RuleKind& kind);
    template <class R>
    void register_rule() {
        register_rule(RuleKind::of<R>());
    }
    const std::vector<RuleKind>& rules() const { return rules_; }

    // Normalises `sql`, parses it once and runs every rule (a fresh object
    // each) on the tree. Keeps each matched rule's result whose level is at
    // least `level_str`; at "ok" an unmatched rule adds its all-clear entry.
    // A statement that does not parse gives an empty list (the reason goes to
    // the verbose log of `stdio`). An unknown level word fails with
    // std::invalid_argument "No such level: ...".
    std::vector<Result> analyze_sql_statement(std::string_view sql, const IOPtr& stdio,
                                              std::string_view level_str = "notice") const;
    // The same review, saying whether the statement was read and why not.
    StatementReview review_sql_statement(std::string_view sql, const IOPtr& stdio,
                                         std::string_view level_str = "notice") const;

private:
    std::vector<RuleKind> rules_;
};

// The engine with the eight review rules, in report order.
class SQLReviewRuleManager {
public:
    SQLReviewRuleManager();
    RuleManager manager;
};

}  // namespace vxdiag::sql
