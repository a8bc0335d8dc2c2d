// Secrets with the built binaries against the scripted model server on
// loopback: an approval of a call holding a password, an API key and a
// nested token shows none of them anywhere on the screen (tmux), and a shell
// command of `zorvane`'s graph server sees none of the keys loaded from the
// user's .env file (nor does sessions.db keep them).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "agent_chat_session.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"

namespace agent_secrets_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(AgentSecrets, ApprovalShowsNoSecretAnywhereOnScreen) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const std::string password = "pw-Rq7Vx2", api_key = "sk-Kf93Lm0P", token = "tok-Wz81Hd";
    // One of the agent's own tools (each asks for approval) called with
    // secrets at the top and nested; the user rejects it (the turn ends there).
    Json args{{"cluster", "main"}, {"password", password}, {"api_key", api_key}, {"nested", {{"token", token}}}};
    Json call{{"tool_calls", {{{"id", "call_s"}, {"name", "list_vxdiag_clusters"}, {"args", args.dump()}}}},
              {"times", 1}};
    ScriptedModelServer server(Json{{"turns", {call}}});
    server.start();
    CliSandbox box;
    box.write_default_config();
    TmuxTerminal term(agent_chat_session::agent_command(box, server, ""), 140, 50);
    // Every byte the program writes to the terminal, not only what stays.
    const std::string raw_file = box.home + "/terminal-output";
    term.pipe_output(raw_file);
    ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
    term.answer("which clusters are there?");
    ASSERT_TRUE(agent_chat_session::shows(term, "Requires Approval"));
    ASSERT_TRUE(agent_chat_session::shows(term, "***"));
    std::string screen = term.screen();
    for (const auto& secret : {password, api_key, token}) EXPECT_EQ(screen.find(secret), std::string::npos) << screen;
    // Rejected, then the tool-call entry expanded: still nothing.
    agent_chat_session::read_the_menu();
    term.send_keys("n");
    ASSERT_TRUE(agent_chat_session::shows(term, "Rejected"));
    term.send_keys("C-o");
    term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    std::string raw = cli_test::read_file(raw_file);
    EXPECT_NE(raw.find("Requires Approval"), std::string::npos);
    for (const auto& secret : {password, api_key, token}) {
        EXPECT_EQ(term.screen().find(secret), std::string::npos) << term.screen();
        EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
    }
}

// `zorvane`'s agent runs in a graph server child; what the parent keeps from
// its children (the keys of ~/.vxdiag/config/.env) the server keeps from the
// commands it runs.
TEST(AgentSecrets, GraphServerCommandsSeeNoLoadedKey) {
    CliSandbox box;
    box.program = ZORVANE_BINARY;
    fs::create_directories(box.home + "/.vxdiag/config");
    const std::string key = "sk-ant-Jn4Tq8Ww", token = "tok-Mv62Cz", plain = "visible-Pp31";
    cli_test::write_file(box.home + "/.vxdiag/config/.env",
                         "ANTHROPIC_API_KEY=" + key + "\nMY_SERVICE_TOKEN=" + token + "\nDOTENV_PLAIN=" + plain + "\n");
    ScriptedModelServer server(Json{
        {"turns",
         {{{"match", {{"last_role", "user"}}},
           {"tool_calls", {{{"id", "call_env"}, {"name", "execute"}, {"args", "{\"command\": \"env\"}"}}}}},
          {{"match", {{"last_role", "tool"}}}, {"text", "Seen."}}}}});
    server.start();
    CliRun r = box.start({"-M", "openai:gpt-test", "-S", "all", "-n", "show the environment"}, "", false,
                         {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test-1"})
                   .wait();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string env_output;
    // Any request after the call carries its result (the last one may be of its own, a title say).
    for (const auto& req : server.requests())
        for (const auto& m : req["body"]["messages"])
            if (m["role"] == "tool" && m["tool_call_id"] == "call_env") env_output = m["content"].dump();
    ASSERT_NE(env_output.find("DOTENV_PLAIN=" + plain), std::string::npos)
        << Json(server.requests()).dump() << "\n" << r.out << r.err;
    for (const std::string& hidden : {key, token, std::string("ZORVANE_CLI_SERVER_TOKEN"),
                                      std::string("ZORVANE_CLI_SERVER_HIDDEN_ENV")})
        EXPECT_EQ(env_output.find(hidden), std::string::npos) << hidden << " in " << env_output;
    // Nor does the thread keep them.
    std::string db = cli_test::read_file(box.home + "/.vxdiag/config/sessions.db") +
                     cli_test::read_file(box.home + "/.vxdiag/config/sessions.db-wal");
    ASSERT_FALSE(db.empty());
    for (const std::string& hidden : {key, token}) EXPECT_EQ(db.find(hidden), std::string::npos) << hidden;
}

}  // namespace agent_secrets_test
