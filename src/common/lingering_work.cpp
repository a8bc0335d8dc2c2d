#include "common/lingering_work.hpp"

#include <pthread.h>

#include <condition_variable>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

namespace vxdiag {

namespace {

struct Entry {
    std::thread thread;
    bool done = false;  // its body has ended; joining it waits only for the thread's own end
};

// Never destroyed: a thread may end after the statics' destructors began.
struct Registry {
    std::mutex mu;
    std::condition_variable cv;
    std::list<Entry> threads;  // a list: each thread holds its entry's address
    int running = 0;
};

Registry* g_registry = nullptr;

// A forked child (an inspection's worker) has none of its parent's threads:
// it starts with an empty registry, or it would wait for, and join, threads
// that do not exist there. The parent's registry is left as it was (its
// mutex may have been held at the fork), never touched again in the child.
void fresh_registry_in_child() { g_registry = new Registry(); }

Registry& registry() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_registry = new Registry();
        pthread_atfork(nullptr, nullptr, fresh_registry_in_child);
    });
    return *g_registry;
}

// The entries whose body has ended, taken out under the lock (to be joined
// outside it).
std::list<Entry> take_done(Registry& r) {
    std::list<Entry> done;
    for (auto it = r.threads.begin(); it != r.threads.end();) {
        auto next = std::next(it);
        if (it->done) done.splice(done.end(), r.threads, it);
        it = next;
    }
    return done;
}

void join_all(std::list<Entry>& done) {
    for (auto& e : done)
        if (e.thread.joinable()) e.thread.join();
}

}  // namespace

void start_lingering_thread(std::function<void()> body) {
    Registry& r = registry();
    std::list<Entry> finished;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        finished = take_done(r);
        r.threads.emplace_back();
        Entry* entry = &r.threads.back();
        try {
            // The entry is filled in under the lock the thread needs to mark it done.
            entry->thread = std::thread([entry, body = std::move(body)]() mutable {
                try {
                    body();
                } catch (...) {
                }
                body = nullptr;  // what it held goes before it counts as done
                Registry& reg = registry();
                std::lock_guard<std::mutex> done_lock(reg.mu);
                entry->done = true;
                if (--reg.running == 0) reg.cv.notify_all();
            });
        } catch (...) {
            r.threads.pop_back();
            throw;
        }
        ++r.running;
    }
    join_all(finished);
}

bool wait_for_lingering_work(std::chrono::milliseconds limit) {
    Registry& r = registry();
    std::list<Entry> finished;
    bool none_left;
    {
        std::unique_lock<std::mutex> lock(r.mu);
        none_left = r.cv.wait_for(lock, limit, [&] { return r.running == 0; });
        finished = take_done(r);
    }
    // Past its body, a thread still frees its thread-local state: joined,
    // it has.
    join_all(finished);
    return none_left;
}

int lingering_work_count() {
    std::lock_guard<std::mutex> lock(registry().mu);
    return registry().running;
}

}  // namespace vxdiag
