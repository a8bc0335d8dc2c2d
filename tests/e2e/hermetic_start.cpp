// The end-to-end tests start in the hermetic environment too: the caller's
// HOME, PATH, git configuration, VXDIAG_HOME, TZ, NO_COLOR or locale reach
// neither them nor the programs they start. The process-state guard puts back
// what a test changed process-wide and names a signal disposition, mask or
// limit left changed. SIGPIPE keeps its default here (the servers and
// programs the tests start inherit it); the database client library ignores
// it at its first use, and the guard puts it back quietly after each test.
#include <signal.h>

#include "hermetic_env.hpp"
#include "process_state_guard.hpp"

namespace hermetic_start {
namespace {
const bool started = [] {
    vxtest::hermetic_environment();
    ::testing::UnitTest::GetInstance()->listeners().Append(new vxtest::process_state::Guard({SIGPIPE}));
    return true;
}();
}  // namespace
}  // namespace hermetic_start
