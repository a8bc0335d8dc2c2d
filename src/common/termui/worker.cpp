/*
 * Drives a worker's life on the event loop. run_worker hands the coroutine to a WorkerState, lists
 * it in the loop and posts start. cancel records the request and, once the worker is running,
 * wakes the await it waits at. finish runs when the root task ends: it sets the final status and
 * posts a clean-up that frees the frame, unlists the worker, runs the on_finished callbacks and
 * reports an error.
 */
#include "common/termui/worker.hpp"

#include <algorithm>

namespace vxdiag::termui {

namespace detail {

void WorkerState::start() {
    if (finished()) return;
    // Cancelled before its first turn: the body is never resumed and the worker ends as Cancelled.
    if (cancel_requested) {
        finish(nullptr);  // never ran
        return;
    }
    status = WorkerStatus::Running;
    // The task starts suspended, so this first resume runs its body.
    root.resume();
}

void WorkerState::cancel() {
    if (finished() || cancel_requested) return;
    cancel_requested = true;
    if (status == WorkerStatus::Pending) return;  // start() ends it
    // Wake the await it waits at from the loop, not from the caller's stack.
    loop->post([self = shared_from_this()] {
        // Guarded::cancel abandons the awaitable and resumes the coroutine, whose await then
        // throws Cancelled.
        if (self->suspended) self->suspended->cancel();
    });
}

void WorkerState::finish(std::exception_ptr e) {
    bool was_cancel = false;
    if (e) {
        try {
            std::rethrow_exception(e);
        } catch (const Cancelled&) {
            was_cancel = true;
        } catch (...) {
        }
    }
    // A normal return after a cancel request, e.g. when the body caught Cancelled, still counts as
    // Cancelled.
    if (was_cancel || (cancel_requested && !e)) {
        status = WorkerStatus::Cancelled;
    } else if (e) {
        status = WorkerStatus::Error;
        error = e;
    } else {
        status = WorkerStatus::Success;
    }
    // finish runs inside the frame's final suspend, so the frame is destroyed on a later turn.
    loop->post([self = shared_from_this()] {
        self->destroy();
        auto& list = self->loop->workers_;
        list.erase(std::remove(list.begin(), list.end(), self), list.end());
        // root is null by now, so on_finished called from a callback posts its function instead.
        auto callbacks = std::move(self->on_done);
        self->on_done.clear();
        for (auto& fn : callbacks) fn();
        if (self->status == WorkerStatus::Error) self->loop->report(self->error);
    });
}

void WorkerState::destroy() {
    if (root) std::exchange(root, {}).destroy();
}

}  // namespace detail

void Worker::on_finished(std::function<void()> fn) {
    if (!s_) return;
    // Finished with root still set means the clean-up is pending, so queuing makes fn run after
    // it.
    if (s_->finished() && !s_->root) s_->loop->post(std::move(fn));
    else s_->on_done.push_back(std::move(fn));
}

Worker run_worker_impl(EventLoop& loop, std::shared_ptr<detail::WorkerState> ws, const std::string& group,
                       bool exclusive) {
    // Same-group workers are cancelled before this one is listed, so it does not cancel itself.
    if (exclusive)
        for (auto& w : loop.workers_)
            if (w->group == group) w->cancel();
    ws->loop = &loop;
    ws->group = group;
    loop.workers_.push_back(ws);
    loop.post([ws] { ws->start(); });
    return Worker(ws);
}

Worker run_worker(EventLoop& loop, Task<void> task, const std::string& group, bool exclusive) {
    auto ws = std::make_shared<detail::WorkerState>();
    // The WorkerState takes over the frame, and the promise's worker pointer lets awaits inside
    // find it.
    auto h = task.release();
    h.promise().worker = ws.get();
    ws->root = h;
    return run_worker_impl(loop, std::move(ws), group, exclusive);
}

std::vector<Worker> EventLoop::workers() const {
    std::vector<Worker> out;
    for (auto& w : workers_)
        if (!w->finished()) out.emplace_back(w);
    return out;
}

void EventLoop::cancel_workers(const std::string& group) {
    auto list = workers_;
    // An empty group cancels every worker.
    for (auto& w : list)
        if (group.empty() || w->group == group) w->cancel();
}

bool EventLoop::shutdown_workers(double max_wait) {
    cancel_workers();
    auto deadline = std::chrono::steady_clock::now() + seconds(max_wait);
    auto saved = std::move(worker_error_);
    worker_error_ = [](std::exception_ptr) {};  // failures while stopping are of no use now
    while (!workers_.empty() && std::chrono::steady_clock::now() < deadline) run_once(0.01);
    worker_error_ = std::move(saved);
    return workers_.empty();
}

}  // namespace vxdiag::termui
