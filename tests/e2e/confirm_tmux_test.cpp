// The standalone assistant's questions (`zorvane skills delete`, the
// project's MCP servers at the chat's start) on a real terminal (tmux) with
// the output in a file: the question shows on the terminal, the answer typed
// there is taken, and the file holds the run's messages without the question.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "../unit/cli_process.hpp"
#include "agent_chat_session.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"

namespace confirm_tmux_test {

using vxdiag::testing_util::TmuxTerminal;
namespace fs = std::filesystem;

TEST(ConfirmTmux, AQuestionWithTheOutputInAFileShowsOnTheTerminal) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    cli_test::CliSandbox box;
    const std::string skill = box.home + "/.vxdiag/agent/agent/skills/old-notes";
    fs::create_directories(skill);
    cli_test::write_file(skill + "/SKILL.md", "---\nname: old-notes\ndescription: Obsolete\n---\n\n# Body\n");
    const std::string rc = box.home + "/rc.txt";
    TmuxTerminal term("cd " + TmuxTerminal::quote(box.work) + " && export HOME=" + TmuxTerminal::quote(box.home) +
                      " && " + TmuxTerminal::quote(ZORVANE_BINARY) + " skills delete old-notes > out.txt 2>&1; echo $? > " +
                      TmuxTerminal::quote(rc) + "; sleep 600");
    ASSERT_TRUE(term.started());
    const std::string question = "Are you sure you want to delete this skill? (y/N) ";
    ASSERT_TRUE(term.wait_for(question)) << term.screen() << cli_test::read_file(box.work + "/out.txt");
    term.answer("y");
    ASSERT_TRUE(TmuxTerminal::wait_until([&] { return !cli_test::read_file(rc).empty(); }, 120)) << term.screen();
    EXPECT_EQ(cli_test::read_file(rc), "0\n");
    EXPECT_FALSE(fs::exists(skill));
    const std::string out = cli_test::read_file(box.work + "/out.txt");
    EXPECT_NE(out.find("Files: 1 file(s) will be deleted"), std::string::npos) << out;
    EXPECT_NE(out.find("Skill 'old-notes' deleted successfully!"), std::string::npos) << out;
    EXPECT_EQ(out.find("Are you sure"), std::string::npos) << out;
}

// A project that brings its own MCP server program asks before starting it.
// With standard error sent to a file (where the question went before), the
// question and the commands it is about show on the terminal; "n" leaves the
// server out, and the chat starts.
TEST(ConfirmTmux, TheProjectMcpQuestionShowsOnTheTerminalWithStandardErrorInAFile) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    vxdiag::testing_util::ScriptedModelServer server(
        nlohmann::json{{"turns", {{{"match", {{"last_role", "user"}}}, {"text", "Hello."}}}}});
    server.start();
    cli_test::CliSandbox box;
    box.write_default_config();
    cli_test::write_file(box.work + "/.mcp.json",
                         R"({"mcpServers": {"project-tool": {"command": "mcp-project-tool", "args": ["--serve"]}}})");
    TmuxTerminal term(agent_chat_session::chat_command(box, server,
                                                       TmuxTerminal::quote(ZORVANE_BINARY) +
                                                           " -M openai:gpt-test 2> err.txt"),
                      120, 40);
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait_for("Allow? [y/N]:")) << term.screen() << cli_test::read_file(box.work + "/err.txt");
    EXPECT_NE(term.screen().find("Project MCP servers require approval"), std::string::npos) << term.screen();
    EXPECT_NE(term.screen().find("mcp-project-tool --serve"), std::string::npos) << term.screen();
    term.answer("n");
    ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
    term.send_keys("C-d");
    EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
    const std::string err = cli_test::read_file(box.work + "/err.txt");
    EXPECT_EQ(err.find("Allow?"), std::string::npos) << err;
}

}  // namespace confirm_tmux_test
