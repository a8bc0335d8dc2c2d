/*
 * Checks that zmc_path puts each identifier into its %s as one percent-encoded path segment.
 * Slashes, query and fragment characters, and a bare .. therefore cannot change the path the
 * request names.
 */
#include <gtest/gtest.h>

#include "common/zmc/zmc_api.hpp"

namespace zmc_api_test {

using namespace vxdiag;

TEST(ZmcApi, IdentifiersStayOnePathSegment) {
    EXPECT_EQ(zmc_api::zmc_path(zmc_api::host_agent, {"h1"}), "/api/v2/compute/hosts/h1/agent");
    EXPECT_EQ(zmc_api::zmc_path(zmc_api::host_agent, {"../x?y#z"}), "/api/v2/compute/hosts/..%2Fx%3Fy%23z/agent");
    EXPECT_EQ(zmc_api::zmc_path(zmc_api::host_agent, {".."}), "/api/v2/compute/hosts/%2E%2E/agent");
    EXPECT_EQ(zmc_api::zmc_path("/api/v2/vx/clusters/%s/performance/workload/reports/%s", {"c1", "7"}),
              "/api/v2/vx/clusters/c1/performance/workload/reports/7");
}

}  // namespace zmc_api_test
