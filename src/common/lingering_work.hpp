#pragma once
// Threads that may outlive the call that started them: a command abandoned at
// its time limit or at Ctrl-C still ends itself (the remote process group
// killed, the channel closed, the connection freed). The program waits for
// that before it ends, so nothing it started is cut off half-way by the exit
// and no static is destroyed under a thread still using it.
#include <chrono>

namespace vxdiag {

class LingeringWork {
public:
    // Counted from the constructor (on the starting thread, before the thread
    // exists) to the destructor (the thread's last step).
    LingeringWork();
    ~LingeringWork();
    LingeringWork(const LingeringWork&) = delete;
    LingeringWork& operator=(const LingeringWork&) = delete;
    LingeringWork(LingeringWork&& other) noexcept;
    LingeringWork& operator=(LingeringWork&&) = delete;

private:
    bool counted_ = true;
};

// What the program's exit waits at most: a given-up remote command takes up
// to 2 s to kill its process group and 2 s to flush the channel's close.
inline constexpr std::chrono::milliseconds LINGERING_WORK_WAIT{10000};

// Waits until no lingering work is left, or `limit` has passed; true when none
// is left. A forced end (the second Ctrl-C) never comes here.
bool wait_for_lingering_work(std::chrono::milliseconds limit);

// How many are still running (for the tests).
int lingering_work_count();

}  // namespace vxdiag
