#pragma once
// Named HTML fragments of the plan-monitor, tenant SQL diagnostic and SQL
// review reports, and the escaping every report body goes through.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace vxdiag {

class MetaRegistry;

class GlobalHtmlMeta {
public:
    // Registry operations over one map shared by every instance; a missing
    // key is reported on standard output as "get"/"delete" + key + "failed".
    void set_value(std::string_view key, std::string value);
    std::optional<std::string> get_value(std::string_view key) const;
    std::optional<std::string> rm_value(std::string_view key);
    std::vector<std::string> keys() const;

    // Web assets the plan-monitor and SQL diagnostic pages load, relative to
    // the report file (installed into resources/web by scripts/install-deps).
    static const std::vector<std::string>& web_assets();

    // The help box of the lazy plan-monitor footer links to this address;
    // empty (the default) shows the box without a link.
    static void set_help_address(std::string_view url);

    // Text for HTML element content or a quoted attribute value.
    static std::string escape(std::string_view text);
    // A value as a JavaScript literal for a <script> block of the report
    // (the graph arrays): JSON with "<", ">", "&" and the two line
    // separators written as \u escapes, so no value can end the script.
    static std::string js_literal(const Value& value);
    // Text for the inside of a single-quoted script string: backslash, both
    // quotes and control characters escaped, "<", ">" and "&" as \x escapes
    // (so no value can close the script) and the two line separators as \u.
    static std::string js_string(std::string_view text);
    // Fills #{name} placeholders of a report template, each value escaped
    // as text; markup built by earlier renders goes in through `markup`.
    static std::string render(std::string_view tmpl, const Value& values, const Value& markup = Value::object());

private:
    static MetaRegistry& registry();
};

// The module's instance; every instance shares the same fragments.
inline GlobalHtmlMeta html_dict;

}  // namespace vxdiag
