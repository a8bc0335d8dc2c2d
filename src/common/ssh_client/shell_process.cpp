#include "common/ssh_client/shell_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <chrono>
#include <system_error>

#include "common/child_process.hpp"
#include "common/signals.hpp"

namespace vxdiag {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                          std::optional<double> timeout, bool merge_err) {
    ProcessOptions o;
    o.env = env;
    o.timeout = timeout;
    o.merge_err = merge_err;
    return run_process(argv, o);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    const auto& env = options.env;
    const auto& timeout = options.timeout;
    const bool merge_err = options.merge_err;
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    int out_pipe[2], err_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]}, err_r, err_w;
    if (!merge_err) {
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        err_r.fd = err_pipe[0];
        err_w.fd = err_pipe[1];
    }

    ChildSpec spec;
    spec.argv = argv;
    spec.program = argv[0];
    spec.env = env;
    spec.cwd = options.cwd;
    spec.out = ChildStream::from(out_w.fd);
    spec.err = ChildStream::from(merge_err ? out_w.fd : err_w.fd);
    spec.group = options.new_session ? ChildGroup::session : ChildGroup::own;
    pid_t pid = -1;
    try {
        pid = spawn_child(spec);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "cannot start " + argv[0]);
    }
    out_w.reset();
    err_w.reset();
    register_child_group(pid, interrupt_shielded());
    struct Registered {
        pid_t pid;
        ~Registered() { unregister_child_group(pid); }
    } registered{pid};

    // Woken by the stop callback, so a cancelled child ends at once.
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (options.stop.stop_possible() && wake.fd >= 0) {
        int fd = wake.fd;
        on_stop.emplace(options.stop, std::function<void()>([fd] {
                            uint64_t one = 1;
                            [[maybe_unused]] auto w = ::write(fd, &one, sizeof one);
                        }));
    }

    ProcessResult res;
    const size_t cap = options.output_cap.value_or(SIZE_MAX);
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    if (timeout) deadline = clock::now() + std::chrono::milliseconds(static_cast<int64_t>(*timeout * 1000));
    char buf[65536];
    bool tree_ended = false;
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        if (options.stop.stop_requested()) {
            res.cancelled = true;
            break;
        }
        pollfd pfds[3];
        int n = 0;
        if (out_r.fd >= 0) pfds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) pfds[n++] = {err_r.fd, POLLIN, 0};
        const int streams = n;
        if (wake.fd >= 0 && on_stop) pfds[n++] = {wake.fd, POLLIN, 0};
        if (interrupted()) {
            res.interrupted = true;
            break;
        }
        // Short slices: Ctrl-C is seen within a tenth of a second.
        int wait_ms = 100;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
            if (left <= 0) {
                res.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<int64_t>(left, 100));
        }
        int pr = ::poll(pfds, n, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (options.kill_group_on_exit && !tree_ended) {
            // A process the command left behind may hold its output open:
            // once the command itself has ended, so does what it started,
            // and the streams close.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid) {
                end_child_tree(pid);
                tree_ended = true;
                continue;
            }
        } else if (tree_ended && pr == 0) {
            // The command and all it started have ended and what was written
            // has been read: a stream still open is held by a process that is
            // not the command's, and is not waited for.
            break;
        }
        for (int i = 0; i < streams; ++i) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            bool is_out = pfds[i].fd == out_r.fd;
            ssize_t r = ::read(pfds[i].fd, buf, sizeof buf);
            if (r > 0) {
                const auto& hand_over = is_out ? options.on_out : options.on_err;
                if (hand_over) {
                    hand_over(std::string_view(buf, static_cast<size_t>(r)));
                    continue;
                }
                std::string& dest = is_out ? res.out : res.err;
                size_t keep = std::min(static_cast<size_t>(r), cap - std::min(cap, dest.size()));
                dest.append(buf, keep);
                if (keep < static_cast<size_t>(r)) res.truncated = true;
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                (is_out ? out_r : err_r).reset();
            }
        }
    }
    if (!res.timed_out && !res.cancelled && !res.interrupted && (deadline || options.stop.stop_possible())) {
        // The child closed its output streams but may still run: its time
        // limit and cancellation hold until it ends.
        for (;;) {
            siginfo_t info{};
            int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
            if (rc == 0 && info.si_pid == pid) break;
            if (rc < 0 && errno != EINTR) break;
            if (interrupted()) {
                res.interrupted = true;
                break;
            }
            if (options.stop.stop_requested()) {
                res.cancelled = true;
                break;
            }
            if (deadline && clock::now() >= *deadline) {
                res.timed_out = true;
                break;
            }
            ::usleep(10000);
        }
    }
    // TERM, a short grace, KILL: the child may tidy up, but nothing of it stays.
    if (res.timed_out || res.cancelled || res.interrupted) {
        auto grace = [&options] {
            const double seconds =
                options.stop_grace_now ? options.stop_grace_now() : options.stop_grace.value_or(1.0);
            return std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, seconds) * 1000));
        };
        stop_child_group(pid, grace, options.new_session);
        tree_ended = true;
    }
    if (options.kill_group_on_exit && !tree_ended) {
        // The group is ours while its leader is not reaped: wait for the
        // leader's end without reaping it, then end whatever it left behind.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        end_child_tree(pid);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The group may have been killed from the signal handler while we read.
    if (interrupted()) res.interrupted = true;
    if (WIFEXITED(status))
        res.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        res.exit_status = 128 + WTERMSIG(status);
    return res;
}

}  // namespace vxdiag
