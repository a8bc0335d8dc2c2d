#pragma once
// Locks that stay usable in a child made by fork(): every registered lock is
// taken just before the fork, released in the parent after it and made anew in
// the child, so a child never inherits a lock another thread was holding.
#include <sys/types.h>

#include <ctime>

#include <mutex>
#include <new>
#include <shared_mutex>

namespace vxdiag {

namespace fork_safe_detail {
void add(void* self, void (*lock)(void*), void (*unlock)(void*), void (*reinit)(void*));
void remove(void* self);
}  // namespace fork_safe_detail

// The id of the running process, kept current across fork() without a system call.
pid_t current_pid();

// localtime_r and mktime under a lock that fork() takes last (after every
// registered lock): the C library's time-zone lock is not made anew in a
// child, so a child forked while another thread converted a time would hang
// at its first conversion. No other lock is taken while this one is held.
// strftime too: it reads the time zone the same way.
struct tm fork_safe_localtime(time_t t);
time_t fork_safe_mktime(struct tm* tmv);
size_t fork_safe_strftime(char* buf, size_t size, const char* format, const struct tm* tmv);

template <class Mutex>
class ForkSafe : public Mutex {
public:
    ForkSafe() {
        fork_safe_detail::add(
            this, [](void* p) { static_cast<Mutex*>(static_cast<ForkSafe*>(p))->lock(); },
            [](void* p) { static_cast<Mutex*>(static_cast<ForkSafe*>(p))->unlock(); },
            // The child's only thread has a new thread id, which some lock kinds
            // check on unlock: the child gets a fresh, unlocked lock instead.
            [](void* p) { new (static_cast<Mutex*>(static_cast<ForkSafe*>(p))) Mutex(); });
    }
    ~ForkSafe() { fork_safe_detail::remove(this); }
    ForkSafe(const ForkSafe&) = delete;
    ForkSafe& operator=(const ForkSafe&) = delete;
};

using ForkSafeMutex = ForkSafe<std::mutex>;
using ForkSafeSharedMutex = ForkSafe<std::shared_mutex>;

}  // namespace vxdiag
