/*
 * Declares the joined-table UPDATE/DELETE rule as an AbstractRule with a fixed name and
 * description. match gives a yes or no answer, and suggestion wraps that answer in a result;
 * suggestion calls match itself.
 */
#pragma once
// Flags UPDATE and DELETE statements over joined tables.
#include <string_view>

#include "handler/analyzer/sql/rules/abstract_rule.hpp"

namespace vxdiag::sql {

class UpdateDeleteMultiTableRule : public AbstractRule {
public:
    static constexpr std::string_view rule_name = "update_delete_multi_table_rule";
    static constexpr std::string_view rule_description =
        "UPDATE / DELETE does not recommend using multiple tables";

    bool match(const Statement& root, const void* extra = nullptr) override;
    Result suggestion(const Statement& root, const void* extra = nullptr) override;
};

}  // namespace vxdiag::sql
