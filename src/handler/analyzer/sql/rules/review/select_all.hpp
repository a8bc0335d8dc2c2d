#pragma once
// Flags "SELECT *" and "SELECT t.*" items in any select clause.
#include <string_view>

#include "handler/analyzer/sql/rules/abstract_rule.hpp"

namespace vxdiag::sql {

class SelectAllRule : public AbstractRule {
public:
    static constexpr std::string_view rule_name = "select_all_rule";
    static constexpr std::string_view rule_description =
        "select *";

    bool match(const Statement& root, const void* extra = nullptr) override;
    Result suggestion(const Statement& root, const void* extra = nullptr) override;
};

}  // namespace vxdiag::sql
