#include "common/lingering_work.hpp"

#include <condition_variable>
#include <mutex>

namespace vxdiag {

namespace {

// Never destroyed: a thread may end after the statics' destructors began.
struct Registry {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
};

Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

LingeringWork::LingeringWork() {
    std::lock_guard<std::mutex> lock(registry().mu);
    ++registry().running;
}

LingeringWork::LingeringWork(LingeringWork&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }

LingeringWork::~LingeringWork() {
    if (!counted_) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (--r.running == 0) r.cv.notify_all();
}

bool wait_for_lingering_work(std::chrono::milliseconds limit) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mu);
    return r.cv.wait_for(lock, limit, [&] { return r.running == 0; });
}

int lingering_work_count() {
    std::lock_guard<std::mutex> lock(registry().mu);
    return registry().running;
}

}  // namespace vxdiag
