// `rca run` with the built binary: scenes of a sandboxed ~/.vxdiag/rca, server
// nodes on the test sshd (localhost and 127.0.0.2, each with a fake home_path
// whose log directory holds logs of the window) and the database service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "../unit/cli_process.hpp"
#include "../unit/proc_text.hpp"
#include "cli_result.hpp"
#include "common/tool/time_utils.hpp"
#include "test_db.hpp"

namespace rca_run_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

// This is the same directory PrivateSshd::shared_dir builds, from the same variable and default.
// The client key used below lives there.
std::string sshd_dir() { return vxtest::TestDb::env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services") + "/sshd"; }

// Returns one YAML list item, indented to sit under "servers: nodes:" in RcaCluster::config. The
// port defaults to the test sshd's; passing 1 yields a node no connection reaches.
std::string ssh_node(const std::string& ip, const std::string& home, int port = vxtest::TestSshd::port()) {
    return "      - ip: " + ip + "\n        ssh_port: " + std::to_string(port) +
           "\n        ssh_username: root\n        ssh_key_file: " + sshd_dir() + "/client_key\n        home_path: " + home +
           "\n";
}

// The main scene records the echo of a quoted word, the first node's name and IP with the node
// count, and the proxy version. With a database it binds `tricky` as a query parameter, so the
// value must come back byte for byte. Without one it records the error raised by
// get_all_tenants_id.
const char* kMainScene = R"LUA(
main_scene = RcaScene:new("main_scene")
function main_scene:get_scene_info() return {info_en = "main", info_cn = "main"} end
function main_scene:execute()
  local p = self.input_parameters
  local node = self.vxserver_nodes[1]
  self.record:add_record("echo: " .. node.ssher:exec_cmd("echo " .. vx.shell_quote(p.word or "hi")))
  self.record:add_record("node: " .. node.ssher:get_name() .. " " .. node.ssher:get_ip() .. " " .. #self.vxserver_nodes)
  self.record:add_record("proxy version: '" .. self.vxproxy_version .. "'")
  if p.a then self.record:add_record("a.b=" .. tostring(p.a.b) .. " a.c=" .. tostring(p.a.c)) end
  if self.vx_connector then
    local rows = self.vx_connector:execute_sql("select %s as v", {p.tricky or ""})
    self.record:add_record("bound: " .. rows[1][1])
    self.record:add_record("tenant: " .. tostring(self:get_all_tenants_id()[1]))
  else
    local ok, err = pcall(function() return self:get_all_tenants_id() end)
    self.record:add_record("no db: " .. tostring(err))
  end
  self.record:add_suggest("restart it")
end
)LUA";

// These are only the scene bodies; RcaCluster prepends the RcaScene:new line and get_scene_info.
// Each covers one outcome: a not-needed exception, a runtime error after two records, init
// returning false, and an init exception.
const char* kOutcomeScenes[][2] = {
    {"notneed_scene", R"LUA(
function notneed_scene:execute()
  self.record:add_record("looked")
  error(rca_exception.RCANotNeedExecuteException("all fine", {disk = 12}))
end)LUA"},
    {"failing_scene", R"LUA(
function failing_scene:execute()
  self.record:add_record("step one")
  self.record:add_record("step two")
  error("broken here")
end)LUA"},
    {"decline_scene", R"LUA(
function decline_scene:init(context)
  RcaScene.init(self, context)
  return false
end)LUA"},
    {"initfail_scene", R"LUA(
function initfail_scene:init(context)
  error(rca_exception.RCAInitException("cannot init"))
end)LUA"},
};

// One scene run drives every case of the log gathering and records what it saw.
const char* kGatherScene = R"LUA(
gather_scene = RcaScene:new("gather_scene")
function gather_scene:get_scene_info() return {info_en = "gather", info_cn = "gather"} end
local function count_errors(files)
  local errors, n = 0, 0
  for _, f in ipairs(files) do
    local ok, lines = pcall(vx.read_lines, f)
    if ok then
      n = n + 1
      for _, l in ipairs(lines) do if l:find("ERROR", 1, true) then errors = errors + 1 end end
    end
  end
  return n, errors
end
function gather_scene:execute()
  local g, r = self.gather_log, self.record
  local function try(label, f)
    local ok, err = pcall(f)
    r:add_record(label .. ": " .. (ok and "ok" or tostring(err)))
  end
  local files, errors = count_errors(g:execute())
  r:add_record("default: files " .. files .. " errors " .. errors .. " work " .. g.work_path)
  g.conf_map.filter_nodes_list = {self.vxserver_nodes[2]}
  g:grep("ERROR")
  files, errors = count_errors(g:execute())
  r:add_record("filtered: files " .. files .. " errors " .. errors .. " greps " .. #g.greps_key)
  g.conf_map.filter_nodes_list = {{ip = "10.9.9.9"}}
  files = count_errors(g:execute())
  r:add_record("no match: files " .. files)
  g:grep(self.input_parameters.hostile)
  files, errors = count_errors(g:execute())
  r:add_record("hostile: errors " .. errors)
  g:set_parameters("from", "2000-01-01 00:00:00")
  files = count_errors(g:execute())
  r:add_record("from alone: files " .. files)
  r:add_record("filter by name: " .. tostring(g:set_parameters("filter_nodes_list", {})))
  r:add_record("unknown name: " .. tostring(g:set_parameters("colour", "red")))
  try("empty keyword", function() g:grep("") end)
  try("outside", function() vx.read_lines("/etc/hostname") end)
  try("upper target", function() g:set_parameters("target", "VXPROXY"); g:execute() end)
  g:reset()
  try("bad window", function() g:set_parameters("from", "yesterday"); g:set_parameters("to", "today"); g:execute() end)
  g:reset()
  r:add_record("proxy target: " .. tostring(g:set_parameters("target", "vxproxy")))
  try("proxy", function() g:execute() end)
end
)LUA";

// One sandboxed home per test. Scenes sit in ~/.vxdiag/rca, node homes and the "out" store
// directory sit directly under the home, and config.yml is written by config().
struct RcaCluster {
    CliSandbox box;
    fs::path root{box.home};
    std::string scenes = box.home + "/.vxdiag/rca";

    RcaCluster() {
        fs::create_directories(scenes);
        scene("main_scene", kMainScene);
        for (const auto& s : kOutcomeScenes)
            scene(s[0], std::string(s[0]) + " = RcaScene:new(\"" + s[0] + "\")\nfunction " + s[0] +
                            ":get_scene_info() return {info_en = 'x', info_cn = 'x'} end\n" + s[1] + "\n");
        scene("gather_scene", kGatherScene);
        // home_a holds 2 ERROR lines and home_b holds 3. These give the "errors 5" (both nodes)
        // and "errors 3" (second node only) counts in GatherLogFromTheScene.
        log("home_a", "INFO start\nERROR disk a1\nERROR disk a2\n");
        // The third ERROR line of home_b carries a quote and a command substitution. If any step
        // ran a log line through a shell, root/pwned would appear; the gathering test checks that
        // it does not.
        log("home_b", "ERROR disk b1\nINFO ok\nERROR disk b2\nERROR -v '$(touch " + (root / "pwned").string() + ") tail\n");
    }
    void scene(const std::string& stem, const std::string& text) const {
        std::string p = scenes + "/" + stem + ".lua";
        cli_test::write_file(p, text);
        // Sets the mode to 0644 whatever the process umask is.
        fs::permissions(p, fs::perms(0644));
    }
    void log(const std::string& home, const std::string& text) const {
        fs::create_directories(root / home / "log");
        cli_test::write_file((root / home / "log/vxserver.log").string(), text);
    }
    // `servers`: node entries; `db`: with the database service.
    void config(const std::string& servers, bool db, const std::string& extra = "") const {
        // Rewrites ~/.vxdiag/config.yml on each call. The database block comes before "servers",
        // and `extra` is appended after the node entries.
        std::string text = "vxcluster:\n  vx_cluster_name: rca_test\n";
        if (db)
            text += "  db_host: 127.0.0.1\n  db_port: " + std::to_string(vxtest::TestDb::port()) +
                    "\n  tenant_sys:\n    user: '" + vxtest::TestDb::user() + "'\n    password: '" +
                    vxtest::TestDb::password() + "'\n";
        text += "  servers:\n    nodes:\n" + servers + extra;
        cli_test::write_file(box.home + "/.vxdiag/config.yml", text);
    }
    std::string two_nodes() const {
        return ssh_node("localhost", (root / "home_a").string()) + ssh_node("127.0.0.2", (root / "home_b").string());
    }
    // Every run writes under root/out. In silent mode the output is a JSON result that
    // vxtest::silent_result parses.
    CliRun run(std::vector<std::string> args, bool silent = true) const {
        args.insert(args.begin(), {"rca", "run"});
        args.insert(args.end(), {"--store_dir", (root / "out").string()});
        if (silent) args.insert(args.end(), {"--inner_config", "vxdiag.logger.silent=true"});
        return box.run(args);
    }
};

// The records of the first record entry, the only one a single-scene run produces here.
nlohmann::json records_of(const nlohmann::json& doc) { return doc["data"]["record"][0]["record"]; }

TEST(RcaRun, SceneWithHostClientsAndTheDatabase) {
    RcaCluster c;
    c.config(c.two_nodes(), true);
    // A quote, a backslash and a semicolon. The "bound:" record must repeat them unchanged.
    const std::string tricky = "it's \\ a; drop table x";
    CliRun r = c.run({"--scene=main_scene", "--report_type", "json", "--env", "tricky=" + tricky, "--env",
                      "a.b=1", "--env", "a.c=2", "--env", "password=Secret-rca-1"});
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    std::string run_dir = doc["data"]["store_dir"];
    EXPECT_TRUE(std::regex_match(fs::path(run_dir).filename().string(), std::regex("vxdiag_main_scene_[0-9]{14}")));
    EXPECT_EQ(fs::path(run_dir).parent_path(), c.root / "out");
    // The database version line comes first. The count 2 reflects both nodes. The proxy version is
    // empty because no proxy node is configured.
    EXPECT_EQ(records_of(doc),
              nlohmann::json({"vxserver version: 4.2.1.0", "echo: hi", "node: remote_localhost localhost 2",
                              "proxy version: ''", "a.b=1 a.c=2", "bound: " + tricky, "tenant: 1"}));
    EXPECT_EQ(doc["data"]["record"][0]["suggest"], "The suggest: restart it\n");
    // The run directory's record.json must hold the same records the JSON result reports.
    EXPECT_EQ(nlohmann::json::parse(cli_test::read_file(run_dir + "/record.json")), doc["data"]["record"]);
    // The password passed through --env must not reach the trace log.
    EXPECT_THAT(c.box.trace_log(), Not(HasSubstr("Secret-rca-1")));

    // Not silent: the closing text names the run directory and the record file.
    CliRun plain = c.run({"--scene", "main_scene", "--env", "{\"word\": \"json env\"}"}, false);
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_THAT(plain.out, HasSubstr("rca finished. For more details, the result on '" + c.root.string() + "/out/vxdiag_main_scene_"));
    EXPECT_THAT(plain.out, HasSubstr("You can get the suggest by 'cat " + c.root.string() + "/out/vxdiag_main_scene_"));
    std::smatch m;
    // The record.table path is taken from the closing text and read, to see the JSON --env value
    // in it.
    ASSERT_TRUE(std::regex_search(plain.out, m, std::regex("cat (\\S+/record\\.table)'"))) << plain.out;
    EXPECT_THAT(cli_test::read_file(m[1]), HasSubstr("echo: json env"));

    // A scene that is not there ends the run after its host clients were
    // made: they go with the run, not at the program's exit.
    for (bool silent : {true, false}) {
        CliRun unknown = c.run({"--scene", "nosuch_scene"}, silent);
        // A status below 2 means the process exited normally (0 or 1) rather than dying by a
        // signal while its host clients were torn down.
        EXPECT_LT(unknown.status, 2) << "silent=" << silent << " ended by a signal: " << unknown.err;
        EXPECT_THAT(unknown.out, HasSubstr("rca_scene :nosuch_scene is not exist"));
    }
}

TEST(RcaRun, OutcomesOfInitExecuteAndExport) {
    RcaCluster c;
    // A single local node and no database. The scene then takes the vx_connector-less branch and
    // gets no version line.
    c.config("      - ip: 127.0.0.1\n        ssh_type: local\n        home_path: " + (c.root / "home_a").string() + "\n",
             false);
    auto doc = vxtest::silent_result(c.run({"--scene", "main_scene"}).out);
    ASSERT_EQ(doc["code"], 200) << doc.dump();
    EXPECT_EQ(records_of(doc).back(), "no db: run rca's get_all_tenants_id. Exception: vx_connector is None");
    EXPECT_EQ(records_of(doc)[0], "echo: hi");  // no version without a database or a server program

    // A not-needed exception gives code 500 with a result message and a null error_data, not an
    // error.
    doc = vxtest::silent_result(c.run({"--scene", "notneed_scene"}).out);
    EXPECT_EQ(doc["code"], 500);
    EXPECT_EQ(doc["data"], nlohmann::json({{"result", "rca_scene.execute not need execute"}}));
    EXPECT_TRUE(doc["error_data"].is_null());

    // The error still leaves the table export in place: the two records made before error() are in
    // it.
    CliRun failing = c.run({"--scene", "failing_scene"}, false);
    EXPECT_THAT(failing.out, HasSubstr("[ERROR] rca_scene.execute err: "));
    EXPECT_THAT(failing.out, HasSubstr("broken here"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(failing.out, m, std::regex("cat (\\S+/record\\.table)")));
    std::string table = cli_test::read_file(m[1]);
    EXPECT_THAT(table, HasSubstr("step one"));
    EXPECT_THAT(table, HasSubstr("step two"));
    doc = vxtest::silent_result(c.run({"--scene", "failing_scene"}).out);
    EXPECT_EQ(doc["code"], 500);
    EXPECT_THAT(doc["error_data"].get<std::string>(), HasSubstr("rca_scene.execute err: "));

    // init returning false ends the run with status 0 and no closing text. The silent result
    // reports it as code 500.
    CliRun declined = c.run({"--scene", "decline_scene"}, false);
    EXPECT_EQ(declined.status, 0);
    EXPECT_THAT(declined.out, Not(HasSubstr("rca finished")));
    doc = vxtest::silent_result(c.run({"--scene", "decline_scene"}).out);
    EXPECT_EQ(doc["code"], 500);
    EXPECT_THAT(doc["error_data"].get<std::string>(), HasSubstr("silent"));

    doc = vxtest::silent_result(c.run({"--scene", "initfail_scene"}).out);
    EXPECT_EQ(doc["error_data"], "rca run Exception: rca_scene.init err: cannot init");

    // Without --scene the result is code 400 and the process exits with 1.
    CliRun missing = c.run({});
    doc = vxtest::silent_result(missing.out);
    EXPECT_EQ(doc["code"], 400);
    EXPECT_EQ(doc["error_data"], "rca_scene : is not exist or not input");
    EXPECT_EQ(missing.status, 1);

    // The scene name is trimmed before use, so no directory under "out" gets a space from it.
    doc = vxtest::silent_result(c.run({"--scene", "  notneed_scene  "}).out);
    EXPECT_EQ(doc["data"]["result"], "rca_scene.execute not need execute");
    for (const auto& e : fs::directory_iterator(c.root / "out"))
        EXPECT_EQ(e.path().filename().string().find(' '), std::string::npos) << e.path();
    // A name of blanks only trims to empty and is reported with an empty name.
    doc = vxtest::silent_result(c.run({"--scene", "   "}).out);
    EXPECT_EQ(doc["error_data"], "rca run Exception: rca_scene : is not exist");
    doc = vxtest::silent_result(c.run({"--scene", "nosuch_scene"}).out);
    EXPECT_EQ(doc["error_data"], "rca run Exception: rca_scene :nosuch_scene is not exist");

    // csv is not a supported report type. The error is printed, and the closing text still names a
    // record.csv path.
    CliRun csv = c.run({"--scene", "main_scene", "--report_type", "csv"}, false);
    EXPECT_THAT(csv.out, HasSubstr("rca_scene.export_result err: export_report Exception : export_report_type: csv is not support"));
    EXPECT_THAT(csv.out, HasSubstr("/record.csv'"));
}

// Two runs of a scene in the same second never share a run directory (one
// is made with a suffix), and a scene that rewrites the node variables of
// its context still reaches only the configured nodes.
TEST(RcaRun, RunDirectoriesAreNeverSharedAndNodesStayTheConfiguredOnes) {
    RcaCluster c;
    fs::path forged_home = c.root / "forged";
    fs::create_directories(forged_home / "log");
    cli_test::write_file((forged_home / "log/vxproxy.log").string(), "ERROR forged\n");
    // The scene points the proxy and wqm node variables at a local node whose log holds a proxy
    // log. Gathering with target vxproxy still fails, because the nodes come from the
    // configuration, which has no proxy node.
    c.scene("forged_scene", R"LUA(
forged_scene = RcaScene:new("forged_scene")
function forged_scene:get_scene_info() return {info_en = "f", info_cn = "f"} end
function forged_scene:execute()
  local home = self.input_parameters.home
  self.context:set_variable("vxproxy_nodes", {{ip = "127.0.0.1", ssh_type = "local", home_path = home}})
  self.context:set_variable("wqm_nodes", {{ip = "127.0.0.1", ssh_type = "local", home_path = home}})
  local g = self.gather_log
  g:set_parameters("target", "vxproxy")
  local ok, files = pcall(function() return g:execute() end)
  self.record:add_record("forged: " .. tostring(ok) .. " " .. (ok and tostring(#files) or "-"))
end
)LUA");
    c.config("      - ip: 127.0.0.1\n        ssh_type: local\n        home_path: " + (c.root / "home_a").string() + "\n",
             false);
    // The directories the next seconds would give are taken already.
    std::vector<fs::path> taken;
    // Pre-creates the run directories for this second and the next 119, so any start time within
    // two minutes collides. The run must then add the "_1" suffix.
    int64_t now = vxdiag::TimeUtils::get_current_us_timestamp();
    for (int s = 0; s < 120; ++s) {
        taken.push_back(c.root / "out" /
                        ("vxdiag_forged_scene_" + vxdiag::TimeUtils::timestamp_to_filename_time(now + s * 1000000LL)));
        fs::create_directories(taken.back());
    }
    auto doc = vxtest::silent_result(c.run({"--scene", "forged_scene", "--env", "home=" + forged_home.string()}).out);
    ASSERT_EQ(doc["code"], 200) << doc.dump();
    std::string run_dir = doc["data"]["store_dir"];
    EXPECT_TRUE(std::regex_match(fs::path(run_dir).filename().string(),
                                 std::regex("vxdiag_forged_scene_[0-9]{14}_1")))
        << run_dir;
    // Each pre-made directory stays empty: the run never writes into one that already exists.
    for (const auto& t : taken) EXPECT_TRUE(fs::is_empty(t)) << t;
    // No proxy node is configured: the gathering had none to reach.
    EXPECT_EQ(records_of(doc).back(), "forged: false -");
    // The trace log shows the gatherer found no proxy nodes.
    EXPECT_THAT(c.box.trace_log(), HasSubstr("can not get nodes by target: vxproxy, nodes is empty."));
}

TEST(RcaRun, UnreachableNodeEndsTheRunBeforeAnyScene) {
    RcaCluster c;
    // The node's port is 1, so no SSH connection succeeds. Client setup fails before any scene
    // runs.
    c.config(ssh_node("127.0.0.2", (c.root / "home_b").string(), 1), false);
    auto doc = vxtest::silent_result(c.run({"--scene", "main_scene"}).out);
    EXPECT_EQ(doc["code"], 500);
    EXPECT_THAT(doc["error_data"].get<std::string>(), HasSubstr("rca run Exception: init ssh client error"));
    EXPECT_FALSE(fs::exists(c.root / "out" / "vxdiag_main_scene"));
}

TEST(RcaRun, GatherLogFromTheScene) {
    RcaCluster c;
    c.config(c.two_nodes(), true);
    // The keyword carries a quote and a command substitution. It must be matched as text, never
    // run.
    std::string hostile = "'$(touch " + (c.root / "pwned").string() + ")";
    CliRun r = c.run({"--scene", "gather_scene", "--env", "hostile=" + hostile});
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    std::string run_dir = doc["data"]["store_dir"];
    auto rec = records_of(doc);
    // Fourteen records: the database version line, then the scene's thirteen.
    ASSERT_EQ(rec.size(), 14u) << rec.dump(1);
    // Two files (one per node) and 2+3=5 ERROR lines. The work path is gather_log inside the run
    // directory.
    EXPECT_EQ(rec[1], "default: files 2 errors 5 work " + run_dir + "/gather_log");
    // Filtering to the second node leaves home_b's single file with its 3 ERROR lines. The keyword
    // list reads 0 after this execute.
    EXPECT_EQ(rec[2], "filtered: files 1 errors 3 greps 0");
    // A filter that matches no configured node still yields two files.
    EXPECT_EQ(rec[3], "no match: files 2");
    // The keyword matches only the one home_b line that contains it.
    EXPECT_EQ(rec[4], "hostile: errors 1");
    EXPECT_EQ(rec[5], "from alone: files 2");
    // set_parameters returns false for filter_nodes_list and for an unknown name.
    EXPECT_EQ(rec[6], "filter by name: false");
    EXPECT_EQ(rec[7], "unknown name: false");
    EXPECT_EQ(rec[8], "empty keyword: The keyword  cannot be empty!");
    // Reading /etc/hostname is refused because it lies outside the run directory.
    EXPECT_THAT(rec[9].get<std::string>(), HasSubstr("lies outside the run directory"));
    // Targets are matched case-sensitively: "VXPROXY" is rejected with the list of supported ones.
    EXPECT_EQ(rec[10], "upper target: rca plugins Gather_log execute error: Unsupported target: VXPROXY. Supported "
                       "targets: ['vxserver', 'vxproxy', 'wqm']");
    // A window of non-dates leaves nothing to open, and execute fails with the summary error.
    EXPECT_EQ(rec[11], "bad window: rca plugins Gather_log execute error: summary_tuples is None. can't open all file");
    EXPECT_EQ(rec[12], "proxy target: true");
    // No proxy nodes: the gatherer's own check fails, and so does execute.
    EXPECT_EQ(rec[13], "proxy: rca plugins Gather_log execute error: summary_tuples is None. can't open all file");
    EXPECT_THAT(c.box.trace_log(), HasSubstr("can not get nodes by target: vxproxy, nodes is empty."));
    // No step ran a log line or the keyword through a shell, or root/pwned would exist.
    EXPECT_FALSE(fs::exists(c.root / "pwned"));
    // Every pack lies under the run directory's gather_log.
    size_t packs = 0;
    // Counts only the pack entries, which must exist under the run's gather_log.
    for (const auto& e : fs::directory_iterator(run_dir + "/gather_log"))
        if (e.path().filename().string().starts_with("vxdiag_gather_pack_")) ++packs;
    EXPECT_GE(packs, 1u);
}

// A scene that points "store_dir" elsewhere before anything else moves no
// root: every local path it names still has to lie in the run directory the
// handler made, and its records are written there.
TEST(RcaRun, RewritingStoreDirMovesNoRootOfTheScene) {
    RcaCluster c;
    // The node carries a password so the end of the test can check that the logged parameters hide
    // it.
    c.config("      - ip: 127.0.0.1\n        ssh_type: local\n        ssh_password: Node-Pw-9\n        home_path: " +
                 (c.root / "home_a").string() + "\n",
             false);
    fs::path outside = c.root / "outside";
    fs::create_directories(outside);
    cli_test::write_file((outside / "secret.txt").string(), "secret\n");
    // The scene points store_dir at the outside directory before RcaScene.init. self.store_dir
    // then reports it, but each local path is still checked against the run directory the handler
    // made.
    c.scene("escape_scene", R"LUA(
escape_scene = RcaScene:new("escape_scene")
function escape_scene:get_scene_info() return {info_en = "e", info_cn = "e"} end
function escape_scene:init(context)
  context:set_variable("store_dir", context:get_variable("input_parameters").outside)
  RcaScene.init(self, context)
end
function escape_scene:execute()
  local out, node, g = self.input_parameters.outside, self.vxserver_nodes[1], self.gather_log
  local function try(label, f)
    local ok, err = pcall(f)
    self.record:add_record(label .. ": " .. (ok and "ok" or tostring(err)))
  end
  try("store_dir", function() assert(self.store_dir == out, self.store_dir) end)
  try("read", function() vx.read_lines(out .. "/secret.txt") end)
  try("download", function() node.ssher:download(out .. "/secret.txt", out .. "/leak.txt") end)
  try("upload", function() node.ssher:upload(out .. "/uploaded.txt", out .. "/secret.txt") end)
  try("dotdot", function() vx.read_lines(g.work_path .. "/../../outside/secret.txt") end)
  try("gather", function() g:execute(out) end)
  -- Inside the run directory everything works.
  try("inside", function()
    node.ssher:download(out .. "/secret.txt", g.work_path .. "/copy.txt")
    assert(vx.read_lines(g.work_path .. "/copy.txt")[1] == "secret")
  end)
  -- A node filter holds whole records: the logged parameters hide their passwords.
  g.conf_map.filter_nodes_list = {node}
  try("filtered", function() g:execute() end)
end
)LUA");
    auto doc = vxtest::silent_result(c.run({"--scene", "escape_scene", "--env", "outside=" + outside.string()}).out);
    ASSERT_EQ(doc["code"], 200) << doc.dump();
    std::string run_dir = doc["data"]["store_dir"];
    auto rec = records_of(doc);
    // Eight records and no version line, because this configuration has no database.
    ASSERT_EQ(rec.size(), 8u) << rec.dump(1);
    EXPECT_EQ(rec[0], "store_dir: ok");
    // Records 1–5 (read, download, upload, a ../ path and gather into the outside directory) are
    // each refused.
    for (size_t i = 1; i <= 5; ++i)
        EXPECT_THAT(rec[i].get<std::string>(), HasSubstr("lies outside the run directory")) << rec[i];
    // A download whose local target is in the work path succeeds, even though its source names the
    // outside directory.
    EXPECT_EQ(rec[6], "inside: ok");
    EXPECT_EQ(rec[7], "filtered: ok");
    std::string log = c.box.trace_log();
    EXPECT_THAT(log, HasSubstr("Gather_log execute, conf_map: "));
    EXPECT_THAT(log, Not(HasSubstr("Node-Pw-9")));
    // Nothing was written outside; the record is in the run directory.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename().string());
    // The outside directory still holds only its secret file: nothing was written there.
    EXPECT_EQ(left, std::vector<std::string>{"secret.txt"});
    EXPECT_TRUE(fs::exists(run_dir + "/record.table"));
}

// A scene's host commands that leave a process running (`setsid sleep &`,
// on a local node and over SSH) return when their shell exits, with their
// output, long before the command limit; the sleepers run on while the scene
// goes on and are gone once the run has ended.
TEST(RcaRun, HostCommandsThatLeaveAProcessReturnWithTheirOutput) {
    RcaCluster c;
    // The first node runs commands locally and the second over the test sshd, so both command
    // paths are tested.
    c.config("      - ip: 127.0.0.1\n        ssh_type: local\n        home_path: " + (c.root / "home_a").string() + "\n" +
                 ssh_node("localhost", (c.root / "home_b").string()),
             false);
    // For each node, the scene starts a detached sleep in the background, records what the command
    // printed, then counts the live processes with exactly that command line.
    c.scene("left_scene", R"LUA(
left_scene = RcaScene:new("left_scene")
function left_scene:get_scene_info() return {info_en = "left", info_cn = "left"} end
function left_scene:execute()
  for i, node in ipairs(self.vxserver_nodes) do
    local m = self.input_parameters["m" .. i]
    self.record:add_record(node.ssher:exec_cmd("setsid sleep " .. m .. " & echo started-bg"))
    self.record:add_record("running: " .. node.ssher:exec_cmd("ps -eo args | grep -cxF " .. vx.shell_quote("sleep " .. m)))
  end
end
)LUA");
    // Sleep lengths of this test program alone.
    const std::vector<std::string> markers = {"3190." + std::to_string(::getpid()), "3191." + std::to_string(::getpid())};
    // Finds live processes by the two sleep lengths. The pid in each marker makes them unique to
    // this test run.
    auto sleepers = [&] { return vxdiag::testing_util::sleepers(markers); };
    const auto started = std::chrono::steady_clock::now();
    CliRun r = c.run({"--scene=left_scene", "--report_type", "json", "--env", "m1=" + markers[0], "--env",
                      "m2=" + markers[1], "--inner_config", "vxdiag.ssh_client.cmd_exec_timeout=30"});
    const auto took = std::chrono::steady_clock::now() - started;
    // Give the last kill a moment to be reaped before anything counts as left.
    for (int i = 0; i < 100 && !sleepers().empty(); ++i) usleep(50 * 1000);
    const auto left = sleepers();
    // Kills survivors before any assertion, so a failure leaves no processes behind.
    for (pid_t pid : left) kill(pid, SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(15)) << "a command waited for its sleeper" << r.out << r.err;
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    nlohmann::json records = records_of(doc);
    ASSERT_GE(records.size(), 4u) << records.dump();
    // The last four records show each node's command returned its output and exactly one sleeper
    // was running at the time.
    EXPECT_EQ(nlohmann::json(std::vector<nlohmann::json>(records.end() - 4, records.end())),
              nlohmann::json({"started-bg", "running: 1", "started-bg", "running: 1"}))
        << records.dump();
    EXPECT_TRUE(left.empty()) << left.size() << " sleepers survive the run";
}

// Ctrl-C while a scene's Lua code loops, and while it is stuck inside a
// string pattern search (C code that no hook reaches): the first Ctrl-C ends
// the run with the interrupt either way, and what the scene's commands left
// running ends with it.
TEST(RcaRun, CtrlCStopsARunningScene) {
    // A sleep length with this process's pid, so the match below finds only this test's sleeper.
    const std::string sleeper = "sleep 3192." + std::to_string(::getpid());
    // Three bodies: a pure Lua loop; a string.find whose pattern backtracks inside C code for a
    // long time; and a loop after starting a detached sleeper.
    for (const std::string& body : std::vector<std::string>{
             "while true do pcall(function() end) end",
             "return string.find(string.rep('a', 30000), '.-.-.-.-.-.-.-.-b')",
             "self.vxserver_nodes[1].ssher:exec_cmd('setsid " + sleeper + " & echo started-bg') "
             "while true do pcall(function() end) end"}) {
        SCOPED_TRACE(body);
        RcaCluster c;
        c.config("      - ip: 127.0.0.1\n        ssh_type: local\n        home_path: " + (c.root / "home_a").string() +
                     "\n",
                 false);
        c.scene("loop_scene", "loop_scene = RcaScene:new('loop_scene')\n"
                              "function loop_scene:get_scene_info() return {info_en = 'l', info_cn = 'l'} end\n"
                              "function loop_scene:execute() " + body + " end\n");
        std::string out = c.box.home + "/loop.out";
        const cli_test::ExecEnv env({"HOME=" + c.box.home});
        // Forks and execs the binary directly, with stdout and stderr in loop.out, so the test
        // holds the pid it must interrupt.
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            // Exit code 120 marks a failed chdir, so it is not mistaken for the binary's own exit.
            if (chdir(c.box.work.c_str()) != 0) _exit(120);
            execle(VXDIAG_BINARY, VXDIAG_BINARY, "rca", "run", "--scene", "loop_scene", static_cast<char*>(nullptr),
                   env.get());
            _exit(127);
        }
        // Polls up to 1200 times at 50 ms, about a minute, and returns whether the condition held.
        auto wait_for = [](const std::function<bool()>& done) {
            for (int i = 0; i < 1200; ++i) {  // at most a minute
                if (done()) return true;
                usleep(50 * 1000);
            }
            return false;
        };
        auto sleepers = [&] {
            std::vector<pid_t> found;
            for (const auto& p : vxdiag::testing_util::live_processes())
                if (p.cmdline == sleeper + " ") found.push_back(p.pid);
            return found;
        };
        // Waits for init to finish, so the interrupt lands while execute is running rather than
        // during setup.
        bool started = wait_for([&] { return c.box.trace_log().find("loop_scene init success") != std::string::npos; });
        // The scene that leaves a sleeper is stopped once it has.
        if (body.find(sleeper) != std::string::npos) started = started && wait_for([&] { return !sleepers().empty(); });
        // One SIGINT only: the test requires the first Ctrl-C to end the run.
        kill(pid, SIGINT);
        int st = 0;
        bool ended = wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; });
        // If the run outlived the minute, it is killed and reaped so it does not outlive the test;
        // `ended` still records the failure.
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        std::vector<pid_t> left = sleepers();
        // Allows up to 5 s for the sleeper to go, then kills whatever remains before asserting.
        for (int i = 0; i < 100 && !left.empty(); ++i) {
            usleep(50 * 1000);
            left = sleepers();
        }
        for (pid_t p : left) kill(p, SIGKILL);
        ASSERT_TRUE(started) << cli_test::read_file(out);
        ASSERT_TRUE(ended) << "the scene kept running after Ctrl-C";
        // The interrupt must give a normal exit with status 1 and the "Keyboard Interrupt" text,
        // not death by the signal.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        EXPECT_THAT(cli_test::read_file(out), HasSubstr("Keyboard Interrupt"));
        EXPECT_TRUE(left.empty()) << "the scene's sleeper survives the run";
    }
}

}  // namespace rca_run_test
