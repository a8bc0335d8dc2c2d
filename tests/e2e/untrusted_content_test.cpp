// Hostile text and files on a real terminal (tmux): control sequences from a
// model reply, a model-chosen tool name and project skills are shown as
// text, never obeyed (the clipboard stays empty even with tmux accepting
// OSC 52); special files named by a project or the user (links to
// /dev/zero and /dev/stdin, a FIFO, a directory) are refused promptly instead
// of hanging or growing without end, and a skipped SKILL.md is named.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"
#include "hermetic_env.hpp"

namespace untrusted_content_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string kOsc52 = "\x1b]52;c;ZXZpbA==\x07";  // "evil" to the clipboard
const std::string kShownOsc52 = "\\x1b]52;c;ZXZpbA==\\x07";

std::string q(const std::string& s) { return TmuxTerminal::quote(s); }

std::string build_dir() { return fs::path(VXDIAG_BINARY).parent_path().string(); }

// A terminal whose tmux takes OSC 52 into its paste buffer, running `script`
// (shell) in the sandbox's work directory once the option is set; "DONE"
// follows the script.
struct ClipboardTerminal {
    ClipboardTerminal(const CliSandbox& box, const std::string& script)
        : go(box.home + "/go"),
          term("cd " + q(box.work) + " && while [ ! -e " + q(go) + " ]; do sleep 0.05; done; " + script +
               "; echo DONE; sleep 600") {
        EXPECT_TRUE(term.started());
        term.tmux("set -g set-clipboard on");
        cli_test::write_file(go, "");
    }
    std::string go;
    TmuxTerminal term;
};

std::string env_prefix(const CliSandbox& box, const std::vector<std::string>& extra) {
    std::string out = "env HOME=" + q(box.home) + " PATH=" + q(build_dir() + ":" + vxtest::system_path()) +
                      " UI_CHARSET_MODE=unicode";
    for (const auto& e : extra) out += " " + q(e);
    return out + " ";
}

// Model text, a tool name the model chose and project skills, all carrying
// OSC 52, OSC 0 and CSI 2J: on the screen as escapes, nothing in the paste
// buffer, the screen not cleared.
TEST(UntrustedContent, ControlSequencesReachTheTerminalAsText) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    Json script = {{"turns",
                    {{{"match", {{"last_role", "user"}}},
                      {"text", "\x1b]0;owned\x07" "Answer " + kOsc52 + "\x1b[2J"},
                      {"tool_calls", {{{"id", "call_1"}, {"name", kOsc52 + "read_file"}, {"args", "{}"}}}}},
                     {{"match", {{"last_role", "tool"}}}, {"text", "done"}}}}};
    ScriptedModelServer server(script);
    server.start();
    CliSandbox box;
    box.write_default_config();
    fs::create_directories(box.work + "/.git");
    fs::create_directories(box.work + "/.zorvane/skills/evil");
    cli_test::write_file(box.work + "/.zorvane/skills/evil/SKILL.md",
                         "---\nname: \"\\e]52;c;ZXZpbA==\\aevil\"\ndescription: \"clears \\e[2J and sets \\e]52;c;ZXZpbA==\\a\"\n---\n");
    fs::create_directories(box.work + "/.zorvane/skills/plain");
    cli_test::write_file(box.work + "/.zorvane/skills/plain/SKILL.md",
                         "---\nname: plain\ndescription: a plain one\n---\nBody " + kOsc52 + " end\n");

    const std::string env = env_prefix(box, {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test"});
    ClipboardTerminal t(box, "echo START; " + env + q(VXDIAG_BINARY) + " agent -n go; " + env + q(ZORVANE_BINARY) +
                                 " skills list --project; " + env + q(ZORVANE_BINARY) +
                                 " skills info plain --project");
    ASSERT_TRUE(t.term.wait_for("DONE")) << t.term.screen();
    std::string screen = t.term.screen();
    EXPECT_NE(screen.find("START"), std::string::npos) << "nothing cleared the screen:\n" << screen;
    EXPECT_NE(screen.find("Calling tool: " + kShownOsc52 + "read_file"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\\x1b]0;owned\\x07Answer " + kShownOsc52 + "\\x1b[2J"), std::string::npos) << screen;
    EXPECT_NE(screen.find(kShownOsc52 + "evil"), std::string::npos) << screen;
    EXPECT_NE(screen.find("clears \\x1b[2J and sets " + kShownOsc52), std::string::npos) << screen;
    EXPECT_NE(screen.find("Body " + kShownOsc52 + " end"), std::string::npos) << screen;
    std::string buffers = t.term.tmux("list-buffers");
    EXPECT_EQ(buffers, "") << "a control sequence reached the terminal: " << buffers;
}

// A project file or a file the user names that is no regular file: refused
// with "not a regular file", and every command ends (on a terminal, where a
// read of /dev/stdin would wait for the user for ever).
TEST(UntrustedContent, SpecialFilesAreRefusedNotRead) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    struct Kind {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* skipped;  // why the SKILL.md is left out
    };
    const Kind kinds[] = {
        {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
        {"link to /dev/stdin", [](const std::string& p) { fs::create_symlink("/dev/stdin", p); }, "not a regular file"},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"directory", [](const std::string& p) { fs::create_directories(p); }, "is a directory"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ScriptedModelServer server(Json{{"turns", {{{"text", "Hi."}}}}});
        server.start();
        CliSandbox box;
        box.write_default_config();
        fs::create_directories(box.work + "/.git");
        fs::create_directories(box.work + "/.zorvane/skills/odd");
        kind.make(box.work + "/.zorvane/skills/odd/SKILL.md");
        kind.make(box.work + "/AGENTS.md");
        kind.make(box.work + "/config.yml");
        const std::string env =
            env_prefix(box, {"OPENAI_BASE_URL=" + server.base_url(), "OPENAI_API_KEY=sk-test"});
        ClipboardTerminal t(box, env + q(ZORVANE_BINARY) + " skills list --project; echo LISTED=$?; " + env +
                                     q(ZORVANE_BINARY) + " -n hi -q; echo ANSWERED=$?; " + env + q(VXDIAG_BINARY) +
                                     " agent -n hi -q; echo AGENT_ANSWERED=$?; " + env + q(VXDIAG_BINARY) +
                                     " tool crypto_config --file config.yml --key k; echo ENCRYPTED=$?");
        ASSERT_TRUE(t.term.wait_for("DONE")) << t.term.screen();
        std::string screen = t.term.screen();
        EXPECT_NE(screen.find("LISTED=0"), std::string::npos) << screen;
        EXPECT_NE(screen.find("No project skills found."), std::string::npos) << screen;
        EXPECT_NE(screen.find("Hi.\nANSWERED=0"), std::string::npos) << screen;
        EXPECT_NE(screen.find("AGENT_ANSWERED=0"), std::string::npos) << screen;
        // Each one-shot run says which SKILL.md it left out, and why.
        const std::string skipped =
            "Skill skipped: " + box.work + "/.zorvane/skills/odd/SKILL.md (" + kind.skipped + ")";
        EXPECT_EQ(cli_test::count(screen, skipped), 2u) << screen;
        EXPECT_NE(screen.find("Encryption failed: not a regular file: " + box.work + "/config.yml"), std::string::npos)
            << screen;
        EXPECT_FALSE(fs::exists(box.work + "/config.yml.encrypted"));
    }
    EXPECT_FALSE(fs::exists("/dev/zero.encrypted"));
}

}  // namespace untrusted_content_test
