// The record writer reads the server version from the database service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../unit/captured_io.hpp"
#include "../unit/temp_dir.hpp"
#include "handler/rca/rca_result.hpp"
#include "test_db.hpp"

namespace rca_result_version_test {

using namespace vxdiag;
using namespace vxdiag::rca;
using testing::HasSubstr;
using testing::Not;

// Result reads "store_dir" and "vx_cluster" from the context variables. The version lookup
// connects to the database at db_port, so a port with no listener makes it fail.
std::shared_ptr<HandlerContext> context(const IOPtr& io, const std::string& store, int db_port) {
    auto ctx = std::make_shared<HandlerContext>("rca_run", "rca_run");
    ctx->stdio = io;
    ctx->options = Value{{"report_type", "table"}};
    ctx->cluster_config = Value{{"db_host", vxtest::TestDb::host()},
                                {"db_port", db_port},
                                {"tenant_sys", Value{{"user", vxtest::TestDb::user()}, {"password", vxtest::TestDb::password()}}},
                                // A local node without the server program: no version over the host either.
                                {"servers", Value::array({Value{{"ip", "127.0.0.1"}, {"ssh_type", "local"}, {"home_path", store}}})}};
    ctx->set_variable("store_dir", store);
    ctx->set_variable("vx_cluster", ctx->cluster_config);
    return ctx;
}

TEST(RcaResultVersion, FromTheDatabaseOrUnknown) {
    testing_util::TempDir dir;
    {
        // The test database answers 4.2.1.0. export_ writes that version after the vxdiag version
        // line, ahead of the records.
        Result result(context(IO::fake(), dir.path(), vxtest::TestDb::port()));
        EXPECT_EQ(result.version, "4.2.1.0");
        auto rec = std::make_shared<RCA_ResultRecord>();
        rec->add_record("one step");
        result.records.push_back(rec);
        EXPECT_THAT(testing_util::TempDir::read(result.export_()), HasSubstr("vxdiag version: 5.0.0\nvxserver Version: 4.2.1.0\n"));
    }
    {
        testing_util::CapturedIO cap;
        // Nothing accepts connections on port 1, so the lookup fails. The failure is logged as a
        // warning and the version falls back to "unknown".
        Result result(context(cap.io, dir.path(), 1));
        EXPECT_EQ(result.version, "unknown");
        EXPECT_THAT(cap.text(), HasSubstr("[WARN] rca get vxcluster version fail. if the scene need not it, skip it"));
        result.records.push_back(std::make_shared<RCA_ResultRecord>());
        // With the version unknown, only the vxdiag version line is written; the empty record adds
        // nothing to the file.
        EXPECT_EQ(testing_util::TempDir::read(result.export_()), "vxdiag version: 5.0.0\n");
    }
    {
        // Without the "vx_cluster" variable nothing is looked up.
        auto ctx = context(IO::fake(), dir.path(), vxtest::TestDb::port());
        // The database is reachable here, yet clearing the variable alone gives "unknown".
        ctx->set_variable("vx_cluster", nullptr);
        EXPECT_EQ(Result(ctx).version, "unknown");
    }
}

}  // namespace rca_result_version_test
