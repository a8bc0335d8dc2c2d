/*
 * Carries one agent run's events from its worker thread to a single reader. The worker pushes
 * events into the shared Channel and closes it, with an error if the run failed; the reader takes
 * them with next or poll, optionally woken through on_ready. Cancelling goes through the channel's
 * stop source, and the stream joins the worker when destroyed or assigned over.
 */
#include "handler/agent/runtime/run_stream.hpp"

namespace vxdiag::agent {

// The callback is copied under the lock and run after it is released, so it may call poll, which
// takes the same mutex; events pushed after close are dropped.
void RunStream::Channel::push(StreamEvent event) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        queue.push_back(std::move(event));
        notify = on_ready;
    }
    cv.notify_all();
    if (notify) notify();
}

void RunStream::Channel::push_all(std::vector<StreamEvent> events) {
    if (events.empty()) return;
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        for (auto& e : events) queue.push_back(std::move(e));
        notify = on_ready;
    }
    cv.notify_all();
    if (notify) notify();
}

void RunStream::Channel::close(std::exception_ptr err) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex);
        closed = true;
        error = std::move(err);
        notify = on_ready;
    }
    cv.notify_all();
    if (notify) notify();
}

RunStream::RunStream(std::shared_ptr<Channel> channel, std::thread worker)
    : channel_(std::move(channel)), worker_(std::move(worker)) {}

RunStream::RunStream(RunStream&&) noexcept = default;

// The current run is cancelled and joined before the other's channel and thread are taken, since
// assigning over a joinable std::thread calls std::terminate.
RunStream& RunStream::operator=(RunStream&& other) noexcept {
    if (this != &other) {
        if (channel_) cancel();
        join();
        channel_ = std::move(other.channel_);
        worker_ = std::move(other.worker_);
    }
    return *this;
}

RunStream::~RunStream() {
    if (channel_) cancel();
    join();
}

void RunStream::join() {
    if (worker_.joinable()) worker_.join();
}

// Called with the mutex held. The error is thrown only after every event was taken, and only once;
// the lock is released first so the exception leaves with the mutex free.
std::optional<StreamEvent> RunStream::take_locked(std::unique_lock<std::mutex>& lock) {
    Channel& c = *channel_;
    if (c.stop.stop_requested()) {
        // A cancelled run's events are no longer wanted.
        c.queue.clear();
        return std::nullopt;
    }
    if (!c.queue.empty()) {
        StreamEvent e = std::move(c.queue.front());
        c.queue.pop_front();
        return e;
    }
    if (c.closed && c.error && !c.error_taken) {
        c.error_taken = true;
        std::exception_ptr err = c.error;
        lock.unlock();
        std::rethrow_exception(err);
    }
    return std::nullopt;
}

std::optional<StreamEvent> RunStream::next() {
    if (!channel_) return std::nullopt;
    std::unique_lock lock(channel_->mutex);
    // After cancel a non-empty queue no longer wakes the reader, so it waits until the run closes
    // the channel.
    channel_->cv.wait(lock, [&] {
        return channel_->closed || (!channel_->queue.empty() && !channel_->stop.stop_requested());
    });
    return take_locked(lock);
}

RunStream::Poll RunStream::poll(StreamEvent& out) {
    if (!channel_) return Poll::End;
    std::unique_lock lock(channel_->mutex);
    // Read before take_locked, which may unlock to rethrow; End is reported only if the channel
    // was already closed and nothing was left.
    bool closed = channel_->closed;
    auto e = take_locked(lock);
    if (e) {
        out = std::move(*e);
        return Poll::Event;
    }
    return closed ? Poll::End : Poll::Pending;
}

void RunStream::on_ready(std::function<void()> callback) {
    if (!channel_) return;
    bool ready;
    {
        std::lock_guard lock(channel_->mutex);
        // Run at once when something is already pending, so events pushed before the callback was
        // set still wake the reader.
        channel_->on_ready = callback;
        ready = !channel_->queue.empty() || channel_->closed;
    }
    if (ready && callback) callback();
}

void RunStream::cancel() {
    if (!channel_) return;
    channel_->stop.request_stop();
    channel_->cv.notify_all();
}

bool RunStream::cancelled() const { return channel_ && channel_->stop.stop_requested(); }

}  // namespace vxdiag::agent
