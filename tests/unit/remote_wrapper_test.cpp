// The wrapper every remote command runs in, run here the way sshd runs a
// command without a terminal: the login shell with "-c" and the line, in a
// session of its own, its standard input a pipe (the channel's input). What
// the remote kind relies on: the first line names the process group, the
// command's streams and status pass through unchanged, and the end of the
// input (a closed channel, a dropped connection) ends the whole group.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/ssh_client/remote_client.hpp"
#include "proc_text.hpp"

namespace remote_wrapper_test {

using namespace vxdiag;
using Clock = std::chrono::steady_clock;

// One "login shell" running a wrapped line.
class Session {
public:
    Session(const std::string& shell, const std::string& line) {
        int in[2], out[2], err[2];
        // Close-on-exec: no other child of the test holds the session's ends.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
            ::execl(shell.c_str(), shell.c_str(), "-c", line.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Session() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0 && !reaped_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    pid_t pid() const { return pid_; }
    void close_input() {
        ::close(in_);
        in_ = -1;
    }
    void write_input(const std::string& text) { ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    // What a stream gave until it holds `text` (or the limit passed, or it ended).
    std::string out_until(const std::string& text) { return until(out_, out_seen_, text); }
    std::string err_until(const std::string& text) { return until(err_, err_seen_, text); }
    // Standard output up to and including the first line feed (or the end).
    std::string first_line() {
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }
    // Waits (generously) for the end; the rest of both streams and the status.
    struct End {
        std::string out, err;
        int status = -1;
        bool ended = false;
    };
    End finish(std::chrono::seconds limit = std::chrono::seconds(60)) {
        End e;
        auto deadline = Clock::now() + limit;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int open = 2;
        while (open > 0 && Clock::now() < deadline) {
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    fds[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? e.out : e.err).append(buf, static_cast<size_t>(n));
                }
            }
        }
        while (Clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                e.ended = true;
                e.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return e;
    }

private:
    std::string until(int fd, std::string& seen, const std::string& text) {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (seen.find(text) == std::string::npos && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
        return seen;
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
    std::string out_seen_, err_seen_;
};

// True once no process of the group is left (waited for generously).
bool group_gone(pid_t pgid) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

const std::string kMarker = "\036vxdiag-pgid ";

class RemoteWrapper : public ::testing::TestWithParam<const char*> {};

TEST_P(RemoteWrapper, StreamsStatusAndGroupPassThrough) {
    struct Case {
        const char* cmd;
        const char* out;
        const char* err;
        int status;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
        // "exit" ends only the command; the wrapper reports its status.
        {"exit 7; echo never", "", "", 7},
        // The command's input is empty: nothing waits for the channel.
        {"cat; read x || echo eof", "eof\n", "", 0},
        // The shell's own complaint about the command reaches the error stream.
        {"if then", "", "*", 2},
        {"printf 'no newline'", "no newline", "", 0},
        // Variables of the wrapper are not the command's.
        {"echo \"[$c][$g][$w]\"", "[][][]\n", "", 0},
    };
    for (const auto& c : cases) {
        Session s(GetParam(), remote_command_line(c.cmd, false));
        std::string first = s.first_line();
        ASSERT_EQ(first, kMarker + std::to_string(s.pid()) + "\n") << c.cmd;
        auto end = s.finish();
        ASSERT_TRUE(end.ended) << c.cmd;
        EXPECT_EQ(end.out, c.out) << c.cmd;
        if (std::string(c.err) == "*")
            EXPECT_FALSE(end.err.empty()) << c.cmd;
        else
            EXPECT_EQ(end.err, c.err) << c.cmd;
        EXPECT_EQ(end.status, c.status) << c.cmd;
        // Nothing of the wrapper (its watcher) is left behind.
        EXPECT_TRUE(group_gone(s.pid())) << c.cmd;
    }
}

// The channel's input ends (vxdiag closed it at a stop, or its connection
// dropped when it was killed): the whole group ends, background work included.
TEST_P(RemoteWrapper, EndOfInputEndsTheWholeGroup) {
    Session s(GetParam(), remote_command_line("sleep 300 & sleep 301; echo never", false));
    std::string first = s.first_line();
    ASSERT_EQ(first.rfind(kMarker, 0), 0u) << first;
    pid_t pgid = static_cast<pid_t>(std::stol(first.substr(kMarker.size())));
    s.close_input();
    auto end = s.finish();
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.out, "");
    EXPECT_TRUE(group_gone(pgid));
}

// Live processes whose command line is `cmdline` (words joined by blanks).
std::vector<pid_t> running(const std::string& cmdline) {
    std::vector<pid_t> out;
    for (const auto& p : testing_util::live_processes())
        if (p.cmdline == cmdline + " ") out.push_back(p.pid);
    return out;
}

// Once one process runs `cmdline` (a background start takes a moment).
bool one_running(const std::string& cmdline) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (running(cmdline).size() != 1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return running(cmdline).size() == 1;
}

bool none_running(const std::string& cmdline) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!running(cmdline).empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return running(cmdline).empty();
}

// A command of a run that keeps its leftovers: once its shell exits the
// wrapper writes the end line on each stream (after all the command wrote,
// with its status), although a `setsid` child of it still holds both
// streams open; what it started carries the run's mark. The host's keeper
// for that mark then ends every process carrying it, whatever its session,
// on "end" or at the end of its input (the connection dropped), and says so;
// a process without the mark, or with another, stays.
TEST_P(RemoteWrapper, AMarkedCommandEndsWithItsShellAndItsKeeperEndsWhatItLeft) {
    const std::string base =
        std::to_string(700000000L + (::getpid() % 100000) * 10 + (std::string(GetParam()) == "/bin/bash"));
    for (bool end_word : {true, false}) {
        SCOPED_TRACE(end_word ? "the keeper told to end" : "the keeper's input ended");
        const std::string mark = "m" + base + (end_word ? "a" : "b");
        const std::string left = "sleep " + base + (end_word ? "1" : "2");
        const std::string deeper = "sleep " + base + (end_word ? "3" : "4");
        const std::string other = "sleep " + base + (end_word ? "5" : "6");
        struct Cleanup {
            std::vector<std::string> cmds;
            ~Cleanup() {
                for (const auto& cmd : cmds)
                    for (pid_t pid : running(cmd)) ::kill(pid, SIGKILL);
            }
        } cleanup{{left, deeper, other}};
        Session keeper(GetParam(), leftover_keeper_script(mark));
        // Unmarked, and marked for another run: neither is the keeper's.
        const std::string other_line = "VXDIAG_RUN_MARK=" + mark + "x; export VXDIAG_RUN_MARK; exec " + other;
        pid_t unmarked = ::fork();
        if (unmarked == 0) {
            ::setsid();
            int null = ::open("/dev/null", O_RDWR);
            for (int fd : {0, 1, 2}) ::dup2(null, fd);
            ::execl("/bin/sh", "sh", "-c", other_line.c_str(), nullptr);
            ::_exit(127);
        }
        {
            Session s(GetParam(), remote_command_line("setsid " + left + " & (setsid sh -c '" + deeper +
                                                          "; :' &); echo out; echo err >&2; exit 3",
                                                      false, mark, "tok" + mark));
            const std::string out_end = "\036vxdiag-end-tok" + mark + " 3\n";
            const std::string err_end = "\036vxdiag-end-tok" + mark + "\n";
            EXPECT_EQ(s.out_until(out_end), kMarker + std::to_string(s.pid()) + "\nout\n" + out_end);
            EXPECT_EQ(s.err_until(err_end), "err\n" + err_end);
            ASSERT_TRUE(one_running(left));
            ASSERT_TRUE(one_running(deeper));
            const std::string env = testing_util::read_proc("/proc/" + std::to_string(running(left)[0]) + "/environ");
            EXPECT_NE(env.find(std::string("VXDIAG_RUN_MARK=") + mark + '\0'), std::string::npos);
        }
        // The channel of the command is gone; its leftovers stay for the run.
        ASSERT_EQ(running(left).size(), 1u);
        if (end_word)
            keeper.write_input("end\n");
        else
            keeper.close_input();
        EXPECT_EQ(keeper.out_until("ended\n"), "ended\n");
        EXPECT_TRUE(none_running(left));
        EXPECT_TRUE(none_running(deeper));
        EXPECT_TRUE(one_running(other));
        ::kill(unmarked, SIGKILL);
        ::waitpid(unmarked, nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, RemoteWrapper, ::testing::Values("/bin/bash", "/bin/dash"));

}  // namespace remote_wrapper_test
