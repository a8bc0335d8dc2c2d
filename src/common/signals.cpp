#include "common/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "common/errors.hpp"

namespace vxdiag {

namespace {

std::atomic<bool> g_interrupted{false};
thread_local int t_shield_depth = 0;

// Live child groups, each stored as pgid * 2 + shielded; 0 is a free slot.
constexpr int kChildSlots = 256;
std::atomic<long> g_children[kChildSlots];

void kill_children(bool including_shielded) {
    for (auto& slot : g_children) {
        long v = slot.load();
        if (v == 0 || (!including_shielded && (v & 1))) continue;
        ::kill(-static_cast<pid_t>(v / 2), SIGKILL);
    }
}

void on_sigint(int) {
    bool second = g_interrupted.exchange(true);
    kill_children(second);
    if (second) {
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

bool interrupted() { return t_shield_depth == 0 && g_interrupted.load(std::memory_order_relaxed); }

void check_interrupt() {
    if (interrupted()) throw InterruptedError();
}

void clear_interrupt() { g_interrupted.store(false); }

InterruptShield::InterruptShield() { ++t_shield_depth; }
InterruptShield::~InterruptShield() { --t_shield_depth; }
bool interrupt_shielded() { return t_shield_depth > 0; }

void register_child_group(pid_t pgid, bool shielded) {
    long v = static_cast<long>(pgid) * 2 + (shielded ? 1 : 0);
    for (auto& slot : g_children) {
        long free = 0;
        if (slot.compare_exchange_strong(free, v)) break;
    }
    // A Ctrl-C that came while the child was being started: end it now.
    if (!shielded && g_interrupted.load()) ::kill(-pgid, SIGKILL);
}

void unregister_child_group(pid_t pgid) {
    for (auto& slot : g_children) {
        long v = slot.load();
        if (v != 0 && v / 2 == pgid) {
            slot.compare_exchange_strong(v, 0);
            return;
        }
    }
}

}  // namespace vxdiag
