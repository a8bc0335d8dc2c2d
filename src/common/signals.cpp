#include "common/signals.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "common/child_process.hpp"
#include "common/errors.hpp"

namespace vxdiag {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};
std::atomic<int> g_exit_status{1};
std::atomic<int> g_exit_override{0};
thread_local int t_shield_depth = 0;
thread_local CancelScope* t_scope = nullptr;

// Live child groups, each stored as pgid * 2 + shielded; 0 is a free slot.
constexpr int kChildSlots = 256;
std::atomic<long> g_children[kChildSlots];

void write_stderr(const char* text) {
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// Clean-ups under way, so that a second signal can say what it leaves
// behind: 0 free, 1 being written, 2 ready to read from the handler.
constexpr int kCleanupSlots = 64;
constexpr size_t kCleanupText = 240;
std::atomic<int> g_cleanup_state[kCleanupSlots];
char g_cleanup_text[kCleanupSlots][kCleanupText];

void write_left_behind() {
    for (int i = 0; i < kCleanupSlots; ++i) {
        if (g_cleanup_state[i].load() != 2) continue;
        write_stderr("left behind: ");
        write_stderr(g_cleanup_text[i]);
        write_stderr("\n");
    }
}

void on_signal(int sig) {
    int saved = errno;
    bool second = g_interrupted.exchange(true);
    if (!second) {
        g_signal.store(sig);
        signal_child_groups(SIGTERM, false);
        errno = saved;
        return;
    }
    // A hang-up may come twice (the kernel and the shell both send one):
    // only a repeated Ctrl-C or SIGTERM is a request to stop at once.
    if (sig == SIGHUP) {
        errno = saved;
        return;
    }
    signal_child_groups(SIGKILL, true);
    write_stderr("\nKeyboard Interrupt\n");
    write_left_behind();
    _exit(g_exit_status.load());
}

}  // namespace

void install_signal_handlers() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // started with it ignored (nohup, background job)
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: blocking reads return EINTR and can poll the flag
        sigaction(sig, &sa, nullptr);
    }
    // A mask inherited from the parent must not keep the signals away; one
    // that is already pending is delivered here.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void set_interrupt_exit_status(int status) { g_exit_status.store(status); }
void set_exit_status_override(int status) { g_exit_override.store(status); }
int exit_status_override() { return g_exit_override.load(); }
int interrupt_exit_status() { return g_exit_status.load(); }

bool interrupted() {
    // A shield keeps the signals away, not the thread's own limits.
    if (t_shield_depth == 0 && g_interrupted.load(std::memory_order_relaxed)) return true;
    for (CancelScope* s = t_scope; s; s = s->outer_)
        if (s->stop_.stop_requested()) return true;
    return false;
}

bool interrupt_pending() { return g_interrupted.load(); }
int interrupt_signal() { return g_signal.load(); }

void check_interrupt() {
    if (interrupted()) throw InterruptedError();
}

void clear_interrupt() { g_interrupted.store(false); }

void raise_interrupt() {
    if (!g_interrupted.exchange(true)) signal_child_groups(SIGTERM, false);
}

InterruptShield::InterruptShield() { ++t_shield_depth; }

PendingCleanup::PendingCleanup(const std::string& what) {
    for (int i = 0; i < kCleanupSlots; ++i) {
        int expected = 0;
        if (!g_cleanup_state[i].compare_exchange_strong(expected, 1)) continue;
        size_t n = std::min(what.size(), kCleanupText - 1);
        for (size_t k = 0; k < n; ++k) {
            unsigned char c = static_cast<unsigned char>(what[k]);
            g_cleanup_text[i][k] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);  // no control sequences
        }
        g_cleanup_text[i][n] = '\0';
        g_cleanup_state[i].store(2);
        slot_ = i;
        break;
    }
    if (g_interrupted.load()) {
        std::string line = "Stopping: waiting for " + what + " (press Ctrl-C again to skip it)\n";
        for (char& c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) c = '?';
        write_stderr(line.c_str());
    }
}

PendingCleanup::~PendingCleanup() {
    if (slot_ >= 0) g_cleanup_state[slot_].store(0);
}
InterruptShield::~InterruptShield() { --t_shield_depth; }
bool interrupt_shielded() { return t_shield_depth > 0; }

CancelScope::CancelScope(std::stop_token stop) : stop_(std::move(stop)), outer_(t_scope) { t_scope = this; }
CancelScope::~CancelScope() { t_scope = outer_; }

void register_child_group(pid_t pgid, bool shielded) {
    long v = static_cast<long>(pgid) * 2 + (shielded ? 1 : 0);
    for (auto& slot : g_children) {
        long free = 0;
        if (slot.compare_exchange_strong(free, v)) break;
    }
    // A signal that came while the child was being started: end it now.
    if (!shielded && g_interrupted.load()) ::kill(-pgid, SIGTERM);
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

void signal_child_groups(int sig, bool all) {
    for (auto& slot : g_children) {
        long v = slot.load();
        if (v == 0 || (!all && (v & 1))) continue;
        ::kill(-static_cast<pid_t>(v / 2), sig);
    }
}

void reset_signals_after_fork() {
    for (auto& slot : g_children) slot.store(0);
    g_interrupted.store(false);
    g_signal.store(0);
}

void stop_child_group(pid_t leader, std::chrono::milliseconds grace, bool whole_session) {
    stop_child_group(leader, [grace] { return grace; }, whole_session);
}

void stop_child_group(pid_t leader, const std::function<std::chrono::milliseconds()>& grace, bool whole_session) {
    if (leader <= 0) return;
    if (whole_session) signal_child_tree(leader, SIGTERM);
    else ::kill(-leader, SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        siginfo_t info{};
        int rc = ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == leader) break;
        if (rc < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() - start >= grace()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The leader is not reaped yet, so the group id is still ours; then
    // whatever left the group or the session.
    ::kill(-leader, SIGKILL);
    end_child_tree(leader);
}

void force_exit(const char* why) {
    signal_child_groups(SIGKILL, true);
    write_stderr(why);
    _exit(g_exit_status.load());
}

}  // namespace vxdiag
