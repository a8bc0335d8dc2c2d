#pragma once
// The one interrupt path: Ctrl-C sets a process-wide cancellation flag; long
// work polls it and unwinds with InterruptedError, which the run turns into
// the "Keyboard Interrupt" outcome (status 1).
#include <sys/types.h>

namespace vxdiag {

// Installs the SIGINT handler. Ctrl-C kills the process groups of the local
// children that run at that moment (see register_child_group) and sets the
// flag; a second Ctrl-C while the first is still pending kills every
// registered group and ends the process at once with status 1, so a run
// stuck in a call that never polls can still be stopped.
void install_signal_handlers();

// True once Ctrl-C was pressed, unless an InterruptShield lives on this thread.
bool interrupted();

// Throws InterruptedError when interrupted() is true.
void check_interrupt();

// Forgets a Ctrl-C whose work has been stopped and answered (the agent's
// one-shot run ends with its own result), so the run goes on to its end.
void clear_interrupt();

// Work that must still run after Ctrl-C, such as removing a node's work
// directory: while a shield lives on a thread, interrupted() is false there,
// so its host commands run to their end. Shields nest.
class InterruptShield {
public:
    InterruptShield();
    ~InterruptShield();
    InterruptShield(const InterruptShield&) = delete;
    InterruptShield& operator=(const InterruptShield&) = delete;
};
bool interrupt_shielded();

// The process group of a local child that Ctrl-C must end. A `shielded`
// child (started under an InterruptShield) is ended only by the second Ctrl-C.
// Registration is lock-free and safe against the signal handler.
void register_child_group(pid_t pgid, bool shielded);
void unregister_child_group(pid_t pgid);

}  // namespace vxdiag
