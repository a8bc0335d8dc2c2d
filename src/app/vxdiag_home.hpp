#pragma once
// The home object of one run: applies the inner configuration to the console,
// loads the cluster configuration, completes its node list from the database
// when it lists none, builds the handler context of the right kind and calls
// the handler that belongs to the chosen leaf through one operation table.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/result.hpp"
#include "common/value.hpp"

namespace vxdiag {

class ConfigManager;
class VxdiagHome;

// How much of the cluster a handler's context carries.
enum class ContextKind {
    Full,          // node list completed first; all views; the usage reporter's cluster probe
    Plain,         // all views and the probe
    WithoutProbe,  // all views
    Offline,       // no cluster views
};

// One handler run: what the factory of an operation-table row receives.
struct HandlerCall {
    VxdiagHome& home;
    std::shared_ptr<HandlerContext> context;
    Value options;         // the options handed to this handler (see handler_options)
    std::string argument;  // target or analysis type of the row; "" when none
    // `check` only: the factory sets it to the report file's path (may begin
    // with "~") when the inspection wrote one.
    std::optional<std::string> report_path;
};
using HandlerFactory = CommandOutcome (*)(HandlerCall& call);

// One row per handler the home object can run. A row whose handler is nullptr
// is not part of this build; its leaf ends with code 500 "`<command>` is not
// available in this build". Registering a handler is filling in its row.
struct HomeOperation {
    const char* key;             // function type ("gather_log") or operation ("check")
    ContextKind kind;
    const char* namespace_name;  // the context's namespace; the handler name is the key
    HandlerFactory handler;
    const char* argument = "";   // handed to the handler as HandlerCall::argument
    // Works on files the user names (--files) and reads no cluster, so a
    // cluster file that cannot be loaded does not stop it.
    bool local_files = false;
};
const std::vector<HomeOperation>& home_operation_table();
const HomeOperation* find_home_operation(const std::string& key);
// Whether silent mode is set in the inner configuration (its file merged with
// the command line's items `change_map`), by the rule the home object applies.
// Read quietly: for refusals that come before the home object exists.
bool silent_mode_configured(const Value& change_map);
// Whether the row `key` (function type or operation) reads the cluster
// configuration with these options.
bool needs_cluster_configuration(const std::string& key, const Value& options);

// The node query for a server version: versions 1.x to 3.x keep their servers
// in the inner table, later ones in the view.
std::string node_query_for_version(const std::string& version);
// Appends one node record {"ip": first column} per row to vxcluster.servers.nodes
// of `config_data`, creating the missing levels. Throws VXDIAGException
// "Failed to get the node from SQL [<sql>], ..." when there are no rows.
void add_nodes_from_rows(Value& config_data, const std::vector<Value>& rows, const std::string& sql);

class VxdiagHome {
public:
    VxdiagHome(IOPtr stdio, std::string config_path, Value inner_config_change_map,
               std::vector<std::string> config_items, std::optional<std::string> config_password);
    ~VxdiagHome();

    void set_cmds(std::vector<std::string> cmds) { cmds_ = std::move(cmds); }
    void set_options(Value options) { options_ = std::move(options); }
    // The leaf's command words without the program name ("gather log"), for messages.
    void set_command_words(std::string words) { command_words_ = std::move(words); }

    // Runs the home operation `operation` (for example "gather_function" with
    // "gather_log") with the leaf's options.
    CommandOutcome call(const std::string& operation, const std::string& function_type, const Value& options);

    // The operations, by name.
    CommandOutcome gather_function(const std::string& function_type, const Value& options);
    CommandOutcome gather_vxproxy_log(const Value& options);
    CommandOutcome gather_wqm_log(const Value& options);
    CommandOutcome gather_scenes_list(const Value& options);
    CommandOutcome display_function(const std::string& function_type, const Value& options);
    CommandOutcome display_scenes_list(const Value& options);
    CommandOutcome analyze_fuction(const std::string& function_type, const Value& options);
    CommandOutcome check(const Value& options);
    CommandOutcome check_list(const Value& options);
    CommandOutcome rca_run(const Value& options);
    CommandOutcome rca_list(const Value& options);
    CommandOutcome update(const Value& options);
    CommandOutcome tool_crypto_config(const Value& options);
    CommandOutcome agent(const Value& options);
    CommandOutcome tool_config_check(const Value& options);
    CommandOutcome tool_io_performance(const Value& options);
    CommandOutcome tool_sql_syntax(const Value& options);
    CommandOutcome config(const Value& options);

    // Reads the node list from the sys tenant when the configuration lists
    // none. Missing database settings or a failing version query throw; a
    // failing node query is reported and returned as a code-500 result.
    std::optional<VxdiagResult> update_vxcluster_nodes();

    // Context builders: they replace `context()`.
    std::shared_ptr<HandlerContext> set_context(const std::string& handler_name, const std::string& namespace_name,
                                                const Value& options);
    std::shared_ptr<HandlerContext> set_context_skip_cluster_conn(const std::string& handler_name,
                                                                  const std::string& namespace_name,
                                                                  const Value& options);
    std::shared_ptr<HandlerContext> set_offline_context(const std::string& handler_name,
                                                        const std::string& namespace_name, const Value& options);

    // The result of a leaf whose handler is not built: code 500 and an error.
    VxdiagResult not_available();

    const IOPtr& stdio() const { return stdio_; }
    const Value& inner_config() const { return inner_config_; }
    const std::string& config_path() const { return config_path_; }
    const std::vector<std::string>& config_items() const { return config_items_; }
    const std::optional<std::string>& config_password() const { return config_password_; }
    const std::vector<std::string>& cmds() const { return cmds_; }
    const Value& options() const { return options_; }
    ConfigManager* config_manager() const { return config_manager_.get(); }
    const std::shared_ptr<HandlerContext>& context() const { return context_; }

private:
    void apply_console_settings();
    std::shared_ptr<HandlerContext> make_context(const std::string& handler_name, const std::string& namespace_name,
                                                 const Value& options, bool with_views);
    std::shared_ptr<HandlerContext> build_context(ContextKind kind, const std::string& handler_name,
                                                  const std::string& namespace_name, const Value& options);
    // Ends the run (ExitRequest with the file and the reason, code 400) when
    // the cluster file could not be loaded and the row `key` needs it.
    void refuse_unusable_configuration(const std::string& key, const Value& options);
    // Guard of the operations that need a cluster configuration.
    std::optional<VxdiagResult> guard(const char* message);
    // Builds the row's context (completing nodes first for a full one) and runs its handler.
    CommandOutcome run_row(const HomeOperation& row, const Value& options);
    // Runs the row's handler on `ctx`, or answers that it is not available.
    CommandOutcome run_handler(const HomeOperation& row, const std::shared_ptr<HandlerContext>& ctx,
                               const Value& options, std::optional<std::string>* report_path = nullptr,
                               const std::string& argument = {});
    CommandOutcome gather_all(const std::shared_ptr<HandlerContext>& ctx, const Value& options);
    std::string read_server_version(const Value& cluster);

    IOPtr stdio_;
    std::string config_path_;
    Value inner_config_;
    std::vector<std::string> config_items_;
    std::optional<std::string> config_password_;
    std::unique_ptr<ConfigManager> config_manager_;
    std::vector<std::string> cmds_;
    Value options_ = Value::object();
    std::string command_words_;
    std::shared_ptr<HandlerContext> context_;
};

}  // namespace vxdiag
