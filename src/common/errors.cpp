/*
 * Builds the coded error texts and the suggestions. Each code template stores its message behind a
 * fixed "VXDIAG-" number prefix. format fills {name} placeholders from a map in one left-to-right
 * scan. Suggestion templates keep default auto_fix and fix_eval values, which each format call may
 * override. The kind exceptions render their optional message and object into the runtime_error
 * text.
 */
#include "common/errors.hpp"

#include <cstdio>

namespace vxdiag {
namespace {

// Example: with user=root, '{user}@{ip}' gives 'root@{ip}'. A '{' with no closing brace, or with
// an unknown name, is copied as a single character. Scanning then resumes just after it, so the
// unknown placeholder is copied through unchanged.
std::string fill_named(const std::string& tpl, const std::map<std::string, std::string>& args) {
    std::string out;
    out.reserve(tpl.size());
    for (size_t i = 0; i < tpl.size(); ++i) {
        if (tpl[i] == '{') {
            auto close = tpl.find('}', i + 1);
            if (close != std::string::npos) {
                auto it = args.find(tpl.substr(i + 1, close - i - 1));
                if (it != args.end()) {
                    out += it->second;
                    i = close;
                    continue;
                }
            }
        }
        out.push_back(tpl[i]);
    }
    return out;
}

}  // namespace

VXDIAGErrorCodeTemplate::VXDIAGErrorCodeTemplate(int code, std::string msg) : code_(code), msg_(std::move(msg)) {
    char prefix[32];
    // %04d pads the code to four digits, so 1013 gives 'VXDIAG-1013: ' and 13 would give
    // 'VXDIAG-0013: '. format scans the prefix too, but it holds no braces.
    snprintf(prefix, sizeof prefix, "VXDIAG-%04d: ", code_);
    prepared_ = prefix + msg_;
}

VXDIAGErrorCode VXDIAGErrorCodeTemplate::format(const std::map<std::string, std::string>& args) const {
    return {code_, fill_named(prepared_, args)};
}

const VXDIAGErrorCodeTemplate EC_SSH_CONNECT(1013, "{user}@{ip} connect failed: {message}");
const VXDIAGErrorCodeTemplate EC_SQL_EXECUTE_FAILED(5000, "{sql} execute failed");

VXDIAGErrorSuggestionTemplate::VXDIAGErrorSuggestionTemplate(std::string msg, bool auto_fix,
                                                             std::vector<FixEval> fix_eval)
    : msg_(std::move(msg)), auto_fix_(auto_fix), fix_eval_(std::move(fix_eval)) {}

VXDIAGErrorSuggestionTemplate::VXDIAGErrorSuggestionTemplate(std::string msg, bool auto_fix, FixEval single)
    : msg_(std::move(msg)), auto_fix_(auto_fix), fix_eval_{std::move(single)} {}

VXDIAGErrorSuggestion VXDIAGErrorSuggestionTemplate::format(const std::map<std::string, std::string>& args,
                                                            std::optional<bool> auto_fix,
                                                            std::optional<std::vector<FixEval>> fix_eval) const {
    // An unset auto_fix or fix_eval argument falls back to the template's own value, so only the
    // message is ever filled per call.
    return {fill_named(msg_, args), auto_fix.value_or(auto_fix_), fix_eval.value_or(fix_eval_)};
}

const VXDIAGErrorSuggestionTemplate SUG_SSH_FAILED("Please check user config and network");

VXDIAGKindException::VXDIAGKindException(std::optional<std::string> msg, std::optional<Value> obj)
    : VXDIAGException(render(msg, obj)), msg_(std::move(msg)), obj_(std::move(obj)) {}

std::string VXDIAGKindException::render(const std::optional<std::string>& msg, const std::optional<Value>& obj) {
    // A missing message renders as 'None'. The separating blank is added even when no object
    // follows.
    std::string out = msg ? *msg : std::string("None");
    out += " ";
    if (obj) out += json_dumps(*obj, false, 2);
    return out;
}

}  // namespace vxdiag
