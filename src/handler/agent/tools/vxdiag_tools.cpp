/*
 * Turns a table of diagnostic tool definitions into agent tools, each of which runs one vxdiag
 * command line in a shell and returns its output, cut to a size limit. For each call,
 * run_command_tool resolves the cluster configuration and prepare_arguments maps the model's
 * arguments to an option object through the tool's OptionDef rules. command_words then expands the
 * command prefix and those options into words, and execute_vxdiag_command quotes them into one
 * line and runs it with /bin/sh -c under a timeout, a stop token and an output cap. The result
 * gets its success or failure label, may get a follow-up hint, and is truncated by
 * truncate_for_agent. Two more tools list the workspace's cluster files and show the active one,
 * and every tool shares one config-path getter.
 */
#include "handler/agent/tools/vxdiag_tools.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/ssh_client/shell_process.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/agent_dependencies.hpp"
#include "handler/agent/backends/child_env.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

// Bytes kept of each output stream of a child: far above anything the model
// is shown, low enough that a runaway child cannot exhaust memory.
constexpr size_t kChildOutputCap = size_t(64) << 20;

// Copies the trimmed view into an owned string, so the result does not depend on the lifetime of
// the argument.
std::string trimmed(std::string_view s) { return std::string(StringUtils::trim(s)); }

// Linear search of VXDIAG_COMMANDS by key. The returned pointer refers into that function's static
// table, so it stays valid for the program's life. Null means the key is not a known command.
const std::string* command_prefix(const std::string& key) {
    for (const auto& [k, prefix] : VXDIAG_COMMANDS())
        if (k == key) return &prefix;
    return nullptr;
}

// The words of a command line, unquoted: prefix words, "-c" and the path,
// silent mode, the options.
std::vector<std::string> command_words(const std::string& command_name, const Value& arguments,
                                       const std::optional<std::string>& config_path,
                                       const std::set<std::string>& valid_params) {
    const std::string* prefix = command_prefix(command_name);
    // build_vxdiag_command lets this exception reach its caller. execute_vxdiag_command checks the
    // key with command_prefix before calling, so it never gets here with an unknown key.
    if (!prefix) throw std::invalid_argument("Unknown vxdiag command: " + command_name);
    std::vector<std::string> words;
    // Splits the prefix on single spaces: "vxdiag gather scene run" gives the four words vxdiag,
    // gather, scene and run. The loop ends when start passes the last word.
    for (size_t start = 0; start < prefix->size();) {
        size_t end = prefix->find(' ', start);
        if (end == std::string::npos) end = prefix->size();
        words.push_back(prefix->substr(start, end - start));
        start = end + 1;
    }
    // -c is added only for a non-empty path that exists on disk. A missing file is dropped without
    // an error, and the command then runs without -c.
    if (config_path && !config_path->empty()) {
        std::error_code ec;
        // The error_code overload reports failures through ec instead of throwing, so an
        // unreadable path counts as not existing.
        if (fs::exists(*config_path, ec)) {
            words.push_back("-c");
            words.push_back(*config_path);
        }
    }
    // Every command line carries this inner-config override, after the prefix and any -c pair and
    // before the options.
    words.push_back("--inner_config");
    words.push_back("vxdiag.logger.silent=True");
    // Options are emitted in the order the object yields its items. A non-object arguments value
    // adds no options at all.
    if (arguments.is_object()) {
        for (const auto& [name, value] : arguments.items()) {
            // Null values never become options, whatever valid_params allows.
            if (value.is_null()) continue;
            // An empty valid_params applies no filter. Otherwise names outside the set are
            // dropped; for example, tool_sql_syntax passes only sql and env.
            if (!valid_params.empty() && !valid_params.count(name)) continue;
            const std::string option = "--" + name;
            // Arrays repeat the option once per item: grep ["a","b"] becomes --grep a --grep b. An
            // empty array adds nothing.
            if (value.is_array()) {
                for (const auto& item : value) {
                    words.push_back(option);
                    words.push_back(value_text(item));
                }
            } else if (value.is_boolean()) {
                if (value.get<bool>()) words.push_back(option);
            } else {
                words.push_back(option);
                words.push_back(value_text(value));
            }
        }
    }
    return words;
}

// Each word goes through shell_quote on its own, and the results are joined with single spaces.
// The resulting line is both what /bin/sh -c runs and what the result reports as its command.
std::string join_quoted(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& w : words) {
        if (!line.empty()) line += ' ';
        line += shell_quote(w);
    }
    return line;
}


// 300 -> "300", 0.5 -> "0.5".
std::string fmt_number(double v) {
    // Whole values print with no decimal point: 300.0 survives the round trip through long long
    // unchanged and prints as "300", while 0.5 becomes 0 and fails the test.
    if (v == static_cast<double>(static_cast<long long>(v))) return std::to_string(static_cast<long long>(v));
    // std::to_string gives six decimals, so 0.5 first becomes "0.500000"; the loop then strips it
    // to "0.5".
    std::string s = std::to_string(v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    // Drops the dot once every decimal was zero. For example, 1e-7 prints as "0.000000", loses its
    // zeros and then the dot, and ends as "0".
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}


// ---------------------------------------------------------------- the tool table

enum class Kind { Text, Integer, TextList, TextOrList };
// When a present argument becomes an option: IfSet leaves out empty texts,
// empty lists and zero; Always passes it whatever it holds; Given passes any
// value the call gave, 0 included; SinceUnlessBothTimes is `since` of a scene
// run, passed only when the call does not give both times.
enum class When { IfSet, Always, Given, SinceUnlessBothTimes };

// One argument the model can see. It holds the JSON-schema kind, the default (arg_value returns
// def when the call leaves the argument out or passes null), whether the schema marks it required,
// and its help text.
struct ArgDef {
    const char* name;
    Kind kind;
    Value def;  // null: absent by default
    bool required;
    const char* help;
};

// Maps one argument to a command option, with a When rule for when it is passed. The two names can
// differ: from_time goes out as --from and to_time as --to.
struct OptionDef {
    const char* arg;     // argument name
    const char* option;  // option name (without "--")
    When when;
};

// Chooses the hint that follow_up_text appends after a successful gather.
enum class FollowUp { None, VxproxyLog, WqmLog };

// One row of the tool table. args shape the schema the model sees, and options list in order what
// may reach the command line; an argument with no OptionDef never reaches it.
struct ToolDef {
    const char* name;
    // The key into VXDIAG_COMMANDS. It differs from name only for check_cluster, whose key is
    // "check".
    const char* key;
    std::string description;
    std::vector<ArgDef> args;
    std::vector<OptionDef> options;
    bool config;       // takes cluster_config_path and passes -c
    bool shared_path;  // store_dir made absolute before the line is built
    const char* success_label;
    const char* failure_label;  // for the listing tools: the heading
    // Listing tools print success_label as a heading over the raw output, whatever the exit
    // status.
    bool listing = false;
    FollowUp follow_up = FollowUp::None;
    // When non-empty, only these option names reach the command line (see command_words).
    std::set<std::string> valid_params = {};
};

// Description of cluster_config_path. tool_schema adds it to every tool whose config flag is set.
const char* const kConfigHelp =
    "Optional: another cluster for this call only, as a short name (e.g. 'prod' for ~/.vxdiag/prod.yml) or an "
    "absolute path of a cluster configuration file. Default: the active cluster.";

// Help texts shared by several rows of the table.
const char* const kTimeHelpFrom = "Start time, 'yyyy-mm-dd hh:mm:ss'.";
const char* const kTimeHelpTo = "End time, 'yyyy-mm-dd hh:mm:ss'.";
const char* const kSinceHelp = "Time span back from now, e.g. '1h', '30m', '2d'.";
const char* const kStoreHelp = "Local directory for the results (absolute path).";
const char* const kGrepHelp =
    "One keyword or a list of keywords; only lines holding them are kept. Filter by a trace id by passing it here.";

// Built once on first use as a function-local static. create_vxdiag_tools keeps pointers to its
// rows inside the tool callbacks, and those pointers stay valid because the vector lives until
// program exit.
const std::vector<ToolDef>& tool_table() {
    static const std::vector<ToolDef> table = {
        {"gather_log", "gather_log",
         "Gathers the database server's own logs (vxserver, election and root service logs) from the cluster's "
         "server nodes with `vxdiag gather log`. Use it ONLY for the database server's logs: for SQL proxy logs "
         "(vxproxy 日志 / 代理日志) use gather_vxproxy_log, for migration service logs (WQM 日志) use gather_wqm_log. "
         "`since` takes a span such as \"1h\", \"30m\", \"2d\"; `from_time`/`to_time` are \"yyyy-mm-dd hh:mm:ss\". "
         "`scope` is one of vxserver/election/rootservice/all. `grep` takes one keyword or several; to collect the "
         "logs of a trace id (收集某个 trace_id 的日志), pass the trace id as `grep`. Returns the gather result "
         "with the pack directory.",
         {{"since", Kind::Text, nullptr, false, kSinceHelp},
          {"from_time", Kind::Text, nullptr, false, kTimeHelpFrom},
          {"to_time", Kind::Text, nullptr, false, kTimeHelpTo},
          {"scope", Kind::Text, "all", false, "vxserver, election, rootservice or all."},
          {"grep", Kind::TextOrList, nullptr, false, kGrepHelp},
          {"store_dir", Kind::Text, nullptr, false, kStoreHelp}},
         {{"since", "since", When::IfSet}, {"from_time", "from", When::IfSet}, {"to_time", "to", When::IfSet},
          {"scope", "scope", When::IfSet}, {"grep", "grep", When::IfSet}, {"store_dir", "store_dir", When::IfSet}},
         true, true, "Log gathering completed successfully.", "Log gathering failed."},

        {"gather_vxproxy_log", "gather_vxproxy_log",
         "Gathers the SQL proxy's logs (vxproxy logs, 代理日志 / vxproxy 日志) with `vxdiag gather vxproxy_log`. "
         "Use this, never gather_log, for proxy logs. `scope` is one of vxproxy/vxproxy_limit/vxproxy_stat/"
         "vxproxy_digest/vxproxy_slow/vxproxy_diagnosis/vxproxy_error/all. `recent_count` above 0 limits the "
         "gather to the newest files. `since` takes a span such as \"1h\"; times are \"yyyy-mm-dd hh:mm:ss\"; "
         "`grep` takes one keyword or several.",
         {{"since", Kind::Text, nullptr, false, kSinceHelp},
          {"from_time", Kind::Text, nullptr, false, kTimeHelpFrom},
          {"to_time", Kind::Text, nullptr, false, kTimeHelpTo},
          {"scope", Kind::Text, "all", false,
           "vxproxy, vxproxy_limit, vxproxy_stat, vxproxy_digest, vxproxy_slow, vxproxy_diagnosis, vxproxy_error or "
           "all."},
          {"grep", Kind::TextOrList, nullptr, false, kGrepHelp},
          {"store_dir", Kind::Text, nullptr, false, kStoreHelp},
          {"recent_count", Kind::Integer, nullptr, false, "Above 0: only the newest N files."}},
         {{"since", "since", When::IfSet}, {"from_time", "from", When::IfSet}, {"to_time", "to", When::IfSet},
          {"scope", "scope", When::IfSet}, {"grep", "grep", When::IfSet}, {"store_dir", "store_dir", When::IfSet},
          {"recent_count", "recent_count", When::Given}},
         true, false, "VXProxy log gathering completed.", "VXProxy log gathering failed.", false, FollowUp::VxproxyLog},

        {"gather_wqm_log", "gather_wqm_log",
         "Gathers the migration service's logs (WQM logs, 迁移服务日志: its Tovik worker, change-data-capture (CDC) "
         "and web-server logs among them) with `vxdiag gather wqm_log`. Needs the `wqm` section in config.yml. "
         "`scope` is one of all/tovik/supervisor/cm/cdc/libvxcdc/store/console/nginx. `wqm_component_id` (form "
         "a.b.c.d-N) is required for change-data-capture logs. `temp_dir` is the temporary directory on the remote "
         "nodes. `since` takes a span such as \"1h\"; times are \"yyyy-mm-dd hh:mm:ss\".",
         {{"since", Kind::Text, nullptr, false, kSinceHelp},
          {"from_time", Kind::Text, nullptr, false, kTimeHelpFrom},
          {"to_time", Kind::Text, nullptr, false, kTimeHelpTo},
          {"scope", Kind::Text, "all", false, "all, tovik, supervisor, cm, cdc, libvxcdc, store, console or nginx."},
          {"grep", Kind::TextOrList, nullptr, false, kGrepHelp},
          {"store_dir", Kind::Text, nullptr, false, kStoreHelp},
          {"temp_dir", Kind::Text, nullptr, false, "Temporary directory on the remote nodes."},
          {"recent_count", Kind::Integer, nullptr, false, "Above 0: only the newest N files."},
          {"wqm_component_id", Kind::Text, nullptr, false,
           "Component id of the form a.b.c.d-N; required for change-data-capture logs."}},
         {{"since", "since", When::IfSet}, {"from_time", "from", When::IfSet}, {"to_time", "to", When::IfSet},
          {"scope", "scope", When::IfSet}, {"grep", "grep", When::IfSet}, {"store_dir", "store_dir", When::IfSet},
          {"temp_dir", "temp_dir", When::IfSet}, {"recent_count", "recent_count", When::Given},
          {"wqm_component_id", "wqm_component_id", When::IfSet}},
         true, false, "WQM log gathering completed.", "WQM log gathering failed.", false, FollowUp::WqmLog},

        {"gather_sysstat", "gather_sysstat",
         "Gathers operating-system statistics of the cluster's nodes (CPU, memory, disks, network) with "
         "`vxdiag gather sysstat`.",
         {{"store_dir", Kind::Text, nullptr, false, kStoreHelp}},
         {{"store_dir", "store_dir", When::IfSet}},
         true, true, "System statistics gathering completed.", "System statistics gathering failed."},

        {"gather_perf", "gather_perf",
         "Gathers performance data of the server nodes (flame graph, stack dumps) with `vxdiag gather perf`.",
         {{"store_dir", Kind::Text, nullptr, false, kStoreHelp}},
         {{"store_dir", "store_dir", When::IfSet}},
         true, true, "Performance data gathering completed.", "Performance data gathering failed."},

        {"gather_ash", "gather_ash",
         "Gathers an ASH (active session history) report with `vxdiag gather ash`. `report_type` is TEXT or HTML; "
         "`svr_ip`, `svr_port` and `tenant_id` narrow the sample; times are \"yyyy-mm-dd hh:mm:ss\".",
         {{"from_time", Kind::Text, nullptr, false, kTimeHelpFrom},
          {"to_time", Kind::Text, nullptr, false, kTimeHelpTo},
          {"trace_id", Kind::Text, nullptr, false, "Only samples of this trace id."},
          {"sql_id", Kind::Text, nullptr, false, "Only samples of this SQL id."},
          {"wait_class", Kind::Text, nullptr, false, "Only samples of this wait class."},
          {"report_type", Kind::Text, "TEXT", false, "TEXT or HTML."},
          {"store_dir", Kind::Text, nullptr, false, kStoreHelp},
          {"svr_ip", Kind::Text, nullptr, false, "Only samples of this server address."},
          {"svr_port", Kind::Integer, nullptr, false, "Only samples of this server port."},
          {"tenant_id", Kind::Text, nullptr, false, "Only samples of this tenant id."}},
         {{"report_type", "report_type", When::Always}, {"from_time", "from", When::IfSet},
          {"to_time", "to", When::IfSet}, {"trace_id", "trace_id", When::IfSet}, {"sql_id", "sql_id", When::IfSet},
          {"wait_class", "wait_class", When::IfSet}, {"store_dir", "store_dir", When::IfSet},
          {"svr_ip", "svr_ip", When::IfSet}, {"svr_port", "svr_port", When::IfSet},
          {"tenant_id", "tenant_id", When::IfSet}},
         true, true, "ASH report gathering completed.", "ASH report gathering failed."},

        {"gather_awr", "gather_awr",
         "Gathers an AWR report through the management console with `vxdiag gather awr`. `cluster_name` and "
         "`cluster_id` override the configured ones. `since` takes a span such as \"1h\"; times are "
         "\"yyyy-mm-dd hh:mm:ss\".",
         {{"since", Kind::Text, nullptr, false, kSinceHelp},
          {"from_time", Kind::Text, nullptr, false, kTimeHelpFrom},
          {"to_time", Kind::Text, nullptr, false, kTimeHelpTo},
          {"cluster_name", Kind::Text, nullptr, false, "Cluster name (overrides the configured one)."},
          {"cluster_id", Kind::Text, nullptr, false, "Cluster id (overrides the configured one)."},
          {"store_dir", Kind::Text, nullptr, false, kStoreHelp}},
         {{"since", "since", When::IfSet}, {"from_time", "from", When::IfSet}, {"to_time", "to", When::IfSet},
          {"cluster_name", "cluster_name", When::IfSet}, {"cluster_id", "cluster_id", When::IfSet},
          {"store_dir", "store_dir", When::IfSet}},
         true, true, "AWR gathering completed.", "AWR gathering failed."},

        {"gather_plan_monitor", "gather_plan_monitor",
         "Gathers the SQL plan monitor report of ONE trace id with `vxdiag gather plan_monitor`. It does not "
         "collect logs: a request to collect the logs of a trace id (收集 trace_id 的日志 / 根据 trace id 采集日志) "
         "goes to gather_log with the trace id as `grep`.",
         {{"trace_id", Kind::Text, nullptr, true, "Trace id of the SQL statement."},
          {"store_dir", Kind::Text, nullptr, false, kStoreHelp}},
         {{"trace_id", "trace_id", When::Always}, {"store_dir", "store_dir", When::IfSet}},
         true, true, "Plan monitor gathering completed.", "Plan monitor gathering failed."},

        {"gather_scene_run", "gather_scene_run",
         "Runs gather scenes defined as task files with `vxdiag gather scene run` (for example server, proxy and "
         "application scenes; call gather_scene_list first to learn the names). Several scenes are separated by "
         "\";\" or \",\". `since` is ignored when both `from_time` and `to_time` are given. `env` items are "
         "\"key=value\" texts. `skip_type` is ssh or sql. `redact` selects redaction of the gathered files.",
         {{"scene", Kind::Text, nullptr, true, "Scene name(s), separated by ';' or ','."},
          {"since", Kind::Text, "30m", false, kSinceHelp},
          {"from_time", Kind::Text, nullptr, false, kTimeHelpFrom},
          {"to_time", Kind::Text, nullptr, false, kTimeHelpTo},
          {"env", Kind::TextList, nullptr, false, "\"key=value\" items for the scene."},
          {"store_dir", Kind::Text, nullptr, false, kStoreHelp},
          {"temp_dir", Kind::Text, nullptr, false, "Temporary directory on the remote nodes."},
          {"skip_type", Kind::Text, nullptr, false, "ssh or sql: step type to skip."},
          {"redact", Kind::Text, nullptr, false, "Redaction rules to apply to the gathered files."}},
         {{"scene", "scene", When::Always}, {"from_time", "from", When::IfSet}, {"to_time", "to", When::IfSet},
          {"since", "since", When::SinceUnlessBothTimes}, {"env", "env", When::IfSet},
          {"store_dir", "store_dir", When::IfSet}, {"temp_dir", "temp_dir", When::IfSet},
          {"skip_type", "skip_type", When::IfSet}, {"redact", "redact", When::IfSet}},
         true, true, "Gather scene completed.", "Gather scene failed."},

        {"gather_scene_list", "gather_scene_list",
         "Lists the available gather scenes (`vxdiag gather scene list`). Call it to learn the scene names before "
         "choosing one for gather_scene_run.",
         {}, {}, false, false, "Available gather scenes:", "Available gather scenes:", true},

        {"analyze_log", "analyze_log",
         "Analyses the logs of a database cluster's server nodes (vxserver log types only) with `vxdiag analyze "
         "log`. Proxy and migration-service logs are not analysed here: gather them and read them with read_file. "
         "`files` are local log files for offline analysis; `log_level` is the lowest level (DEBUG, TRACE, INFO, "
         "WDIAG, WARN, EDIAG, ERROR); times are \"yyyy-mm-dd hh:mm:ss\".",
         {{"files", Kind::TextList, nullptr, false, "Local log files to analyse offline."},
          {"from_time", Kind::Text, nullptr, false, kTimeHelpFrom},
          {"to_time", Kind::Text, nullptr, false, kTimeHelpTo},
          {"scope", Kind::Text, nullptr, false, "Log scope (e.g. vxserver, election, rootservice, all)."},
          {"log_level", Kind::Text, nullptr, false, "Lowest level: DEBUG, TRACE, INFO, WDIAG, WARN, EDIAG, ERROR."}},
         {{"files", "files", When::IfSet}, {"from_time", "from", When::IfSet}, {"to_time", "to", When::IfSet},
          {"scope", "scope", When::IfSet}, {"log_level", "log_level", When::IfSet}},
         true, true, "Log analysis completed.", "Log analysis failed."},

        {"check_cluster", "check",
         "Runs health checks (inspection) of the cluster's servers and/or proxies with `vxdiag check run`. `cases` "
         "and `vxproxy_cases` name one check package each; `vxserver_tasks` and `vxproxy_tasks` take task names or "
         "regular expressions separated by \";\" and take priority over the package. With none of the four the "
         "full default suite runs. Call check_list to learn the names.",
         {{"cases", Kind::Text, nullptr, false, "Check package for the servers."},
          {"vxproxy_cases", Kind::Text, nullptr, false, "Check package for the proxies."},
          {"vxserver_tasks", Kind::Text, nullptr, false, "Server tasks (names or regular expressions, ';'-separated)."},
          {"vxproxy_tasks", Kind::Text, nullptr, false, "Proxy tasks (names or regular expressions, ';'-separated)."},
          {"store_dir", Kind::Text, nullptr, false, kStoreHelp}},
         {{"cases", "cases", When::IfSet}, {"vxproxy_cases", "vxproxy_cases", When::IfSet},
          {"vxserver_tasks", "vxserver_tasks", When::IfSet}, {"vxproxy_tasks", "vxproxy_tasks", When::IfSet},
          {"store_dir", "store_dir", When::IfSet}},
         true, true, "Health check completed.", "Health check failed."},

        {"check_list", "check_list",
         "Lists the available check packages and tasks (`vxdiag check list`). Call it to learn the names before "
         "choosing them for check_cluster.",
         {}, {}, false, false, "Available check tasks:", "Available check tasks:", true},

        {"rca_run", "rca_run",
         "Runs one root-cause analysis scene by name with `vxdiag rca run` (call rca_list first to learn the "
         "names).",
         {{"scene", Kind::Text, nullptr, true, "Root-cause scene name."}},
         {{"scene", "scene", When::Always}},
         true, true, "Root cause analysis completed.", "Root cause analysis failed."},

        {"rca_list", "rca_list",
         "Lists the available root-cause analysis scenes (`vxdiag rca list`). Call it to learn the scene names "
         "before choosing one for rca_run.",
         {}, {}, false, false, "Available RCA scenarios:", "Available RCA scenarios:", true},

        {"tool_io_performance", "tool_io_performance",
         "Checks the disk I/O performance of the server nodes with `vxdiag tool io_performance`. `disk` is a device "
         "name or \"clog\"/\"data\"; `date` (YYYYMMDD) reads the history of that day.",
         {{"disk", Kind::Text, nullptr, false, "Device name, or clog or data."},
          {"date", Kind::Text, nullptr, false, "Day of history, YYYYMMDD."}},
         {{"disk", "disk", When::IfSet}, {"date", "date", When::IfSet}},
         true, true, "IO performance check completed.", "IO performance check failed."},

        {"tool_sql_syntax", "tool_sql_syntax",
         "Checks the syntax of one SELECT, INSERT, REPLACE, UPDATE, DELETE or WITH statement on the server "
         "without running it (`vxdiag tool sql_syntax`). "
         "`env` items (\"key=value\") override the connection: host, port, user and the like.",
         {{"sql", Kind::Text, nullptr, true, "The SQL statement to check."},
          {"env", Kind::TextList, nullptr, false, "\"key=value\" connection items (host, port, user, ...)."}},
         {{"sql", "sql", When::Always}, {"env", "env", When::IfSet}},
         true, false, "SQL syntax check completed.", "SQL syntax check failed.", false, FollowUp::None,
         {"sql", "env"}},
    };
    return table;
}

// Optional scalars get a two-type list so the model may pass null. TextList is nullable even when
// required, and TextOrList accepts a string, an array of strings or null through anyOf.
Value arg_schema(const ArgDef& a) {
    Value s;
    switch (a.kind) {
        case Kind::Text:
            // Required text allows only "string", and optional text allows ["string","null"];
            // Integer follows the same pattern.
            s["type"] = a.required ? Value("string") : Value::array({"string", "null"});
            break;
        case Kind::Integer:
            s["type"] = a.required ? Value("integer") : Value::array({"integer", "null"});
            break;
        case Kind::TextList:
            s["type"] = Value::array({"array", "null"});
            s["items"] = Value{{"type", "string"}};
            break;
        case Kind::TextOrList:
            s["anyOf"] = Value::array({Value{{"type", "string"}}, Value{{"type", "array"}, {"items", {{"type", "string"}}}},
                                       Value{{"type", "null"}}});
            break;
    }
    s["description"] = a.help;
    // A table default goes into the schema, for example scope "all" or since "30m" for
    // gather_scene_run. An optional argument with no table default advertises null, and a required
    // one gets no default key.
    if (!a.def.is_null()) s["default"] = a.def;
    else if (!a.required) s["default"] = nullptr;
    return s;
}

// Properties come from args, plus cluster_config_path when config is set. The "required" key lists
// only required args and is left out when there are none, as for the listing tools, which have no
// args.
Value tool_schema(const ToolDef& t) {
    Value props = Value::object();
    Value required = Value::array();
    for (const auto& a : t.args) {
        props[a.name] = arg_schema(a);
        if (a.required) required.push_back(a.name);
    }
    if (t.config) {
        props["cluster_config_path"] = Value{{"type", Value::array({"string", "null"})}, {"description", kConfigHelp},
                                             {"default", nullptr}};
    }
    Value schema{{"type", "object"}, {"properties", props}};
    if (!required.empty()) schema["required"] = required;
    return schema;
}

// The value of argument `a` in the call, with its default when the call
// leaves it out.
Value arg_value(const ArgDef& a, const Value& args) {
    // A null that is present counts as absent, so the table default applies: passing scope null to
    // gather_log yields "all". A non-object args always yields the default.
    if (args.is_object()) {
        auto it = args.find(a.name);
        if (it != args.end() && !it->is_null()) return *it;
    }
    return a.def;
}

// A value counts as set only if it carries something. Null, an empty string, an empty array or
// object, numeric zero and false all count as unset. recent_count uses When::Given rather than
// IfSet, so an explicit 0 still reaches the command.
bool is_set(const Value& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    // Numbers are compared as doubles, so 0 and 0.0 both count as unset.
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_boolean()) return v.get<bool>();
    return true;
}

// The ordered option map of one call.
Value prepare_arguments(const ToolDef& t, const Value& args) {
    // Walks the tool's options rather than the call's arguments. Keys the table does not name are
    // ignored, and the output follows the table's OptionDef order.
    Value out = Value::object();
    auto find_arg = [&](const char* name) -> const ArgDef* {
        for (const auto& a : t.args)
            if (std::string_view(a.name) == name) return &a;
        return nullptr;
    };
    for (const auto& o : t.options) {
        const ArgDef* a = find_arg(o.arg);
        // An OptionDef whose arg matches no ArgDef is skipped.
        if (!a) continue;
        Value v = arg_value(*a, args);
        switch (o.when) {
            case When::IfSet:
                if (!is_set(v)) continue;
                break;
            // The option is emitted even when neither the call nor the default gives a value. Null
            // becomes an empty string, so scene, sql or trace_id always appear on the line.
            case When::Always:
                if (v.is_null()) v = "";
                break;
            // Given passes any non-null value, including 0 and empty texts.
            case When::Given:
                if (v.is_null()) continue;
                break;
            // For gather_scene_run with both from_time and to_time set, since is dropped even at
            // its "30m" default. With only from_time set, --since 30m is passed alongside --from.
            case When::SinceUnlessBothTimes: {
                const ArgDef* from = find_arg("from_time");
                const ArgDef* to = find_arg("to_time");
                bool both = from && to && is_set(arg_value(*from, args)) && is_set(arg_value(*to, args));
                if (both || !is_set(v)) continue;
                break;
            }
        }
        // A single text is one item of a repeatable option.
        if (a->kind == Kind::TextOrList && v.is_string()) v = Value::array({v});
        // Only shared_path tools rewrite store_dir through absolute_config_path.
        // gather_vxproxy_log and gather_wqm_log pass it exactly as given.
        if (t.shared_path && std::string_view(o.option) == "store_dir" && v.is_string())
            v = absolute_config_path(v.get<std::string>());
        // Keyed by the option name, so from_time is stored as "from".
        out[o.option] = std::move(v);
    }
    return out;
}

// Null and absent give nullopt. Any other value is turned into text with value_text.
std::optional<std::string> text_arg(const Value& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return value_text(*it);
}

// Called only after a successful run, and None yields an empty string. The hint is appended before
// truncation, so a long output can cut it off, leaving the truncation notice in its place.
std::string follow_up_text(FollowUp kind) {
    if (kind == FollowUp::VxproxyLog)
        return "\n\n---\n**Next (same agent run):** If the user asked to analyse the collected logs (分析日志 / "
               "分析采集到的代理日志), do not stop here. Look into the pack directory printed above (its name "
               "contains \"vxdiag_gather_pack_\") with `ls` and `read_file`; unpack its \".tar.gz\" and \".zip\" "
               "archives with `execute` (for example `tar -xzf <archive> -C <directory>`), then read the plain log "
               "files and summarise what they show. VXProxy logs are not handled by `analyze_log`, which is for "
               "server-side (vxserver) logs only.";
    if (kind == FollowUp::WqmLog)
        return "\n\n---\n**Next (same agent run):** If the user asked to analyse the collected logs (分析日志 / "
               "分析采集到的迁移服务日志), do not stop here. Look into the pack directory printed above (its name "
               "contains \"vxdiag_gather_pack_\") with `ls` and `read_file`; unpack its \".tar.gz\" and \".zip\" "
               "archives with `execute` (for example `tar -xzf <archive> -C <directory>`), then read the plain log "
               "files (the Tovik worker logs and the change-data-capture logs among them) and summarise what they "
               "show. WQM logs are not handled by `analyze_log`, which is for server-side (vxserver) logs only.";
    return "";
}

// Only tools with the config flag resolve a configuration. Others pass nullopt, so their command
// lines never carry -c.
std::string run_command_tool(const ToolDef& t, const Value& args, const std::function<std::string()>& getter,
                             const IOPtr& stdio, std::stop_token stop) {
    std::optional<std::string> config;
    if (t.config) {
        std::optional<std::string> named = text_arg(args, "cluster_config_path");
        // A blank or whitespace-only cluster_config_path counts as not given, so the active
        // cluster is used.
        if (named && trimmed(*named).empty()) named.reset();
        config = resolve_tool_config(named, getter);
        // Only an explicitly named cluster must exist as a regular file. A missing active or
        // default file is not an error here; command_words then simply leaves out -c.
        if (named) {
            std::error_code ec;
            if (!fs::is_regular_file(*config, ec)) return "Error: cluster configuration not found: " + *config;
        }
    }
    // The option object is built after config resolution. An error in the configuration returns
    // before any option work or process start.
    Value options = prepare_arguments(t, args);
    VxdiagCommandResult r =
        execute_vxdiag_command(t.key, options, config, stdio, VXDIAG_COMMAND_TIMEOUT, t.valid_params, stop);
    std::string text;
    // Listing tools use the same label on success and failure, and append stderr when there is
    // any.
    if (t.listing) {
        text = std::string(t.success_label) + "\n\n" + r.stdout_text;
        if (!r.stderr_text.empty()) text += "\n" + r.stderr_text;
    } else {
        text = format_command_output(r, t.success_label, t.failure_label);
        if (r.success) text += follow_up_text(t.follow_up);
    }
    // Output is capped at DEFAULT_TOOL_OUTPUT_CHARS code points, and the truncation notice is
    // labelled "vxdiag".
    return truncate_for_agent(text, DEFAULT_TOOL_OUTPUT_CHARS, "vxdiag");
}

// Reads the workspace's cluster files on each call, so newly added files show up without
// rebuilding the tools.
std::string list_clusters_text(const std::function<std::string()>& getter) {
    std::vector<ClusterConfigEntry> entries = discover_vxcluster_configs();
    if (entries.empty())
        return "No *.yml / *.yaml files under " + vxdiag_config_dir() +
               ". The default cluster file is usually ~/.vxdiag/config.yml \u2014 create it with `vxdiag config` or "
               "the generate_vxdiag_config tool.";
    std::string out = "Cluster config files (vxdiag workspace):\n";
    for (const auto& e : entries) {
        // A file with no vx_cluster_name is listed with a placeholder, and a missing db_host is
        // shown as "-".
        out += "\n- " + (e.vx_cluster_name.empty() ? std::string("(vx_cluster_name not set)") : e.vx_cluster_name);
        if (e.is_default) out += " [default]";
        out += "  db_host=" + (e.db_host.empty() ? std::string("-") : e.db_host) + "  file=" + e.file_name +
               "  \u2192 switch with: /use " + e.short_name;
    }
    // The active path comes from the getter on each call. An empty getter leaves nothing after the
    // label.
    out += "\n\nActive config: " + (getter ? getter() : std::string());
    return out;
}

}  // namespace

// Maps each command key to the prefix that command_words splits on spaces. ToolDef::key and the
// command_name of execute_vxdiag_command must match one of these keys.
const std::vector<std::pair<std::string, std::string>>& VXDIAG_COMMANDS() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"gather_log", "vxdiag gather log"},
        {"gather_scene_run", "vxdiag gather scene run"},
        {"gather_scene_list", "vxdiag gather scene list"},
        {"gather_plan_monitor", "vxdiag gather plan_monitor"},
        {"gather_sysstat", "vxdiag gather sysstat"},
        {"gather_perf", "vxdiag gather perf"},
        {"gather_vxproxy_log", "vxdiag gather vxproxy_log"},
        {"gather_wqm_log", "vxdiag gather wqm_log"},
        {"gather_ash", "vxdiag gather ash"},
        {"gather_awr", "vxdiag gather awr"},
        {"analyze_log", "vxdiag analyze log"},
        {"check", "vxdiag check run"},
        {"check_list", "vxdiag check list"},
        {"rca_run", "vxdiag rca run"},
        {"rca_list", "vxdiag rca list"},
        {"tool_io_performance", "vxdiag tool io_performance"},
        {"tool_sql_syntax", "vxdiag tool sql_syntax"},
    };
    return table;
}

// Builds the same quoted line that execute_vxdiag_command runs, without masking. Unlike it, this
// throws std::invalid_argument for an unknown command.
std::string build_vxdiag_command(const std::string& command_name, const Value& arguments,
                                 const std::optional<std::string>& config_path,
                                 const std::set<std::string>& valid_params) {
    return join_quoted(command_words(command_name, arguments, config_path, valid_params));
}

// Reports errors through the result rather than by throwing. An unknown key, a timeout or a
// cancellation returns early with stderr_text set, and a caught exception sets return_code -1 and
// success false.
VxdiagCommandResult execute_vxdiag_command(const std::string& command_name, const Value& arguments,
                                           const std::optional<std::string>& config_path, const IOPtr& stdio,
                                           double timeout, const std::set<std::string>& valid_params,
                                           std::stop_token stop) {
    VxdiagCommandResult r;
    // Holds the bare key until the words are built, then the full quoted line.
    r.command = command_name;
    if (!command_prefix(command_name)) {
        r.stderr_text = "Unknown command: " + command_name;
        return r;
    }
    try {
        std::vector<std::string> words = command_words(command_name, arguments, config_path, valid_params);
        r.command = join_quoted(words);
        // The console and the trace log see the line with secret values masked.
        if (stdio) stdio->verbose("Executing vxdiag command: " + join_quoted(StringUtils::mask_argv(words)));
        // The child gets the environment from child_environment, the caller's timeout and stop
        // token, the 64 MiB per-stream cap, and kill_group_on_exit.
        ProcessOptions o;
        o.env = child_environment();
        o.timeout = timeout;
        o.stop = stop;
        o.output_cap = kChildOutputCap;
        o.kill_group_on_exit = true;
        // Runs the joined line through the shell, so the quoting in join_quoted decides how the
        // line is split back into arguments.
        ProcessResult p = run_process({"/bin/sh", "-c", r.command}, o);
        // Timeout is checked before cancellation, and both discard any partial output. A
        // 300-second timeout reports "Command timed out after 300 seconds", and 0.5 reports "0.5
        // seconds".
        if (p.timed_out) {
            r.stderr_text = "Command timed out after " + fmt_number(timeout) + " seconds";
            return r;
        }
        if (p.cancelled || p.interrupted) {
            r.stderr_text = "Command cancelled";
            return r;
        }
        // Child output is raw bytes. utf8_replace_invalid is applied to both streams before they
        // go into the result.
        r.stdout_text = utf8_replace_invalid(p.out);
        r.stderr_text = utf8_replace_invalid(p.err);
        r.return_code = p.exit_status;
        // Only exit status 0 counts as success.
        r.success = p.exit_status == 0;
    } catch (const std::exception& e) {
        // Any output gathered so far is dropped, and the exception's message becomes the only text
        // in the result.
        r.stdout_text.clear();
        r.stderr_text = e.what();
        r.return_code = -1;
        r.success = false;
    }
    return r;
}

// Builds the label, a blank line, stdout, and then stderr on its own line when non-empty. With
// both streams empty, the result is the label followed by two newlines.
std::string format_command_output(const VxdiagCommandResult& result, std::string_view success_label,
                                  std::string_view failure_label) {
    std::string out(result.success ? success_label : failure_label);
    out += "\n\n";
    out += result.stdout_text;
    if (!result.stderr_text.empty()) out += "\n" + result.stderr_text;
    return out;
}

// Counts code points rather than bytes, so multi-byte text is not cut mid-character. A limit of 0
// turns truncation off.
std::string truncate_for_agent(std::string_view text, size_t limit, std::string_view label) {
    if (limit == 0) return std::string(text);
    std::string_view head = StringUtils::first_code_points(text, limit);
    // Text within the limit is returned unchanged. With limit 10 on a 25-character text, ten
    // characters are kept and the notice reads "25 characters total, showing first 10", followed
    // by a hint in English and Chinese.
    if (head.size() >= text.size()) return std::string(text);
    std::string out(head);
    out += "\n\n... [" + std::string(label) + " truncated: " + std::to_string(StringUtils::code_points(text)) +
           " characters total, showing first " + std::to_string(limit) + "] ";
    out += "Hint: after a log gather, list the pack directory named in the output with `ls` and read its files in "
           "pieces with `read_file`; otherwise use `execute` (asks for approval) with head, tail or grep, or read "
           "the files on disk. 提示：如果是日志采集，请用 `ls` 列出输出中给出的采集包目录，并用 `read_file` "
           "分段读取其中的文件；否则请用 `execute`（需要审批）配合 head、tail 或 grep 查看，或直接读取磁盘上的文件。";
    return out;
}

// Resolution order: with no value given, the getter's active path is used, falling back to
// default_cluster_config(). Otherwise the first match wins among resolve_cluster_config_path, a
// path text accepted by is_config_path_text, and a short name.
std::string resolve_tool_config(const std::optional<std::string>& cluster_config_path,
                                const std::function<std::string()>& config_path_getter) {
    if (!cluster_config_path || cluster_config_path->empty()) {
        std::string active = config_path_getter ? config_path_getter() : std::string();
        return active.empty() ? default_cluster_config() : active;
    }
    // The raw value is looked up first. The fallbacks below work on the trimmed text.
    if (auto found = resolve_cluster_config_path(*cluster_config_path)) return *found;
    std::string value = trimmed(*cluster_config_path);
    if (is_config_path_text(value)) return absolute_config_path(value);
    std::string name = value;
    // Short names gain ".yml" unless they already end in .yml or .yaml: "prod" resolves to
    // vxdiag_config_dir()/prod.yml, while "prod.yaml" keeps its extension.
    if (!name.ends_with(".yml") && !name.ends_with(".yaml")) name += ".yml";
    return absolute_config_path((fs::path(vxdiag_config_dir()) / name).string());
}

std::vector<ToolPtr> create_vxdiag_tools(std::function<std::string()> config_path_getter, IOPtr stdio) {
    // The getter moves into one shared_ptr so that every tool's callback shares it and it outlives
    // this call.
    auto getter = std::make_shared<std::function<std::string()>>(std::move(config_path_getter));
    std::vector<ToolPtr> tools;
    for (const ToolDef& t : tool_table()) {
        // Points into the static table, so each callback can reach its row without copying the
        // ToolDef.
        const ToolDef* def = &t;
        tools.push_back(make_tool(t.name, t.description, tool_schema(t),
                                  [def, getter, stdio](const Value& args, ToolContext& ctx) -> ToolOutput {
                                      return run_command_tool(*def, args, *getter, stdio, ctx.stop_token());
                                  }));
    }
    // Takes no arguments: the schema is an object with empty properties, and the callback ignores
    // args.
    tools.push_back(make_tool(
        "list_vxdiag_clusters",
        "Lists the cluster configuration files of the vxdiag workspace (~/.vxdiag/*.yml, *.yaml): each cluster's "
        "name, database host, file and the short name to pass as cluster_config_path or to /use, and the active "
        "one. Call it first when asked which clusters exist.",
        Value{{"type", "object"}, {"properties", Value::object()}},
        [getter](const Value&, ToolContext&) -> ToolOutput { return list_clusters_text(*getter); }));
    tools.push_back(make_tool(
        "show_current_cluster",
        "Shows which cluster configuration file is active: the one the diagnostic tools use when a call names "
        "no cluster_config_path.",
        Value{{"type", "object"}, {"properties", Value::object()}},
        [getter](const Value&, ToolContext&) -> ToolOutput {
            // An empty std::function is checked before it is called. No active path shows as
            // "(none set)".
            std::string path = *getter ? (*getter)() : std::string();
            return "Active cluster config: " + (path.empty() ? std::string("(none set)") : path);
        }));
    return tools;
}

}  // namespace vxdiag::agent
