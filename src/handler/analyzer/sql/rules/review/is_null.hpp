/*
 * Declares the rule that flags comparisons with a NULL literal, with its registry name and the
 * multi-line description that the reports show.
 */
#pragma once
// Flags comparisons with NULL by =, !=, <> and the like, which are never true.
#include <string_view>

#include "handler/analyzer/sql/rules/abstract_rule.hpp"

namespace vxdiag::sql {

class IsNullRule : public AbstractRule {
public:
    static constexpr std::string_view rule_name = "is_null_rule";
    // The description is fixed text that rule_result copies into every result of this rule,
    // whether it matched or not.
    static constexpr std::string_view rule_description =
        "Use IS NULL to determine whether it is a NULL value\n"
        "A direct comparison of NULL to any value is NULL.\n"
        "\xE2\x80\x83" "1) The return result of NULL<>NULL is NULL, not false.\n"
        "\xE2\x80\x83" "2) The return result of NULL=NULL is NULL, not true.\n"
        "\xE2\x80\x83" "3) The return result of NULL<>1 is NULL, not true.";

    bool match(const Statement& root, const void* extra = nullptr) override;
    Result suggestion(const Statement& root, const void* extra = nullptr) override;
};

}  // namespace vxdiag::sql
