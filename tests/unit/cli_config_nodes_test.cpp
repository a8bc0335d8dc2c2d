// Node lists given by --config items: an index past the cap is refused at
// start naming the item and the cap, and the nodes an index makes cost each
// the same, whatever their number (each node's worker once carried a copy of
// every node's record).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_process.hpp"

namespace cli_config_nodes_test {

using cli_test::CliRun;
using cli_test::CliSandbox;

namespace {

// `gather log` over `nodes` nodes without an address: each one fails at once.
CliRun gather_empty_nodes(const CliSandbox& box, int nodes) {
    return box.run({"gather", "log", "--config",
                    "vxcluster.servers.nodes[" + std::to_string(nodes - 1) + "].home_path=/nonexistent", "--config",
                    "db_host=127.0.0.1", "--config", "db_port=1", "--config", "tenant_sys.user=root@sys",
                    "--store_dir", box.work + "/out"});
}

}  // namespace

TEST(CliConfigNodes, IndexPastTheCapIsRefusedAtStart) {
    CliSandbox box;
    for (const char* index : {"4096", "9999", "99999"}) {
        const std::string item = std::string("vxcluster.servers.nodes[") + index + "].ip=10.0.0.1";
        CliRun r = box.run({"gather", "log", "--config", item});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Invalid input format for item '" + item + "': node index " + index +
                             " is above the limit of 4095"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(r.out.find("gather start"), std::string::npos);
    }
}

// 100 and 1,000 nodes: every node has its row, and the run's peak memory
// grows by less than 64 KiB a node (a copy of every record per node made it
// grow with the square: 1.2 GB at 1,000).
TEST(CliConfigNodes, EmptyNodesCostTheSameEach) {
    CliSandbox box;
    CliRun small = gather_empty_nodes(box, 100);
    CliRun large = gather_empty_nodes(box, 1000);
    for (const CliRun* r : {&small, &large}) {
        ASSERT_EQ(r->status, 0) << r->out << r->err;
        ASSERT_GT(r->max_rss_kb, 0);
    }
    EXPECT_EQ(cli_test::count(large.out, "the node ip is None |"), 1000u) << large.out.substr(0, 2000);
    EXPECT_NE(large.out.find("no log was gathered from any of the 1000 node(s)"), std::string::npos);
    EXPECT_LT(large.max_rss_kb - small.max_rss_kb, 900 * 64) << small.max_rss_kb << " kB, then " << large.max_rss_kb;
}

}  // namespace cli_config_nodes_test
