// The exit's wait for work that outlived its caller: it returns once the last
// such thread has ended, its thread-local state freed, and not before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/lingering_work.hpp"

namespace {

using namespace std::chrono_literals;

// The count is the process's: a command an earlier test gave up on (in the
// one-process run) may still be ending. Each test starts once that is done.
bool drained() { return vxdiag::wait_for_lingering_work(60s); }

// Freed when its thread ends, after the thread's body: slowly, as a library
// freeing its per-thread state may be, so that a wait that ends with the body
// is caught.
std::atomic<int> g_thread_states_freed{0};
struct ThreadState {
    ~ThreadState() {
        std::this_thread::sleep_for(20ms);
        g_thread_states_freed.fetch_add(1);
    }
};
thread_local ThreadState t_state;

TEST(LingeringWork, TheWaitEndsWithTheLastThreadAndNotBefore) {
    ASSERT_TRUE(drained()) << "an earlier test's work never ended";
    for (int threads : {1, 10, 100}) {
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
        std::atomic<int> released{0};
        g_thread_states_freed = 0;
        for (int i = 0; i < threads; ++i) {
            vxdiag::start_lingering_thread([&] {
                (void)&t_state;  // this thread has the state to free
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return release; });
                lock.unlock();
                released.fetch_add(1);
            });
        }
        EXPECT_EQ(vxdiag::lingering_work_count(), threads);
        EXPECT_FALSE(vxdiag::wait_for_lingering_work(50ms)) << threads << " threads still run";
        {
            std::lock_guard<std::mutex> lock(mu);
            release = true;
        }
        cv.notify_all();
        ASSERT_TRUE(vxdiag::wait_for_lingering_work(60s));
        EXPECT_EQ(released.load(), threads);
        EXPECT_EQ(g_thread_states_freed.load(), threads) << "the wait ended before the threads did";
        EXPECT_EQ(vxdiag::lingering_work_count(), 0);
    }
}

TEST(LingeringWork, AThrowingBodyEndsItsThreadAndIsNotWaitedFor) {
    ASSERT_TRUE(drained()) << "an earlier test's work never ended";
    vxdiag::start_lingering_thread([] { throw std::runtime_error("the command failed"); });
    EXPECT_TRUE(vxdiag::wait_for_lingering_work(60s));
    EXPECT_EQ(vxdiag::lingering_work_count(), 0);
}

// Freed slowly after its thread's body: a thread that counts as done yet has
// not ended, the moment a fork may catch.
struct SlowThreadState {
    ~SlowThreadState() { std::this_thread::sleep_for(1500ms); }
};
thread_local SlowThreadState t_slow_state;

// An inspection's worker is a fork of a process that may have such threads:
// one still running, one done but not yet ended. The child has neither, so
// its own work must neither wait for nor join them.
TEST(LingeringWork, AForkedChildStartsWithNoneOfItsParentsThreads) {
    ASSERT_TRUE(drained()) << "an earlier test's work never ended";
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    vxdiag::start_lingering_thread([&] {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return release; });
    });
    vxdiag::start_lingering_thread([] { (void)&t_slow_state; });
    while (vxdiag::lingering_work_count() != 1) std::this_thread::sleep_for(1ms);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a join of a thread the child lacks never returns
        bool none = vxdiag::lingering_work_count() == 0;
        vxdiag::start_lingering_thread([] {});
        bool drained_here = vxdiag::wait_for_lingering_work(5s);
        _exit(none && drained_here && vxdiag::lingering_work_count() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the child hung joining its parent's thread" : "the child counted its parent's threads");

    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(vxdiag::wait_for_lingering_work(60s));
}

}  // namespace
