// The end-to-end tests start in the hermetic environment too: the caller's
// HOME, PATH, git configuration, VXDIAG_HOME, TZ, NO_COLOR or locale reach
// neither them nor the programs they start. The process-state guard puts back
// what a test changed process-wide and names a signal disposition, mask or
// limit left changed. SIGPIPE is ignored once for the whole process, as in the
// unit tests: the database client library ignores it at its first use, and
// the in-process servers write to peers that may have gone.
#include <signal.h>

#include "hermetic_env.hpp"
#include "process_state_guard.hpp"

namespace hermetic_start {
namespace {
const bool started = [] {
    vxtest::hermetic_environment();
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::UnitTest::GetInstance()->listeners().Append(new vxtest::process_state::Guard);
    return true;
}();
}  // namespace
}  // namespace hermetic_start
