#pragma once
// The one interrupt path. SIGINT (Ctrl-C), SIGTERM and SIGHUP raise a
// process-wide cancellation flag; long work polls it and unwinds with
// InterruptedError, which the run turns into its interrupt outcome (the
// status the command documents for Ctrl-C, whichever signal it was). A
// thread may also carry a stop token of its own (CancelScope): the same
// waits end when it is triggered, so a time limit or a cancelled turn stops
// a host command, a statement or a transfer exactly as a signal does.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <stop_token>

namespace vxdiag {

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (a signal ignored when
// the program started, as under nohup, stays ignored). The first signal sends
// SIGTERM to the process groups of the local children that run at that moment
// (see register_child_group) and sets the flag; a second SIGINT or SIGTERM
// while the first is still pending kills every registered group and ends the
// process at once (interrupt_exit_status()), so a run stuck in a call that
// never polls can still be stopped.
void install_signal_handlers();

// The status a forced end (second signal, a plug-in stuck in a C call) exits
// with: 1 unless the program says otherwise (the standalone entry: 130).
void set_interrupt_exit_status(int status);
int interrupt_exit_status();

// True once a signal raised the flag (unless an InterruptShield lives on this
// thread), or once this thread's CancelScope was stopped.
bool interrupted();
// True when the process-wide flag is raised (whatever the shields and scopes).
bool interrupt_pending();
// The signal that raised the flag first, 0 when none did.
int interrupt_signal();

// The status the process ends with after a run that a signal ended through
// a path of its own (the agent's chat ends by SIGTERM with 143); 0: none, the
// run's own status holds. The entry point applies it.
void set_exit_status_override(int status);
int exit_status_override();

// Throws InterruptedError when interrupted() is true.
void check_interrupt();

// Forgets a signal whose work has been stopped and answered (the agent's
// one-shot run ends with its own result), so the run goes on to its end.
void clear_interrupt();

// Raises the flag as a signal would, without one (a watchdog, a test).
void raise_interrupt();

// Work that must still run after an interrupt, such as removing a node's work
// directory: while a shield lives on a thread, the signals' flag does not
// count there, so its host commands run to their end (their own time limits
// still hold). Shields nest.
class InterruptShield {
public:
    InterruptShield();
    ~InterruptShield();
    InterruptShield(const InterruptShield&) = delete;
    InterruptShield& operator=(const InterruptShield&) = delete;
};
bool interrupt_shielded();

// Clean-up that a stop must wait for (a node's work directory removed over a
// fresh login, say), named while it runs: once a signal is pending, making
// one says on standard error what the stop waits for, and a second Ctrl-C,
// which skips every clean-up, names the ones it left undone.
class PendingCleanup {
public:
    explicit PendingCleanup(const std::string& what);
    ~PendingCleanup();
    PendingCleanup(const PendingCleanup&) = delete;
    PendingCleanup& operator=(const PendingCleanup&) = delete;

private:
    int slot_ = -1;
};

// While it lives, interrupted() on this thread is also true once `stop` is
// triggered. Scopes nest; each one adds its token.
class CancelScope {
public:
    explicit CancelScope(std::stop_token stop);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    std::stop_token stop_;
    CancelScope* outer_;
    friend bool interrupted();
};

// The process group of a local child that a signal must end. A `shielded`
// child (started under an InterruptShield) is ended only by a forced end.
// Registration is lock-free and safe against the signal handler.
void register_child_group(pid_t pgid, bool shielded);
void unregister_child_group(pid_t pgid);
// Sends `sig` to every registered group (shielded ones too when `all`).
void signal_child_groups(int sig, bool all);
// In a process just forked: forgets the parent's registrations and flag.
void reset_signals_after_fork();

// Ends the process group led by our child `leader` (not yet reaped): SIGTERM,
// up to `grace` for the leader to end, then SIGKILL for whatever is left of
// its whole tree (end_child_tree). With `whole_session`, the SIGTERM too
// goes to the whole tree (signal_child_tree), not only to the group.
void stop_child_group(pid_t leader, std::chrono::milliseconds grace = std::chrono::milliseconds(1000),
                      bool whole_session = false);
// The same with the grace read again while it runs, so that a caller may
// shorten a stop under way (the program ending meanwhile): SIGKILL once the
// time since the SIGTERM reaches the grace as it is then.
void stop_child_group(pid_t leader, const std::function<std::chrono::milliseconds()>& grace, bool whole_session);

// Ends the process after an interrupt that cannot be unwound (the thread is
// stuck in a call that never polls): every registered group is killed, `why`
// goes to standard error, and the process exits with interrupt_exit_status().
[[noreturn]] void force_exit(const char* why);

}  // namespace vxdiag
