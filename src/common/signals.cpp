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
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking reads return EINTR and can poll the flag
    sigaction(SIGINT, &sa, nullptr);
}

bool interrupted() { return g_interrupted.load(std::memory_order_relaxed); }

void check_interrupt() {
    if (interrupted()) throw InterruptedError();
}

}  // namespace vxdiag
