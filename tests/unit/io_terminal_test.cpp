// The console on a real terminal: the driver program runs in a tmux pane and
// the bytes it writes to the terminal are captured with pipe-pane.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace io_terminal_test {

using namespace std::chrono_literals;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

class Pane {
public:
    Pane() {
        char tmpl[] = "/tmp/vxdiag_tty_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~Pane() {
        tmux("kill-server >/dev/null 2>&1");
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    static bool available() { return system("command -v tmux >/dev/null 2>&1") == 0; }

    // Runs the driver in a fresh pane, in the pane's own directory (where
    // file()s are); `redirect` is appended to its command line; `typed_ahead`
    // is typed with the Enter that starts it, so it waits in the terminal
    // before the driver runs.
    void start(const std::string& mode, const std::string& extra = "", const std::string& redirect = "",
               const std::string& typed_ahead = "") {
        std::ofstream(dir_ + "/run.sh") << "cd '" << dir_ << "'\nread _\n'" << VXDIAG_IO_DRIVER << "' " << mode << " '"
                                        << log() << "' " << extra << " " << redirect << "\necho $? > '" << dir_
                                        << "/status'\n";
        ASSERT_EQ(tmux("new-session -d -s t -x 100 -y 30 'sh " + dir_ + "/run.sh'"), 0);
        ASSERT_EQ(tmux("pipe-pane -t t -o 'cat >> " + dir_ + "/raw'"), 0);
        // The shell waits for one line, so nothing is written before the capture runs.
        std::this_thread::sleep_for(100ms);
        if (typed_ahead.empty()) keys("Enter");
        else keys("Enter '" + typed_ahead + "' Enter");
    }
    void keys(const std::string& k) { ASSERT_EQ(tmux("send-keys -t t " + k), 0); }
    void text(const std::string& t) { ASSERT_EQ(tmux("send-keys -t t -l '" + t + "'"), 0); }

    std::string raw() const { return slurp(dir_ + "/raw"); }
    std::string log() const { return dir_ + "/vxdiag.log"; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    bool wait_raw(const std::string& needle) {
        for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
            if (raw().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The driver's exit status, once it has ended and the capture has caught up
    // with its last words (tmux forwards pane output asynchronously).
    int finish(const std::string& last_words) {
        int st = status();
        EXPECT_TRUE(wait_raw(last_words)) << raw();
        return st;
    }
    int status() {
        for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
            std::string s = slurp(dir_ + "/status");
            if (!s.empty() && s.back() == '\n') return atoi(s.c_str());
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    int tmux(const std::string& args) const {
        return system(("env -u TMUX tmux -S '" + dir_ + "/sock' " + args).c_str());
    }
    std::string dir_;
};

}  // namespace

#define REQUIRE_TMUX() \
    if (!Pane::available()) GTEST_SKIP() << "tmux is not installed"

TEST(IOTerminal, PrefixesAreColouredOnATerminalAndPlainInAFile) {
    REQUIRE_TMUX();
    Pane pane;
    pane.start("colors");
    ASSERT_EQ(pane.finish("exit=3"), 3);
    std::string raw = pane.raw();
    EXPECT_NE(raw.find("\033[33m[WARN]\033[39m w"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\033[31m[ERROR]\033[39m e"), std::string::npos);
    EXPECT_NE(raw.find("\033[32m[SUGGEST]\033[39m s"), std::string::npos);
    EXPECT_NE(raw.find("tty=yes"), std::string::npos);
    EXPECT_NE(raw.find("\033[31m[ERROR]\033[39m c"), std::string::npos);

    // Standard input is still the terminal, the output is a file: plain,
    // except for the critical message.
    Pane redirected;
    redirected.start("colors", "", "> '" + redirected.file("out.txt") + "'");
    ASSERT_EQ(redirected.status(), 3);
    EXPECT_EQ(slurp(redirected.file("out.txt")),
              "[WARN] w\n[ERROR] e\n[SUGGEST] s\ntty=no\n\033[31m[ERROR]\033[39m c\nexit=3\n");
}

TEST(IOTerminal, EscapeSequencesOfMessagesShowAsTextBesideOurColours) {
    REQUIRE_TMUX();
    Pane pane;
    pane.start("outside");
    ASSERT_EQ(pane.finish("done"), 0);
    std::string raw = pane.raw();
    const std::string shown = "v=\\x1b[31mred\\x1b[8mhidden";
    EXPECT_NE(raw.find("\033[33m[WARN]\033[39m " + shown), std::string::npos) << raw;
    EXPECT_NE(raw.find("in '\033[33m" + shown + "\033[39m'"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("\033[8m"), std::string::npos) << "conceal reached the terminal: " << raw;
    EXPECT_EQ(raw.find("\033[31mred"), std::string::npos) << raw;
}

TEST(IOTerminal, SpinnerAnimatesAndHeldOutputFollowsTheStop) {
    REQUIRE_TMUX();
    Pane pane;
    pane.start("spinner");
    ASSERT_EQ(pane.finish("done"), 0);
    std::string raw = pane.raw();
    // Several frames were drawn over the same line, with the cursor hidden meanwhile.
    EXPECT_GE(count(raw, "\r\033[Kworking \033[36m"), 3u) << raw;
    size_t hide = raw.find("\033[?25l"), mark = raw.find("\r\033[Kworking \033[32mok\033[39m\r\n");
    ASSERT_NE(hide, std::string::npos);
    ASSERT_NE(mark, std::string::npos);
    EXPECT_LT(hide, mark);
    size_t warning = raw.find("\033[33m[WARN]\033[39m held warning");
    ASSERT_NE(warning, std::string::npos);
    EXPECT_GT(warning, mark);
    EXPECT_NE(raw.find("\033[?25h", mark), std::string::npos);
    EXPECT_NE(slurp(pane.log()).find("[driver-trace] [INFO] working"), std::string::npos);
}

TEST(IOTerminal, ProgressBarRedrawsItsLine) {
    REQUIRE_TMUX();
    Pane pane;
    pane.start("progress");
    ASSERT_EQ(pane.finish("done"), 0);
    std::string raw = pane.raw();
    EXPECT_NE(raw.find("\rCheck tasks: (0/5) [  "), std::string::npos) << raw;
    EXPECT_NE(raw.find("\rCheck tasks: (3/5) [###"), std::string::npos);
    size_t full = raw.find("\rCheck tasks: (5/5) [####");
    ASSERT_NE(full, std::string::npos);
    EXPECT_NE(raw.find("#]\r\n", full), std::string::npos);  // the full bar ends its line
}

// Where the driver's output and errors go: the terminal, a file, a pipe.
const char* const kRedirects[] = {"", "> out.txt 2>&1", "2>&1 | cat > out.txt"};

// The password is asked on the terminal whatever the output is: the question
// and one star per character show there, the secret nowhere, and a file the
// output goes to holds the result alone. The question is logged, never the
// secret.
TEST(IOTerminal, PasswordPromptMasksAndNeverShowsOrLogsTheSecret) {
    REQUIRE_TMUX();
    for (const std::string redirect : kRedirects) {
        SCOPED_TRACE(redirect);
        Pane pane;
        pane.start("password", "'s3cr\xc3\xa9t'", redirect);
        ASSERT_TRUE(pane.wait_raw("Password: "));
        pane.text("s3cr\xc3\xa9tX");
        pane.keys("BSpace");
        pane.keys("Enter");
        ASSERT_EQ(pane.status(), 0);
        if (redirect.empty()) {
            EXPECT_TRUE(pane.wait_raw("match=yes len=7\r\ndone")) << pane.raw();
        } else {
            EXPECT_EQ(slurp(pane.file("out.txt")), "match=yes len=7\ndone\n");
        }
        ASSERT_TRUE(pane.wait_raw("Password: *******\b \b\r\n")) << pane.raw();  // one star per character
        std::string raw = pane.raw();
        EXPECT_EQ(raw.find("s3cr"), std::string::npos);
        std::string log = slurp(pane.log());
        EXPECT_NE(log.find("Password: "), std::string::npos);
        EXPECT_EQ(log.find("s3cr"), std::string::npos);
    }
}

// A plain question reads standard input. Typed at the terminal, it shows
// there whatever the output is, and a file the output goes to holds the
// answer's result alone; answered from a file, it goes with the output.
TEST(IOTerminal, APlainQuestionShowsWhereItsAnswerIsTyped) {
    REQUIRE_TMUX();
    const std::string question = "Download the files? (y/n): ";
    struct Row {
        std::string redirect;
        bool typed;  // answered at the terminal, else from answer.txt
        std::string file;
    } rows[] = {
        {"> out.txt 2>&1", true, "answer=y\ndone\n"},
        {"2>&1 | cat > out.txt", true, "answer=y\ndone\n"},
        {"< answer.txt > out.txt 2>&1", false, question + "answer=n\ndone\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.redirect);
        Pane pane;
        std::ofstream(pane.file("answer.txt")) << "n\n";
        pane.start("question", "", row.redirect);
        if (row.typed) {
            ASSERT_TRUE(pane.wait_raw(question));
            pane.text("y");
            pane.keys("Enter");
        }
        ASSERT_EQ(pane.status(), 0);
        EXPECT_EQ(slurp(pane.file("out.txt")), row.file);
    }
}

// Typed before "Password: " shows (the terminal still in line mode, echoing):
// the answer is kept and taken, its Enter ending it.
TEST(IOTerminal, APasswordTypedBeforeThePromptShowsIsTaken) {
    REQUIRE_TMUX();
    Pane pane;
    pane.start("password", "'s3cr\xc3\xa9t'", "", "s3cr\xc3\xa9t");
    ASSERT_TRUE(pane.wait_raw("Password: "));
    // Lost, the prompt would wait for ever: an Enter ends it then.
    if (!pane.wait_raw("match=")) pane.keys("Enter");
    ASSERT_EQ(pane.finish("len="), 0);
    EXPECT_NE(pane.raw().find("match=yes len=7"), std::string::npos) << pane.raw();
}

TEST(IOTerminal, PasswordPromptCtrlCInterruptsAndRestoresTheTerminal) {
    REQUIRE_TMUX();
    Pane pane;
    pane.start("password", "x", "; stty -a > '" + pane.file("stty.txt") + "'");
    ASSERT_TRUE(pane.wait_raw("Password: "));
    pane.text("ab");
    pane.keys("C-c");
    ASSERT_EQ(pane.finish("interrupted"), 0);  // the status of stty, run after the driver
    EXPECT_NE(pane.raw().find("interrupted"), std::string::npos);
    std::string stty = slurp(pane.file("stty.txt"));
    EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
    EXPECT_NE(stty.find(" icanon "), std::string::npos);
}

// A question asked while the spinner or the bar draws: its line is cleared
// just before the question, nothing is drawn over the question while it
// waits (the spinner's frames, the bar's advance), then the spinner or bar
// goes on, and a warning printed meanwhile follows its end.
TEST(IOTerminal, AQuestionPausesTheSpinnerAndTheBarUntilAnswered) {
    REQUIRE_TMUX();
    struct Case {
        const char* mode;
        const char* drawn;  // what a redraw writes
        const char* last;   // the final line
    } cases[] = {{"spinner-question", "\r\033[Kworking \033[36m", "\r\033[Kworking \033[32mok"},
                 {"progress-question", "\rCheck tasks: (", "\rCheck tasks: (3/3)"}};
    const std::string question = "Input u@h password: ";
    const std::string cleared = "\r\033[K\033[?25h";
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.mode);
        Pane pane;
        pane.start(cs.mode, "s3cret");
        ASSERT_TRUE(pane.wait_raw(question));
        // Room for frames and the bar's advance that would cover the question.
        std::this_thread::sleep_for(600ms);
        pane.text("s3cret");
        pane.keys("Enter");
        ASSERT_EQ(pane.finish("done"), 0);
        std::string raw = pane.raw();
        size_t q = raw.find(question);
        ASSERT_NE(q, std::string::npos) << raw;
        ASSERT_GE(q, cleared.size());
        EXPECT_EQ(raw.substr(q - cleared.size(), cleared.size()), cleared) << raw;
        size_t answered = raw.find("******\r\n", q);
        ASSERT_NE(answered, std::string::npos) << raw;
        std::string during = raw.substr(q, answered - q);
        EXPECT_EQ(during.find(cs.drawn), std::string::npos) << during;
        EXPECT_EQ(during.find("[WARN]"), std::string::npos) << during;
        EXPECT_EQ(during.find("(2/3)"), std::string::npos) << during;
        EXPECT_NE(raw.find(cs.drawn, answered), std::string::npos) << raw;  // it goes on
        size_t last = raw.find(cs.last, answered);
        ASSERT_NE(last, std::string::npos) << raw;
        size_t warning = raw.find("said during the question");
        EXPECT_GT(warning, last);
        EXPECT_NE(raw.find("match=yes"), std::string::npos);
        EXPECT_EQ(raw.find("s3cret"), std::string::npos);
    }
}

TEST(IOTerminal, ConfirmAsksAgainUntilYesOrNo) {
    REQUIRE_TMUX();
    Pane pane;
    pane.start("confirm");
    ASSERT_TRUE(pane.wait_raw("Continue? [y/n]: "));
    pane.text("maybe");
    pane.keys("Enter");
    ASSERT_TRUE(pane.wait_raw("maybe"));
    pane.text(" Y ");
    pane.keys("Enter");
    ASSERT_EQ(pane.finish("done"), 0);
    std::string raw = pane.raw();
    EXPECT_EQ(count(raw, "Continue? [y/n]: "), 2u) << raw;
    EXPECT_NE(raw.find("answer=yes"), std::string::npos);
}

}  // namespace io_terminal_test
