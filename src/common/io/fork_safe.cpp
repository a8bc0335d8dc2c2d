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

// Leaked on purpose, like the registry.
std::mutex& time_lock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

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
                time_lock().lock();
            },
            [] {
                time_lock().unlock();
                Registry& rr = registry();
                for (auto it = rr.entries.rbegin(); it != rr.entries.rend(); ++it) it->unlock(it->self);
                rr.mu.unlock();
            },
            [] {
                g_pid = getpid();
                new (&time_lock()) std::mutex();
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

struct tm fork_safe_localtime(time_t t) {
    registry();  // the fork handlers exist before the first conversion
    struct tm out {};
    std::lock_guard<std::mutex> lock(time_lock());
    localtime_r(&t, &out);
    return out;
}

time_t fork_safe_mktime(struct tm* tmv) {
    registry();
    std::lock_guard<std::mutex> lock(time_lock());
    return mktime(tmv);
}

size_t fork_safe_strftime(char* buf, size_t size, const char* format, const struct tm* tmv) {
    registry();
    std::lock_guard<std::mutex> lock(time_lock());
    return strftime(buf, size, format, tmv);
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
