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
#include <poll.h>
#include <sys/ioctl.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/termui/input.hpp"
#include "common/termui/terminal.hpp"
#include "common/termui/tty_mode.hpp"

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

// The events `bytes` decode to, as readable text ("key a 'a'", "key enter").
std::vector<std::string> keys_of(const std::string& bytes) {
    InputDecoder decoder;
    std::vector<Event> events;
    decoder.feed(bytes, events);
    decoder.flush(events);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
}

std::vector<std::string> typed_keys(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.push_back(c == '\r' ? "key enter" : "key " + char_key_name(std::string(1, c)) + " '" + c + "'");
    return out;
}

// Waits until the terminal has taken in what was written to the master
// (the line discipline echoes it once it has), so nothing is still in flight.
bool echoed(Pty& pty, const std::string& echo) {
    std::string seen;
    for (int i = 0; i < 1000; ++i) {
        seen += pty.output();
        if (seen.find(echo) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no echo of the typed keys: [" << seen << "]";
    return false;
}

// Keys typed while the program still started (the terminal in line mode) are
// kept when it goes raw and are read first as keys, a line end as Enter; what
// arrives afterwards is raw input as ever (a line feed there is Ctrl+J).
TEST(TermuiPty, KeysTypedBeforeRawModeAreKeptALineEndAsEnter) {
    struct Case {
        std::string typed, echo;
        std::vector<std::string> keys;
        bool icrnl = true;
    };
    const std::string q30(30, 'q'), q300(300, 'q'), q3000(3000, 'q');
    const std::vector<Case> cases = {
        {"why slow?\n", "why slow?\r\n", typed_keys("why slow?\r")},
        {"one\ntwo\n", "one\r\ntwo\r\n", typed_keys("one\rtwo\r")},
        // A terminal that sends CR LF for Enter, ICRNL off: one Enter.
        {"x\r\ny", "y", typed_keys("x\ry"), false},
        // The line discipline's own editing is done already.
        {"abX\x7f\n", "\b \b\r\n", typed_keys("ab\r")},
        {"\xc3\x9c\xc3\x9f", "\xc3\x9f", {"key \xc3\x9c '\xc3\x9c'", "key \xc3\x9f '\xc3\x9f'"}},
        {"\x1b[A", "^[[A", {"key up"}},
        {q30 + "\n", q30 + "\r\n", typed_keys(q30 + "\r")},
        {q300 + "\n", q300 + "\r\n", typed_keys(q300 + "\r")},
        {q3000 + "\n", q3000 + "\r\n", typed_keys(q3000 + "\r")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.substr(0, 40));
        Pty pty;
        termios cooked = pty.mode();
        cooked.c_lflag |= ICANON | ECHO | ECHOE | ECHOCTL | IEXTEN;
        if (c.icrnl) cooked.c_iflag |= ICRNL;
        else cooked.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
        ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &cooked), 0);
        pty.output();
        ASSERT_EQ(::write(pty.master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
        ASSERT_TRUE(echoed(pty, c.echo));
        Terminal t(pty.slave, pty.slave);
        EXPECT_EQ(keys_of(t.take_typed_ahead()), c.keys);
        EXPECT_EQ(t.take_typed_ahead(), "") << "taken once";
        // Raw from here: a line feed is Ctrl+J, and nothing was read ahead.
        ASSERT_EQ(::write(pty.master, "\n", 1), 1);
        pollfd p{pty.slave, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        char buf[16];
        EXPECT_EQ(keys_of(std::string(buf, static_cast<size_t>(::read(pty.slave, buf, sizeof buf)))),
                  std::vector<std::string>{"key ctrl+j"});
        EXPECT_EQ(t.take_typed_ahead(), "");
    }
}

// Keys typed while a program we handed the terminal to was ending (in line
// mode again) are kept for us too when the terminal comes back.
TEST(TermuiPty, KeysTypedWhileSuspendedAreKeptForTheResume) {
    Pty pty;
    Terminal t(pty.slave, pty.slave);
    t.suspend();
    pty.output();
    ASSERT_EQ(::write(pty.master, "ok\n", 3), 3);
    ASSERT_TRUE(echoed(pty, "ok\r\n"));
    t.resume();
    EXPECT_EQ(keys_of(t.take_typed_ahead()), typed_keys("ok\r"));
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
