// The unit tests' process: hermetic environment and the process-state guard
// (tests/support/process_state_guard.hpp) before any test.
#include <signal.h>

#include "hermetic_env.hpp"
#include "process_state_guard.hpp"

namespace process_state_guard {
namespace {

// Registered before main runs: the listener sees every test of the process,
// which starts in the hermetic environment.
// SIGPIPE is ignored once for the whole process, before any test: the
// in-process servers write to peers that may have gone; the helpers that
// start programs give them the default dispositions back.
const bool registered = [] {
    vxtest::hermetic_environment();
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::UnitTest::GetInstance()->listeners().Append(new vxtest::process_state::Guard);
    return true;
}();

}  // namespace
}  // namespace process_state_guard
