#include "handler/agent/tui/shell_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "common/child_process.hpp"
#include "common/signals.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/session/debug_log.hpp"


namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("vxdiag.agent.shell"); }

using Clock = std::chrono::steady_clock;
constexpr auto kPollSlice = std::chrono::milliseconds(20);

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The session and state fields of /proc/<pid>/stat: "pid (comm) S ppid pgrp
// session ..." (comm may hold blanks and parentheses: the last ')' ends it).
bool read_stat(const char* pid_text, char& state, long& session) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    if (!close || close[1] != ' ') return false;
    state = close[2];
    long ppid = 0, pgrp = 0;
    return std::sscanf(close + 3, " %ld %ld %ld", &ppid, &pgrp, &session) == 3;
}

// The one spawn of a "!" command: `argv` in `cwd` as the leader of a new
// session (no controlling terminal), standard input from /dev/null, the two
// pipes as its output, nothing else of ours, default signal handling.
pid_t spawn_session_leader(const std::vector<std::string>& argv, const std::string& cwd, int out_fd, int err_fd) {
    ChildSpec spec;
    spec.argv = argv;
    if (!cwd.empty()) spec.cwd = cwd;
    spec.in = ChildStream::null();
    spec.out = ChildStream::from(out_fd);
    spec.err = ChildStream::from(err_fd);
    spec.group = ChildGroup::session;
    // The environment every child of the agent gets: loaded keys kept out.
    spec.env = child_environment();
    return spawn_child(spec);
}

// True when the leader has ended (it is left unreaped); its status in `status`.
bool leader_ended(pid_t leader, int* status = nullptr) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc < 0) return errno == ECHILD;
    if (info.si_pid != leader) return false;
    if (status) *status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return true;
}

}  // namespace

std::vector<pid_t> session_processes(pid_t sid) {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
        char state = 0;
        long session = 0;
        if (!read_stat(name, state, session) || session != sid || state == 'Z' || state == 'X') continue;
        out.push_back(static_cast<pid_t>(std::atol(name)));
    }
    ::closedir(dir);
    return out;
}

ShellSessions::ShellSessions(double stop_grace_seconds)
    : stop_grace_ms_(static_cast<int64_t>(stop_grace_seconds * 1000)) {}

ShellSessions::~ShellSessions() {
    try {
        kill_all();
    } catch (...) {
        // Nothing may leave a destructor; what could not be ended is logged there.
    }
}

void ShellSessions::set_stop_grace(double seconds) { stop_grace_ms_ = static_cast<int64_t>(seconds * 1000); }

double ShellSessions::stop_grace() const { return static_cast<double>(stop_grace_ms_.load()) / 1000.0; }

void ShellSessions::prune_locked() {
    std::erase_if(sessions_, [](const std::shared_ptr<Session>& s) {
        if (s->runner_active || !session_processes(s->leader).empty()) return false;
        // What left the session ends with it.
        end_child_tree(s->leader);
        int status = 0;
        while (::waitpid(s->leader, &status, 0) < 0 && errno == EINTR) {
        }
        unregister_child_group(s->leader);
        return true;
    });
}

size_t ShellSessions::live_count() {
    std::lock_guard lock(mu_);
    prune_locked();
    size_t n = 0;
    for (const auto& s : sessions_)
        if (!session_processes(s->leader).empty()) ++n;
    return n;
}

void ShellSessions::terminate_all() {
    std::lock_guard lock(mu_);
    for (const auto& s : sessions_) signal_session(s->leader, SIGTERM);
}

bool ShellSessions::wait_all(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        bool any = false;
        {
            std::lock_guard lock(mu_);
            prune_locked();
            for (const auto& s : sessions_) any = any || !session_processes(s->leader).empty();
        }
        if (!any) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollSlice);
    }
}

void ShellSessions::kill_all(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        bool any = false;
        {
            std::lock_guard lock(mu_);
            prune_locked();
            for (const auto& s : sessions_) {
                if (session_processes(s->leader).empty()) continue;
                any = true;
                signal_session(s->leader, SIGKILL);
                end_child_tree(s->leader);
            }
        }
        if (!any) return;
        if (Clock::now() >= deadline) {
            log().warning("Processes of a \"!\" command's session did not end after SIGKILL");
            return;
        }
        std::this_thread::sleep_for(kPollSlice);
    }
}

void ShellSessions::stop_all(std::chrono::milliseconds grace) {
    terminate_all();
    if (!wait_all(grace)) kill_all();
}

void ShellSessions::stop_session(pid_t sid) {
    const auto grace = std::chrono::milliseconds(stop_grace_ms_.load());
    signal_session(sid, SIGTERM);
    auto deadline = Clock::now() + grace;
    while (!session_processes(sid).empty() && Clock::now() < deadline) std::this_thread::sleep_for(kPollSlice);
    // Whatever is left, and whatever a process started meanwhile, until
    // the session is empty.
    deadline = Clock::now() + std::chrono::seconds(5);
    while (!session_processes(sid).empty()) {
        if (Clock::now() >= deadline) {
            log().warning("Processes of a \"!\" command's session did not end after SIGKILL");
            break;
        }
        signal_session(sid, SIGKILL);
        std::this_thread::sleep_for(kPollSlice);
    }
    end_child_tree(sid);
}

ShellCommandResult ShellSessions::run(const ShellCommandOptions& o) {
    if (o.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    auto session = std::make_shared<Session>();
    {
        // Under the lock: a stop of every session finds this one as soon as it exists.
        std::lock_guard lock(mu_);
        prune_locked();
        session->leader = spawn_session_leader(o.argv, o.cwd, out_w.fd, err_w.fd);
        sessions_.push_back(session);
        register_child_group(session->leader, false);
    }
    const pid_t sid = session->leader;
    out_w.reset();
    err_w.reset();
    struct RunnerDone {
        ShellSessions& self;
        Session& s;
        ~RunnerDone() {
            std::lock_guard lock(self.mu_);
            s.runner_active = false;
            self.prune_locked();
        }
    } runner_done{*this, *session};

    // Woken by the stop callback, so a stopped command ends at once.
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (o.stop.stop_possible() && wake.fd >= 0) {
        int fd = wake.fd;
        on_stop.emplace(o.stop, std::function<void()>([fd] {
                            uint64_t one = 1;
                            [[maybe_unused]] auto w = ::write(fd, &one, sizeof one);
                        }));
    }

    ShellCommandResult res;
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.timeout_seconds * 1000));
    auto stopping = [&] {
        if (o.stop.stop_requested()) res.cancelled = true;
        else if (Clock::now() >= deadline) res.timed_out = true;
        return res.cancelled || res.timed_out;
    };
    char buf[65536];
    while ((out_r.fd >= 0 || err_r.fd >= 0) && !stopping()) {
        pollfd pfds[3];
        int n = 0;
        if (out_r.fd >= 0) pfds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) pfds[n++] = {err_r.fd, POLLIN, 0};
        const int streams = n;
        if (wake.fd >= 0) pfds[n++] = {wake.fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int pr = ::poll(pfds, n, static_cast<int>(std::clamp<int64_t>(left, 0, 100)));
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < streams; ++i) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const bool is_out = pfds[i].fd == out_r.fd;
            ssize_t r = ::read(pfds[i].fd, buf, sizeof buf);
            if (r > 0) {
                const auto& hand_over = is_out ? o.on_out : o.on_err;
                if (hand_over) hand_over(std::string_view(buf, static_cast<size_t>(r)));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                (is_out ? out_r : err_r).reset();
            }
        }
    }
    // The streams closed, but the leader may still run: its limit and the
    // stop hold until it ends.
    while (!res.cancelled && !res.timed_out && !leader_ended(sid)) {
        if (stopping()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (res.cancelled || res.timed_out) stop_session(sid);
    int status = -1;
    while (!leader_ended(sid, &status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.exit_status = status;
    return res;
}

}  // namespace vxdiag::agent
