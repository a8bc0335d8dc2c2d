#pragma once
// Threads that may outlive the call that started them: a command abandoned at
// its time limit or at Ctrl-C still ends itself (the remote process group
// killed, the channel closed, the connection freed). The program waits for
// them before it ends, to their very end (their thread-local state freed by
// the libraries that own it), so nothing they do is cut off half-way by the
// exit and no library's global state is torn down under them.
#include <chrono>
#include <functional>

namespace vxdiag {

// Runs `body` on a thread of its own, counted until that thread has ended.
// An exception from `body` ends it quietly (the caller learns the outcome its
// own way). Throws std::system_error when no thread can be made.
void start_lingering_thread(std::function<void()> body);

// What the program's exit waits at most: a given-up remote command takes up
// to 2 s to kill its process group and 2 s to flush the channel's close.
inline constexpr std::chrono::milliseconds LINGERING_WORK_WAIT{10000};

// Waits until every such thread has ended, or `limit` has passed; true when
// none is left. A forced end (the second Ctrl-C) never comes here.
bool wait_for_lingering_work(std::chrono::milliseconds limit);

// How many are still running (for the tests).
int lingering_work_count();

}  // namespace vxdiag
