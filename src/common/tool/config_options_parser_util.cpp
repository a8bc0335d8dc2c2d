/*
 * Builds a nested configuration Value from command-line items of the form key=value. Each key is
 * first replaced by its full dotted path when it is one of the short aliases, then split on dots.
 * Every step but the last names an object, or an array element when it carries a nodes[...] index,
 * and the value is stored as text under the last step. A malformed item throws ValueError quoting
 * the item with its password masked. After all items are in, fill_defaults adds the password,
 * nodes and global entries that are missing.
 */
#include "common/tool/config_options_parser_util.hpp"

#include <map>

#include <fmt/format.h>

#include "common/tool/echoed_value.hpp"
#include "common/tool/secret_mask.hpp"

namespace vxdiag {
namespace {

// Short option names mapped to their full dotted paths; any key not listed is used as written.
const std::map<std::string, std::string>& key_mapping() {
    static const std::map<std::string, std::string> m = {
        {"db_host", "vxcluster.db_host"},
        {"db_port", "vxcluster.db_port"},
        {"tenant_sys.user", "vxcluster.tenant_sys.user"},
        {"tenant_sys.password", "vxcluster.tenant_sys.password"},
        {"ssh_username", "vxcluster.servers.global.ssh_username"},
        {"ssh_password", "vxcluster.servers.global.ssh_password"},
        {"ssh_port", "vxcluster.servers.global.ssh_port"},
        {"home_path", "vxcluster.servers.global.home_path"},
        {"vxproxy_home_path", "vxproxy.servers.global.home_path"},
    };
    return m;
}

// "a.b" gives ["a", "b"], "a..b" gives an empty middle part, and a trailing dot gives an empty
// last part, which parse_config refuses.
std::vector<std::string> split_dots(const std::string& key) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = key.find('.', start);
        // When no dot is left, dot is npos and substr takes the rest of the key.
        parts.push_back(key.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Every map under "login" or "tenant_sys" gets an empty password; every map
// under "servers" gets empty "nodes" and "global".
void fill_defaults(Value& v) {
    if (v.is_array()) {
        for (auto& item : v) fill_defaults(item);
        return;
    }
    if (!v.is_object()) return;
    // Only missing entries are added, so values given on the command line stay as they were.
    for (auto it = v.begin(); it != v.end(); ++it) {
        Value& child = it.value();
        if (child.is_object()) {
            if ((it.key() == "login" || it.key() == "tenant_sys") && !child.contains("password"))
                child["password"] = "";
            if (it.key() == "servers") {
                if (!child.contains("nodes")) child["nodes"] = Value::array();
                if (!child.contains("global")) child["global"] = Value::object();
            }
        }
        // Also walks the entries just added, so defaults reach every depth.
        fill_defaults(child);
    }
}

}  // namespace

Value ConfigOptionsParserUtil::parse_config(const std::vector<std::string>& items) const {
    Value config = Value::object();
    for (const auto& item : items) {
        // invalid always throws, so no line after a call to it runs for that item.
        auto invalid = [&](const std::string& why = "") {
            // A password item is quoted as the command line shows it: masked.
            std::string msg = fmt::format("Invalid input format for item '{}'", echoed(mask_argv({item}).front()));
            if (!why.empty()) msg += ": " + why;
            throw ValueError(msg);
        };
        size_t eq = item.find('=');
        if (eq == std::string::npos) invalid();
        std::string key = item.substr(0, eq);
        // Only the first '=' splits, so the value may itself contain '='.
        std::string value = item.substr(eq + 1);
        auto mapped = key_mapping().find(key);
        if (mapped != key_mapping().end()) key = mapped->second;
        if (key.empty()) invalid();
        auto parts = split_dots(key);
        Value* cur = &config;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string& step = parts[i];
            if (step.empty()) invalid();
            // Any step that contains "nodes" must be an indexed step such as "nodes[2]".
            if (step.find("nodes") != std::string::npos) {
                size_t open = step.find('[');
                // open + 2 > size - 1 refuses an empty index, as in "nodes[]".
                if (open == std::string::npos || step.back() != ']' || open + 2 > step.size() - 1) invalid();
                std::string base = step.substr(0, open);
                std::string digits = step.substr(open + 1, step.size() - open - 2);
                if (digits.find_first_not_of("0123456789") != std::string::npos) invalid();
                // At most five digits go to stoul, so it cannot overflow before the limit check.
                if (digits.size() > 5 || std::stoul(digits) > kMaxNodeIndex)
                    invalid(fmt::format("node index {} is above the limit of {}", digits, kMaxNodeIndex));
                size_t index = std::stoul(digits);
                Value& seq = (*cur)[base];
                if (seq.is_null()) seq = Value::array();
                if (!seq.is_array()) invalid();
                while (seq.size() <= index) seq.push_back(Value::object());
                cur = &seq[index];
                if (!cur->is_object()) invalid();
                continue;
            }
            Value& next = (*cur)[step];
            if (next.is_null()) next = Value::object();
            // A step that already holds a plain value, as after "a=1" then "a.b=2", is refused
            // rather than replaced.
            if (!next.is_object()) invalid();
            cur = &next;
        }
        // A later item with the same key replaces the earlier value, and every value is stored as
        // a string.
        if (parts.back().empty()) invalid();
        (*cur)[parts.back()] = value;
    }
    // Runs once after all items, so defaults never hide a value from a later item.
    fill_defaults(config);
    return config;
}

}  // namespace vxdiag
