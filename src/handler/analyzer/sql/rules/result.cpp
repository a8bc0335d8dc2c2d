/*
 * Builds one rule result and renders it as a record whose level is the [rank, word] pair.
 */
#include "handler/analyzer/sql/rules/result.hpp"

namespace vxdiag::sql {

// class_name is declared before rule_name, so it is initialised first and copies the name before
// rule_name moves from it; reversing the declarations would leave class_name unspecified.
Result::Result(std::string rule_name_, Level level_, std::string suggestion_, std::string description_)
    : class_name(rule_name_),
      rule_name(std::move(rule_name_)),
      level(level_),
      suggestion(std::move(suggestion_)),
      description(std::move(description_)) {}

Value Result::to_value() const {
    Value v = Value::object();
    v["class_name"] = class_name;
    v["rule_name"] = rule_name;
    v["level"] = level.value();
    v["suggestion"] = suggestion;
    v["description"] = description;
    return v;
}

std::string Result::to_string() const { return json_dumps(to_value(), false, 5); }

}  // namespace vxdiag::sql
