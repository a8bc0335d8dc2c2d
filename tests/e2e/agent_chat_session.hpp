#pragma once
// The shell line that runs the chat in a tmux pane for the end-to-end tests:
// the sandbox's HOME and working directory, the scripted model server, a
// true-colour terminal; afterwards the shell prints "EXIT=<status>" and keeps
// the pane, so a test reads both the last screen and the exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../unit/cli_process.hpp"
#include "scripted_model_server.hpp"
#include "tmux_terminal.hpp"
#include "handler/agent/tui/widgets/prompt_keys.hpp"
#include "hermetic_env.hpp"

namespace agent_chat_session {

// `program_and_args`: already shell words where they need to be (tests pass
// literal options). `unset`: variables taken out of the environment first.
inline std::string chat_command(const cli_test::CliSandbox& box,
                                const vxdiag::testing_util::ScriptedModelServer& server,
                                const std::string& program_and_args, const std::vector<std::string>& extra_env = {},
                                const std::vector<std::string>& unset = {}) {
    using vxdiag::testing_util::TmuxTerminal;
    const std::string build_dir = std::filesystem::path(VXDIAG_BINARY).parent_path().string();
    std::string cmd = "cd " + TmuxTerminal::quote(box.work) + " && env";
    for (const auto& name : unset) cmd += " -u " + TmuxTerminal::quote(name);
    std::vector<std::string> env = {"HOME=" + box.home,
                                    "PATH=" + build_dir + ":" + vxtest::system_path(),
                                    "OPENAI_BASE_URL=" + server.base_url(),
                                    "OPENAI_API_KEY=sk-test",
                                    "COLORTERM=truecolor",
                                    "TERM=xterm-256color"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    for (const auto& e : env) cmd += " " + TmuxTerminal::quote(e);
    return cmd + " " + program_and_args + "; echo EXIT=$?; sleep 600";
}

// The `vxdiag agent` form of it.
inline std::string agent_command(const cli_test::CliSandbox& box,
                                 const vxdiag::testing_util::ScriptedModelServer& server, const std::string& args,
                                 const std::vector<std::string>& extra_env = {},
                                 const std::vector<std::string>& unset = {}) {
    using vxdiag::testing_util::TmuxTerminal;
    return chat_command(box, server, TmuxTerminal::quote(VXDIAG_BINARY) + " agent " + args, extra_env, unset);
}

// Whether the chat's input box (its first row, the bordered one that starts
// with the prompt glyph) holds `text`; a queued prompt in the transcript
// shows the same words on a row of its own.
inline bool input_holds(const vxdiag::testing_util::TmuxTerminal& term, const std::string& text) {
    const std::string shown = term.visible();
    size_t start = 0;
    while (start < shown.size()) {
        size_t end = shown.find('\n', start);
        if (end == std::string::npos) end = shown.size();
        const std::string row = shown.substr(start, end - start);
        const size_t prompt = row.find("\u2502>");
        if (prompt != std::string::npos && row.find(text, prompt) != std::string::npos) return true;
        start = end + 1;
    }
    return false;
}

// A menu that has just come takes no key until it can have been read (the
// reaction time of its key gate, counted from its drawing, which is before
// the test saw it): the test pauses that long before answering, as a user
// reads. A pause of the user's, not a wait for work.
inline void read_the_menu() {
    std::this_thread::sleep_for(std::chrono::duration<double>(vxdiag::agent::MENU_REACTION_SECONDS + 0.1));
}

// Waits for `text` on the screen; a miss is a test failure showing the screen.
// The exit status is a number, not a text: `exits_with` reads it.
inline bool shows(const vxdiag::testing_util::TmuxTerminal& term, const std::string& text, size_t times = 1) {
    if (text.rfind("EXIT=", 0) == 0) {
        ADD_FAILURE() << "\"" << text << "\" as a text also matches longer statuses: use exits_with";
        return false;
    }
    bool ok = term.wait_for(text, times);
    if (!ok) ADD_FAILURE() << "not on screen: " << text << "\n" << term.screen();
    return ok;
}

// Waits for the shell's "EXIT=<n>" line and compares the number; a missing or
// other status is a test failure showing the screen.
inline bool exits_with(const vxdiag::testing_util::TmuxTerminal& term, int expected) {
    std::optional<int> status = term.exit_status();
    if (!status) {
        ADD_FAILURE() << "no exit status on screen (expected " << expected << ")\n" << term.screen();
        return false;
    }
    if (*status != expected) {
        ADD_FAILURE() << "exit status " << *status << ", expected " << expected << "\n" << term.screen();
        return false;
    }
    return true;
}

}  // namespace agent_chat_session
