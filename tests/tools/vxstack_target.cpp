// A process for the vxstack tests and benchmark:
//   vxstack_target <threads>
// Starts <threads> threads that block in known functions (in turn
// stack_target::wait_in_read, stack_target::wait_on_condition,
// stack_target::sleep_in_nanosleep) and a heartbeat thread that ticks every
// millisecond, prints "ready" once every worker sleeps in the kernel, then
// answers lines on standard input:
//   ping  -> "pong" (the process runs)
//   gap   -> the longest time in microseconds between two heartbeat ticks
//            since the last "gap" (how long the process stood still)
// and ends at the end of its input.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace stack_target {

std::atomic<bool> stopping{false};
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
int never_fd[2];

__attribute__((noinline)) int wait_in_read(int fd) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    return static_cast<int>(n) + 1;
}

__attribute__((noinline)) int wait_on_condition() {
    pthread_mutex_lock(&mutex);
    while (!stopping.load()) pthread_cond_wait(&condition, &mutex);
    pthread_mutex_unlock(&mutex);
    return 1;
}

__attribute__((noinline)) int sleep_in_nanosleep() {
    while (!stopping.load()) {
        struct timespec ts = {3600, 0};
        ::nanosleep(&ts, nullptr);
    }
    return 1;
}

std::atomic<long> max_gap_us{0};

long now_us() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000L;
}

std::atomic<bool> heartbeat_started{false};

void heartbeat() {
    long last = now_us();
    for (;;) {
        heartbeat_started = true;
        struct timespec ts = {0, 1000000L};
        ::nanosleep(&ts, nullptr);
        long now = now_us();
        long gap = now - last;
        last = now;
        long seen = max_gap_us.load();
        while (gap > seen && !max_gap_us.compare_exchange_weak(seen, gap)) {
        }
    }
}

}  // namespace stack_target

namespace {

char state_of(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace stack_target;
    int n = argc > 1 ? std::atoi(argv[1]) : 3;
    if (::pipe(never_fd) != 0) return 1;
    std::vector<std::atomic<pid_t>> tids(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([i, &tids] {
            tids[static_cast<size_t>(i)] = static_cast<pid_t>(::gettid());
            switch (i % 3) {
                case 0: wait_in_read(never_fd[0]); break;
                case 1: wait_on_condition(); break;
                default: sleep_in_nanosleep(); break;
            }
        });
    }
    std::thread(heartbeat).detach();
    // Ready once every worker sleeps inside its function.
    for (;;) {
        // The heartbeat thread too, or a dump may catch it still starting.
        bool all = heartbeat_started.load();
        for (auto& t : tids)
            if (t.load() == 0 || state_of(t.load()) != 'S') all = false;
        if (all) break;
        ::usleep(1000);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char line[128];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strncmp(line, "ping", 4) == 0) std::printf("pong\n");
        else if (std::strncmp(line, "gap", 3) == 0) std::printf("%ld\n", max_gap_us.exchange(0));
        std::fflush(stdout);
    }
    std::_Exit(0);
}
