#pragma once
// The "--model-params" flag of "/model": a JSON object of extra model
// parameters, given quoted ('{"temperature": 0.2}'), as a bare brace group
// ({"temperature":0.2}) or as one word, anywhere among the arguments.
//
//   auto [rest, params] = extract_model_params_flag("gpt-x --model-params '{\"a\": 1}'");
//   // rest == "gpt-x", params == {"a": 1}
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace vxdiag::agent {

// The message is the text shown to the user.
class ModelParamsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct ModelParamsFlag {
    std::string remaining;        // the arguments without the flag and its value
    std::optional<Value> params;  // absent without the flag
};

// Without the flag the text comes back unchanged. Throws ModelParamsError
// for a missing, unclosed, unbalanced or invalid value, or one that is not
// a JSON object. Braces inside JSON strings of an unquoted value are
// counted too, so such values must be quoted.
ModelParamsFlag extract_model_params_flag(std::string_view text);

// A text as a quoted literal: in single quotes, or in double quotes when it
// holds a single quote and no double quote; backslashes, the chosen quote and
// control characters escaped.
std::string quoted_literal(std::string_view text);

}  // namespace vxdiag::agent
