#pragma once
// Runs the built vxdiag binary (or another, `program`) as a child process in a
// sandbox: HOME is a fresh temporary directory, standard input is /dev/null
// (not a terminal) or a pipe carrying `input`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_db.hpp"

extern char** environ;

namespace cli_test {

struct CliRun {
    std::string out;
    std::string err;
    int status = -1;
    long max_rss_kb = -1;  // the run's peak resident memory
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// This process's environment with `overrides` ("NAME=value") set and the
// variables named in `drop` left out, in the form an exec takes. Made before
// a fork: the child of a process with threads may only make
// async-signal-safe calls (an allocation there can hang on a lock another
// thread held at the fork).
class ExecEnv {
public:
    explicit ExecEnv(const std::vector<std::string>& overrides, const std::vector<std::string>& drop = {}) {
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            std::string name = kv.substr(0, kv.find('=') + 1);
            bool replaced = false;
            for (const auto& o : overrides) replaced = replaced || o.rfind(name, 0) == 0;
            for (const auto& d : drop) replaced = replaced || name == d + "=";
            if (!replaced) items_.push_back(kv);
        }
        items_.insert(items_.end(), overrides.begin(), overrides.end());
        for (auto& kv : items_) list_.push_back(kv.data());
        list_.push_back(nullptr);
    }
    char* const* get() const { return list_.data(); }

private:
    std::vector<std::string> items_;
    std::vector<char*> list_;
};

// A program and its arguments in the form an exec takes (made before a fork).
class ExecArgs {
public:
    ExecArgs(const std::string& program, const std::vector<std::string>& args) : items_(args) {
        items_.insert(items_.begin(), program);
        for (auto& a : items_) list_.push_back(a.data());
        list_.push_back(nullptr);
    }
    char* const* get() const { return list_.data(); }

private:
    std::vector<std::string> items_;
    std::vector<char*> list_;
};

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

// The CLI version zorvane reports ("zorvane-cli X" on the first line of
// `zorvane --version`): the one truth the banner, the help and /version must
// agree with, read from the program instead of copied into the tests.
inline std::string zorvane_cli_version() {
#ifdef ZORVANE_BINARY
    std::string out;
    if (FILE* p = ::popen((std::string("'") + ZORVANE_BINARY + "' --version </dev/null 2>/dev/null").c_str(), "r")) {
        char buf[256];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    const std::string head = "zorvane-cli ";
    if (out.rfind(head, 0) != 0) return "(no version from zorvane --version)";
    return out.substr(head.size(), out.find('\n') - head.size());
#else
    return "";
#endif
}

class CliSandbox {
public:
    CliSandbox() {
        char tmpl[] = "/tmp/vxdiag_cli_XXXXXX";
        home = mkdtemp(tmpl);
        work = home + "/work";
        std::filesystem::create_directories(work);
    }
    ~CliSandbox() {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    CliSandbox(const CliSandbox&) = delete;
    CliSandbox& operator=(const CliSandbox&) = delete;

    std::string log_dir() const { return home + "/.vxdiag/log"; }
    std::string trace_log() const { return read_file(log_dir() + "/vxdiag.log"); }
    // A minimal cluster configuration file at the default place.
    void write_default_config() const {
        std::filesystem::create_directories(home + "/.vxdiag");
        write_file(home + "/.vxdiag/config.yml", "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + std::to_string(vxtest::TestDb::port()) + "\n");
    }

    // A started run; wait() collects its output until it ends.
    struct Child {
        pid_t pid = -1;
        int out_fd = -1;
        int err_fd = -1;
        std::shared_ptr<std::thread> feeder;  // writes `input` to the child's standard input
        CliRun wait() {
            CliRun r;
            pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
            int open_fds = 2;
            char buf[65536];
            while (open_fds > 0) {
                if (poll(fds, 2, -1) < 0) break;
                for (int i = 0; i < 2; ++i) {
                    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                    ssize_t n = read(fds[i].fd, buf, sizeof buf);
                    if (n <= 0) {
                        close(fds[i].fd);
                        fds[i].fd = -1;
                        --open_fds;
                    } else {
                        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                    }
                }
            }
            if (feeder && feeder->joinable()) feeder->join();
            int st = 0;
            rusage ru{};
            wait4(pid, &st, 0, &ru);
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            r.max_rss_kb = ru.ru_maxrss;
            return r;
        }
    };

    // `pending_interrupt`: the child starts with a Ctrl-C already pending (sent
    // while blocked), so it arrives deterministically once the program unblocks it.
    // `extra_env`: "NAME=value" items set for the child (over the inherited ones).
    Child start(const std::vector<std::string>& args, const std::string& cwd = "", bool pending_interrupt = false,
                const std::vector<std::string>& extra_env = {}) const {
        int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
        if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
        if (input && pipe(in_pipe) != 0) return {};
        std::vector<std::string> overrides = {"HOME=" + home};
        overrides.insert(overrides.end(), extra_env.begin(), extra_env.end());
        const ExecEnv env(overrides, {"COLUMNS"});
        const ExecArgs argv(program, args);
        const std::string dir = cwd.empty() ? work : cwd;
        pid_t pid = fork();
        if (pid == 0) {
            if (input) {
                dup2(in_pipe[0], 0);
                close(in_pipe[1]);
            } else {
                int devnull = open("/dev/null", O_RDONLY);
                dup2(devnull, 0);
            }
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            close(out_pipe[0]);
            close(err_pipe[0]);
            if (chdir(dir.c_str()) != 0) _exit(120);
            // The program starts as from a shell: no signal ignored or blocked
            // because the test process does so (it ignores SIGPIPE).
            for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (file_size_limit > 0) {
                // A write past the limit then fails with EFBIG instead of ending the process.
                signal(SIGXFSZ, SIG_IGN);
                rlimit lim{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
                setrlimit(RLIMIT_FSIZE, &lim);
            }
            if (pending_interrupt) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGINT);
                sigprocmask(SIG_BLOCK, &set, nullptr);
                raise(SIGINT);
            }
            execve(program.c_str(), argv.get(), env.get());
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        Child child{pid, out_pipe[0], err_pipe[0]};
        if (input) {
            close(in_pipe[0]);
            int fd = in_pipe[1];
            // A child that stops reading (or exits) ends the writes with EPIPE.
            signal(SIGPIPE, SIG_IGN);
            child.feeder = std::make_shared<std::thread>([fd, data = *input] {
                size_t off = 0;
                while (off < data.size()) {
                    ssize_t n = write(fd, data.data() + off, data.size() - off);
                    if (n <= 0) break;
                    off += static_cast<size_t>(n);
                }
                close(fd);
            });
        }
        return child;
    }

    CliRun run(const std::vector<std::string>& args, const std::string& cwd = "",
               bool pending_interrupt = false) const {
        return start(args, cwd, pending_interrupt).wait();
    }

    std::string home;
    std::string work;
    long long file_size_limit = 0;  // bytes one file of the run may reach; 0: no limit
    std::string program = VXDIAG_BINARY;  // the executable run
    std::optional<std::string> input;     // piped to standard input (else /dev/null)
};

}  // namespace cli_test
