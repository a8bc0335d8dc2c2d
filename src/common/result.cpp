/*
 * Builds and renders the outcome record. The constructor checks the shapes of code, data and
 * error_data, and as_value assembles the five fields into one object. Both output forms start from
 * as_value: get_result serializes it as JSON, and get_result_md renders it through
 * value_to_markdown.
 */
#include "common/result.hpp"

#include "common/errors.hpp"

namespace vxdiag {

VxdiagResult::VxdiagResult(std::optional<int> code_in, Value data_in, Value error_data_in) {
    // Every check runs before any member is assigned, so a rejected record is never constructed.
    if (!code_in) throw VXDIAGTypeError("VxdiagResult code is None. Please contact the Vexora community. ");
    if (!data_in.is_null() && !data_in.is_object())
        throw VXDIAGTypeError("VxdiagResult data is not dict. Please contact the Vexora community. ");
    if (!error_data_in.is_null() && !error_data_in.is_string())
        throw VXDIAGTypeError("VxdiagResult error_data is not str. Please contact the Vexora community. ");
    code = *code_in;
    data = std::move(data_in);
    error_data = std::move(error_data_in);
}

Value VxdiagResult::as_value() const {
    Value v = Value::object();
    v["code"] = code;
    v["data"] = data;
    v["error_data"] = error_data;
    v["trace_id"] = trace_id;
    v["command"] = command;
    return v;
}

std::string VxdiagResult::get_result() const { return json_dumps(as_value(), false); }

namespace {

// Strings are put in backticks without escaping; booleans are written as True and False, and other
// scalars use their JSON text.
std::string scalar_md(const Value& v) {
    if (v.is_null()) return "`null`";
    if (v.is_boolean()) return v.get<bool>() ? "`True`" : "`False`";
    if (v.is_string()) return "`" + v.get<std::string>() + "`";
    return "`" + v.dump() + "`";
}

}  // namespace

std::string value_to_markdown(const Value& v, int indent) {
    std::string pad(static_cast<size_t>(indent * 2), ' ');
    // Each item is a "- " bullet at this indent, and its content is rendered one level deeper. For
    // example, {"a":[1,2]} at indent 0 renders as "- **a**:\n  - `1`\n  - `2`".
    if (v.is_array()) {
        if (v.empty()) return "`[]`";
        std::string out;
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += "\n";
            first = false;
            out += pad + "- " + value_to_markdown(item, indent + 1);
        }
        return out;
    }
    if (v.is_object()) {
        if (v.empty()) return "`{}`";
        std::string out;
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += "\n";
            first = false;
            const Value& val = it.value();
            // A non-empty container starts on the next line under its key; an empty one stays
            // inline as `[]` or `{}`.
            if ((val.is_object() || val.is_array()) && !val.empty()) {
                out += pad + "- **" + it.key() + "**:\n" + value_to_markdown(val, indent + 1);
            } else {
                out += pad + "- **" + it.key() + "**: " + value_to_markdown(val, indent + 1);
            }
        }
        return out;
    }
    return scalar_md(v);
}

std::string VxdiagResult::get_result_md() const { return "# Vxdiag Result\n\n" + value_to_markdown(as_value(), 0); }

}  // namespace vxdiag
