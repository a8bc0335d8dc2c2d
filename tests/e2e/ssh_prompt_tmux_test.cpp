// A login that needs typed input, with the built binary on a real terminal
// (tmux) against the test sshd: a node that refuses the configured key asks
// for the password, a key file protected by a passphrase asks for the
// passphrase. The question shows on the terminal while the spinner waits,
// also when the output goes to a file or a pipe, the typed answer finishes
// the run (the pack holds the node's log), and a run that logs in to the
// node many times (`gather all`) asks once. A run with no controlling
// terminal asks nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "../unit/temp_dir.hpp"
#include "common/tool/time_utils.hpp"
#include "test_db.hpp"
#include "tmux_terminal.hpp"

namespace ssh_prompt_tmux_test {

using cli_test::CliSandbox;
using vxdiag::TimeUtils;
using vxdiag::testing_util::TmuxTerminal;
namespace fs = std::filesystem;

namespace {

fs::path sshd_dir() {
    const char* sd = std::getenv("VXDIAG_SERVICES_DIR");
    return fs::path(sd && *sd ? sd : "/tmp/vxdiag-services") / "sshd";
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The wall-clock time of the first trace-log record that holds `text`
// ("[yyyy-mm-dd hh:mm:ss.mmm] ..."), in seconds since the epoch; 0 when none does.
double logged_at(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return 0;
    size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    std::tm tm{};
    std::istringstream in(log.substr(line + 1, 19));
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) return 0;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm)) + std::stoi(log.substr(line + 21, 3)) / 1000.0;
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The sandbox of one run and a node home that the test sshd's users can read.
struct PromptNode {
    CliSandbox box;
    fs::path node_home;
    std::string test_user, test_password;

    PromptNode() {
        char tmpl[] = "/tmp/vxdiag_prompt_node_XXXXXX";
        node_home = ::mkdtemp(tmpl);
        fs::permissions(node_home, fs::perms(0755));
        fs::create_directories(node_home / "log");
        fs::permissions(node_home / "log", fs::perms(0755));
        std::string stamp = TimeUtils::timestamp_to_text(TimeUtils::get_current_us_timestamp() - 120000000LL);
        cli_test::write_file((node_home / "log/vxserver.log").string(),
                             "[" + stamp + ".000001] ERROR [SQL] execute (x.cpp:1) [7][T1][Y0-1-0-0] ret=-4012 "
                             "tenant_id=1001\n");
        fs::permissions(node_home / "log/vxserver.log", fs::perms(0644));
        test_user = trimmed(cli_test::read_file((sshd_dir() / "test_user").string()));
        test_password = trimmed(cli_test::read_file((sshd_dir() / "test_password").string()));
    }
    ~PromptNode() {
        std::error_code ec;
        fs::remove_all(node_home, ec);
    }
    // One server node on localhost that logs in as `user` with `key`.
    void config(const std::string& user, const std::string& key) const {
        fs::create_directories(box.home + "/.vxdiag");
        cli_test::write_file(box.home + "/.vxdiag/config.yml",
                             "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n"
                             "  servers:\n    nodes:\n      - ip: localhost\n        ssh_port: " +
                                 vxtest::TestSshd::port_text() + "\n        ssh_username: " + user +
                                 "\n        ssh_key_file: " + key + "\n        home_path: " + node_home.string() +
                                 "\n");
    }
    // The shell line of a run at the terminal: no SSH agent, the sandbox's
    // home, the work directory (where a redirect's file goes); `launcher`
    // starts the binary.
    std::string command(const std::string& args, const std::string& redirect = "",
                        const std::string& launcher = "") const {
        return "cd " + TmuxTerminal::quote(box.work) + " && env -u SSH_AUTH_SOCK HOME=" + TmuxTerminal::quote(box.home) +
               " " + launcher + TmuxTerminal::quote(VXDIAG_BINARY) + " " + args + " --store_dir " +
               TmuxTerminal::quote(box.home + "/out") + " " + redirect + "; echo RUN-ENDED; sleep 600";
    }
    std::string work_file(const std::string& name) const { return cli_test::read_file(box.work + "/" + name); }
    // Whether some pack under the store directory holds the node's log.
    bool pack_holds_the_log() const {
        if (!fs::exists(box.home + "/out")) return false;
        for (const auto& e : fs::recursive_directory_iterator(box.home + "/out")) {
            if (e.path().string().find(".tar.gz") == std::string::npos) continue;
            std::string members = TmuxTerminal::run_text("tar -tzf " + TmuxTerminal::quote(e.path().string()) + " 2>&1");
            if (members.find("vxserver.log") != std::string::npos) return true;
        }
        return false;
    }
};

}  // namespace

// Each row: a login that needs an answer, asked under the spinner of a
// command, its output on the terminal, in a file or through a pipe. The
// question is on the screen on a line of its own within a moment of the
// refusal (logged when asked), the answer typed there finishes the run, the
// node's log is in the pack, and neither the question nor the answer is in
// the file; the answer shows nowhere.
TEST(SshPrompt, AQuestionUnderTheSpinnerIsSeenAndItsAnswerFinishesTheRun) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    vxdiag::testing_util::TempDir keys;
    const std::string locked = keys.path() + "/locked_key";
    fs::copy_file(sshd_dir() / "client_key", locked);
    fs::permissions(locked, fs::perms(0600));
    ASSERT_EQ(std::system(("ssh-keygen -q -p -f " + TmuxTerminal::quote(locked) +
                           " -P '' -N 'open sesame' >/dev/null")
                              .c_str()),
              0);
    const std::string client_key = (sshd_dir() / "client_key").string();
    struct Row {
        const char* args;
        bool passphrase;  // the locked key of root; otherwise the test user, whose key is refused
        size_t questions;
        std::string redirect = "";
    } rows[] = {
        {"gather log --since 1h", false, 1},
        {"analyze log --since 1h", false, 1},
        {"gather log --since 1h", true, 1},
        // Every step of `gather all` logs in to the node; the answer of the first serves them all.
        {"gather all --since 1h", false, 1},
        {"gather log --since 1h", false, 1, "> run.txt 2>&1"},
        {"gather log --since 1h", true, 1, "> run.txt 2>&1"},
        {"gather log --since 1h", false, 1, "2>&1 | grep x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.args) + (row.passphrase ? " (passphrase) " : " (password) ") + row.redirect);
        PromptNode n;
        n.config(row.passphrase ? "root" : n.test_user, row.passphrase ? locked : client_key);
        // As the screen shows it: tmux drops the blank that ends the line.
        const std::string question =
            row.passphrase ? "Input the passphrase of the key file " + locked + ":"
                           : "Authentication failed, Input " + n.test_user + "@localhost password:";
        const std::string answer = row.passphrase ? "open sesame" : n.test_password;

        TmuxTerminal term(n.command(row.args, row.redirect));
        ASSERT_TRUE(term.started());
        // The spinner keeps the screen moving: the limit is a plain one.
        ASSERT_TRUE(TmuxTerminal::wait_until([&] { return term.visible().find(question) != std::string::npos; }, 60))
            << term.screen() << n.box.trace_log();
        const double seen = wall_now();
        const double asked = logged_at(n.box.trace_log(), question);
        ASSERT_GT(asked, 0) << n.box.trace_log();
        EXPECT_LT(seen - asked, 3.0) << "asked at " << asked << ", seen at " << seen;
        // The question has its line to itself: no spinner drawn over it.
        std::string screen = term.visible();
        size_t line = screen.rfind('\n', screen.find(question));
        EXPECT_EQ(screen.substr(line == std::string::npos ? 0 : line + 1, question.size()), question) << screen;

        term.send_literal(answer);
        term.send_keys("Enter");
        ASSERT_TRUE(term.wait_for("RUN-ENDED")) << term.screen();
        screen = term.screen();
        EXPECT_EQ(cli_test::count(screen, question), row.questions) << screen;
        EXPECT_EQ(screen.find(answer), std::string::npos) << screen;
        EXPECT_EQ(n.box.trace_log().find(answer), std::string::npos);
        EXPECT_TRUE(n.pack_holds_the_log()) << screen;
        if (row.redirect.find("run.txt") != std::string::npos) {
            const std::string file = n.work_file("run.txt");
            // The spinner's line, whole, and the run's summary.
            EXPECT_NE(file.find("\ngather start ok\n"), std::string::npos) << file;
            EXPECT_NE(file.find("Log Summary"), std::string::npos) << file;
            EXPECT_EQ(file.find(question), std::string::npos) << file;
            EXPECT_EQ(file.find(answer), std::string::npos) << file;
        }
    }
}

// A stop while the password is asked, the output in a file: Ctrl-C typed
// at the question, SIGTERM or SIGHUP sent to the run. The run ends, the
// terminal is back in line mode with echo, and what was typed so far shows
// nowhere.
TEST(SshPrompt, AStopDuringTheQuestionEndsTheRunAndRestoresTheTerminal) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const std::string client_key = (sshd_dir() / "client_key").string();
    struct Row {
        const char* name;
        int signal;  // 0: Ctrl-C typed
    } rows[] = {{"Ctrl-C", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PromptNode n;
        n.config(n.test_user, client_key);
        const std::string question = "Authentication failed, Input " + n.test_user + "@localhost password:";
        // The run's pid is written before it starts; the terminal's modes are read after it.
        TmuxTerminal term(n.command("gather log --since 1h", "> run.txt 2>&1; stty -a > stty.txt",
                                    "sh -c 'echo $$ > run.pid; exec \"$@\"' sh "));
        ASSERT_TRUE(term.started());
        ASSERT_TRUE(term.wait_for(question)) << term.screen() << n.work_file("run.txt");
        term.send_literal("Zq9");
        ASSERT_TRUE(term.wait_for(question + " ***")) << term.screen();
        if (row.signal) {
            const pid_t pid = std::stoi(n.work_file("run.pid"));
            ASSERT_EQ(::kill(pid, row.signal), 0);
        } else {
            term.send_keys("C-c");
        }
        ASSERT_TRUE(term.wait_for("RUN-ENDED")) << term.screen();
        const std::string stty = n.work_file("stty.txt");
        EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
        EXPECT_NE(stty.find(" icanon "), std::string::npos) << stty;
        EXPECT_EQ(term.screen().find("Zq9"), std::string::npos) << term.screen();
        const std::string file = n.work_file("run.txt");
        EXPECT_NE(file.find("Keyboard Interrupt"), std::string::npos) << file;  // the run's interrupt outcome
        EXPECT_EQ(file.find("Zq9"), std::string::npos) << file;
        EXPECT_EQ(n.box.trace_log().find("Zq9"), std::string::npos);
        EXPECT_FALSE(n.pack_holds_the_log());
    }
}

// A run with no controlling terminal (a session of its own), its output in
// a file, whether or not standard input is still the terminal: the refused
// key is the node's row at once, no question is asked, and nothing waits.
TEST(SshPrompt, WithoutAControllingTerminalTheRowSaysNobodyCanBeAsked) {
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    const std::string client_key = (sshd_dir() / "client_key").string();
    for (const std::string input : {"</dev/null", ""}) {
        SCOPED_TRACE("standard input: " + (input.empty() ? std::string("the terminal") : input));
        PromptNode n;
        n.config(n.test_user, client_key);
        TmuxTerminal term(n.command("gather log --since 1h", input + " > run.txt 2>&1", "setsid -w "));
        ASSERT_TRUE(term.started());
        ASSERT_TRUE(term.wait_for("RUN-ENDED")) << term.screen() << n.work_file("run.txt");
        const std::string file = n.work_file("run.txt");
        const size_t row = file.find("\n| localhost |  Fail  |");
        ASSERT_NE(row, std::string::npos) << file;
        EXPECT_NE(file.substr(row, file.find('\n', row + 1) - row).find("no terminal is there to ask for a password"),
                  std::string::npos)
            << file;
        EXPECT_EQ(file.find("password:"), std::string::npos) << file;
        EXPECT_EQ(n.box.trace_log().find("password:"), std::string::npos) << n.box.trace_log();
        EXPECT_FALSE(n.pack_holds_the_log());
    }
}

}  // namespace ssh_prompt_tmux_test
