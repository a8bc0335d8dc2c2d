// Slash commands and "!" commands of `vxdiag agent`, the built binary in tmux
// against the scripted model server on loopback.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "scripted_model_server.hpp"
#include "agent_chat_session.hpp"
#include "tmux_terminal.hpp"
#include "test_db.hpp"
#include "../unit/proc_text.hpp"

namespace agent_app_commands_tmux_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;


// A session of the chat in tmux; the shell prints the exit status after it.
struct Session {
    // Builds the chat command first, then opens it in a 120-column, 45-row tmux terminal that
    // every check of the session reads.
    Session(const CliSandbox& box, const ScriptedModelServer& server, const std::string& args,
            const std::vector<std::string>& extra_env = {})
        : term(command(box, server, args, extra_env), 120, 45) {}

    // Puts SHELL=/bin/sh ahead of the caller's variables, so a test's extra items (BROWSER,
    // VXDIAG_NO_CGROUP) are added to that base rather than replacing it;
    // agent_chat_session::agent_command then wraps the program call with the sandbox and the model
    // server's address.
    static std::string command(const CliSandbox& box, const ScriptedModelServer& server, const std::string& args,
                               const std::vector<std::string>& extra_env) {
        std::vector<std::string> env{"SHELL=/bin/sh"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return agent_chat_session::agent_command(box, server, args, env);
    }
    // Passes `times` straight through to agent_chat_session::shows, so a caller can ask for text
    // that has to show more than once.
    bool wait(const std::string& text, size_t times = 1) const { return agent_chat_session::shows(term, text, times); }
    // Ends the session the normal way: the /quit command must make the program exit with status 0,
    // which the shell prints once the chat is gone.
    void quit() {
        term.answer("/quit");
        EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    }

    // The only state of the session; tests type into it with answer() and read it back with
    // screen() or wait_for().
    TmuxTerminal term;
};

// Builds one scripted model turn that is answered once, with its text given as two pieces cut at
// the midpoint: "Noted." becomes "Not" and "ed.", and "Counted." becomes "Coun" and "ted.".
Json turn(const std::string& text, Json extra = Json::object()) {
    Json t{{"text", {text.substr(0, text.size() / 2), text.substr(text.size() / 2)}}, {"times", 1}};
    // Keys in `extra` are copied over the defaults, so a caller can add usage or first_delay_ms,
    // or replace "times".
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
}

// Creates the missing parent directories first, so a test can write straight into a fresh HOME
// such as ~/.vxdiag/config/; an existing file is overwritten.
void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Returns the whole file, or an empty string when it cannot be opened; the docs test relies on
// that empty result while the log does not exist yet.
std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AgentAppCommands, ShellCommandsShowTheirOutputErrorsAndExitCodes) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // No turns are scripted, because none of these commands may send a request to the model.
    ScriptedModelServer server(Json{{"turns", Json::array()}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    Session s(box, server, "");
    ASSERT_TRUE(s.wait("Ready!"));
    s.term.answer("!printf hi");
    // The output alone on its line, below the echo.
    EXPECT_TRUE(s.term.wait_for(std::regex("printf hi\\s*\\n(\\s*\\n)*\\s+hi\\s*\\n"), 30)) << s.term.screen();
    s.term.answer("!sh -c 'echo e >&2; exit 1'");
    ASSERT_TRUE(s.wait("Exit code: 1"));
    EXPECT_TRUE(s.wait("[stderr]"));
    s.term.answer("!true");
    ASSERT_TRUE(s.wait("Command completed (no output)"));
    // Only the `sh -c ... exit 1` command failed, so exactly one "Exit code:" line may be on the
    // screen; `!true` must add none.
    EXPECT_EQ(cli_test::count(s.term.screen(), "Exit code:"), 1u) << "a command that succeeded shows no exit code";
    EXPECT_TRUE(server.requests().empty()) << "shell commands never reach the model";
    s.quit();
}

TEST(AgentAppCommands, DocsDuringATurnOpensAtOnceAndShowsItsLinkAfterTheTurn) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // The reply is held back for 4 seconds, so the turn is still running when /DOCS is typed.
    ScriptedModelServer server(Json{{"turns", {turn("The turn is over.", {{"first_delay_ms", 4000}})}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    std::string log = box.work + "/browser.log";
    std::string browser = box.work + "/browser.sh";
    write(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + TmuxTerminal::quote(log) + "\n");
    ::chmod(browser.c_str(), 0755);
    const std::string url = "http://127.0.0.1:9/docs/page";
    Session s(box, server, "--inner_config vxdiag.services.docs_url=" + url, {"BROWSER=" + browser});
    ASSERT_TRUE(s.wait("Ready!"));
    s.term.answer("a slow question");
    // Waits until the model has the question, so /DOCS is typed during the turn and not before it
    // starts.
    ASSERT_TRUE(server.wait_for([](const Json& r) { return r.size() == 1; }));
    s.term.answer("/DOCS");
    // The browser is started while the turn still runs.
    for (int i = 0; i < 300 && read(log).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read(log), url + "\n");
    // If the reply were already shown, the test could not tell whether the browser was started
    // during the turn or after it.
    EXPECT_EQ(s.term.screen().find("The turn is over."), std::string::npos) << "the turn ended too early to tell";
    ASSERT_TRUE(s.wait("The turn is over."));
    ASSERT_TRUE(s.wait(url));
    std::string screen = s.term.screen();
    // The echo (the input's completion may have put the command in lower case) and then the link.
    std::smatch echo;
    ASSERT_TRUE(std::regex_search(screen, echo, std::regex("\\n[^\\n]*/ ?(DOCS|docs)\\s*\\n"))) << screen;
    // Order on the screen: the turn's reply, then the echoed /DOCS line, then the last copy of the
    // address; so the link is printed after the turn, not when the command was typed.
    EXPECT_LT(screen.find("The turn is over."), static_cast<size_t>(echo.position(0))) << screen;
    EXPECT_LT(static_cast<size_t>(echo.position(0)), screen.rfind(url)) << screen;
    s.quit();
}

TEST(AgentAppCommands, UrlCommandsWithoutAnAddressNameTheSetting) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns", Json::array()}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    Session s(box, server, "");
    ASSERT_TRUE(s.wait("Ready!"));
    // No feedback address is configured in the default sandbox, so the reply has to name the
    // setting to set.
    s.term.answer("/feedback");
    ASSERT_TRUE(s.wait("No address is configured for /feedback. Set vxdiag.services.feedback_url in the inner"));
    s.term.answer("/help");
    ASSERT_TRUE(s.wait("Run shell commands directly"));
    EXPECT_TRUE(s.wait("  Ctrl+J          Insert newline"));
    // With no docs address configured, /help leaves out its "Docs:" line.
    EXPECT_EQ(s.term.screen().find("Docs:"), std::string::npos) << "no docs line without an address";
    // Mixed case, like "/USE" and "/DOCS" elsewhere, checks that command names are matched without
    // regard to case.
    s.term.answer("/Version");
    ASSERT_TRUE(s.wait("zorvane (SDK) version: "));
    EXPECT_TRUE(s.wait("vxdiag version: 5.0.0"));
    EXPECT_TRUE(s.wait("zorvane-cli version: " + cli_test::zorvane_cli_version()));
    // The trailing spaces must not show up in the name that the error reports.
    s.term.answer("/nonsense  ");
    EXPECT_TRUE(s.wait("Unknown command: /nonsense"));
    s.quit();
}

TEST(AgentAppCommands, TokensReportTheContextAndClearStartsANewThread) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // Usage of 44000 prompt tokens plus 1000 completion tokens is what /tokens later reports as
    // 45.0K.
    Json usage{{"usage", {{"prompt_tokens", 44000}, {"completion_tokens", 1000}}}};
    ScriptedModelServer server(Json{{"turns", {turn("Counted.", usage)}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    // Gives model m a 200000-token input window, so the report reads 45.0K / 200.0K; 45000 /
    // 200000 is 22.5%, which is shown as 22%.
    write(box.home + "/.vxdiag/config/agent.yml",
          "models:\n  default: openai:m\n  providers:\n    openai:\n      profile:\n        m: {max_input_tokens: "
          "200000}\n");
    Session s(box, server, "");
    ASSERT_TRUE(s.wait("Ready!"));
    s.term.answer("count this");
    ASSERT_TRUE(s.wait("Counted."));
    s.term.answer("/tokens");
    ASSERT_TRUE(s.wait("45.0K / 200.0K tokens (22%) \u00b7 m"));
    EXPECT_TRUE(s.wait("\u251c System prompt + tools: ~"));
    EXPECT_TRUE(s.wait("\u2514 Conversation: ~"));
    s.term.answer("/clear");
    ASSERT_TRUE(s.wait("Started new thread: "));
    s.term.answer("/tokens");
    // After /clear nothing has been counted yet, but the window of the configured model is still
    // known.
    ASSERT_TRUE(s.wait("No token usage yet \u00b7 200.0K token context window \u00b7 m"));
    EXPECT_EQ(s.term.screen().find("Counted."), std::string::npos) << "the transcript was not emptied";
    s.quit();
}

TEST(AgentAppCommands, UseSwitchesClustersByTheNameAsTyped) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns", Json::array()}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    // Both cluster files point at the test database, so switching to either one can connect;
    // Stage.yml only exists so that Prod is not the only choice.
    write(box.home + "/.vxdiag/Prod.yml", "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + std::to_string(vxtest::TestDb::port()) + "\n");
    write(box.home + "/.vxdiag/Stage.yml", "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + std::to_string(vxtest::TestDb::port()) + "\n");
    Session s(box, server, "");
    ASSERT_TRUE(s.wait("Ready!"));
    s.term.answer("/use");
    ASSERT_TRUE(s.wait("Usage: /use <short_name|full_config_path>"));
    // The command is typed in upper case, but the cluster name keeps its case, so Prod.yml is the
    // file that is found.
    s.term.answer("/USE Prod");
    ASSERT_TRUE(s.wait("Switched to cluster"));
    EXPECT_TRUE(s.wait("Prod.yml"));
    s.term.answer("/use nosuch");
    // For an unknown name the lookup tries the name as typed and then with ".yml" added, and the
    // message lists both tries.
    ASSERT_TRUE(s.wait("Config file not found under ~/.vxdiag/ (tried: nosuch, nosuch.yml)"));
    s.quit();
}

TEST(AgentAppCommands, ReloadReportsChangesOfTheEnvFile) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns", Json::array()}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    Session s(box, server, "");
    ASSERT_TRUE(s.wait("Ready!"));
    // The .env file is written after the start, so the first /reload has a change to report.
    write(box.home + "/.vxdiag/config/.env", "ZORVANE_CLI_EXTRA_SKILLS_DIRS=" + box.work + "\n");
    s.term.answer("/reload");
    ASSERT_TRUE(s.wait("Configuration reloaded. Changes:"));
    EXPECT_TRUE(s.wait("  - extra_skills_dirs: "));
    EXPECT_TRUE(s.wait("Model config caches cleared."));
    EXPECT_TRUE(s.wait("Theme registry reloaded."));
    // An invalid allow-list keeps the previous value: no change to report.
    write(box.home + "/.vxdiag/config/.env",
          "ZORVANE_CLI_EXTRA_SKILLS_DIRS=" + box.work + "\nZORVANE_CLI_SHELL_ALLOW_LIST=ls,all\n");
    s.term.answer("/reload");
    ASSERT_TRUE(s.wait("Configuration reloaded. No changes detected."));
    s.quit();
}

// The text of a request's last message (a text, or a list of parts).
std::string last_message_text(const Json& request) {
    // Expects the request body to hold at least one message; parts without a "text" key add
    // nothing to the result.
    const Json& content = request["body"]["messages"].back()["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    for (const auto& part : content)
        if (part.contains("text")) out += part["text"].get<std::string>();
    return out;
}

// The chat of one entry in the sandbox: `vxdiag agent` or `zorvane`.
std::string entry_command(bool standalone, const CliSandbox& box, const ScriptedModelServer& server) {
    // The standalone entry is given a model with -M and is run with --no-mcp, while `vxdiag agent`
    // uses the sandbox's default configuration.
    const std::string program =
        standalone ? TmuxTerminal::quote(ZORVANE_BINARY) + " -M openai:gpt-test --no-mcp"
                   : TmuxTerminal::quote(VXDIAG_BINARY) + " agent";
    return agent_chat_session::chat_command(box, server, program, {"SHELL=/bin/sh"});
}

bool ready(const TmuxTerminal& term) {
    // A server-backed chat starts its graph server first.
    for (int i = 0; i < 4; ++i)
        if (term.wait_for("Ready!")) return true;
    return agent_chat_session::shows(term, "Ready!");
}

// The welcome tip's /remember and /skill-creator on a fresh HOME without
// skills of the user's: both entries send the built-in skill's whole
// SKILL.md in the skill envelope, with the request after it.
TEST(AgentAppCommands, RememberSendsTheSkillEnvelopeToTheModel) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // The expected envelope bodies are read from the source tree's built-in skills; an empty read
    // fails the test rather than matching anything.
    const std::string built_in = std::string(VXDIAG_SOURCE_DIR) + "/conf/agent/built_in_skills/";
    const std::string remember = read(built_in + "remember/SKILL.md");
    const std::string creator = read(built_in + "skill-creator/SKILL.md");
    ASSERT_FALSE(remember.empty());
    ASSERT_FALSE(creator.empty());
    for (bool standalone : {false, true}) {
        SCOPED_TRACE(standalone ? "zorvane" : "vxdiag agent");
        // Each turn is chosen by a substring of the request, so each skill gets its own reply,
        // whatever order the requests come in.
        ScriptedModelServer server(Json{{"turns",
                                         {{{"match", {{"contains", "the skill `remember`"}}}, {"text", "Noted."}},
                                          {{"match", {{"contains", "the skill `skill-creator`"}}},
                                           {"text", "Which task should the skill do?"}}}}});
        server.start();
        CliSandbox box;
        box.write_default_config();
        TmuxTerminal term(entry_command(standalone, box, server), 120, 45);
        ASSERT_TRUE(ready(term));
        term.answer("/remember fix x");
        ASSERT_TRUE(agent_chat_session::shows(term, "Noted."));
        term.answer("/skill-creator");
        ASSERT_TRUE(agent_chat_session::shows(term, "Which task should the skill do?"));
        EXPECT_EQ(term.screen().find("Skill not found"), std::string::npos) << term.screen();
        Json requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        std::string first = last_message_text(requests[0]);
        // rfind(prefix, 0) == 0 checks that the message starts with the invocation sentence.
        EXPECT_EQ(first.rfind("I'm invoking the skill `remember`. ", 0), 0u) << first;
        EXPECT_NE(first.find("\n---\n" + remember), std::string::npos) << first;
        // The request follows the skill body after a second "---" line and one empty line, in
        // bold, with the arguments as typed.
        EXPECT_NE(first.find("\n---\n\n**User request:** fix x"), std::string::npos) << first;
        std::string second = last_message_text(requests[1]);
        EXPECT_EQ(second.rfind("I'm invoking the skill `skill-creator`. ", 0), 0u) << second;
        EXPECT_NE(second.find("\n---\n" + creator), std::string::npos) << second;
        // /skill-creator was typed with no arguments, so its envelope must end with the skill body
        // and have no request section.
        EXPECT_EQ(second.find("**User request:**"), std::string::npos) << "no request was given";
        term.answer("/quit");
        EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    }
}

// A user skill named "remember" replaces the built-in one in both entries
// (each in its own user skills directory), and an unknown skill is named.
TEST(AgentAppCommands, AUserSkillNamedRememberStillWins) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    for (bool standalone : {false, true}) {
        SCOPED_TRACE(standalone ? "zorvane" : "vxdiag agent");
        ScriptedModelServer server(Json{{"turns", {turn("Noted.")}}});
        server.start();
        CliSandbox box;
        box.write_default_config();
        // The two entries read user skills from different directories under ~/.vxdiag/agent, so
        // each run writes its skill where its own entry looks.
        const std::string user_skills = box.home + (standalone ? "/.vxdiag/agent/agent/skills" : "/.vxdiag/agent/skills");
        write(user_skills + "/remember/SKILL.md",
              "---\nname: remember\ndescription: Keeps a note\n---\nWrite the note into memory-marker-42.\n");
        TmuxTerminal term(entry_command(standalone, box, server), 120, 45);
        ASSERT_TRUE(ready(term));
        term.answer("/remember fix x");
        ASSERT_TRUE(agent_chat_session::shows(term, "Noted."));
        Json requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        std::string last = last_message_text(requests[0]);
        EXPECT_NE(last.find("I'm invoking the skill `remember`"), std::string::npos) << last;
        EXPECT_NE(last.find("memory-marker-42"), std::string::npos) << last;
        // The built-in body is taken to contain "# Remember"; finding it would mean the built-in
        // skill was sent instead of the user's.
        EXPECT_EQ(last.find("# Remember"), std::string::npos) << "the built-in body was sent";
        EXPECT_NE(last.find("**User request:** fix x"), std::string::npos) << last;
        // Uses the /skill:<name> form with a name that matches no skill; the error names the
        // skill.
        term.answer("/skill:nosuch now");
        ASSERT_TRUE(agent_chat_session::shows(term, "Skill not found: nosuch"));
        term.answer("/quit");
        EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    }
}

}  // namespace agent_app_commands_tmux_test

namespace agent_app_commands_tmux_test {

TEST(AgentAppCommands, APromptTypedDuringOffloadWaitsAndThenRuns) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // Long answers, so that the older part of the thread lies outside the
    // kept tenth of a small context window; the summary takes a while.
    std::string filler;
    // About 200 numbered words per answer, so three answers overflow the 10000-token window that
    // agent.yml sets below.
    for (int i = 0; i < 200; ++i) filler += "word" + std::to_string(i) + " ";
    ScriptedModelServer server(Json{{"turns",
                                     {turn("First answer. " + filler), turn("Second answer. " + filler),
                                      turn("Third answer. " + filler),
                                      turn("The summary of the older messages.", {{"first_delay_ms", 3000}}),
                                      turn("Answer after the offload.")}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    write(box.home + "/.vxdiag/config/agent.yml",
          "models:\n  default: openai:m\n  providers:\n    openai:\n      profile:\n        m: {max_input_tokens: "
          "10000}\n");
    Session s(box, server, "");
    ASSERT_TRUE(s.wait("Ready!"));
    for (const char* q : {"one", "two", "three"}) {
        size_t before = server.requests().size();
        s.term.answer(q);
        // Each question waits until its request is on the server and marked finished, so the three
        // turns never overlap and the thread has all three answers before /offload.
        ASSERT_TRUE(server.wait_for([&](const Json& r) { return r.size() == before + 1 && r.back()["finished"] == true; }));
    }
    ASSERT_TRUE(s.wait("Third answer."));
    s.term.answer("/offload");
    // The fourth request is the summary call, which is held back 3 seconds; "next question" is
    // typed while it runs.
    ASSERT_TRUE(server.wait_for([](const Json& r) { return r.size() == 4; }));
    s.term.answer("next question");
    ASSERT_TRUE(s.wait("Offloaded "));
    ASSERT_TRUE(s.wait("Answer after the offload."));
    Json requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    // The fifth request carries the queued question as its last message, and the summary appears
    // somewhere in its messages.
    EXPECT_NE(requests[4]["body"]["messages"].back().dump().find("next question"), std::string::npos);
    EXPECT_NE(requests[4]["body"]["messages"].dump().find("The summary of the older messages."), std::string::npos)
        << "the next turn sees the summary instead of the older messages";
    s.quit();
}

}  // namespace agent_app_commands_tmux_test

namespace agent_app_commands_tmux_test {

// Processes in /proc that still run (not zombies): the one with pid `id`, or
// with `group` set, every member of process group `id`.
std::vector<int> live_processes(int id, bool group) {
    // With `group` set a process is matched by its process group, otherwise by its pid;
    // testing_util::live_processes applies the filter.
    std::vector<int> out;
    for (const auto& e : vxdiag::testing_util::live_processes(
             [&](const vxdiag::testing_util::ProcEntry& p) { return group ? p.pgrp == id : p.pid == id; }))
        out.push_back(e.pid);
    return out;
}

// Every way the application can be stopped while a "!" command runs (SIGTERM,
// SIGHUP, SIGKILL, its terminal closed), with the run's cgroup and without
// one: the program, the command's whole process group and the child it put
// in a session of its own are gone afterwards, as /proc tells (a zombie left
// to a parent that does not reap counts as gone).
TEST(AgentAppCommands, StoppingTheApplicationEndsARunningShellCommand) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    struct Way {
        const char* name;
        // 0 means the tmux server is killed, which closes the program's terminal without a signal
        // sent by the test.
        int signo;   // 0: the terminal is closed
        int status;  // what the shell reports afterwards (none for a closed terminal)
    };
    // Counts the cells of the loops (two cgroup modes × four ways = eight), so each cell gets its
    // own sleep argument.
    int cell = 0;
    for (bool fallback : {false, true})
    for (const Way& way : {Way{"SIGTERM", SIGTERM, 128 + SIGTERM}, Way{"SIGHUP", SIGHUP, 1},
                           Way{"SIGKILL", SIGKILL, 128 + SIGKILL}, Way{"terminal closed", 0, -1}}) {
        SCOPED_TRACE(std::string(way.name) + (fallback ? " without a cgroup" : ""));
        ScriptedModelServer server(Json{{"turns", Json::array()}});
        server.start();
        CliSandbox box;
        box.write_default_config();
        std::vector<std::string> env;
        // Each way is run twice: once with the run's cgroup, and once with VXDIAG_NO_CGROUP=1 so
        // the program uses its other path.
        if (fallback) env.push_back("VXDIAG_NO_CGROUP=1");
        Session s(box, server, "", env);
        ASSERT_TRUE(s.wait("Ready!"));
        std::string pidfile = box.work + "/group";
        // A sleep length unique to this test process and cell tags the escaped child, so it can be
        // found by its command line; for pid 12345 in cell 1 it is 907100000 + 123450 + 1 =
        // 907223451.
        const std::string escaped = "sleep " + std::to_string(907100000L + (::getpid() % 100000) * 10 + ++cell);
        // setsid puts the tagged sleep in a session of its own, outside the command's group; $$
        // records the shell's pid, which is then used as that group's id; the two 300-second
        // sleeps keep the group alive.
        s.term.answer("!setsid " + escaped + " & echo $$ > " + pidfile + "; sleep 300 & sleep 300");
        int pgid = 0;
        // A pgid above 1 means the shell has written the file; until then the read leaves 0.
        ASSERT_TRUE(TmuxTerminal::wait_until([&] {
            std::ifstream(pidfile) >> pgid;
            return pgid > 1;
        }));
        auto escapes = [&] {
            std::vector<pid_t> out;
            for (const auto& [p, cmd] : vxdiag::testing_util::tagged(escaped))
                if (cmd == escaped + " ") out.push_back(p);
            return out;
        };
        ASSERT_TRUE(TmuxTerminal::wait_until([&] { return !escapes().empty(); }));
        // The program is the pane shell's direct child named vxdiag; that pid is what the test
        // signals and later looks for in /proc.
        std::string pid = TmuxTerminal::run_text("pgrep -P " + s.term.pane("pane_pid") + " -x vxdiag");
        ASSERT_FALSE(pid.empty());
        const int program = std::stoi(pid);
        if (way.signo == SIGKILL) {
            // The guardian's terminal restore may leave the alternate screen
            // after the shell printed its status there, so the end is read
            // from /proc, not from the screen.
            ::kill(program, way.signo);
            ASSERT_TRUE(TmuxTerminal::wait_until([&] { return ::kill(program, 0) != 0; }));
        } else if (way.signo) {
            ::kill(program, way.signo);
            // The shell's status is checked against the table: 128 + the signal number, but 1 for
            // SIGHUP.
            ASSERT_TRUE(agent_chat_session::exits_with(s.term, way.status));
        } else {
            s.term.tmux("kill-server");
        }
        bool group_gone = TmuxTerminal::wait_until([&] { return live_processes(pgid, true).empty(); });
        EXPECT_TRUE(group_gone) << "a process of the command's group outlived the application:\n"
                                << TmuxTerminal::run_text("ps -o pid,pgid,stat,args -g " + std::to_string(pgid));
        // Leftovers are killed after each failed check, so they cannot run on into the next cell
        // or affect its checks.
        if (!group_gone) ::kill(-pgid, SIGKILL);
        EXPECT_TRUE(TmuxTerminal::wait_until([&] { return escapes().empty(); }))
            << "the command's setsid child outlived the application";
        for (pid_t p : escapes()) ::kill(p, SIGKILL);
        // Checked last, after the program's descendants, since a closed terminal gives no exit
        // status to wait for.
        bool program_gone = TmuxTerminal::wait_until([&] { return live_processes(program, false).empty(); });
        EXPECT_TRUE(program_gone) << "the application outlived its terminal";
        if (!program_gone) ::kill(program, SIGKILL);
    }
}

}  // namespace agent_app_commands_tmux_test
