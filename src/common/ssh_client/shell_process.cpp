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
    // One read of stream `f`, at most `most` bytes, handed over or kept:
    // the bytes read, 0 when none came, -1 once the stream is done (its
    // end, or an error).
    auto take = [&](Fd& f, size_t most) -> ssize_t {
        const bool is_out = &f == &out_r;
        ssize_t r = ::read(f.fd, buf, std::min(sizeof buf, most));
        if (r > 0) {
            const auto& hand_over = is_out ? options.on_out : options.on_err;
            if (hand_over) {
                hand_over(std::string_view(buf, static_cast<size_t>(r)));
                return r;
            }
            std::string& dest = is_out ? res.out : res.err;
            size_t keep = std::min(static_cast<size_t>(r), cap - std::min(cap, dest.size()));
            dest.append(buf, keep);
            if (keep < static_cast<size_t>(r)) res.truncated = true;
            return r;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
        f.reset();
        return -1;
    };
    const bool return_on_exit = options.kill_group_on_exit || options.leftovers;
    bool tree_ended = false;
    // With `leftovers`: the child exited on its own (not reaped; how, here).
    std::optional<siginfo_t> exited;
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
        if (return_on_exit && !tree_ended) {
            // A process the command left behind may hold its output open:
            // once the command itself has ended, the call returns.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid) {
                if (options.leftovers) {
                    exited = info;
                    break;
                }
                // What it started ends with it, and the streams close.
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
            take(pfds[i].fd == out_r.fd ? out_r : err_r, sizeof buf);
        }
    }
    if (exited) {
        // All the child wrote before it exited waits in the pipes, at most
        // their capacity each; what its leftovers write meanwhile may come
        // with it, what they write later is not waited for.
        for (Fd* f : {&out_r, &err_r}) {
            if (f->fd < 0) continue;
            int capacity = ::fcntl(f->fd, F_GETPIPE_SZ);
            size_t budget = capacity > 0 ? static_cast<size_t>(capacity) : size_t{1} << 20;
            while (budget > 0 && f->fd >= 0) {
                pollfd p{f->fd, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) break;
                ssize_t got = take(*f, budget);
                if (got < 0) break;
                budget -= std::min(budget, got > 0 ? static_cast<size_t>(got) : size_t{1});
            }
        }
        res.exit_status = exited->si_code == CLD_EXITED ? exited->si_status : 128 + exited->si_status;
        if (interrupted()) res.interrupted = true;
        // Our ends of its streams close here: a leftover that writes on
        // gets EPIPE. Its tree stays whole under the unreaped child.
        options.leftovers->hold(pid);
        return res;
    }
    if (!res.timed_out && !res.cancelled && !res.interrupted &&
        (deadline || options.stop.stop_possible() || options.leftovers)) {
        // The child closed its output streams but may still run: its time
        // limit and cancellation hold until it ends.
        for (;;) {
            siginfo_t info{};
            int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
            if (rc == 0 && info.si_pid == pid) {
                if (options.leftovers) {
                    res.exit_status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
                    options.leftovers->hold(pid);
                    return res;
                }
                break;
            }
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
    if (return_on_exit && !tree_ended) {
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

void ChildLeftovers::hold(pid_t pid) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!ended_) {
            held_.push_back(pid);
            return;
        }
    }
    end_child_tree(pid);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void ChildLeftovers::end() noexcept {
    std::vector<pid_t> held;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
        held.swap(held_);
    }
    for (pid_t pid : held) {
        end_child_tree(pid);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

size_t ChildLeftovers::held() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
}

}  // namespace vxdiag
