// `check run` with the built binary: a sandboxed HOME with package files and
// Lua tasks under ~/.vxdiag/check, the database through a relay that answers
// as a Vexora 4.2.1.0 server, a local server node and the test sshd; task
// selection, the worker processes (counted through the $PPID of the commands
// tasks run), the outcomes of tasks that raise, loop, hang or kill their
// worker, silent mode and the report files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <chrono>
#include <set>
#include <thread>

#include <signal.h>

#include "../unit/cli_process.hpp"
#include "private_sshd.hpp"
#include "cli_result.hpp"
#include "common/context.hpp"
#include "common/vx_connector.hpp"
#include "handler/check/check_task_runner.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"
#include "tmux_terminal.hpp"

namespace check_run_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string services_dir() {
    const char* sd = std::getenv("VXDIAG_SERVICES_DIR");
    return sd && *sd ? sd : "/tmp/vxdiag-services";
}

// A task file: `body` is the code of execute() (with `ctx` and `report` in scope).
std::string task_code(const std::string& stem, const std::string& body, const std::string& extra = "",
                      const std::string& info = "{info = \"a task\"}") {
    return stem + " = {}\n"
           "function " + stem + ".get_task_info() return " + info + " end\n"
           "function " + stem + ".init(context, report) " + stem + ".ctx = context; " + stem + ".report = report end\n"
           "function " + stem + ".execute()\n  local ctx, report = " + stem + ".ctx, " + stem + ".report\n" + body +
           "\nend\n" + extra;
}

// Runs `cmd` on the first server node (the local one) and records its output.
std::string on_local(const std::string& cmd, const std::string& level = "normal") {
    return "  local ssh = ctx:get_variable('check_ssh_manager')\n"
           "  local c = ssh:get_connection(ctx.cluster_config.servers[1])\n"
           "  report:add(c:exec_cmd(" + json(cmd).dump() + "), '" + level + "')\n"
           "  ssh:release_connection(c)";
}

struct CheckCluster {
    CliSandbox box;
    vxtest::SqlRelay relay{vxtest::relay_rules::vexora("4.2.1.0")};
    std::string work;
    std::string proxy_nodes;  // YAML of the proxy section's nodes, empty for none

    CheckCluster() : work(box.home + "/.vxdiag/check") {
        fs::create_directories(work + "/tasks/vxserver");
        file("vxserver_check_package.yaml", "");
    }
    void file(const std::string& rel, const std::string& text) const {
        fs::path p = fs::path(work) / rel;
        fs::create_directories(p.parent_path());
        cli_test::write_file(p.string(), text);
        fs::permissions(p, fs::perms(0644));
    }
    void task(const std::string& rel, const std::string& body, const std::string& extra = "",
              const std::string& info = "{info = \"a task\"}") const {
        file("tasks/vxserver/" + rel, task_code(fs::path(rel).stem().string(), body, extra, info));
    }
    // `db_port`: another port for the database (one nothing listens on).
    void config(bool with_ssh_node = false, int db_port = 0) const {
        std::string nodes = "      - ip: 127.0.0.1\n        ssh_type: local\n        home_path: " + box.home + "\n";
        if (with_ssh_node)
            nodes += "      - ip: 127.0.0.2\n        ssh_port: " + vxtest::TestSshd::port_text() + "\n        ssh_username: root\n        ssh_key_file: " +
                     services_dir() + "/sshd/client_key\n        home_path: " + box.home + "\n";
        std::string text = "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + std::to_string(db_port ? db_port : relay.port()) +
                           "\n  tenant_sys:\n    user: '" + vxtest::TestDb::user() + "'\n    password: '" +
                           vxtest::TestDb::password() + "'\n  servers:\n    nodes:\n" + nodes;
        if (!proxy_nodes.empty()) text += "vxproxy:\n  servers:\n    nodes:\n" + proxy_nodes;
        fs::create_directories(box.home + "/.vxdiag");
        cli_test::write_file(box.home + "/.vxdiag/config.yml", text);
    }
    CliRun run(std::vector<std::string> args, bool silent = true) const {
        std::vector<std::string> a = {"check", "run", "--store_dir", box.home + "/reports"};
        if (silent) a.insert(a.end(), {"--inner_config", "vxdiag.logger.silent=true"});
        a.insert(a.end(), args.begin(), args.end());
        return box.run(a);
    }
    // Report directories made so far.
    std::vector<fs::path> report_dirs() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(box.home + "/reports", ec)) out.push_back(e.path());
        return out;
    }
};

std::set<std::string> keys(const json& map) {
    std::set<std::string> out;
    for (auto it = map.begin(); it != map.end(); ++it) out.insert(it.key());
    return out;
}

json doc_of(const CliRun& r) {
    // Silent mode: standard output is exactly one JSON document.
    try {
        return json::parse(r.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "stdout is not one JSON document: " << e.what() << "\n" << r.out << r.err;
        return nullptr;
    }
}

}  // namespace

TEST(CheckRun, SelectionByPatternsPackageAllAndFailures) {
    CheckCluster c;
    c.config();
    for (const char* t : {"system/a.lua", "system/b.lua", "disk/data_disk_full.lua", "disk/other.lua", "slow/x.lua"})
        c.task(t, "  report:add_normal('ran')");
    c.file("vxserver_check_package.yaml",
           "basic:\n  info_en: basic\n  tasks: ['disk\\..*']\nempty:\n  info_en: nothing\n"
           "filter:\n  tasks: [' slow.x ', 'system.b']\n");

    // Patterns win over --cases; the target prefix and blanks are dropped.
    json d = doc_of(c.run({"--vxserver_tasks", "vxserver.system.* ; disk.data_disk_full", "--cases", "nope",
                           "--report_type", "json"}));
    ASSERT_EQ(d["code"], 200) << d.dump();
    EXPECT_EQ(keys(d["data"]["vxserver"]["all"]), (std::set<std::string>{"system.a", "system.b", "disk.data_disk_full"}));
    EXPECT_EQ(d["data"]["vxserver"]["all"]["system.a"], json::array({"[normal] ran"}));
    std::string path = d["data"]["vxserver_report_path"];
    EXPECT_TRUE(fs::path(path).is_absolute());
    EXPECT_EQ(json::parse(cli_test::read_file(path)), d["data"]["vxserver"]);
    EXPECT_FALSE(d["data"].contains("vxproxy"));

    d = doc_of(c.run({"--cases", "basic"}));
    ASSERT_EQ(d["code"], 200) << d.dump();
    EXPECT_EQ(keys(d["data"]["vxserver"]["all"]), (std::set<std::string>{"disk.data_disk_full", "disk.other"}));
    // The table report carries the version and commit id the database gave.
    std::string table = cli_test::read_file(d["data"]["vxserver_report_path"]);
    EXPECT_THAT(table, HasSubstr("vxserver version: 4.2.1.0\n"));
    EXPECT_THAT(table, HasSubstr("vxserver commit id: "));

    d = doc_of(c.run({}));
    ASSERT_EQ(d["code"], 200) << d.dump();
    EXPECT_EQ(keys(d["data"]["vxserver"]["all"]), (std::set<std::string>{"system.a", "disk.data_disk_full", "disk.other"}));

    struct Bad {
        std::vector<std::string> args;
        std::string text;
    };
    const Bad bad[] = {
        {{"--vxserver_tasks", "nothing.*"}, "no cases matched by *_tasks: ['nothing.*']"},
        {{"--vxserver_tasks", "(["}, "missing terminating ] for character class"},
        {{"--cases", "unknown"}, "no cases name is unknown"},
        {{"--cases", "empty"}, "no cases matched by *_tasks: []"},
        {{"--report_type", "csv"}, "report_type must be one of: table, json, xml, yaml, html"},
    };
    for (const auto& b : bad) {
        size_t before = c.report_dirs().size();
        CliRun r = c.run(b.args);
        json e = doc_of(r);
        EXPECT_EQ(e["code"], 500) << b.text;
        std::string err = e["error_data"].is_string() ? e["error_data"].get<std::string>() : "";
        EXPECT_THAT(err, HasSubstr("check Exception: Internal error: ")) << b.text;
        EXPECT_THAT(err, HasSubstr(b.text));
        EXPECT_EQ(r.status, 1);
        // A failed selection leaves its (empty) report directory behind.
        auto dirs = c.report_dirs();
        EXPECT_GE(dirs.size(), before);
        for (const auto& dir : dirs)
            if (dir.filename().string().rfind("vxdiag_check_", 0) != 0) ADD_FAILURE() << dir;
    }
}

TEST(CheckRun, OperatingSystemFilterBuildBeforeAndProxyTarget) {
    CheckCluster c;
    c.config();
    c.task("system/mac.lua", "  report:add_fail('never')", "", "{info = 'mac only', supported_os = {'darwin'}}");
    json d = doc_of(c.run({"--report_type", "json"}));
    ASSERT_EQ(d["code"], 200) << d.dump();
    EXPECT_EQ(d["data"]["vxserver"].dump(), R"({"all":{},"critical":{},"fail":{},"warning":{}})");

    // build_before: the proxy target is skipped, no version is read, the
    // server runs the package of that name.
    CheckCluster p;
    p.proxy_nodes = "      - ip: 127.0.0.1\n        ssh_type: local\n        home_path: " + p.box.home + "\n";
    p.config();
    p.file("vxproxy_check_package.yaml", "");
    fs::create_directories(p.work + "/tasks/vxproxy");
    p.task("system/v.lua", "  report:add_normal(tostring(ctx:get_variable('check_vxserver_version')))");
    p.file("vxserver_check_package.yaml", "build_before:\n  tasks: [system.v]\n");
    CliRun r = p.run({"--cases", "build_before"});
    d = doc_of(r);
    ASSERT_EQ(d["code"], 200) << d.dump() << r.err;
    EXPECT_TRUE(d["data"].contains("vxproxy"));
    EXPECT_TRUE(d["data"]["vxproxy"].is_null());
    EXPECT_FALSE(d["data"].contains("vxproxy_report_path"));
    EXPECT_EQ(d["data"]["vxserver"]["all"]["system.v"], json::array({"[normal] nil"}));
    EXPECT_THAT(cli_test::read_file(d["data"]["vxserver_report_path"]), Not(HasSubstr("vxserver version:")));
    EXPECT_THAT(p.box.trace_log(), HasSubstr("when cases is build_before, not check vxproxy"));

    // A proxy target without its package file ends the command before the server target.
    fs::remove(p.work + "/vxproxy_check_package.yaml");
    size_t server_runs = cli_test::count(p.box.trace_log(), "CheckHandler input: target vxserver");
    d = doc_of(p.run({}));
    EXPECT_EQ(d["code"], 500);
    EXPECT_THAT(d["error_data"].get<std::string>(),
                HasSubstr("case_package_file " + p.work + "/vxproxy_check_package.yaml does not exist"));
    EXPECT_EQ(cli_test::count(p.box.trace_log(), "CheckHandler input: target vxserver"), server_runs);
}

// A task reaches only the configured nodes, and a transfer's local side only
// its own scratch directory: a made-up or changed node record, or a local path
// elsewhere, fails the task and leaves every file as it was.
TEST(CheckRun, TasksReachOnlyConfiguredNodesAndTheirOwnScratchDirectory) {
    CheckCluster c;
    c.config();
    const std::string h = c.box.home, config = h + "/.vxdiag/config.yml", tmp = h + "/tmp";
    fs::create_directories(tmp);
    cli_test::write_file(h + "/source.txt", "from the node\n");
    const std::string before = cli_test::read_file(config);
    auto q = [](const std::string& s) { return json(s).dump(); };
    auto connected = [](const std::string& node, const std::string& action) {
        return "  local ssh = ctx:get_variable('check_ssh_manager')\n  local node = " + node +
               "\n  local c = ssh:get_connection(node)\n  " + action + "\n  ssh:release_connection(c)\n"
               "  report:add_normal('done')";
    };
    const std::string configured = "ctx.cluster_config.servers[1]";
    const std::string changed = "{}\n  for k, v in pairs(ctx.cluster_config.servers[1]) do node[k] = v end\n"
                                "  node.home_path = '/'";
    struct Case {
        std::string task, body, fail;  // `fail` empty: the task must succeed
    };
    const Case cases[] = {
        {"made_up", connected("{ip = '10.9.9.9', ssh_type = 'local'}", "c:exec_cmd('touch ' .. " + q(h + "/touched") + ")"),
         "is not a node record"},
        {"changed", connected(changed, "c:exec_cmd('touch ' .. " + q(h + "/touched") + ")"), "is not a node record"},
        {"upload_config", connected(configured, "c:upload(" + q(h + "/stolen.yml") + ", " + q(config) + ")"),
         "lies outside the task's scratch directory"},
        {"download_abs", connected(configured, "c:download(" + q(config) + ", " + q(h + "/leak.yml") + ")"),
         "lies outside the task's scratch directory"},
        {"download_up", connected(configured, "c:download(" + q(config) + ", '../leak.yml')"),
         "lies outside the task's scratch directory"},
        // Relative paths are the scratch directory's: a file comes down and goes up again.
        {"round_trip", connected(configured, "c:download(" + q(h + "/source.txt") + ", 'copy.txt')\n  c:upload(" +
                                                 q(h + "/copied.txt") + ", 'copy.txt')"),
         ""},
    };
    for (const auto& k : cases) c.task("escape/" + k.task + ".lua", k.body);
    CliRun r = c.box.start({"check", "run", "--store_dir", h + "/reports", "--report_type", "json", "--inner_config",
                            "vxdiag.logger.silent=true"},
                           "", false, {"TMPDIR=" + tmp})
                   .wait();
    json d = doc_of(r);
    ASSERT_EQ(d["code"], 200) << d.dump() << r.err;
    for (const auto& k : cases) {
        const json& entries = d["data"]["vxserver"]["all"]["escape." + k.task];
        ASSERT_EQ(entries.size(), 1u) << k.task << entries.dump();
        std::string entry = entries[0];
        if (k.fail.empty())
            EXPECT_EQ(entry, "[normal] done") << k.task;
        else
            EXPECT_THAT(entry, HasSubstr(k.fail)) << k.task;
    }
    EXPECT_FALSE(fs::exists(h + "/touched"));
    EXPECT_FALSE(fs::exists(h + "/stolen.yml"));
    EXPECT_FALSE(fs::exists(h + "/leak.yml"));
    EXPECT_FALSE(fs::exists(h + "/.vxdiag/leak.yml"));
    EXPECT_EQ(cli_test::read_file(config), before);
    EXPECT_EQ(cli_test::read_file(h + "/copied.txt"), "from the node\n");
    // The scratch directories went with the run.
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
}

TEST(CheckRun, WorkersAreSharedBetweenTasksAndKeepNoSecrets) {
    CheckCluster c;
    c.config(true);
    for (const char* t : {"w/one.lua", "w/two.lua", "w/three.lua"}) c.task(t, on_local("echo $PPID"));
    // Three tasks that finish only once three workers run them at the same time.
    for (const char* t : {"b/one.lua", "b/two.lua", "b/three.lua"})
        c.task(t, "  local dir = string.sub(ctx.options.env[1], 9)\n" +
                      std::string("  local ssh = ctx:get_variable('check_ssh_manager')\n"
                                  "  local c = ssh:get_connection(ctx.cluster_config.servers[1])\n"
                                  "  report:add_normal(c:exec_cmd('d=' .. vx.shell_quote(dir) .. '; mkdir -p \"$d\"; "
                                  "touch \"$d/$PPID\"; for i in $(seq 200); do [ $(ls \"$d\" | wc -l) -ge 3 ] && break; "
                                  "sleep 0.05; done; echo $PPID'))\n"
                                  "  ssh:release_connection(c)"));
    // The worker's command line and environment, and what --env handed over.
    c.task("w/proc.lua", on_local("cat /proc/$PPID/cmdline /proc/$PPID/environ | tr '\\000' ' '") +
                             "\n  report:add_normal('env=' .. table.concat(ctx.options.env or {}, ','))");
    // Two tasks on the sshd node: the same connection (same sshd session) when one worker runs both.
    std::string remote = "  local ssh = ctx:get_variable('check_ssh_manager')\n"
                         "  local c = ssh:get_connection(ctx.cluster_config.servers[2])\n"
                         "  report:add_normal('session ' .. c:exec_cmd('echo $PPID'))\n"
                         "  ssh:release_connection(c)";
    c.task("r/first.lua", remote);
    c.task("r/second.lua", remote);

    auto pids = [](const json& all, const std::vector<std::string>& names) {
        std::set<std::string> out;
        for (const auto& n : names) out.insert(all[n][0].get<std::string>());
        return out;
    };
    std::set<std::string> workers;
    json d = doc_of(c.run({"--vxserver_tasks", "b.*", "--inner_config", "check.max_workers=6", "--env",
                           "barrier=" + c.box.home + "/barrier1"}));
    ASSERT_EQ(d["code"], 200) << d.dump();
    workers = pids(d["data"]["vxserver"]["all"], {"b.one", "b.two", "b.three"});
    EXPECT_EQ(workers.size(), 3u);

    for (const char* setting : {"check.max_workers=0", "check.max_workers=1"}) {
        d = doc_of(c.run({"--vxserver_tasks", "w.one;w.two;w.three;r.*", "--inner_config", setting}));
        ASSERT_EQ(d["code"], 200) << d.dump();
        EXPECT_EQ(pids(d["data"]["vxserver"]["all"], {"w.one", "w.two", "w.three"}).size(), 1u) << setting;
        EXPECT_EQ(pids(d["data"]["vxserver"]["all"], {"r.first", "r.second"}).size(), 1u) << setting;
    }
    // A worker count that is no number is refused at start, naming the
    // setting, before any task runs.
    CliRun refused = c.run({"--vxserver_tasks", "b.*", "--inner_config", "check.max_workers=abc", "--env",
                            "barrier=" + c.box.home + "/barrier2"},
                           false);
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.out + refused.err,
                HasSubstr("inner configuration check.max_workers must be a whole number from 0 to 1024, got 'abc'"));
    EXPECT_FALSE(fs::exists(c.box.home + "/barrier2"));
    // No worker outlives its run.
    for (const auto& pid : workers) EXPECT_NE(::kill(std::stoi(pid.substr(pid.find(' ') + 1)), 0), 0) << pid;

    d = doc_of(c.run({"--vxserver_tasks", "w.proc", "--env", "region=north", "--env", "zone=2"}));
    ASSERT_EQ(d["code"], 200) << d.dump();
    std::string proc = d["data"]["vxserver"]["all"]["w.proc"].dump();
    EXPECT_THAT(proc, HasSubstr("check run"));
    EXPECT_THAT(proc, Not(HasSubstr(vxtest::TestDb::password())));
    EXPECT_THAT(proc, HasSubstr("env=region=north,zone=2"));
}

TEST(CheckRun, TasksThatFailLoopHangOrKillTheirWorkerCostOnlyTheirEntry) {
    CheckCluster c;
    c.config();
    c.task("o/dup.lua", "  report:add_warning('twice'); report.add_warning('twice'); report:add('x', 'info')\n"
                        "  ctx.stdio:warn('from the task'); vx.print('printed')");
    c.task("o/raises.lua", "  report:add_warning('lost'); error('broken on purpose')");
    c.task("o/loop.lua", "  report:add_warning('dropped'); while true do end");
    c.task("o/sleeps.lua", "  report:add_warning('dropped');\n" + on_local("sleep 30"));
    c.task("o/stops.lua", on_local("kill -STOP $PPID"));
    c.task("o/kills.lua", on_local("kill -KILL $PPID"));
    c.task("o/bad_cleanup.lua", "  report:add_normal('fine')", "function bad_cleanup.cleanup() error('no') end\n");
    c.task("o/endless_cleanup.lua", "  report:add_normal('fine too')",
           "function endless_cleanup.cleanup() while true do end end\n");
    c.task("o/after.lua", "  report:add_normal('still runs')");
    c.file("tasks/vxserver/o/notable.lua", "local x = 1\nhelper = {}\n");
    // Plug-ins that are broken, or hang, before any task runs: loading them
    // (for their description) is their own failure too.
    c.file("tasks/vxserver/o/syntax.lua", "syntax = {\n");
    c.file("tasks/vxserver/o/hangs.lua", "while true do end\n");
    c.file("tasks/vxserver/o/pattern.lua",
           "string.find(string.rep('a', 40), string.rep('a?', 40) .. string.rep('a', 40))\npattern = {}\n");

    CliRun r = c.run({"--vxserver_tasks", "o.*", "--inner_config", "check.task_timeout_seconds=2", "--inner_config",
                      "check.max_workers=2"},
                     false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string out = r.out + r.err;
    EXPECT_THAT(out, HasSubstr("o.notable import failed: missing notable. attrs: ['helper']"));
    EXPECT_THAT(out, HasSubstr("report warning: twice"));
    EXPECT_THAT(out, HasSubstr("[WARN] [o.dup] from the task"));
    EXPECT_THAT(out, HasSubstr("report level is not support: info"));
    EXPECT_THAT(out, HasSubstr("Task o.loop timed out after 2 seconds"));
    EXPECT_THAT(out, HasSubstr("Task o.stops timed out after 2 seconds (worker process terminated)"));
    EXPECT_THAT(out, HasSubstr("Task o.kills failed: worker process "));
    EXPECT_THAT(out, HasSubstr("import o.syntax failed: "));
    EXPECT_THAT(out, HasSubstr("import o.hangs failed: "));
    EXPECT_THAT(out, HasSubstr("import o.pattern failed: "));
    EXPECT_THAT(out, HasSubstr("The following tasks failed: ['o.hangs', 'o.pattern', 'o.syntax', 'o.kills']"));
    EXPECT_THAT(out, HasSubstr("The following tasks timed out: "));
    EXPECT_THAT(out, HasSubstr("Check vxserver finished. For more details, please run cmd '"));

    std::string path;
    for (const auto& dir : c.report_dirs())
        for (const auto& f : fs::directory_iterator(dir)) path = f.path().string();
    std::string table = cli_test::read_file(path);
    EXPECT_THAT(table, HasSubstr("[warning] twice"));
    EXPECT_EQ(cli_test::count(table, "[warning] twice"), 2u);  // warning table and all table, once each
    EXPECT_THAT(table, HasSubstr("[fail] Task execution failed: "));
    EXPECT_THAT(table, HasSubstr("broken on purpose"));
    EXPECT_THAT(table, Not(HasSubstr("lost")));
    EXPECT_THAT(table, Not(HasSubstr("dropped")));
    EXPECT_GE(cli_test::count(table, "[fail] Task timeout after 2 seconds "), 2u);  // loop and sleeps, in a cell
    EXPECT_THAT(table, HasSubstr("[fail] Task timeout after 2 seconds (worker process terminated)"));
    for (const char* s : {"[normal] fine ", "[normal] fine too", "[normal] still runs"}) EXPECT_THAT(table, HasSubstr(s));
    // Each task that failed to load, or whose worker died, has its failure in the report.
    for (const char* s : {"o.kills", "o.syntax", "o.hangs", "o.pattern"}) EXPECT_THAT(table, HasSubstr(s));
    EXPECT_THAT(table, HasSubstr("[fail] Task execution failed: worker process "));
    EXPECT_THAT(table, HasSubstr("[fail] Task execution failed: import o.hangs failed: "));

    // A run of one broken plug-in still writes its report, with that failure.
    json d = doc_of(c.run({"--vxserver_tasks", "o.syntax"}));
    EXPECT_EQ(d["code"], 200) << d.dump();
    EXPECT_THAT(d["data"].dump(), HasSubstr("import o.syntax failed: "));
}

// The progress bar shows what finished: off a terminal its label once; on a
// terminal, Ctrl-C during a task leaves the bar where the tasks got to.
TEST(CheckRun, ProgressBarShowsWhatFinished) {
    CheckCluster c;
    c.config();
    c.task("p/fast.lua", "  report:add_normal('quick')");
    c.task("p/slow.lua", on_local("sleep 60"));
    CliRun r = c.run({"--vxserver_tasks", "p.fast"}, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(cli_test::count(r.out, "Check tasks"), 1u) << r.out;

    if (!vxdiag::testing_util::TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    using vxdiag::testing_util::TmuxTerminal;
    std::string cmd = "cd " + TmuxTerminal::quote(c.box.work) + " && env HOME=" + TmuxTerminal::quote(c.box.home) + " " +
                      TmuxTerminal::quote(VXDIAG_BINARY) + " check run --store_dir " +
                      TmuxTerminal::quote(c.box.home + "/reports") +
                      " --vxserver_tasks 'p.*'; echo RUN-ENDED; sleep 600";
    TmuxTerminal term(cmd);
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait_for("Check tasks: (1/2)")) << term.screen();
    term.keys("C-c");
    ASSERT_TRUE(term.wait_for("RUN-ENDED")) << term.screen();
    std::string screen = term.screen();
    EXPECT_EQ(screen.find("(2/2)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Check tasks: (1/2)"), std::string::npos) << screen;
}

// A finished inspection ends at once: its idle workers are not waited out
// for a grace. The task's last act stamps the time on the local node (this
// host's clock); every run, the process has ended before a worker's stop
// grace (3 s) could have run out: an idle worker that does not end by itself
// costs that whole grace, counted from after the stamp. The margin below it
// is what a busy machine may take. Without the database
// the version is asked of a node just before the workers are made: they
// must not wait for the thread that asked it (only their parent has it).
TEST(CheckRun, AFinishedInspectionEndsAtOnce) {
    CheckCluster c;
    c.task("i/instant.lua", on_local("date +%s%N"));
    // Without the database, the local node's program names the version.
    fs::create_directories(c.box.home + "/bin");
    cli_test::write_file(c.box.home + "/bin/vxserver", "#!/bin/sh\necho 'vxserver (Vexora_CE 4.2.1.0)'\n");
    fs::permissions(c.box.home + "/bin/vxserver", fs::perms(0755));
    std::vector<double> tails;
    for (int i = 0; i < 10; ++i) {
        c.config(false, i % 2 ? vxdiag::testing_util::free_port("127.0.0.1") : 0);
        CliRun r = c.run({"--vxserver_tasks", "i.instant", "--report_type", "json"});
        const auto ended = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
        json d = doc_of(r);
        ASSERT_EQ(d["code"], 200) << r.out << r.err;
        const json& found = d["data"]["vxserver"]["all"]["i.instant"];
        ASSERT_TRUE(found.is_array() && found.size() == 1) << d.dump();
        const std::string stamp = found[0].get<std::string>().substr(std::string("[normal] ").size());
        ASSERT_FALSE(stamp.empty()) << d.dump();
        ASSERT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
        tails.push_back(static_cast<double>(ended - std::stoll(stamp)) / 1e9);
    }
    std::string shown;
    for (double t : tails) shown += " " + std::to_string(t);
    RecordProperty("seconds_after_the_task", shown);
    for (double t : tails) EXPECT_LT(t, 2.9) << "seconds from the task's end to the run's:" << shown;
}

// A task that reports a finding per partition, each twice, and prints far past its limits:
// the report keeps every finding once in the order of first recording, the console shows at
// most the line limit of announcements, what the task printed is cut at its byte limit, and
// the report says that it was.
TEST(CheckRun, FindingsAtScaleAreKeptOnceAndConsoleOutputIsBounded) {
    CheckCluster c;
    c.config();
    c.task("big/parts.lua",
           "  for i = 1, 30000 do\n"
           "    report:add_warning('partition p' .. (i % 20000) .. ' is too large')\n"
           "    ctx.stdio:print(string.rep('x', 90) .. string.format('%010d', i))\n"
           "  end");
    const std::vector<std::string> limits = {"--inner_config", "check.task_log_max_lines=1000", "--inner_config",
                                             "check.task_log_max_bytes=50000"};
    std::vector<std::string> args = {"--vxserver_tasks", "big.parts", "--report_type", "json"};
    args.insert(args.end(), limits.begin(), limits.end());
    json d = doc_of(c.run(args));
    ASSERT_EQ(d["code"], 200) << d.dump().substr(0, 2000);
    const json& warnings = d["data"]["vxserver"]["warning"]["big.parts"];
    ASSERT_EQ(warnings.size(), 20000u);
    EXPECT_EQ(warnings[0], "[warning] partition p1 is too large");
    EXPECT_EQ(warnings[19998], "[warning] partition p19999 is too large");
    EXPECT_EQ(warnings[19999], "[warning] partition p0 is too large");
    // 500 lines of 100 bytes fill the 50000 bytes; the other 29500 lines are dropped.
    const json& all = d["data"]["vxserver"]["all"]["big.parts"];
    EXPECT_EQ(all.back(), "[normal] console output truncated: 29500 lines (2950000 bytes) past the limit of 1000 "
                          "lines / 50000 bytes were dropped");

    CliRun shown = c.run({"--vxserver_tasks", "big.parts", "-v", limits[0], limits[1], limits[2], limits[3]}, false);
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::string out = shown.out + shown.err;
    EXPECT_EQ(cli_test::count(out, "report warning: partition"), 1000u);
    // The engine announces the 20000 findings it received, up to the line limit.
    EXPECT_THAT(out, HasSubstr("Task big.parts: 19000 more findings were not announced on the console; the report "
                               "holds all of them"));
    EXPECT_EQ(cli_test::count(out, "[big.parts] xxxx"), 500u);
    EXPECT_THAT(out, HasSubstr("[big.parts] " + std::string(90, 'x') + "0000000500"));
    EXPECT_THAT(out, Not(HasSubstr("0000000501")));
    EXPECT_THAT(out, HasSubstr("Task big.parts: console output truncated: 29500 lines"));
    // Two runs of 500 lines each reach the trace log.
    EXPECT_EQ(cli_test::count(c.box.trace_log(), "[big.parts] xxxx"), 1000u);
}

// A task's statement ends with the task's time limit, on the database too:
// the task times out as a task (its worker was not killed for it) and the
// statement no longer runs on the server.
TEST(CheckRun, StatementOfATaskEndsAtTheTaskTimeLimit) {
    CheckCluster c;
    c.config();
    const std::string marker = "vxcheck_" + std::to_string(getpid());
    c.task("q/sleeps.lua", "  local pool = ctx:get_variable('check_vxConnector_pool')\n"
                           "  local conn = pool:get_connection()\n"
                           "  report:add_warning('dropped')\n"
                           "  conn:execute_sql('select /* " + marker + " */ benchmark(4000000000, md5(1))')");
    c.task("q/after.lua", "  local pool = ctx:get_variable('check_vxConnector_pool')\n"
                          "  local conn = pool:get_connection()\n"
                          "  report:add_normal('after: ' .. tostring(conn:execute_sql('select 7')[1][1]))\n"
                          "  pool:release_connection(conn)");
    CliRun r = c.run({"--vxserver_tasks", "q.*", "--inner_config", "check.task_timeout_seconds=3", "--inner_config",
                      "check.max_workers=1"},
                     false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string out = r.out + r.err;
    EXPECT_THAT(out, HasSubstr("Task q.sleeps timed out after 3 seconds"));
    EXPECT_THAT(out, Not(HasSubstr("(worker process terminated)")));
    std::string path;
    for (const auto& dir : c.report_dirs())
        for (const auto& f : fs::directory_iterator(dir)) path = f.path().string();
    std::string table = cli_test::read_file(path);
    EXPECT_THAT(table, HasSubstr("[normal] after: 7"));
    // Nothing of the task runs on past it on the server.
    vxdiag::VXConnector watcher(nullptr, vxtest::TestDb::host(), vxtest::TestDb::port(), vxtest::TestDb::user(),
                                vxtest::TestDb::password());
    int64_t left = 0;
    for (int i = 0; i < 600; ++i) {
        left = watcher
                   .execute_sql_return_columns_and_data(
                       "select count(*) from information_schema.processlist where info like %s and id <> connection_id()",
                       {"%" + marker + "%"})
                   .second[0][0]
                   .get<int64_t>();
        if (left == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(left, 0);
}

TEST(CheckVXConnectorPool, SecondTakeWithoutReleaseWaitsAndGivesNothing) {
    auto ctx = std::make_shared<vxdiag::HandlerContext>();
    ctx->stdio = vxdiag::IO::fake();
    vxdiag::Value cluster = {{"db_host", vxtest::TestDb::host()},
                             {"db_port", vxtest::TestDb::port()},
                             {"tenant_sys", {{"user", vxtest::TestDb::user()}, {"password", vxtest::TestDb::password()}}}};
    vxdiag::CheckVXConnectorPool pool(ctx, 1, cluster);
    pool.wait_seconds = 0.2;
    auto first = pool.get_connection();
    ASSERT_TRUE(first);
    EXPECT_FALSE(pool.get_connection());
    pool.release_connection(first);
    pool.release_connection(nullptr);
    EXPECT_EQ(pool.get_connection(), first);
    EXPECT_EQ(first->execute_sql("select 1")[0][0], 1);
}

}  // namespace check_run_test
