// The chat's transcript with the built binary in tmux against the scripted
// model server on loopback: one approval round for a shell call, the same
// call approved by the shell allow-list, and a long resumed thread scrolled
// back to its first entry.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "scripted_model_server.hpp"
#include "agent_chat_session.hpp"
#include "tmux_terminal.hpp"

namespace agent_app_transcript_tmux_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;


std::string command(const CliSandbox& box, const ScriptedModelServer& server, const std::string& args,
                    const std::vector<std::string>& extra_env = {}) {
    return agent_chat_session::agent_command(box, server, args, extra_env);
}

using agent_chat_session::shows;

// A shell call, then a closing answer once its result came back.
Json shell_call_script(const std::string& command_line) {
    Json args = Json{{"command", command_line}}.dump();
    return Json{{"turns",
                 {{{"match", {{"last_role", "user"}}},
                   {"tool_calls", {{{"id", "call-1"}, {"name", "execute"}, {"args", args}}}},
                   {"times", 1}},
                  {{"match", {{"last_role", "tool"}}}, {"text", {"All ", "done."}}, {"times", 1}}}}};
}

TEST(AgentAppTranscriptTmux, AShellCallWaitsForYesAndShowsItsOutput) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(shell_call_script("echo approved-$((40+2))"));
    server.start();
    CliSandbox box;
    box.write_default_config();
    TmuxTerminal term(command(box, server, ""), 120, 40);
    ASSERT_TRUE(shows(term, "Ready!"));
    term.answer("run it");
    // The prompt was just typed: the menu waits for a pause, then takes the focus.
    ASSERT_TRUE(shows(term, "Approve (y)"));
    EXPECT_EQ(server.requests().size(), 1u) << "nothing runs before the answer";
    EXPECT_EQ(cli_test::count(term.screen(), "approved-42"), 0u);
    // Read, then answered with a lone "y".
    agent_chat_session::read_the_menu();
    term.keys("y");
    ASSERT_TRUE(shows(term, "approved-42"));
    ASSERT_TRUE(shows(term, "All done."));
    term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
}

TEST(AgentAppTranscriptTmux, AnAllowListedCommandRunsWithANoteAndNoMenu) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(shell_call_script("ls"));
    server.start();
    CliSandbox box;
    box.write_default_config();
    TmuxTerminal term(command(box, server, "", {"ZORVANE_CLI_SHELL_ALLOW_LIST=ls"}), 120, 40);
    ASSERT_TRUE(shows(term, "Ready!"));
    term.answer("list");
    ASSERT_TRUE(shows(term, "Auto-approved shell command (allow-list): ls"));
    ASSERT_TRUE(shows(term, "All done."));
    EXPECT_EQ(server.requests().size(), 2u);
    term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
}

// A stored thread of `entries` messages, prompts and answers in turn.
void write_thread(const std::string& db, const std::string& thread_id, int entries) {
    vxdiag::agent::SqliteCheckpointStore store(db);
    vxdiag::agent::Checkpoint cp;
    cp.id = "cp0001";
    cp.ts = "2026-02-01T10:00:00.000000+00:00";
    vxdiag::Value messages = vxdiag::Value::array();
    for (int i = 0; i < entries; ++i)
        messages.push_back(vxdiag::Value{{"type", i % 2 ? "ai" : "human"},
                                         {"content", fmt::format("{} number {}", i % 2 ? "answer" : "question", i)},
                                         {"id", fmt::format("m-{}", i)}});
    cp.channel_values = vxdiag::Value{{"messages", std::move(messages)}};
    cp.metadata = vxdiag::Value{{"agent_name", "vxdiag"}, {"updated_at", "2026-02-01T10:00:00+00:00"}};
    store.put(thread_id, cp);
}

TEST(AgentAppTranscriptTmux, AResumedLongThreadScrollsBackToItsFirstEntry) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(Json{{"turns", Json::array()}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    fs::create_directories(box.home + "/.vxdiag/config");
    const std::string thread = "0190a000-0000-7000-8000-000000000120";
    write_thread(box.home + "/.vxdiag/config/sessions.db", thread, 120);
    TmuxTerminal term(command(box, server, "-r " + thread), 120, 40);
    ASSERT_TRUE(shows(term, "Resumed thread: " + thread));
    EXPECT_TRUE(shows(term, "answer number 119"));
    // Wheel steps up over the transcript until the first entry shows: ten
    // steps in one write, and the wait lasts while the view still moves.
    std::string wheel_up;
    for (int i = 0; i < 10; ++i) wheel_up += "\x1b[<64;20;10M";
    bool found = term.wait(
        [&] {
            term.send_raw(wheel_up);
            return term.visible().find("question number 0") != std::string::npos;
        },
        60);
    EXPECT_TRUE(found) << term.visible();
    EXPECT_EQ(server.requests().size(), 0u);
    term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
}

}  // namespace agent_app_transcript_tmux_test
