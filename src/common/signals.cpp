#include "common/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "common/errors.hpp"

namespace vxdiag {

namespace {

std::atomic<bool> g_interrupted{false};

void on_sigint(int) {
    if (g_interrupted.exchange(true)) {
        static const char msg[] = "\nKeyboard Interrupt\n";
        ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
        (void)ignored;
        _exit(1);
    }
}

}  // namespace

void install_signal_handlers() {
    struct sigaction old {};
    sigaction(SIGINT, nullptr, &old);
    if (old.sa_handler == SIG_IGN) return;  // started with interrupts ignored (nohup, background job)
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking reads return EINTR and can poll the flag
    sigaction(SIGINT, &sa, nullptr);
    // A mask inherited from the parent must not keep Ctrl-C away; a Ctrl-C
    // that is already pending is delivered here.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool interrupted() { return g_interrupted.load(std::memory_order_relaxed); }

void check_interrupt() {
    if (interrupted()) throw InterruptedError();
}

}  // namespace vxdiag
