// Every kind of child the assistant starts, with every way a process may try
// to get away from it, against every way a run or a command ends: nothing
// survives. And a child never gets the user's terminal: a prompt on
// /dev/tty fails at once, is reported to the model, and draws nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../unit/cli_process.hpp"
#include "acp_client.hpp"
#include "common/child_process.hpp"
#include "common/tool/shell_quote.hpp"
#include "hermetic_env.hpp"
#include "scripted_model_server.hpp"
#include "test_db.hpp"
#include "tmux_terminal.hpp"
#include <httplib.h>
#include "agent_chat_session.hpp"
#include "../unit/proc_text.hpp"
#include <termios.h>

namespace child_fence_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::shell_quote;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using vxdiag::testing_util::read_proc;

// Live processes (not zombies) whose command line or environment holds
// `mark`, with their command lines.
std::map<pid_t, std::string> carrying(const std::string& mark) { return vxdiag::testing_util::tagged(mark); }

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// The escape forms of one cell, each a `sleep` with a number of its own.
struct Escapes {
    std::string numbers[8];  // [0]: the command's own foreground sleep
    // `record`: where the command adds the cgroup it runs in (which fence
    // held it); added, since a stdio server is started by both the program
    // and its graph server.
    std::string script(bool hang, const std::string& record) const {
        // Started in the background: a process group of its own, a session of
        // its own with its parent shell alive, a job of a shell with job
        // control, a double fork whose middle process is gone, a session
        // that ignores SIGTERM, a session of its own whose parent is gone.
        // The script waits until all six run. And a session that answers
        // SIGTERM by starting one more of its own and leaving it behind.
        std::string s = "cat /proc/self/cgroup >> " + shell_quote(record) + "\n" +
                        "perl -e 'setpgrp(0, 0); exec \"sleep\", \"" + numbers[1] + "\"' &\n" +
                        "setsid sleep " + numbers[2] + " &\n" +
                        "(set -m; sleep " + numbers[3] + " & wait) &\n" +
                        "(sleep " + numbers[4] + " &)\n" +
                        "setsid bash -c \"trap '' TERM; sleep " + numbers[5] + "; :\" &\n" +
                        "(setsid sleep " + numbers[6] + " &)\n" +
                        "setsid bash -c \"trap 'setsid sleep " + numbers[7] + " & exit' TERM; while :; do sleep 0.05; done\" &\n" +
                        "for n in " + numbers[1] + " " + numbers[2] + " " + numbers[3] + " " + numbers[4] + " " +
                        numbers[5] + " " + numbers[6] + "; do until pgrep -xf \"sleep $n\" >/dev/null; do sleep 0.02; done; done\n";
        if (hang) s += "sleep " + numbers[0] + "\n";
        return s;
    }
    // Processes of the forms still running.
    std::vector<std::string> running() const {
        std::vector<std::string> out;
        for (const auto& n : numbers)
            for (const auto& [pid, cmd] : carrying("sleep " + n))
                if (cmd == "sleep " + n + " ") out.push_back(std::to_string(pid) + ": " + cmd);
        return out;
    }
    bool all_started() const {
        size_t n = 0;
        for (int k = 1; k < 7; ++k)
            for (const auto& [pid, cmd] : carrying("sleep " + numbers[k]))
                if (cmd == "sleep " + numbers[k] + " ") {
                    ++n;
                    break;
                }
        return n == 6;
    }
};

Escapes new_escapes() {
    static std::atomic<int> n{0};
    // Nine digits, unique to this test process and cell: nothing else sleeps that long.
    const long base = 900000000L + (static_cast<long>(::getpid()) % 100000) * 100 + ++n;
    Escapes e;
    for (int k = 0; k < 8; ++k) e.numbers[k] = std::to_string(base * 10 + k);
    return e;
}

::testing::AssertionResult none_survive(const Escapes& e, const std::string& tag) {
    auto gone = [&] { return e.running().empty() && carrying(tag).empty(); };
    if (wait_for(gone, std::chrono::seconds(30))) return ::testing::AssertionSuccess();
    std::string list;
    for (const auto& line : e.running()) list += "\n  " + line;
    for (const auto& [pid, cmd] : carrying(tag)) {
        list += "\n  " + std::to_string(pid) + ": " + cmd;
        ::kill(pid, SIGKILL);
    }
    for (const auto& line : e.running()) ::kill(std::stoi(line), SIGKILL);
    return ::testing::AssertionFailure() << "survivors:" << list;
}

// Which fence held a command, from the cgroup it wrote down: true for a
// cgroup of the run's; absent when it never wrote.
std::optional<bool> held_by_cgroup(const std::string& record) {
    const std::string text = cli_test::read_file(record);
    if (text.empty()) return std::nullopt;
    return text.find("/vxdiag-") != std::string::npos;
}

std::string build_dir() { return fs::path(VXDIAG_BINARY).parent_path().string(); }

std::vector<std::string> run_env(const ScriptedModelServer& server, const std::string& tag, bool fallback) {
    std::vector<std::string> env = {"PATH=" + build_dir() + ":" + vxtest::system_path(),
                                    "OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1",
                                    "UI_CHARSET_MODE=unicode", "VXDIAG_STOP_TAG=" + tag};
    if (fallback) env.push_back("VXDIAG_NO_CGROUP=1");
    return env;
}

Json call_then(const Json& call_args, const Json& after) {
    return Json{{"turns",
                 {{{"match", {{"last_role", "user"}}},
                   {"tool_calls", {{{"id", "call_1"}, {"name", "execute"}, {"args", call_args.dump()}}}}},
                  after}}};
}

// ---- the table ----

enum class Kind { execute, acp_execute, mcp_stdio, hook };
enum class End { cancel, sigint, sigterm, sighup, sigkill, normal };

struct Cell {
    Kind kind;
    End end;
    bool fallback;  // without a cgroup: the subreaper alone
};

std::string cell_name(const Cell& c) {
    static const char* kinds[] = {"execute", "acp_execute", "mcp_stdio", "hook"};
    static const char* ends[] = {"cancel", "int", "term", "hup", "kill", "normal"};
    return std::string(kinds[static_cast<int>(c.kind)]) + "_" + ends[static_cast<int>(c.end)] +
           (c.fallback ? "_subreaper" : "_cgroup");
}

int signal_of(End e) {
    switch (e) {
        case End::sigint: return SIGINT;
        case End::sigterm: return SIGTERM;
        case End::sighup: return SIGHUP;
        case End::sigkill: return SIGKILL;
        default: return 0;
    }
}

class ChildFence : public ::testing::TestWithParam<Cell> {};

TEST_P(ChildFence, NothingSurvives) {
    const Cell c = GetParam();
    const std::string tag = "fencetag_" + cell_name(c) + "_" + std::to_string(::getpid());
    const Escapes e = new_escapes();
    // Which fence ran, as the command saw it: the cells without a cgroup
    // must not have one; a host that makes none cannot run the others.
    bool mode_checked = false;
    auto fence_of_cell = [&](const std::string& record) -> ::testing::AssertionResult {
        mode_checked = true;
        auto held = held_by_cgroup(record);
        if (!held) return ::testing::AssertionFailure() << "the command never wrote its cgroup";
        if (*held == !c.fallback) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << (c.fallback ? "a cgroup held the command: " : "no cgroup held the command: ")
                                             << cli_test::read_file(record);
    };
    auto no_cgroup_here = [&](const std::string& record) {
        return !c.fallback && held_by_cgroup(record) == std::optional<bool>(false);
    };
    struct Checked {
        bool& checked;
        ~Checked() {
            if (!checked && !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure())
                ADD_FAILURE() << "the cell never checked which fence ran";
        }
    } must_check{mode_checked};
    // A normal end of a command or a hook is checked while the run goes on:
    // the model's next answer waits.
    const bool hang = c.end != End::normal;
    const Json late = {{"match", {{"last_role", "tool"}}}, {"first_delay_ms", 120000}, {"text", "Finished."}};
    CliSandbox box;
    fs::create_directories(box.home + "/.vxdiag/config");
    cli_test::write_file(box.home + "/.vxdiag/config.yml",
                         vxtest::cluster_config_yaml(std::to_string(vxtest::TestDb::port())));
    const std::string record = box.home + "/cgroup_seen";

    if (c.kind == Kind::acp_execute) {
        ScriptedModelServer server(call_then({{"command", e.script(hang, record)}}, late));
        server.start();
        box.program = ZORVANE_BINARY;
        auto env = run_env(server, tag, c.fallback);
        env.push_back("HOME=" + box.home);
        acp_test::AcpClient client(ZORVANE_BINARY, {"-M", "openai:gpt-test", "--acp"}, box.work, env);
        client.on_permission([](const Json&) { return "allow_once"; });
        const std::string session = client.open_session(box.work);
        ASSERT_FALSE(session.empty()) << client.stderr_text();
        int id = client.start_request("session/prompt", Json{{"sessionId", session},
                                                             {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}});
        ASSERT_TRUE(wait_for([&] { return e.all_started(); })) << client.stderr_text();
        if (no_cgroup_here(record)) {
            client.signal_and_wait(SIGKILL);
            EXPECT_TRUE(none_survive(e, tag));
            GTEST_SKIP() << "no cgroup can be made here; the cells without one cover this host";
        }
        EXPECT_TRUE(fence_of_cell(record));
        if (c.end == End::cancel) {
            client.notify("session/cancel", Json{{"sessionId", session}});
            client.wait_response(id);
            // The server still runs: the command's tree ended on its own.
            EXPECT_TRUE(none_survive(e, e.numbers[0]));
            EXPECT_EQ(::kill(client.pid(), 0), 0) << "the server ended too";
            client.close_and_wait();
        } else {
            client.signal_and_wait(signal_of(c.end));
        }
        EXPECT_TRUE(none_survive(e, tag));
        return;
    }

    Json script;
    std::vector<std::string> args;
    if (c.kind == Kind::execute) {
        script = call_then({{"command", e.script(hang, record)}}, late);
        args = {"agent", "-n", "go"};
    } else if (c.kind == Kind::hook) {
        const std::string started = box.home + "/hook_started";
        cli_test::write_file(box.home + "/.vxdiag/config/hooks.json",
                             Json{{"hooks", {{{"command", {"bash", "-c", e.script(false, record) + "touch " + started +
                                                                             (hang ? "\nsleep " + e.numbers[0] : "")}}}}}}
                                 .dump());
        script = Json{{"turns", {{{"first_delay_ms", 120000}, {"text", "Hi."}}}}};
        args = {"agent", "-n", "hi"};
    } else {
        box.program = ZORVANE_BINARY;
        const std::string config = box.home + "/mcp.json";
        cli_test::write_file(
            config, Json{{"mcpServers",
                          {{"local",
                            {{"command", "bash"},
                             {"args", {"-c", e.script(false, record) + "exec " + shell_quote(VXDIAG_MCP_TEST_SERVER)}},
                             {"env", {{"VXDIAG_STOP_TAG", tag}}}}}}}}
                        .dump());
        script = hang ? Json{{"turns", {{{"first_delay_ms", 120000}, {"text", "late"}}}}}
                      : Json{{"turns", {{{"text", "Done."}}}}};
        args = {"-M", "openai:gpt-test", "--mcp-config", config, "-n", "hi"};
    }
    ScriptedModelServer server(script);
    server.start();
    auto child = box.start(args, "", false, run_env(server, tag, c.fallback));
    // A cell that cannot go on: the run is killed and its output shown.
    auto abandon = [&] {
        ::kill(child.pid, SIGKILL);
        CliRun r = child.wait();
        for (const auto& [pid, cmd] : carrying(tag)) ::kill(pid, SIGKILL);
        return "\n" + r.out + r.err + "\nmodel requests: " + server.requests().dump().substr(0, 4000);
    };
    if (c.end == End::normal && c.kind == Kind::mcp_stdio) {
        // The server ends with the run.
        CliRun r = child.wait();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(none_survive(e, tag)) << r.out << r.err;
        if (no_cgroup_here(record)) GTEST_SKIP() << "no cgroup can be made here; the cells without one cover this host";
        EXPECT_TRUE(fence_of_cell(record));
        return;
    }
    if (c.end == End::normal) {
        // The command (or the hook) ended normally; the run waits for the model.
        if (c.kind == Kind::execute)
            ASSERT_TRUE(server.wait_for([](const Json& r) { return r.size() >= 2; }, std::chrono::seconds(60))) << abandon();
        else
            ASSERT_TRUE(wait_for([&] { return fs::exists(box.home + "/hook_started"); })) << abandon();
        EXPECT_TRUE(none_survive(e, e.numbers[0]));
        ::kill(child.pid, SIGTERM);
        child.wait();
        EXPECT_TRUE(none_survive(e, tag));
        if (no_cgroup_here(record)) GTEST_SKIP() << "no cgroup can be made here; the cells without one cover this host";
        EXPECT_TRUE(fence_of_cell(record));
        return;
    }
    ASSERT_TRUE(wait_for([&] { return e.all_started(); })) << "the escapes never ran" << abandon();
    if (no_cgroup_here(record)) {
        abandon();
        EXPECT_TRUE(none_survive(e, tag));
        GTEST_SKIP() << "no cgroup can be made here; the cells without one cover this host";
    }
    EXPECT_TRUE(fence_of_cell(record));
    ::kill(child.pid, signal_of(c.end));
    CliRun r = child.wait();
    EXPECT_EQ((r.out + r.err).find("terminate called"), std::string::npos) << r.err;
    EXPECT_TRUE(none_survive(e, tag)) << r.out << r.err;
}

// Every cell with the run's cgroup and without one (VXDIAG_NO_CGROUP=1,
// as for a user without root or in most containers).
std::vector<Cell> cells() {
    std::vector<Cell> out;
    for (bool fallback : {false, true}) {
        for (Kind k : {Kind::execute, Kind::mcp_stdio, Kind::hook})
            for (End e : {End::sigint, End::sigterm, End::sighup, End::sigkill, End::normal})
                out.push_back({k, e, fallback});
        out.push_back({Kind::acp_execute, End::cancel, fallback});
        out.push_back({Kind::acp_execute, End::sigkill, fallback});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, ChildFence, ::testing::ValuesIn(cells()),
                         [](const auto& info) { return cell_name(info.param); });

// ---- the end of a command ----

// A command whose own shell has exited returns at once, whatever still holds
// its output: what it left is ended and the model gets the output, not a
// time-out; in both entries, with the run's cgroup and without one.
TEST(ChildFenceEnd, ACommandReturnsWhenItsShellExits) {
    int cell = 0;
    for (bool fallback : {false, true}) {
        for (bool standalone : {false, true}) {
            SCOPED_TRACE(std::string(standalone ? "zorvane -n" : "vxdiag agent -n") + (fallback ? " without a cgroup" : ""));
            const std::string sleeper = "sleep " + std::to_string(906100000L + (::getpid() % 100000) * 10 + ++cell);
            const std::string tag = "fencetag_return_" + std::to_string(cell) + "_" + std::to_string(::getpid());
            CliSandbox box;
            fs::create_directories(box.home + "/.vxdiag/config");
            cli_test::write_file(box.home + "/.vxdiag/config.yml",
                                 vxtest::cluster_config_yaml(std::to_string(vxtest::TestDb::port())));
            ScriptedModelServer server(call_then({{"command", "setsid " + sleeper + " & echo hi-from-the-shell"}},
                                                 {{"match", {{"last_role", "tool"}}}, {"text", "Done."}}));
            server.start();
            auto env = run_env(server, tag, fallback);
            std::vector<std::string> args = {"agent", "-n", "go"};
            if (standalone) {
                box.program = ZORVANE_BINARY;
                env.push_back("ZORVANE_CLI_SHELL_ALLOW_LIST=all");
                args = {"-M", "openai:gpt-test", "--no-mcp", "-n", "go"};
            }
            CliRun r = box.start(args, "", false, env).wait();
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            Json reqs = server.requests();
            ASSERT_GE(reqs.size(), 2u) << r.out << r.err;
            const std::string told = reqs[1]["body"]["messages"].back().value("content", "");
            EXPECT_NE(told.find("hi-from-the-shell"), std::string::npos) << told;
            EXPECT_EQ(told.find("timed out"), std::string::npos) << told;
            auto left = [&] {
                std::vector<pid_t> out;
                for (const auto& [pid, cmd] : carrying(sleeper))
                    if (cmd == sleeper + " ") out.push_back(pid);
                return out;
            };
            EXPECT_TRUE(wait_for([&] { return left().empty(); }, std::chrono::seconds(30)))
                << "the setsid child outlived its command";
            for (pid_t pid : left()) ::kill(pid, SIGKILL);
        }
    }
}

// ---- the terminal ----

// A prompt on /dev/tty, read or written, from a command the model runs or
// from a stdio MCP server, while the program runs on a real terminal: the
// command fails at once and the model is told it asked for a terminal;
// nothing is drawn on the user's screen. Real programs too: git asking for
// a user name, ssh for a password.
struct Prompt {
    std::string name;
    bool mcp;
    std::string command;  // the marker is put together by the shell, so that it is not in the command's text
    std::string marker;
    // The result the model gets names the terminal. ssh, finding no
    // terminal, reads an empty password from /dev/null and says only
    // "Permission denied" (its "can't open /dev/tty" shows only with -v):
    // it fails at once, but its output does not tell the prompt apart.
    bool reported = true;
};

TEST(ChildFenceTerminal, APromptOnTheTerminalFailsAtOnceAndIsReported) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // Real programs that ask for a password: git cloning from a loopback
    // server that answers 401, ssh to the test sshd without a key.
    httplib::Server denying;
    denying.set_logger([](const httplib::Request&, const httplib::Response&) {});
    denying.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"repo\"");
    });
    const int git_port = denying.bind_to_any_port("127.0.0.1");
    ASSERT_GT(git_port, 0);
    std::thread serving([&] { denying.listen_after_bind(); });
    struct Stop {
        httplib::Server& s;
        std::thread& t;
        ~Stop() {
            s.stop();
            t.join();
        }
    } stop{denying, serving};
    std::vector<Prompt> prompts = {
        {"read", false, "read -r answer < /dev/tty; echo \"got $answer\"", ""},
        {"write", false, "printf '%s%s\\n' PROMPT_ WRITTEN > /dev/tty", "PROMPT_WRITTEN"},
        {"mcp_write", true, "printf '%s%s\\n' MCP_ WRITTEN > /dev/tty", "MCP_WRITTEN"},
        {"mcp_read", true, "read -r answer < /dev/tty", ""},
        {"git_401", false, "git clone http://127.0.0.1:" + std::to_string(git_port) + "/repo.git cloned", ""},
    };
    if (::system(("ssh -V >/dev/null 2>&1 && bash -c \"exec 3<>/dev/tcp/127.0.0.1/" + vxtest::TestSshd::port_text() + "\" 2>/dev/null").c_str()) == 0)
        prompts.push_back({"ssh_password", false,
                           "ssh -p " + vxtest::TestSshd::port_text() +
                               " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no "
                               "-o PreferredAuthentications=password,keyboard-interactive " +
                               vxtest::TestSshd::test_user() + "@127.0.0.1 true",
                           "", false});
    else
        ADD_FAILURE() << "the test sshd does not answer on port " << vxtest::TestSshd::port() << " (scripts/services start)";
    for (const Prompt& p : prompts) {
        SCOPED_TRACE(p.name);
        CliSandbox box;
        fs::create_directories(box.home + "/.vxdiag");
        cli_test::write_file(box.home + "/.vxdiag/config.yml",
                             vxtest::cluster_config_yaml(std::to_string(vxtest::TestDb::port())));
        Json script = p.mcp ? Json{{"turns", {{{"text", "Done."}}}}}
                            : call_then({{"command", p.command}, {"timeout", 100}},
                                        {{"match", {{"last_role", "tool"}}}, {"text", "Done."}});
        ScriptedModelServer server(script);
        server.start();
        std::string line;
        if (p.mcp) {
            const std::string config = box.home + "/mcp.json";
            cli_test::write_file(config, Json{{"mcpServers",
                                               {{"local",
                                                 {{"command", "bash"},
                                                  {"args", {"-c", p.command + "; exec " +
                                                                      shell_quote(VXDIAG_MCP_TEST_SERVER)}}}}}}}
                                             .dump());
            line = agent_chat_session::chat_command(
                box, server, TmuxTerminal::quote(ZORVANE_BINARY) + " -M openai:gpt-test --mcp-config " + config + " -n hi");
        } else {
            line = agent_chat_session::agent_command(box, server, "-n go");
        }
        TmuxTerminal term(line);
        ASSERT_TRUE(term.started());
        ASSERT_TRUE(agent_chat_session::exits_with(term, 0));
        if (!p.marker.empty()) EXPECT_EQ(term.screen().find(p.marker), std::string::npos) << term.screen();
        if (!p.mcp) {
            // What the model was told of the command.
            Json reqs = server.requests();
            ASSERT_GE(reqs.size(), 2u);
            const std::string told = reqs[1]["body"]["messages"].back().value("content", "");
            if (p.reported) EXPECT_NE(told.find("asked for a terminal"), std::string::npos) << told;
            else EXPECT_NE(told.find("Permission denied"), std::string::npos) << told;
            EXPECT_EQ(told.find("timed out"), std::string::npos) << told;
        }
    }
}

// SIGKILL of the chat: the guardian that outlives it gives the terminal
// back (main screen, cursor shown, mouse reporting off, the line
// discipline's cooked mode).
TEST(ChildFenceTerminal, TheTerminalIsRestoredAfterTheChatIsKilled) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const std::string tag = "fencetag_tty_" + std::to_string(::getpid());
    CliSandbox box;
    ScriptedModelServer server(Json{{"turns", {{{"text", "Hello."}}}}});
    server.start();
    TmuxTerminal term(agent_chat_session::chat_command(box, server,
                                                       TmuxTerminal::quote(ZORVANE_BINARY) + " -M openai:gpt-test --no-mcp",
                                                       {"VXDIAG_STOP_TAG=" + tag}));
    ASSERT_TRUE(term.started());
    auto modes = [&] {
        std::string m = term.tmux("display -p -t main '#{alternate_on} #{cursor_flag} #{mouse_any_flag}'");
        while (!m.empty() && m.back() == '\n') m.pop_back();
        return m;
    };
    ASSERT_TRUE(TmuxTerminal::wait_until([&] { return modes().rfind("1 0", 0) == 0; })) << modes() << term.screen();
    const std::string tty = [&] {
        std::string t = term.tmux("display -p -t main '#{pane_tty}'");
        while (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    }();
    pid_t chat = -1;
    ASSERT_TRUE(wait_for([&] {
        // The chat itself, not a child of it started from the same program.
        auto ours = carrying(tag);
        for (const auto& [pid, cmd] : ours) {
            auto st = vxdiag::process_stat(pid);
            auto parent = st ? ours.find(st->ppid) : ours.end();
            if (cmd.find(ZORVANE_BINARY) == 0 && st && (parent == ours.end() || parent->second.find(ZORVANE_BINARY) != 0))
                chat = pid;
        }
        return chat > 0;
    }));
    ::kill(chat, SIGKILL);
    // What the shell prints next may land on either screen: the chat's end
    // is seen in its process list.
    ASSERT_TRUE(wait_for([&] {
        std::string stat = read_proc("/proc/" + std::to_string(chat) + "/stat");
        size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
    }));
    EXPECT_TRUE(TmuxTerminal::wait_until([&] { return modes() == "0 1 0"; })) << modes();
    int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << tty;
    termios mode{};
    ASSERT_EQ(::tcgetattr(fd, &mode), 0);
    ::close(fd);
    EXPECT_TRUE(mode.c_lflag & ICANON);
    EXPECT_TRUE(mode.c_lflag & ECHO);
}

}  // namespace child_fence_test
