// The terminal layer on a pseudo-terminal: raw mode, the modes it turns on
// and off, suspend and resume, a title that cannot carry control
// characters, and a clear refusal (terminal untouched) for a non-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "common/termui/terminal.hpp"

namespace termui_pty_test {

using namespace vxdiag::termui;

class Pty {
public:
    Pty() {
        winsize ws{};
        ws.ws_col = 120;
        ws.ws_row = 40;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
        ::fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        ::close(slave);
    }
    // What the program wrote so far.
    std::string output() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    termios mode() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return t;
    }
    int master = -1, slave = -1;
};

bool same(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag;
}

TEST(TermuiPty, RawModeModesSuspendResumeAndRestore) {
    Pty pty;
    const termios before = pty.mode();
    pty.output();
    {
        Terminal t(pty.slave, pty.slave);
        termios raw = pty.mode();
        EXPECT_FALSE(raw.c_lflag & (ISIG | ICANON | ECHO | IEXTEN));
        EXPECT_FALSE(raw.c_iflag & (IXON | ICRNL));
        std::string on = pty.output();
        for (const char* mode : {"\x1b[?1049h", "\x1b[?1000h", "\x1b[?1002h", "\x1b[?1003h", "\x1b[?1006h", "\x1b[?2004h",
                                 "\x1b[?1004h", "\x1b[?25l"})
            EXPECT_NE(on.find(mode), std::string::npos) << mode;
        EXPECT_EQ(t.size(), (Size{120, 40}));
        EXPECT_THROW(Terminal(pty.slave, pty.slave), TerminalError);  // one at a time

        t.set_title("a\x1b]52;c;x\x07" "b\xc2\x9b" "c\xe4\xb8\xad");
        EXPECT_EQ(pty.output(), "\x1b]2;a]52;c;xbc\xe4\xb8\xad\x1b\\");

        t.suspend();
        EXPECT_TRUE(same(pty.mode(), before));
        std::string off = pty.output();
        for (const char* mode : {"\x1b[?1049l", "\x1b[?1000l", "\x1b[?1003l", "\x1b[?1006l", "\x1b[?2004l", "\x1b[?1004l", "\x1b[?25h"})
            EXPECT_NE(off.find(mode), std::string::npos) << mode;
        t.resume();
        EXPECT_FALSE(pty.mode().c_lflag & ICANON);
        EXPECT_NE(pty.output().find("\x1b[?1049h"), std::string::npos);
    }
    EXPECT_TRUE(same(pty.mode(), before));
    EXPECT_NE(pty.output().find("\x1b[?1049l"), std::string::npos);
    Terminal again(pty.slave, pty.slave);  // free again once restored
}

// What TERM promises decides the modes: none that moves the cursor refuses
// the full screen; only the xterm family gets the private modes. A terminal
// opened without them writes none, on the way in, out and for a title.
TEST(TermuiPty, TerminalTypesAndThePlainScreen) {
    const std::tuple<const char*, bool, bool> types[] = {
        {nullptr, false, false},          {"", false, false},           {"dumb", false, false},
        {"vt100", true, false},           {"vt220", true, false},       {"linux", true, false},
        {"ansi", true, false},            {"xterm", true, true},        {"xterm-256color", true, true},
        {"screen.xterm-256color", true, true}, {"tmux-256color", true, true}, {"rxvt-unicode", true, true},
        {"foo-direct", true, true},
    };
    for (const auto& [term, cursor, modes] : types) {
        const TerminalTraits t = terminal_traits(term);
        EXPECT_EQ(t.cursor, cursor) << (term ? term : "(unset)");
        EXPECT_EQ(t.modes, modes) << (term ? term : "(unset)");
    }

    Pty pty;
    std::string all;
    {
        Terminal t(pty.slave, pty.slave, Terminal::Options{false, false, false, false, false, false});
        EXPECT_FALSE(pty.mode().c_lflag & ICANON) << "raw input all the same";
        t.set_title("title");
        t.suspend();
        t.resume();
        all = pty.output();
    }
    all += pty.output();
    for (const char* mode : {"\x1b[?1049", "\x1b[?1000", "\x1b[?1002", "\x1b[?1003", "\x1b[?1006", "\x1b[?2004",
                             "\x1b[?1004", "\x1b[>", "\x1b[<u", "\x1b]2;", "\x1b[22;0t", "\x1b[23;0t"})
        EXPECT_EQ(all.find(mode), std::string::npos) << mode;
    EXPECT_NE(all.find("\x1b[?25l"), std::string::npos) << "the cursor is still hidden while drawing";
}

TEST(TermuiPty, AHangUpIsNoErrorOnTheWayOut) {
    Pty pty;
    Terminal t(pty.slave, pty.slave);
    ::close(pty.master);  // the terminal window is gone
    pty.master = -1;
    t.write(std::string(100000, 'x'));  // EIO: dropped, no signal, no exception
    EXPECT_TRUE(t.lost());
    t.set_title("gone");
    t.restore();
}

TEST(TermuiPty, NotATerminalIsAClearErrorAndNothingIsTouched) {
    Pty pty;
    const termios before = pty.mode();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    try {
        Terminal t(fds[0], pty.slave);
        ADD_FAILURE() << "a pipe was taken for a terminal";
    } catch (const TerminalError& e) {
        EXPECT_STREQ(e.what(), "standard input is not a terminal");
    }
    try {
        Terminal t(pty.slave, fds[1]);
        ADD_FAILURE() << "a pipe was taken for a terminal";
    } catch (const TerminalError& e) {
        EXPECT_STREQ(e.what(), "standard output is not a terminal");
    }
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(same(pty.mode(), before));
    EXPECT_EQ(pty.output(), "");
}

TEST(TermuiPty, OutputCaptureKeepsOtherWritersOffTheTerminal) {
    // Runs in a child: the capture changes the process's descriptors 1 and 2.
    Pty pty;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        std::string problems;
        auto expect = [&](bool ok, const std::string& what) {
            if (!ok) problems += what + "\n";
        };
        ::dup2(pty.slave, STDOUT_FILENO);
        ::dup2(pty.slave, STDERR_FILENO);
        {
            std::atomic<int> news{0};
            vxdiag::termui::OutputCapture capture([&] { ++news; });
            expect(::isatty(capture.terminal_fd()) == 1, "the frames' descriptor is the terminal");
            std::printf("from printf\n");
            std::fprintf(stderr, "from stderr\n");
            expect(std::system("echo from a child; echo child error >&2") == 0, "child ran");
            std::string got;
            for (int i = 0; i < 1000 && (got.find("child error") == std::string::npos || got.find("from printf") == std::string::npos); ++i) {
                got += capture.take();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (const char* line : {"from printf\n", "from stderr\n", "from a child\n", "child error\n"})
                expect(got.find(line) != std::string::npos, std::string("captured: ") + line + " in [" + got + "]");
            expect(news > 0, "the owner heard of it");
            capture.pause();
            std::fprintf(stderr, "while paused\n");
            capture.resume();
            std::fprintf(stderr, "not taken\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }  // stop: the streams back, what was not taken printed
        std::fprintf(stderr, "after\n");
        (void)!::write(report[1], problems.data(), problems.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string problems;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) problems.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(problems, "");
    std::string terminal = pty.output();
    for (const char* line : {"from printf", "from stderr", "from a child", "child error"})
        EXPECT_EQ(terminal.find(line), std::string::npos) << line << " reached the terminal: " << terminal;
    const size_t paused = terminal.find("while paused"), late = terminal.find("not taken"), after = terminal.find("after");
    EXPECT_NE(paused, std::string::npos) << terminal;
    EXPECT_NE(late, std::string::npos) << "printed once the capture ended: " << terminal;
    EXPECT_LT(late, after) << terminal;
}

}  // namespace termui_pty_test
