#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "common/errors.hpp"
#include "common/io/buffer_io.hpp"
#include "common/io/format_text.hpp"
#include "common/io/io.hpp"
#include "common/io/io_progress_bar.hpp"
#include "common/io/prompt.hpp"
#include "common/io/sys_stdin.hpp"

namespace io_console_test {

using namespace vxdiag;

namespace {

// A console writing into two temporary files, with a trace log in a fresh directory.
struct Console {
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    std::string dir;
    IOPtr io;

    explicit Console(bool with_log = true, bool separate_err = false) {
        char tmpl[] = "/tmp/vxdiag_io_XXXXXX";
        dir = mkdtemp(tmpl);
        io = IO::create_root(DEBUG, false, 0, out, separate_err ? err : out);
        if (with_log) io->init_trace_logger(dir + "/vxdiag.log", "vxdiag", "tid-1");
        // No controlling terminal, whether or not the runner has one: a
        // question never reaches the terminal of whoever runs the tests.
        ControllingTerminal::set_device_for_tests(dir + "/no-terminal");
    }
    ~Console() {
        ControllingTerminal::set_device_for_tests("");
        io.reset();
        fclose(out);
        fclose(err);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    static std::string read(FILE* f) {
        fflush(f);
        std::string s;
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        return s;
    }
    std::string output() { return read(out); }
    std::string errors() { return read(err); }
    // Trace-log lines with the time stamp cut off.
    std::vector<std::string> log_lines() {
        std::ifstream in(dir + "/vxdiag.log");
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) lines.push_back(line.substr(line.find("] ") + 2));
        return lines;
    }
};

}  // namespace

TEST(IOConsole, PrefixesStreamsAndTraceRecords) {
    Console c(true, true);
    c.io->print("plain");
    c.io->warn("careful");
    c.io->suggest("try this");
    c.io->error("broken\nsecond line");
    // Off a terminal the prefixes are plain; errors go to the error stream.
    EXPECT_EQ(c.output(), "plain\n[WARN] careful\n[SUGGEST] try this\n");
    EXPECT_EQ(c.errors(), "[ERROR] broken\nsecond line\n");
    EXPECT_EQ(c.log_lines(), (std::vector<std::string>{
                                 "[tid-1] [INFO] plain", "[tid-1] [WARNING] careful", "[tid-1] [INFO] try this",
                                 "[tid-1] [ERROR] broken", "[tid-1] [ERROR] second line"}));
}

// The errors a console tree prints while notes are taken, silent or not: as
// printed (filtered), nested consoles' too, bounded, and none after the notes
// are gone.
TEST(IOConsole, ErrorNotesCollectWhatWasPrintedAsErrors) {
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent);
        Console c;
        c.io->set_silent(silent);
        c.io->error("before");
        std::string text;
        {
            ErrorNotes notes(c.io);
            c.io->warn("a warning");
            c.io->error("bad \x1b[2Jvalue");
            c.io->sub_io()->error("nested");
            text = notes.text();
            for (int i = 0; i < 1000; ++i) c.io->error(std::string(100, 'x'));
            EXPECT_LE(notes.text().size(), ErrorNotes::MAX_BYTES + 4);
        }
        EXPECT_EQ(text, "bad \\x1b[2Jvalue; nested");
        ErrorNotes later(c.io);
        EXPECT_EQ(later.text(), "");
    }
}

TEST(IOConsole, EscapeSequencesOfMessagesShowAndOnlyOurColoursPass) {
    // A database value or a log line with a colour and a conceal sequence:
    // shown as visible escapes on every message kind and in the trace log.
    const std::string value = "v=\x1b[31mred\x1b[8mhidden";
    const std::string shown = "v=\\x1b[31mred\\x1b[8mhidden";
    Console c(true, true);
    {
        struct Verbose {
            int saved = IO::verbose_level();
            Verbose() { IO::set_verbose_level(IO::VERBOSE_ALL); }
            ~Verbose() { IO::set_verbose_level(saved); }
        } verbose;
        c.io->print(value);
        c.io->warn(value);
        c.io->suggest(value);
        c.io->verbose(value);
        c.io->error(value);
        c.io->print("in '" + FormtatText::warning(value) + "'");
    }
    EXPECT_EQ(c.output(), shown + "\n[WARN] " + shown + "\n[SUGGEST] " + shown + "\n- " + shown + "\nin '" + shown + "'\n");
    EXPECT_EQ(c.errors(), "[ERROR] " + shown + "\n");
    for (const auto& line : c.log_lines()) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_NE(line.find(shown), std::string::npos) << line;
    }
}

TEST(IOConsole, CriticalIsAlwaysColouredLoggedWithCodesAndEndsTheRoot) {
    Console c;
    auto sub = c.io->sub_io();
    sub->critical("nested");  // a nested console only prints
    try {
        c.io->critical("x", 2);
        FAIL() << "no exit request";
    } catch (const ExitRequest& e) {
        EXPECT_EQ(e.status(), 2);
    }
    EXPECT_THROW(c.io->critical("y"), ExitRequest);
    try {
        c.io->critical("z");
    } catch (const ExitRequest& e) {
        EXPECT_EQ(e.status(), 255);
    }
    EXPECT_EQ(c.output(), "\033[31m[ERROR]\033[39m nested\n\033[31m[ERROR]\033[39m x\n"
                          "\033[31m[ERROR]\033[39m y\n\033[31m[ERROR]\033[39m z\n");
    EXPECT_EQ(c.log_lines()[1], "[tid-1] [CRITICAL] \033[31m[ERROR]\033[39m x");
}

TEST(IOConsole, VerboseDashesPerLevelAndAlwaysLogged) {
    Console c;
    auto sub = c.io->sub_io();
    c.io->verbose("quiet root");
    sub->verbose("quiet sub");
    IO::set_verbose_level(IO::VERBOSE_ALL);
    c.io->verbose("root %s");
    sub->verbose("sub");
    IO::set_verbose_level(0);
    EXPECT_EQ(c.output(), "- root %s\n-- sub\n");
    EXPECT_EQ(c.log_lines(), (std::vector<std::string>{"[tid-1] [DEBUG] - quiet root", "[tid-1] [DEBUG] -- quiet sub",
                                                       "[tid-1] [DEBUG] - root %s", "[tid-1] [DEBUG] -- sub"}));
}

TEST(IOConsole, SilentRootLogsAndNestedConsolesStaySilent) {
    Console c;
    c.io->set_silent(true);
    c.io->print("p");
    c.io->warn("w");
    c.io->error("e");
    c.io->sub_io()->print("from nested");
    c.io->print("hidden", {.disable_log = true});
    EXPECT_EQ(c.output(), "");
    EXPECT_EQ(c.log_lines().size(), 4u);
    // Silent spinner: answers true, prints and holds nothing.
    EXPECT_TRUE(c.io->start_loading("gather start"));
    EXPECT_FALSE(c.io->syncing());
    EXPECT_TRUE(c.io->stop_loading("succeed"));
    EXPECT_EQ(c.output(), "");
    // A silent progress bar draws nothing either.
    EXPECT_TRUE(c.io->start_progressbar("Check tasks", 2));
    c.io->update_progressbar(1);
    c.io->finish_progressbar();
    c.io->interrupt_progressbar();
    EXPECT_EQ(c.output(), "");
}

TEST(IOConsole, NothingLoggedBeforeTheTraceLogIsSet) {
    Console c(false);
    c.io->print("early");
    c.io->init_trace_logger(c.dir + "/vxdiag.log", "", "");
    c.io->print("late");
    EXPECT_FALSE(c.io->init_trace_logger(c.dir + "/other.log", "", "x"));  // already has a writer
    EXPECT_EQ(c.io->log_name(), "default");
    // No trace ID: the field is left out.
    EXPECT_EQ(c.log_lines(), std::vector<std::string>{"[INFO] late"});
    EXPECT_FALSE(c.io->sub_io()->init_trace_logger(c.dir + "/x.log", "", ""));
    EXPECT_EQ(c.io->sub_io()->log_path(), c.dir + "/vxdiag.log");
}

TEST(IOConsole, ErrorStreamNames) {
    struct Case {
        const char* name;
        FILE* expected;
    } cases[] = {{"  SYS.STDERR ", stderr}, {"sys.stderr", stderr}, {"stderr", stdout}, {"sys.stdout", stdout},
                 {"", stdout}};
    for (const auto& cs : cases) {
        Console c(false);
        // Redirect the chosen standard stream into a pipe to see where errors land.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        int which = cs.expected == stderr ? STDERR_FILENO : STDOUT_FILENO;
        fflush(cs.expected);
        int saved = dup(which);
        dup2(fds[1], which);
        c.io->set_err_stream(cs.name);
        c.io->error("e");
        fflush(cs.expected);
        dup2(saved, which);
        close(saved);
        close(fds[1]);
        char buf[64] = {};
        ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "[ERROR] e\n") << cs.name;
    }
}

TEST(IOConsole, FakeConsoleAndSafeStdio) {
    IOPtr fake = IO::fake();
    EXPECT_TRUE(fake->is_fake());
    EXPECT_EQ(fake->sub_io(), fake);
    EXPECT_FALSE(fake->silent());
    fake->print("x");
    fake->error("x");
    fake->verbose("x");
    fake->critical("x");  // no exit request
    EXPECT_FALSE(fake->confirm("q"));
    EXPECT_EQ(fake->read("p", true), "");
    EXPECT_FALSE(fake->start_progressbar("l", 3));
    EXPECT_EQ(fake->trace_id(), "");

    struct Holder : SafeStdio {
        using SafeStdio::SafeStdio;
        void work() {
            stdio->verbose("v");
            stdio->warn("w");
            stdio->start_loading("s");
            stdio->stop_loading();
        }
        IOPtr console() const { return stdio; }
    };
    Holder h;
    h.work();
    EXPECT_TRUE(h.console()->is_fake());
    Console c;
    Holder real(c.io);
    EXPECT_EQ(real.console(), c.io);
    real.set_stdio(nullptr);
    EXPECT_TRUE(real.console()->is_fake());
}

TEST(IOConsole, ExceptionRendersKindMessageAndCauses) {
    Console c(true, true);
    try {
        try {
            throw std::runtime_error("Connection refused");
        } catch (...) {
            std::throw_with_nested(VXDIAGSSHConnException(std::string("ssh to 10.0.0.1 failed")));
        }
    } catch (...) {
        c.io->exception("gather failed");
    }
    // Without -v the failure is only logged.
    EXPECT_EQ(c.errors(), "[ERROR] gather failed\n");
    auto lines = c.log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "[tid-1] [ERROR] VXDIAGSSHConnException: ssh to 10.0.0.1 failed ");
    EXPECT_EQ(lines[2], "[tid-1] [ERROR] Caused by: std::runtime_error: Connection refused");

    IO::set_verbose_level(IO::VERBOSE_ALL);
    try {
        throw VXDIAGInvalidArgs(std::string("bad --since"));
    } catch (...) {
        c.io->exception();
    }
    IO::set_verbose_level(0);
    EXPECT_EQ(c.errors(), "[ERROR] gather failed\nVXDIAGInvalidArgs: bad --since \n");
    c.io->exception();  // outside a handler: nothing
    EXPECT_EQ(c.log_lines().size(), 4u);
}

TEST(IOConsole, PrintListAndExitBuffer) {
    Console c;
    c.io->print_list({}, {"a"}, "nodes");
    c.io->print_list({}, {"a"}, "nodes", "none found");
    c.io->print_list({{"1", "x"}}, {"id", "name"});
    c.io->print("bye", {.on_exit = true});
    c.io->print("bye", {.on_exit = true});
    EXPECT_EQ(c.output(), "nodes is empty.\nnone found\n+----+------+\n| id | name |\n+----+------+\n"
                          "| 1  | x    |\n+----+------+\n");
    c.io->close();
    EXPECT_EQ(c.output().substr(c.output().size() - 4), "bye\n");
    EXPECT_EQ(c.output().find("bye"), c.output().rfind("bye"));
}

TEST(IOConsole, SpinnerOffTerminalHoldsOutputUntilStopped) {
    Console c;
    auto worker_io = c.io->sub_io();
    EXPECT_TRUE(c.io->start_loading("gather start"));
    EXPECT_TRUE(c.io->syncing());
    EXPECT_TRUE(worker_io->syncing());
    std::thread([&] {
        worker_io->warn("slow node");
        worker_io->error("node down");
    }).join();
    EXPECT_EQ(c.output(), "gather start");
    EXPECT_FALSE(c.io->start_progressbar("bar", 3));  // one at a time
    EXPECT_TRUE(c.io->stop_loading("succeed"));
    EXPECT_FALSE(c.io->syncing());
    // One prefix on the console and one trace-log record per message.
    EXPECT_EQ(c.output(), "gather start ok\n[WARN] slow node\n\n[ERROR] node down\n\n");
    auto lines = c.log_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"[tid-1] [INFO] gather start", "[tid-1] [WARNING] slow node",
                                               "[tid-1] [ERROR] node down"}));
    EXPECT_FALSE(c.io->stop_loading("succeed"));  // nothing running
}

TEST(IOConsole, SpinnerStopKinds) {
    struct Case {
        const char* kind;
        const char* ending;
    } cases[] = {{"succeed", " ok\n"},  {"fail", " x\n"}, {"warn", " !!\n"},
                 {"info", " !\n"},      {"stop", "\n"},   {"gather info failed", "\n"}};
    for (const auto& cs : cases) {
        Console c(false);
        c.io->start_loading("step");
        c.io->stop_loading(cs.kind);
        EXPECT_EQ(c.output(), std::string("step") + cs.ending) << cs.kind;
    }
}

TEST(IOConsole, CloseStopsARunningSpinnerAsFailed) {
    Console c(false);
    c.io->start_loading("analyse");
    c.io->print("held");
    c.io->close();
    EXPECT_EQ(c.output(), "analyse x\nheld\n\n");
}

TEST(IOConsole, ProgressBarOffTerminal) {
    Console c;
    EXPECT_TRUE(c.io->start_progressbar("Check tasks", 5, "simple_progress"));
    EXPECT_FALSE(c.io->start_loading("spin"));
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(c.io->update_progressbar(i));
    EXPECT_THROW(c.io->update_progressbar(6), std::out_of_range);
    c.io->print("held");
    EXPECT_TRUE(c.io->finish_progressbar());
    EXPECT_FALSE(c.io->update_progressbar(1));
    // The label once, on its line: no carriage returns in a file, no second bar.
    EXPECT_EQ(c.output(), "Check tasks\nheld\n\n");
    EXPECT_TRUE(c.io->start_progressbar("again", 2));
    EXPECT_TRUE(c.io->interrupt_progressbar());
    EXPECT_EQ(c.output().substr(c.output().size() - 7), "\nagain\n");
}

TEST(IOProgressBar, TerminalLinePerWidget) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    FILE* tty = fdopen(slave, "w");
    struct Case {
        const char* widget;
        const char* head;
        const char* tail;
    } cases[] = {
        {"simple_progress", "Check tasks: (2/5) [", "]"},
        {"download", "Check tasks:  40% [", "B/s"},
        {"timer", "Check tasks:  40% [", "ETA:  "},
        {"plain", "Check tasks:  40% [", "]"},
    };
    for (const auto& c : cases) {
        IOProgressBar bar(tty, 5, "Check tasks", c.widget, 60);
        ASSERT_TRUE(bar.is_terminal());
        bar.start();
        bar.update(2);
        std::string line = bar.line();
        EXPECT_EQ(line.rfind(c.head, 0), 0u) << line;
        EXPECT_NE(line.find(c.tail), std::string::npos) << line;
        EXPECT_LE(line.size(), 60u) << line;
        size_t open = line.find('['), close = line.find(']');
        std::string fill = line.substr(open + 1, close - open - 1);
        // 2 of 5: two fifths of the bar are filled.
        EXPECT_EQ(std::count(fill.begin(), fill.end(), '#'), static_cast<long>(fill.size() * 2 / 5)) << line;
        EXPECT_THROW(bar.update(-1), std::out_of_range);
        bar.finish();
        EXPECT_EQ(bar.value(), 5);
    }
    fclose(tty);
    close(master);
}

TEST(IOConsole, ConfirmAndReadWithoutATerminal) {
    Console c;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SysStdin::reset_for_fd(fds[0]);
    // confirm never reads when input is not a terminal.
    ASSERT_EQ(write(fds[1], "y\nsecond\n", 9), 9);
    EXPECT_FALSE(c.io->confirm("Continue?"));
    EXPECT_EQ(c.io->read("name: ", true), "y");
    EXPECT_EQ(c.io->read_password("password: "), "second");
    EXPECT_EQ(c.output(), "Continue? [y/n]: name: password: \n");
    // Non-blocking with nothing waiting: empty, twice, and input stays blocking.
    EXPECT_EQ(SysStdin::readline(false), "");
    EXPECT_EQ(SysStdin::readline(false), "");
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(write(fds[1], "partial", 7), 7);
    EXPECT_EQ(SysStdin::readline(false), "");
    ASSERT_EQ(write(fds[1], " line\nnext\n", 11), 11);
    EXPECT_EQ(SysStdin::readline(false), "partial line\n");
    close(fds[1]);
    EXPECT_EQ(SysStdin::readlines(true), std::vector<std::string>{"next\n"});
    close(fds[0]);
    SysStdin::reset_for_fd(STDIN_FILENO);
    for (const auto& l : c.log_lines()) EXPECT_EQ(l.find("second"), std::string::npos) << l;
}

// A question asked while a spinner runs (input and output not terminals):
// the spinner's line ends before the question, messages printed meanwhile
// wait for the answer (and for the spinner), and the spinner's text comes
// back for its mark. A spinner started and stopped during a question writes
// nothing over it; its line follows the answer.
TEST(IOConsole, QuestionsPauseTheSpinnerAndHoldWhatIsPrinted) {
    Console c;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SysStdin::reset_for_fd(fds[0]);
    auto worker = c.io->sub_io();
    EXPECT_FALSE(worker->can_ask());  // no controlling terminal: nobody to ask
    // Waits for the question to show, prints, then answers.
    auto answer_after = [&](const std::string& shown, const std::function<void()>& meanwhile, const char* line) {
        for (int i = 0; i < 2000 && c.output().find(shown) == std::string::npos; ++i) usleep(5000);
        ASSERT_NE(c.output().find(shown), std::string::npos) << c.output();
        meanwhile();
        ASSERT_EQ(write(fds[1], line, strlen(line)), static_cast<ssize_t>(strlen(line)));
    };

    ASSERT_TRUE(c.io->start_loading("gather start"));
    std::optional<std::string> got;
    std::thread asker([&] { got = worker->ask("Input a@b password: ", true); });
    answer_after("Input a@b password: ", [&] { worker->warn("said meanwhile"); }, "pw-1\n");
    asker.join();
    EXPECT_EQ(got, std::optional<std::string>("pw-1"));
    EXPECT_EQ(c.output(), "gather start\nInput a@b password: \ngather start");
    ASSERT_TRUE(c.io->stop_loading("succeed"));
    EXPECT_EQ(c.output(), "gather start\nInput a@b password: \ngather start ok\n[WARN] said meanwhile\n\n");

    // No spinner: what is printed during the question follows the answer.
    std::string before = c.output();
    std::thread plain([&] { got = worker->ask("name: "); });
    answer_after("name: ", [&] { worker->print("in between"); }, "bob\n");
    plain.join();
    EXPECT_EQ(got, std::optional<std::string>("bob"));
    EXPECT_EQ(c.output().substr(before.size()), "name: in between\n\n");

    // A spinner that lives only during the question.
    before = c.output();
    std::thread inner([&] { got = worker->ask("again: "); });
    answer_after(
        "again: ",
        [&] {
            ASSERT_TRUE(c.io->start_loading("short step"));
            worker->print("held for both");
            ASSERT_TRUE(c.io->stop_loading("succeed"));
            EXPECT_EQ(c.output().substr(before.size()), "again: ");  // nothing over the question
        },
        "yes\n");
    inner.join();
    EXPECT_EQ(c.output().substr(before.size()), "again: short step ok\nheld for both\n\n");

    // The questions are logged, never the answers.
    std::string log;
    for (const auto& l : c.log_lines()) log += l + "\n";
    EXPECT_NE(log.find("[INFO] Input a@b password: "), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-1"), std::string::npos) << log;
    close(fds[1]);
    EXPECT_EQ(worker->ask("at the end: "), std::nullopt);  // end of input: no answer
    close(fds[0]);
    SysStdin::reset_for_fd(STDIN_FILENO);
    EXPECT_EQ(IO::fake()->ask("q"), std::nullopt);
}

// Everything a pseudo-terminal's program writes from now on, up to and
// including `needle` ("" when it does not come while the program writes).
std::string read_until(int master, const std::string& needle) {
    std::string seen;
    while (seen.find(needle) == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return {};
        char buf[256];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return {};
        seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
}

// Who can answer: only a console that is neither silent nor fake, in a
// process whose controlling terminal opens (a pseudo-terminal stands in for
// it; a path that is no terminal, or none, means there is none).
TEST(IOConsole, CanAskOnlyWithAControllingTerminal) {
    Console c;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string pty = ttyname(slave);
    struct Row {
        std::string device;
        bool silent;
        bool can_ask;
    } rows[] = {
        {pty, false, true},
        {pty, true, false},
        {c.dir + "/no-terminal", false, false},
        {"/dev/null", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.device + (row.silent ? " (silent)" : ""));
        ControllingTerminal::set_device_for_tests(row.device);
        auto worker = c.io->sub_io();
        worker->set_silent(row.silent);
        EXPECT_EQ(worker->can_ask(), row.can_ask);
        EXPECT_FALSE(IO::fake()->can_ask());
    }
    close(slave);
    close(master);
}

// A password asked while standard input is a pipe and the output a file,
// with the spinner running: the question and one star per character are
// on the controlling terminal, the answer is read there without echo and
// the terminal's mode comes back; the file holds the spinner's line alone
// and the trace log the question, never the answer.
TEST(IOConsole, ASecretIsAskedAndReadOnTheControllingTerminal) {
    Console c;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ControllingTerminal::set_device_for_tests(ttyname(slave));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SysStdin::reset_for_fd(fds[0]);
    ASSERT_EQ(write(fds[1], "piped\n", 6), 6);  // not the answer

    ASSERT_TRUE(c.io->start_loading("gather start"));
    std::optional<std::string> got;
    std::thread asker([&] { got = c.io->sub_io()->ask("Input a@b password: ", true); });
    std::string screen = read_until(master, "Input a@b password: ");
    EXPECT_NE(screen, "") << "no question on the terminal";
    // Typed even then, so the question ends and the asker can be joined.
    EXPECT_EQ(write(master, "pw-1\r", 5), 5);
    if (!screen.empty()) screen += read_until(master, "\n");
    asker.join();
    EXPECT_EQ(got, std::optional<std::string>("pw-1"));
    EXPECT_EQ(screen, "Input a@b password: ****\r\n");
    termios mode{};
    ASSERT_EQ(tcgetattr(slave, &mode), 0);
    EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG), static_cast<tcflag_t>(ECHO | ICANON | ISIG));
    ASSERT_TRUE(c.io->stop_loading("succeed"));
    EXPECT_EQ(c.output(), "gather start ok\n");
    EXPECT_EQ(SysStdin::readline(false), "piped\n");  // standard input was left alone

    std::string log;
    for (const auto& l : c.log_lines()) log += l + "\n";
    EXPECT_NE(log.find("[INFO] Input a@b password: "), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-1"), std::string::npos) << log;
    close(fds[1]);
    close(fds[0]);
    SysStdin::reset_for_fd(STDIN_FILENO);
    close(slave);
    close(master);
}

// The questions a script may answer (the configuration wizard's), the
// controlling terminal a pseudo-terminal: fed through a pipe, a secret too
// is read from it and its question goes to the output, uncoloured, leaving
// the terminal alone; typed at the terminal, the question shows there in our
// colour, a secret without echo. An escape sequence in the question shows
// as text everywhere; the answers are never logged.
TEST(IOConsole, ScriptedQuestionsAreAskedWhereTheAnswerComesFrom) {
    Console c;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ControllingTerminal::set_device_for_tests(ttyname(slave));
    const StyledText question = FormtatText::success("Enter \x1b[2Jthe password: ");
    const std::string shown = "Enter \\x1b[2Jthe password: ";

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SysStdin::reset_for_fd(fds[0]);
    ASSERT_EQ(write(fds[1], "piped-pw\n", 9), 9);
    std::optional<std::string> piped;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        piped = c.io->ask_scripted(question, true);
        done = true;
    });
    for (int i = 0; i < 2000 && !done; ++i) usleep(5000);
    if (!done) {
        ADD_FAILURE() << "the secret was not read from the pipe";
        EXPECT_EQ(write(master, "x\r", 2), 2);  // ends a question asked on the terminal instead
    }
    reader.join();
    EXPECT_EQ(piped, std::optional<std::string>("piped-pw"));
    EXPECT_EQ(c.output(), shown + "\n");
    // Nothing reached the terminal: what it shows first is a mark written after the question.
    ASSERT_EQ(write(slave, "MARK", 4), 4);
    EXPECT_EQ(read_until(master, "MARK"), "MARK");
    close(fds[1]);
    close(fds[0]);

    SysStdin::reset_for_fd(slave);
    struct Row {
        bool secret;
        const char* typed;
        std::string echoed;
    } rows[] = {{true, "pw-2\r", "****\r\n"}, {false, "bob\r", "bob\r\n"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        std::optional<std::string> got;
        std::thread asker([&] { got = c.io->sub_io()->ask_scripted(question, row.secret); });
        std::string screen = read_until(master, shown + "\033[39m");
        EXPECT_NE(screen, "") << "no question on the terminal";
        // Typed even then, so the question ends and the asker can be joined.
        const std::string typed = row.typed;
        EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        if (!screen.empty()) screen += read_until(master, "\n");
        asker.join();
        EXPECT_EQ(got, std::optional<std::string>(typed.substr(0, typed.size() - 1)));
        EXPECT_EQ(screen, "\033[32m" + shown + "\033[39m" + row.echoed);
        termios mode{};
        ASSERT_EQ(tcgetattr(slave, &mode), 0);
        EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG), static_cast<tcflag_t>(ECHO | ICANON | ISIG));
    }
    EXPECT_EQ(c.output(), shown + "\n");  // the output got the piped question only
    SysStdin::reset_for_fd(STDIN_FILENO);

    std::string log;
    for (const auto& l : c.log_lines()) log += l + "\n";
    size_t asked = 0;
    for (size_t at = 0; (at = log.find("[INFO] " + shown, at)) != std::string::npos; ++at) ++asked;
    EXPECT_EQ(asked, 3u) << log;
    for (const char* answer : {"piped-pw", "pw-2", "bob"}) EXPECT_EQ(log.find(answer), std::string::npos) << log;
    close(slave);
    close(master);
}

// Many workers asking at once under a spinner (1, 10 and 100 of them): the
// questions come one at a time, each whole on its line and answered by the
// line typed after it, the spinner's text back between them; what every
// worker said waits for the spinner's end.
TEST(IOConsole, ConcurrentQuestionsTakeTurns) {
    for (int workers : {1, 10, 100}) {
        SCOPED_TRACE(workers);
        Console c(false);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        SysStdin::reset_for_fd(fds[0]);
        std::string typed;
        for (int i = 0; i < workers; ++i) typed += "answer-" + std::to_string(i) + "\n";
        ASSERT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        ASSERT_TRUE(c.io->start_loading("gather start"));
        std::vector<std::optional<std::string>> got(static_cast<size_t>(workers));
        std::vector<std::thread> threads;
        for (int i = 0; i < workers; ++i)
            threads.emplace_back([&, i] {
                auto io = c.io->sub_io();
                io->warn("worker " + std::to_string(i) + " said");
                got[static_cast<size_t>(i)] = io->ask("q" + std::to_string(i) + ": ", true);
            });
        for (auto& t : threads) t.join();
        ASSERT_TRUE(c.io->stop_loading("succeed"));
        close(fds[1]);
        close(fds[0]);
        SysStdin::reset_for_fd(STDIN_FILENO);

        // The k-th question shown got the k-th line.
        std::string expected = "gather start";
        std::vector<int> order;
        std::string out = c.output();
        for (size_t at = 0; (at = out.find("\nq", at)) != std::string::npos; ++at)
            order.push_back(std::stoi(out.substr(at + 2)));
        ASSERT_EQ(order.size(), static_cast<size_t>(workers)) << out;
        for (size_t k = 0; k < order.size(); ++k) {
            EXPECT_EQ(got[static_cast<size_t>(order[k])], std::optional<std::string>("answer-" + std::to_string(k)));
            expected += "\nq" + std::to_string(order[k]) + ": \ngather start";
        }
        expected += " ok\n";
        ASSERT_EQ(out.substr(0, expected.size()), expected);
        std::string held = out.substr(expected.size());
        for (int i = 0; i < workers; ++i)
            EXPECT_NE(held.find("[WARN] worker " + std::to_string(i) + " said\n"), std::string::npos) << i;
    }
}

TEST(IOConsole, SetBufferHoldsEachTextOnce) {
    SetBufferIO b;
    b.write("a");
    b.write("a");
    b.write("b");
    EXPECT_EQ(b.read(), "ab");
    EXPECT_EQ(b.read(), "");
    BufferIO keep(false);
    keep.write("x");
    EXPECT_EQ(keep.read(), "x");
    EXPECT_EQ(keep.read(), "x");
    keep.close();
    keep.write("y");
    EXPECT_FALSE(keep.writable());
    EXPECT_EQ(keep.read(), "x");
}

TEST(IOConsole, ForkedCopyPrintsNothingAndKeepsWritingTheTraceLog) {
    Console c;
    c.io->print("parent before");
    pid_t pid = fork();
    if (pid == 0) {
        c.io->print("child says");
        c.io->sub_io()->warn("child warns");
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    c.io->print("parent after");
    EXPECT_EQ(c.output(), "parent before\nparent after\n");
    EXPECT_EQ(c.log_lines(), (std::vector<std::string>{"[tid-1] [INFO] parent before", "[tid-1] [INFO] child says",
                                                       "[tid-1] [WARNING] child warns",
                                                       "[tid-1] [INFO] parent after"}));
}

}  // namespace io_console_test
