#pragma once
// Flags statements that join many tables.
#include <string_view>

#include "handler/analyzer/sql/rules/abstract_rule.hpp"

namespace vxdiag::sql {

class MultiTableJoinRule : public AbstractRule {
public:
    static constexpr std::string_view rule_name = "multi_table_join_rule";
    static constexpr std::string_view rule_description =
        "The number of association tables is not recommended to exceed 5";

    bool match(const Statement& root, const void* extra = nullptr) override;
    Result suggestion(const Statement& root, const void* extra = nullptr) override;
    // Every join of the statement, in subqueries and ON conditions too.
    int get_join_count(const Statement& root, const void* extra = nullptr);
};

}  // namespace vxdiag::sql
