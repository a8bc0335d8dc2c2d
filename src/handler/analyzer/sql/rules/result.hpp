#pragma once
// One finding of a review rule on one statement.
#include <string>

#include "common/value.hpp"
#include "handler/analyzer/sql/rules/level.hpp"

namespace vxdiag::sql {

class Result {
public:
    // Both name fields take `rule_name`.
    Result(std::string rule_name, Level level, std::string suggestion, std::string description);

    std::string class_name;   // shown in the reports' "Rule" column
    std::string rule_name;
    Level level;              // OK when the rule found nothing
    std::string suggestion;   // the rule's advice, or its all-clear text
    std::string description;  // the rule's fixed description

    // {"class_name", "rule_name", "level": [rank, word], "suggestion", "description"}
    Value to_value() const;
    // to_value() as JSON indented by 5 blanks.
    std::string to_string() const;
};

}  // namespace vxdiag::sql
