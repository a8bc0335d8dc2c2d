/*
 * Describes the tool's commands as a static table and builds the command tree from it. Each row
 * gives a parent path, a name, a summary, what to call and how, and an optional function declaring
 * the leaf's options through LeafOptions, which derives record keys and calls add_option on the
 * command's parser. register_command_table walks the rows in order, turning rows with an operation
 * into LeafCommand objects and the rest into MajorCommand groups; a LeafCommand later hands its
 * parsed option record to VxdiagHome::call.
 */
#include "common/command/leaf_command.hpp"

#include "common/command/major_command.hpp"

namespace vxdiag {

// ---- option declarations -----------------------------------------------------

std::string LeafOptions::key_of(const std::vector<std::string>& strings) {
    // Record key for an option: the first long name without "--" and with '-' as '_'
    // ("--store_dir" gives "store_dir"), else the first string minus its first character ("-P"
    // gives "P"), else an empty key.
    for (const auto& s : strings) {
        if (s.rfind("--", 0) == 0) {
            std::string k = s.substr(2);
            for (auto& ch : k)
                if (ch == '-') ch = '_';
            return k;
        }
    }
    return strings.empty() ? std::string() : strings.front().substr(1);
}

void LeafOptions::text(std::vector<std::string> strings, Value def, std::string help, std::string dest, bool secret) {
    // An explicit dest overrides the derived key; def becomes the stored value when the option is
    // absent.
    std::string key = dest.empty() ? key_of(strings) : dest;
    p_.add_option({.strings = std::move(strings), .dest = key, .default_value = std::move(def),
                   .help = std::move(help), .secret = secret});
}

void LeafOptions::integer(std::vector<std::string> strings, long long def, std::string help, std::string dest) {
    // The value is converted through parse_whole_number, so "0x10" on the command line stores 16,
    // and def is stored as a number.
    std::string key = dest.empty() ? key_of(strings) : dest;
    p_.add_option({.strings = std::move(strings), .dest = key, .type = OptionSpec::Type::Integer,
                   .default_value = def, .help = std::move(help)});
}

void LeafOptions::append(std::vector<std::string> strings, std::string help, std::string dest) {
    // No default is set, so the key keeps the default value until the first occurrence turns it
    // into a list.
    std::string key = dest.empty() ? key_of(strings) : dest;
    p_.add_option({.strings = std::move(strings), .dest = key, .action = OptionSpec::Action::Append,
                   .help = std::move(help)});
}

void LeafOptions::flag(std::vector<std::string> strings, std::string help, std::string dest) {
    // True when given; when absent the key keeps the unset default rather than false.
    std::string key = dest.empty() ? key_of(strings) : dest;
    p_.add_option({.strings = std::move(strings), .dest = key, .action = OptionSpec::Action::StoreTrue,
                   .help = std::move(help)});
}

void LeafOptions::from() {
    // Both ends of the range default to null, so an absent option is told apart from any given
    // text.
    text({"--from"}, nullptr, "specify the start of the time range. format: 'yyyy-mm-dd hh:mm:ss'");
}
void LeafOptions::to() { text({"--to"}, nullptr, "specify the end of the time range. format: 'yyyy-mm-dd hh:mm:ss'"); }
void LeafOptions::since() {
    // The window defaults to the text "30m"; it is stored as text and not parsed here.
    text({"--since"}, "30m",
         "Specify time range that from 'n' [d]ays, 'n' [h]ours or 'n' [m]inutes. before to now. format: <n> "
         "<m|h|d>. example: 1h.");
}
void LeafOptions::grep() { append({"--grep"}, "specify keywords constrain"); }
void LeafOptions::store_dir() { text({"--store_dir"}, "./", "the dir to store gather result, current dir by default."); }
void LeafOptions::temp_dir() { text({"--temp_dir"}, "/tmp", "the dir for temporarily storing files on nodes"); }
void LeafOptions::recent_count() {
    integer({"--recent_count"}, 0,
            "gather only the most recent N log files. default: 0 (disabled). when > 0, only the most recent N files "
            "will be gathered, and from/to/since parameters will be ignored");
}
void LeafOptions::redact() { text({"--redact"}, "", "desensitization options"); }
// The default path is built from user_home_dir() each time a leaf declares -c, so it follows HOME
// at declaration time.
void LeafOptions::c() { text({"-c"}, user_home_dir() + "/.vxdiag/config.yml", "vxdiag custom config"); }
void LeafOptions::config() { append({"--config"}, "config options Format: --config key=value"); }
void LeafOptions::env(std::string help) { append({"--env"}, std::move(help)); }

// ---- the table ---------------------------------------------------------------

namespace {

// Declaration set shared by many leaves: the -c config file and repeatable --config items.
void c_config(LeafOptions& o) {
    o.c();
    o.config();
}

void gather_log(LeafOptions& o) {
    o.from();
    o.to();
    o.since();
    // --scope is plain text; the listed choices are not checked by the parser.
    o.text({"--scope"}, "all", "log type constrains, choices=[vxserver, election, rootservice, all]");
    o.grep();
    o.store_dir();
    o.temp_dir();
    o.recent_count();
    o.c();
    o.config();
    o.redact();
}

// `-h` names the database host here; help keeps only --help.
void config_leaf(LeafOptions& o) {
    // add_option takes "-h" away from the shared {"-h", "--help"} option, so "-h HOST" stores
    // under key "h"; init then moves the help option by its long name.
    o.text({"-h"}, nullptr, "database host");
    o.text({"-u"}, "root@sys", "sys_user");
    // The password defaults to the empty text and is marked secret.
    o.text({"-p"}, "", "password", {}, true);
    o.text({"-P"}, nullptr, "port");
}

void crypto_config(LeafOptions& o) {
    // Only --key is secret; the file paths are shown as given.
    o.text({"--key"}, nullptr, "the key to encrypt or decrypt", {}, true);
    o.text({"--file"}, nullptr, "the file path to encrypt or decrypt");
    o.text({"--encrypted_file"}, nullptr, "the file path to encrypt");
}

}  // namespace

// A function-local static, built once on first call and shared by every caller. Each row holds, in
// order, the parent path (space-separated group words, empty for the root), the name, a further
// text field, the summary, the operation (nullptr marks a group), the function type and the
// declaration function (nullptr leaves only the shared options). A group row must precede its
// children, because register_command_table resolves parents in row order.
const std::vector<CommandEntry>& command_table() {
    // Leaves whose declaration function is c_config have, so far, only -c and
    // --config besides the options every command has.
    static const std::vector<CommandEntry> table = {
        {"", "gather", "VxdiagGatherCommand", "Gather Vexora diagnostic info", nullptr, "", nullptr},
        {"gather", "all", "VxdiagGatherAllCommand", "Gather Vexora diagnostic info", "gather_function", "gather_all", c_config},
        {"gather", "log", "VxdiagGatherLogCommand", "Gather Vexora logs from Vexora machines", "gather_function", "gather_log", gather_log},
        {"gather", "sysstat", "VxdiagGatherSysStatCommand", "Gather Host information", "gather_function", "gather_sysstat", c_config},
        {"gather", "stack", "VxdiagGatherStackCommand", "Gather stack", "gather_function", "gather_vxstack", c_config},
        {"gather", "perf", "VxdiagGatherPerfCommand", "Gather perf", "gather_function", "gather_perf", c_config},
        {"gather", "slog", "VxdiagGatherSlogCommand", "Gather slog", "gather_function", "gather_slog", c_config},
        {"gather", "clog", "VxdiagGatherClogCommand", "Gather clog", "gather_function", "gather_clog", c_config},
        {"gather", "plan_monitor", "VxdiagGatherPlanMonitorCommand", "Gather ParalleSQL information", "gather_function", "gather_plan_monitor", c_config},
        {"gather", "awr", "VxdiagGatherAwrCommand", "Gather ParalleSQL information", "gather_function", "gather_awr", c_config},
        {"gather", "vxproxy_log", "VxdiagGatherVxproxyLogCommand", "Gather vxproxy log from vxproxy machines", "gather_vxproxy_log", "", c_config},
        {"gather", "wqm_log", "VxdiagGatherWqmLogCommand", "Gather WQM log from WQM machines", "gather_wqm_log", "", c_config},
        {"gather", "scene", "VxdiagGatherSceneCommand", "Gather scene diagnostic info", nullptr, "", nullptr},
        {"gather", "ash", "VxdiagGatherAshReportCommand", "Gather ash report", "gather_function", "gather_ash_report", c_config},
        {"gather", "tabledump", "VxdiagGatherTableDumpHandler", "gather tabledump", "gather_function", "gather_tabledump", c_config},
        {"gather", "parameter", "VxdiagGatherParameterCommand", "Gather Vexora parameters from Vexora database", "gather_function", "gather_parameters", c_config},
        {"gather", "variable", "VxdiagGatherVariableCommand", "Gather Vexora variables from Vexora database", "gather_function", "gather_variables", c_config},
        {"gather", "dbms_xplan", "VxdiagGatherDBMSXPLANHandler", "gather dbms_xplan", "gather_function", "gather_dbms_xplan", c_config},
        {"gather", "core", "VxdiagGatherCoreCommand", "Gather core diagnostic information", "gather_function", "gather_core", c_config},
        {"gather scene", "list", "VxdiagGatherSceneListCommand", "gather scene list", "gather_scenes_list", "", nullptr},
        {"gather scene", "run", "VxdiagGatherSceneRunCommand", "gather scene run", "gather_function", "gather_scenes_run", c_config},

        {"", "analyze", "VxdiagAnalyzeCommand", "Analyze Vexora diagnostic info", nullptr, "", nullptr},
        {"analyze", "log", "VxdiagAnalyzeLogCommand", "Analyze Vexora log from online vxserver machines or offline Vexora log files", "analyze_fuction", "analyze_log", c_config},
        {"analyze", "flt_trace", "VxdiagAnalyzeFltTraceCommand", "Analyze Vexora trace.log from online vxserver machines or offline Vexora trace.log files", "analyze_fuction", "analyze_flt_trace", c_config},
        {"analyze", "parameter", "VxdiagAnalyzeParameterCommand", "Analyze Vexora parameters info", nullptr, "", nullptr},
        {"analyze", "variable", "VxdiagAnalyzeVariableCommand", "Analyze Vexora variables info", nullptr, "", nullptr},
        {"analyze", "queue", "VxdiagAnalyzeQueueCommand", "Analyze vexora log from online vxserver machines to registration queue", "analyze_fuction", "analyze_queue", c_config},
        {"analyze", "index_space", "VxdiagAnalyzeIndexSpaceCommand", "Analyze the space of existing or non-existent index and estimate it through the columns included in the index", "analyze_fuction", "analyze_index_space", c_config},
        {"analyze", "memory", "VxdiagAnalyzeMemoryCommand", "Analyze Vexora Memory info from online vxserver machines or offline Vexora log files", "analyze_fuction", "analyze_memory", c_config},
        {"analyze", "sql", "VxdiagAnalyzeSQLCommand", "Analyze Vexora sql from sql_audit ", "analyze_fuction", "analyze_sql", c_config},
        {"analyze", "sql_review", "VxdiagAnalyzeSQLReviewCommand", "Analyze Vexora sql from file", "analyze_fuction", "analyze_sql_review", c_config},
        {"analyze parameter", "diff", "VxdiagAnalyzeParameterDiffCommand", "Analyze the parameter configurations between vxservers and identify the parameters with different values among the vxservers", "analyze_fuction", "analyze_parameter_diff", c_config},
        {"analyze parameter", "default", "VxdiagAnalyzeParameterDefaultCommand", "Analyze the parameter to identify parameters with non-default values", "analyze_fuction", "analyze_parameter_default", c_config},
        {"analyze variable", "diff", "VxdiagAnalyzeVariableDiffCommand", "Analyze and identify variables that have changed compared to the specified variable file", "analyze_fuction", "analyze_variable_diff", c_config},

        {"", "display", "VxdiagDisplayCommand", "display vexora info", nullptr, "", nullptr},
        {"display", "scene", "VxdiagDisplaySceneCommand", "Display scene diagnostic info", nullptr, "", nullptr},
        {"display scene", "list", "VxdiagDisplaySceneListCommand", "display scene list", "display_scenes_list", "", nullptr},
        {"display scene", "run", "VxdiagDisplaySceneRunCommand", "display scene run", "display_function", "display_scenes_run", c_config},

        {"", "check", "VxdiagCheckCommand", "Check Vexora cluster info", nullptr, "", nullptr},
        {"check", "run", "VxdiagCheckRunCommand", "check Vexora cluster", "check", "", c_config},
        {"check", "list", "VxdiagCheckListCommand", "check list", "check_list", "", c_config},

        {"", "rca", "VxdiagRCACommand", "root cause analysis", nullptr, "", nullptr},
        {"rca", "run", "VxdiagRCARunCommand", "root cause analysis", "rca_run", "", c_config},
        {"rca", "list", "VxdiagRCAListCommand", "show list of rca list", "rca_list", "", nullptr},

        {"", "config", "VxdiagConfigCommand", "Quick build config", "config", "", config_leaf},
        {"", "update", "VxdiagUpdateCommand", "Update cheat files", "update", "", nullptr},
        {"", "agent", "VxdiagAgentCommand", "vxdiag agent. Interactive diagnostic agent for vxdiag (BETA)", "agent", "", c_config},

        {"", "tool", "ToolCommand", "vxdiag tool", nullptr, "", nullptr},
        {"tool", "crypto_config", "VxdiagToolCryptoConfigCommand", "vxdiag tool crypto. Crypto the config.yaml of vxdiag file", "tool_crypto_config", "", crypto_config},
        {"tool", "io_performance", "VxdiagToolIoPerformanceCommand", "vxdiag tool io_performance. Check disk IO performance (await) using tsar", "tool_io_performance", "", c_config},
        {"tool", "config_check", "VxdiagToolConfigCheckCommand", "vxdiag tool config_check. Check if --config parameters are valid", "tool_config_check", "", c_config},
        {"tool", "sql_syntax", "VxdiagToolSqlSyntaxCommand", "vxdiag tool sql_syntax. Validate SQL against a live Vexora instance using EXPLAIN (no execution of the original statement)", "tool_sql_syntax", "", c_config},
    };
    return table;
}

// ---- leaves --------------------------------------------------------------------

LeafCommand::LeafCommand(IOPtr stdio, const CommandEntry& entry)
    : VxdiagOriginCommand(std::move(stdio), entry.name, entry.summary), entry_(entry) {
    // Leaf options are declared after the shared ones from the base constructor, so a leaf string
    // such as "-h" takes ownership from the shared option; a null declare leaves only the shared
    // options.
    if (entry.declare) {
        LeafOptions options(parser_);
        entry.declare(options);
    }
}

CommandOutcome LeafCommand::do_leaf(VxdiagHome& home) {
    // Passes the operation, function type and parsed record to home; opts_ holds the parsed
    // options only after parse_command has run.
    return home.call(entry_.operation, entry_.function_type, opts_);
}

void register_command_table(MajorCommand& root, const IOPtr& stdio) {
    // Each row's parent path is resolved one space-separated word at a time from root: "gather
    // scene" looks up "gather" under root, then "scene" under that group; an empty path stays at
    // root.
    for (const CommandEntry& e : command_table()) {
        MajorCommand* parent = &root;
        std::string path = e.parent;
        size_t start = 0;
        while (parent && start < path.size()) {
            size_t sp = path.find(' ', start);
            parent = parent->find_group(path.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
            start = sp == std::string::npos ? path.size() : sp + 1;
        }
        if (!parent) continue;  // a group row must come before its children
        // A row with an operation becomes a leaf; a row without one becomes a group that later
        // rows can name as their parent.
        if (e.operation) parent->register_command(std::make_unique<LeafCommand>(stdio, e));
        else parent->register_command(std::make_unique<MajorCommand>(stdio, e.name, e.summary));
    }
}

}  // namespace vxdiag
