#pragma once
// Where blocking work goes so the loop never waits on it: an executor
// interface and the pool of threads behind it (tests put one of their own in
// its place and release its jobs by hand).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vxdiag::termui {

class Executor {
public:
    virtual ~Executor() = default;
    // Runs `job` on another thread some time later. A job must not throw.
    virtual void submit(std::function<void()> job) = 0;
};

// Threads are started as jobs need them, up to `max_threads`. The destructor
// drops jobs that have not started and waits for the running ones.
class ThreadPool : public Executor {
public:
    explicit ThreadPool(size_t max_threads = 4);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void()> job) override;
    // Drops queued jobs and joins the threads; later submits are dropped.
    void shutdown();

private:
    void work();

    size_t max_threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace vxdiag::termui
