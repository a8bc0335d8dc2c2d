/*
 * Declares the command-line options of every leaf command and builds the command tree from one
 * static table. Each table row gives a parent path, a name, a summary, the operation a leaf
 * forwards to, its function type and an optional declare function that adds options through
 * LeafOptions. register_command_table walks the rows in order, resolves each space-separated
 * parent path through find_group, and attaches either a LeafCommand or a MajorCommand group. A
 * LeafCommand adds its options only when init runs, and do_leaf hands the parsed options to
 * VxdiagHome::call. merge_env_item turns one --env item, either a JSON object or a dotted
 * key=value, into the shared env map.
 */
#include "app/leaf_command.hpp"

#include "common/command/run_refusal.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/string_utils.hpp"

#include "app/major_command.hpp"
#include "common/errors.hpp"
#include "common/io/terminal_text.hpp"

namespace vxdiag {

// ---- option declarations -----------------------------------------------------

std::string LeafOptions::key_of(const std::vector<std::string>& strings) {
    // The first spelling that starts with "--" names the key, with every '-' turned into '_'. For
    // example {"-n", "--non-interactive"} gives "non_interactive", and {"--store_dir"} gives
    // "store_dir".
    for (const auto& s : strings) {
        if (s.rfind("--", 0) == 0) {
            std::string k = s.substr(2);
            for (auto& ch : k)
                if (ch == '-') ch = '_';
            return k;
        }
    }
    // With no long spelling, the first spelling loses only its first character, so "-c" gives "c"
    // and "-P" gives "P". An empty list gives an empty key.
    return strings.empty() ? std::string() : strings.front().substr(1);
}

// A text option keeps the parser's default type, so a default passed as a number (as in --top 5)
// stays a number until the user writes the option. A true `secret` marks values such as passwords
// and keys.
void LeafOptions::text(std::vector<std::string> strings, Value def, std::string help, std::string dest, bool secret) {
    std::string key = dest.empty() ? key_of(strings) : dest;
    p_.add_option({.strings = std::move(strings), .dest = key, .default_value = std::move(def),
                   .help = std::move(help), .secret = secret});
}

// Unlike text options, this declares the Integer type, so a value given on the command line is
// read as a number.
void LeafOptions::integer(std::vector<std::string> strings, long long def, std::string help, std::string dest) {
    std::string key = dest.empty() ? key_of(strings) : dest;
    p_.add_option({.strings = std::move(strings), .dest = key, .type = OptionSpec::Type::Integer,
                   .default_value = def, .help = std::move(help)});
}

// An Append option collects each occurrence into a list. No default is passed here, so the default
// is whatever the parser uses when none is set.
void LeafOptions::append(std::vector<std::string> strings, std::string help, std::string dest) {
    std::string key = dest.empty() ? key_of(strings) : dest;
    p_.add_option({.strings = std::move(strings), .dest = key, .action = OptionSpec::Action::Append,
                   .help = std::move(help)});
}

// A StoreTrue option takes no value. `def` is what the destination holds when the flag is absent.
// The agent flags pass false explicitly.
void LeafOptions::flag(std::vector<std::string> strings, std::string help, std::string dest, Value def) {
    std::string key = dest.empty() ? key_of(strings) : dest;
    p_.add_option({.strings = std::move(strings), .dest = key, .action = OptionSpec::Action::StoreTrue,
                   .default_value = std::move(def), .help = std::move(help)});
}

void LeafOptions::from() {
    // A nullptr default leaves the key null when --from is not given, which lets a handler tell
    // "absent" from an empty string.
    text({"--from"}, nullptr, "specify the start of the time range. format: 'yyyy-mm-dd hh:mm:ss'");
}
void LeafOptions::to() { text({"--to"}, nullptr, "specify the end of the time range. format: 'yyyy-mm-dd hh:mm:ss'"); }
void LeafOptions::since() {
    // The default "30m" means a time range is always present through --since, even when neither
    // --from nor --to is given.
    text({"--since"}, "30m",
         "Specify time range that from 'n' [d]ays, 'n' [h]ours or 'n' [m]inutes. before to now. format: <n> "
         "<m|h|d>. example: 1h.");
}
void LeafOptions::grep() { append({"--grep"}, "specify keywords constrain"); }
void LeafOptions::store_dir() { text({"--store_dir"}, "./", "the dir to store gather result, current dir by default."); }
void LeafOptions::temp_dir() { text({"--temp_dir"}, "/tmp", "the dir for temporarily storing files on nodes"); }
void LeafOptions::recent_count() {
    // The default 0 turns the limit off. Only a value above 0 switches the gather to the newest N
    // files.
    integer({"--recent_count"}, 0,
            "gather only the most recent N log files. default: 0 (disabled). when > 0, only the most recent N files "
            "will be gathered, and from/to/since parameters will be ignored");
}
void LeafOptions::redact() { text({"--redact"}, "", "desensitization options"); }
// The default path is built from user_home_dir() each time the option is declared, not once at
// start-up.
void LeafOptions::c() { text({"-c"}, user_home_dir() + "/.vxdiag/config.yml", "vxdiag custom config"); }
void LeafOptions::config() { append({"--config"}, "config options Format: --config key=value"); }
void LeafOptions::env(std::string help) { append({"--env"}, std::move(help)); }

// ---- the table ---------------------------------------------------------------

namespace {

// Shared by gather plan_monitor and gather scene run. Other commands pass their own --env help
// text.
constexpr const char* DB_ENV_HELP =
    "env options Format: --env key=value. Multiple --env options can be specified. For database connection, use: "
    "--env host=127.0.0.1 --env port=2881 --env user=test@test --env password=****** --env database=test";
constexpr const char* FILES_HELP = "specify files";
constexpr const char* LOG_SCOPE_HELP = "log type constrains, choices=[vxserver, election, rootservice, all]";
constexpr const char* LEVEL_HELP = "The alarm level, optional parameters [critical, warn, notice, ok]";
constexpr const char* OUTPUT_HELP = "The format of the output results, choices=[json, html]";

// The -c file option and the repeatable --config option appear together in most declare functions,
// so they are bundled here.
void c_config(LeafOptions& o) {
    o.c();
    o.config();
}

void store_c_config(LeafOptions& o) {
    o.store_dir();
    c_config(o);
}

// Declares --from and --to with null defaults and --since with "30m", in that order.
void time_range(LeafOptions& o) {
    o.from();
    o.to();
    o.since();
}

void gather_all(LeafOptions& o) {
    time_range(o);
    o.grep();
    o.store_dir();
    o.temp_dir();
    c_config(o);
}

void gather_log(LeafOptions& o) {
    time_range(o);
    // The --scope value is free text defaulting to "all". The choices are listed only in the help,
    // not checked here.
    o.text({"--scope"}, "all", LOG_SCOPE_HELP);
    o.grep();
    o.store_dir();
    o.temp_dir();
    o.recent_count();
    c_config(o);
    o.redact();
}

void gather_perf(LeafOptions& o) {
    o.store_dir();
    o.text({"--scope"}, "all", "perf type constrains, choices=[sample, flame, pstack, all]");
    // The help asks for at least 1000000, but nothing here enforces that lower bound.
    o.integer({"--count"}, 100000000, "perf event period to sample >= 1000000");
    c_config(o);
}

void gather_admin_log(LeafOptions& o) {
    time_range(o);
    store_c_config(o);
}

void gather_plan_monitor(LeafOptions& o) {
    // --trace_id has no default, so an absent id leaves the key null.
    o.text({"--trace_id"}, nullptr, "sql trace id");
    o.store_dir();
    o.env(DB_ENV_HELP);
    o.text({"--skip"}, nullptr, "choices=[dbms_xplan]");
    c_config(o);
}

void gather_awr(LeafOptions& o) {
    o.text({"--cluster_name"}, nullptr, "cluster_name from zmc");
    o.text({"--cluster_id"}, nullptr, "cluster_id from zmc");
    time_range(o);
    store_c_config(o);
}

void gather_vxproxy_log(LeafOptions& o) {
    time_range(o);
    o.text({"--scope"}, "all",
           "log type constrains, choices=[vxproxy, vxproxy_limit, vxproxy_stat, vxproxy_digest, vxproxy_slow, "
           "vxproxy_diagnosis, all]");
    o.grep();
    o.store_dir();
    o.recent_count();
    c_config(o);
}

void gather_wqm_log(LeafOptions& o) {
    time_range(o);
    o.text({"--scope"}, "all",
           "log type constrains, choices=[console, nginx, supervisord, kavel, tovik, scheduler, web, alarm, api, gc, "
           "cm, supervisor, cdc, libvxcdc, store, all]");
    o.grep();
    o.store_dir();
    o.temp_dir();
    o.recent_count();
    o.text({"--wqm_component_id"}, nullptr, "WQM component id for CDC logs, format: x.x.x.x-123");
    c_config(o);
}

void gather_scene_run(LeafOptions& o) {
    o.text({"--scene"}, nullptr, "Specify the scene to be gather");
    time_range(o);
    o.env(DB_ENV_HELP);
    o.store_dir();
    o.temp_dir();
    o.text({"--skip_type"}, nullptr, "The types of gather to be skipped, choices=[ssh, sql]");
    c_config(o);
    o.redact();
}

void gather_ash(LeafOptions& o) {
    o.text({"--trace_id"}, nullptr,
           "The TRACE.ID of the SQL to be sampled, if left blank or filled with NULL, indicates that TRACE.ID is not "
           "restricted.");
    o.text({"--sql_id"}, nullptr,
           "The SQL.ID, if left blank or filled with NULL, indicates that SQL.ID is not restricted.");
    o.text({"--wait_class"}, nullptr, "Event types to be sampled.");
    // The opening parenthesis is the full-width U+FF08, as the help has always shown it.
    o.text({"--report_type"}, "TEXT",
           "Report type, currently only supports text and html \xEF\xBC\x88need 4.2.4.0 or higer) type.");
    o.from();
    o.to();
    o.store_dir();
    o.text({"--svr_ip"}, nullptr, "The IP address of the vxserver to be sampled. (need 4.3.5.0 or higher)");
    o.text({"--svr_port"}, nullptr, "The port of the vxserver to be sampled. (need 4.3.5.0 or higher)");
    o.text({"--tenant_id"}, nullptr, "The tenant ID to be sampled. (need 4.3.5.0 or higher)");
    c_config(o);
}

// The password defaults to "" rather than null, so an absent password reaches the handler as an
// empty string. It is marked secret.
void db_user_password(LeafOptions& o) {
    o.text({"--user"}, nullptr, "The username to use for the database connection.");
    o.text({"--password"}, "",
           "The password for the database user. If not specified, an attempt will be made to connect without a "
           "password.",
           {}, true);
}

void gather_tabledump(LeafOptions& o) {
    o.text({"--database"}, nullptr, "Specifies the name of the database to connect to.");
    o.text({"--table"}, nullptr, "Specifies the name of the table in the database to operate on.");
    db_user_password(o);
    // This uses its own --store_dir declaration instead of o.store_dir(), which gives it a
    // different default directory.
    o.text({"--store_dir"}, "./vxdiag_gather_report", "the dir to store gather result, current dir by default.");
    c_config(o);
}

void gather_dbms_xplan(LeafOptions& o) {
    o.text({"--trace_id"}, nullptr, "sql trace id");
    o.text({"--scope"}, "all", "choices=[opt_trace, display_cursor, all]");
    db_user_password(o);
    o.store_dir();
    o.env("env options Format: --env key=value. Multiple --env options can be specified.");
    c_config(o);
}

void gather_core(LeafOptions& o) {
    o.from();
    o.to();
    // This is declared directly rather than through o.since(). The default "30m" is the same, and
    // only the help wording differs.
    o.text({"--since"}, "30m",
           "Specify time range that from 'n' [d]ays, 'n' [h]ours or 'n' [m]inutes before to now. format: "
           "<n><m|h|d>. example: 1h.");
    // No default is passed, so the flag's default is the one the flag helper's signature supplies.
    o.flag({"--yes"}, "download the core files found without asking (silent mode asks nothing and downloads only "
                      "with this option)");
    store_c_config(o);
}

void display_scene_run(LeafOptions& o) {
    o.text({"--scene"}, nullptr, "Specify the scene to be display");
    time_range(o);
    o.env("env options Format: --env key=value");
    c_config(o);
}

void analyze_log(LeafOptions& o) {
    o.from();
    o.to();
    o.text({"--scope"}, "all", LOG_SCOPE_HELP);
    o.grep();
    o.text({"--log_level"}, nullptr,
           "Vexora logs greater than or equal to this level will be analyze, choices=[DEBUG, TRACE, INFO, WDIAG, WARN, "
           "EDIAG, ERROR]");
    o.append({"--files"}, FILES_HELP);
    o.store_dir();
    o.since();
    o.temp_dir();
    o.text({"--tenant_id"}, nullptr,
           "filter errors by specific tenant_id. By default, statistics are shown for all tenants.");
    c_config(o);
}

void analyze_flt_trace(LeafOptions& o) {
    o.text({"--flt_trace_id"}, nullptr, "flt trace id, . format: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
    o.append({"--files"}, FILES_HELP);
    // A number when absent, the text written when given; the handler converts both.
    o.text({"--top"}, 5, "top leaf span");
    // Like --top, this is a text option with a numeric default. A value typed by the user arrives
    // as text.
    o.text({"--recursion"}, 8, "Maximum number of recursion");
    o.text({"--output"}, 60, "Print the result to the maximum output line on the screen");
    o.store_dir();
    o.temp_dir();
    c_config(o);
}

void analyze_parameter(LeafOptions& o) {
    o.text({"--file"}, nullptr, "specify initialization parameter file");
    store_c_config(o);
}

void analyze_variable(LeafOptions& o) {
    o.text({"--file"}, nullptr, "specify initialization variable file");
    store_c_config(o);
}

// -c and --config are declared separately here, with other options in between, instead of through
// c_config.
void analyze_queue(LeafOptions& o) {
    o.from();
    o.to();
    o.store_dir();
    o.c();
    o.since();
    o.text({"--tenant"}, nullptr, "Specify tenantname ");
    // --queue is the only integer option in this command, with a default of 50.
    o.integer({"--queue"}, 50, "quene size ");
    o.config();
}

void analyze_index_space(LeafOptions& o) {
    o.text({"--tenant_name"}, nullptr, "tenant name");
    o.text({"--database"}, nullptr, "database name");
    o.text({"--table_name"}, nullptr, "table name");
    o.text({"--index_name"}, nullptr, "specify the index name if an index already exists in the table");
    o.text({"--column_names"}, nullptr,
           "specify the column names of index that have not been created yet;eg:--column_names=c1,c2,c3");
    c_config(o);
}

void analyze_memory(LeafOptions& o) {
    o.from();
    o.to();
    o.append({"--files"}, FILES_HELP);
    o.store_dir();
    o.since();
    o.temp_dir();
    c_config(o);
    // --version is declared here as an ordinary text option of this leaf.
    o.text({"--version"}, nullptr,
           "specify the Vexora version of the log file to be analyzed.This option is only used for offline analysis.");
}

void analyze_sql(LeafOptions& o) {
    o.text({"--tenant_name"}, nullptr, "tenant name");
    o.text({"--host"}, nullptr,
           "with --user: endpoint host for sql_audit (default: vxcluster db_host; sys/meta still use config)");
    o.text({"--port"}, nullptr, "with --user: endpoint port for sql_audit (default: vxcluster db_port)");
    // --password is marked secret and defaults to "", so an absent password is an empty string
    // rather than null.
    o.text({"--password"}, "", "tenant connection user password", {}, true);
    o.text({"--user"}, nullptr,
           "business tenant user: user@tenant, user@tenant#cluster, or cluster:tenant:user (required format when set)");
    time_range(o);
    o.text({"--level"}, "notice", LEVEL_HELP);
    o.text({"--output"}, "html", OUTPUT_HELP);
    // --limit and --elapsed_time are text options with numeric defaults. The handler receives a
    // number when the option is absent and text when it is given.
    o.text({"--limit"}, 2000, "The limit on the number of data rows returned by sql_audit for the tenant.");
    o.text({"--store_dir"}, ".",
           "parent directory for this run; each execution creates vxdiag_analyze_sql_* under it (default: current "
           "directory).");
    o.text({"--elapsed_time"}, 100000,
           "The minimum threshold for filtering execution time, measured in microseconds.");
    c_config(o);
}

void analyze_sql_review(LeafOptions& o) {
    o.text({"--host"}, nullptr, "with --user: MySQL endpoint host (default: vxcluster db_host)");
    o.text({"--port"}, nullptr, "with --user: MySQL endpoint port (default: vxcluster db_port)");
    o.text({"--password"}, "", "tenant connection user password", {}, true);
    o.text({"--user"}, nullptr,
           "when set: user@tenant, user@tenant#cluster, or cluster:tenant:user (same rules as analyze sql)");
    o.text({"--tenant_name"}, nullptr, "tenant name (optional; for future use with DB-backed review)");
    o.append({"--files"}, FILES_HELP);
    o.text({"--level"}, "notice", LEVEL_HELP);
    o.text({"--output"}, "html", OUTPUT_HELP);
    o.text({"--store_dir"}, ".",
           "parent directory for this run; each execution creates vxdiag_sql_review_* under it (default: current "
           "directory).");
    c_config(o);
}

void check_run(LeafOptions& o) {
    o.text({"--cases"}, nullptr, "check vxserver's cases on package_file");
    o.text({"--vxproxy_cases"}, nullptr, "check vxproxy's cases on package_file");
    o.text({"--vxserver_tasks"}, nullptr, "select vxserver_tasks. when select 'vxserver_tasks', ignore 'cases'");
    o.text({"--vxproxy_tasks"}, nullptr,
           "select vxproxy_tasks. when select 'vxproxy_tasks', ignore 'vxproxy_cases'");
    o.text({"--store_dir"}, "./check_report/", "the dir to store check result, current dir by default.");
    // --report_type is free text defaulting to "table". The listed formats are not checked here.
    o.text({"--report_type"}, "table",
           "The type of the check report, support \"table\", \"json\", \"xml\", \"yaml\". \"html\", default table");
    c_config(o);
    o.env("env of scene");
}

void check_list(LeafOptions& o) {
    c_config(o);
    o.flag({"--all"}, "show all task amd all cases details including task info");
}

// --scene has no default despite the help calling it required. Nothing in this declaration
// enforces it.
void rca_run(LeafOptions& o) {
    o.text({"--scene"}, nullptr, "rca scene name. The argument is required.");
    o.text({"--store_dir"}, "./vxdiag_rca/", "the dir to store rca result, current dir by default.");
    // Each item is merged at once, in command-line order; a bad one ends the run
    // before anything else happens.
    o.callback({.strings = {"--env"},
                .dest = "env",
                .action = OptionSpec::Action::Callback,
                .takes_value = true,
                .default_value = Value::object(),
                .help = "env of scene",
                .metavar = "ENV",
                .callback = [stdio = o.stdio()](const std::string&, const std::optional<std::string>& value,
                                                AllowUndefinedOptionParser& parser) {
                    // The merge needs an object to write into, so whatever the "env" slot holds at
                    // this point is replaced by an empty object unless it already is one.
                    Value& env = parser.values()["env"];
                    if (!env.is_object()) env = Value::object();
                    try {
                        // An --env with no value is merged as "". That text is not JSON and has no
                        // '=', so it is rejected through env_illegal.
                        merge_env_item(env, value.value_or(""), stdio);
                    } catch (const VXDIAGInvalidArgs& e) {
                        // stdout is flushed before the message goes to stderr, so output already
                        // printed appears ahead of the error.
                        std::string text = terminal_text(e.message().value_or(e.what())) + "\n";
                        fflush(stdout);
                        fwrite(text.data(), 1, text.size(), stderr);
                        // RunRefusal with status 1 stops the run during parsing, carrying the same
                        // message that was just printed.
                        throw RunRefusal(1, e.message().value_or(e.what()));
                    }
                }});
    o.text({"--report_type"}, "table",
           "The type of the rca report, support \"table\", \"json\", \"xml\", \"yaml\", \"html\". default table");
    c_config(o);
}

// `-h` names the database host here; help keeps only --help.
void config_leaf(LeafOptions& o) {
    o.text({"-h"}, nullptr, "database host");
    // -u defaults to "root@sys", and -p defaults to "" and is marked secret.
    o.text({"-u"}, "root@sys", "sys_user");
    o.text({"-p"}, "", "password", {}, true);
    o.text({"-P"}, nullptr, "port");
}

void update_leaf(LeafOptions& o) {
    o.text({"--file"}, nullptr,
           "vxdiag update cheat file path. Please note that you need to ensure the reliability of the files on your "
           "own.");
    o.flag({"--force"}, "You can force online upgrades by adding --force in the command");
}

void agent_leaf(LeafOptions& o) {
    c_config(o);
    // The short and long spellings share the explicit destination "non_interactive_message"
    // instead of the key_of result.
    o.text({"-n", "--non-interactive"}, nullptr, "Run a single task non-interactively and exit",
           "non_interactive_message");
    o.flag({"-q", "--quiet"}, "Clean output for piping (stdout = agent response only). Requires -n.", "quiet", false);
    o.flag({"--no-stream"}, "Buffer full response, write to stdout at once. Requires -n.", "no_stream", false);
    // The thread identifier is optional: it is the next word unless that word
    // is missing or is an option.
    o.callback({.strings = {"-r", "--resume"},
                .dest = "resume_thread",
                .action = OptionSpec::Action::Callback,
                .takes_value = false,
                .help = "Resume thread: -r for most recent, -r <ID> for specific thread",
                .callback = [](const std::string&, const std::optional<std::string>&,
                               AllowUndefinedOptionParser& parser) {
                    // remaining() holds the words not yet parsed. Taking the front one here
                    // consumes the thread id so the parser does not treat it as a positional
                    // argument.
                    auto& rest = parser.remaining();
                    // A next word that does not start with "-" is the id. For example "-r abc"
                    // stores "abc", while "-r -q" or a trailing "-r" stores the sentinel
                    // "__MOST_RECENT__" and leaves "-q" for the parser.
                    if (!rest.empty() && rest.front().rfind("-", 0) != 0) {
                        parser.values()["resume_thread"] = rest.front();
                        rest.pop_front();
                    } else {
                        parser.values()["resume_thread"] = "__MOST_RECENT__";
                    }
                }});
}

// The %s is filled in by the usage formatting. The agent row passes this as its usage, which
// replaces the inherited template.
constexpr const char* AGENT_USAGE =
    "%s [options]\n"
    "\n"
    "  Interactive mode:     vxdiag agent\n"
    "  Non-interactive:      vxdiag agent -n \"\xE5\xB8\xAE\xE6\x88\x91\xE5\xB7\xA1\xE6\xA3\x80\xE4\xB8\x80\xE4\xB8\x8B"
    "\xE9\x9B\x86\xE7\xBE\xA4\"\n"
    "  Quiet (pipe):         vxdiag agent -n \"\xE6\xA3\x80\xE6\x9F\xA5\xE9\x9B\x86\xE7\xBE\xA4\xE7\x8A\xB6\xE6\x80\x81\" -q\n"
    "  Resume (recent):      vxdiag agent -r\n"
    "  Resume (by ID):       vxdiag agent -r 20260313_142055";

void crypto_config(LeafOptions& o) {
    // --key is marked secret, while the two file paths are plain text options.
    o.text({"--key"}, nullptr, "the key to encrypt or decrypt", {}, true);
    o.text({"--file"}, nullptr, "the file path to encrypt or decrypt");
    o.text({"--encrypted_file"}, nullptr, "the file path to encrypt");
}

void tool_io_performance(LeafOptions& o) {
    o.text({"--disk"}, nullptr, "disk device name (e.g., sda, sdb) or 'clog' or 'data' to auto-detect");
    o.text({"--date"}, nullptr, "date for historical data collection (format: YYYYMMDD, e.g., 20250808)");
    c_config(o);
}

void tool_config_check(LeafOptions& o) {
    o.c();
    // This declares --config with its own help text instead of o.config(), so it keeps the same
    // destination key.
    o.append({"--config"}, "config options to check. Format: --config key=value");
}

void tool_sql_syntax(LeafOptions& o) {
    o.text({"--sql"}, nullptr, "SQL statement to validate (single statement only)");
    o.env("Connection override: --env key=value (host, port, user, password/pwd, database/db)");
    c_config(o);
}

}  // namespace

// The static local is built once, on the first call. Row order matters: register_command_table
// resolves parents while it walks the rows, so every group row must come before its children.
const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = {
        {"", "gather", "VxdiagGatherCommand", "Gather Vexora diagnostic info", nullptr, "", nullptr},
        {"gather", "all", "VxdiagGatherAllCommand", "Gather Vexora diagnostic info", "gather_function", "gather_all", gather_all},
        {"gather", "log", "VxdiagGatherLogCommand", "Gather Vexora logs from Vexora machines", "gather_function", "gather_log", gather_log},
        {"gather", "sysstat", "VxdiagGatherSysStatCommand", "Gather Host information", "gather_function", "gather_sysstat", store_c_config},
        {"gather", "stack", "VxdiagGatherStackCommand", "Gather stack", "gather_function", "gather_vxstack", store_c_config},
        {"gather", "perf", "VxdiagGatherPerfCommand", "Gather perf", "gather_function", "gather_perf", gather_perf},
        {"gather", "slog", "VxdiagGatherSlogCommand", "Gather slog", "gather_function", "gather_slog", gather_admin_log},
        {"gather", "clog", "VxdiagGatherClogCommand", "Gather clog", "gather_function", "gather_clog", gather_admin_log},
        {"gather", "plan_monitor", "VxdiagGatherPlanMonitorCommand", "Gather ParalleSQL information", "gather_function", "gather_plan_monitor", gather_plan_monitor},
        {"gather", "awr", "VxdiagGatherAwrCommand", "Gather ParalleSQL information", "gather_function", "gather_awr", gather_awr},
        {"gather", "vxproxy_log", "VxdiagGatherVxproxyLogCommand", "Gather vxproxy log from vxproxy machines", "gather_vxproxy_log", "", gather_vxproxy_log},
        {"gather", "wqm_log", "VxdiagGatherWqmLogCommand", "Gather WQM log from WQM machines", "gather_wqm_log", "", gather_wqm_log},
        {"gather", "scene", "VxdiagGatherSceneCommand", "Gather scene diagnostic info", nullptr, "", nullptr},
        {"gather", "ash", "VxdiagGatherAshReportCommand", "Gather ash report", "gather_function", "gather_ash_report", gather_ash},
        {"gather", "tabledump", "VxdiagGatherTableDumpHandler", "gather tabledump", "gather_function", "gather_tabledump", gather_tabledump},
        {"gather", "parameter", "VxdiagGatherParameterCommand", "Gather Vexora parameters from Vexora database", "gather_function", "gather_parameters", store_c_config},
        {"gather", "variable", "VxdiagGatherVariableCommand", "Gather Vexora variables from Vexora database", "gather_function", "gather_variables", store_c_config},
        {"gather", "dbms_xplan", "VxdiagGatherDBMSXPLANHandler", "gather dbms_xplan", "gather_function", "gather_dbms_xplan", gather_dbms_xplan},
        {"gather", "core", "VxdiagGatherCoreCommand", "Gather core diagnostic information", "gather_function", "gather_core", gather_core},
        {"gather scene", "list", "VxdiagGatherSceneListCommand", "gather scene list", "gather_scenes_list", "", nullptr},
        {"gather scene", "run", "VxdiagGatherSceneRunCommand", "gather scene run", "gather_function", "gather_scenes_run", gather_scene_run},

        {"", "analyze", "VxdiagAnalyzeCommand", "Analyze Vexora diagnostic info", nullptr, "", nullptr},
        {"analyze", "log", "VxdiagAnalyzeLogCommand", "Analyze Vexora log from online vxserver machines or offline Vexora log files", "analyze_fuction", "analyze_log", analyze_log, "analyze_log_offline"},
        {"analyze", "flt_trace", "VxdiagAnalyzeFltTraceCommand", "Analyze Vexora trace.log from online vxserver machines or offline Vexora trace.log files", "analyze_fuction", "analyze_flt_trace", analyze_flt_trace},
        {"analyze", "parameter", "VxdiagAnalyzeParameterCommand", "Analyze Vexora parameters info", nullptr, "", nullptr},
        {"analyze", "variable", "VxdiagAnalyzeVariableCommand", "Analyze Vexora variables info", nullptr, "", nullptr},
        {"analyze", "queue", "VxdiagAnalyzeQueueCommand", "Analyze vexora log from online vxserver machines to registration queue", "analyze_fuction", "analyze_queue", analyze_queue},
        {"analyze", "index_space", "VxdiagAnalyzeIndexSpaceCommand", "Analyze the space of existing or non-existent index and estimate it through the columns included in the index", "analyze_fuction", "analyze_index_space", analyze_index_space},
        {"analyze", "memory", "VxdiagAnalyzeMemoryCommand", "Analyze Vexora Memory info from online vxserver machines or offline Vexora log files", "analyze_fuction", "analyze_memory", analyze_memory, "analyze_memory_offline"},
        {"analyze", "sql", "VxdiagAnalyzeSQLCommand", "Analyze Vexora sql from sql_audit ", "analyze_fuction", "analyze_sql", analyze_sql},
        {"analyze", "sql_review", "VxdiagAnalyzeSQLReviewCommand", "Analyze Vexora sql from file", "analyze_fuction", "analyze_sql_review", analyze_sql_review},
        {"analyze parameter", "diff", "VxdiagAnalyzeParameterDiffCommand", "Analyze the parameter configurations between vxservers and identify the parameters with different values among the vxservers", "analyze_fuction", "analyze_parameter_diff", analyze_parameter},
        {"analyze parameter", "default", "VxdiagAnalyzeParameterDefaultCommand", "Analyze the parameter to identify parameters with non-default values", "analyze_fuction", "analyze_parameter_default", analyze_parameter},
        {"analyze variable", "diff", "VxdiagAnalyzeVariableDiffCommand", "Analyze and identify variables that have changed compared to the specified variable file", "analyze_fuction", "analyze_variable_diff", analyze_variable},

        {"", "display", "VxdiagDisplayCommand", "display vexora info", nullptr, "", nullptr},
        {"display", "scene", "VxdiagDisplaySceneCommand", "Display scene diagnostic info", nullptr, "", nullptr},
        {"display scene", "list", "VxdiagDisplaySceneListCommand", "display scene list", "display_scenes_list", "", nullptr},
        {"display scene", "run", "VxdiagDisplaySceneRunCommand", "display scene run", "display_function", "display_scenes_run", display_scene_run},

        {"", "check", "VxdiagCheckCommand", "Check Vexora cluster info", nullptr, "", nullptr},
        {"check", "run", "VxdiagCheckRunCommand", "check Vexora cluster", "check", "", check_run},
        {"check", "list", "VxdiagCheckListCommand", "check list", "check_list", "", check_list},

        {"", "rca", "VxdiagRCACommand", "root cause analysis", nullptr, "", nullptr},
        {"rca", "run", "VxdiagRCARunCommand", "root cause analysis", "rca_run", "", rca_run},
        {"rca", "list", "VxdiagRCAListCommand", "show list of rca list", "rca_list", "", nullptr},

        {"", "config", "VxdiagConfigCommand", "Quick build config", "config", "", config_leaf},
        {"", "update", "VxdiagUpdateCommand", "Update cheat files", "update", "", update_leaf},
        {"", "agent", "VxdiagAgentCommand", "vxdiag agent. Interactive diagnostic agent for vxdiag (BETA)", "agent", "", agent_leaf, nullptr, AGENT_USAGE},

        {"", "tool", "ToolCommand", "vxdiag tool", nullptr, "", nullptr},
        {"tool", "crypto_config", "VxdiagToolCryptoConfigCommand", "vxdiag tool crypto. Crypto the config.yaml of vxdiag file", "tool_crypto_config", "", crypto_config},
        {"tool", "io_performance", "VxdiagToolIoPerformanceCommand", "vxdiag tool io_performance. Check disk IO performance (await) using tsar", "tool_io_performance", "", tool_io_performance},
        {"tool", "config_check", "VxdiagToolConfigCheckCommand", "vxdiag tool config_check. Check if --config parameters are valid", "tool_config_check", "", tool_config_check},
        {"tool", "sql_syntax", "VxdiagToolSqlSyntaxCommand", "vxdiag tool sql_syntax. Validate SQL against a live Vexora instance using EXPLAIN (no execution of the original statement)", "tool_sql_syntax", "", tool_sql_syntax},
    };
    // The table is returned by reference. Rows live for the whole program, so a LeafCommand can
    // keep a reference to its entry.
    return table;
}

// ---- leaves --------------------------------------------------------------------

LeafCommand::LeafCommand(IOPtr stdio, const CommandEntry& entry)
    : VxdiagOriginCommand(std::move(stdio), entry.name, entry.summary), entry_(entry) {}

// The declared_ guard keeps a second init from adding every option to the parser again.
void LeafCommand::declare_options() {
    if (declared_) return;
    declared_ = true;
    if (entry_.declare) {
        // LeafOptions is a short-lived wrapper. The options it adds go into this command's
        // parser_, and the callbacks can keep its stdio.
        LeafOptions options(parser_, stdio_);
        entry_.declare(options);
    }
}

BaseCommand& LeafCommand::init(const std::vector<std::string>& cmd_words, const std::vector<std::string>& args) {
    // Only the leaf that runs declares its options: building the whole tree
    // stays cheap for a start-up that runs one command (or only --version).
    declare_options();
    // The options must be declared before the base init, since that is the step that parses args
    // against parser_.
    return VxdiagOriginCommand::init(cmd_words, args);
}

std::string LeafCommand::function_type() const {
    // The words decide, not the parsed option: "--files=x" keeps the online type.
    if (entry_.offline_function_type)
        for (const auto& w : preprocessed_args_)
            if (w == "--files") return entry_.offline_function_type;
    // For example, "analyze log --files a.log" yields "analyze_log_offline", while "analyze log
    // --files=a.log" or no --files yields "analyze_log".
    return entry_.function_type;
}

std::string LeafCommand::usage_template() const {
    // Only rows that supply a usage text, here the agent, replace the inherited template.
    return entry_.usage ? entry_.usage : VxdiagOriginCommand::usage_template();
}

CommandOutcome LeafCommand::do_leaf(VxdiagHome& home) {
    // For rca_run, opts_["env"] is forced to be a map, so the operation receives an object even
    // when no --env item was merged.
    if (std::string(entry_.operation) == "rca_run" && !opts_["env"].is_object()) opts_["env"] = Value::object();
    // The operation name, the chosen function type and the full parsed options go to
    // VxdiagHome::call, and its outcome is returned unchanged.
    return home.call(entry_.operation, function_type(), opts_);
}

namespace {

void env_illegal(const std::string& item, const std::string& reason) {
    // The item is passed through StringUtils::mask_argv and echoed before it is quoted. The call
    // always throws, so code after it in a caller runs only for legal items.
    throw VXDIAGInvalidArgs("Key or val (" + echoed(StringUtils::mask_argv({item}).front()) + ") is illegal: " + reason);
}

// Merges `add` into `into`: new keys are added, maps merge one level deeper,
// text overwrites; a map merged into text is illegal.
void merge_env_map(Value& into, const Value& add, const std::string& item) {
    // This recurses for every nested level. For example, {"a":{"b":"1"}} merged with
    // {"a":{"c":"2"}} gives {"a":{"b":"1","c":"2"}}, and merged with {"a":"2"} gives {"a":"2"}.
    // Merging {"a":{"b":"1"}} into {"a":"x"} is illegal.
    for (auto it = add.begin(); it != add.end(); ++it) {
        if (!into.contains(it.key())) {
            into[it.key()] = it.value();
        } else if (it.value().is_object()) {
            Value& cur = into[it.key()];
            if (!cur.is_object()) env_illegal(item, "Key '" + it.key() + "' already holds a value");
            merge_env_map(cur, it.value(), item);
        } else {
            into[it.key()] = it.value();
        }
    }
}

}  // namespace

void merge_env_item(Value& env, const std::string& item, const IOPtr& stdio) {
    // Only a JSON object can stand for the whole map; other JSON texts are items.
    Value parsed = Value::parse(item, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        // A JSON object replaces the whole env rather than merging into it. For example, "--env
        // a=1 --env '{\"b\":2}'" leaves only {"b":2}.
        env = std::move(parsed);
        return;
    }
    // The verbose note quotes the item through mask_argv, as the error messages do.
    stdio->verbose("env option " + StringUtils::mask_argv({item}).front() + " is not json.");
    auto eq = item.find('=');
    // The split is at the first '=', so the value may itself contain '='. For example, "k=a=b"
    // gives key "k" and value "a=b".
    if (eq == std::string::npos) env_illegal(item, "no '=' between key and val");
    std::string key = item.substr(0, eq);
    std::string val = item.substr(eq + 1);
    // An empty key is skipped without error, so "=x" and "=" are both ignored, and this check
    // comes before the empty-value check.
    if (key.empty()) return;
    // Rejecting a leading, trailing or doubled dot guarantees that every segment cut below is
    // non-empty.
    if (key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos)
        env_illegal(item, "Key starts or ends '.'");
    // An empty value is illegal. For example, "a=" throws, while "a=0" is accepted.
    if (val.empty()) env_illegal(item, "val is None");
    // a.b.c=1 -> {"a": {"b": {"c": "1"}}}
    Value nested = val;
    // The loop wraps from the last segment outward. For "a.b=1", the first pass gives seg "b" and
    // {"b":"1"}; then rfind from position 0 finds no dot, so seg "a" gives {"a":{"b":"1"}} and end
    // becomes npos. Values stay as text.
    for (size_t end = key.size(); end != std::string::npos;) {
        size_t dot = key.rfind('.', end - 1);
        std::string seg = key.substr(dot == std::string::npos ? 0 : dot + 1,
                                     dot == std::string::npos ? end : end - dot - 1);
        Value level = Value::object();
        level[seg] = std::move(nested);
        nested = std::move(level);
        end = dot;
    }
    // The nested map is merged into the existing env, so earlier items survive unless a key
    // collides.
    merge_env_map(env, nested, item);
}

// Each row is attached under the group its parent path names, with the root handling the empty
// path.
void register_command_table(MajorCommand& root, const IOPtr& stdio) {
    for (const CommandEntry& e : command_table()) {
        MajorCommand* parent = &root;
        std::string path = e.parent;
        size_t start = 0;
        // Each word of a path such as "gather scene" is looked up through find_group on the
        // previous group. A word with no matching group leaves parent null and ends the walk.
        while (parent && start < path.size()) {
            size_t sp = path.find(' ', start);
            parent = parent->find_group(path.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
            start = sp == std::string::npos ? path.size() : sp + 1;
        }
        if (!parent) continue;  // a group row must come before its children
        // A row with an operation becomes a LeafCommand that keeps its table entry, and a row
        // without one becomes a MajorCommand group that later rows can find.
        if (e.operation) parent->register_command(std::make_unique<LeafCommand>(stdio, e));
        else parent->register_command(std::make_unique<MajorCommand>(stdio, e.name, e.summary));
    }
}

}  // namespace vxdiag
