// `gather dbms_xplan` against the fixture trace XP-TRACE-1 of tenant t1 and
// two server nodes on the test sshd (localhost and 127.0.0.2), each with its
// own home tree. The database writes no optimizer trace here: a helper
// thread reads the identifier from the result file and plants the trace
// file in one node's log directory while the gatherer retries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "node_gather_fixture.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"


namespace gather_dbms_xplan_test {

using namespace vxdiag;
using cli_test::CliRun;
using cli_test::CliSandbox;
using vxtest::SqlRelay;
using vxtest::TestDb;
namespace fs = std::filesystem;
namespace rr = vxtest::relay_rules;

namespace {

// Wraps the text in single quotes and doubles each embedded quote, as YAML single-quoted scalars
// require; e.g. home 'two' becomes 'home ''two''', so the blank and the quotes of the second
// node's home path reach the program intact.
std::string yaml_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

// Plants "<prefix>_<identifier>.trac" into `log_dir` once the identifier
// shows in a result file under `search_root`.
class Planter {
public:
    // The thread starts at once, and the lambda holds its own copies of the arguments. thread_ is
    // declared after stop_ and planted_, so both are already constructed when the thread first
    // reads them.
    Planter(std::string search_root, std::string log_dir, size_t size = 64)
        : thread_([=, this] { run(search_root, log_dir, size); }) {}
    // Setting stop_ ends the polling loop at its next check, so a Planter that never finds an
    // identifier does not hold the test for the full 60 seconds at destruction.
    ~Planter() {
        stop_ = true;
        thread_.join();
    }
    std::string planted() const { return planted_; }

private:
    // Polls every 50 ms for up to 60 s and walks the whole tree under root, because with the
    // default store the pack directory gets a generated name below the working directory. It
    // plants at most one file and then returns.
    void run(const std::string& root, const std::string& log_dir, size_t size) {
        // Takes vxdiag_ plus exactly six letters or digits from the identifier argument the result
        // file records. For example, identifier=>'vxdiag_Ab12Cd' yields
        // log_dir/vxserver_vxdiag_Ab12Cd.trac, a name that the *_vxdiag_*.trac clean-up also
        // matches.
        static const std::regex id_re(R"(identifier=>'(vxdiag_[A-Za-z0-9]{6})')");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            std::error_code ec;
            // The root may not exist yet while the gatherer is starting. The error code then ends
            // this pass quietly and the outer loop tries again, instead of throwing on the helper
            // thread.
            for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (it->path().filename() != "vxdiag_dbms_xplan_display_cursor.txt") continue;
                std::string text = cli_test::read_file(it->path().string());
                std::smatch m;
                // The result file can exist before the identifier is written into it; the next
                // pass rereads it.
                if (!std::regex_search(text, m, id_re)) continue;
                std::string path = log_dir + "/vxserver_" + m[1].str() + ".trac";
                // The content is size bytes of 't'. Tests compare the fetched copy against the
                // same string, and a size of 1024 checks the 1k limit.
                cli_test::write_file(path, std::string(size, 't'));
                planted_ = path;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Atomic because the destructor writes it on the test's thread while run reads it on the
    // helper thread.
    std::atomic<bool> stop_{false};
    std::string planted_;
    std::thread thread_;
};

// The server version, and the fixture's stand-ins in place of the package's routines.
std::vector<vxtest::RelayRule> rules(const std::string& version) {
    // Starts from the rules for the given server version, then adds one rename for each of the
    // four routines. Statements the program sends to dbms_xplan.X reach the database as
    // vxtest_xplan.X, the fixture's routines.
    auto r = rr::vexora(version);
    for (const char* name : {"enable_opt_trace", "disable_opt_trace", "set_opt_trace_parameter", "display_cursor"})
        r.push_back(rr::rename(std::string("dbms_xplan.") + name, std::string("vxtest_xplan.") + name));
    return r;
}

// A statement the relay received as the program sent it.
bool received(const SqlRelay& relay, const std::string& fragment) {
    // Matches on the received text, which is the statement before any rename. That lets tests
    // check for dbms_xplan names the program really sent.
    for (const auto& s : relay.statements())
        if (s.received.find(fragment) != std::string::npos) return true;
    return false;
}

// Holds one sandbox, one relay and two node homes, and writes the cluster config only when run is
// called. Tests may edit nodes after construction and before the run.
class DbmsXplan {
public:
    explicit DbmsXplan(const std::string& version = "4.2.5.0", const std::string& home2_name = "home2")
        : relay(rules(version)) {
        home1 = box.home + "/home1";
        home2 = box.home + "/" + home2_name;
        // Each home gets an empty log directory; planted traces and stale .trac files go there.
        fs::create_directories(home1 + "/log");
        fs::create_directories(home2 + "/log");
        key = (node_gather_test::sshd_dir() / "client_key").string();
        nodes = node(home1, "localhost") + node(home2, "127.0.0.2");
        store = box.home + "/out";
    }
    std::string node(const std::string& home, const std::string& ip, const std::string& extra = "") const {
        return "      - ip: " + ip + "\n        ssh_port: " + vxtest::TestSshd::port_text() + "\n        ssh_username: root\n        ssh_key_file: " +
               yaml_quoted(key) + "\n        home_path: " + yaml_quoted(home) + "\n" + extra;
    }
    // db_port is the relay's port, not the database's, so every statement passes through the
    // relay's rules and is recorded there.
    void write_config() {
        config = box.home + "/config.yml";
        cli_test::write_file(config, "vxcluster:\n  vx_cluster_name: xp\n  db_host: 127.0.0.1\n  db_port: " +
                                         std::to_string(relay.port()) + "\n  tenant_sys:\n    user: " +
                                         yaml_quoted(TestDb::user()) + "\n    password: " +
                                         yaml_quoted(TestDb::password()) + "\n  servers:\n    nodes:\n" + nodes);
    }
    // Silent logging makes standard output hold only the JSON result that result_of reads. With
    // with_store false no --store_dir is passed, and the pack lands under the sandbox's working
    // directory.
    CliRun run(std::vector<std::string> extra, bool with_store = true) {
        write_config();
        std::vector<std::string> args{"gather", "dbms_xplan", "-c", config, "--inner_config",
                                      "vxdiag.logger.silent=true"};
        if (with_store) args.insert(args.end(), {"--store_dir", store});
        args.insert(args.end(), extra.begin(), extra.end());
        return box.run(args);
    }
    std::vector<std::string> user() const {
        return {"--trace_id", "XP-TRACE-1", "--user", TestDb::app_user(), "--password", TestDb::app_password()};
    }
    // Lists every file name in home/log, not only traces. Tests compare it only with empty or
    // single-element lists, so the iteration order does not matter.
    std::vector<std::string> traces(const std::string& home) const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(home + "/log")) out.push_back(e.path().filename().string());
        return out;
    }

    CliSandbox box;
    SqlRelay relay;
    std::string home1, home2, key, nodes, store, config;
};

// A missing result adds a non-fatal failure and still returns the null value, so the caller's own
// checks also fail and show the output.
nlohmann::json result_of(const CliRun& r) {
    nlohmann::json j = vxtest::silent_result(r.out);
    if (j.is_null()) ADD_FAILURE() << "no JSON result: " << r.out << r.err;
    return j;
}

}  // namespace

// The trace lies on the second node only, whose home path holds a blank and
// a quote; a docker node gets no row and only a clean-up warning; stale
// trace files of other runs go; the tenant password is never shown.
TEST(GatherDbmsXplan, TraceOnTheSecondNodeIsFetched) {
    DbmsXplan x("4.2.5.0", "home 'two'");
    // A docker node whose container does not exist. It should get no result row, only a warning
    // from the clean-up.
    x.nodes += "      - ip: 127.0.0.3\n        ssh_type: docker\n        container_name: no_such_container\n"
               "        home_path: /nowhere\n";
    // Stale traces from other runs, one per node. Both must be removed, while keep.log on the
    // second node must stay.
    cli_test::write_file(x.home1 + "/log/old_vxdiag_AAAAAA.trac", "old");
    cli_test::write_file(x.home2 + "/log/old_vxdiag_BBBBBB.trac", "old");
    cli_test::write_file(x.home2 + "/log/keep.log", "kept");
    // Created before the run so that it polls while the gatherer retries. It plants only in the
    // second home, so the first node reports the file as not found.
    Planter planter(x.store, x.home2 + "/log");
    CliRun r = x.run(x.user());
    auto j = result_of(r);
    ASSERT_EQ(j["code"], 200) << r.out << r.err;
    EXPECT_EQ(j["data"]["store_dir"], x.store);
    ASSERT_NE(planter.planted(), "");
    std::string name = fs::path(planter.planted()).filename().string();
    // The local copy's name is the node address with dots turned into underscores, then the
    // trace's file name, e.g. 127_0_0_2_vxserver_vxdiag_Ab12Cd.trac.
    EXPECT_EQ(cli_test::read_file(x.store + "/127_0_0_2_" + name), std::string(64, 't'));
    std::string log = x.box.trace_log();
    EXPECT_NE(log.find("Gather dbms_xplan.enable_opt_trace:"), std::string::npos);
    EXPECT_NE(log.find("file not found."), std::string::npos);  // the first node's row
    EXPECT_NE(log.find("| Completed"), std::string::npos);
    EXPECT_NE(log.find("Skip gather from node 127.0.0.3 because it is a docker or kubernetes node"), std::string::npos);
    EXPECT_NE(log.find("node: 127.0.0.3. recycle *_vxdiag_*.trac in vxserver log dir failed"), std::string::npos);
    // Every *_vxdiag_*.trac is gone from both nodes; other files stay.
    EXPECT_EQ(x.traces(x.home1), std::vector<std::string>{});
    EXPECT_EQ(x.traces(x.home2), std::vector<std::string>{"keep.log"});
    // The result file: an optimizer-trace block per attempt, then the cursor.
    std::string result = cli_test::read_file(x.store + "/vxdiag_dbms_xplan_display_cursor.txt");
    // Position 0: the result file begins with the isolation-level statement and the enable call.
    EXPECT_EQ(result.find("vxclient> SET TRANSACTION ISOLATION LEVEL READ COMMITTED;\ncall dbms_xplan.enable_opt_trace();"),
              0u);
    EXPECT_NE(result.find("explain select name from t1 where id = 2\n"), std::string::npos);
    EXPECT_NE(result.find("vxclient> SELECT CONVERT(DBMS_XPLAN.DISPLAY_CURSOR(88, 'all', '127.0.0.1',  2882, 1002) "
                          "USING utf8mb4) FROM DUAL\n"),
              std::string::npos);
    EXPECT_NE(result.find("Plan 88 on 127.0.0.1:2882 of tenant 1002"), std::string::npos);
    EXPECT_TRUE(received(x.relay, "call dbms_xplan.set_opt_trace_parameter(identifier=>'vxdiag_"));
    EXPECT_TRUE(x.relay.saw("trace_id='XP-TRACE-1'"));
    // The application password, given on the command line, must not appear in the output, the
    // errors or the trace log.
    for (const std::string& text : {r.out, r.err, log}) EXPECT_EQ(text.find(TestDb::app_password()), std::string::npos);
}

// The trace on the first node: its row completes, the second node's row
// reports the file not found; the default pack directory under "./"; a
// file at the size limit is refused and removed.
TEST(GatherDbmsXplan, TraceOnTheFirstNodeAndTheSizeLimit) {
    {
        DbmsXplan x;
        // The Planter searches the working directory, since no --store_dir is passed and the
        // generated pack directory sits below it.
        Planter planter(x.box.work, x.home1 + "/log");
        CliRun r = x.run(x.user(), false);
        auto j = result_of(r);
        ASSERT_EQ(j["code"], 200) << r.out << r.err;
        std::string shown = j["data"]["store_dir"];
        EXPECT_EQ(shown.rfind("./vxdiag_gather_pack_", 0), 0u) << shown;
        // The reported store_dir is relative, starting with "./", so it is resolved against the
        // sandbox's working directory.
        std::string pack = x.box.work + "/" + shown;
        ASSERT_NE(planter.planted(), "");
        EXPECT_TRUE(fs::exists(pack + "/localhost_" + fs::path(planter.planted()).filename().string()));
        std::string log = x.box.trace_log();
        EXPECT_NE(log.find("execution on Node 127.0.0.2 failed: file not found."), std::string::npos);
        EXPECT_EQ(x.traces(x.home1), std::vector<std::string>{});
    }
    {
        DbmsXplan x;
        // 1024 bytes against the 1k limit set below: the file at the limit is refused, and the
        // node's copy is deleted as well.
        Planter planter(x.store, x.home1 + "/log", 1024);
        CliRun r = x.run([&] {
            auto a = x.user();
            a.insert(a.end(), {"--inner_config", "vxdiag.basic.file_size_limit=1k"});
            return a;
        }());
        ASSERT_EQ(result_of(r)["code"], 200) << r.out << r.err;
        EXPECT_NE(x.box.trace_log().find("Error:File too large"), std::string::npos);
        EXPECT_FALSE(fs::exists(planter.planted()));
        EXPECT_EQ(x.traces(x.home1), std::vector<std::string>{});
    }
}

// Never planted: eight warnings, then 500 "execute failed"; an unreachable
// node's row asks to check the node; the clean-up still runs.
TEST(GatherDbmsXplan, TraceNeverWrittenFailsAfterEightAttempts) {
    // Without a Planter no trace ever appears, so every attempt fails. The extra node on port 1
    // cannot be reached.
    DbmsXplan x;
    x.nodes += "      - ip: 127.0.0.9\n        ssh_port: 1\n        ssh_username: root\n        home_path: /nowhere\n";
    cli_test::write_file(x.home1 + "/log/old_vxdiag_AAAAAA.trac", "old");
    CliRun r = x.run(x.user());
    auto j = result_of(r);
    EXPECT_EQ(j["code"], 500);
    EXPECT_EQ(j["error_data"], "execute failed: get dbms_xplan result failed, error: optimizer trace file not found on "
                               "any node after 8 attempts");
    std::string log = x.box.trace_log();
    EXPECT_EQ(cli_test::count(log, "failed to gather dbms_xplan.enable_opt_trace, wait to retry"), 8u);
    EXPECT_NE(log.find("optimizer trace file not found on any node after 8 attempts"), std::string::npos);
    EXPECT_NE(log.find("ssh root@127.0.0.9: failed, Please check the node conf."), std::string::npos);
    // The stale trace is removed even though the gather failed.
    EXPECT_EQ(x.traces(x.home1), std::vector<std::string>{});
}

TEST(GatherDbmsXplan, ScopesVersionsAndRequiredOptions) {
    {
        SCOPED_TRACE("--scope display_cursor: no trace, clean-up on every node");
        DbmsXplan x;
        cli_test::write_file(x.home2 + "/log/old_vxdiag_BBBBBB.trac", "old");
        CliRun r = x.run([&] {
            auto a = x.user();
            a.insert(a.end(), {"--scope", "display_cursor"});
            return a;
        }());
        ASSERT_EQ(result_of(r)["code"], 200) << r.out;
        // With scope display_cursor the optimizer trace is never enabled, yet the clean-up still
        // removes the stale trace on the second node.
        EXPECT_FALSE(received(x.relay, "enable_opt_trace"));
        EXPECT_NE(x.box.trace_log().find("Gather dbms_xplan.display_cursor:"), std::string::npos);
        EXPECT_EQ(x.traces(x.home2), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("--scope bogus: a warning, both steps");
        DbmsXplan x;
        Planter planter(x.store, x.home1 + "/log");
        CliRun r = x.run([&] {
            auto a = x.user();
            a.insert(a.end(), {"--scope", "bogus"});
            return a;
        }());
        ASSERT_EQ(result_of(r)["code"], 200) << r.out;
        std::string log = x.box.trace_log();
        EXPECT_NE(log.find("invalid --scope option: 'bogus'. Valid options are: all, opt_trace, display_cursor. "
                           "Setting default --scope=all."),
                  std::string::npos);
        // An unknown scope falls back to all, so both the trace step and the cursor step run.
        EXPECT_TRUE(received(x.relay, "call dbms_xplan.enable_opt_trace();"));
        EXPECT_NE(log.find("Gather dbms_xplan.display_cursor:"), std::string::npos);
    }
    {
        SCOPED_TRACE("4.2.4.9 refused");
        DbmsXplan x("4.2.4.9");
        cli_test::write_file(x.home1 + "/log/old_vxdiag_AAAAAA.trac", "old");
        auto j = result_of(x.run(x.user()));
        EXPECT_EQ(j["code"], 500);
        EXPECT_EQ(j["error_data"], "execute failed: DBMS_XPLAN feature requires Vexora version >= 4.2.5.0. Current "
                                   "version: 4.2.4.9 is not supported.");
        EXPECT_NE(x.box.trace_log().find("DBMS_XPLAN feature requires Vexora version >= 4.2.5.0. Current version: "
                                         "4.2.4.9 is not supported."),
                  std::string::npos);
        EXPECT_EQ(x.traces(x.home1), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("unknown trace");
        DbmsXplan x;
        // NOPE matches no audit row, so the run fails before any trace work begins.
        auto j = result_of(x.run({"--trace_id", "NOPE", "--user", TestDb::app_user()}));
        EXPECT_EQ(j["error_data"].get<std::string>().rfind("execute failed: The data queried with the specified "
                                                           "trace_id NOPE from gv$vx_sql_audit is empty.",
                                                           0),
                  0u)
            << j["error_data"];
        EXPECT_NE(x.box.trace_log().find("The data queried with the specified trace_id NOPE from gv$vx_sql_audit is "
                                         "empty."),
                  std::string::npos);
    }
    {
        SCOPED_TRACE("no --user");
        DbmsXplan x;
        // Without --user the run fails during initialisation, before any result file is written.
        auto j = result_of(x.run({"--trace_id", "XP-TRACE-1"}));
        EXPECT_EQ(j["error_data"], "init failed: option --user not found, please provide");
        EXPECT_NE(x.box.trace_log().find("option --user not found, please provide"), std::string::npos);
        EXPECT_FALSE(fs::exists(x.store + "/vxdiag_dbms_xplan_display_cursor.txt"));
    }
}

// A cursor plan that cannot be read (the statement's user cannot log in)
// fails the gather, whatever the scope, and the result says why; with the
// optimizer trace alone the run never asks for the cursor.
TEST(GatherDbmsXplan, CursorPlanThatCannotBeReadFailsTheGather) {
    DbmsXplan x;
    // A wrong password for the statement's user makes the cursor query fail, and that failure must
    // fail the whole gather.
    CliRun r = x.run({"--trace_id", "XP-TRACE-1", "--user", TestDb::app_user(), "--password", "Wr0ng-pw",
                      "--scope", "display_cursor"});
    auto j = result_of(r);
    EXPECT_EQ(j["code"], 500) << r.out;
    // Besides code 500 in the JSON, the process exits with status 1.
    EXPECT_EQ(r.status, 1);
    std::string why = j["error_data"];
    EXPECT_EQ(why.rfind("execute failed: dbms_xplan.display_cursor report failed: ", 0), 0u) << why;
    EXPECT_NE(why.find("Access denied"), std::string::npos) << why;
    // The database's Access denied text passes through to the result, but the wrong password
    // itself must not.
    EXPECT_EQ(why.find("Wr0ng-pw"), std::string::npos) << why;
    EXPECT_NE(x.box.trace_log().find("dbms_xplan.display_cursor report> SELECT CONVERT(DBMS_XPLAN.DISPLAY_CURSOR("),
              std::string::npos);
    EXPECT_FALSE(fs::exists(x.store + "/vxdiag_dbms_xplan_display_cursor.txt"));
}

}  // namespace gather_dbms_xplan_test
