// What reaches the terminal while the full-screen chat owns it, with the
// built binary in tmux against the scripted model server on loopback: links
// of a reply (only web addresses that pass the check are live; the others
// are text in their real form), a warning of another part of the program
// (a notification, never written over the frame), NO_COLOR, the terminal
// types that refuse the chat or get it without modes,
// and a flag emoji that takes its two cells.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "agent_chat_session.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"

namespace agent_screen_tmux_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Chat {
    Chat(const CliSandbox& box, const ScriptedModelServer& server, const std::vector<std::string>& env = {})
        : term(agent_chat_session::agent_command(box, server, "", env), 120, 40) {}
    bool shows(const std::string& text) const { return agent_chat_session::shows(term, text); }
    TmuxTerminal term;
};

Json one_answer(const std::string& text) { return Json{{"turns", {{{"text", {text}}}}}}; }

std::string slurp(const std::string& path) { return cli_test::read_file(path); }

// The SGR sequences of a screen (as tmux reproduces it) that set a colour
// (30-38, 40-48, 90-97, 100-107); attributes and the resets to the
// terminal's own colours (39, 49) are left out.
std::vector<std::string> colour_sequences(const std::string& shown) {
    std::vector<std::string> out;
    std::regex sgr("\x1b\\[([0-9;]*)m");
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), sgr); it != std::sregex_iterator(); ++it) {
        std::string params = (*it)[1].str() + ";";
        for (size_t p = 0, q; (q = params.find(';', p)) != std::string::npos; p = q + 1) {
            const int v = std::atoi(params.substr(p, q - p).c_str());
            if ((v >= 30 && v <= 38) || (v >= 40 && v <= 48) || (v >= 90 && v <= 97) || (v >= 100 && v <= 107)) {
                out.push_back(it->str());
                break;
            }
        }
    }
    return out;
}

TEST(AgentScreen, HostileLinksInAReplyAreDrawnAsText) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(one_answer(
        "Links: [docs](javascript:alert(1)) then [passwd](file:///etc/passwd) then "
        "[paypal.com](https://p\u0430ypal.com/login) and [site](https://example.com/ok) end."));
    server.start();
    CliSandbox box;
    box.write_default_config();
    Chat chat(box, server);
    ASSERT_TRUE(chat.shows("Ready!"));
    const std::string raw_file = box.home + "/raw";
    chat.term.pipe_output(raw_file);
    chat.term.answer("show me links");
    ASSERT_TRUE(chat.shows("end."));
    // The reply as one line of words, wherever the screen wrapped it.
    const std::string screen = std::regex_replace(chat.term.screen(), std::regex("\\s+"), " ");
    EXPECT_NE(screen.find("docs (javascript:alert(1))"), std::string::npos) << screen;
    EXPECT_NE(screen.find("passwd (file:///etc/passwd)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("paypal.com (https://xn--pypal-4ve.com/login)"), std::string::npos) << screen;
    // The frames as written: a hyperlink only for the web address that passes.
    ASSERT_TRUE(TmuxTerminal::wait_until([&] { return slurp(raw_file).find("end.") != std::string::npos; }, 30));
    const std::string raw = slurp(raw_file);
    EXPECT_NE(raw.find("\x1b]8;;https://example.com/ok\x1b\\"), std::string::npos) << "live links still work";
    for (const char* target : {"javascript", "file:", "https://xn--", "https://p%D0%B0"})
        EXPECT_EQ(raw.find(std::string("\x1b]8;;") + target), std::string::npos) << target;
    chat.term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(chat.term, 0));
}

// A mention of a missing file makes the program warn while the chat holds
// the terminal: the warning is a notification, and once it has gone the
// frame is as it was (nothing was written into the input box or the status
// bar behind the renderer's back).
TEST(AgentScreen, AMissingMentionedFileLeavesTheFrameIntact) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(one_answer("Nothing there."));
    server.start();
    CliSandbox box;
    box.write_default_config();
    Chat chat(box, server);
    ASSERT_TRUE(chat.shows("Ready!"));
    chat.term.answer("read @missing-notes.txt");
    ASSERT_TRUE(chat.shows("File not found"));
    ASSERT_TRUE(chat.shows("Nothing there."));
    // The notification times out; nothing of the warning stays behind.
    EXPECT_TRUE(TmuxTerminal::wait_until(
        [&] { return chat.term.visible().find("not found") == std::string::npos; }, 60))
        << chat.term.visible();
    const std::string after = chat.term.visible();
    EXPECT_EQ(after.find("Warning"), std::string::npos) << after;
    EXPECT_TRUE(std::regex_search(after, std::regex("manual \\| shift\\+tab to cycle"))) << after;
    chat.term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(chat.term, 0));
}

TEST(AgentScreen, NoColorMeansNoColours) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(one_answer("Plain **bold** answer."));
    server.start();
    CliSandbox box;
    box.write_default_config();
    Chat chat(box, server, {"NO_COLOR=1"});
    ASSERT_TRUE(chat.shows("Ready!"));
    chat.term.answer("hello");
    ASSERT_TRUE(chat.shows("answer."));
    EXPECT_EQ(chat.term.pane("alternate_on"), "1") << "still the full-screen chat";
    const std::string shown = chat.term.visible(true);
    // No SGR parameter tmux reproduces sets a colour (30-38, 40-48, 90-97,
    // 100-107); attributes and the resets to the terminal's own colours (39, 49) may stand.
    std::regex sgr("\x1b\\[([0-9;]*)m");
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), sgr); it != std::sregex_iterator(); ++it) {
        std::string params = (*it)[1].str() + ";";
        for (size_t p = 0, q; (q = params.find(';', p)) != std::string::npos; p = q + 1) {
            const int v = std::atoi(params.substr(p, q - p).c_str());
            const bool colour = (v >= 30 && v <= 38) || (v >= 40 && v <= 48) || (v >= 90 && v <= 97) || (v >= 100 && v <= 107);
            EXPECT_FALSE(colour) << "a colour: " << it->str();
        }
    }
    chat.term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(chat.term, 0));
}

// The terminal type on both entries: with none that moves the cursor
// (unset, empty, dumb) the chat is refused with a pointer to one-shot runs
// and a failing status; a type not of the xterm family (vt100) gets the chat
// on the plain screen, with no mouse or colour modes; xterm gets them all.
TEST(AgentScreen, TerminalTypesDecideRefusalAndModes) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    ScriptedModelServer server(one_answer("never asked"));
    server.start();
    CliSandbox box;
    box.write_default_config();
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool unset;
        bool runs;        // the chat starts
        bool modes;       // alternate screen and mouse
    } cases[] = {
        {"unset", {}, true, false, false},
        {"empty", {"TERM="}, false, false, false},
        {"dumb", {"TERM=dumb"}, false, false, false},
        {"vt100", {"TERM=vt100"}, false, true, false},
        {"xterm-256color", {}, false, true, true},
    };
    for (const auto& c : cases) {
        for (const char* program : {"vxdiag", "zorvane"}) {
            SCOPED_TRACE(std::string(program) + " with TERM " + c.name);
            const bool vx = std::string(program) == "vxdiag";
            const std::string bin = TmuxTerminal::quote(vx ? VXDIAG_BINARY : ZORVANE_BINARY) + (vx ? " agent" : "");
            TmuxTerminal term(
                agent_chat_session::chat_command(box, server, (c.unset ? "env -u TERM " : "") + bin, c.env), 120, 40);
            if (!c.runs) {
                ASSERT_TRUE(agent_chat_session::exits_with(term, 1));
                const std::string screen = term.screen();
                EXPECT_NE(screen.find("TERM is unset, empty or dumb"), std::string::npos) << screen;
                EXPECT_NE(screen.find("use -n"), std::string::npos) << screen;
                if (vx) EXPECT_NE(screen.find("[ERROR]"), std::string::npos) << screen;
                EXPECT_EQ(term.pane("alternate_on"), "0");
                continue;
            }
            ASSERT_TRUE(agent_chat_session::shows(term, "Ready!"));
            const std::string on = c.modes ? "1" : "0";
            EXPECT_EQ(term.pane("alternate_on"), on);
            EXPECT_EQ(term.pane("mouse_any_flag"), on);
            EXPECT_EQ(term.pane("mouse_sgr_flag"), on);
            EXPECT_EQ(colour_sequences(term.visible(true)).empty(), !c.modes);
            term.answer("/quit");
            EXPECT_TRUE(agent_chat_session::exits_with(term, 0));
        }
    }
    EXPECT_TRUE(server.requests().empty()) << "nothing was asked of the model";
}

TEST(AgentScreen, AFlagTakesTwoCellsAndTheNextCharacterStays) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const std::string jp = "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5";
    ScriptedModelServer server(one_answer("Flag " + jp + "X then " + jp + jp + "Y done"));
    server.start();
    CliSandbox box;
    box.write_default_config();
    Chat chat(box, server);
    ASSERT_TRUE(chat.shows("Ready!"));
    chat.term.answer("flags");
    ASSERT_TRUE(chat.shows("done"));
    const std::string screen = chat.term.screen();
    EXPECT_NE(screen.find("Flag " + jp + "X then " + jp + jp + "Y done"), std::string::npos) << screen;
    chat.term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(chat.term, 0));
}

}  // namespace agent_screen_tmux_test
