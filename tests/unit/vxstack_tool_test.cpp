// Our static stack-dump utility (dependencies/bin/vxstack_<arch>) against a
// child process whose threads block in known functions: every thread once,
// the function names, the failure lines, and the process running on after a
// dump, a refused attach and every way the dump can be cut short.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/inner_config_manager.hpp"
#include "proc_text.hpp"

namespace vxstack_tool_test {

namespace fs = std::filesystem;

namespace {

constexpr int LIMIT_MS = 60000;  // generous: CI may be slow

std::string utility_path() {
    struct utsname u;
    ::uname(&u);
    return (fs::path(vxdiag::executable_dir()) / "dependencies" / "bin" / (std::string("vxstack_") + u.machine))
        .string();
}

// Built beside the test programs.
std::string target_path() { return (fs::path(vxdiag::executable_dir()) / "vxstack_target").string(); }

std::string status_field(pid_t pid, const std::string& key) {
    std::istringstream in(vxdiag::testing_util::read_proc("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) {
            size_t b = line.find_first_not_of(" \t", key.size() + 1);
            return b == std::string::npos ? "" : line.substr(b);
        }
    return "";
}

std::set<pid_t> threads_of(pid_t pid) {
    std::set<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        out.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
    return out;
}

// Reads one line from `fd`, waiting at most LIMIT_MS.
std::string read_line(int fd) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LIMIT_MS);
    char c;
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

// The target process: `threads` workers blocked in known functions.
class Target {
public:
    explicit Target(int threads) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        const std::string n = std::to_string(threads), path = target_path();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(path.c_str(), path.c_str(), n.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        ready_ = read_line(from_) == "ready";
    }
    ~Target() {
        ::close(to_);
        ::close(from_);
        ::kill(pid_, SIGKILL);
        reap();
    }
    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }
    std::string ask(const std::string& what) {
        std::string line = what + "\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        return read_line(from_);
    }
    void reap() {
        if (!reaped_) ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    // Runs on: answers, and no thread stands in a stop or keeps a tracer.
    ::testing::AssertionResult running() {
        for (pid_t tid : threads_of(pid_)) {
            std::string base = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid);
            std::string stat = vxdiag::testing_util::read_proc(base + "/stat");
            size_t close = stat.rfind(')');
            char state = close == std::string::npos ? '?' : stat[close + 2];
            if (state == 't' || state == 'T') return ::testing::AssertionFailure() << "thread " << tid << " stopped";
        }
        if (status_field(pid_, "TracerPid") != "0")
            return ::testing::AssertionFailure() << "still traced by " << status_field(pid_, "TracerPid");
        if (ask("ping") != "pong") return ::testing::AssertionFailure() << "no answer";
        return ::testing::AssertionSuccess();
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool ready_ = false;
    bool reaped_ = false;
};

struct DumpRun {
    std::string out, err;
    int status = -1;  // exit status, or 128 + signal
};

class Utility {
public:
    // Starts the utility on `pid`; with `uid` >= 0 it runs as that user.
    explicit Utility(const std::string& arg, int uid = -1) {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
        const std::string path = utility_path();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0))
                ::_exit(126);
            ::execl(path.c_str(), path.c_str(), arg.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    pid_t pid() const { return pid_; }
    DumpRun finish() {
        DumpRun r;
        struct pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LIMIT_MS);
        char buf[65536];
        while ((p[0].fd >= 0 || p[1].fd >= 0) && std::chrono::steady_clock::now() < end) {
            if (::poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(p[i].fd);
                    p[i].fd = -1;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                }
            }
        }
        int st = 0;
        ::waitpid(pid_, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

DumpRun dump(const std::string& arg, int uid = -1) { return Utility(arg, uid).finish(); }

// One line on standard error, nothing on standard output.
::testing::AssertionResult one_line(const DumpRun& r, const std::string& expected_part) {
    if (r.status == 0) return ::testing::AssertionFailure() << "exit status 0";
    if (!r.out.empty()) return ::testing::AssertionFailure() << "output: " << r.out;
    if (r.err.empty() || r.err.back() != '\n' || r.err.find('\n') != r.err.size() - 1)
        return ::testing::AssertionFailure() << "not one line: " << r.err;
    if (r.err.find(expected_part) == std::string::npos)
        return ::testing::AssertionFailure() << "'" << r.err << "' lacks '" << expected_part << "'";
    return ::testing::AssertionSuccess();
}

// Waits until `tracer` has seized the target's first thread. False when the
// tracer has ended first: on a loaded machine a whole dump can pass between
// two looks.
bool seized_by(pid_t target, pid_t tracer) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LIMIT_MS);
    std::string want = std::to_string(tracer);
    while (std::chrono::steady_clock::now() < end) {
        std::string t = status_field(target, "TracerPid");
        if (t == want) return true;
        if (t.empty()) return false;
        std::string state = status_field(tracer, "State");
        if (state.empty() || state[0] == 'Z') return false;
        // Polls without starving the utility on a machine with few cores.
        ::usleep(200);
    }
    return false;
}

}  // namespace

TEST(VxstackTool, IsAStaticExecutable) {
    std::string path = utility_path();
    ASSERT_TRUE(fs::is_regular_file(path)) << path << " was not built";
    // No interpreter and no dynamic section: nothing needed on the node.
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr eh;
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&eh), sizeof eh));
    ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        in.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<Elf64_Off>(i) * eh.e_phentsize));
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(&ph), sizeof ph));
        EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_INTERP));
        EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_DYNAMIC));
    }
    if (::access("/usr/bin/file", X_OK) == 0) {
        FILE* p = ::popen(("/usr/bin/file -b '" + path + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512] = {};
        std::string text = std::fgets(buf, sizeof buf, p) ? buf : "";
        ::pclose(p);
        EXPECT_NE(text.find("statically linked"), std::string::npos) << text;
    }
}

TEST(VxstackTool, DumpsEveryThreadOnceInItsFunctionAndLetsTheProcessRun) {
    Target target(6);
    ASSERT_TRUE(target.ready());
    DumpRun r = dump(std::to_string(target.pid()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    std::multiset<pid_t> seen;
    std::regex block_head(R"(^TID (\d+):$)"), frame(R"(^#\d+ 0x[0-9a-f]+ \S.*$)");
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, block_head)) seen.insert(static_cast<pid_t>(std::stol(m[1])));
        else if (!line.empty()) EXPECT_TRUE(std::regex_match(line, frame)) << line;
    }
    std::set<pid_t> threads = threads_of(target.pid());
    EXPECT_EQ(std::set<pid_t>(seen.begin(), seen.end()), threads);
    EXPECT_EQ(seen.size(), threads.size()) << "a thread was dumped twice";
    for (const char* fn : {"stack_target::wait_in_read(int)+0x", "stack_target::wait_on_condition()+0x",
                           "stack_target::sleep_in_nanosleep()+0x", "stack_target::heartbeat()+0x", " main+0x"})
        EXPECT_NE(r.out.find(fn), std::string::npos) << fn << "\n" << r.out;
    EXPECT_TRUE(target.running());
}

TEST(VxstackTool, FailuresGiveOneLineAndANonZeroStatus) {
    Target target(2);
    ASSERT_TRUE(target.ready());
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    pid_t worker = *threads_of(target.pid()).rbegin();
    struct Case {
        std::string arg;
        std::string line;
        int status;
    };
    const Case cases[] = {
        {std::to_string(gone), "vxstack: no process " + std::to_string(gone), 1},
        {"12ab", "vxstack: not a process id: 12ab", 2},
        {std::to_string(worker), std::to_string(worker) + " is a thread of process " + std::to_string(target.pid()), 2},
    };
    for (const auto& c : cases) {
        DumpRun r = dump(c.arg);
        EXPECT_TRUE(one_line(r, c.line)) << c.arg;
        EXPECT_EQ(r.status, c.status) << c.arg;
    }
    EXPECT_TRUE(target.running());
}

TEST(VxstackTool, ARefusedAttachGivesOneLine) {
    Target target(2);
    ASSERT_TRUE(target.ready());
    // As root, the utility runs as nobody against our process; otherwise
    // against init, which is root's.
    bool root = ::geteuid() == 0;
    pid_t victim = root ? target.pid() : 1;
    DumpRun r = dump(std::to_string(victim), root ? 65534 : -1);
    EXPECT_TRUE(one_line(r, "vxstack: not permitted to attach to process " + std::to_string(victim))) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(target.running());
}

// The dump cut short at a moment when the utility holds the threads: by a
// signal to the utility, or by the end of the process. The utility is caught
// holding the first thread; should it finish before the signal lands (a very
// slow test host), the case is tried again.
TEST(VxstackTool, ADumpCutShortReleasesTheProcess) {
    struct Case {
        const char* what;
        int signal_to_utility;  // 0: the target is killed instead
        int status;
        std::string line;       // {pid} stands for the target
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, 128 + SIGTERM, "vxstack: interrupted by signal 15; process {pid} released"},
        {"SIGINT", SIGINT, 128 + SIGINT, "vxstack: interrupted by signal 2; process {pid} released"},
        {"SIGKILL", SIGKILL, 128 + SIGKILL, ""},
        {"target ends", 0, 1, "vxstack: process {pid} ended during the dump"},
    };
    for (const auto& c : cases) {
        bool caught = false;
        for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
            Target target(200);
            ASSERT_TRUE(target.ready()) << c.what;
            Utility u(std::to_string(target.pid()));
            if (!seized_by(target.pid(), u.pid())) {
                DumpRun r = u.finish();
                ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
                continue;  // the dump ended before it was seen: try again
            }
            ::kill(c.signal_to_utility ? u.pid() : target.pid(), c.signal_to_utility ? c.signal_to_utility : SIGKILL);
            DumpRun r = u.finish();
            if (r.status == 0) continue;  // finished before the signal landed
            caught = true;
            EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
            std::string line = c.line;
            if (auto at = line.find("{pid}"); at != std::string::npos)
                line.replace(at, 5, std::to_string(target.pid()));
            if (!line.empty()) EXPECT_TRUE(one_line(r, line)) << c.what;
            if (c.signal_to_utility) EXPECT_TRUE(target.running()) << c.what;
        }
        EXPECT_TRUE(caught) << c.what << ": the dump always finished before the signal";
    }
}

}  // namespace vxstack_tool_test
