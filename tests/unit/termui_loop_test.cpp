// The event loop and the workers of the terminal UI toolkit, headless:
// timers on the fake clock, posts from other threads, renders, exclusive
// groups, cancellation at an await and at a shielded one, futures, threads
// and channels.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/termui/app.hpp"
#include "termui/pilot.hpp"

namespace termui_loop_test {

using namespace vxdiag::termui;
using vxdiag::termui::testing::Pilot;
namespace termui = vxdiag::termui;

// An app on the fake clock with a log of what happened, stamped with the
// fake time in milliseconds since the start.
struct Fixture {
    // Declared before app so it is built first, since app takes its options, and destroyed after
    // it.
    Pilot pilot;
    App app{pilot.options()};
    TimePoint t0;
    std::vector<std::string> log;
    Fixture() {
        // t0 is read after attach so every note is stamped from the moment the app is connected.
        pilot.attach(app);
        t0 = pilot.clock().now();
    }
    EventLoop& loop() { return app.loop(); }
    // Appends the event with the fake milliseconds since t0, such as "b@200".
    void note(const std::string& what) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pilot.clock().now() - t0).count();
        log.push_back(what + "@" + std::to_string(ms));
    }
    std::string joined() const {
        std::string out;
        for (const auto& l : log) out += (out.empty() ? "" : " ") + l;
        return out;
    }
};

TEST(TermuiLoop, TimersRunInOrderOnTheFakeClock) {
    Fixture f;
    // Timers due at the same moment run in the order they were set: a1 before a2 at 100. The
    // interval set before b also runs before b+ at 250.
    f.loop().set_timer(0.3, [&] { f.note("c"); });
    f.loop().set_timer(0.1, [&] { f.note("a1"); });
    f.loop().set_timer(0.2, [&] {
        f.note("b");
        f.loop().set_timer(0.05, [&] { f.note("b+"); });  // set by a timer, due within the same advance
    });
    f.loop().set_timer(0.1, [&] { f.note("a2"); });
    TimerId gone = f.loop().set_timer(0.15, [&] { f.note("cancelled"); });
    TimerId tick = f.loop().set_interval(0.25, [&] { f.note("i"); });
    EXPECT_TRUE(f.loop().cancel_timer(gone));
    f.pilot.advance(0.05);
    EXPECT_TRUE(f.log.empty());
    // 0.05 plus 0.95 is exactly one second, so the interval tick at 1000 is included.
    f.pilot.advance(0.95);
    EXPECT_EQ(f.joined(), "a1@100 a2@100 b@200 i@250 b+@250 c@300 i@500 i@750 i@1000");
    EXPECT_TRUE(f.loop().cancel_timer(tick));
    // A timer cancels once; a second cancel of the same id reports false.
    EXPECT_FALSE(f.loop().cancel_timer(tick));
    f.pilot.advance(1);
    EXPECT_EQ(f.log.size(), 9u);

    // An interval that is late by several periods runs once, then keeps its beat.
    f.log.clear();
    f.loop().set_interval(0.1, [&] { f.note("j"); });
    // The interval was set at 2000 and first due at 2100. The clock jumps to 2350 with nothing
    // run; settle runs it once at 2350, and the next tick comes at 2400, on the old beat, not at
    // 2450.
    f.pilot.clock().advance(seconds(0.35));
    f.pilot.settle();
    f.pilot.advance(0.1);
    EXPECT_EQ(f.joined(), "j@2350 j@2400");
}

TEST(TermuiLoop, RendersAreCoalescedAndAfterRefreshRunsAfterThem) {
    Fixture f;
    int renders = 0;
    f.loop().set_render([&] { ++renders; f.note("render"); });
    f.loop().post([&] {
        // Five render requests within one post collapse into one render, and the after-refresh
        // callback runs only after that render.
        for (int i = 0; i < 5; ++i) f.loop().request_render();
        f.loop().call_after_refresh([&] { f.note("after"); });
    });
    f.pilot.settle();
    EXPECT_EQ(renders, 1);
    EXPECT_EQ(f.joined(), "render@0 after@0");
}

TEST(TermuiLoop, PostsFromEightThreadsArriveAllAndInOrderPerThread) {
    // Posts come from other threads, and run_once waits up to 5 seconds for them.
    EventLoop loop;  // real clock, real wake-ups: run_once blocks until posts come
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) loop.post([&, t, i] { seen[t].push_back(i); });
            // Posted last by each thread, so once done reaches 8, every earlier post of every
            // thread has run, given per-thread order.
            loop.post([&] { ++done; });
        });
    // The deadline turns a lost wake-up into a failed assertion instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < kThreads && std::chrono::steady_clock::now() < deadline) loop.run_once(5.0);
    for (auto& t : threads) t.join();
    ASSERT_EQ(done.load(), kThreads);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kEach)) << t;
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << t;
    }
}

TEST(TermuiWorkers, ExclusiveGroupsCancelTheOlderWorker) {
    Fixture f;
    auto job = [](Fixture* f, std::string name) -> Task<void> {
        f->note(name + " start");
        try {
            co_await termui::sleep(10);
        } catch (const Cancelled&) {
            f->note(name + " cancelled");
            throw;
        }
        f->note(name + " end");
    };
    // The third argument makes the worker exclusive within its group name: "turn" and "shell" are
    // separate groups.
    Worker a = f.app.run_worker(job(&f, "a"), "turn", true);
    Worker other = f.app.run_worker(job(&f, "other"), "shell", true);
    f.pilot.advance(1);
    // Starting b in the exclusive "turn" group at 1000 cancels a; the "shell" worker is untouched.
    Worker b = f.app.run_worker(job(&f, "b"), "turn", true);
    Worker c = f.app.run_worker(job(&f, "c"), "turn", false);  // not exclusive: cancels nobody
    f.pilot.advance(1);
    EXPECT_EQ(a.status(), WorkerStatus::Cancelled);
    EXPECT_TRUE(b.is_running());
    EXPECT_TRUE(c.is_running());
    EXPECT_TRUE(other.is_running());
    // Three left: a has ended, and b, c and other still run.
    EXPECT_EQ(f.loop().workers().size(), 3u);
    f.pilot.advance(20);
    EXPECT_EQ(b.status(), WorkerStatus::Success);
    EXPECT_EQ(f.joined(),
              "a start@0 other start@0 a cancelled@1000 b start@1000 c start@1000 other end@10000 b end@11000 c end@11000");

    // Cancelled before it ever ran: it never runs.
    Worker d = f.app.run_worker(job(&f, "d"));
    d.cancel();
    f.pilot.settle();
    EXPECT_EQ(d.status(), WorkerStatus::Cancelled);
    EXPECT_EQ(f.log.back(), "c end@11000");
}

TEST(TermuiWorkers, CancellationAtAnAwaitAndAtAShieldedOne) {
    Fixture f;
    bool cleaned = false;
    Worker w = f.app.run_worker([](Fixture* f, bool* cleaned) -> Task<void> {
        bool cancelled = false;
        try {
            co_await termui::sleep(30);
        } catch (const Cancelled&) {
            cancelled = true;
        }
        f->note(cancelled ? "plain cancelled" : "plain slept");
        // Clean-up that must run to its end even though the worker is cancelled.
        co_await shielded(termui::sleep(2));
        *cleaned = true;
        f->note("cleaned");
        co_await termui::sleep(1);  // the next unshielded await throws at once
        f->note("unreachable");
    }(&f, &cleaned));
    // At 500 ms the cancel makes the pending 30-second sleep throw Cancelled, which the body
    // catches and goes on.
    f.pilot.advance(0.5);
    w.cancel();
    f.pilot.advance(0.1);
    EXPECT_EQ(f.joined(), "plain cancelled@500");
    EXPECT_TRUE(w.is_running());
    // At 1600 ms the two-second shielded sleep from 500 has not yet ended; it ends at 2500.
    f.pilot.advance(1);
    EXPECT_FALSE(cleaned);  // the shielded wait is not cut short
    f.pilot.advance(1);
    EXPECT_TRUE(cleaned);
    EXPECT_EQ(f.joined(), "plain cancelled@500 cleaned@2500");
    EXPECT_EQ(w.status(), WorkerStatus::Cancelled);
    // The cancelled 30-second sleep and the final sleep left no timer behind.
    EXPECT_FALSE(f.loop().next_timer());  // no timer of the cancelled sleeps is left

    // A shielded wait that a cancel arrives during: the value still comes back.
    OnceFuture<int> fut;
    int got = 0;
    Worker w2 = f.app.run_worker([](OnceFuture<int>* fut, int* got) -> Task<void> {
        *got = co_await shielded(*fut);
        co_await after_refresh();
        *got = -1;
    }(&fut, &got));
    f.pilot.settle();
    // The cancel arrives while the worker waits on a shielded future, so it keeps running until
    // the value comes.
    w2.cancel();
    f.pilot.settle();
    EXPECT_TRUE(w2.is_running());
    // The value is stored, then the next unshielded await, after_refresh, throws, so got stays 7
    // and never becomes -1.
    fut.resolve(7);
    f.pilot.settle();
    EXPECT_EQ(got, 7);
    EXPECT_EQ(w2.status(), WorkerStatus::Cancelled);
}

TEST(TermuiWorkers, AFutureResolvesOnceAndEveryAwaiterSeesTheFirstValue) {
    Fixture f;
    OnceFuture<std::string> fut;
    std::vector<std::string> got;
    auto waiter = [](OnceFuture<std::string>* fut, std::vector<std::string>* got) -> Task<void> {
        got->push_back(co_await *fut);
    };
    f.app.run_worker(waiter(&fut, &got));
    f.app.run_worker(waiter(&fut, &got));
    f.pilot.settle();
    EXPECT_TRUE(got.empty());
    // Only the first settlement counts: later resolve or fail calls return false and change
    // nothing.
    std::thread([&] { EXPECT_TRUE(fut.resolve("approve")); }).join();  // from another thread
    EXPECT_FALSE(fut.resolve("reject"));
    EXPECT_FALSE(fut.fail(std::make_exception_ptr(std::runtime_error("late"))));
    // run_until is used because the resolve came from another thread and the loop must be woken.
    ASSERT_TRUE(f.pilot.run_until([&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"approve", "approve"}));
    f.app.run_worker(waiter(&fut, &got));  // awaiting a settled future does not wait
    f.pilot.settle();
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(fut.value(), "approve");

    // A failed future throws its failure at the await.
    OnceFuture<void> failing;
    std::string error;
    f.app.run_worker([](OnceFuture<void>* fut, std::string* error) -> Task<void> {
        try {
            co_await *fut;
        } catch (const std::exception& e) {
            *error = e.what();
        }
    }(&failing, &error));
    failing.fail(std::make_exception_ptr(std::runtime_error("menu closed")));
    f.pilot.settle();
    EXPECT_EQ(error, "menu closed");
}

TEST(TermuiWorkers, ToThreadResultsFailuresAndAResultAfterCancel) {
    Fixture f;
    int got = 0;
    std::string error;
    f.app.run_worker([](int* got, std::string* error) -> Task<void> {
        *got = co_await to_thread([] { return 42; });
        try {
            co_await to_thread([] { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
            *error = e.what();
        }
    }(&got, &error));
    f.pilot.settle();
    // The pilot's executor holds thread jobs until they are released; only the first is pending,
    // since the second to_thread is not reached yet.
    EXPECT_EQ(f.pilot.executor().pending(), 1u);
    EXPECT_EQ(got, 0);
    f.pilot.release_threads();
    EXPECT_EQ(got, 42);
    f.pilot.release_threads();
    EXPECT_EQ(error, "disk full");

    // Cancelled while its thread works: the worker ends at once and the
    // result that arrives later is dropped.
    bool resumed = false;
    std::atomic<bool> ran{false};
    Worker w = f.app.run_worker([](bool* resumed, std::atomic<bool>* ran) -> Task<void> {
        co_await to_thread([ran] {
            *ran = true;
            return std::string("late");
        });
        *resumed = true;
    }(&resumed, &ran));
    f.pilot.settle();
    w.cancel();
    f.pilot.settle();
    EXPECT_EQ(w.status(), WorkerStatus::Cancelled);
    EXPECT_FALSE(ran);
    // The held job still runs when released, and release_threads returns how many ran, but the
    // cancelled worker is not resumed with its result.
    EXPECT_EQ(f.pilot.release_threads(), 1u);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(resumed);
}

TEST(TermuiWorkers, ToThreadOnTheLoopsOwnPool) {
    // Without a pilot the jobs run on real threads, and run_once waits for their results.
    EventLoop loop;  // steady clock, a pool of its own
    constexpr int kWorkers = 64;
    std::vector<int> got(kWorkers, -1);
    int done = 0;
    for (int i = 0; i < kWorkers; ++i)
        run_worker(loop, [](int i, std::vector<int>* got, int* done) -> Task<void> {
            (*got)[i] = co_await to_thread([i] { return i * i; });
            co_await termui::sleep(0.001);
            ++*done;
        }(i, &got, &done));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < kWorkers && std::chrono::steady_clock::now() < deadline) loop.run_once(1.0);
    ASSERT_EQ(done, kWorkers);
    for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(got[i], i * i);
}

TEST(TermuiWorkers, AChannelFilledAndClosedByAnotherThread) {
    Fixture f;
    Channel<int> ch;
    std::vector<int> got;
    bool ended = false;
    Worker w = f.app.run_worker([](Channel<int>* ch, std::vector<int>* got, bool* ended) -> Task<void> {
        while (auto item = co_await ch->receive()) got->push_back(*item);
        *ended = true;
    }(&ch, &got, &ended));
    f.pilot.settle();
    std::thread producer([&] {
        for (int i = 0; i < 500; ++i) ch.send(i);
        ch.close();
    });
    ASSERT_TRUE(f.pilot.run_until([&] { return ended; }));
    producer.join();
    ASSERT_EQ(got.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], i);
    // After close, send returns false and the value is dropped.
    EXPECT_FALSE(ch.send(1));  // closed: dropped
    f.pilot.settle();
    EXPECT_EQ(w.status(), WorkerStatus::Success);
}

TEST(TermuiWorkers, NestedTasksErrorsAndDestroyedWorkers) {
    Fixture f;
    auto child = [](int v) -> Task<int> {
        co_await termui::sleep(1);
        if (v < 0) throw std::invalid_argument("negative");
        co_return v * 2;
    };
    int sum = 0;
    std::string caught;
    f.app.run_worker([](decltype(child) child, int* sum, std::string* caught) -> Task<void> {
        *sum += co_await child(5);
        try {
            *sum += co_await child(-1);
        } catch (const std::invalid_argument& e) {
            *caught = e.what();
        }
    }(child, &sum, &caught));
    // child(5) gives 10 after one second; child(-1) throws after another, so three seconds covers
    // both.
    f.pilot.advance(3);
    EXPECT_EQ(sum, 10);
    EXPECT_EQ(caught, "negative");

    // An error nobody catches ends the run (or goes to the handler).
    f.app.run_worker([]() -> Task<void> {
        co_await after_refresh();
        throw std::runtime_error("worker failed");
    }());
    // With no error handler set, the uncaught worker error comes out of settle.
    EXPECT_THROW(f.pilot.settle(), std::runtime_error);
    std::string handled;
    f.loop().set_worker_error_handler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            handled = x.what();
        }
    });
    f.app.run_worker([]() -> Task<void> {
        co_await after_refresh();
        throw std::runtime_error("handled");
    }());
    f.pilot.settle();
    EXPECT_EQ(handled, "handled");

    // A loop destroyed under a waiting worker destroys its frame (its
    // destructors run); a future settled afterwards wakes nobody.
    bool destroyed = false;
    OnceFuture<int> outlives;
    {
        FakeClock clock;
        EventLoop loop(&clock);
        struct Flag {
            bool* b;
            ~Flag() { *b = true; }
        };
        // The loop is destroyed with this worker still asleep: its frame is destroyed, so Flag's
        // destructor sets destroyed.
        run_worker(loop, [](bool* b) -> Task<void> {
            Flag flag{b};
            co_await termui::sleep(100);
        }(&destroyed));
        run_worker(loop, [](OnceFuture<int>* fut) -> Task<void> { co_await *fut; }(&outlives));
        loop.run_once(0);
        EXPECT_TRUE(loop.next_timer());
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
    // The future was never settled, so resolve succeeds even though its only awaiter is gone.
    EXPECT_TRUE(outlives.resolve(1));
}

}  // namespace termui_loop_test
