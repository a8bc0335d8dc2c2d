/*
 * Runs submitted jobs on a lazily grown set of threads that share one queue guarded by mu_. submit
 * either starts a thread, when none is idle and the cap allows, or wakes a waiting one. work takes
 * jobs from the front and runs each with the lock released. shutdown sets the stop flag, discards
 * queued jobs and joins all threads.
 */
#include "common/termui/thread_pool.hpp"

namespace vxdiag::termui {

// A cap of 0 becomes 1, so jobs always have a thread.
ThreadPool::ThreadPool(size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
    else cv_.notify_one();
}

void ThreadPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        jobs_.clear();
        // The threads are swapped out under the lock and joined after it is released, because
        // running workers need mu_ to finish.
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
}

void ThreadPool::work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // idle_ counts the workers parked in wait, which is what submit checks before starting
        // another thread.
        ++idle_;
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {  // a job must not throw; none may leave its thread
        }
        lock.lock();
    }
}

}  // namespace vxdiag::termui
