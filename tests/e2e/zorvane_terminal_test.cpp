// The standalone entry on a real terminal (tmux): --stdin refuses a terminal
// as standard input, and without --stdin the terminal is left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "../unit/cli_process.hpp"
#include "tmux_terminal.hpp"

namespace zorvane_terminal_test {

using cli_test::CliSandbox;
using vxdiag::testing_util::TmuxTerminal;

// Runs zorvane with `args` in a fresh terminal; returns the screen once the
// exit status has been written, and the status.
std::pair<std::string, std::string> run_on_terminal(const CliSandbox& box, const std::string& args) {
    const std::string rc_file = box.home + "/rc.txt";
    std::string cmd = "cd " + TmuxTerminal::quote(box.work) + " && HOME=" + TmuxTerminal::quote(box.home) + " " +
                      TmuxTerminal::quote(ZORVANE_BINARY) + " " + args + "; echo \"EXIT=$?\"; sleep 600";
    TmuxTerminal term(cmd);
    EXPECT_TRUE(term.started());
    std::optional<int> code = term.exit_status();
    EXPECT_TRUE(code.has_value()) << term.screen();
    std::string screen = term.screen();
    std::string status = code ? std::to_string(*code) : "";
    return {screen, status};
}

TEST(ZorvaneTerminal, StdinFlagRefusesATerminal) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    CliSandbox box;
    auto [screen, status] = run_on_terminal(box, "--stdin -n hello");
    EXPECT_EQ(status, "1");
    EXPECT_NE(screen.find("Error: --stdin was passed but stdin is a terminal. Pipe input or use -n instead."),
              std::string::npos)
        << screen;

    // Without --stdin a terminal is no input: the usage rule of -q applies.
    auto [screen2, status2] = run_on_terminal(box, "-q");
    EXPECT_EQ(status2, "2");
    EXPECT_NE(screen2.find("--quiet requires --non-interactive (-n) or piped stdin"), std::string::npos) << screen2;
}

}  // namespace zorvane_terminal_test
