/*
 * Holds the ordered rule registry and reviews one statement against it. The text is normalised and
 * parsed once, then each registered kind builds a fresh rule object that tests the shared tree and
 * produces its result. The results at or above the requested level are kept in registration order.
 * SQLReviewRuleManager fills a registry with eight rule kinds when it is constructed.
 */
#include "handler/analyzer/sql/rule_manager.hpp"

#include <exception>
#include <memory>

#include "common/tool/sql_util.hpp"
#include "handler/analyzer/sql/parser/sql_parser.hpp"
#include "handler/analyzer/sql/rules/review/arithmetic.hpp"
#include "handler/analyzer/sql/rules/review/full_scan.hpp"
#include "handler/analyzer/sql/rules/review/is_null.hpp"
#include "handler/analyzer/sql/rules/review/large_in_clause.hpp"
#include "handler/analyzer/sql/rules/review/multi_table_join.hpp"
#include "handler/analyzer/sql/rules/review/select_all.hpp"
#include "handler/analyzer/sql/rules/review/update_delete_multi_table.hpp"
#include "handler/analyzer/sql/rules/review/update_delete_without_where_or_true_condition.hpp"

namespace vxdiag::sql {

// A linear search by name keeps the order stable: registering a name again replaces that entry in
// place, so the report order stays the order of first registration.
void RuleManager::register_rule(const RuleKind& kind) {
    for (auto& existing : rules_) {
        if (existing.rule_name == kind.rule_name) {
            existing = kind;
            return;
        }
    }
    rules_.push_back(kind);
}

std::vector<Result> RuleManager::analyze_sql_statement(std::string_view sql, const IOPtr& stdio,
                                                       std::string_view level_str) const {
    return review_sql_statement(sql, stdio, level_str).results;
}

StatementReview RuleManager::review_sql_statement(std::string_view sql, const IOPtr& stdio,
                                                  std::string_view level_str) const {
    StatementReview review;
    review.level = std::string(level_str);
    std::unique_ptr<Statement> root;
    // On a parse failure the review returns with reviewed still false, results empty and
    // parse_error set. The level word is only checked after parsing, so an unknown level throws
    // only for statements that parse.
    try {
        std::string normalized = SQLUtil().remove_sql_text_affects_parser(sql);
        root = parse(normalized);
        if (stdio) stdio->verbose("sql [" + normalized + "]; sql_statement:[" + root->to_string() + "]");
    } catch (const std::exception& e) {
        if (stdio) stdio->verbose(std::string("parse sql Exception : ") + e.what());
        review.parse_error = e.what();
        return review;
    }
    const Level level = Level::from_string(level_str);
    review.reviewed = true;
    std::vector<Result>& kept = review.results;
    for (const RuleKind& kind : rules_) {
        std::unique_ptr<AbstractRule> rule = kind.create();
        bool matched = rule->match(*root);
        Result suggestion = rule->suggestion(*root);
        // A match is kept only at or above the level; for example, at "warn" a NOTICE arithmetic
        // finding is dropped, while a WARN full-scan finding is kept.
        if (matched && suggestion.level >= level) {
            if (stdio)
                stdio->verbose("rule_name:" + std::string(kind.rule_name) +
                               ", suggestion_level:" + suggestion.level.string() +
                               ", suggestion:" + suggestion.suggestion);
            kept.push_back(std::move(suggestion));
        } else if (!matched && level == Level::OK) {
            kept.emplace_back(std::string(kind.rule_name), Level::OK, "No issues found with this rule.",
                              std::string(kind.rule_description));
        }
    }
    return review;
}

SQLReviewRuleManager::SQLReviewRuleManager() {
    manager.register_rule<SelectAllRule>();
    manager.register_rule<ArithmeticRule>();
    manager.register_rule<FullScanRule>();
    manager.register_rule<IsNullRule>();
    manager.register_rule<LargeInClauseAdjustedRule>();
    manager.register_rule<MultiTableJoinRule>();
    manager.register_rule<UpdateDeleteMultiTableRule>();
    manager.register_rule<UpdateDeleteWithoutWhereOrTrueConditionRule>();
}

}  // namespace vxdiag::sql
