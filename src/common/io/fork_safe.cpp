#include "common/io/fork_safe.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

namespace vxdiag {

namespace {

struct Entry {
    void* self;
    void (*lock)(void*);
    void (*unlock)(void*);
    void (*reinit)(void*);
};

std::atomic<pid_t> g_pid{0};

// Leaked on purpose: locks of static objects may deregister during exit.
struct Registry {
    std::mutex mu;
    std::vector<Entry> entries;
};

Registry& registry() {
    static Registry* r = [] {
        auto* reg = new Registry();
        g_pid = getpid();
        pthread_atfork(
            [] {
                Registry& rr = registry();
                rr.mu.lock();
                for (auto& e : rr.entries) e.lock(e.self);
            },
            [] {
                Registry& rr = registry();
                for (auto it = rr.entries.rbegin(); it != rr.entries.rend(); ++it) it->unlock(it->self);
                rr.mu.unlock();
            },
            [] {
                g_pid = getpid();
                Registry& rr = registry();
                for (auto& e : rr.entries) e.reinit(e.self);
                new (&rr.mu) std::mutex();
            });
        return reg;
    }();
    return *r;
}

}  // namespace

pid_t current_pid() {
    registry();
    return g_pid.load(std::memory_order_relaxed);
}

namespace fork_safe_detail {

// Locks are taken in registration order. A lock is always created before any
// lock that can be taken while it is held (a console before its log writer),
// so this order never inverts the order of normal use.
void add(void* self, void (*lock)(void*), void (*unlock)(void*), void (*reinit)(void*)) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.entries.push_back({self, lock, unlock, reinit});
}

void remove(void* self) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.entries.erase(std::remove_if(r.entries.begin(), r.entries.end(), [&](const Entry& e) { return e.self == self; }),
                    r.entries.end());
}

}  // namespace fork_safe_detail
}  // namespace vxdiag
