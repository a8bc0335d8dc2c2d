#pragma once
// The home object of one run: applies the inner configuration to the console,
// keeps the cluster configuration inputs and calls the handler that belongs to
// the chosen leaf through one operation table.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/io/io.hpp"
#include "common/result.hpp"
#include "common/value.hpp"

namespace vxdiag {

// What a home operation returns: a result record as a rule; a few leaves end
// with a plain value on some paths, which the run sequence reports as such.
using CommandOutcome = std::variant<VxdiagResult, Value>;

class VxdiagHome {
public:
    // An operation receives the home object, the function type ("" when the
    // operation has none) and the leaf's option record.
    using Operation = std::function<CommandOutcome(VxdiagHome&, const std::string&, const Value&)>;

    VxdiagHome(IOPtr stdio, std::string config_path, Value inner_config_change_map,
               std::vector<std::string> config_items, std::optional<std::string> config_password);

    void set_cmds(std::vector<std::string> cmds) { cmds_ = std::move(cmds); }
    void set_options(Value options) { options_ = std::move(options); }
    // The leaf's command words without the program name ("gather log"), for messages.
    void set_command_words(std::string words) { command_words_ = std::move(words); }

    // Runs `operation` (for example "gather_function" with "gather_log").
    // An operation whose handler is not part of this build ends with code 500.
    CommandOutcome call(const std::string& operation, const std::string& function_type, const Value& options);

    // The result of a leaf whose handler is not built: code 500 and an error.
    VxdiagResult not_available();

    const IOPtr& stdio() const { return stdio_; }
    const Value& inner_config() const { return inner_config_; }
    const std::string& config_path() const { return config_path_; }
    const std::vector<std::string>& config_items() const { return config_items_; }
    const std::optional<std::string>& config_password() const { return config_password_; }
    const std::vector<std::string>& cmds() const { return cmds_; }
    const Value& options() const { return options_; }

private:
    void apply_console_settings();

    IOPtr stdio_;
    std::string config_path_;
    Value inner_config_;
    std::vector<std::string> config_items_;
    std::optional<std::string> config_password_;
    std::vector<std::string> cmds_;
    Value options_ = Value::object();
    std::string command_words_;
};

}  // namespace vxdiag
