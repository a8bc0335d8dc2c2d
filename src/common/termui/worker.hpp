#pragma once
// Workers: C++20 coroutines that run on the event loop. A worker is started
// with run_worker(loop, task, group, exclusive); it runs between its awaits
// on the loop's thread, so it may touch what only the loop touches.
//
// Cancellation is a request: Worker::cancel() makes the worker's current
// await (or its next one) throw Cancelled. An await wrapped in shielded()
// is spared: it runs to its end and the next unshielded await throws. An
// exclusive worker cancels the unfinished workers of its group first.
//
// Awaitables: sleep(seconds) on the loop's clock, after_refresh(),
// to_thread(fn) (fn runs on the loop's executor; when the worker is
// cancelled meanwhile, its result is dropped when it arrives), a
// OnceFuture<T> (resolved at most once, from any thread), a
// Channel<T>::receive() (another thread sends and closes) and another Task.
#include <atomic>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/termui/event_loop.hpp"

namespace vxdiag::termui {

// Thrown at the await of a cancelled worker. Not a std::exception, so that
// generic catches of failures let it through.
struct Cancelled {};

enum class WorkerStatus { Pending, Running, Success, Cancelled, Error };

template <class T = void>
class Task;

namespace detail {

// Resumes one suspended coroutine at most once, on the loop's thread.
class Waker : public std::enable_shared_from_this<Waker> {
public:
    Waker(EventLoop* loop, std::coroutine_handle<> h) : loop_(loop), h_(h) {}
    // On the loop's thread.
    void wake() {
        if (fired_) return;
        fired_ = true;
        h_.resume();
    }
    // From any thread: wakes on the loop's next turn. Nothing is posted once
    // the waiting is over (a frame that died disarms its waker first).
    void wake_soon() {
        if (fired_.load()) return;
        loop_->post([self = shared_from_this()] { self->wake(); });
    }
    void disarm() { fired_ = true; }
    bool fired() const { return fired_.load(); }

private:
    EventLoop* loop_;
    std::coroutine_handle<> h_;
    std::atomic<bool> fired_{false};
};

// What a worker can co_await. A derived awaitable provides
//   bool ready();                    result available without waiting
//   void start(EventLoop&, std::shared_ptr<Waker>);  begin; wake() later on
//                                    the loop (never from inside start)
//   R result();                      the value, or throws the failure
//   void abandon();                  the waiting was given up (cancelled)
struct AwaitableBase {
    bool shielded_ = false;
    void abandon() {}
};

class Suspension {
public:
    virtual void cancel() = 0;

protected:
    ~Suspension() = default;
};

class WorkerState : public std::enable_shared_from_this<WorkerState> {
public:
    EventLoop* loop = nullptr;
    std::string group;
    WorkerStatus status = WorkerStatus::Pending;
    bool cancel_requested = false;
    std::coroutine_handle<> root;
    Suspension* suspended = nullptr;  // the unshielded await it waits at
    std::exception_ptr error;
    std::vector<std::function<void()>> on_done;

    void start();
    void cancel();
    // The root task ended (its frame is destroyed on the loop's next turn).
    void finish(std::exception_ptr e);
    void destroy();
    bool finished() const {
        return status == WorkerStatus::Success || status == WorkerStatus::Cancelled || status == WorkerStatus::Error;
    }
};

template <class A>
class Guarded final : public Suspension {
public:
    Guarded(A& a, WorkerState* w) : a_(a), w_(w) {}
    Guarded(const Guarded&) = delete;
    ~Guarded() {
        if (waker_ && !waker_->fired()) {  // the frame dies while waiting here
            waker_->disarm();
            a_.abandon();
        }
        if (w_ && w_->suspended == this) w_->suspended = nullptr;
    }
    bool await_ready() {
        if (!w_) throw std::logic_error("a toolkit awaitable was awaited outside a worker");
        return cancelled() || a_.ready();
    }
    void await_suspend(std::coroutine_handle<> h) {
        waker_ = std::make_shared<Waker>(w_->loop, h);
        if (!a_.shielded_) w_->suspended = this;
        a_.start(*w_->loop, waker_);
    }
    decltype(auto) await_resume() {
        if (w_->suspended == this) w_->suspended = nullptr;
        if (cancelled()) throw Cancelled{};
        return a_.result();
    }
    void cancel() override {
        if (!waker_ || waker_->fired()) return;
        auto w = waker_;  // this object ends while the coroutine goes on
        a_.abandon();
        w->wake();
    }

private:
    bool cancelled() const { return w_->cancel_requested && !a_.shielded_; }
    A& a_;
    WorkerState* w_;
    std::shared_ptr<Waker> waker_;
};

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<Task<T>> : std::true_type {};

template <class P>
class TaskAwaiter;

struct PromiseBase {
    WorkerState* worker = nullptr;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    void unhandled_exception() { error = std::current_exception(); }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto& p = h.promise();
            if (p.continuation) return p.continuation;
            if (p.worker) p.worker->finish(p.error);
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    template <class A>
    auto await_transform(A&& a) {
        using D = std::remove_cvref_t<A>;
        if constexpr (is_task<D>::value) {
            return TaskAwaiter<typename D::promise_type>(a.h_, worker);
        } else {
            static_assert(std::is_base_of_v<AwaitableBase, D>, "a worker awaits only the toolkit's awaitables");
            return Guarded<D>(a, worker);
        }
    }
};

template <class T>
struct ValuePromise : PromiseBase {
    std::optional<T> value;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() { return std::move(*value); }
};
template <>
struct ValuePromise<void> : PromiseBase {
    void return_void() {}
    void take() {}
};

// Runs a child task inside the same worker and hands back its result.
template <class P>
class TaskAwaiter {
public:
    TaskAwaiter(std::coroutine_handle<P> child, WorkerState* w) : child_(child), w_(w) {}
    bool await_ready() {
        if (!w_) throw std::logic_error("a task was awaited outside a worker");
        return w_->cancel_requested;  // cancelled: throw without starting it
    }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) {
        child_.promise().worker = w_;
        child_.promise().continuation = parent;
        return child_;
    }
    decltype(auto) await_resume() {
        if (!child_.done()) throw Cancelled{};
        if (child_.promise().error) std::rethrow_exception(child_.promise().error);
        return child_.promise().take();
    }

private:
    std::coroutine_handle<P> child_;
    WorkerState* w_;
};

}  // namespace detail

// A lazily started coroutine; it runs as a worker (run_worker) or when
// another task of a worker awaits it.
template <class T>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::ValuePromise<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~Task() {
        if (h_) h_.destroy();
    }
    std::coroutine_handle<promise_type> release() { return std::exchange(h_, {}); }

private:
    friend struct detail::PromiseBase;
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

// A handle on a worker; copies refer to the same worker.
class Worker {
public:
    Worker() = default;
    explicit Worker(std::shared_ptr<detail::WorkerState> s) : s_(std::move(s)) {}
    explicit operator bool() const { return s_ != nullptr; }

    // Requests cancellation (on the loop's thread); the worker's clean-up
    // runs when it reaches the await.
    void cancel() {
        if (s_) s_->cancel();
    }
    WorkerStatus status() const { return s_ ? s_->status : WorkerStatus::Success; }
    bool is_finished() const { return !s_ || s_->finished(); }
    bool is_running() const { return s_ && !s_->finished(); }
    bool is_cancelled() const { return s_ && s_->cancel_requested; }
    const std::string& group() const { return s_->group; }
    std::exception_ptr error() const { return s_ ? s_->error : nullptr; }
    // Runs `fn` on the loop once the worker has finished (at once if it has).
    void on_finished(std::function<void()> fn);
    friend bool operator==(const Worker& a, const Worker& b) { return a.s_ == b.s_; }

private:
    std::shared_ptr<detail::WorkerState> s_;
};

// Starts `task` as a worker of `group` on the loop's next turn.
Worker run_worker(EventLoop& loop, Task<void> task, const std::string& group = "default", bool exclusive = false);

// co_await shielded(x): cancellation does not interrupt this await.
template <class A>
class Shielded : public detail::AwaitableBase {
public:
    explicit Shielded(A&& a) : a_(std::forward<A>(a)) { shielded_ = true; }
    bool ready() { return a_.ready(); }
    void start(EventLoop& loop, std::shared_ptr<detail::Waker> w) { a_.start(loop, std::move(w)); }
    decltype(auto) result() { return a_.result(); }
    void abandon() { a_.abandon(); }

private:
    A a_;  // a reference for an lvalue operand
};
template <class A>
Shielded<A> shielded(A&& a) {
    return Shielded<A>(std::forward<A>(a));
}

class Sleep : public detail::AwaitableBase {
public:
    explicit Sleep(double seconds) : seconds_(seconds) {}
    bool ready() { return false; }
    void start(EventLoop& loop, std::shared_ptr<detail::Waker> w) {
        loop_ = &loop;
        id_ = loop.set_timer(seconds_, [w] { w->wake(); });
    }
    void result() {}
    void abandon() {
        if (loop_) loop_->cancel_timer(id_);
    }

private:
    double seconds_;
    EventLoop* loop_ = nullptr;
    TimerId id_ = 0;
};
inline Sleep sleep(double seconds) { return Sleep(seconds); }

class AfterRefresh : public detail::AwaitableBase {
public:
    bool ready() { return false; }
    void start(EventLoop& loop, std::shared_ptr<detail::Waker> w) {
        loop.call_after_refresh([w] { w->wake(); });
    }
    void result() {}
};
inline AfterRefresh after_refresh() { return {}; }

template <class F>
class ToThread : public detail::AwaitableBase {
public:
    using R = std::invoke_result_t<F&>;
    explicit ToThread(F fn) : fn_(std::move(fn)) {}
    bool ready() { return false; }
    void start(EventLoop& loop, std::shared_ptr<detail::Waker> w) {
        st_ = std::make_shared<State>();
        loop.executor().submit([st = st_, fn = std::move(fn_), w]() mutable {
            try {
                if constexpr (std::is_void_v<R>) fn();
                else st->value.emplace(fn());
            } catch (...) {
                st->error = std::current_exception();
            }
            w->wake_soon();
        });
    }
    R result() {
        if (st_->error) std::rethrow_exception(st_->error);
        if constexpr (!std::is_void_v<R>) return std::move(*st_->value);
    }

private:
    struct State {
        std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
        std::exception_ptr error;
    };
    F fn_;
    std::shared_ptr<State> st_;
};
template <class F>
ToThread<std::decay_t<F>> to_thread(F&& fn) {
    return ToThread<std::decay_t<F>>(std::forward<F>(fn));
}

// A value that arrives once. resolve() and fail() work from any thread and
// return false when the future was settled already (the value is kept).
// Awaiting gives a copy of the value or throws the failure.
template <class T>
class OnceFuture : public detail::AwaitableBase {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    bool resolve(Stored v = {}) { return settle(std::move(v), nullptr); }
    bool fail(std::exception_ptr e) { return settle(std::nullopt, std::move(e)); }
    bool done() const {
        std::lock_guard<std::mutex> lock(st_->mu);
        return st_->done;
    }
    // The value once resolved; none before or after a failure.
    std::optional<Stored> value() const {
        std::lock_guard<std::mutex> lock(st_->mu);
        return st_->value;
    }

    bool ready() { return done(); }
    void start(EventLoop&, std::shared_ptr<detail::Waker> w) {
        std::unique_lock<std::mutex> lock(st_->mu);
        if (!st_->done) return st_->waiters.push_back(w);
        lock.unlock();
        w->wake_soon();
    }
    T result() {
        std::lock_guard<std::mutex> lock(st_->mu);
        if (st_->error) std::rethrow_exception(st_->error);
        if constexpr (!std::is_void_v<T>) return *st_->value;
    }

private:
    struct State {
        mutable std::mutex mu;
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        // Weak: a waiter whose frame is gone is not woken.
        std::vector<std::weak_ptr<detail::Waker>> waiters;
    };
    bool settle(std::optional<Stored> v, std::exception_ptr e) {
        std::vector<std::weak_ptr<detail::Waker>> waiters;
        {
            std::lock_guard<std::mutex> lock(st_->mu);
            if (st_->done) return false;
            st_->done = true;
            st_->value = std::move(v);
            st_->error = std::move(e);
            waiters.swap(st_->waiters);
        }
        for (auto& weak : waiters)
            if (auto w = weak.lock()) w->wake_soon();
        return true;
    }
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Items from other threads to one receiving worker, in order. After close()
// the receiver gets what is left and then none.
template <class T>
class Channel {
    struct State {
        std::mutex mu;
        std::deque<T> items;
        bool closed = false;
        std::shared_ptr<detail::Waker> waiter;
    };

public:
    // False (and the item dropped) once the channel is closed.
    bool send(T item) {
        std::shared_ptr<detail::Waker> w;
        {
            std::lock_guard<std::mutex> lock(st_->mu);
            if (st_->closed) return false;
            st_->items.push_back(std::move(item));
            w = std::move(st_->waiter);
        }
        if (w) w->wake_soon();
        return true;
    }
    void close() {
        std::shared_ptr<detail::Waker> w;
        {
            std::lock_guard<std::mutex> lock(st_->mu);
            st_->closed = true;
            w = std::move(st_->waiter);
        }
        if (w) w->wake_soon();
    }
    bool closed() const {
        std::lock_guard<std::mutex> lock(st_->mu);
        return st_->closed;
    }
    std::optional<T> try_receive() { return take(*st_); }

    class Receive : public detail::AwaitableBase {
    public:
        explicit Receive(std::shared_ptr<State> st) : st_(std::move(st)) {}
        bool ready() {
            std::lock_guard<std::mutex> lock(st_->mu);
            return !st_->items.empty() || st_->closed;
        }
        void start(EventLoop&, std::shared_ptr<detail::Waker> w) {
            std::unique_lock<std::mutex> lock(st_->mu);
            if (st_->items.empty() && !st_->closed) return void(st_->waiter = std::move(w));
            lock.unlock();
            w->wake_soon();
        }
        std::optional<T> result() { return take(*st_); }
        void abandon() {
            std::lock_guard<std::mutex> lock(st_->mu);
            st_->waiter.reset();
        }

    private:
        std::shared_ptr<State> st_;
    };
    // The next item; none once the channel is closed and empty.
    Receive receive() { return Receive(st_); }

private:
    static std::optional<T> take(State& s) {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.items.empty()) return std::nullopt;
        std::optional<T> v(std::move(s.items.front()));
        s.items.pop_front();
        return v;
    }
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace vxdiag::termui
