/*
 * Declares the rule that flags long IN lists, along with the threshold that both its test and its
 * finding text read.
 */
#pragma once
// Flags IN lists of more than MAX_IN_ELEMENTS values.
#include <string_view>

#include "handler/analyzer/sql/rules/abstract_rule.hpp"

namespace vxdiag::sql {

class LargeInClauseAdjustedRule : public AbstractRule {
public:
    static constexpr std::string_view rule_name = "large_in_clause_rule_adjusted";
    // The description writes the limit as a literal, so changing MAX_IN_ELEMENTS does not change
    // this text.
    static constexpr std::string_view rule_description =
        "Avoid using IN clauses with more than 200 elements as it may lead to performance issues.";

    bool match(const Statement& root, const void* extra = nullptr) override;
    Result suggestion(const Statement& root, const void* extra = nullptr) override;
    static constexpr size_t MAX_IN_ELEMENTS = 200;
};

}  // namespace vxdiag::sql
