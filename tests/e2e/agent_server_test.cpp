// Server mode with real processes on loopback: our graph server (the built
// zorvane in its server role) started by ServerProcess and driven through
// RemoteAgent against the scripted model server; the one-shot `zorvane -n`
// through its server; every way of stopping the parent; remote asynchronous
// subagents against a second server of ours.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/cli_process.hpp"
#include "common/tool/http_client.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/graph/local_context.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/server/async_subagent_tools.hpp"
#include "handler/agent/server/remote_agent.hpp"
#include "handler/agent/server/server_process.hpp"
#include "handler/agent/session/env_vars.hpp"
#include "handler/agent/tools/builtin_tools.hpp"
#include "scripted_chat_model.hpp"
#include "scripted_model_server.hpp"
#include "../unit/proc_text.hpp"

namespace agent_server_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Upper bound for every wait on another process: server start and restart, and the polls that use
// wait_for's default; a wait that runs out fails the test instead of hanging it.
constexpr auto kLimit = std::chrono::seconds(60);  // generous bound for waits on other processes

// Polls the predicate every 20 ms until it holds or the limit passes, then asks it once more, so a
// condition that turns true right at the deadline still counts; with the 60 s default that is at
// most about 3000 polls, and the last answer is returned.
template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = kLimit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

using vxdiag::testing_util::read_proc;

// Live processes whose environment or command line holds `tag`, with their
// command lines.
std::map<pid_t, std::string> marked(const std::string& tag) { return vxdiag::testing_util::tagged(tag); }

::testing::AssertionResult nothing_left(const std::string& tag) {
    // Gives the tagged processes 30 s to end on their own; only when some survive are they listed
    // with their command lines and killed, so they do not run on into later tests.
    if (wait_for([&] { return marked(tag).empty(); }, std::chrono::seconds(30))) return ::testing::AssertionSuccess();
    std::string list;
    for (const auto& [pid, cmd] : marked(tag)) {
        list += "\n  " + std::to_string(pid) + ": " + cmd;
        ::kill(pid, SIGKILL);
    }
    return ::testing::AssertionFailure() << "processes survive:" << list;
}

// The pid keeps tags apart between test processes and the shared counter keeps them apart within
// one, e.g. the first call with "oneshot" in pid 4242 gives "servertag_oneshot_4242_1", so
// marked() never finds another test's children.
std::string new_tag(const std::string& what) {
    static std::atomic<int> n{0};
    return "servertag_" + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

// Signal 0 only checks that the pid exists and may be signalled; pids of 0 or below are refused
// first because kill() reads them as process groups or every process, not one child.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// One-turn script: whenever the last message is the user's, the model replies with the given text,
// so any number of runs on a thread get the same answer.
Json answer(const std::string& text) { return Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", text}}}}}; }

// A server child of ours: HOME in a sandbox, the scripted model, a port the
// system chooses unless one is given.
struct Server {
    // Supplies the HOME and the working directory that every child started from this Server is
    // pointed at.
    CliSandbox box;
    // Started in the constructor, so it is listening before any child can send it a request.
    ScriptedModelServer model;
    // Empty until start(); each start replaces it, and it stays set even when the start throws,
    // which lets a test inspect the failed process.
    std::unique_ptr<ServerProcess> process;

    // Creates the config directory under the sandbox home because db() places the session database
    // inside it.
    explicit Server(Json script) : model(std::move(script)) {
        model.start();
        fs::create_directories(box.home + "/.vxdiag/config");
    }
    std::string db() const { return box.home + "/.vxdiag/config/sessions.db"; }

    // Baseline for every server here: the test model name, no interactive prompts and no MCP;
    // passing false keeps approvals on so an execute call stops at an interrupt.
    static ServerConfig config(bool auto_approve = true) {
        ServerConfig c;
        c.model = "openai:gpt-test";
        c.auto_approve = auto_approve;
        c.interactive = false;
        c.no_mcp = true;
        return c;
    }
    // The working directory is set before to_env() so the generated variables include it; HOME,
    // the provider URL and key and the database path then override what the configuration gave,
    // and the extra changes come last, so a test can override any of them.
    ServerProcessOptions options(ServerConfig c, int port = 0, const EnvChanges& extra = {}) const {
        c.cwd = box.work;
        ServerProcessOptions o;
        o.port = port;
        o.program = ZORVANE_BINARY;
        o.env = c.to_env();
        o.env["HOME"] = box.home;
        o.env["OPENAI_BASE_URL"] = model.base_url();
        o.env["OPENAI_API_KEY"] = "sk-test-provider-key";
        o.env[std::string(env_vars::SERVER_DB_PATH)] = db();
        for (const auto& [k, v] : extra) o.env[k] = v;
        return o;
    }
    // Waits up to kLimit for the child; a failed start leaves the exception to the caller with
    // process already holding the failed ServerProcess.
    ServerProcess& start(ServerConfig c = config(), int port = 0, const EnvChanges& extra = {}) {
        process = std::make_unique<ServerProcess>(options(std::move(c), port, extra));
        process->start(kLimit);
        return *process;
    }
    // Only valid after start(); the address is read from the live process, so an agent made before
    // a restart keeps following the same process object.
    RemoteAgent agent() const { return RemoteAgent(process->address()); }
};

// The shape the remote agent reads its thread from, e.g. thread_config("t-log") gives
// {"configurable": {"thread_id": "t-log"}}.
Value thread_config(const std::string& id) { return Value{{"configurable", {{"thread_id", id}}}}; }

// Reads the stream to its end, which is also how the tests wait for a run to finish; the stream is
// taken by value, so a caller keeping its own hands it over with std::move.
std::vector<StreamEvent> drain(RunStream s) {
    std::vector<StreamEvent> out;
    while (auto e = s.next()) out.push_back(std::move(*e));
    return out;
}

// The answer text of the main agent's reply pieces.
std::string streamed_text(const std::vector<StreamEvent>& events) {
    // Joins only the main agent's AI pieces from the messages mode, so a reply scripted as {"Ran
    // ", "it."} comes back as "Ran it."; tool messages and subagent output are left out.
    std::string out;
    for (const auto& e : events)
        if (e.main_agent() && e.mode == "messages" && e.message && e.message->type == MessageType::Ai)
            out += e.message->text();
    return out;
}

// Returns only the HTTP status; no_proxy keeps loopback requests away from any proxy named in the
// environment, and the 10 s timeout bounds a server that never answers.
long status_of(const std::string& url, std::optional<std::string> token) {
    HttpRequest req;
    req.url = url;
    req.no_proxy = true;
    req.timeout_ms = 10000;
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    return HttpClient::perform(req).status;
}

// ---- the server process ----

TEST(ServerProcessTest, BusyPortGivesWayAndOnlyTheTokenOpensTheServer) {
    // A port another socket holds.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding loopback with port 0 lets the system pick a free port, read back through
    // getsockname; listening keeps the port held while the server is asked to use it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const int busy = ntohs(a.sin_port);

    Server s(answer("x"));
    // The server is asked for the held port and must come up on another one instead of failing;
    // the holder closes only after the start has returned.
    ServerProcess& p = s.start(Server::config(), busy);
    ::close(holder);
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.url().rfind("http://127.0.0.1:", 0), 0u) << p.url();
    EXPECT_NE(p.url(), "http://127.0.0.1:" + std::to_string(busy));
    const std::string token = p.api_key().value_or("");
    // The token is checked only for length here; its use is checked by the status codes below.
    EXPECT_EQ(token.size(), 64u);  // 256 bits in hexadecimal

    // The health path answers without a token; a thread path answers 401 with no token or with a
    // wrong one of the right length, and 404 with the real token, which shows the token passed and
    // only the thread is unknown.
    EXPECT_EQ(status_of(p.url() + "/ok", std::nullopt), 200);
    EXPECT_EQ(status_of(p.url() + "/threads/t1/state", std::nullopt), 401);
    EXPECT_EQ(status_of(p.url() + "/threads/t1/state", std::string(64, 'a')), 401);
    EXPECT_EQ(status_of(p.url() + "/threads/t1/state", token), 404);  // known token, unknown thread

    // The token travels in the environment, never on the command line, and
    // the child takes it out of its own.
    const std::string cmdline = read_proc("/proc/" + std::to_string(p.pid()) + "/cmdline");
    // The command line must mark the graph-server role but hold no token, and the child's
    // environment, read from /proc, must not hold it either.
    EXPECT_NE(cmdline.find("__graph_server"), std::string::npos);
    EXPECT_EQ(cmdline.find(token), std::string::npos);
    EXPECT_EQ(read_proc("/proc/" + std::to_string(p.pid()) + "/environ").find(token), std::string::npos);

    // A private log without the token or the provider key.
    const std::string log = p.log_path();
    // The log's name prefix and its 0600 mode are checked, and the workspace must hold
    // zorvane_server.json while the server runs.
    EXPECT_EQ(fs::path(log).filename().string().rfind("zorvane_server_log_", 0), 0u) << log;
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string workspace = p.workspace().value_or("");
    ASSERT_TRUE(fs::exists(workspace + "/zorvane_server.json"));

    // The pid is saved first so the child's end can still be checked after stop(), which must also
    // remove the log and the workspace.
    const pid_t pid = p.pid();
    p.stop();
    EXPECT_FALSE(p.running());
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(workspace));
}

// A real run makes the server write more than its start lines; the log must still show the listen
// line and neither the generated token nor the provider key.
TEST(ServerProcessTest, LogHoldsNeitherTokenNorProviderKey) {
    Server s(answer("Hello."));
    ServerProcess& p = s.start();
    drain(s.agent().astream(StreamInput::of_text("hi"), thread_config("t-log")));
    const std::string text = cli_test::read_file(p.log_path());
    EXPECT_NE(text.find("listening on"), std::string::npos) << text;
    EXPECT_EQ(text.find(p.api_key().value()), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-test-provider-key"), std::string::npos) << text;
}

// Malformed JSON in the model parameters makes the child exit with code 2 during start; the error
// must begin with that exit code, carry the child's own parse message from its log and come well
// before the 60 s limit, so the exit is noticed and not waited out.
TEST(ServerProcessTest, ChildThatEndsDuringStartFailsAtOnceWithItsLog) {
    Server s(answer("x"));
    auto started = Clock::now();
    try {
        s.start(Server::config(), 0, {{"ZORVANE_CLI_SERVER_MODEL_PARAMS", "{not json"}});
        FAIL() << "the server started";
    } catch (const ServerStartError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("Server process exited with code 2\n", 0), 0u) << text;
        EXPECT_NE(text.find("Failed to parse ZORVANE_CLI_SERVER_MODEL_PARAMS as JSON"), std::string::npos) << text;
    }
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));  // long before the 60 s deadline
    EXPECT_FALSE(s.process->running());
}

// The program becomes a script that sleeps for 300 s and never answers; with a 1 s limit, start
// must throw the not-healthy error and the child must be gone afterwards.
TEST(ServerProcessTest, ServerThatNeverAnswersMeetsTheDeadline) {
    Server s(answer("x"));
    const std::string program = s.box.home + "/mute_server.sh";
    cli_test::write_file(program, "#!/bin/sh\nexec sleep 300\n");
    // Owner read, write and execute, so the script can be run directly through its shebang line.
    fs::permissions(program, fs::perms::owner_all);
    ServerProcessOptions o = s.options(Server::config());
    o.program = program;
    ServerProcess p(o);
    try {
        p.start(std::chrono::seconds(1));
        FAIL() << "the server started";
    } catch (const ServerStartError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Server did not become healthy within 1s (last ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(alive(p.pid()));
}

// A restart that fails must undo the environment change that caused it: the variable reads as
// unset again and the process is down; a later valid change restarts cleanly, keeps its value and
// gets a fresh token.
TEST(ServerProcessTest, RestartRestoresTheVariablesWhenItFails) {
    Server s(answer("x"));
    ServerProcess& p = s.start();
    const std::string first_key = p.api_key().value();
    p.update_env({{"ZORVANE_CLI_SERVER_MODEL_PARAMS", "{not json"}});
    EXPECT_THROW(p.restart(kLimit), ServerStartError);
    EXPECT_EQ(p.env().at("ZORVANE_CLI_SERVER_MODEL_PARAMS"), std::nullopt);
    EXPECT_FALSE(p.running());
    p.update_env({{"ZORVANE_CLI_SERVER_ASSISTANT_ID", "second"}});
    p.restart(kLimit);
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.env().at("ZORVANE_CLI_SERVER_ASSISTANT_ID"), std::optional<std::string>("second"));
    EXPECT_NE(p.api_key().value(), first_key);
    EXPECT_EQ(status_of(p.url() + "/ok", std::nullopt), 200);
}

// The env file adds TAVILY_API_KEY, which was unset, so the server must offer web_search; its
// OPENAI_API_KEY line loses to the value options() already set, which the request headers show by
// lacking "ignored".
TEST(ServerProcessTest, EnvironmentFileOfTheConfigurationFillsWhatIsUnset) {
    Server s(answer("ok"));
    const std::string env_file = s.box.home + "/server.env";
    cli_test::write_file(env_file, "TAVILY_API_KEY=tvly-from-file\nOPENAI_API_KEY=ignored\n");
    ServerProcessOptions o = s.options(Server::config());
    o.config_dir = make_server_workspace(env_file);
    // With ownership the workspace belongs to the process object, and it must be gone once that
    // object is destroyed at the end of the inner scope.
    o.owns_config_dir = true;
    const std::string workspace = *o.config_dir;
    {
        ServerProcess p(o);
        p.start(kLimit);
        drain(RemoteAgent(p.address()).astream(StreamInput::of_text("hi"), thread_config("t-env")));
    }
    EXPECT_FALSE(fs::exists(workspace));
    // Exactly one model request, the single run's, and its tool list is checked for web_search.
    Json reqs = s.model.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::vector<std::string> tools;
    for (const auto& t : reqs[0]["body"]["tools"]) tools.push_back(t["function"]["name"].get<std::string>());
    EXPECT_NE(std::find(tools.begin(), tools.end(), "web_search"), tools.end());
    // A variable already set keeps its value.
    EXPECT_EQ(reqs[0]["headers"].dump().find("ignored"), std::string::npos);
}

// The parent's local-context detection reaches the model through the
// server, which then runs none of its own; a server started again (restart)
// detects for itself. Each row: what the parent's detection gives.
TEST(ServerProcessTest, ParentsLocalContextIsHandedToTheServer) {
    // handed is what the parent's detection returns; nullopt is the case where it finds nothing,
    // and even then the server must not run its own detection on the first start.
    struct Case {
        const char* name;
        std::optional<std::string> handed;
    } cases[] = {{"text", std::string("## Local Context\n\n**Handed over**: marker-from-parent")},
                 {"nothing", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two turns: one for the run before the restart and one for the run after it.
        Server s(Json{{"turns", {{{"text", "ok"}}, {{"text", "ok"}}}}});
        ServerProcessOptions o = s.options(Server::config());
        std::atomic<int> asked{0};
        // The hook counts its calls; the parent's detection must run once, for the first start
        // only, since after the restart the server detects for itself.
        o.start_local_context = [&] {
            return adopt_local_context_detection(s.box.work, [&](std::stop_token) {
                ++asked;
                return c.handed;
            });
        };
        ServerProcess p(o);
        p.start(kLimit);
        drain(RemoteAgent(p.address()).astream(StreamInput::of_text("hi"), thread_config("t-handed")));
        p.restart(kLimit);
        drain(RemoteAgent(p.address()).astream(StreamInput::of_text("hi"), thread_config("t-own")));
        p.stop();
        EXPECT_EQ(asked.load(), 1);
        Json reqs = s.model.requests();
        ASSERT_EQ(reqs.size(), 2u);
        // The first message of each request is the system prompt: the first must hold the parent's
        // marker when there is one and no Current Directory section of the server's; the second
        // must hold that section and no marker.
        const std::string first = reqs[0]["body"]["messages"][0]["content"].get<std::string>();
        const std::string second = reqs[1]["body"]["messages"][0]["content"].get<std::string>();
        if (c.handed) {
            EXPECT_NE(first.find("marker-from-parent"), std::string::npos) << first;
        }
        // Not detected a second time in the server.
        EXPECT_EQ(first.find("**Current Directory**"), std::string::npos) << first;
        EXPECT_EQ(second.find("marker-from-parent"), std::string::npos) << second;
        EXPECT_NE(second.find("**Current Directory**"), std::string::npos) << second;
    }
}

// ---- the remote agent ----

TEST(RemoteAgentTest, ShellCallPausesForApprovalAndResumes) {
    // The first turn asks for an execute call whose command prints a marker and lists the shell's
    // open descriptors between "fds:" and "end"; after the tool result the reply comes in two
    // pieces.
    Server s(Json{{"turns",
                   {{{"match", {{"last_role", "user"}}},
                     {"tool_calls",
                      {{{"id", "call_1"},
                        {"name", "execute"},
                        {"args", Json{{"command", "echo approved-run; echo fds:; ls /proc/$$/fd; echo end"}}.dump()}}}}},
                    {{"match", {{"last_role", "tool"}}}, {"text", {"Ran ", "it."}}}}}});
    // Approvals stay on, so the execute call stops at an interrupt instead of running.
    ServerConfig c = Server::config(false);
    s.start(c);
    RemoteAgent agent = s.agent();
    const Value config = thread_config("t-approve");
    const Value before = config;
    auto events = drain(agent.astream(StreamInput::of_text("run it"), config));
    EXPECT_EQ(config, before);  // the caller's map is not changed
    std::string interrupt_id;
    Value request;
    bool named_call = false;
    // Looks in the paused run for the interrupt id and request in updates mode, and for a streamed
    // tool_call_chunk naming execute, which shows the call was streamed before the pause.
    for (const auto& e : events) {
        if (e.mode == "updates" && e.data.contains("__interrupt__")) {
            interrupt_id = e.data["__interrupt__"][0]["id"].get<std::string>();
            request = e.data["__interrupt__"][0]["value"];
        }
        if (e.mode == "messages" && e.message && e.message->chunk)
            for (const auto& b : e.message->content_blocks())
                named_call = named_call || (b.value("type", "") == "tool_call_chunk" && b.value("name", "") == "execute");
    }
    EXPECT_TRUE(named_call);
    ASSERT_FALSE(interrupt_id.empty());
    EXPECT_EQ(request["action_requests"][0]["name"], "execute");
    EXPECT_EQ(request["action_requests"][0]["args"]["command"], "echo approved-run; echo fds:; ls /proc/$$/fd; echo end");
    // The paused thread reports exactly one pending interrupt through the state call too.
    auto paused = agent.aget_state(config);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->interrupts.size(), 1u);

    // The resume maps the interrupt id to one decision per action request; there is one request,
    // so one approve.
    Value resume{{interrupt_id, {{"decisions", {{{"type", "approve"}}}}}}};
    auto after = drain(agent.astream(StreamInput::of_resume(resume), config));
    std::string tool_output;
    for (const auto& e : after)
        if (e.mode == "messages" && e.message && e.message->type == MessageType::Tool) tool_output = e.message->text();
    EXPECT_NE(tool_output.find("approved-run"), std::string::npos) << tool_output;
    // The command got the standard streams and nothing of the server (its
    // socket, its pipe, the connections it accepted).
    size_t fds = tool_output.find("fds:");
    ASSERT_NE(fds, std::string::npos) << tool_output;
    // Reads the descriptor names after "fds:" up to "end"; any name other than 0, 1, 2 or 255
    // fails the check.
    std::istringstream listed(tool_output.substr(fds + 4));
    for (std::string fd; listed >> fd && fd != "end";)
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "255") << tool_output;
    EXPECT_EQ(streamed_text(after), "Ran it.");
    // After the resume the stored thread must end with the streamed reply and hold no pending
    // interrupt.
    StateSnapshot done = agent.get_state("t-approve");
    ASSERT_TRUE(done.exists);
    EXPECT_EQ(done.values.messages().back()->text(), "Ran it.");
    EXPECT_TRUE(done.interrupts.empty());
}

// Checkpoints live in the SQLite file, which outlives a restart; the new server still does not
// know the thread until it is ensured.
TEST(RemoteAgentTest, ThreadAfterARestartAndStateUpdatesInTheDatabase) {
    Server s(answer("Hi there."));
    ServerProcess& p = s.start();
    RemoteAgent agent = s.agent();
    const Value config = thread_config("t-restart");
    EXPECT_EQ(streamed_text(drain(agent.astream(StreamInput::of_text("hello"), config))), "Hi there.");
    const std::string old_key = p.api_key().value();
    const std::string old_url = p.url();

    p.restart(kLimit);
    // The new server has not seen the thread, though its checkpoints are on disk.
    EXPECT_EQ(agent.aget_state(config), std::nullopt);
    // Ensuring the thread makes the new server serve it from the stored checkpoints, so its state
    // holds the prompt and the reply: two messages.
    agent.aensure_thread(config);
    agent.aensure_thread(config);  // a second time changes nothing
    auto state = agent.aget_state(config);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->values.messages().size(), 2u);
    EXPECT_EQ(state->values.messages()[1]->text(), "Hi there.");

    // A state update sent through the server must land in the same database file, read back here
    // directly from the store.
    StateUpdate update;
    update.messages.push_back(ai_message("Noted for later.", {}, "note-1"));
    agent.aupdate_state(config, update);
    SqliteCheckpointStore store(s.db());
    auto cp = store.latest("t-restart");
    ASSERT_TRUE(cp);
    EXPECT_NE(json_dumps(cp->channel_values["messages"]).find("Noted for later."), std::string::npos);

    // The token of the first start opens nothing any more.
    GraphServerClient stale(std::make_shared<ServerAddress>(p.url(), old_key));
    try {
        stale.request("GET", "/threads/t-restart");
        FAIL() << "the old token was accepted";
    } catch (const GraphServerError& e) {
        EXPECT_EQ(e.status(), 401);
    }
    // A config with no thread id is refused with AgentRuntimeError rather than a server status.
    EXPECT_THROW(agent.aget_state(Value{{"configurable", Value::object()}}), AgentRuntimeError);
}

// The slow turn holds its first output for 120 s, far past kLimit; the wait on the model's request
// list makes sure the run is in flight before it is cancelled.
TEST(RemoteAgentTest, StoppedStreamStopsTheRunOnTheServer) {
    Server s(Json{{"turns", {{{"match", {{"contains", "slow"}}}, {"first_delay_ms", 120000}, {"text", "late"}},
                             {{"match", {{"last_role", "user"}}}, {"text", "quick"}}}}});
    s.start();
    RemoteAgent agent = s.agent();
    const Value config = thread_config("t-cancel");
    RunStream run = agent.astream(StreamInput::of_text("be slow"), config);
    ASSERT_TRUE(s.model.wait_for([](const Json& r) { return !r.empty(); }));
    auto at = Clock::now();
    // Cancelling and then reading the rest must finish within 30 s; the server must list the one
    // run as cancelled and accept a new run on the thread.
    run.cancel();
    while (run.next()) {
    }
    EXPECT_LT(Clock::now() - at, std::chrono::seconds(30));
    Value runs = agent.client().request("GET", "/threads/t-cancel/runs");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["status"], "cancelled");
    // The thread is free again.
    EXPECT_EQ(streamed_text(drain(agent.astream(StreamInput::of_text("now"), config))), "quick");
}

// The thread is free when the reader hears a run's "end": a state update sent
// from the "end" event itself, and the next run sent as soon as the stream
// returns, are never answered 409. Raw requests, without the client's wait
// for a busy thread; many turns, since the window was short.
TEST(RemoteAgentTest, RequestsRightAfterARunsEndFindTheThreadFree) {
    Server s(answer("at once"));
    s.start();
    RemoteAgent agent = s.agent();
    const GraphServerClient& client = agent.client();
    const std::string thread = "t-after-end";
    const Value config = thread_config(thread);
    std::vector<std::string> refused;
    // Forty turns give forty chances for a request sent right at a run's end to find the thread
    // still held.
    constexpr int kTurns = 40;
    for (int i = 0; i < kTurns; ++i) {
        StreamInput input = StreamInput::of_text("prompt " + std::to_string(i));
        // The body is built by hand and sent through client.stream directly, so a 409 surfaces as
        // GraphServerError instead of being waited out.
        const Value body = run_request_body("agent", input, config, {"messages", "updates"}, nullptr);
        bool ended = false;
        try {
            client.stream(
                GraphServerClient::thread_path(thread) + "/runs/stream", body,
                [&](std::string_view event, const Value&) {
                    // Only the end event matters; returning true keeps the stream reading.
                    if (event != "end") return true;
                    ended = true;
                    StateUpdate note;
                    // A state update that touches only _context_tokens, sent from inside the end
                    // callback; a refusal is recorded and not thrown, so the stream still
                    // finishes.
                    note.channels = Value{{"_context_tokens", i}};
                    try {
                        client.request("POST", GraphServerClient::thread_path(thread) + "/state",
                                       Value{{"values", note.to_json()}});
                    } catch (const GraphServerError& e) {
                        refused.push_back("state after turn " + std::to_string(i) + ": " + e.what());
                    }
                    return true;
                },
                {});
        } catch (const GraphServerError& e) {
            refused.push_back("run " + std::to_string(i) + ": " + e.what());
        }
        // Stops at the first refusal, so the failure message lists it and not a cascade of later
        // ones.
        if (!refused.empty()) break;
        ASSERT_TRUE(ended) << "turn " << i;
    }
    EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
    // Every prompt and answer stored once, in order.
    const auto state = agent.aget_state(config);
    ASSERT_TRUE(state);
    std::vector<std::string> texts;
    for (const auto& m : state->values.messages()) texts.push_back(m->text());
    std::vector<std::string> expected;
    for (int i = 0; i < kTurns; ++i) expected.insert(expected.end(), {"prompt " + std::to_string(i), "at once"});
    EXPECT_EQ(texts, expected);
}

// A run asked for while the thread is busy with another waits its turn (the
// server answers 409 meanwhile) and then runs from what the first stored.
TEST(RemoteAgentTest, ARunOnABusyThreadWaitsItsTurn) {
    // The slow reply holds 1.5 s before its first output; the second run is sent while the first
    // is mid-call.
    Server s(Json{{"turns", {{{"match", {{"contains", "slow"}}}, {"first_delay_ms", 1500}, {"text", "late"}},
                             {{"match", {{"last_role", "user"}}}, {"text", "quick"}}}}});
    s.start();
    RemoteAgent agent = s.agent();
    const Value config = thread_config("t-busy");
    RunStream first = agent.astream(StreamInput::of_text("be slow"), config);
    ASSERT_TRUE(s.model.wait_for([](const Json& r) { return !r.empty(); }));
    // The second run is read first and must still get its answer; the first then finishes, and the
    // stored order shows the second ran after the first.
    EXPECT_EQ(streamed_text(drain(agent.astream(StreamInput::of_text("then me"), config))), "quick");
    EXPECT_EQ(streamed_text(drain(std::move(first))), "late");
    const auto state = agent.aget_state(config);
    ASSERT_TRUE(state);
    std::vector<std::string> texts;
    for (const auto& m : state->values.messages()) texts.push_back(m->text());
    EXPECT_EQ(texts, (std::vector<std::string>{"be slow", "late", "then me", "quick"}));
}

// ---- zorvane -n through its server ----

struct Zorvane : CliSandbox {
    // Runs the built binary rather than the sandbox's default program.
    Zorvane() { program = ZORVANE_BINARY; }
    std::string tmp() const { return home + "/tmp"; }
    // Gives the run a private TMPDIR under the sandbox home so leftovers can be listed, and
    // VXDIAG_STOP_TAG holding the tag that marked() looks for in its descendants.
    CliSandbox::Child launch(const ScriptedModelServer& server, const std::vector<std::string>& args,
                             const std::string& tag) {
        fs::create_directories(tmp());
        std::vector<std::string> env = {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1",
                                        "UI_CHARSET_MODE=unicode", "TMPDIR=" + tmp(), "VXDIAG_STOP_TAG=" + tag};
        std::vector<std::string> all = {"-M", "openai:gpt-test"};
        all.insert(all.end(), args.begin(), args.end());
        return start(all, "", false, env);
    }
};

TEST(ZorvaneServerMode, OneShotRunsThroughItsServerAndLeavesNothing) {
    Zorvane z;
    fs::create_directories(z.home + "/.vxdiag/config");
    // A remote subagent entry: the server's graph offers the three tools.
    cli_test::write_file(z.home + "/.vxdiag/config/agent.yml",
                         "async_subagents:\n  researcher:\n    description: Digs into logs\n    graph_id: agent\n"
                         "    url: http://127.0.0.1:9/\n");
    ScriptedModelServer server(Json{{"turns",
                                     {{{"match", {{"last_role", "user"}}},
                                       {"tool_calls", {{{"id", "c1"}, {"name", "execute"}, {"args", "{\"command\": \"ls\"}"}}}}},
                                      {{"match", {{"last_role", "tool"}}}, {"text", {"All ", "listed."}}}}}});
    server.start();
    cli_test::write_file(z.work + "/visible.txt", "x");
    const std::string tag = new_tag("oneshot");
    // The one-shot run must exit 0 and print the ready line, the tool call and the joined answer.
    CliRun r = z.launch(server, {"-S", "ls", "-n", "list"}, tag).wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\u2713 Server ready"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("🔧 Calling tool: execute"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("All listed.\n"), std::string::npos) << r.out;
    // The command ran in the user's directory, not in the server's workspace.
    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1]["body"].dump().find("visible.txt"), std::string::npos);
    std::vector<std::string> tools;
    for (const auto& t : reqs[0]["body"]["tools"]) tools.push_back(t["function"]["name"].get<std::string>());
    for (const char* name : {"launch_async_subagent", "update_async_subagent", "cancel_async_subagent"})
        EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
    // No server process, workspace or log is left behind.
    EXPECT_TRUE(nothing_left(tag));
    // Nothing whose name starts with zorvane_server may stay in the private TMPDIR.
    for (const auto& e : fs::directory_iterator(z.tmp()))
        EXPECT_EQ(e.path().filename().string().rfind("zorvane_server", 0), std::string::npos) << e.path();
}

// The parameter is the signal sent to the parent.
class ZorvaneStop : public ::testing::TestWithParam<int> {};

// The server runs a command of the agent's when the parent is stopped; SIGKILL
// included, the server, its command, its workspace and its log all go.
TEST_P(ZorvaneStop, EveryWayOfStoppingTheParentEndsTheServer) {
    const int sig = GetParam();
    Zorvane z;
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls", {{{"id", "c1"}, {"name", "execute"}, {"args", "{\"command\": \"sleep 300\"}"}}}}},
          {{"match", {{"last_role", "tool"}}}, {"first_delay_ms", 120000}, {"text", "never"}}}}});
    server.start();
    const std::string tag = new_tag("stop" + std::to_string(sig));
    CliSandbox::Child child = z.launch(server, {"--no-mcp", "-S", "sleep", "-n", "wait"}, tag);
    // Waits until both the graph-server child and the sleep 300 command it started carry the tag,
    // so the signal lands in the middle of a tool call.
    bool serving = wait_for([&] {
        bool graph = false, command = false;
        for (const auto& [pid, cmd] : marked(tag)) {
            graph = graph || cmd.find("__graph_server") != std::string::npos;
            command = command || cmd.rfind("sleep 300", 0) == 0;
        }
        return graph && command;
    });
    // A run that never reached that point is killed so it cannot outlive the failing test.
    if (!serving) {
        ::kill(child.pid, SIGKILL);
        CliRun r = child.wait();
        FAIL() << "the server never asked the model\n" << r.out << r.err;
    }
    auto at = Clock::now();
    ::kill(child.pid, sig);
    CliRun r = child.wait();
    // SIGKILL leaves the shell's 128 + 9 = 137; every other signal must make the parent print
    // Interrupted and exit 130 within 15 s.
    if (sig == SIGKILL) {
        EXPECT_EQ(r.status, 128 + SIGKILL);
    } else {
        EXPECT_EQ(r.status, 130) << r.out << r.err;
        EXPECT_NE(r.out.find("Interrupted"), std::string::npos) << r.out << r.err;
        EXPECT_LT(Clock::now() - at, std::chrono::seconds(15));
    }
    EXPECT_TRUE(nothing_left(tag)) << r.out << r.err;
    // Nothing private of the run is left either (after SIGKILL the server
    // and the guardian remove it as they end).
    // Under SIGKILL on a busy host the server may be killed before it
    // removes its empty result directories; the next start sweeps those
    // (and only those), so they are all that may stay.
    auto only_sweepable = [&] {
        for (const auto& e : fs::directory_iterator(z.tmp())) {
            const std::string name = e.path().filename().string();
            const bool sweepable = name.rfind("zorvane_large_results_", 0) == 0 ||
                                   name.rfind("zorvane_conversation_history_", 0) == 0;
            if (sig != SIGKILL || !sweepable || !fs::is_directory(e.path()) || !fs::is_empty(e.path())) return false;
        }
        return true;
    };
    // Polls up to kLimit, since after SIGKILL the cleanup is left to processes still ending; on
    // failure the message lists what stayed.
    EXPECT_TRUE(wait_for([&] { return fs::is_empty(z.tmp()) || only_sweepable(); })) << [&] {
        std::string list;
        for (const auto& e : fs::directory_iterator(z.tmp())) list += "\n  " + e.path().string();
        return "left in the temporary directory:" + list;
    }();
}

// Gives each instance a readable name; every value but the first three falls to "sigkill".
INSTANTIATE_TEST_SUITE_P(Signals, ZorvaneStop, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const auto& info) {
                             switch (info.param) {
                                 case SIGINT: return std::string("sigint");
                                 case SIGTERM: return std::string("sigterm");
                                 case SIGHUP: return std::string("sighup");
                                 default: return std::string("sigkill");
                             }
                         });

// ---- remote asynchronous subagents ----

TEST(AsyncSubagents, LaunchUpdateAndCancelAgainstASecondServer) {
    // The subagents' server: a quick first answer, a follow-up that hangs.
    Server remote(Json{{"turns",
                        {{{"match", {{"contains", "Also check"}}}, {"first_delay_ms", 120000}, {"text", "late"}},
                         {{"match", {{"last_role", "user"}}}, {"text", "Sub answer."}}}}});
    // A second server of ours, reached only through the entry's URL and bearer header.
    ServerProcess& rp = remote.start();
    AsyncSubAgent entry;
    entry.name = "researcher";
    entry.description = "Digs into logs";
    entry.graph_id = "agent";
    // The URL keeps a trailing slash, and the header carries the server's token.
    entry.url = rp.url() + "/";
    entry.headers = Value{{"Authorization", "Bearer " + rp.api_key().value()}};
    // A direct client on the same server, used to watch the subagent's thread and runs.
    GraphServerClient peer(rp.address());

    // The parent: a graph in process whose model reads the task id from the
    // launch answer, and waits for the subagent's first run before asking.
    std::string task_id;
    // Cuts the id from "as task " up to the next space in the last message, e.g. "... as task
    // researcher:abc ..." gives "researcher:abc", and caches it in task_id for the later calls.
    auto task_of = [&](const ModelRequest& req) {
        const std::string text = req.messages.back()->text();
        size_t at = text.find("as task ");
        if (at != std::string::npos) task_id = text.substr(at + 8, text.find(' ', at + 8) - at - 8);
        return task_id;
    };
    // The call number picks the step: launch, check, follow-up, cancel, then a plain answer that
    // ends the run.
    auto model = std::make_shared<testing_util::ScriptedChatModel>(
        [&](const ModelRequest& req, size_t call) -> testing_util::ScriptedReply {
            using testing_util::ScriptedReply;
            switch (call) {
                case 0:
                    return ScriptedReply::calls({ToolCall{"c_launch", "launch_async_subagent",
                                                          {{"subagent_type", "researcher"}, {"description", "Investigate the logs"}}}});
                case 1: {
                    std::string id = task_of(req);
                    // The remote thread is the part of the task id after the colon.
                    std::string thread = id.substr(id.find(':') + 1);
                    // Waits for the subagent's first run to succeed, so the check call reads a
                    // finished answer.
                    wait_for([&] {
                        Value runs = peer.request("GET", "/threads/" + thread + "/runs");
                        return runs.size() == 1 && runs[0]["status"] == "success";
                    });
                    return ScriptedReply::calls({ToolCall{"c_check", "update_async_subagent", {{"task_id", id}}}});
                }
                case 2:
                    return ScriptedReply::calls(
                        {ToolCall{"c_follow", "update_async_subagent", {{"task_id", task_id}, {"message", "Also check the disk"}}}});
                case 3:
                    return ScriptedReply::calls({ToolCall{"c_cancel", "cancel_async_subagent", {{"task_id", task_id}}}});
                default:
                    return ScriptedReply::text({"All done."});
            }
        });
    // An in-process parent with its own checkpoint file and file backend in a fresh sandbox.
    CliSandbox box;
    auto store = std::make_shared<SqliteCheckpointStore>(box.home + "/parent.db");
    DeepAgentOptions options;
    options.model = model;
    options.tools = make_async_subagent_tools({entry});
    options.checkpointer = store;
    options.backend = std::make_shared<FileBackend>(box.work, true);
    AgentGraph parent = create_deep_agent(std::move(options));
    RunConfig rc;
    rc.thread_id = "parent-thread";
    drain(parent.stream(StreamInput::of_text("delegate"), rc));

    // The parent's thread records each step.
    std::map<std::string, std::string> answers;
    // Tool answers are keyed by call id; there must be four, one per tool call.
    const StateSnapshot snap = parent.get_state("parent-thread");
    for (const auto& m : snap.values.messages())
        if (m->type == MessageType::Tool) answers[m->tool_call_id] = m->text();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers["c_launch"].rfind("Launched async subagent 'researcher' as task researcher:", 0), 0u)
        << answers["c_launch"];
    EXPECT_EQ(answers["c_check"], "Task " + task_id + ": success.\nLatest answer:\nSub answer.");
    EXPECT_EQ(answers["c_follow"].rfind("Sent the follow-up message. Task " + task_id + ": ", 0), 0u)
        << answers["c_follow"];
    EXPECT_EQ(answers["c_cancel"], "Cancelled task " + task_id + " (status: cancelled).");

    // The subagent's own thread on the second server.
    const std::string thread = task_id.substr(task_id.find(':') + 1);
    Value state = peer.request("GET", "/threads/" + thread + "/state");
    std::vector<std::string> asked;
    for (const auto& m : state["values"]["messages"])
        if (m["type"] == "human") asked.push_back(Message::from_json(m).text());
    // The subagent's thread must hold both human messages, the task and the follow-up, in order.
    EXPECT_EQ(asked, (std::vector<std::string>{"Investigate the logs", "Also check the disk"}));
    Value runs = peer.request("GET", "/threads/" + thread + "/runs");
    // Only the follow-up was cancelled, so the list holds it first and the successful first run
    // second.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["status"], "cancelled");
    EXPECT_EQ(runs[1]["status"], "success");
}

TEST(AsyncSubagents, ToolsAnswerFailuresAsText) {
    // One entry has no url and one names port 9 on loopback, where a launch is expected to fail.
    AsyncSubAgent no_url{"plain", "No address", "agent", std::nullopt, Value::object()};
    AsyncSubAgent refused{"gone", "Nobody listens", "agent", std::string("http://127.0.0.1:9"), Value::object()};
    auto tools = make_async_subagent_tools({no_url, refused});
    // Three tools for a non-empty list: launch, update and cancel, indexed 0 to 2.
    ASSERT_EQ(tools.size(), 3u);
    // A bare runtime and empty state are enough, since every call here ends in an error before any
    // run.
    Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    ToolContext ctx(rt, st, "c1", "launch_async_subagent");
    auto text = [&](size_t i, Value args) {
        ToolResult r = tools[i]->func(args, ctx).to_result("c1", tools[i]->name);
        return r.message->text();
    };
    EXPECT_EQ(text(0, {{"subagent_type", "plain"}, {"description", "x"}}),
              "Error: async subagent 'plain' has no url in agent.yml");
    EXPECT_EQ(text(0, {{"subagent_type", "gone"}, {"description", "x"}}).rfind("Error: could not launch async subagent 'gone': ", 0),
              0u);
    // An id without the name-colon form is refused as no task id of the launch tool.
    EXPECT_EQ(text(1, {{"task_id", "nope"}}), "Error: 'nope' is not a task id of launch_async_subagent");
    // A well-formed id naming an unknown subagent is refused, and the known names are listed in
    // their given order.
    EXPECT_EQ(text(2, {{"task_id", "other:123"}}), "Error: no async subagent is named 'other' (known: plain, gone)");
    // An empty subagent list yields no tools at all.
    EXPECT_TRUE(make_async_subagent_tools({}).empty());
}

}  // namespace agent_server_test
