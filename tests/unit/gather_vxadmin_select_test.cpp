// Choice of the commit/storage-log files of a window from the node's listing.
#include <gtest/gtest.h>

#include "handler/gather/gather_vxadmin_handler.hpp"

namespace gather_vxadmin_select_test {

using namespace vxdiag;

TEST(GatherVxAdminSelect, StrictWindowAndNameShapes) {
    const std::string listing =
        " \n"                            // the "total" line of ls -l
        "\n"
        "1 .20260101100000\n"            // on the start: excluded
        "2 .20260101100001\n"
        "3 .20260101105959\n"
        "4 .20260101110000\n"            // on the end: excluded
        "5 .2026010110300\n"             // 13 digits
        "6 .2026010110300x\n"
        "meta.data .20260101103000\n"    // a name with a dot keeps it
        "7 .20260101103000\r\n";
    auto names = select_vxadmin_files(listing, "2026-01-01 10:00:00", "2026-01-01 11:00:00");
    EXPECT_EQ(names, (std::vector<std::string>{"2", "3", "meta.data", "7"}));
    EXPECT_TRUE(select_vxadmin_files("ls: cannot access '/x/clog': No such file or directory\n", "2026-01-01 10:00:00",
                                     "2026-01-01 11:00:00")
                    .empty());
}

}  // namespace gather_vxadmin_select_test
