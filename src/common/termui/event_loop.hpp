#pragma once
// The one-thread event loop of the terminal UI: poll(2) on the descriptors it
// watches, a wake descriptor for work posted from other threads, signals
// through a self-pipe, timers on an injectable steady clock, renders
// coalesced to one per turn, and the registry of coroutine workers.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/termui/clock.hpp"
#include "common/termui/thread_pool.hpp"

namespace vxdiag::termui {

namespace detail {
class WorkerState;
}
class Worker;

using TimerId = uint64_t;

class EventLoop {
public:
    // Without a clock the steady clock is used, without an executor a pool of
    // its own; both must outlive the loop when given.
    explicit EventLoop(Clock* clock = nullptr, Executor* executor = nullptr);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    Clock& clock() { return *clock_; }
    Executor& executor() { return *executor_; }
    TimePoint now() const { return clock_->now(); }

    // From any thread: runs `fn` on the loop, in the order of posting.
    void post(std::function<void()> fn);

    // The rest is for the loop's own thread.
    // Runs `fn` once after `seconds` (0: on the next turn). Timers due at the
    // same time run in the order they were set.
    TimerId set_timer(double seconds, std::function<void()> fn);
    // Runs `fn` every `seconds` (at least a millisecond) until cancelled; a
    // late turn skips the periods it missed instead of running them all.
    TimerId set_interval(double seconds, std::function<void()> fn);
    // False when the timer had run (a one-shot one) or was unknown.
    bool cancel_timer(TimerId id);
    // Runs `fn` after the next render (which this requests).
    void call_after_refresh(std::function<void()> fn);
    // Asks for one render at the end of this turn, however often asked.
    void request_render();
    void set_render(std::function<void()> render) { render_ = std::move(render); }

    // Calls `on_ready` whenever `fd` is readable (or hung up).
    void watch_fd(int fd, std::function<void()> on_ready);
    void unwatch_fd(int fd);
    // Handles `signo` on the loop (through a self-pipe) until the loop ends
    // or unwatch_signal; the previous disposition comes back afterwards.
    // Terminating signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) that arrive
    // again before the loop handled the first restore the terminal and end
    // the process with the default action, so a stuck loop can still be
    // stopped.
    void watch_signal(int signo, std::function<void(int)> handler);
    void unwatch_signal(int signo);

    // Runs until stop(); an exception from a callback or an unhandled worker
    // error ends the run and comes out of it.
    void run();
    // One turn: waits at most `max_wait` seconds of real time (none: until
    // something happens; the next timer shortens the wait, except on a
    // manual clock, where time moves only by hand), then runs the posted
    // work, the due timers and the render.
    void run_once(std::optional<double> max_wait = 0.0);
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }
    // Clears stop() for another run().
    void reset_stop() { stopped_ = false; }
    // When the earliest timer is due; none without timers.
    std::optional<TimePoint> next_timer() const;
    bool on_loop_thread() const;
    // Nothing posted and no render asked for.
    bool idle();

    // Workers (see worker.hpp). Errors of workers go to the handler; without
    // one they end the run.
    void set_worker_error_handler(std::function<void(std::exception_ptr)> handler) {
        worker_error_ = std::move(handler);
    }
    std::vector<Worker> workers() const;
    // Cancels every unfinished worker of `group` (every group when empty).
    void cancel_workers(const std::string& group = {});
    // Cancels all workers and turns the loop until they have ended or
    // `max_wait` seconds of real time have passed; returns true when none is
    // left. Workers still waiting then are destroyed with the loop.
    bool shutdown_workers(double max_wait = 2.0);

private:
    friend class detail::WorkerState;
    friend Worker run_worker_impl(EventLoop&, std::shared_ptr<detail::WorkerState>, const std::string&, bool);
    struct Timer {
        std::function<void()> fn;
        Duration period{0};
        TimePoint due;
    };
    void run_ready();
    void run_timers();
    void drain_wake();
    void drain_signals();
    void report(std::exception_ptr e);

    Clock* clock_;
    std::unique_ptr<Clock> own_clock_;
    Executor* executor_;
    std::unique_ptr<ThreadPool> own_pool_;

    std::mutex mu_;
    std::vector<std::function<void()>> posted_;
    int wake_fd_ = -1;

    std::map<std::pair<TimePoint, TimerId>, TimerId> queue_;  // (due, id) -> id: run order
    std::map<TimerId, Timer> timers_;
    TimerId next_timer_id_ = 1;

    bool render_requested_ = false;
    std::function<void()> render_;
    std::vector<std::function<void()>> after_refresh_;

    std::map<int, std::function<void()>> fds_;
    std::map<int, std::function<void(int)>> signals_;
    int signal_pipe_[2] = {-1, -1};

    std::vector<std::shared_ptr<detail::WorkerState>> workers_;
    std::function<void(std::exception_ptr)> worker_error_;
    std::exception_ptr pending_error_;

    bool stopped_ = false;
    std::thread::id thread_ = std::this_thread::get_id();
};

}  // namespace vxdiag::termui
