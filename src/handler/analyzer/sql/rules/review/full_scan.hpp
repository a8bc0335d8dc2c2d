#pragma once
// Flags statements without a predicate an index could serve (a full table scan).
#include <string_view>

#include "handler/analyzer/sql/rules/abstract_rule.hpp"

namespace vxdiag::sql {

class FullScanRule : public AbstractRule {
public:
    static constexpr std::string_view rule_name = "full_scan_rule";
    static constexpr std::string_view rule_description =
        "Online query full table scan is not recommended.\n"
        "Exceptions are:\n"
        "1. very small table\n"
        "2. very low frequency\n"
        "3. the table/result set returned is very small (within 100 records / 100 KB).";

    bool match(const Statement& root, const void* extra = nullptr) override;
    Result suggestion(const Statement& root, const void* extra = nullptr) override;
};

}  // namespace vxdiag::sql
