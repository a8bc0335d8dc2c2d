// `zorvane --acp` driven through pipes by a small client (acp_client.hpp)
// against the scripted model server on loopback: a chat with streamed text
// and tool calls, approvals answered by the editor, cancellation that ends
// the model request and the tools' processes, hostile lines, the editor's
// own MCP servers, and the start-up errors. In every test standard output
// holds nothing but JSON-RPC lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../unit/cli_process.hpp"
#include "acp_client.hpp"
#include "scripted_model_server.hpp"
#include "../unit/proc_text.hpp"

namespace zorvane_acp_test {

using acp_test::AcpClient;
using vxdiag::testing_util::ScriptedModelServer;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Each test gets its own sandbox. Its work and home directories (box.work, box.home) become the
// server's working directory and HOME. Setting program lets the sandbox's own start(), used in
// StartupErrors, launch zorvane as well.
struct Acp : cli_test::CliSandbox {
    Acp() { program = ZORVANE_BINARY; }

    // Starts zorvane in ACP mode with the model fixed to openai:gpt-test, and appends extra_args
    // after --acp. HOME keeps agent.yml and other settings inside the sandbox. OPENAI_BASE_URL
    // sends every model request to the scripted server on loopback.
    std::unique_ptr<AcpClient> serve(const ScriptedModelServer& server, const std::vector<std::string>& extra_args = {}) {
        // The model name is the one RecentModelIsWrittenOnlyWhenItChanges saves as recent, so a
        // start through serve counts as the unchanged model there.
        std::vector<std::string> args = {"-M", "openai:gpt-test", "--acp"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        return std::make_unique<AcpClient>(ZORVANE_BINARY, args, work,
                                           std::vector<std::string>{"HOME=" + home, "OPENAI_BASE_URL=" + server.base_url(),
                                                                    "OPENAI_API_KEY=sk-test-1", "UI_CHARSET_MODE=unicode"});
    }
};

// Ends the client's stream and checks what every test promises: a clean
// exit and standard output holding JSON-RPC lines only.
void expect_clean_end(AcpClient& client, int status = 0) {
    // close_and_wait ends the stream and returns the exit status. Standard error is printed on a
    // mismatch because it is the only place the server explains a failure.
    EXPECT_EQ(client.close_and_wait(), status) << client.stderr_text();
    // bad_lines gathers the standard output lines that were not JSON-RPC. Only the first is
    // printed, cut to 300 characters, to keep the failure short.
    auto bad = client.bad_lines();
    EXPECT_TRUE(bad.empty()) << "not JSON-RPC on standard output: " << (bad.empty() ? "" : bad.front().substr(0, 300));
}

Json tool_call(const std::string& id, const std::string& name, const Json& args) {
    return Json{{"id", id}, {"name", name}, {"args", args.dump()}};
}

// The tool answers the model received in its last request, by call id.
std::map<std::string, std::string> tool_answers(const ScriptedModelServer& server) {
    // An empty map comes back when the server has recorded no request. Only the last request is
    // read, so after a turn this holds the tool results that turn sent.
    std::map<std::string, std::string> out;
    Json reqs = server.requests();
    if (reqs.empty()) return out;
    // Non-string content is serialized so every answer compares as text. If one call id appears
    // twice, the later message wins.
    for (const auto& m : reqs.back()["body"]["messages"])
        if (m["role"] == "tool")
            out[m["tool_call_id"]] = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return out;
}

// The updates about one tool call, in order.
std::vector<Json> updates_of_call(AcpClient& client, const std::string& id) {
    std::vector<Json> out;
    // Updates without a toolCallId read as "", so they never match a real id. Order is the order
    // in which the client received them.
    for (const auto& u : client.updates())
        if (u.value("toolCallId", "") == id) out.push_back(u);
    return out;
}

// Live processes (zombies do not count) whose environment or command line
// holds `tag`.
std::vector<pid_t> tagged(const std::string& tag) {
    std::vector<pid_t> out;
    // Keeps only the pids and drops the matched command text. Tests build tag from their own pid,
    // so concurrent runs do not see each other's processes.
    for (const auto& [pid, cmd] : vxdiag::testing_util::tagged(tag)) out.push_back(pid);
    return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Polls every 20 ms until pred holds or limit passes, 60 s by default. The last check after
    // the deadline counts a condition that came true during the final sleep.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

TEST(ZorvaneAcp, ChatStreamsTextAndToolCalls) {
    Acp box;
    cli_test::write_file(box.work + "/notes.txt", "some notes\n");
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}, {"contains", "read"}}},
           {"tool_calls", {tool_call("call_read", "read_file", {{"file_path", "notes.txt"}})}}},
          {{"match", {{"last_role", "tool"}}}, {"text", {"Read ", "it."}}},
          {{"match", {{"last_role", "user"}}}, {"text", {"Hello ", "there."}}}}}});
    server.start();
    auto client = box.serve(server);

    // Sends protocol version 1 with empty client capabilities. The answer must echo version 1,
    // refuse session loading, accept images and list no auth methods.
    Json init = client->request("initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}});
    ASSERT_TRUE(init.contains("result")) << init.dump() << client->stderr_text();
    EXPECT_EQ(init["result"]["protocolVersion"], 1);
    EXPECT_EQ(init["result"]["agentCapabilities"]["loadSession"], false);
    EXPECT_EQ(init["result"]["agentCapabilities"]["promptCapabilities"]["image"], true);
    EXPECT_EQ(init["result"]["authMethods"], Json::array());

    // cwd must be absolute; a relative one is refused with -32602 in the hostile-lines test.
    Json opened = client->request("session/new", Json{{"cwd", box.work}, {"mcpServers", Json::array()}});
    ASSERT_TRUE(opened.contains("result")) << opened.dump() << client->stderr_text();
    const std::string session = opened["result"]["sessionId"];

    Json hello = client->prompt(session, "hi");
    EXPECT_EQ(hello["result"]["stopReason"], "end_turn") << hello.dump() << client->stderr_text();
    // Two chunks, one for each element of {"Hello ", "there."}.
    EXPECT_EQ(client->updates_of_kind("agent_message_chunk").size(), 2u);
    EXPECT_EQ(client->reply_text(), "Hello there.");

    // read_file is ungated, so no permission request is involved. The call still reports its three
    // stages.
    Json read = client->prompt(session, "read the notes");
    EXPECT_EQ(read["result"]["stopReason"], "end_turn") << read.dump();
    auto steps = updates_of_call(*client, "call_read");
    // The stages are pending at announcement, in_progress when it starts, and completed as a
    // tool_call_update.
    ASSERT_EQ(steps.size(), 3u) << Json(steps).dump();
    EXPECT_EQ(steps[0]["sessionUpdate"], "tool_call");
    // The title is the tool's name applied to its file_path argument, and read_file is shown as
    // kind "read".
    EXPECT_EQ(steps[0]["title"], "read_file(notes.txt)");
    EXPECT_EQ(steps[0]["kind"], "read");
    EXPECT_EQ(steps[0]["status"], "pending");
    EXPECT_EQ(steps[0]["rawInput"], Json({{"file_path", "notes.txt"}}));
    EXPECT_EQ(steps[1]["status"], "in_progress");
    EXPECT_EQ(steps[2]["sessionUpdate"], "tool_call_update");
    EXPECT_EQ(steps[2]["status"], "completed");
    // The first content item carries the file's text, so the editor sees what the tool read.
    EXPECT_NE(steps[2]["content"][0]["content"]["text"].get<std::string>().find("some notes"), std::string::npos)
        << steps[2].dump();
    // reply_text keeps the text of every turn in the session: "Hello there." from the first prompt
    // plus "Read it." from this one.
    EXPECT_EQ(client->reply_text(), "Hello there.Read it.");
    // Every update names the session.
    for (const auto& m : client->messages())
        if (m.value("method", "") == "session/update") EXPECT_EQ(m["params"]["sessionId"], session);
    expect_clean_end(*client);
}

// A gated `execute`: the editor is asked, and its answer decides.
TEST(ZorvaneAcp, PermissionAnswersDecideGatedCalls) {
    Acp box;
    // For a user message that contains word, the model calls execute to touch file. The id "call_"
    // + word lets each prompt's call be found afterwards.
    auto touch = [](const std::string& word, const std::string& file) {
        return Json{{"match", {{"last_role", "user"}, {"contains", word}}},
                    {"tool_calls", {tool_call("call_" + word, "execute", {{"command", "touch " + file}})}}};
    };
    // Four gated turns, then one reply that fits any tool result.
    ScriptedModelServer server(Json{{"turns",
                                     {touch("first", "a.txt"), touch("second", "b.txt"), touch("third", "c.txt"),
                                      touch("fourth", "d.txt"), {{"match", {{"last_role", "tool"}}}, {"text", "ok"}}}}});
    server.start();
    auto client = box.serve(server);
    // The callback reads choice each time it is asked, so setting choice before a prompt picks
    // that prompt's answer. asked counts how many questions reached the editor.
    std::atomic<int> asked{0};
    std::atomic<const char*> choice{""};
    client->on_permission([&](const Json&) {
        ++asked;
        return std::string(choice.load());
    });
    // The client runs in one directory, the session in another: the
    // commands run in the session's, and the request names it.
    const std::string project = box.work + "/project";
    fs::create_directories(project);
    const std::string session = client->open_session(project);
    ASSERT_FALSE(session.empty()) << client->stderr_text();

    // A rejection leaves no file. The model is told in a fixed sentence that the call did not run,
    // and the editor sees the call fail.
    choice = "reject_once";
    EXPECT_EQ(client->prompt(session, "first")["result"]["stopReason"], "end_turn");
    EXPECT_FALSE(fs::exists(project + "/a.txt"));
    EXPECT_EQ(tool_answers(server)["call_first"], "The user rejected the call of tool 'execute'; it did not run.");
    EXPECT_EQ(updates_of_call(*client, "call_first").back()["status"], "failed");

    auto requests = client->permission_requests();
    // Only the first call has been asked about so far.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["sessionId"], session);
    EXPECT_EQ(requests[0]["toolCall"]["toolCallId"], "call_first");
    EXPECT_EQ(requests[0]["toolCall"]["kind"], "execute");
    // The title quotes the command string.
    EXPECT_EQ(requests[0]["toolCall"]["title"], "execute(\"touch a.txt\")");
    // The request's text has a "Working Directory: " line. Its value runs to the next newline, or
    // to the end if none follows, and must be the session's directory, not the client's.
    const std::string described = requests[0]["toolCall"]["content"][0]["content"]["text"];
    const size_t dir_at = described.find("\nWorking Directory: ");
    ASSERT_NE(dir_at, std::string::npos) << described;
    const size_t dir_from = dir_at + std::string("\nWorking Directory: ").size();
    EXPECT_EQ(described.substr(dir_from, described.find('\n', dir_from) - dir_from), project) << described;
    std::vector<std::string> option_ids, kinds;
    // The four options come in a fixed order, and each option's kind equals its optionId; every
    // option also has a name to show.
    for (const auto& o : requests[0]["options"]) {
        option_ids.push_back(o["optionId"]);
        kinds.push_back(o["kind"]);
        EXPECT_FALSE(o["name"].get<std::string>().empty());
    }
    EXPECT_EQ(option_ids, (std::vector<std::string>{"allow_once", "allow_always", "reject_once", "reject_always"}));
    EXPECT_EQ(kinds, option_ids);

    // An allowed command runs in the session's directory only.
    choice = "allow_once";
    EXPECT_EQ(client->prompt(session, "second")["result"]["stopReason"], "end_turn");
    EXPECT_TRUE(fs::exists(project + "/b.txt"));
    EXPECT_FALSE(fs::exists(box.work + "/b.txt"));
    EXPECT_EQ(updates_of_call(*client, "call_second").back()["status"], "completed");

    // allow_always is still asked about once, which makes the third question.
    choice = "allow_always";
    EXPECT_EQ(client->prompt(session, "third")["result"]["stopReason"], "end_turn");
    EXPECT_TRUE(fs::exists(project + "/c.txt"));
    EXPECT_EQ(asked.load(), 3);
    // execute is now allowed for the rest of the session: no more questions.
    EXPECT_EQ(client->prompt(session, "fourth")["result"]["stopReason"], "end_turn");
    EXPECT_TRUE(fs::exists(project + "/d.txt"));
    EXPECT_EQ(asked.load(), 3);
    EXPECT_EQ(client->permission_requests().size(), 3u);

    // "cancelled" from the editor rejects; "reject_always" rejects without asking again.
    Acp box2;
    ScriptedModelServer server2(Json{{"turns",
                                      {touch("first", "a.txt"), touch("second", "b.txt"), touch("third", "c.txt"),
                                       {{"match", {{"last_role", "tool"}}}, {"text", "ok"}}}}});
    server2.start();
    auto client2 = box2.serve(server2);
    asked = 0;
    client2->on_permission([&](const Json&) {
        ++asked;
        return std::string(choice.load());
    });
    const std::string session2 = client2->open_session(box2.work);
    // "cancelled" is not one of the offered optionIds and counts as a rejection.
    choice = "cancelled";
    EXPECT_EQ(client2->prompt(session2, "first")["result"]["stopReason"], "end_turn");
    choice = "reject_always";
    // reject_always is asked on the second prompt. The third call is refused without a question,
    // which leaves asked at 2.
    EXPECT_EQ(client2->prompt(session2, "second")["result"]["stopReason"], "end_turn");
    EXPECT_EQ(client2->prompt(session2, "third")["result"]["stopReason"], "end_turn");
    EXPECT_EQ(asked.load(), 2);
    // None of the three calls made its file.
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) EXPECT_FALSE(fs::exists(box2.work + "/" + f)) << f;
    // The first client was kept open until here and is checked now, after the second session's
    // run.
    expect_clean_end(*client);
    expect_clean_end(*client2);
}

// A subagent's gated call is asked about too, under an id of its own, and
// its outcome reaches the editor; the subagent's other output does not.
TEST(ZorvaneAcp, SubagentCallsAreAskedAboutToo) {
    Acp box;
    // Only the subagent's requests have this text in their system prompt, so the first two turns
    // fit the subagent and never the main agent.
    const char* sub = "Another agent handed you one task";
    // The subagent entries come first because its requests end with a user or tool message too,
    // which the last two, unconditioned entries would also fit.
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"system_contains", sub}, {"last_role", "user"}}},
           {"tool_calls", {tool_call("sub_exec", "execute", {{"command", "echo from-sub"}})}}},
          {{"match", {{"system_contains", sub}, {"last_role", "tool"}}}, {"text", "Sub done."}},
          {{"match", {{"last_role", "user"}}},
           {"tool_calls",
            {tool_call("call_t", "task", {{"description", "look around"}, {"subagent_type", "general-purpose"}})}}},
          {{"match", {{"last_role", "tool"}}}, {"text", "All done."}}}}});
    server.start();
    auto client = box.serve(server);
    // Every question is answered allow_once, including the task call itself.
    client->on_permission([](const Json&) { return "allow_once"; });
    const std::string session = client->open_session(box.work);
    EXPECT_EQ(client->prompt(session, "delegate")["result"]["stopReason"], "end_turn");
    auto asked = client->permission_requests();
    // Two questions: first the task call, then the inner execute. The inner call's id is "task:" +
    // outer id + "/" + inner id, so it cannot clash with the main agent's ids.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0]["toolCall"]["toolCallId"], "call_t");
    EXPECT_EQ(asked[1]["toolCall"]["toolCallId"], "task:call_t/sub_exec");
    auto inner = updates_of_call(*client, "task:call_t/sub_exec");
    ASSERT_FALSE(inner.empty());
    EXPECT_EQ(inner.front()["sessionUpdate"], "tool_call");
    EXPECT_EQ(inner.back()["status"], "completed");
    // The inner command's output, "from-sub", reaches the editor in the final update.
    EXPECT_NE(inner.back()["content"][0]["content"]["text"].get<std::string>().find("from-sub"), std::string::npos);
    EXPECT_EQ(updates_of_call(*client, "call_t").back()["status"], "completed");
    // Only the main agent's text streams; "Sub done." stays out of the reply.
    EXPECT_EQ(client->reply_text(), "All done.");
    expect_clean_end(*client);
}

// A file edit carries its diff; write_todos becomes the plan.
TEST(ZorvaneAcp, EditsShowDiffsAndTodosThePlan) {
    Acp box;
    cli_test::write_file(box.work + "/app.conf", "port = 80\nname = web\n");
    // One model reply with three calls: a to-do list, an edit of app.conf and a new file in a
    // directory that does not exist yet.
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls",
            {tool_call("call_todo", "write_todos",
                       {{"todos", {{{"content", "Change the port"}, {"status", "in_progress"}},
                                   {{"content", "Restart"}, {"status", "pending"}}}}}),
             tool_call("call_edit", "edit_file",
                       {{"file_path", "app.conf"}, {"old_string", "port = 80"}, {"new_string", "port = 8080"}}),
             tool_call("call_new", "write_file", {{"file_path", "sub/new.txt"}, {"content", "fresh\n"}})}}},
          {{"match", {{"last_role", "tool"}}}, {"text", "Edited."}}}}});
    server.start();
    auto client = box.serve(server);
    client->on_permission([](const Json&) { return "allow_once"; });
    const std::string session = client->open_session(box.work);
    EXPECT_EQ(client->prompt(session, "use port 8080")["result"]["stopReason"], "end_turn");
    // The edit replaced only the matched text and left the second line as it was.
    EXPECT_EQ(cli_test::read_file(box.work + "/app.conf"), "port = 8080\nname = web\n");

    // The ungated to-do call waits with its gated siblings, then runs.
    auto todo = updates_of_call(*client, "call_todo");
    ASSERT_FALSE(todo.empty());
    EXPECT_EQ(todo.back()["status"], "completed");
    // One plan update. Each entry keeps its content and status and gains priority "medium".
    auto plans = client->updates_of_kind("plan");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0]["entries"],
              Json({{{"content", "Change the port"}, {"priority", "medium"}, {"status", "in_progress"}},
                    {{"content", "Restart"}, {"priority", "medium"}, {"status", "pending"}}}));

    auto edit = updates_of_call(*client, "call_edit");
    ASSERT_FALSE(edit.empty());
    EXPECT_EQ(edit.front()["kind"], "edit");
    const Json& done = edit.back();
    EXPECT_EQ(done["status"], "completed") << done.dump();
    Json diff;
    // The diff is looked up by type rather than by position; if several are present, the last one
    // wins.
    for (const auto& c : done["content"])
        if (c["type"] == "diff") diff = c;
    ASSERT_FALSE(diff.is_null()) << done.dump();
    // The path is absolute although the call gave it relative to the session's directory.
    EXPECT_EQ(diff["path"], box.work + "/app.conf");
    EXPECT_EQ(diff["oldText"], "port = 80\nname = web\n");
    EXPECT_EQ(diff["newText"], "port = 8080\nname = web\n");

    // A new file has no old text.
    Json created;
    const Json written = updates_of_call(*client, "call_new").back();
    for (const auto& c : written["content"])
        if (c["type"] == "diff") created = c;
    ASSERT_FALSE(created.is_null()) << written.dump();
    EXPECT_EQ(created["path"], box.work + "/sub/new.txt");
    // oldText is null for a file that did not exist.
    EXPECT_TRUE(created["oldText"].is_null());
    EXPECT_EQ(created["newText"], "fresh\n");
    EXPECT_EQ(client->permission_requests().size(), 2u);  // the edit and the write; the to-do list is not gated
    expect_clean_end(*client);
}

// session/cancel stops the turn as Ctrl-C stops `zorvane -n`: the model's
// reply is abandoned, a tool's processes end, and the session serves on.
TEST(ZorvaneAcp, CancelStopsTheModelAndTheTools) {
    Acp box;
    // The tag goes into the command's environment so tagged() can find its processes.
    const std::string tag = "acp_cancel_" + std::to_string(::getpid());
    // "slow" streams "tick " every 50 ms without end, so only a cancel can end that turn. sleep
    // 301 outlasts any test limit, so a process that is still there was not cancelled.
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}, {"contains", "slow"}}}, {"delay_ms", 50}, {"forever", true}, {"text", {"tick "}}},
          {{"match", {{"last_role", "user"}, {"contains", "sleep"}}},
           {"tool_calls", {tool_call("call_sleep", "execute", {{"command", "VXTAG=" + tag + " sleep 301"}})}}},
          {{"match", {{"last_role", "user"}}}, {"text", "Still here."}}}}});
    server.start();
    auto client = box.serve(server);
    client->on_permission([](const Json&) { return "allow_once"; });
    const std::string session = client->open_session(box.work);
    ASSERT_FALSE(session.empty()) << client->stderr_text();

    // start_request returns the request id without waiting for the answer.
    int slow = client->start_request(
        "session/prompt", Json{{"sessionId", session}, {"prompt", Json::array({{{"type", "text"}, {"text", "slow"}}})}});
    // The reply is streaming.
    ASSERT_TRUE(client->wait_until([](const std::vector<Json>& ms) {
        for (const auto& m : ms)
            if (m.value("method", "") == "session/update" && m["params"]["update"]["sessionUpdate"] == "agent_message_chunk")
                return true;
        return false;
    })) << client->stderr_text();
    // session/cancel is a notification with no answer of its own; the pending prompt's answer
    // carries stopReason "cancelled".
    client->notify("session/cancel", Json{{"sessionId", session}});
    Json answer = client->wait_response(slow);
    EXPECT_EQ(answer["result"]["stopReason"], "cancelled") << answer.dump();
    // The scripted server marks the streaming request as disconnected, which shows the model
    // request was abandoned rather than drained.
    EXPECT_TRUE(server.wait_for([](const Json& r) { return r[0]["disconnected"] == true; }, std::chrono::seconds(60)))
        << server.requests().dump();

    int sleeping = client->start_request(
        "session/prompt", Json{{"sessionId", session}, {"prompt", Json::array({{{"type", "text"}, {"text", "sleep"}}})}});
    ASSERT_TRUE(eventually([&] { return !tagged(tag).empty(); })) << "the command never ran" << client->stderr_text();
    client->notify("session/cancel", Json{{"sessionId", session}});
    answer = client->wait_response(sleeping);
    EXPECT_EQ(answer["result"]["stopReason"], "cancelled") << answer.dump();
    EXPECT_TRUE(eventually([&] { return tagged(tag).empty(); })) << "the command's processes survive the cancel";
    auto call = updates_of_call(*client, "call_sleep");
    ASSERT_FALSE(call.empty());
    // The cancelled tool call ends as failed.
    EXPECT_EQ(call.back()["status"], "failed");

    // The session goes on with the next prompt.
    Json next = client->prompt(session, "are you there");
    EXPECT_EQ(next["result"]["stopReason"], "end_turn") << next.dump();
    const std::string said = client->reply_text();
    // Only the last 11 characters, the length of "Still here.", are compared, because reply_text
    // still holds the earlier ticks. The min keeps the start position at 0 for a shorter text.
    EXPECT_EQ(said.substr(said.size() - std::min<size_t>(said.size(), 11)), "Still here.") << said;

    // An interrupt ends the server quietly.
    EXPECT_EQ(client->signal_and_wait(SIGINT), 0) << client->stderr_text();
    EXPECT_TRUE(client->bad_lines().empty());
}

// An editor that goes away mid-turn (its end of standard input closed)
// ends the server, and the turn's command with it.
TEST(ZorvaneAcp, TheClientLeavingEndsTheTurnAndItsProcesses) {
    Acp box;
    const std::string tag = "acp_leave_" + std::to_string(::getpid());
    // There is no entry for the tool result, because the turn is cut before one could be needed.
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls", {tool_call("call_sleep", "execute", {{"command", "VXTAG=" + tag + " sleep 302"}})}}}}}});
    server.start();
    auto client = box.serve(server);
    client->on_permission([](const Json&) { return "allow_once"; });
    const std::string session = client->open_session(box.work);
    // The prompt's answer is never awaited; the server has to end while it is still pending.
    client->start_request("session/prompt",
                          Json{{"sessionId", session}, {"prompt", Json::array({{{"type", "text"}, {"text", "wait"}}})}});
    ASSERT_TRUE(eventually([&] { return !tagged(tag).empty(); })) << "the command never ran" << client->stderr_text();
    // Closing standard input is the editor leaving. The server must still exit with 0 and write
    // JSON-RPC lines only.
    expect_clean_end(*client);
    EXPECT_TRUE(eventually([&] { return tagged(tag).empty(); })) << "the command's processes survive the server";
}

// A second prompt while one runs is refused and the running one is untouched;
// a cancel while the editor still decides ends the turn.
TEST(ZorvaneAcp, OnePromptAtATimeAndACancelWhileAsking) {
    Acp box;
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}}, {"tool_calls", {tool_call("call_t", "execute", {{"command", "true"}})}}},
          {{"match", {{"last_role", "tool"}}}, {"text", "Ran it."}}}}});
    server.start();
    auto client = box.serve(server);
    client->on_permission([](const Json&) { return std::string(); });  // answered below
    const std::string session = client->open_session(box.work);
    int first = client->start_request(
        "session/prompt", Json{{"sessionId", session}, {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}});
    // The first turn now waits for its permission.
    ASSERT_TRUE(client->wait_until([](const std::vector<Json>& ms) {
        for (const auto& m : ms)
            if (m.value("method", "") == "session/request_permission") return true;
        return false;
    }));
    Json second = client->prompt(session, "again");
    ASSERT_TRUE(second.contains("error")) << second.dump();
    // The refused second prompt gets -32602, invalid params.
    EXPECT_EQ(second["error"]["code"], -32602);
    Json permission;
    // The last permission request is answered by its JSON-RPC id, which lets the first turn go on
    // to "Ran it.".
    for (const auto& m : client->messages())
        if (m.value("method", "") == "session/request_permission") permission = m;
    client->answer_permission(permission["id"], "allow_once");
    Json answer = client->wait_response(first);
    EXPECT_EQ(answer["result"]["stopReason"], "end_turn") << answer.dump();
    EXPECT_EQ(client->reply_text(), "Ran it.");

    // A cancel while the editor still decides ends the turn.
    const size_t asked = client->permission_requests().size();
    int third = client->start_request(
        "session/prompt", Json{{"sessionId", session}, {"prompt", Json::array({{{"type", "text"}, {"text", "more"}}})}});
    ASSERT_TRUE(client->wait_until([&](const std::vector<Json>& ms) {
        size_t n = 0;
        // The bool comparison adds 1 for each permission request.
        for (const auto& m : ms) n += m.value("method", "") == "session/request_permission";
        return n > asked;
    }));
    // The cancel arrives while the question is still unanswered, and the turn ends as cancelled
    // without an answer.
    client->notify("session/cancel", Json{{"sessionId", session}});
    answer = client->wait_response(third);
    EXPECT_EQ(answer["result"]["stopReason"], "cancelled") << answer.dump();
    expect_clean_end(*client);
}

// Lines a client should never send: each gets an error answer, and the
// server keeps serving.
TEST(ZorvaneAcp, HostileLinesGetErrorsAndTheSessionServesOn) {
    Acp box;
    ScriptedModelServer server(Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", "Fine."}}}}});
    server.start();
    auto client = box.serve(server);
    const std::string session = client->open_session(box.work);
    ASSERT_FALSE(session.empty()) << client->stderr_text();

    // Each case holds the raw line, the id its error must carry and the JSON-RPC code. The id is
    // null when the line gives no usable id: it is not JSON, is a batch or is refused before
    // parsing.
    struct Case {
        std::string line;
        Json id;
        int code;
    } cases[] = {
        {"this is not json", nullptr, -32700},
        {"[{\"jsonrpc\": \"2.0\", \"id\": 7, \"method\": \"initialize\"}]", nullptr, -32600},
        {"{\"jsonrpc\": \"2.0\", \"id\": 41, \"method\": \"no/such/method\", \"params\": {}}", 41, -32601},
        {"{\"jsonrpc\": \"2.0\", \"id\": 42, \"method\": \"session/prompt\", \"params\": {\"prompt\": []}}", 42, -32602},
        {"{\"jsonrpc\": \"2.0\", \"id\": 43, \"method\": \"session/prompt\", \"params\": {\"sessionId\": \"nope\", "
         "\"prompt\": [{\"type\": \"text\", \"text\": \"x\"}]}}",
         43, -32602},
        {"{\"jsonrpc\": \"2.0\", \"id\": 44, \"method\": \"session/new\", \"params\": {\"cwd\": \"relative/dir\"}}", 44,
         -32602},
        {"{\"jsonrpc\": \"1.0\", \"id\": 45, \"method\": \"initialize\"}", 45, -32600},
        // A NUL byte would cut the directory to the part before it, which exists.
        {"{\"jsonrpc\": \"2.0\", \"id\": 46, \"method\": \"session/new\", \"params\": {\"cwd\": \"" + box.work +
             "\\u0000/elsewhere\"}}",
         46, -32602},
        {std::string(10 * 1024 * 1024, 'x'), nullptr, -32600},
        // Nesting is refused before it is parsed, whatever the line's size.
        {std::string(8000000, '['), nullptr, -32600},
        {std::string(800, '[') + std::string(800, ']'), nullptr, -32600},
    };
    // Each line is sent with its newline, and the error is awaited by the expected id. The message
    // must not be empty.
    for (const auto& c : cases) {
        client->send_raw(c.line + "\n");
        Json r = client->wait_response(c.id);
        ASSERT_TRUE(r.contains("error")) << c.line.substr(0, 80) << " -> " << r.dump() << client->stderr_text();
        EXPECT_EQ(r["error"]["code"], c.code) << c.line.substr(0, 80) << " -> " << r.dump();
        EXPECT_FALSE(r["error"]["message"].get<std::string>().empty());
        // Only the two nesting cases start with '[' and exceed 1000 characters, and their message
        // must say the nesting went too deep. The short batch line is left out of this check.
        if (c.line[0] == '[' && c.line.size() > 1000)
            EXPECT_NE(r["error"]["message"].get<std::string>().find("deeper than"), std::string::npos) << r.dump();
    }
    // After all the bad lines the same session still answers a normal prompt.
    Json ok = client->prompt(session, "still serving?");
    EXPECT_EQ(ok["result"]["stopReason"], "end_turn") << ok.dump() << client->stderr_text();
    EXPECT_EQ(client->reply_text(), "Fine.");
    expect_clean_end(*client);
}

// MCP servers the editor hands over join the configured tools of that session.
TEST(ZorvaneAcp, EditorMcpServersReachTheModel) {
    Acp box;
    ScriptedModelServer server(Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", "Seen."}}}}});
    server.start();
    auto client = box.serve(server);
    // The editor hands over one stdio server at VXDIAG_MCP_TEST_SERVER. Its environment comes as
    // name/value objects.
    const std::string with_probe = client->open_session(
        box.work, Json::array({{{"name", "probe"},
                                {"command", VXDIAG_MCP_TEST_SERVER},
                                {"args", Json::array()},
                                {"env", Json::array({{{"name", "PROBE_MODE"}, {"value", "1"}}})}}}));
    ASSERT_FALSE(with_probe.empty()) << client->stderr_text();
    EXPECT_EQ(client->prompt(with_probe, "tools?")["result"]["stopReason"], "end_turn");
    std::vector<std::string> tools;
    Json reqs = server.requests();
    // The probe's tool is offered as "probe__echo", the server name and tool name joined by "__",
    // next to built-in tools such as fetch_url.
    for (const auto& t : reqs.back()["body"]["tools"]) tools.push_back(t["function"]["name"]);
    EXPECT_NE(std::find(tools.begin(), tools.end(), "probe__echo"), tools.end()) << Json(tools).dump();
    EXPECT_NE(std::find(tools.begin(), tools.end(), "fetch_url"), tools.end());

    // Another session of the same server has only its own servers.
    Json plain = client->request("session/new", Json{{"cwd", box.work}, {"mcpServers", Json::array()}});
    EXPECT_EQ(client->prompt(plain["result"]["sessionId"], "tools?")["result"]["stopReason"], "end_turn");
    reqs = server.requests();
    for (const auto& t : reqs.back()["body"]["tools"])
        EXPECT_EQ(t["function"]["name"].get<std::string>().find("probe__"), std::string::npos);

    // An unknown server type such as "websocket" is refused with -32602.
    Json bad = client->request("session/new",
                               Json{{"cwd", box.work}, {"mcpServers", Json::array({{{"name", "x"}, {"type", "websocket"}}})}});
    ASSERT_TRUE(bad.contains("error")) << bad.dump();
    EXPECT_EQ(bad["error"]["code"], -32602);
    // Environment names that are none: refused, naming the field; no server starts.
    const std::string marker = box.work + "/started";
    // An '=' inside or alone, an empty name, and a line feed or carriage return are all refused.
    // The message counts servers and env items from 1 and names the "name" field.
    for (const std::string name : {"PROBE_MODE=1", "=", "", "PROBE\nMODE", "PROBE_MODE\r"}) {
        Json refused = client->request(
            "session/new",
            Json{{"cwd", box.work},
                 {"mcpServers", Json::array({{{"name", "probe"},
                                              {"command", "/bin/sh"},
                                              {"args", Json::array({"-c", "touch " + marker})},
                                              {"env", Json::array({{{"name", name}, {"value", "1"}}})}}})}});
        ASSERT_TRUE(refused.contains("error")) << name << refused.dump();
        EXPECT_EQ(refused["error"]["code"], -32602) << name;
        EXPECT_NE(refused["error"]["message"].get<std::string>().find("MCP server 1 ('probe') env item 1: \"name\""),
                  std::string::npos)
            << refused.dump();
    }
    // A server's name is refused whole with a NUL or a line break in it, not cut there.
    for (const std::string name : {std::string("pro\0be", 6), std::string("probe\n")}) {
        Json refused = client->request(
            "session/new", Json{{"cwd", box.work},
                                {"mcpServers", Json::array({{{"name", name},
                                                             {"command", "/bin/sh"},
                                                             {"args", Json::array({"-c", "touch " + marker})}}})}});
        ASSERT_TRUE(refused.contains("error")) << refused.dump();
        EXPECT_EQ(refused["error"]["code"], -32602) << refused.dump();
        // rfind with position 0 only matches at the start, so this is a prefix test on the
        // message.
        EXPECT_EQ(refused["error"]["message"].get<std::string>().rfind("Invalid params: MCP server 1: \"name\" must not hold a ", 0),
                  0u)
            << refused.dump();
    }
    // No refused server ran its touch, so refusal happens before any process starts.
    EXPECT_FALSE(std::filesystem::exists(marker));
    expect_clean_end(*client);
}

// The remote async subagents of agent.yml are the session's tools, as in
// server mode (no request reaches their server until the model launches one).
TEST(ZorvaneAcp, AsyncSubagentsOfTheSettingsGetTheirTools) {
    Acp box;
    // The settings live in the sandbox's home, under .vxdiag/config/agent.yml. The test passes
    // only if a session can open without that URL being reached.
    fs::create_directories(box.home + "/.vxdiag/config");
    cli_test::write_file(box.home + "/.vxdiag/config/agent.yml",
                         "async_subagents:\n  researcher:\n    description: Digs into logs\n    graph_id: agent\n"
                         "    url: http://127.0.0.1:9/\n");
    ScriptedModelServer server(Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", "Listed."}}}}});
    server.start();
    auto client = box.serve(server);
    const std::string session = client->open_session(box.work);
    ASSERT_FALSE(session.empty()) << client->stderr_text();
    EXPECT_EQ(client->prompt(session, "tools?")["result"]["stopReason"], "end_turn") << client->stderr_text();
    std::vector<std::string> tools;
    Json reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    for (const auto& t : reqs.back()["body"]["tools"]) tools.push_back(t["function"]["name"]);
    // All three async-subagent tools are offered to the model.
    for (const char* name : {"launch_async_subagent", "update_async_subagent", "cancel_async_subagent"})
        EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name << " " << Json(tools).dump();
    expect_clean_end(*client);
    // Standard error says nothing about the async subagents.
    EXPECT_EQ(client->stderr_text().find("async"), std::string::npos) << client->stderr_text();
}

// The model is saved as the recent one only when it changed: a start with
// the saved model leaves the file (gateways, tokens, comments) as it was.
TEST(ZorvaneAcp, RecentModelIsWrittenOnlyWhenItChanges) {
    Acp box;
    const std::string path = box.home + "/.vxdiag/config/agent.yml";
    fs::create_directories(box.home + "/.vxdiag/config");
    // The file holds comments and odd spacing. Comparing it whole afterwards proves it was not
    // rewritten.
    const std::string kept = "# my gateway\nmodels:\n  recent: openai:gpt-test   # the last one\n";
    cli_test::write_file(path, kept);
    ScriptedModelServer server(Json{{"turns", {{{"text", "x"}}}}});
    server.start();
    // serve uses openai:gpt-test, the model already saved as recent.
    auto same = box.serve(server);
    expect_clean_end(*same);
    EXPECT_EQ(cli_test::read_file(path), kept);

    // Built directly, because serve fixes the model: this start uses openai:gpt-other.
    auto other = std::make_unique<AcpClient>(
        ZORVANE_BINARY, std::vector<std::string>{"-M", "openai:gpt-other", "--acp"}, box.work,
        std::vector<std::string>{"HOME=" + box.home, "OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1"});
    expect_clean_end(*other);
    // The changed model is now saved as recent.
    EXPECT_NE(cli_test::read_file(path).find("recent: openai:gpt-other"), std::string::npos) << cli_test::read_file(path);
}

// What ends the mode before it serves: status and one error line on
// standard error, nothing on standard output.
TEST(ZorvaneAcp, StartupErrors) {
    Acp box;
    ScriptedModelServer server(Json{{"turns", {{{"text", "x"}}}}});
    server.start();
    // Each case holds the arguments, the expected exit status and a text that standard error must
    // contain.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--acp", "--no-mcp", "--mcp-config", "m.json"}, 2,
         "Error: --no-mcp and --mcp-config are mutually exclusive. Use one or the other."},
        {{"-M", "nosuchprovider:model", "--acp"}, 1, "Error: "},
        {{"-M", "openai:gpt-test", "--acp", "--mcp-config", box.home + "/none.json"}, 1,
         "Error: MCP config file not found: " + box.home + "/none.json"},
    };
    for (const auto& c : cases) {
        // The base URL and key are supplied, so each failure comes from the arguments.
        // c.args.back() labels the failures.
        cli_test::CliSandbox::Child child = box.start(c.args, "", false,
                                                     {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1"});
        cli_test::CliRun r = child.wait();
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.back() << "\n" << r.err;
        // No warning about work the failed start left behind.
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << c.args.back() << "\n" << r.err;
    }
    // No case reached the model server.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace zorvane_acp_test
