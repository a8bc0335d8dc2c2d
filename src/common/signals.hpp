#pragma once
// The one interrupt path: Ctrl-C sets a process-wide cancellation flag; long
// work polls it and unwinds with InterruptedError, which the run turns into
// the "Keyboard Interrupt" outcome (status 1).
namespace vxdiag {

// Installs the SIGINT handler. A second Ctrl-C while the first is still
// pending ends the process at once with status 1, so a run stuck in a call
// that never polls can still be stopped.
void install_signal_handlers();

// True once Ctrl-C was pressed.
bool interrupted();

// Throws InterruptedError when Ctrl-C was pressed.
void check_interrupt();

}  // namespace vxdiag
