// Behaviour that needs a terminal on standard input, run inside tmux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli_process.hpp"

namespace cli_terminal_test {

using cli_test::CliSandbox;

namespace {

// Wraps s in single quotes for a POSIX shell, writing each embedded quote as '\'' (close, escaped
// quote, reopen), so paths with spaces or quotes stay one shell word.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

TEST(CliTerminal, UndeclaredOptionWarningUsesTheConsolePrefix) {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    CliSandbox box;
    // The socket name carries the process id so concurrent test runs get separate tmux servers,
    // and the kill-server below stops only this one.
    const std::string socket = "vxdiag_cli_" + std::to_string(getpid());
    const std::string out = box.home + "/out.txt";
    const std::string rc = box.home + "/rc.txt";
    std::string script = "cd " + quote(box.work) + " && HOME=" + quote(box.home) + " " + quote(VXDIAG_BINARY) +
                         " gather log --config db_host=127.0.0.1 --undeclared=1 > " + quote(out) +
                         " 2>&1; echo $? > " + quote(rc);
    std::string cmd = "tmux -L " + socket + " -f /dev/null new-session -d -x 120 -y 40 " + quote(script);
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Polls up to 200 times at 50 ms, about ten seconds, because the status file is written only
    // after the command in the detached pane ends.
    for (int i = 0; i < 200 && cli_test::read_file(rc).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    system(("tmux -L " + socket + " kill-server >/dev/null 2>&1").c_str());
    ASSERT_EQ(cli_test::read_file(rc), "0\n");
    std::string text = cli_test::read_file(out);
    // rfind at position 0 checks that the output begins with the yellow ANSI-coloured warning; the
    // colour comes because the pane's terminal is on standard input while output goes to a file.
    EXPECT_EQ(text.rfind("\033[33m[WARN]\033[39m no such option: --undeclared\n", 0), 0u) << text;
}

}  // namespace cli_terminal_test
