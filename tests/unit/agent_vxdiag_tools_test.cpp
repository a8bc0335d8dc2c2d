// The diagnostic command tools against a recording `vxdiag` script put first
// on PATH: the command lines they build (each value one word, never run), the
// labels, the time limit and cancellation, the cut, and the two cluster tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "common/value.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/tools/vxdiag_tools.hpp"

namespace agent_vxdiag_tools_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScopedEnv;
namespace fs = std::filesystem;

// Reads a whole file as raw bytes; a file that cannot be opened yields an empty string, which
// argv() turns into an empty list.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A work directory, and a `vxdiag` on PATH that records its arguments
// (NUL-separated) and its process id, prints REC_OUT, sleeps REC_SLEEP
// seconds (with a second sleeper in the background) and exits REC_STATUS.
class Recorder {
public:
    // mkdtemp creates a directory with a unique name and fills in the XXXXXX in tmpl, which root
    // then copies.
    Recorder() {
        char tmpl[] = "/tmp/vxdiag_agent_tools_XXXXXX";
        root = mkdtemp(tmpl);
        work = root + "/work";
        bin = root + "/bin";
        fs::create_directories(work);
        fs::create_directories(bin);
        record = root + "/argv";
        std::string script = bin + "/vxdiag";
        // The script writes each file under a .tmp name and then renames it, so a reader never
        // sees a half-written pid or argument list. The argument record is renamed last, after
        // both pid files exist. The background sleep gives the child a second process, used to
        // check that a timeout or cancel ends both.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\0' \"$@\" > \"$REC_FILE.tmp\"\n"
                                 "echo $$ > \"$REC_FILE.pid.tmp\" && mv \"$REC_FILE.pid.tmp\" \"$REC_FILE.pid\"\n"
                                 "if [ -n \"$REC_SLEEP\" ]; then sleep \"$REC_SLEEP\" &\n"
                                 "  echo $! > \"$REC_FILE.bg.tmp\" && mv \"$REC_FILE.bg.tmp\" \"$REC_FILE.bg\"; fi\n"
                                 "mv \"$REC_FILE.tmp\" \"$REC_FILE\"\n"
                                 "printf '%s' \"$REC_OUT\"\n"
                                 "[ -n \"$REC_ERR\" ] && printf '%s' \"$REC_ERR\" >&2\n"
                                 "[ -n \"$REC_SLEEP\" ] && sleep \"$REC_SLEEP\"\n"
                                 "exit \"${REC_STATUS:-0}\"\n";
        // owner_all includes the execute bit, which PATH lookup needs.
        fs::permissions(script, fs::perms::owner_all);
        // The script directory goes first so this vxdiag is found before any installed one; when
        // PATH is unset, a minimal fallback keeps sh, printf and sleep reachable.
        path_.emplace("PATH", bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
        // VXDIAG_HOME points at the work directory, where the tools look for cluster files (see
        // the not-found paths in LabelsAndConfigurationChoice).
        home_.emplace("VXDIAG_HOME", work);
        // REC_FILE tells the script where to leave its records. The REC_* controls that follow are
        // cleared so values left by the outer environment cannot change what the script does.
        file_.emplace("REC_FILE", record);
        ::unsetenv("REC_OUT");
        ::unsetenv("REC_ERR");
        ::unsetenv("REC_SLEEP");
        ::unsetenv("REC_STATUS");
    }
    ~Recorder() {
        std::error_code ec;
        // The error_code overload keeps a cleanup failure from throwing out of the destructor.
        fs::remove_all(root, ec);
    }
    // The arguments of the last run (after the program name).
    std::vector<std::string> argv() const {
        std::vector<std::string> out;
        std::string data = slurp(record);
        size_t start = 0;
        // Every argument, even an empty one, ends in a NUL, so splitting on NUL recovers the list
        // exactly. A missing record gives an empty list.
        for (size_t i = 0; i < data.size(); ++i)
            if (data[i] == '\0') {
                out.push_back(data.substr(start, i - start));
                start = i + 1;
            }
        return out;
    }
    void forget() const {
        std::error_code ec;
        // Removing the record before a call means a call that never starts the child leaves argv()
        // empty instead of showing the previous run.
        fs::remove(record, ec);
    }
    std::string root, work, bin, record;

private:
    std::optional<ScopedEnv> path_, home_, file_;
};

// Copies a brace list of literals into strings, for comparing with vectors of std::string.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Builds the argument list a tool is expected to pass: the subcommand words and any -c path, then
// the silent-logger pair, then the options.
std::vector<std::string> silent_tail(std::vector<std::string> head, const std::vector<std::string>& options) {
    head.push_back("--inner_config");
    head.push_back("vxdiag.logger.silent=True");
    head.insert(head.end(), options.begin(), options.end());
    return head;
}

ToolPtr find(const std::vector<ToolPtr>& tools, const std::string& name) {
    for (const auto& t : tools)
        if (t->name == name) return t;
    // nullptr when no tool has that name.
    return nullptr;
}

// Runs a tool as the agent would. The arguments are checked against the tool's schema, with
// defaults filled into completed. A schema problem comes back as "args: ..." and nothing runs.
// Otherwise the tool runs with a minimal runtime and state, and its result is read back as message
// text under call id "c1".
std::string call(const ToolPtr& tool, const Value& args) {
    Value completed;
    auto problem = check_tool_args(tool->parameters, args, &completed);
    if (problem) return "args: " + *problem;
    Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    ToolContext ctx(rt, st, "c1", tool->name);
    return tool->func(completed, ctx).to_result("c1", tool->name).message->text();
}

TEST(AgentVxdiagTools, NineteenToolsInOrderWithSchemas) {
    // The config getter returns an empty path; only names and schemas are inspected here.
    auto tools = create_vxdiag_tools([] { return std::string(); }, nullptr);
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t->name);
    // The order is part of what is tested: the tools must appear in exactly this sequence.
    EXPECT_EQ(names, words({"gather_log", "gather_vxproxy_log", "gather_wqm_log", "gather_sysstat", "gather_perf",
                            "gather_ash", "gather_awr", "gather_plan_monitor", "gather_scene_run", "gather_scene_list",
                            "analyze_log", "check_cluster", "check_list", "rca_run", "rca_list", "tool_io_performance",
                            "tool_sql_syntax", "list_vxdiag_clusters", "show_current_cluster"}));
    // The command table maps the short name "check" to the full command line "vxdiag check run".
    EXPECT_NE(std::find(VXDIAG_COMMANDS().begin(), VXDIAG_COMMANDS().end(),
                        std::pair<std::string, std::string>{"check", "vxdiag check run"}),
              VXDIAG_COMMANDS().end());

    const Value& p = find(tools, "gather_log")->parameters;
    EXPECT_EQ(p["properties"]["scope"]["default"], "all");
    EXPECT_TRUE(p["properties"].contains("cluster_config_path"));
    // grep accepts a single string or a list of strings but refuses a number.
    EXPECT_FALSE(check_tool_args(p, Value{{"grep", "x"}}).has_value());
    EXPECT_FALSE(check_tool_args(p, Value{{"grep", {"x", "y"}}}).has_value());
    EXPECT_TRUE(check_tool_args(p, Value{{"grep", 3}}).has_value());
    EXPECT_EQ(find(tools, "gather_scene_run")->parameters["properties"]["since"]["default"], "30m");
    EXPECT_EQ(find(tools, "gather_scene_run")->parameters["required"], Value::array({"scene"}));
    EXPECT_EQ(find(tools, "gather_ash")->parameters["properties"]["svr_port"]["type"], Value::array({"integer", "null"}));
    // Listing tools take no cluster_config_path, matching the calls below where they receive no
    // -c.
    for (const char* listing : {"gather_scene_list", "check_list", "rca_list", "list_vxdiag_clusters"})
        EXPECT_FALSE(find(tools, listing)->parameters["properties"].contains("cluster_config_path")) << listing;
    // Descriptions are checked by substring: the proxy-log tool's Chinese wording, and the
    // plan_monitor tool's mention of gather_log.
    EXPECT_NE(find(tools, "gather_vxproxy_log")->description.find("代理日志"), std::string::npos);
    EXPECT_NE(find(tools, "gather_plan_monitor")->description.find("gather_log"), std::string::npos);
}

// build_vxdiag_command renders a display string, quoting each value as a POSIX shell word.
TEST(AgentVxdiagTools, CommandLines) {
    EXPECT_EQ(build_vxdiag_command("gather_log", Value{{"grep", {"abc"}}}),
              "vxdiag gather log --inner_config vxdiag.logger.silent=True --grep abc");
    EXPECT_EQ(build_vxdiag_command("gather_log", Value{{"grep", {"a b", "c"}}}),
              "vxdiag gather log --inner_config vxdiag.logger.silent=True --grep 'a b' --grep c");
    // A value with a quote is wrapped in single quotes, with each inner quote written as '"'"'. An
    // empty string becomes ''. Null and false drop the option, true becomes a bare flag, and 0 is
    // kept as text.
    EXPECT_EQ(build_vxdiag_command("gather_log", Value{{"x", "it's"}, {"e", ""}, {"n", nullptr}, {"t", true},
                                                       {"f", false}, {"i", 0}}),
              "vxdiag gather log --inner_config vxdiag.logger.silent=True --x 'it'\"'\"'s' --e '' --t --i 0");
    // The fourth argument lists the options let through; store_dir is not listed, so it is left
    // out.
    EXPECT_EQ(build_vxdiag_command("tool_sql_syntax", Value{{"sql", "select 1"}, {"store_dir", "/x"}}, std::nullopt,
                                   {"sql", "env"}),
              "vxdiag tool sql_syntax --inner_config vxdiag.logger.silent=True --sql 'select 1'");
    // The config path gets -c only when it exists. A missing file is dropped while /tmp, a
    // directory, is accepted, so existence rather than file type decides.
    EXPECT_EQ(build_vxdiag_command("check_list", Value::object(), "/no/such/file.yml"),
              "vxdiag check list --inner_config vxdiag.logger.silent=True");
    EXPECT_EQ(build_vxdiag_command("check_list", Value::object(), "/tmp"),
              "vxdiag check list -c /tmp --inner_config vxdiag.logger.silent=True");
    // An unknown name throws from the builder. Below, execute_vxdiag_command reports the same name
    // as a failed result with return code -1, and nothing runs.
    EXPECT_THROW(build_vxdiag_command("nope", Value::object()), std::invalid_argument);
    try {
        build_vxdiag_command("nope", Value::object());
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown vxdiag command: nope");
    }
    VxdiagCommandResult unknown = execute_vxdiag_command("nope", Value::object());
    EXPECT_FALSE(unknown.success);
    EXPECT_EQ(unknown.command, "nope");
    EXPECT_EQ(unknown.stderr_text, "Unknown command: nope");
    EXPECT_EQ(unknown.return_code, -1);
}

// Unlike the display string, real calls pass each value as its own argv word, which the recorder
// shows exactly.
TEST(AgentVxdiagTools, ToolCallsReachTheChildAsWords) {
    Recorder rec;
    std::string active = rec.work + "/config.yml";
    std::ofstream(active) << "vxcluster: {db_host: h, db_port: 1}\n";
    std::ofstream(rec.work + "/other.yaml") << "vxcluster: {db_host: h, db_port: 1}\n";
    auto tools = create_vxdiag_tools([&] { return active; }, nullptr);
    const std::vector<std::string> with_c{"-c", active};

    struct Case {
        const char* tool;
        Value args;
        std::vector<std::string> head;  // program words after "vxdiag", before silent mode
        std::vector<std::string> options;
    };
    // Schema defaults such as --scope all and --since 30m are added, and options follow the
    // schema's order, not the order of the arguments. "~/" is expanded from HOME while a relative
    // path is kept, and from_time and to_time become --from and --to. Lists repeat their option.
    // An empty scope and a zero svr_port are dropped, but a zero recent_count and an empty
    // trace_id are kept. A cluster name resolves to an existing .yaml file.
    std::vector<Case> cases = {
        {"gather_log", Value{{"grep", "abc"}}, {"gather", "log", "-c", active}, {"--scope", "all", "--grep", "abc"}},
        {"gather_log", Value{{"grep", {"a b", "c"}}, {"since", "1h"}, {"store_dir", "~/out"}},
         {"gather", "log", "-c", active},
         {"--since", "1h", "--scope", "all", "--grep", "a b", "--grep", "c", "--store_dir",
          std::string(std::getenv("HOME")) + "/out"}},
        {"gather_vxproxy_log", Value{{"recent_count", 0}, {"store_dir", "rel/dir"}, {"scope", ""}},
         {"gather", "vxproxy_log", "-c", active},
         {"--store_dir", "rel/dir", "--recent_count", "0"}},
        {"gather_wqm_log", Value{{"temp_dir", "/t"}, {"wqm_component_id", "1.2.3.4-5"}, {"recent_count", 3}},
         {"gather", "wqm_log", "-c", active},
         {"--scope", "all", "--temp_dir", "/t", "--recent_count", "3", "--wqm_component_id", "1.2.3.4-5"}},
        {"gather_ash", Value{{"svr_port", 0}, {"trace_id", "T1"}, {"from_time", "2025-01-01 00:00:00"}},
         {"gather", "ash", "-c", active},
         {"--report_type", "TEXT", "--from", "2025-01-01 00:00:00", "--trace_id", "T1"}},
        {"gather_ash", Value{{"report_type", "HTML"}, {"svr_port", 2882}}, {"gather", "ash", "-c", active},
         {"--report_type", "HTML", "--svr_port", "2882"}},
        {"gather_scene_run",
         Value{{"scene", "vxserver.base"}, {"from_time", "2025-01-01 00:00:00"}, {"to_time", "2025-01-01 01:00:00"}},
         {"gather", "scene", "run", "-c", active},
         {"--scene", "vxserver.base", "--from", "2025-01-01 00:00:00", "--to", "2025-01-01 01:00:00"}},
        {"gather_scene_run", Value{{"scene", "a;b"}, {"from_time", "2025-01-01 00:00:00"}, {"env", {"k=v", "x=y"}}},
         {"gather", "scene", "run", "-c", active},
         {"--scene", "a;b", "--from", "2025-01-01 00:00:00", "--since", "30m", "--env", "k=v", "--env", "x=y"}},
        {"gather_plan_monitor", Value{{"trace_id", ""}}, {"gather", "plan_monitor", "-c", active}, {"--trace_id", ""}},
        {"analyze_log", Value{{"files", {"/l/a.log", "/l/b.log"}}, {"log_level", "WARN"}},
         {"analyze", "log", "-c", active},
         {"--files", "/l/a.log", "--files", "/l/b.log", "--log_level", "WARN"}},
        {"check_cluster", Value{{"vxserver_tasks", "a;b"}}, {"check", "run", "-c", active}, {"--vxserver_tasks", "a;b"}},
        {"rca_run", Value{{"scene", "disconnection"}, {"cluster_config_path", "other"}},
         {"rca", "run", "-c", rec.work + "/other.yaml"}, {"--scene", "disconnection"}},
        {"tool_io_performance", Value{{"disk", "clog"}}, {"tool", "io_performance", "-c", active}, {"--disk", "clog"}},
        {"tool_sql_syntax", Value{{"sql", "select 1"}, {"env", {"host=h"}}}, {"tool", "sql_syntax", "-c", active},
         {"--sql", "select 1", "--env", "host=h"}},
        {"gather_scene_list", Value::object(), {"gather", "scene", "list"}, {}},
        {"check_list", Value::object(), {"check", "list"}, {}},
        {"rca_list", Value::object(), {"rca", "list"}, {}},
    };
    for (const auto& c : cases) {
        rec.forget();
        std::string text = call(find(tools, c.tool), c.args);
        EXPECT_EQ(rec.argv(), silent_tail(c.head, c.options)) << c.tool << " " << c.args.dump() << "\n" << text;
    }

    // Hostile values each arrive as one word and are never run by a shell.
    std::string marker = rec.root + "/pwned";
    // Values with quotes, command substitution, option-like words, a newline, backslashes and a
    // glob; each must arrive unchanged as one argument.
    std::vector<std::string> hostile = {"a'b", "$(touch " + marker + ")", "-v", "--scope", "x\ny", "`touch " + marker + "`",
                                        "a\"b\\c", "*"};
    for (const auto& v : hostile) {
        rec.forget();
        call(find(tools, "gather_log"), Value{{"grep", v}, {"scope", v}});
        // scope comes before grep in the schema order, so that is where each copy of the value is
        // expected.
        EXPECT_EQ(rec.argv(), silent_tail({"gather", "log", "-c", active}, {"--scope", v, "--grep", v})) << v;
    }
    rec.forget();
    // The same values as one grep list give one --grep per item, in list order.
    call(find(tools, "gather_log"), Value{{"grep", hostile}});
    std::vector<std::string> expect{"gather", "log", "-c", active};
    std::vector<std::string> opts{"--scope", "all"};
    for (const auto& v : hostile) {
        opts.push_back("--grep");
        opts.push_back(v);
    }
    EXPECT_EQ(rec.argv(), silent_tail(expect, opts));
    // The marker file would exist only if a shell had run one of the substitutions.
    EXPECT_FALSE(fs::exists(marker));
}

TEST(AgentVxdiagTools, LabelsAndConfigurationChoice) {
    Recorder rec;
    // With an empty active path the default config.yml under VXDIAG_HOME is used, and that file
    // does not exist yet.
    std::string active;  // nothing active: the default config.yml, which does not exist yet
    auto tools = create_vxdiag_tools([&] { return active; }, nullptr);

    ScopedEnv out("REC_OUT", "{\"code\": 200}");
    // On success the text is the tool's label, a blank line and the child's stdout.
    EXPECT_EQ(call(find(tools, "gather_sysstat"), Value::object()),
              "System statistics gathering completed.\n\n{\"code\": 200}");
    EXPECT_EQ(rec.argv(), silent_tail({"gather", "sysstat"}, {})) << "no -c for a missing default file";

    ScopedEnv status("REC_STATUS", "1");
    ScopedEnv err("REC_ERR", "boom");
    // On a non-zero exit the label says "failed", and stderr follows stdout after a newline. The
    // check listing keeps its one label whether or not the child succeeds.
    EXPECT_EQ(call(find(tools, "gather_perf"), Value::object()),
              "Performance data gathering failed.\n\n{\"code\": 200}\nboom");
    EXPECT_EQ(call(find(tools, "check_list"), Value::object()), "Available check tasks:\n\n{\"code\": 200}\nboom");

    // A named cluster that does not exist is refused; nothing runs.
    rec.forget();
    // A cluster name resolves to a .yml file in the work directory, and an absolute path is used
    // as given. Either way a missing file is reported with the resolved path, and no child starts.
    EXPECT_EQ(call(find(tools, "gather_log"), Value{{"cluster_config_path", "staging"}}),
              "Error: cluster configuration not found: " + rec.work + "/staging.yml");
    EXPECT_EQ(call(find(tools, "gather_log"), Value{{"cluster_config_path", "/nowhere/c.yaml"}}),
              "Error: cluster configuration not found: /nowhere/c.yaml");
    EXPECT_FALSE(fs::exists(rec.record));

    // The getter is read at each call: a switch reaches the next call.
    std::ofstream(rec.work + "/b.yml") << "vxcluster: {db_host: h}\n";
    active = rec.work + "/b.yml";
    // An empty cluster_config_path means the active cluster.
    call(find(tools, "gather_perf"), Value{{"cluster_config_path", ""}});
    EXPECT_EQ(rec.argv(), silent_tail({"gather", "perf", "-c", active}, {}));

    struct Resolve {
        std::optional<std::string> arg;
        std::string want;
    };
    std::ofstream(rec.work + "/config.yml") << "vxcluster: {db_host: h}\n";
    // No value, or an empty one, means the active path. A bare name gets ".yml" in the work
    // directory whether or not the file exists, and a name ending in ".yaml" keeps its ending. An
    // absolute path is normalised lexically, so "/a/../b/c" becomes "/b/c".
    for (const auto& r : std::vector<Resolve>{{std::nullopt, active},
                                              {"", active},
                                              {"b", rec.work + "/b.yml"},
                                              {"config", rec.work + "/config.yml"},
                                              {"x.yaml", rec.work + "/x.yaml"},
                                              {"x", rec.work + "/x.yml"},
                                              {"/a/../b/c", "/b/c"}})
        EXPECT_EQ(resolve_tool_config(r.arg, [&] { return active; }), r.want) << r.arg.value_or("(none)");
    // With nothing active, the default config.yml is returned; it exists by now.
    EXPECT_EQ(resolve_tool_config(std::nullopt, [] { return std::string(); }), rec.work + "/config.yml");
}

bool process_gone(pid_t pid) {
    // Waits for the event, with a generous limit.
    for (int i = 0; i < 1000; ++i) {
        // Signal 0 only probes: kill fails once no such process remains. The loop polls for up to
        // ten seconds (1000 times 10 ms).
        if (::kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The pid the script wrote (whole: it moves the file in place), or -1 when
// none came within a generous limit (kill(-1, 0) is never "gone").
pid_t read_pid(const std::string& path) {
    // Waits up to sixty seconds (6000 times 10 ms) for the file. atol of empty text gives 0, which
    // becomes -1.
    for (int i = 0; i < 6000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t pid = static_cast<pid_t>(std::atol(slurp(path).c_str()));
    EXPECT_GT(pid, 0) << "no pid in " << path;
    return pid > 0 ? pid : -1;
}

TEST(AgentVxdiagTools, TimeLimitAndCancelEndTheWholeGroup) {
    Recorder rec;
    // The script and its background sleeper would each run for 60 seconds, far beyond the 1 second
    // limit passed below.
    ScopedEnv sleep_for("REC_SLEEP", "60");
    // The last argument is the time limit in seconds. When it runs out, the result has no stdout,
    // return code -1 and a message naming the limit.
    VxdiagCommandResult r = execute_vxdiag_command("check_list", Value::object(), std::nullopt, nullptr, 1);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stderr_text, "Command timed out after 1 seconds");
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.return_code, -1);
    EXPECT_EQ(r.command, "vxdiag check list --inner_config vxdiag.logger.silent=True");
    // Both the script and its background sleeper must be gone, so the whole group is ended and not
    // only the direct child.
    EXPECT_TRUE(process_gone(read_pid(rec.record + ".pid")));
    EXPECT_TRUE(process_gone(read_pid(rec.record + ".bg")));

    // The old pid files are removed so the waits below see only those of the second run.
    fs::remove(rec.record + ".pid");
    fs::remove(rec.record + ".bg");
    std::stop_source stop;
    // The .bg file appears only after the script has started its sleeper, so stop is requested
    // while both processes are running.
    std::thread canceller([&] {
        read_pid(rec.record + ".bg");
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    VxdiagCommandResult c =
        execute_vxdiag_command("check_list", Value::object(), std::nullopt, nullptr, 300, {}, stop.get_token());
    canceller.join();
    // Finishing well under both the 60 second sleep and the 300 second limit shows that the stop
    // token ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    EXPECT_FALSE(c.success);
    EXPECT_EQ(c.return_code, -1);
    EXPECT_TRUE(process_gone(read_pid(rec.record + ".pid")));
    EXPECT_TRUE(process_gone(read_pid(rec.record + ".bg")));
}

TEST(AgentVxdiagTools, OutputIsDecodedAndCutInCodePoints) {
    // A limit of 0 means no cut at all.
    EXPECT_EQ(truncate_for_agent("abc", 3), "abc");
    EXPECT_EQ(truncate_for_agent("abcd", 0), "abcd");
    std::string exact;
    // Each "中" is one code point but three bytes; since the limit counts code points, exactly the
    // default number fits uncut.
    for (size_t i = 0; i < DEFAULT_TOOL_OUTPUT_CHARS; ++i) exact += "中";
    EXPECT_EQ(truncate_for_agent(exact), exact);
    std::string over = exact + "é";
    std::string cut = truncate_for_agent(over, DEFAULT_TOOL_OUTPUT_CHARS, "vxdiag");
    // One more code point triggers the cut. The kept text is followed by a notice with the total
    // and shown counts (49153 and 49152, so the default is 49152) and, further on, a pointer to
    // read_file. The extra "é" is dropped.
    ASSERT_EQ(cut.rfind(exact + "\n\n... [vxdiag truncated: 49153 characters total, showing first 49152] ", 0), 0u);
    EXPECT_NE(cut.find("read_file"), std::string::npos);
    EXPECT_EQ(cut.find("é"), std::string::npos);

    Recorder rec;
    auto tools = create_vxdiag_tools([] { return std::string(); }, nullptr);
    // Invalid UTF-8 from the child becomes U+FFFD.
    ScopedEnv bad("REC_OUT", "ok \xff\xfe end");
    // Each invalid byte becomes its own U+FFFD, so two bad bytes give two replacement characters.
    EXPECT_EQ(call(find(tools, "rca_list"), Value::object()), "Available RCA scenarios:\n\nok \xEF\xBF\xBD\xEF\xBF\xBD end");

    // The follow-up of a proxy-log gather is added before the cut, so a long
    // output loses it.
    ScopedEnv small("REC_OUT", "{\"code\": 200, \"data\": {\"store_dir\": \"/p/vxdiag_gather_pack_1\"}}");
    std::string text = call(find(tools, "gather_vxproxy_log"), Value::object());
    EXPECT_EQ(text.rfind("VXProxy log gathering completed.\n\n{\"code\": 200", 0), 0u);
    // A successful proxy-log gather appends a follow-up section, and so does the wqm-log gather;
    // gather_log and a failed run add none.
    EXPECT_NE(text.find("\n\n---\n**Next (same agent run):**"), std::string::npos);
    EXPECT_NE(find(tools, "gather_wqm_log"), nullptr);
    EXPECT_NE(call(find(tools, "gather_wqm_log"), Value::object()).find("**Next (same agent run):**"),
              std::string::npos);
    EXPECT_EQ(call(find(tools, "gather_log"), Value::object()).find("**Next"), std::string::npos);
    {
        ScopedEnv failed("REC_STATUS", "2");
        EXPECT_EQ(call(find(tools, "gather_vxproxy_log"), Value::object()).find("**Next"), std::string::npos);
    }
    // 60000 characters exceed the 49152 limit, so the cut removes the follow-up appended at the
    // end.
    ScopedEnv big("REC_OUT", std::string(60000, 'x'));
    std::string long_text = call(find(tools, "gather_vxproxy_log"), Value::object());
    EXPECT_EQ(long_text.find("**Next"), std::string::npos);
    EXPECT_NE(long_text.find("... [vxdiag truncated: "), std::string::npos);
}

TEST(AgentVxdiagTools, ClusterListingAndActiveCluster) {
    Recorder rec;
    std::string active;
    auto tools = create_vxdiag_tools([&] { return active; }, nullptr);
    // With no active path, the tool says that none is set.
    EXPECT_EQ(call(find(tools, "show_current_cluster"), Value::object()), "Active cluster config: (none set)");
    // With no YAML files in the work directory, the listing says where the default file usually
    // lives.
    EXPECT_EQ(call(find(tools, "list_vxdiag_clusters"), Value::object()),
              "No *.yml / *.yaml files under " + rec.work +
                  ". The default cluster file is usually ~/.vxdiag/config.yml \u2014 create it with `vxdiag config` "
                  "or the generate_vxdiag_config tool.");

    std::ofstream(rec.work + "/config.yml") << "vxcluster:\n  vx_cluster_name: main\n  db_host: 10.0.0.1\n";
    std::ofstream(rec.work + "/dr.yaml") << "vxcluster:\n  db_port: 2881\n";
    active = rec.work + "/config.yml";
    EXPECT_EQ(call(find(tools, "show_current_cluster"), Value::object()), "Active cluster config: " + active);
    // Each file gets one line: its vx_cluster_name or a placeholder, "[default]" for config.yml,
    // db_host or "-", the file name, and a /use hint with the name minus its extension. The active
    // path closes the listing.
    EXPECT_EQ(call(find(tools, "list_vxdiag_clusters"), Value::object()),
              "Cluster config files (vxdiag workspace):\n\n"
              "- main [default]  db_host=10.0.0.1  file=config.yml  \u2192 switch with: /use config\n"
              "- (vx_cluster_name not set)  db_host=-  file=dr.yaml  \u2192 switch with: /use dr\n\n"
              "Active config: " + active);
}

}  // namespace agent_vxdiag_tools_test
