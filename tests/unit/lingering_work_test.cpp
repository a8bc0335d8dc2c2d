// The exit's wait for work that outlived its caller: it returns once the last
// such thread has released what it held, and not before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/lingering_work.hpp"

namespace {

using namespace std::chrono_literals;

// The count is the process's: a command an earlier test gave up on (in the
// one-process run) may still be ending. Each test starts once that is done.
bool drained() { return vxdiag::wait_for_lingering_work(60s); }

TEST(LingeringWork, TheWaitEndsWithTheLastThreadAndNotBefore) {
    ASSERT_TRUE(drained()) << "an earlier test's work never ended";
    for (int threads : {1, 10, 100}) {
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
        std::atomic<int> released{0};
        for (int i = 0; i < threads; ++i) {
            std::thread([&, work = vxdiag::LingeringWork()]() mutable {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return release; });
                lock.unlock();
                released.fetch_add(1);
                vxdiag::LingeringWork end = std::move(work);
            }).detach();
        }
        EXPECT_EQ(vxdiag::lingering_work_count(), threads);
        EXPECT_FALSE(vxdiag::wait_for_lingering_work(50ms)) << threads << " threads still hold theirs";
        {
            std::lock_guard<std::mutex> lock(mu);
            release = true;
        }
        cv.notify_all();
        ASSERT_TRUE(vxdiag::wait_for_lingering_work(60s));
        EXPECT_EQ(released.load(), threads);
        EXPECT_EQ(vxdiag::lingering_work_count(), 0);
    }
}

TEST(LingeringWork, AThreadThatCouldNotStartIsNotWaitedFor) {
    ASSERT_TRUE(drained()) << "an earlier test's work never ended";
    {
        vxdiag::LingeringWork work;
        vxdiag::LingeringWork moved = std::move(work);
        EXPECT_EQ(vxdiag::lingering_work_count(), 1);
    }
    EXPECT_TRUE(vxdiag::wait_for_lingering_work(0ms));
}

}  // namespace
