// `zorvane -n` with the built binary against the scripted model server on
// loopback: the shell allow-list enforced inside the graph, a run started
// with a skill, piped input ahead of the message, quiet output, and the
// thread the run leaves in sessions.db as `zorvane threads` lists it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "outside_test_server.hpp"
#include "handler/agent/session/sessions.hpp"
#include "scripted_model_server.hpp"

namespace zorvane_oneshot_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Zorvane : CliSandbox {
    // Zorvane runs the built binary in a CliSandbox, and run() points the OpenAI client at a given
    // ScriptedModelServer with a fixed test key, so every model request in these tests lands on
    // the scripted server.
    Zorvane() { program = ZORVANE_BINARY; }
    CliRun run(const ScriptedModelServer& server, const std::vector<std::string>& args,
               std::optional<std::string> piped = std::nullopt, const std::vector<std::string>& extra_env = {}) {
        // Assigning on every call matters because one fixture serves several runs: a run without
        // piped text resets the input to nullopt instead of feeding the previous run's pipe again.
        input = std::move(piped);
        std::vector<std::string> env = {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1",
                                        "UI_CHARSET_MODE=unicode"};
        // Extra variables follow the three defaults, for example the search key in
        // WebToolsFollowTheSearchKey or the debug switches in
        // WarningsOnStandardErrorAndTheDebugLog.
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // The default model comes before the caller's arguments. ModelErrorsAndUnavailableModes
        // passes a second -M after it and expects that one to fail, so the later -M is the one
        // that takes effect.
        std::vector<std::string> all = {"-M", "openai:gpt-test"};
        all.insert(all.end(), args.begin(), args.end());
        // wait() blocks until the process ends and yields its exit status, stdout and stderr,
        // which every test reads from the CliRun.
        return start(all, "", false, env).wait();
    }
};

// A one-turn script: any request whose last message is from the user gets the text back. For
// example, answer_script("Ok.") gives {"turns":[{"match":{"last_role":"user"},"text":"Ok."}]}.
Json answer_script(const std::string& text) {
    return Json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", text}}}}};
}

// The last user message of the first request the model received.
std::string first_user_message(const ScriptedModelServer& server) {
    Json reqs = server.requests();
    // If the model was never asked, "" comes back, so callers' find checks fail instead of
    // indexing an empty array.
    if (reqs.empty()) return "";
    const Json& msgs = reqs[0]["body"]["messages"];
    // It walks backwards so the last user message in the request is the one returned. Content that
    // is not a plain string is dumped as JSON, so find() on the task text still works.
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
        if ((*it)["role"] == "user") return (*it)["content"].is_string() ? (*it)["content"].get<std::string>()
                                                                         : (*it)["content"].dump();
    return "";
}

// The tool answers the model received in its last request, by call id.
std::map<std::string, std::string> tool_answers(const ScriptedModelServer& server) {
    std::map<std::string, std::string> out;
    // Only the last request is read. In the scripts here, the follow-up after the tool turn
    // carries every tool answer at once. A repeated call id would keep only the later answer.
    Json reqs = server.requests();
    if (reqs.empty()) return out;
    for (const auto& m : reqs.back()["body"]["messages"])
        if (m["role"] == "tool") out[m["tool_call_id"]] = m["content"].is_string() ? m["content"].get<std::string>()
                                                                                    : m["content"].dump();
    return out;
}

TEST(ZorvaneOneShot, AllowListAdmitsLsAndRefusesRmInsideTheGraph) {
    Zorvane z;
    cli_test::write_file(z.work + "/keep.txt", "precious");
    // On the user's turn the model asks for two shell commands in one reply, ls and rm. Once the
    // tool answers come back (last role tool), it answers "Listed.".
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls",
            {{{"id", "call_ls"}, {"name", "execute"}, {"args", "{\"command\": \"ls\"}"}},
             {{"id", "call_rm"}, {"name", "execute"}, {"args", "{\"command\": \"rm -f keep.txt\"}"}}}}},
          {{"match", {{"last_role", "tool"}}}, {"text", "Listed."}}}}});
    server.start();
    // -S ls makes ls the only allowed shell command, and -n runs once without a session.
    CliRun r = z.run(server, {"-S", "ls", "-n", "tidy up"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    // keep.txt still exists, so the rm call was refused before it ran, not merely reported as
    // refused.
    EXPECT_TRUE(fs::exists(z.work + "/keep.txt"));
    auto answers = tool_answers(server);
    // The ls answer lists keep.txt, which shows ls ran in the sandbox's work directory.
    EXPECT_NE(answers["call_ls"].find("keep.txt"), std::string::npos) << answers["call_ls"];
    // The refusal goes back to the model as the tool's answer, naming the rejected command and the
    // allowed ones.
    EXPECT_EQ(answers["call_rm"],
              "Shell command rejected: `rm -f keep.txt` is not in the allow-list. Allowed commands: ls. Please use "
              "an allowed command or try another approach.");
    EXPECT_NE(r.out.find("Listed.\n"), std::string::npos) << r.out;
    // Without -q the run prints the header line with agent, model and thread, and the completion
    // mark.
    EXPECT_NE(r.out.find("Agent: agent (default) | Model: gpt-test | Thread: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\u2713 Task completed"), std::string::npos) << r.out;
}

TEST(ZorvaneOneShot, WithoutAnAllowListTheModelGetsNoShell) {
    Zorvane z;
    ScriptedModelServer server(answer_script("No shell."));
    server.start();
    // -q leaves only the model's answer on stdout, as the exact match on the next line checks.
    CliRun r = z.run(server, {"-q", "-n", "hi"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "No shell.\n");
    std::vector<std::string> tools;
    Json reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    for (const auto& t : reqs[0]["body"]["tools"]) tools.push_back(t["function"]["name"].get<std::string>());
    // Without -S no execute tool is offered. The read_file check keeps this from passing on an
    // empty tool list.
    EXPECT_EQ(std::find(tools.begin(), tools.end(), "execute"), tools.end());
    EXPECT_NE(std::find(tools.begin(), tools.end(), "read_file"), tools.end()) << reqs[0]["body"].dump();
}

// The page fetch is always offered; web search only with a key.
TEST(ZorvaneOneShot, WebToolsFollowTheSearchKey) {
    for (bool keyed : {false, true}) {
        // Each pass gets a new fixture and server, so the keyed pass reads only its own first
        // request.
        Zorvane z;
        ScriptedModelServer server(answer_script("ok"));
        server.start();
        std::vector<std::string> env;
        if (keyed) env.push_back("TAVILY_API_KEY=tvly-test");
        CliRun r = z.run(server, {"-q", "-n", "hi"}, std::nullopt, env);
        EXPECT_EQ(r.status, 0) << r.err;
        Json reqs = server.requests();
        ASSERT_FALSE(reqs.empty());
        std::vector<std::string> tools;
        for (const auto& t : reqs[0]["body"]["tools"]) tools.push_back(t["function"]["name"].get<std::string>());
        EXPECT_NE(std::find(tools.begin(), tools.end(), "fetch_url"), tools.end()) << keyed;
        // web_search is present exactly when the key is set: absent for keyed=false, present for
        // keyed=true.
        EXPECT_EQ(std::find(tools.begin(), tools.end(), "web_search") != tools.end(), keyed) << keyed;
    }
}

TEST(ZorvaneOneShot, RunStartedWithASkill) {
    Zorvane z;
    // The skill lives under the sandbox home, and its SKILL.md front matter names it log-triage.
    const std::string dir = z.home + "/.vxdiag/agent/agent/skills/log-triage";
    fs::create_directories(dir);
    cli_test::write_file(dir + "/SKILL.md",
                         "---\nname: log-triage\ndescription: Find errors in logs\n---\n\nGrep for ERROR first.\n");
    ScriptedModelServer server(answer_script("Triaged."));
    server.start();
    // The name is given as Log-Triage, so a lookup that differs in case still finds the skill.
    CliRun r = z.run(server, {"--skill", "Log-Triage", "-q", "-n", "look at app.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Triaged.\n");
    std::string sent = first_user_message(server);
    // The skill's body and the task both reach the model inside the first user message.
    EXPECT_NE(sent.find("Grep for ERROR first."), std::string::npos) << sent;
    EXPECT_NE(sent.find("look at app.log"), std::string::npos) << sent;

    // The same server is reused, but no request is expected. The error may go to either stream, so
    // both are searched together.
    CliRun missing = z.run(server, {"--skill", "nope", "-n", "x"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE((missing.out + missing.err).find("Skill not found: nope"), std::string::npos) << missing.out;
}

TEST(ZorvaneOneShot, PipedInputComesBeforeTheMessage) {
    Zorvane z;
    ScriptedModelServer server(answer_script("Reviewed."));
    server.start();
    CliRun r = z.run(server, {"-q", "-n", "review this"}, std::string("diff --git a b\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    // Piped text comes first, then a blank line, then the message: "diff --git a b\n" + "\n" +
    // "review this".
    EXPECT_EQ(first_user_message(server), "diff --git a b\n\nreview this");

    // Piped alone, the text is the task.
    ScriptedModelServer alone(answer_script("Ok."));
    alone.start();
    CliRun a = z.run(alone, {"-q"}, std::string("just the pipe\n"));
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "Ok.\n");
    // With no message, the piped text alone is the task, and its trailing newline is dropped:
    // "just the pipe\n" becomes "just the pipe".
    EXPECT_EQ(first_user_message(alone), "just the pipe");
}

TEST(ZorvaneOneShot, ThreadsListShowsTheRun) {
    Zorvane z;
    ScriptedModelServer server(answer_script("Saved."));
    server.start();
    ASSERT_EQ(z.run(server, {"-q", "-n", "remember me"}).status, 0);
    // The listing is requested as JSON (with -v) so the fields can be checked one by one.
    CliRun list = z.run(server, {"threads", "list", "--json", "-v"});
    Json doc = Json::parse(list.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << list.out << list.err;
    ASSERT_EQ(doc["data"].size(), 1u);
    EXPECT_EQ(doc["data"][0]["agent_name"], "agent");
    // Two messages for a run of one prompt and one text answer.
    EXPECT_EQ(doc["data"][0]["message_count"], 2);
    EXPECT_EQ(doc["data"][0]["initial_prompt"], "remember me");
    std::string id = doc["data"][0]["thread_id"];
    // The plain-text listing must show the same id.
    CliRun text = z.run(server, {"threads", "list"});
    EXPECT_NE(text.out.find(id), std::string::npos) << text.out;
}

// -r with -n continues a stored thread as `vxdiag agent -r ID -n` does: the
// named one, or with a bare -r the newest; the request carries the earlier
// messages, and the run says how to go on. A thread that cannot be
// continued ends with status 1 before any model request, never in a new
// thread.
TEST(ZorvaneOneShot, ResumeContinuesTheNamedThread) {
    Zorvane z;
    ScriptedModelServer server(answer_script("Noted."));
    server.start();
    // thread_of takes the 36 characters after the last "zorvane -r " in stdout, which is the id in
    // the resume hint. It returns "" when there is no hint, as with -q.
    auto thread_of = [](const CliRun& r) {
        const std::string head = "zorvane -r ";
        size_t at = r.out.rfind(head);
        return at == std::string::npos ? std::string() : r.out.substr(at + head.size(), 36);
    };
    // The latest request's messages are dumped as one string, so substring checks cover the whole
    // history sent to the model.
    auto last_request = [&] {
        Json reqs = server.requests();
        return reqs.empty() ? std::string() : reqs.back()["body"]["messages"].dump();
    };
    CliRun first = z.run(server, {"-n", "remember the colour blue"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string id = thread_of(first);
    ASSERT_EQ(id.size(), 36u) << first.out;
    EXPECT_NE(first.out.find("| Thread: " + id), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Resume this thread with:\nzorvane -r " + id + " -n \"<next task>\"\n"),
              std::string::npos)
        << first.out;
    // A second, later thread makes the choice matter. The resume must pick id by name, and a bare
    // -r must then pick id as well.
    ASSERT_EQ(z.run(server, {"-q", "-n", "another task"}).status, 0);

    CliRun resumed = z.run(server, {"-r", id, "-n", "which colour?"});
    EXPECT_EQ(resumed.status, 0) << resumed.err << resumed.out;
    EXPECT_NE(resumed.out.find("| Thread: " + id), std::string::npos) << resumed.out;
    EXPECT_NE(last_request().find("remember the colour blue"), std::string::npos) << last_request();
    // The other thread's messages must not leak into the resumed one.
    EXPECT_EQ(last_request().find("another task"), std::string::npos) << last_request();
    // A bare -r picks the newest thread. id was continued after "another task" was created, so id
    // counts as newest here.
    CliRun newest = z.run(server, {"-r", "-n", "and now?"});
    EXPECT_EQ(newest.status, 0) << newest.err;
    EXPECT_EQ(thread_of(newest), id) << "the newest thread: the one just continued";
    // With -q, stdout holds only the answer, and the resume hint is printed on neither stream.
    CliRun quiet = z.run(server, {"-r", id, "-q", "-n", "quietly"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "Noted.\n");
    EXPECT_EQ(quiet.err.find("Resume this thread"), std::string::npos) << quiet.err;
    // This request follows two earlier continuations of id, so both of their messages are carried.
    EXPECT_NE(last_request().find("and now?"), std::string::npos) << last_request();
    EXPECT_NE(last_request().find("which colour?"), std::string::npos) << last_request();

    // Every failing resume below must end before any model request. The count taken here is
    // compared again at the end.
    const size_t asked = server.requests().size();
    CliRun unknown = z.run(server, {"-r", "no-such-thread", "-n", "x"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.out.find("Error: Thread 'no-such-thread' not found.\n"), std::string::npos) << unknown.out;
    // An 8-character prefix of a real id is not accepted as the id. The error instead suggests
    // matching threads.
    CliRun prefix = z.run(server, {"-r", id.substr(0, 8), "-q", "-n", "x"});
    EXPECT_EQ(prefix.status, 1);
    // Ids made within seconds share their first digits: both threads may be named.
    const std::string meant = "Error: Thread '" + id.substr(0, 8) + "' not found. Did you mean: ";
    EXPECT_NE(prefix.err.find(meant), std::string::npos) << prefix.err;
    // The search starts where the suggestion text begins, so the full id must appear inside the
    // suggestion list.
    EXPECT_NE(prefix.err.find(id, prefix.err.find(meant)), std::string::npos) << prefix.err;
    // A bare -r for an agent that has no threads fails instead of starting a fresh one.
    CliRun other_agent = z.run(server, {"-r", "-a", "nobody", "-q", "-n", "x"});
    EXPECT_EQ(other_agent.status, 1);
    EXPECT_NE(other_agent.err.find("Error: No previous threads for 'nobody' to resume."), std::string::npos)
        << other_agent.err;
    EXPECT_EQ(server.requests().size(), asked);
}

TEST(ZorvaneOneShot, McpServerToolsReachTheModel) {
    Zorvane z;
    fs::create_directories(z.home + "/.vxdiag/config");
    // The config registers one MCP server named probe, run from the test server binary.
    cli_test::write_file(z.home + "/.vxdiag/config/.mcp.json",
                         Json{{"mcpServers", {{"probe", {{"command", VXDIAG_MCP_TEST_SERVER}}}}}}.dump());
    ScriptedModelServer server(answer_script("Tools seen."));
    server.start();
    CliRun r = z.run(server, {"-n", "what tools?"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find(" MCP tool"), std::string::npos) << r.out;
    Json reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    size_t mcp_tools = 0;
    for (const auto& t : reqs[0]["body"]["tools"])
        if (t["function"]["name"].get<std::string>().find("probe") != std::string::npos) ++mcp_tools;
    EXPECT_GT(mcp_tools, 0u) << reqs[0]["body"]["tools"].dump();

    // --no-mcp drops the MCP tools, and the output no longer mentions them.
    CliRun off = z.run(server, {"--no-mcp", "-n", "again"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out.find(" MCP tool"), std::string::npos) << off.out;
    // An explicit config path that does not exist ends the run with status 1. The message must
    // appear exactly once, as the count on the next check confirms.
    CliRun missing = z.run(server, {"--mcp-config", z.home + "/none.json", "-n", "x"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("Error: MCP config file not found: " + z.home + "/none.json\n"), std::string::npos)
        << missing.out;
    EXPECT_EQ(cli_test::count(missing.out, "MCP config file not found"), 1u) << missing.out;
}

// The llm section of agent.yml means for `zorvane` what it means for
// `vxdiag agent`: its gateway address, key, headers and model, where the
// environment does not set them already (here the key, which wins). A proxy
// on a closed loopback port catches a request meant for any other address.
TEST(ZorvaneOneShot, LlmSectionOfAgentYmlAsForTheAgentCommand) {
    Zorvane z;
    ScriptedModelServer gateway(answer_script("From the gateway."));
    gateway.start();
    fs::create_directories(z.home + "/.vxdiag/config");
    cli_test::write_file(z.home + "/.vxdiag/config/agent.yml",
                         "llm:\n  base_url: " + gateway.base_url() +
                             "\n  api_key: sk-from-file\n  model: gw-model\n  headers:\n    X-Team: diag\n");
    // start() is called directly instead of run(), so no -M and no scripted base URL are passed.
    // The model and the address must come from agent.yml, and empty values clear the variables
    // run() would otherwise rely on.
    CliRun r = z.start({"-q", "-n", "hi"}, "", false,
                       {"OPENAI_API_KEY=sk-from-env", "OPENAI_BASE_URL=", "_VXDIAG_LLM_HEADERS=",
                        "VXDIAG_HOME=" + z.home + "/.vxdiag", "https_proxy=http://127.0.0.1:9",
                        "HTTPS_PROXY=http://127.0.0.1:9"})
                   .wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "From the gateway.\n");
    Json reqs = gateway.requests();
    // Exactly one request reached the gateway, so none was retried or sent elsewhere first.
    ASSERT_EQ(reqs.size(), 1u) << r.err;
    EXPECT_EQ(reqs[0]["body"]["model"], "gw-model");
    // The key from the environment wins over the one in agent.yml, while the model and header
    // still come from the file.
    EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer sk-from-env");
    EXPECT_EQ(reqs[0]["headers"]["X-Team"], "diag");
}

TEST(ZorvaneOneShot, ModelErrorsAndUnavailableModes) {
    Zorvane z;
    ScriptedModelServer server(answer_script("x"));
    server.start();
    // This later -M overrides the fixture's default, and an unknown provider fails with status 1.
    CliRun bad = z.run(server, {"-M", "nosuchprovider:model", "-n", "x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE((bad.out + bad.err).find("Error:"), std::string::npos);
    // Each of these sandbox types is refused with its own name in the error.
    for (const char* type : {"modal", "langsmith"}) {
        CliRun sandbox = z.run(server, {"--sandbox", type, "-n", "x"});
        EXPECT_EQ(sandbox.status, 1) << type;
        EXPECT_NE(sandbox.err.find("Error: Sandbox '" + std::string(type) + "' is not available"), std::string::npos)
            << sandbox.err;
    }
    // None of these failures reached the model.
    EXPECT_TRUE(server.requests().empty());
}


// Options refused before anything runs, and the ones that end at once: the
// status, the error, and no word about reopening a terminal that no
// interactive session needs (standard input here is not a terminal).
TEST(ZorvaneOneShot, OptionsThatEndAtOnce) {
    // Each case gives the arguments, the expected exit status, and an optional piece of stderr.
    // The cases run in order on one fixture, so the default model set by an earlier case is
    // visible to the later ones.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // a piece of standard error; "" for none
    } cases[] = {
        {{"-S", ",,,", "-n", "x"}, 2, "Error: --shell-allow-list names no command: ',,,'"},
        {{"--default-model", ""}, 2, "Error: --default-model needs a model name"},
        {{"--clear-default-model"}, 0, ""},
        {{"--default-model", "openai:gpt-x"}, 0, ""},
        {{"--default-model"}, 0, ""},
        {{"-q"}, 2, "Error: --quiet requires --non-interactive (-n) or piped stdin"},
    };
    Zorvane z;
    ScriptedModelServer server(answer_script("x"));
    server.start();
    for (const auto& c : cases) {
        // Shows the first one or two arguments so a failing case can be told apart in the output.
        std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        CliRun r = z.run(server, c.args);
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.out << r.err;
        if (!c.err.empty()) EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\n" << r.err;
        // No case may suggest reopening a terminal, whatever its status.
        EXPECT_EQ(r.err.find("reopen the terminal"), std::string::npos) << shown << "\n" << r.err;
    }
    // The empty name was refused with status 2, the clear came before the set, and openai:gpt-x
    // was set last. So the bare --default-model prints that value.
    CliRun shown = z.run(server, {"--default-model"});
    EXPECT_EQ(shown.out, "Default model: openai:gpt-x\n");  // the empty name was never saved
    EXPECT_TRUE(server.requests().empty());
}

// Skipped or refused work is told on standard error: here a hook whose
// program does not exist. With ZORVANE_CLI_DEBUG the stream loop writes its
// debug lines to the debug file; set but empty, it writes none.
TEST(ZorvaneOneShot, WarningsOnStandardErrorAndTheDebugLog) {
    Zorvane z;
    fs::create_directories(z.home + "/.vxdiag/config");
    // The hook names a program that does not exist, so starting it fails at session start.
    cli_test::write_file(z.home + "/.vxdiag/config/hooks.json", Json{{"hooks", {{{"command", {"no-such-hook-program"}}}}}}.dump());
    ScriptedModelServer server(answer_script("ok"));
    server.start();
    std::string debug = z.home + "/debug.log";
    // ZORVANE_CLI_DEBUG=1 switches the debug log on, and ZORVANE_CLI_DEBUG_FILE sends it to a file
    // in the sandbox home.
    CliRun r = z.run(server, {"-q", "-n", "hi"}, std::nullopt, {"ZORVANE_CLI_DEBUG=1", "ZORVANE_CLI_DEBUG_FILE=" + debug});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    // A failed hook does not fail the run. The warning on stderr names the event, the command as a
    // JSON array and the system error.
    EXPECT_NE(r.err.find("Warning: Hook command failed for event session.start: [\"no-such-hook-program\"] — No "
                         "such file or directory\n"),
              std::string::npos)
        << r.err;
    std::string lines = cli_test::read_file(debug);
    EXPECT_NE(lines.find(" vxdiag.non_interactive Stream pass started (thread "), std::string::npos) << lines;
    struct stat st{};
    ASSERT_EQ(::stat(debug.c_str(), &st), 0);
    // The debug file is readable and writable only by its owner: mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string off = z.home + "/off.log";
    // When the switch is set but empty, the file is not even created.
    EXPECT_EQ(z.run(server, {"-q", "-n", "hi"}, std::nullopt, {"ZORVANE_CLI_DEBUG=", "ZORVANE_CLI_DEBUG_FILE=" + off})
                  .status,
              0);
    EXPECT_FALSE(fs::exists(off));
}

// A first command that makes ~/.vxdiag makes it private, as every other one does.
TEST(ZorvaneOneShot, SkillsCreateAsFirstCommandKeepsTheWorkDirectoryPrivate) {
    Zorvane z;
    ScriptedModelServer server(answer_script("x"));
    server.start();
    // In a fresh home, skills create is the first command to make the ~/.vxdiag tree.
    CliRun r = z.run(server, {"skills", "create", "my-skill"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Both levels must come out with mode 0700, owner-only access.
    for (const std::string dir : {"/.vxdiag", "/.vxdiag/agent"}) {
        struct stat st{};
        ASSERT_EQ(::stat((z.home + dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
}

// A subagent's run is part of its parent's thread: listed under it and
// deleted with it.
TEST(ZorvaneOneShot, ThreadsDeleteTakesTheSubagentRunsAlong) {
    Zorvane z;
    // The subagent's request also ends with a user message, so the system_contains match is what
    // tells it apart from the parent. The parent calls the task tool once, then answers "All
    // done." after the tool result.
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"system_contains", "Another agent handed you one task"}}}, {"text", "Sub done."}},
          {{"match", {{"last_role", "user"}}},
           {"tool_calls",
            {{{"id", "call_t"},
              {"name", "task"},
              {"args", "{\"description\": \"look around\", \"subagent_type\": \"general-purpose\"}"}}}}},
          {{"match", {{"last_role", "tool"}}}, {"text", "All done."}}}}});
    server.start();
    CliRun r = z.run(server, {"-q", "-n", "delegate"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "All done.\n");
    CliRun list = z.run(server, {"threads", "list", "--json"});
    Json doc = Json::parse(list.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << list.out << list.err;
    // The subagent's run is not listed as a thread of its own: there is exactly one entry.
    ASSERT_EQ(doc["data"].size(), 1u) << list.out;
    std::string id = doc["data"][0]["thread_id"];
    EXPECT_EQ(doc["data"][0]["agent_name"], "agent");
    // The thread store is opened directly on sessions.db. A subagent's thread id is the parent id
    // plus "/task:" plus the tool call id.
    vxdiag::agent::ThreadStore store(z.home + "/.vxdiag/config/sessions.db");
    ASSERT_TRUE(store.thread_exists(id + "/task:call_t"));
    CliRun del = z.run(server, {"threads", "delete", id});
    EXPECT_EQ(del.status, 0) << del.err;
    // Deleting the parent removes both the parent and the subagent thread.
    EXPECT_FALSE(store.thread_exists(id));
    EXPECT_FALSE(store.thread_exists(id + "/task:call_t"));
}

// What fetch_url hands the model for a redirect from https to http and for
// bodies that are no text.
TEST(ZorvaneOneShot, FetchUrlSaysWhatItRefusedAndWhatIsBinary) {
    // A TLS server with test certificates, so fetch_url starts from an https address.
    vxdiag::testing_util::TestCerts certs;
    vxdiag::testing_util::TlsServer site(certs);
    site.svr().Get("/down", [](const httplib::Request&, httplib::Response& res) {
        // The redirect points from https to plain http, which fetch_url must refuse.
        res.set_redirect("http://127.0.0.1:9/page", 302);
    });
    // The explicit length keeps the bytes after the embedded NUL, giving the 16 bytes the answer
    // must report.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    site.svr().Get("/logo", [&](const httplib::Request&, httplib::Response& res) { res.set_content(png, "image/png"); });
    site.svr().Get("/blob", [](const httplib::Request&, httplib::Response& res) {
        // Five bytes with a NUL inside and an empty content type, reported as "no declared type".
        res.set_content(std::string("ab\0cd", 5), "");
    });
    site.start();
    // The tool arguments are a JSON string, just as a model sends them.
    auto call = [&](const char* id, const std::string& path) {
        return Json{{"id", id}, {"name", "fetch_url"}, {"args", Json{{"url", site.base() + path}}.dump()}};
    };
    Zorvane z;
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls", {call("call_down", "/down"), call("call_logo", "/logo"), call("call_blob", "/blob")}}},
          {{"match", {{"last_role", "tool"}}}, {"text", "Fetched."}}}}});
    server.start();
    // SSL_CERT_FILE makes the test certificate authority trusted by the fetch.
    CliRun r = z.run(server, {"-q", "-n", "fetch"}, std::nullopt, {"SSL_CERT_FILE=" + certs.ca_file});
    ASSERT_EQ(r.status, 0) << r.err;
    auto answers = tool_answers(server);
    EXPECT_NE(answers["call_down"].find("Fetch URL error: refused a redirect from https to http (" + site.base() +
                                        "/down to http://127.0.0.1:9/page)"),
              std::string::npos)
        << answers["call_down"];
    // The model sees the refusal in plain words, without the transfer library's name.
    EXPECT_EQ(answers["call_down"].find("libcurl"), std::string::npos);
    EXPECT_NE(answers["call_logo"].find("The response is binary (image/png, 16 bytes); it was not converted to text."),
              std::string::npos)
        << answers["call_logo"];
    EXPECT_NE(answers["call_blob"].find("The response is binary (no declared type, 5 bytes)"), std::string::npos)
        << answers["call_blob"];
}

}  // namespace zorvane_oneshot_test
