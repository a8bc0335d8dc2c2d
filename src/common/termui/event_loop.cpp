/*
 * Implements the loop's turn, run_once. It sets a poll timeout from pending work and the next
 * timer, then polls the wake eventfd, the signal self-pipe and the watched descriptors. After that
 * it runs posted work, due timers and at most one render, and rethrows a stored error. Only post
 * and idle take the mutex, since posted_ is the one structure shared with other threads. Signals
 * reach the loop through a process-wide descriptor and per-signal counters, which the async
 * handler on_signal writes and drain_signals reads back. Timers live in two maps kept in step:
 * timers_ by id, and queue_ keyed by (due, id) for run order.
 */
#include "common/termui/event_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>

#include "common/termui/terminal.hpp"
#include "common/termui/worker.hpp"

namespace vxdiag::termui {

namespace {

// The self-pipe of the loop that watches signals (one per process at a time).
std::atomic<int> g_signal_fd{-1};
// Counts arrivals of each signal since drain_signals last took it; a count above zero tells
// on_signal that an earlier one is still unhandled.
std::atomic<int> g_pending[NSIG];
// The dispositions watch_signal replaced, put back by unwatch_signal.
struct sigaction g_old_action[NSIG];

bool terminating(int signo) { return signo == SIGINT || signo == SIGTERM || signo == SIGHUP || signo == SIGQUIT; }

void on_signal(int signo) {
    // Runs in signal context, so errno is saved and restored around the write or raise.
    int saved = errno;
    // `before` is the count prior to this arrival, so it is 0 for the first pending one.
    int before = g_pending[signo].fetch_add(1);
    int fd = g_signal_fd.load();
    // A negative fd means no loop is watching any signal.
    if (fd < 0 || (terminating(signo) && before > 0)) {
        // Nobody is there to hear it: leave the terminal as it was and die
        // of the signal as if we had never caught it.
        emergency_restore();
        ::signal(signo, SIG_DFL);
        ::raise(signo);
        errno = saved;
        return;
    }
    // The signal number travels as one byte; drain_signals uses that byte as the index into
    // g_pending and signals_.
    unsigned char b = static_cast<unsigned char>(signo);
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

EventLoop::EventLoop(Clock* clock, Executor* executor) : clock_(clock), executor_(executor) {
    if (!clock_) {
        own_clock_ = std::make_unique<SteadyClock>();
        clock_ = own_clock_.get();
    }
    if (!executor_) {
        own_pool_ = std::make_unique<ThreadPool>(4);
        executor_ = own_pool_.get();
    }
    // An eventfd counter: post writes 1 to it, and drain_wake reads it to zero so poll stops
    // reporting it.
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

EventLoop::~EventLoop() {
    if (own_pool_) own_pool_->shutdown();
    // Destroying a suspended worker runs its destructors, which may still
    // call the loop (cancelling a timer), so this comes first.
    auto workers = std::move(workers_);
    for (auto& w : workers) w->destroy();
    workers.clear();
    // The iterator is moved on before unwatch_signal erases its entry, so it stays valid.
    for (auto it = signals_.begin(); it != signals_.end();) unwatch_signal((it++)->first);
    if (signal_pipe_[0] >= 0) ::close(signal_pipe_[0]), ::close(signal_pipe_[1]);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool EventLoop::idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return posted_.empty() && !render_requested_;
}

bool EventLoop::on_loop_thread() const { return std::this_thread::get_id() == thread_; }

void EventLoop::post(std::function<void()> fn) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Only a post that finds the queue empty writes to the eventfd. Later posts ride on that
        // wake until run_ready swaps the queue out.
        was_empty = posted_.empty();
        posted_.push_back(std::move(fn));
    }
    if (was_empty) {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
        (void)ignored;
    }
}

TimerId EventLoop::set_timer(double secs, std::function<void()> fn) {
    TimerId id = next_timer_id_++;
    // A negative delay is clamped to 0, so the timer is due at once and runs in the next
    // run_timers.
    TimePoint due = now() + seconds(std::max(0.0, secs));
    timers_[id] = Timer{std::move(fn), Duration{0}, due};
    // Ids only grow, so timers with the same due time sort by the order they were set.
    queue_.emplace(std::make_pair(due, id), id);
    return id;
}

TimerId EventLoop::set_interval(double secs, std::function<void()> fn) {
    // The floor keeps the period above zero. run_timers treats a zero period as a one-shot timer
    // and divides by the period.
    Duration period = std::max(seconds(secs), Duration(std::chrono::milliseconds(1)));
    TimerId id = next_timer_id_++;
    TimePoint due = now() + period;
    timers_[id] = Timer{std::move(fn), period, due};
    queue_.emplace(std::make_pair(due, id), id);
    return id;
}

bool EventLoop::cancel_timer(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    // Timer::due always equals the key in queue_, so this erase finds the entry.
    queue_.erase({it->second.due, id});
    timers_.erase(it);
    return true;
}

void EventLoop::call_after_refresh(std::function<void()> fn) {
    after_refresh_.push_back(std::move(fn));
    // Asking for a render guarantees the callback runs at the end of this turn or the next.
    render_requested_ = true;
}

void EventLoop::request_render() { render_requested_ = true; }

void EventLoop::watch_fd(int fd, std::function<void()> on_ready) { fds_[fd] = std::move(on_ready); }

void EventLoop::unwatch_fd(int fd) { fds_.erase(fd); }

void EventLoop::watch_signal(int signo, std::function<void(int)> handler) {
    if (signal_pipe_[0] < 0) {
        if (::pipe2(signal_pipe_, O_NONBLOCK | O_CLOEXEC) != 0) return;
        g_signal_fd.store(signal_pipe_[1]);
    }
    if (!signals_.count(signo)) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        g_pending[signo].store(0);
        ::sigaction(signo, &sa, &g_old_action[signo]);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signo);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    signals_[signo] = std::move(handler);
}

void EventLoop::unwatch_signal(int signo) {
    if (!signals_.erase(signo)) return;
    ::sigaction(signo, &g_old_action[signo], nullptr);
    if (signals_.empty()) g_signal_fd.store(-1);
}

std::optional<TimePoint> EventLoop::next_timer() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
}

void EventLoop::drain_wake() {
    uint64_t v;
    // The descriptor is non-blocking, so the loop ends once the counter has been read (EAGAIN).
    while (::read(wake_fd_, &v, sizeof v) > 0) {
    }
}

void EventLoop::drain_signals() {
    unsigned char buf[64];
    ssize_t n;
    while ((n = ::read(signal_pipe_[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            int signo = buf[i];
            // The counter is reset before the handler runs, so a later arrival again counts as the
            // first and does not kill the process.
            g_pending[signo].store(0);
            auto it = signals_.find(signo);
            if (it != signals_.end()) {
                // The handler is copied so it can unwatch its own signal without destroying the
                // function that is running.
                auto handler = it->second;
                handler(signo);
            }
        }
    }
}

void EventLoop::run_ready() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The batch is swapped out under the lock and run outside it, so callbacks can post; their
        // posts run on the next turn.
        batch.swap(posted_);
    }
    for (auto& fn : batch) fn();
}

void EventLoop::run_timers() {
    const TimePoint t = now();
    std::vector<TimerId> due;
    // Due ids are collected first, because the callbacks may add or cancel timers in queue_.
    for (auto& [key, id] : queue_) {
        if (key.first > t) break;
        due.push_back(id);
    }
    for (TimerId id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;  // cancelled by an earlier one
        const TimePoint when = it->second.due;
        queue_.erase({when, id});
        auto fn = it->second.fn;
        Duration period = it->second.period;
        if (period.count() > 0) {
            // Integer count of whole periods missed. For example, with period 1 s, due 10 s and
            // now 12.5 s, missed = 2 and the next due time is 13 s, not 11 s.
            auto missed = (t - when) / period;
            it->second.due = when + period * (missed + 1);
            queue_.emplace(std::make_pair(it->second.due, id), id);
        } else {
            timers_.erase(it);
        }
        // The timer is rescheduled or erased before fn runs, so fn can cancel its own interval or
        // set new timers.
        fn();
    }
}

void EventLoop::report(std::exception_ptr e) {
    // Without a handler only the first error is kept; later ones are dropped until run_once
    // rethrows it.
    if (worker_error_) worker_error_(e);
    else if (!pending_error_) pending_error_ = e;
}

void EventLoop::run_once(std::optional<double> max_wait) {
    int timeout_ms = -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Pending work or a render makes the poll return immediately.
        if (!posted_.empty() || render_requested_) max_wait = 0.0;
    }
    // On a manual clock, timers never shorten the wait.
    if (!clock_->manual()) {
        if (auto next = next_timer()) {
            double left = std::chrono::duration<double>(*next - now()).count();
            if (!max_wait || left < *max_wait) max_wait = std::max(0.0, left);
        }
    }
    // Rounds up, so a wait of 0.0004 s becomes 1 ms rather than 0, which would spin before the
    // timer is due. No max_wait leaves -1, and poll blocks.
    if (max_wait) timeout_ms = static_cast<int>(std::ceil(*max_wait * 1000.0));

    std::vector<pollfd> pfds;
    pfds.push_back({wake_fd_, POLLIN, 0});
    if (signal_pipe_[0] >= 0) pfds.push_back({signal_pipe_[0], POLLIN, 0});
    for (auto& [fd, fn] : fds_) pfds.push_back({fd, POLLIN, 0});
    // When poll fails or times out, nothing is dispatched, but posted work, timers and the render
    // still run below.
    int n = ::poll(pfds.data(), pfds.size(), timeout_ms);
    if (n > 0) {
        for (auto& p : pfds) {
            if (!p.revents) continue;
            if (p.fd == wake_fd_) {
                drain_wake();
            } else if (p.fd == signal_pipe_[0]) {
                drain_signals();
            } else {
                auto it = fds_.find(p.fd);
                if (it != fds_.end()) {
                    // The callback is copied because it may unwatch its own descriptor.
                    auto fn = it->second;
                    fn();
                }
            }
        }
    }
    run_ready();
    run_timers();
    if (render_requested_) {
        render_requested_ = false;
        if (render_) render_();
        // Callbacks are moved out first, so ones added while these run wait for the following
        // render.
        auto callbacks = std::move(after_refresh_);
        after_refresh_.clear();
        for (auto& fn : callbacks) fn();
    }
    // The error surfaces after the whole turn, render included, and ends run() by unwinding out of
    // it.
    if (pending_error_) {
        auto e = pending_error_;
        pending_error_ = nullptr;
        std::rethrow_exception(e);
    }
}

void EventLoop::run() {
    // Records the running thread for on_loop_thread.
    thread_ = std::this_thread::get_id();
    while (!stopped_) run_once(std::nullopt);
}

}  // namespace vxdiag::termui
