// The chat's keys with the built binary in tmux against the scripted model
// server on loopback: Ctrl+C twice to quit, Shift+Tab, Ctrl+D during a slow
// reply, Ctrl+C on an approval, the external editor, and a mouse drag that
// puts a transcript entry's text on the terminal's clipboard.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "scripted_model_server.hpp"
#include "agent_chat_session.hpp"
#include "tmux_terminal.hpp"

namespace agent_app_keys_tmux_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TmuxTerminal;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;


// `vxdiag agent` in tmux; the shell prints the exit status after it.
struct Session {
    // Builds the launch command before tmux starts it, and gives every test the same 120 by 40
    // pane so that screen positions stay comparable between runs.
    Session(const CliSandbox& box, const ScriptedModelServer& server, const std::vector<std::string>& extra_env = {})
        : term(command(box, server, extra_env), 120, 40) {}

    static std::string command(const CliSandbox& box, const ScriptedModelServer& server,
                               const std::vector<std::string>& extra_env) {
        return agent_chat_session::agent_command(box, server, "", extra_env, {"DISPLAY", "WAYLAND_DISPLAY"});
    }
    bool wait(const std::string& text) const { return agent_chat_session::shows(term, text); }
    // Polls the screen until the text is no longer on it, with the limit of 30 passed to wait. On
    // a timeout it records a non-fatal failure that includes the screen, and it returns false so
    // the caller can still ASSERT on the result.
    bool gone(const std::string& text) const {
        bool ok = term.wait([&] { return term.screen().find(text) == std::string::npos; }, 30);
        if (!ok) ADD_FAILURE() << "still on screen: " << text << "\n" << term.screen();
        return ok;
    }
    // The program itself (the child of the pane's shell), empty once it ended.
    std::string program_pid() const {
        // -P keeps the search to the children of the pane's shell and -x requires the exact name
        // vxdiag, so the text is empty both before the program starts and after it ends.
        return TmuxTerminal::run_text("pgrep -P " + term.pane("pane_pid") + " -x vxdiag");
    }

    TmuxTerminal term;
};

// One scripted reply, served once, whose text is a single chunk. first_delay_ms is set only when
// it is nonzero; for example, text_turn("too late", 30000) holds back the first chunk by 30000.
Json text_turn(const std::string& text, int first_delay_ms = 0) {
    Json turn{{"text", {text}}, {"times", 1}};
    if (first_delay_ms) turn["first_delay_ms"] = first_delay_ms;
    return turn;
}

// server is declared before box, so it is constructed first. The body then starts the server and
// writes the sandbox's default config before any Session is opened on them.
struct Started {
    ScriptedModelServer server;
    CliSandbox box;
    explicit Started(Json turns) : server(Json{{"turns", std::move(turns)}}) {
        server.start();
        box.write_default_config();
    }
};

TEST(AgentAppKeys, ShiftTabTogglesAndCtrlCTwiceQuits) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    Started st(Json::array());
    Session s(st.box, st.server);
    ASSERT_TRUE(s.term.started());
    ASSERT_TRUE(s.wait("manual | shift+tab to cycle"));
    // Two Shift+Tabs go manual to auto and back to manual. Checking that the auto label is gone
    // first proves the second press was redrawn, rather than an old manual line still being
    // matched.
    s.term.send_keys("BTab");
    ASSERT_TRUE(s.wait("auto | shift+tab to cycle"));
    s.term.send_keys("BTab");
    ASSERT_TRUE(s.gone("auto | shift+tab to cycle"));
    EXPECT_TRUE(s.wait("manual | shift+tab to cycle"));

    // The first Ctrl+C only arms the quit and shows a hint. The second one exits with status 0,
    // and alternate_on "0" shows that the alternate screen was left.
    s.term.send_keys("C-c");
    ASSERT_TRUE(s.wait("Press Ctrl+C again to quit"));
    s.term.send_keys("C-c");
    ASSERT_TRUE(agent_chat_session::exits_with(s.term, 0));
    EXPECT_EQ(s.term.pane("alternate_on"), "0");
}

TEST(AgentAppKeys, CtrlDDuringASlowReplyEndsTheSession) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    Started st(Json::array({text_turn("too late", 30000)}));
    Session s(st.box, st.server);
    ASSERT_TRUE(s.wait("Ready!"));
    s.term.answer("take your time");
    // Waiting for the server to hold one request makes Ctrl+D land while the turn is in flight.
    // The 30000 delay keeps the reply from arriving before the session ends.
    ASSERT_TRUE(s.term.wait([&] { return st.server.requests().size() == 1; }));
    ASSERT_FALSE(s.program_pid().empty());
    s.term.send_keys("C-d");
    ASSERT_TRUE(agent_chat_session::exits_with(s.term, 0));
    // An empty pid shows the program itself is gone, not just that the shell printed a status. The
    // missing "too late" shows the reply was never drawn.
    EXPECT_TRUE(s.program_pid().empty());
    EXPECT_EQ(s.term.pane("alternate_on"), "0");
    EXPECT_EQ(s.term.screen().find("too late"), std::string::npos);
}

TEST(AgentAppKeys, CtrlCRejectsAShownApprovalAndTheTurnGoesOn) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // The tool call's args are a JSON string produced by dump(), so the call's arguments arrive as
    // text.
    Json write{{"tool_calls",
                {{{"id", "call_w"}, {"name", "write_file"},
                  {"args", Json{{"file_path", "notes.txt"}, {"content", "hello"}}.dump()}}}},
               {"times", 1}};
    // This turn matches only when the last message has the tool role, which is the result the
    // rejection produces.
    Json after{{"match", {{"last_role", "tool"}}}, {"text", {"Understood, not writing it."}}, {"times", 1}};
    Started st(Json::array({write, after}));
    Session s(st.box, st.server);
    ASSERT_TRUE(s.wait("Ready!"));
    s.term.answer("write a note");
    // The reject option on screen means the approval is shown, so the Ctrl+C that follows goes to
    // that approval.
    ASSERT_TRUE(s.wait("3. Reject (n)"));
    s.term.send_keys("C-c");
    // Rejected: the turn itself ends the way a rejection ends it, not cancelled.
    ASSERT_TRUE(s.wait("Command rejected. Tell the agent what you'd like instead."));
    EXPECT_EQ(s.term.screen().find("Interrupted by user"), std::string::npos) << s.term.screen();
    EXPECT_FALSE(fs::exists(fs::path(st.box.work) / "notes.txt"));
    // Ctrl+C was used up by the approval, so it must not also arm the quit.
    EXPECT_EQ(s.term.screen().find("Press Ctrl+C again to quit"), std::string::npos);
    s.term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(s.term, 0));
}

TEST(AgentAppKeys, CtrlXEditsTheInputInTheExternalEditor) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    Started st(Json::array());
    const std::string editor = st.box.home + "/edit.sh";
    // The script overwrites the file it is given as $1 with "edited", and chmod 0700 makes it
    // executable so that EDITOR can run it.
    std::ofstream(editor) << "#!/bin/sh\nprintf 'edited\\n' > \"$1\"\n";
    ::chmod(editor.c_str(), 0700);
    {
        Session s(st.box, st.server, {"EDITOR=" + editor});
        ASSERT_TRUE(s.wait("Ready!"));
        s.term.send_literal("draft words");
        ASSERT_TRUE(s.wait("draft words"));
        s.term.send_keys("C-x");
        ASSERT_TRUE(s.wait("edited"));
        EXPECT_TRUE(s.gone("draft words"));
        // Clears the edited input so that /quit is sent on an empty line.
        s.term.send_keys("C-u");
        s.term.answer("/quit");
        EXPECT_TRUE(agent_chat_session::exits_with(s.term, 0));
    }
    {
        // An EDITOR value with an unclosed quote cannot be run. The failure message appears, and
        // the draft "kept" stays in the input.
        Session s(st.box, st.server, {"EDITOR='unclosed"});
        ASSERT_TRUE(s.wait("Ready!"));
        s.term.send_literal("kept");
        s.term.send_keys("C-x");
        ASSERT_TRUE(s.wait("External editor failed. Check $VISUAL/$EDITOR."));
        EXPECT_TRUE(s.wait("kept"));
        s.term.send_keys("C-c");
        s.term.send_keys("C-c");
        EXPECT_TRUE(agent_chat_session::exits_with(s.term, 0));
    }
}

TEST(AgentAppKeys, DraggingOverAnEntryCopiesItsText) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    Started st(Json::array({text_turn("Replication lag is fine.")}));
    Session s(st.box, st.server);
    // With set-clipboard on, tmux stores the clipboard sequence the program writes into its own
    // buffer, which show-buffer reads back.
    s.term.tmux("set -g set-clipboard on");
    ASSERT_TRUE(s.wait("Ready!"));
    s.term.answer("Replication lag today?");
    ASSERT_TRUE(s.wait("Replication lag is fine."));
    // Where the prompt's entry is drawn (tmux cells are 1-based in mouse reports).
    std::istringstream lines(s.term.visible());
    std::string line;
    // row counts visible lines from 1, as mouse reports do. col stays -1 if the prompt's text is
    // never found.
    int row = 0, col = -1;
    while (std::getline(lines, line)) {
        ++row;
        size_t at = line.find("Replication lag today?");
        if (at != std::string::npos) {
            // Cells, not bytes: the entry's border glyph takes one cell and three bytes.
            col = 1;
            for (size_t i = 0; i < at; ++i)
                if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
            break;
        }
    }
    ASSERT_GT(col, 0) << s.term.visible();
    // Builds an SGR mouse report, ESC [ < button ; x ; y and then M for a press or motion and m
    // for a release. Button 32 is motion with the left button held.
    auto sgr = [](int button, int x, int y, char end) {
        return "\x1b[<" + std::to_string(button) + ";" + std::to_string(x) + ";" + std::to_string(y) + end;
    };
    // The press, two drag steps and the release at col + 11 select from the entry's first cell
    // across the 11 letters of "Replication".
    s.term.send_raw(sgr(0, col, row, 'M'));
    s.term.send_raw(sgr(32, col + 5, row, 'M'));
    s.term.send_raw(sgr(32, col + 11, row, 'M'));
    s.term.send_raw(sgr(0, col + 11, row, 'm'));
    ASSERT_TRUE(s.wait("copied"));
    // The dragged text reached tmux's buffer through the terminal's
    // clipboard sequence.
    std::string buffer;
    // rfind with position 0 is a prefix test. The buffer is polled because the clipboard sequence
    // reaches tmux after "copied" is drawn.
    EXPECT_TRUE(s.term.wait(
        [&] {
            buffer = s.term.tmux("show-buffer");
            return buffer.rfind("Replication", 0) == 0;
        },
        30))
        << buffer;
    s.term.answer("/quit");
    EXPECT_TRUE(agent_chat_session::exits_with(s.term, 0));
}

}  // namespace agent_app_keys_tmux_test
