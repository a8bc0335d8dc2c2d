// The connection threads of a test server, joined before the server goes: a
// detached one could still read the server's members (or a test's stack)
// after the test ended.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vxdiag::testing_util {

class ConnectionThreads {
public:
    ConnectionThreads() = default;
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    ~ConnectionThreads() { end_all(); }

    // Serves connection `fd` on a thread of its own. `body` must not close
    // `fd`: it is shut down when the body returns (the client sees the end)
    // and closed once the thread is joined, so its number is never reused
    // while a shutdown could still reach it.
    void start(int fd, std::function<void()> body) {
        std::lock_guard<std::mutex> lock(mu_);
        join_finished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        entries_.push_back({fd, done, std::thread([fd, done, body = std::move(body)] {
                                body();
                                ::shutdown(fd, SHUT_RDWR);
                                done->store(true);
                            })});
    }

    // Ends every connection (its reads and writes fail) and joins its thread.
    void end_all() {
        std::vector<Entry> all;
        {
            std::lock_guard<std::mutex> lock(mu_);
            all.swap(entries_);
        }
        for (auto& e : all) ::shutdown(e.fd, SHUT_RDWR);
        for (auto& e : all) {
            e.thread.join();
            ::close(e.fd);
        }
    }

private:
    struct Entry {
        int fd;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    // Threads of ended connections are joined as new ones come: a long test
    // keeps only the open ones.
    void join_finished() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (!it->done->load()) {
                ++it;
                continue;
            }
            it->thread.join();
            ::close(it->fd);
            it = entries_.erase(it);
        }
    }

    std::mutex mu_;
    std::vector<Entry> entries_;
};

}  // namespace vxdiag::testing_util
