#pragma once
// The events of one agent run and the reader's end of their queue.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/messages.hpp"
#include "handler/agent/runtime/runtime.hpp"

namespace vxdiag::agent {

struct StreamEvent {
    Namespace ns;      // empty: the main agent
    std::string mode;  // "messages" or "updates"
    // mode "messages": a streamed piece of a reply (Message::chunk), a tool
    // message, or another message added to the state; with its metadata
    // ({"node", "step"}, or what the emitting middleware gave).
    MessagePtr message;
    Value metadata;
    // mode "updates": {step name: the changes it made} ("model", "tools",
    // "<middleware>.before_agent", ...).
    Value data;

    bool main_agent() const { return ns.empty(); }
};

// A run in progress. The run works on a thread of its own; the reader takes
// its events either blocking (next) or, from an event loop, when told that
// some are ready (on_ready + poll). Destroying the stream cancels the run and
// waits for it to stop.
class RunStream {
public:
    enum class Poll { Event, Pending, End };

    RunStream(RunStream&&) noexcept;
    RunStream& operator=(RunStream&&) noexcept;
    RunStream(const RunStream&) = delete;
    RunStream& operator=(const RunStream&) = delete;
    ~RunStream();

    // The next event, waiting for it; nullopt once the run has ended and every
    // event was taken. A run that failed rethrows its error here (once). After
    // cancel() it waits for the run to stop (its checkpoint written) and
    // returns nullopt.
    std::optional<StreamEvent> next();

    // Without waiting: Event (and `out` set), Pending (nothing yet) or End.
    // End rethrows the run's error like next().
    Poll poll(StreamEvent& out);

    // Called on the run's thread each time an event is queued and when the
    // run ends (also at once when events are already waiting). It must not
    // block or destroy this stream; it should only wake the reader. It may
    // run once more after poll reported End: what it uses must live until the
    // stream is destroyed.
    void on_ready(std::function<void()> callback);

    // Stops the run at its next step: the model's reply is aborted and the
    // tools see their stop token requested. Returns at once.
    void cancel();
    bool cancelled() const;

    // The queue between a run and its reader (used by the runtime).
    struct Channel {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<StreamEvent> queue;
        bool closed = false;
        bool error_taken = false;
        std::exception_ptr error;
        std::function<void()> on_ready;
        std::stop_source stop;

        void push(StreamEvent event);
        // Several events at once: one lock and one wake-up of the reader.
        void push_all(std::vector<StreamEvent> events);
        void close(std::exception_ptr error);
    };

    RunStream(std::shared_ptr<Channel> channel, std::thread worker);

private:
    std::optional<StreamEvent> take_locked(std::unique_lock<std::mutex>& lock);
    void join();

    std::shared_ptr<Channel> channel_;
    std::thread worker_;
};

}  // namespace vxdiag::agent
