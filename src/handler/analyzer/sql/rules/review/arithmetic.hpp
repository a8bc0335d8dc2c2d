#pragma once
// Flags arithmetic on a column (a + 1 > 2), which keeps an index on the column from being used.
#include <string_view>

#include "handler/analyzer/sql/rules/abstract_rule.hpp"

namespace vxdiag::sql {

class ArithmeticRule : public AbstractRule {
public:
    static constexpr std::string_view rule_name = "arithmetic_rule";
    static constexpr std::string_view rule_description =
        "Field operations are not recommended.\n"
        "Example: a + 1 > 2 => a > 2 - 1";

    bool match(const Statement& root, const void* extra = nullptr) override;
    Result suggestion(const Statement& root, const void* extra = nullptr) override;
};

}  // namespace vxdiag::sql
