// Every way of stopping a run, seen from outside: the built binaries get a
// real signal by PID (or reach a time limit) while a statement, a host
// command, a tool call or a model reply is running. Each run ends promptly
// with its interrupt outcome, writes nothing after the signal, and nothing it
// started survives: no process carrying the run's tag (in its environment or
// command line) and no statement of it in the MariaDB process list.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../unit/cli_process.hpp"
#include "acp_client.hpp"
#include "common/tool/shell_quote.hpp"
#include "mcp_test_server.hpp"
#include "node_gather_fixture.hpp"
#include "scene_fixture.hpp"
#include "scripted_model_server.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"
#include "hermetic_env.hpp"
#include "../unit/proc_text.hpp"

namespace stop_paths_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::McpTestHttpServer;
using vxdiag::testing_util::ScriptedModelServer;
using vxtest::TestDb;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace rr = vxtest::relay_rules;

// A tag unique to one run of one test.
std::string new_tag(const std::string& what) {
    static std::atomic<int> n{0};
    return "stoptag_" + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

using vxdiag::testing_util::read_proc;

// Live processes (zombies do not count) whose environment or command line
// holds `tag`, with their command lines.
std::map<pid_t, std::string> marked(const std::string& tag) { return vxdiag::testing_util::tagged(tag); }

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// True once no process of the run is left; those still there are listed
// and killed.
::testing::AssertionResult nothing_left(const std::string& tag) {
    if (wait_for([&] { return marked(tag).empty(); }, std::chrono::seconds(20))) return ::testing::AssertionSuccess();
    auto left = marked(tag);
    std::string list;
    for (const auto& [pid, cmd] : left) {
        list += "\n  " + std::to_string(pid) + ": " + cmd;
        ::kill(pid, SIGKILL);
    }
    return ::testing::AssertionFailure() << "processes of the run survive:" << list;
}

// A process of the run whose command line holds `word`.
bool runs(const std::string& tag, const std::string& word) {
    for (const auto& [pid, cmd] : marked(tag))
        if (cmd.find(word) != std::string::npos) return true;
    return false;
}

// A sleep length unique to one test of one test program ("<n>.<pid>"
// seconds), by which the sleepers a command leaves behind are counted.
std::string sleeper_marker() {
    static std::atomic<int> n{0};
    return std::to_string(3090 + ++n) + "." + std::to_string(::getpid());
}

// A command that leaves `sleep <marker>` running in a session of its own
// (holding the command's output open) and says so.
std::string leaving_command(const std::string& marker) { return "setsid sleep " + marker + " & echo started-bg"; }

// Counts, on the host that runs it, the sleepers of each of `markers`, a
// line each. A sleeper left in the background shows once the process that
// starts it has got that far, which a busy machine may not have done when the
// command returned: the process table is read again until every one shows,
// for at most five seconds.
std::string sleeper_count_command(const std::vector<std::string>& markers) {
    std::string each;
    for (const auto& m : markers) each += " " + vxdiag::shell_quote("sleep " + m);
    return "i=0; while :; do p=$(ps -eo args); all=1; for m in" + each +
           "; do printf '%s\\n' \"$p\" | grep -qxF \"$m\" || { all=0; break; }; done; "
           "{ [ $all = 1 ] || [ $i -ge 50 ]; } && break; i=$((i+1)); sleep 0.1; done; "
           "for m in" + each + "; do printf '%s\\n' \"$p\" | grep -cxF \"$m\"; done";
}

// The live sleepers of `marker` on this host (the test sshd's too).
std::vector<pid_t> sleepers(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& p : vxdiag::testing_util::live_processes())
        if (p.cmdline == "sleep " + marker + " ") found.push_back(p.pid);
    return found;
}

// True once no sleeper of `markers` is left (a moment is given for the last
// kill to be reaped); those still there are listed and killed.
::testing::AssertionResult no_sleepers(const std::vector<std::string>& markers) {
    auto left = [&] {
        std::vector<pid_t> all;
        for (const auto& m : markers)
            for (pid_t pid : sleepers(m)) all.push_back(pid);
        return all;
    };
    if (wait_for([&] { return left().empty(); }, std::chrono::seconds(5))) return ::testing::AssertionSuccess();
    std::string list;
    for (pid_t pid : left()) {
        list += " " + std::to_string(pid);
        ::kill(pid, SIGKILL);
    }
    return ::testing::AssertionFailure() << "sleepers left behind survive the run:" << list;
}

// Statements of the run in the process list (the tag is in their text).
int statements(const std::string& tag) {
    auto r = vxtest::run_shell(vxtest::mariadb_command(
        TestDb::port(), "-N -e " + vxdiag::shell_quote("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO "
                                                       "LIKE '%" + tag + "%' AND INFO NOT LIKE '%PROCESSLIST%'")));
    return r.status == 0 ? std::atoi(r.output.c_str()) : -1;
}

void admin(const std::string& sql) {
    auto r = vxtest::run_shell(vxtest::mariadb_command(TestDb::port(), "-e " + vxdiag::shell_quote(sql)));
    ASSERT_EQ(r.status, 0) << r.output;
}

// Every regular file below `dir` with its size and change time, to see that
// nothing is written after the signal.
std::map<std::string, std::pair<uintmax_t, int64_t>> files_below(const std::string& dir) {
    std::map<std::string, std::pair<uintmax_t, int64_t>> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (it->is_regular_file(ec) && ::stat(it->path().c_str(), &st) == 0)
            out[it->path().string()] = {static_cast<uintmax_t>(st.st_size),
                                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
}

// A started run that is killed, with every process of its tag (they may
// hold its output open), if it does not end within a generous limit: a run
// that ignores its stop fails the test instead of hanging it.
class Running {
public:
    Running(CliSandbox::Child child, std::string tag, std::chrono::seconds limit = std::chrono::seconds(150))
        : child_(child), tag_(std::move(tag)) {
        watchdog_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mu_);
            if (cv_.wait_for(lock, limit, [this] { return ended_; })) return;
            ::kill(child_.pid, SIGKILL);
            for (const auto& [pid, cmd] : marked(tag_)) ::kill(pid, SIGKILL);
        });
    }
    ~Running() {
        if (!waited_) abandon();
    }
    // Kills the run (a test that cannot go on) and gives its output for the message.
    std::string abandon() {
        if (waited_) return "";
        ::kill(child_.pid, SIGKILL);
        for (const auto& [pid, cmd] : marked(tag_)) ::kill(pid, SIGKILL);
        CliRun r = finish();
        return "\n" + r.out + r.err;
    }
    pid_t pid() const { return child_.pid; }
    // Sends `sig` and waits for the end; `took` is the time from the signal.
    CliRun stop(int sig, std::chrono::milliseconds* took = nullptr) {
        auto at = Clock::now();
        ::kill(child_.pid, sig);
        CliRun r = finish();
        if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at);
        return r;
    }
    CliRun finish() {
        waited_ = true;
        CliRun r = child_.wait();
        {
            std::lock_guard<std::mutex> lock(mu_);
            ended_ = true;
        }
        cv_.notify_all();
        watchdog_.join();
        return r;
    }

private:
    CliSandbox::Child child_;
    std::string tag_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
    bool waited_ = false;
    std::thread watchdog_;
};

std::string tag_env(const std::string& tag) { return "VXDIAG_STOP_TAG=" + tag; }

// ---- database statements ----

// SIGINT while a statement runs: the run ends with the interrupt outcome
// long before the statement would (it sleeps 60 s or more; 20 s leave room
// for KILL QUERY, the joins and a sanitizer's leak scan on busy cores),
// writes no file after the signal, and the statement is gone from the server.
void expect_statement_stopped(Running& run, const std::string& tag, const std::string& store) {
    ASSERT_TRUE(wait_for([&] { return statements(tag) == 1; }, std::chrono::seconds(60)))
        << "the statement never showed in the process list" << run.abandon();
    auto before = files_below(store);
    std::chrono::milliseconds took{};
    CliRun r = run.stop(SIGINT, &took);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Keyboard Interrupt"), std::string::npos) << r.out << r.err;
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(files_below(store), before) << "a file was written after the signal";
    EXPECT_TRUE(wait_for([&] { return statements(tag) == 0; }, std::chrono::seconds(20)))
        << "the statement still runs on the server";
    EXPECT_TRUE(nothing_left(tag));
}

TEST(StopPaths, SigintDuringASceneSqlStep) {
    vxdiag::scene_test::SceneSandbox box;
    vxtest::SqlRelay relay(rr::vexora("4.2.1.0"));
    const std::string tag = new_tag("scene");
    box.write_config(vxdiag::scene_test::config_yaml(relay.port(), {vxdiag::scene_test::local_node(box.node_home("s"))}));
    box.write_task("gather", "vxserver/slow.yaml",
                   "info_en: slow\ninfo_cn: slow\ncommand: vxdiag gather scene run\ntask:\n  - steps:\n"
                   "      - {type: sql, sql: \"select sleep(60) as " + tag + "\"}\n");
    const std::string store = box.home + "/out";
    Running run(box.start({"gather", "scene", "run", "-c", box.config(), "--scene=vxserver.slow", "--store_dir", store},
                          "", false, {tag_env(tag)}), tag);
    expect_statement_stopped(run, tag, store);
    for (const auto& [path, _] : files_below(store))
        EXPECT_EQ(path.find("sql_result"), std::string::npos) << path;
}

TEST(StopPaths, SigintDuringAnAshReport) {
    const std::string tag = new_tag("ash");
    const std::string db = tag + "_db";
    admin("CREATE DATABASE " + db + "; CREATE PROCEDURE " + db +
          ".slow_ash(a text, b text, c text, d text, e text, f text) SELECT SLEEP(60) AS " + tag);
    {
        CliSandbox box;
        auto rules = rr::vexora("4.2.3.0");
        rules.push_back(rr::rename("DBMS_WORKLOAD_REPOSITORY.ASH_REPORT", db + ".slow_ash"));
        vxtest::SqlRelay relay(rules);
        fs::create_directories(box.home + "/.vxdiag");
        cli_test::write_file(box.home + "/.vxdiag/config.yml", vxtest::cluster_config_yaml(std::to_string(relay.port())));
        const std::string store = box.home + "/out";
        Running run(box.start({"gather", "ash", "--from", "2024-05-01 10:00:00", "--to", "2024-05-01 10:30:00",
                               "--store_dir", store},
                              "", false, {tag_env(tag)}), tag);
        expect_statement_stopped(run, tag, store);
        for (const auto& [path, _] : files_below(store))
            EXPECT_EQ(fs::path(path).filename().string().rfind("ash_report_", 0), std::string::npos) << path;
    }
    admin("DROP DATABASE " + db);
}

TEST(StopPaths, SigintDuringATableDump) {
    const std::string tag = new_tag("dump");
    CliSandbox box;
    auto rules = rr::vexora("4.2.1.0");
    rules.push_back(rr::replace("show create table `db1`\\.`t1`", "select sleep(60) as " + tag));
    vxtest::SqlRelay relay(rules);
    const std::string config = box.home + "/config.yml";
    cli_test::write_file(config, vxtest::cluster_config_yaml(std::to_string(relay.port())));
    const std::string store = box.home + "/out";
    Running run(box.start({"gather", "tabledump", "-c", config, "--database", "db1", "--table", "t1", "--user",
                           TestDb::app_user(), "--password", TestDb::app_password(), "--store_dir", store},
                          "", false, {tag_env(tag)}), tag);
    expect_statement_stopped(run, tag, store);
}

// ---- the assistant ----

std::string build_dir() { return fs::path(VXDIAG_BINARY).parent_path().string(); }

std::vector<std::string> agent_env(const ScriptedModelServer& server, const std::string& tag,
                                   const std::string& path_prefix = "") {
    return {"PATH=" + path_prefix + build_dir() + ":" + vxtest::system_path(),
            "OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1", "UI_CHARSET_MODE=unicode",
            tag_env(tag)};
}

Json one_tool_call(const std::string& name, const Json& args) {
    return Json{{"turns",
                 {{{"match", {{"last_role", "user"}}},
                   {"tool_calls", {{{"id", "call_1"}, {"name", name}, {"args", args.dump()}}}}},
                  {{"match", {{"last_role", "tool"}}}, {"text", "Finished."}}}}};
}

TEST(StopPaths, SigintDuringTheAssistantsDbQuery) {
    const std::string tag = new_tag("dbq");
    ScriptedModelServer server(one_tool_call("db_query", {{"sql", "SELECT SLEEP(100) AS " + tag}}));
    server.start();
    CliSandbox box;
    fs::create_directories(box.home + "/.vxdiag");
    cli_test::write_file(box.home + "/.vxdiag/config.yml", vxtest::cluster_config_yaml(std::to_string(TestDb::port())));
    Running run(box.start({"agent", "-n", "how busy is the server"}, "", false, agent_env(server, tag)), tag);
    ASSERT_TRUE(wait_for([&] { return statements(tag) == 1; }, std::chrono::seconds(60)))
        << "the query never showed in the process list" << run.abandon();
    std::chrono::milliseconds took{};
    CliRun r = run.stop(SIGINT, &took);
    // The one-shot run's own interrupt answer, no abort.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nInterrupted\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("terminate called"), std::string::npos) << r.err;
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(wait_for([&] { return statements(tag) == 0; }, std::chrono::seconds(20)))
        << "the query still runs on the server";
    EXPECT_TRUE(nothing_left(tag));
}

// SIGTERM and SIGHUP while a tool's children run: an `execute` shell, and
// the `vxdiag gather log` child of the gather_log tool whose host command
// hangs (a `find` of our own on PATH). Every child ends with the run.
struct ChildCase {
    int sig;
    bool gather_log;
};

class StopPathsAgentChildren : public ::testing::TestWithParam<ChildCase> {};

TEST_P(StopPathsAgentChildren, EveryChildEndsWithTheRun) {
    const ChildCase c = GetParam();
    const std::string tag = new_tag("children");
    CliSandbox box;
    const std::string fake_bin = box.home + "/fakebin";
    fs::create_directories(fake_bin);
    cli_test::write_file(fake_bin + "/find", "#!/bin/sh\nexec sleep 301\n");
    fs::permissions(fake_bin + "/find", fs::perms(0755));
    fs::create_directories(box.home + "/.vxdiag");
    vxtest::SqlRelay relay(rr::vexora("4.2.1.0"));
    // The node's log directory holds a log, so the gatherer lists it with `find`.
    fs::create_directories(box.home + "/log");
    cli_test::write_file(box.home + "/log/vxserver.log", "a line\n");
    cli_test::write_file(box.home + "/.vxdiag/config.yml", vxtest::cluster_config_yaml(std::to_string(relay.port())) +
                                                               "        home_path: " + box.home + "\n");
    ScriptedModelServer server(c.gather_log ? one_tool_call("gather_log", {{"since", "1h"}})
                                            : one_tool_call("execute", {{"command", "sleep 301"}}));
    server.start();
    Running run(box.start({"agent", "-n", "look around"}, "", false, agent_env(server, tag, fake_bin + ":")), tag);
    ASSERT_TRUE(wait_for([&] { return runs(tag, "sleep 301"); }, std::chrono::seconds(90)))
        << "the tool's command never ran" << run.abandon();
    CliRun r = run.stop(c.sig);
    EXPECT_EQ((r.out + r.err).find("terminate called"), std::string::npos) << r.err;
    EXPECT_TRUE(nothing_left(tag)) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopPathsAgentChildren,
                         ::testing::Values(ChildCase{SIGTERM, false}, ChildCase{SIGHUP, false}, ChildCase{SIGTERM, true},
                                           ChildCase{SIGHUP, true}),
                         [](const auto& info) {
                             return std::string(info.param.sig == SIGTERM ? "term" : "hup") +
                                    (info.param.gather_log ? "_gather_log" : "_execute");
                         });

// ---- the standalone entry with MCP servers ----

struct Zorvane : CliSandbox {
    Zorvane() { program = ZORVANE_BINARY; }
    Running start_run(const ScriptedModelServer& server, const std::string& tag, const std::vector<std::string>& args) {
        std::vector<std::string> env = {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1",
                                        "UI_CHARSET_MODE=unicode", tag_env(tag)};
        std::vector<std::string> all = {"-M", "openai:gpt-test"};
        all.insert(all.end(), args.begin(), args.end());
        return Running(start(all, "", false, env), tag);
    }
    std::string mcp_config(const Json& servers) const {
        std::string path = home + "/mcp.json";
        cli_test::write_file(path, Json{{"mcpServers", servers}}.dump());
        return path;
    }
};

enum class McpMoment { slow_reply, slow_tool_call };

class StopPathsMcp : public ::testing::TestWithParam<McpMoment> {};

TEST_P(StopPathsMcp, SigintEndsTheRunAndEveryServer) {
    const std::string tag = new_tag("mcp");
    McpTestHttpServer http;
    Zorvane z;
    std::string config = z.mcp_config(
        {{"local", {{"command", VXDIAG_MCP_TEST_SERVER}, {"args", Json::array()}, {"env", {{"VXDIAG_STOP_TAG", tag}}}}},
         {"remote", {{"type", "http"}, {"url", http.url("/mcp")}}}});
    const bool tool_call = GetParam() == McpMoment::slow_tool_call;
    Json script = tool_call
                      ? Json{{"turns",
                              {{{"match", {{"last_role", "user"}}},
                                {"tool_calls",
                                 {{{"id", "c1"}, {"name", "local__spawn"}, {"args", "{}"}},
                                  {{"id", "c2"}, {"name", "local__hang"}, {"args", "{}"}},
                                  {{"id", "c3"}, {"name", "remote__hang"}, {"args", "{}"}}}}},
                               {{"match", {{"last_role", "tool"}}}, {"text", "Finished."}}}}}
                      : Json{{"turns", {{{"first_delay_ms", 60000}, {"text", "Late answer"}}}}};
    ScriptedModelServer server(script);
    server.start();
    Running run = z.start_run(server, tag, {"--mcp-config", config, "-n", "use the tools"});
    if (tool_call) {
        ASSERT_TRUE(wait_for([&] { return runs(tag, "sleep 300"); }, std::chrono::seconds(90)))
            << "the tool calls never ran" << run.abandon();
    } else {
        ASSERT_TRUE(server.wait_for([](const Json& r) { return !r.empty(); }, std::chrono::seconds(90)))
            << "the model was never asked" << run.abandon();
    }
    ASSERT_TRUE(runs(tag, VXDIAG_MCP_TEST_SERVER)) << "the stdio server is not running";
    std::chrono::milliseconds took{};
    CliRun r = run.stop(SIGINT, &took);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("Interrupted"), std::string::npos) << r.out << r.err;
    // What is stopped would run 300 s; 20 s leave room for the servers' ends
    // and a sanitizer's leak scan on busy cores, as for the statements above.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(nothing_left(tag)) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Moments, StopPathsMcp, ::testing::Values(McpMoment::slow_reply, McpMoment::slow_tool_call),
                         [](const auto& info) {
                             return info.param == McpMoment::slow_reply ? "slow_reply" : "slow_tool_call";
                         });

TEST(StopPaths, SigintEndsTheHandshakeOfAMuteStdioServer) {
    const std::string tag = new_tag("mute");
    Zorvane z;
    std::string config = z.mcp_config({{"mute",
                                        {{"command", "/bin/sh"},
                                         {"args", {"-c", "exec sleep 302"}},
                                         {"env", {{"VXDIAG_STOP_TAG", tag}}}}}});
    ScriptedModelServer server(Json{{"turns", {{{"text", "never asked"}}}}});
    server.start();
    Running run = z.start_run(server, tag, {"--mcp-config", config, "-n", "hello"});
    ASSERT_TRUE(wait_for([&] { return runs(tag, "sleep 302"); }, std::chrono::seconds(60))) << "the server never started" << run.abandon();
    std::chrono::milliseconds took{};
    CliRun r = run.stop(SIGINT, &took);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_LT(took, std::chrono::seconds(20));  // the server would wait 302 s
    EXPECT_TRUE(nothing_left(tag));
    EXPECT_TRUE(server.requests().empty());
}

TEST(StopPaths, AReplyEndsAtDoneWhileTheServerKeepsTheConnection) {
    const std::string tag = new_tag("done");
    ScriptedModelServer server(Json{{"turns", {{{"text", {"All ", "done."}}, {"hold_open", true}}}}});
    server.start();
    Zorvane z;
    auto started = Clock::now();
    Running run = z.start_run(server, tag, {"--no-mcp", "-n", "finish"});
    CliRun r = run.finish();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("All done."), std::string::npos) << r.out << r.err;
    // The server would hold the reply open for good: the run did not wait for it.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
    EXPECT_TRUE(server.wait_for([](const Json& reqs) { return reqs[0].value("disconnected", false); }));
}

// ---- inspection ----

std::string test_user() {
    std::ifstream in(vxdiag::node_gather_test::sshd_dir() / "test_user");
    std::string user;
    in >> user;
    return user;
}

// Commands that leave a process behind, built from a small grammar: how
// the process is left (holding the command's output or not, in a session of
// its own or not) x how much the command prints (sizes 10x apart), printed
// after or before leaving it. Each leaves `sleep <its marker>`.
struct LeavingRow {
    std::string name, marker, cmd;
    size_t bytes;
};

std::vector<LeavingRow> leaving_rows() {
    const std::pair<const char*, std::string (*)(const std::string&)> forms[] = {
        {"setsid", [](const std::string& m) { return "setsid sleep " + m + " &"; }},
        {"nohup", [](const std::string& m) { return "nohup sleep " + m + " >/dev/null 2>&1 &"; }},
        {"subshell", [](const std::string& m) { return "(sleep " + m + " &)"; }},
        {"shell", [](const std::string& m) { return "setsid sh -c 'sleep " + m + "; :' &"; }},
    };
    std::vector<LeavingRow> rows;
    size_t k = 0;
    for (const auto& [form, leave] : forms)
        for (size_t bytes : {100, 1000, 10000, 100000}) {
            LeavingRow row;
            row.marker = sleeper_marker();
            row.bytes = bytes;
            row.name = std::string(form) + "/" + std::to_string(bytes) + (k % 2 ? "/after" : "/before");
            const std::string print = "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x";
            row.cmd = k % 2 ? leave(row.marker) + "\n" + print : print + "\n" + leave(row.marker);
            rows.push_back(row);
            ++k;
        }
    return rows;
}

// An inspection work directory with one target's tasks, a local server node
// and one on the test sshd (logged in as the test user).
struct Inspection {
    CliSandbox box;
    vxtest::SqlRelay relay{rr::vexora("4.2.1.0")};
    std::string work = box.home + "/.vxdiag/check";

    Inspection() {
        fs::create_directories(work + "/tasks/vxserver");
        file("vxserver_check_package.yaml", "");
        fs::permissions(box.home, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const std::string key = (vxdiag::node_gather_test::sshd_dir() / "bench_key").string();
        std::string text = "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + std::to_string(relay.port()) +
                           "\n  tenant_sys:\n    user: '" + TestDb::user() + "'\n    password: '" + TestDb::password() +
                           "'\n  servers:\n    nodes:\n      - ip: 127.0.0.1\n        ssh_type: local\n"
                           "        home_path: /tmp\n      - ip: 127.0.0.2\n        ssh_port: " + vxtest::TestSshd::port_text() + "\n"
                           "        ssh_username: " + test_user() + "\n        ssh_key_file: " + key +
                           "\n        home_path: /tmp\n";
        fs::create_directories(box.home + "/.vxdiag");
        cli_test::write_file(box.home + "/.vxdiag/config.yml", text);
    }
    void file(const std::string& rel, const std::string& text) const {
        fs::path p = fs::path(work) / rel;
        fs::create_directories(p.parent_path());
        cli_test::write_file(p.string(), text);
        fs::permissions(p, fs::perms(0644));
    }
    // A task whose execute() runs `cmd` on server node `node` (1 local, 2 SSH).
    void task(const std::string& stem, int node, const std::string& cmd) const {
        file("tasks/vxserver/s/" + stem + ".lua",
             stem + " = {}\nfunction " + stem + ".get_task_info() return {info = 'sleeps'} end\n"
             "function " + stem + ".init(context, report) " + stem + ".ctx = context; " + stem + ".report = report end\n"
             "function " + stem + ".execute()\n  local ssh = " + stem + ".ctx:get_variable('check_ssh_manager')\n"
             "  local c = ssh:get_connection(" + stem + ".ctx.cluster_config.servers[" + std::to_string(node) + "])\n  " +
             stem + ".report:add(c:exec_cmd(" + Json(cmd).dump() + "), 'normal')\nend\n");
    }
    // A task whose command on node `node` leaves `sleep <marker>` running in
    // a session of its own and says "started-bg"; the task then records how
    // many such sleepers run (its command has returned; the sleeper runs on).
    void leaver(const std::string& stem, int node, const std::string& marker) const {
        const std::string conn = stem + ".ctx:get_variable('check_ssh_manager'):get_connection(" + stem +
                                 ".ctx.cluster_config.servers[" + std::to_string(node) + "])";
        file("tasks/vxserver/s/" + stem + ".lua",
             stem + " = {}\nfunction " + stem + ".get_task_info() return {info = 'leaves a sleeper'} end\n"
             "function " + stem + ".init(context, report) " + stem + ".ctx = context; " + stem + ".report = report end\n"
             "function " + stem + ".execute()\n  local c = " + conn + "\n  " + stem + ".report:add(c:exec_cmd(" +
             Json(leaving_command(marker)).dump() + "), 'normal')\n  " + stem + ".report:add('running: ' .. c:exec_cmd(" +
             Json(sleeper_count_command({marker})).dump() + "), 'normal')\nend\n");
    }
    // A task that runs the rows of `per_node[n - 1]` on server node n: each
    // command's output must come back whole, and each sleeper still run when
    // the last command of its node has returned.
    void leaving_table(const std::string& stem, const std::vector<std::vector<LeavingRow>>& per_node) const {
        std::string table = "{", counts = "{";
        for (const auto& rows : per_node) {
            table += "{";
            std::vector<std::string> markers;
            for (const auto& r : rows) {
                table += "{name = " + Json(r.name).dump() + ", cmd = " + Json(r.cmd).dump() +
                         ", bytes = " + std::to_string(r.bytes) + "},\n";
                markers.push_back(r.marker);
            }
            table += "},\n";
            counts += Json(sleeper_count_command(markers)).dump() + ",\n";
        }
        table += "}";
        counts += "}";
        file("tasks/vxserver/s/" + stem + ".lua",
             stem + " = {}\nlocal rows = " + table + "\nlocal counts = " + counts + "\n"
             "function " + stem + ".get_task_info() return {info = 'leaves sleepers'} end\n"
             "function " + stem + ".init(context, report) " + stem + ".ctx = context; " + stem + ".report = report end\n"
             "function " + stem + ".execute()\n"
             "  local ctx, report = " + stem + ".ctx, " + stem + ".report\n"
             "  for n = 1, 2 do\n"
             "    local c = ctx:get_variable('check_ssh_manager'):get_connection(ctx.cluster_config.servers[n])\n"
             "    for _, row in ipairs(rows[n]) do\n"
             "      local out = c:exec_cmd(row.cmd)\n"
             "      report:add(n .. ' ' .. row.name .. ': ' .. (out == string.rep('x', row.bytes) and 'whole' or\n"
             "        ('got ' .. #out .. ' bytes')), 'normal')\n"
             "    end\n"
             "    local running = {}\n"
             "    for k in c:exec_cmd(counts[n]):gmatch('%d+') do running[#running + 1] = k end\n"
             "    for i, row in ipairs(rows[n]) do\n"
             "      report:add(n .. ' ' .. row.name .. ': running ' .. (running[i] or '?'), 'normal')\n"
             "    end\n"
             "  end\n"
             "end\n");
    }
    Running start(const std::string& tag, const std::string& timeout_seconds,
                  const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"check", "run", "--store_dir", box.home + "/reports", "--vxserver_tasks", "s.*",
                                         "--inner_config", "check.task_timeout_seconds=" + timeout_seconds};
        args.insert(args.end(), extra.begin(), extra.end());
        return Running(box.start(args, "", false, {tag_env(tag)}), tag);
    }
};

// The pool's grace for the workers it stops (SIGTERM, then SIGKILL once it
// has passed): a stop that waits only for commands that end on SIGTERM, and
// for no idle worker, ends well within it.
constexpr auto kWorkerStopGrace = std::chrono::seconds(3);

// The local command carries the tag in its environment (inherited), the
// remote one in its command line. Two more tasks leave a sleeper each, on
// the local node and over SSH (their markers are returned): those run on
// until the run ends, and must be gone with it.
std::vector<std::string> sleeping_tasks(const Inspection& ins, const std::string& tag) {
    ins.task("near", 1, "sleep 303; echo done");
    ins.task("far", 2, "sh -c 'sleep 303; echo done' " + tag);
    std::vector<std::string> markers = {sleeper_marker(), sleeper_marker()};
    ins.leaver("leftnear", 1, markers[0]);
    ins.leaver("leftfar", 2, markers[1]);
    return markers;
}

TEST(StopPaths, CheckTaskHostCommandsEndAtTheTaskLimit) {
    const std::string tag = new_tag("checklimit");
    Inspection ins;
    auto markers = sleeping_tasks(ins, tag);
    Running run = ins.start(tag, "3");
    ASSERT_TRUE(wait_for([&] { return runs(tag, "sleep 303") && runs(tag, tag); }, std::chrono::seconds(90)))
        << run.abandon();
    // The tasks began before their commands showed: from then on, the run
    // has its limit of 3 s and a moment to end them and itself.
    auto seen = Clock::now();
    CliRun r = run.finish();
    const auto after_seen = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - seen);
    RecordProperty("ms_after_the_commands_showed", static_cast<int>(after_seen.count()));
    EXPECT_LT(after_seen, std::chrono::milliseconds(4500)) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Task timeout after 3 seconds"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(nothing_left(tag)) << r.out << r.err;
    EXPECT_TRUE(no_sleepers(markers)) << r.out << r.err;
}

class StopPathsCheckSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopPathsCheckSignal, TaskHostCommandsEndAtOnce) {
    const std::string tag = new_tag("checkint");
    Inspection ins;
    auto markers = sleeping_tasks(ins, tag);
    Running run = ins.start(tag, "600");
    // Both commands run (the local one and the remote shell with the tag),
    // and both sleepers were left.
    ASSERT_TRUE(wait_for([&] {
        return runs(tag, "sleep 303") && runs(tag, tag) && !sleepers(markers[0]).empty() &&
               !sleepers(markers[1]).empty();
    }, std::chrono::seconds(90))) << run.abandon();
    std::chrono::milliseconds took{};
    CliRun r = run.stop(GetParam(), &took);
    RecordProperty("ms_to_stop", static_cast<int>(took.count()));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The commands would run 303 s; they end on SIGTERM, so nothing waits
    // out the grace.
    EXPECT_LT(took, kWorkerStopGrace) << r.out << r.err;
    EXPECT_TRUE(nothing_left(tag)) << r.out << r.err;
    EXPECT_TRUE(no_sleepers(markers)) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopPathsCheckSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "int" : "term"); });

// What inspection tasks' commands leave running (`setsid sleep &`, on the
// local node and over SSH, and the generated table): each command returns
// when its shell exits, with its whole output, long before the task's limit;
// the sleepers run on while the run goes on and are gone when it has ended.
TEST(StopPaths, CheckTaskCommandsThatLeaveAProcessReturnWithTheirOutput) {
    const std::string tag = new_tag("checkleft");
    Inspection ins;
    std::vector<std::string> markers = {sleeper_marker(), sleeper_marker()};
    ins.leaver("leftnear", 1, markers[0]);
    ins.leaver("leftfar", 2, markers[1]);
    const std::vector<std::vector<LeavingRow>> per_node = {leaving_rows(), leaving_rows()};
    ins.leaving_table("lefttable", per_node);
    Json table = Json::array();
    for (size_t n = 0; n < per_node.size(); ++n) {
        const std::string node = std::to_string(n + 1) + " ";
        for (const auto& row : per_node[n]) table.push_back("[normal] " + node + row.name + ": whole");
        for (const auto& row : per_node[n]) table.push_back("[normal] " + node + row.name + ": running 1");
        for (const auto& row : per_node[n]) markers.push_back(row.marker);
    }
    Running run = ins.start(tag, "30", {"--report_type", "json", "--inner_config", "vxdiag.logger.silent=true"});
    auto started = Clock::now();
    CliRun r = run.finish();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15)) << "a command waited for its sleeper" << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    try {
        doc = Json::parse(r.out);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << r.out << r.err;
    }
    for (const char* task : {"s.leftnear", "s.leftfar"})
        EXPECT_EQ(doc["data"]["vxserver"]["all"][task], Json::array({"[normal] started-bg", "[normal] running: 1"}))
            << task << "\n" << r.out << r.err;
    EXPECT_EQ(doc["data"]["vxserver"]["all"]["s.lefttable"], table) << r.out << r.err;
    EXPECT_TRUE(no_sleepers(markers)) << r.out << r.err;
    EXPECT_TRUE(nothing_left(tag)) << r.out << r.err;
}

TEST(StopPaths, ATaskFileStuckInAPatternSearchIsBounded) {
    const std::string tag = new_tag("checkload");
    Inspection ins;
    // The top level of the file never ends: a pattern search that backtracks
    // for ever, inside the string library's C code.
    ins.file("tasks/vxserver/s/stuck.lua",
             "local s = string.rep('a', 30000)\nlocal hit = string.find(s, '.-.-.-.-.-.-.-.-b')\n"
             "stuck = {}\nfunction stuck.get_task_info() return {info = 'stuck'} end\n"
             "function stuck.execute() end\n");
    Running run(ins.box.start({"check", "run", "--store_dir", ins.box.home + "/reports", "--vxserver_tasks", "s.*",
                               "--inner_config", "check.task_timeout_seconds=2"},
                              "", false, {tag_env(tag)}),
                tag, std::chrono::seconds(90));
    auto started = Clock::now();
    CliRun r = run.finish();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
    // The stuck file is its task's failure; the run ends and reports it.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The following tasks failed: ['s.stuck']"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("time limit of 2 s exceeded"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(nothing_left(tag));
}


// ---- SIGKILL: nothing outlives the program ----
//
// SIGKILL (as the OOM killer sends) leaves a run no clean-up of its own. What
// it started ends all the same, and its private files and directories go:
// each run here gets a temporary directory of its own ($TMPDIR) that must be
// empty afterwards.

// A fresh $TMPDIR for a run, below the sandbox.
std::string private_tmp(const CliSandbox& box) {
    const std::string dir = box.home + "/tmp";
    fs::create_directories(dir);
    return dir;
}

::testing::AssertionResult nothing_private_left(const std::string& dir) {
    if (wait_for([&] { return fs::is_empty(dir); }, std::chrono::seconds(20))) return ::testing::AssertionSuccess();
    std::string list;
    for (const auto& e : fs::directory_iterator(dir)) list += "\n  " + e.path().string();
    return ::testing::AssertionFailure() << "left in the temporary directory:" << list;
}

// SIGKILL once the run's command runs (`word` in its command line); then
// nothing of the run may be left, processes or private paths.
void kill_while_running(Running& run, const std::string& tag, const std::string& word, const std::string& tmp) {
    ASSERT_TRUE(wait_for([&] { return runs(tag, word); }, std::chrono::seconds(90)))
        << "the command never ran" << run.abandon();
    run.stop(SIGKILL);
    EXPECT_TRUE(nothing_left(tag));
    EXPECT_TRUE(nothing_private_left(tmp));
}

// The command of a tool: it would write `late` five minutes on, after its
// shell is gone (the shell ends first, its `sleep` stays in the group).
std::string late_command(const CliSandbox& box) { return "bash -c 'sleep 300; touch " + box.home + "/late'"; }

TEST(StopPaths, SigkillOfTheAssistantDuringExecute) {
    const std::string tag = new_tag("killagent");
    CliSandbox box;
    fs::create_directories(box.home + "/.vxdiag");
    cli_test::write_file(box.home + "/.vxdiag/config.yml", vxtest::cluster_config_yaml(std::to_string(TestDb::port())));
    ScriptedModelServer server(one_tool_call("execute", {{"command", late_command(box)}}));
    server.start();
    const std::string tmp = private_tmp(box);
    auto env = agent_env(server, tag);
    env.push_back("TMPDIR=" + tmp);
    Running run(box.start({"agent", "-n", "look around"}, "", false, env), tag);
    kill_while_running(run, tag, "sleep 300", tmp);
}

// A hook that hangs at the session's start, with a job of its own in
// another process group of its session.
TEST(StopPaths, SigkillOfTheAssistantDuringAHook) {
    const std::string tag = new_tag("killhook");
    CliSandbox box;
    fs::create_directories(box.home + "/.vxdiag/config");
    cli_test::write_file(box.home + "/.vxdiag/config.yml", vxtest::cluster_config_yaml(std::to_string(TestDb::port())));
    cli_test::write_file(box.home + "/.vxdiag/config/hooks.json",
                         Json{{"hooks", {{{"command", {"sh", "-c", "set -m; sleep 306 & sleep 307; touch late", tag}}}}}}
                             .dump());
    ScriptedModelServer server(Json{{"turns", {{{"text", "Hi."}}}}});
    server.start();
    const std::string tmp = private_tmp(box);
    auto env = agent_env(server, tag);
    env.push_back("TMPDIR=" + tmp);
    Running run(box.start({"agent", "-n", "hi"}, "", false, env), tag);
    ASSERT_TRUE(wait_for([&] { return runs(tag, "sleep 306") && runs(tag, "sleep 307"); }, std::chrono::seconds(90)))
        << "the hook never ran" << run.abandon();
    run.stop(SIGKILL);
    EXPECT_TRUE(nothing_left(tag));
    EXPECT_TRUE(nothing_private_left(tmp));
}

TEST(StopPaths, SigkillOfTheAcpServerDuringATurn) {
    const std::string tag = new_tag("killacp");
    Zorvane z;
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls", {{{"id", "c1"}, {"name", "execute"}, {"args", Json{{"command", late_command(z)}}.dump()}}}}}}}});
    server.start();
    const std::string tmp = private_tmp(z);
    acp_test::AcpClient client(ZORVANE_BINARY, {"-M", "openai:gpt-test", "--acp"}, z.work,
                               {"HOME=" + z.home, "OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1",
                                "TMPDIR=" + tmp, tag_env(tag)});
    client.on_permission([](const Json&) { return "allow_once"; });
    const std::string session = client.open_session(z.work);
    ASSERT_FALSE(session.empty()) << client.stderr_text();
    client.start_request("session/prompt",
                         Json{{"sessionId", session}, {"prompt", Json::array({{{"type", "text"}, {"text", "wait"}}})}});
    ASSERT_TRUE(wait_for([&] { return runs(tag, "sleep 300"); }, std::chrono::seconds(90)))
        << "the command never ran" << client.stderr_text();
    client.signal_and_wait(SIGKILL);
    EXPECT_TRUE(nothing_left(tag));
    EXPECT_TRUE(nothing_private_left(tmp));
}

TEST(StopPaths, SigkillOfASceneDuringALocalCommand) {
    vxdiag::scene_test::SceneSandbox box;
    vxtest::SqlRelay relay(rr::vexora("4.2.1.0"));
    const std::string tag = new_tag("killscene");
    box.write_config(vxdiag::scene_test::config_yaml(relay.port(), {vxdiag::scene_test::local_node(box.node_home("s"))}));
    box.write_task("gather", "vxserver/slow.yaml",
                   "info_en: slow\ninfo_cn: slow\ncommand: vxdiag gather scene run\ntask:\n  - steps:\n"
                   "      - {type: ssh, ssh: \"sleep 300; touch " + box.home + "/late\"}\n");
    const std::string tmp = private_tmp(box);
    Running run(box.start({"gather", "scene", "run", "-c", box.config(), "--scene=vxserver.slow", "--store_dir",
                           box.home + "/out"},
                          "", false, {tag_env(tag), "TMPDIR=" + tmp}),
                tag);
    kill_while_running(run, tag, "sleep 300", tmp);
}

// What a scene's shell steps left running (a `setsid` sleeper on the local
// node and on the test sshd, which is this host too) while a later step of
// the SSH node runs: the signal ends the run and all of it, SIGKILL included
// (the guardian here, the keeper process on the node whose channel drops);
// with the run's cgroup and without one.
struct LeftoverCase {
    int sig;
    bool fallback;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) {
    *os << "signal " << c.sig << (c.fallback ? " without a cgroup" : "");
}

class StopPathsSceneLeftovers : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(StopPathsSceneLeftovers, TheSignalEndsWhatEarlierStepsLeft) {
    const int sig = GetParam().sig;
    vxdiag::scene_test::SceneSandbox box;
    vxtest::SqlRelay relay(rr::vexora("4.2.1.0"));
    const std::string tag = new_tag("sceneleft");
    const std::string h = box.node_home("s");
    box.write_config(vxdiag::scene_test::config_yaml(
        relay.port(), {vxdiag::scene_test::local_node(h), vxdiag::scene_test::sshd_node("127.0.0.2", h)}));
    // Sleepers of this test alone (the other cases may run beside it).
    const std::string sleeper = "308." + std::to_string(::getpid());
    // The local node passes the wait at once; the SSH node waits until the end.
    const std::string go = box.home + "/go";
    fs::create_directories(go);
    cli_test::write_file(go + "/127.0.0.1", "");
    box.write_task("gather", "vxserver/left.yaml",
                   "info_en: left\ninfo_cn: left\ncommand: vxdiag gather scene run\ntask:\n  - steps:\n"
                   "      - {type: ssh, ssh: 'setsid sleep " + sleeper + " & echo started-bg'}\n"
                   "      - {type: ssh, ssh: 'while [ ! -e " + go + "/#{remote_ip} ]; do sleep 0.1; done; : " + tag +
                   "'}\n");
    const std::string tmp = private_tmp(box);
    Running run(box.start({"gather", "scene", "run", "-c", box.config(), "--scene=vxserver.left", "--store_dir",
                           box.home + "/out"},
                          "", false,
                          {tag_env(tag), "TMPDIR=" + tmp, GetParam().fallback ? "VXDIAG_NO_CGROUP=1" : "VXDIAG_NO_CGROUP="}),
                tag);
    auto sleepers = [&] {
        std::vector<pid_t> found;
        for (const auto& p : vxdiag::testing_util::live_processes())
            if (p.cmdline == "sleep " + sleeper + " ") found.push_back(p.pid);
        return found;
    };
    // Both sleepers run and the SSH node's wait began (its line holds the tag).
    ASSERT_TRUE(wait_for([&] { return sleepers().size() == 2 && runs(tag, "while ["); }, std::chrono::seconds(90)))
        << run.abandon();
    CliRun r = run.stop(sig);
    if (sig != SIGKILL) EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(nothing_left(tag)) << r.out << r.err;
    EXPECT_TRUE(wait_for([&] { return sleepers().empty(); }, std::chrono::seconds(20))) << r.out << r.err;
    for (pid_t pid : sleepers()) ::kill(pid, SIGKILL);
    if (sig == SIGKILL) EXPECT_TRUE(nothing_private_left(tmp));
}

std::vector<LeftoverCase> leftover_cases() {
    std::vector<LeftoverCase> out;
    for (bool fallback : {false, true})
        for (int sig : {SIGINT, SIGTERM, SIGKILL}) out.push_back({sig, fallback});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopPathsSceneLeftovers, ::testing::ValuesIn(leftover_cases()),
                         [](const auto& info) {
                             const int sig = info.param.sig;
                             return std::string(sig == SIGINT ? "int" : sig == SIGTERM ? "term" : "kill") +
                                    (info.param.fallback ? "_without_cgroup" : "");
                         });

// SIGKILL while a local node's files are listed (a `find` of our own on PATH
// that waits on a FIFO nobody writes): the work directory was made, its
// owner record names the killed run, and the next run's sweep removes it.
TEST(StopPaths, SigkillWhileALocalNodeIsListedLeavesADirectoryTheNextRunSweeps) {
    const std::string tag = new_tag("killlist");
    CliSandbox box;
    const std::string fake_bin = box.home + "/fakebin";
    const std::string hold = box.home + "/hold";
    fs::create_directories(fake_bin);
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    cli_test::write_file(fake_bin + "/find", "#!/bin/sh\nexec cat " + hold + "\n");
    fs::permissions(fake_bin + "/find", fs::perms(0755));
    fs::create_directories(box.home + "/log");
    cli_test::write_file(box.home + "/log/vxserver.log", "a line\n");
    fs::create_directories(box.home + "/.vxdiag");
    vxtest::SqlRelay relay(rr::vexora("4.2.1.0"));
    cli_test::write_file(box.home + "/.vxdiag/config.yml", vxtest::cluster_config_yaml(std::to_string(relay.port())) +
                                                               "        home_path: " + box.home + "\n");
    const std::string node_tmp = box.home + "/node_tmp";
    fs::create_directories(node_tmp);
    auto args = [&](const std::string& store) {
        return std::vector<std::string>{"gather", "log", "--since", "1h", "--temp_dir", node_tmp, "--store_dir", store};
    };
    Running run(box.start(args(box.home + "/out1"), "", false,
                          {"PATH=" + fake_bin + ":" + vxtest::system_path(), tag_env(tag)}),
                tag);
    ASSERT_TRUE(wait_for([&] { return runs(tag, "cat " + hold); }, std::chrono::seconds(90))) << run.abandon();
    run.stop(SIGKILL);
    EXPECT_TRUE(nothing_left(tag));
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(node_tmp)) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].filename().string().rfind("vxdiag_gather_", 0), 0u) << left[0];
    EXPECT_TRUE(fs::exists(left[0] / ".vxdiag_owner"));
    // The next run (the real `find` now) takes it away first, and its own
    // directory goes with its end.
    CliRun again = box.run(args(box.home + "/out2"));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(fs::is_empty(node_tmp)) << left[0];
}

TEST(StopPaths, SigkillOfACheckRunMidTask) {
    const std::string tag = new_tag("killcheck");
    Inspection ins;
    ins.task("near", 1, "sleep 303; echo done");
    ins.task("stubborn", 1, "trap '' TERM; sleep 304; echo done");
    const std::string tmp = private_tmp(ins.box);
    Running run(ins.box.start({"check", "run", "--store_dir", ins.box.home + "/reports", "--vxserver_tasks", "s.*"}, "",
                              false, {tag_env(tag), "TMPDIR=" + tmp}),
                tag);
    ASSERT_TRUE(wait_for([&] { return runs(tag, "sleep 303"); }, std::chrono::seconds(90))) << run.abandon();
    kill_while_running(run, tag, "sleep 304", tmp);
}

// Ctrl-C stops the busy workers together, and says what it waits for while
// their commands (which ignore SIGTERM) take their grace to end.
TEST(StopPaths, CtrlCStopsTheInspectionWorkersTogether) {
    const std::string tag = new_tag("checkpar");
    Inspection ins;
    for (const char* stem : {"one", "two", "three"}) ins.task(stem, 1, "trap '' TERM; sleep 305; echo done");
    Running run = ins.start(tag, "600");
    ASSERT_TRUE(wait_for([&] {
        int n = 0;
        for (const auto& [pid, cmd] : marked(tag)) n += cmd.rfind("sleep 305", 0) == 0;
        return n == 3;
    }, std::chrono::seconds(90))) << run.abandon();
    std::chrono::milliseconds took{};
    CliRun r = run.stop(SIGINT, &took);
    RecordProperty("ms_to_stop", static_cast<int>(took.count()));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Waiting for 3 inspection workers to end their host commands"), std::string::npos)
        << r.out << r.err;
    // Each worker gives its command a second after SIGTERM, then kills it
    // and ends: the pool's grace is not waited out.
    EXPECT_LT(took, kWorkerStopGrace) << r.out << r.err;
    EXPECT_TRUE(nothing_left(tag)) << r.out << r.err;
}

}  // namespace stop_paths_test
