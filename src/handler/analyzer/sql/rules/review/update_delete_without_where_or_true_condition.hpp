#pragma once
// Flags UPDATE and DELETE statements without WHERE or with an always-true one (x = x).
#include <string_view>

#include "handler/analyzer/sql/rules/abstract_rule.hpp"

namespace vxdiag::sql {

class UpdateDeleteWithoutWhereOrTrueConditionRule : public AbstractRule {
public:
    static constexpr std::string_view rule_name = "update_delete_without_where_or_true_condition_rule";
    static constexpr std::string_view rule_description =
        "UPDATE or DELETE statements should not be executed without a WHERE clause or with a always-true WHERE "
        "condition.";

    bool match(const Statement& root, const void* extra = nullptr) override;
    Result suggestion(const Statement& root, const void* extra = nullptr) override;
};

}  // namespace vxdiag::sql
