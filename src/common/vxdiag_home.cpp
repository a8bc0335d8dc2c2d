/*
 * Builds the run's home object and dispatches its operations. The constructor loads the inner
 * configuration through InnerConfigManager and then applies its console settings, so the
 * configuration must be in place before those settings are read. call looks the operation name up
 * in a fixed table and passes the home object, function type and options to the handler it finds,
 * or answers with not_available.
 */
#include "common/vxdiag_home.hpp"

#include <map>

#include "common/config/inner_config_manager.hpp"

namespace vxdiag {

namespace {

// Home operations by name. A leaf whose operation is missing here has no
// handler in this build; adding a handler is adding its entry.
const std::map<std::string, VxdiagHome::Operation>& operation_table() {
    static const std::map<std::string, VxdiagHome::Operation> table = {};
    return table;
}

// Walks nested object keys and returns nullptr as soon as a level is not an object or lacks the
// key; an empty path yields `v` itself.
const Value* find_path(const Value& v, std::initializer_list<const char*> path) {
    const Value* cur = &v;
    for (const char* key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

// Case-insensitive substring test, so "False", "FALSE" and "isfalse" all match.
bool contains_false(const std::string& text) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    return lower.find("false") != std::string::npos;
}

}  // namespace

VxdiagHome::VxdiagHome(IOPtr stdio, std::string config_path, Value inner_config_change_map,
                       std::vector<std::string> config_items, std::optional<std::string> config_password)
    : stdio_(get_stdio(stdio)),
      config_path_(std::move(config_path)),
      config_items_(std::move(config_items)),
      config_password_(std::move(config_password)) {
    // A change map that is not an object is replaced by an empty one, so InnerConfigManager always
    // receives an object.
    InnerConfigManager inner(stdio_, inner_config_change_map.is_object() ? inner_config_change_map : Value::object());
    inner_config_ = inner.config();
    apply_console_settings();
}

void VxdiagHome::apply_console_settings() {
    // The error stream is set only when print_type exists; an absent or non-string error_stream
    // sets the empty string.
    if (find_path(inner_config_, {"vxdiag", "basic", "print_type"})) {
        const Value* es = find_path(inner_config_, {"vxdiag", "logger", "error_stream"});
        stdio_->set_err_stream(es && es->is_string() ? es->get<std::string>() : std::string());
    }
    if (const Value* silent = find_path(inner_config_, {"vxdiag", "logger", "silent"})) {
        // Only boolean false or text containing "false" turns silence off; any other present
        // value, such as true, 0 or "no", turns it on.
        bool off = (silent->is_boolean() && !silent->get<bool>()) ||
                   (silent->is_string() && contains_false(silent->get<std::string>()));
        stdio_->set_silent(!off);
    }
}

VxdiagResult VxdiagHome::not_available() {
    std::string msg = "`" + command_words_ + "` is not available in this build";
    stdio_->error(msg);
    return VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, nullptr, msg);
}

CommandOutcome VxdiagHome::call(const std::string& operation, const std::string& function_type,
                                const Value& options) {
    const auto& table = operation_table();
    auto it = table.find(operation);
    if (it == table.end()) return not_available();
    return it->second(*this, function_type, options);
}

}  // namespace vxdiag
