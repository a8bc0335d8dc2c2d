// The end-to-end tests start in the hermetic environment too: the caller's
// VXDIAG_HOME, TZ, NO_COLOR or locale reach neither them nor the programs
// they start.
#include "hermetic_env.hpp"

namespace hermetic_start {
namespace {
const bool started = [] {
    vxtest::hermetic_environment();
    return true;
}();
}  // namespace
}  // namespace hermetic_start
