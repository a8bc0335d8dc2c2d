// Node completion from the sys tenant: the built binary, a temporary HOME and
// the MariaDB service of scripts/services standing in for the cluster.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "../unit/cli_process.hpp"
#include "app/vxdiag_home.hpp"
#include "common/vx_connector.hpp"
#include "test_db.hpp"

namespace home_node_completion_test {

using cli_test::CliRun;
using cli_test::CliSandbox;

namespace {

std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

void write_config(const CliSandbox& box, const std::string& password, const std::string& extra = "") {
    cli_test::write_file(box.home + "/.vxdiag/config.yml",
                         "vxcluster:\n  db_host: " + env_or("VXDIAG_TEST_DB_HOST", "127.0.0.1") +
                             "\n  db_port: " + std::to_string(vxtest::TestDb::port()) +
                             "\n  tenant_sys:\n    user: '" + env_or("VXDIAG_TEST_DB_USER", "root@sys") +
                             "'\n    password: '" + password + "'\n" + extra);
}

}  // namespace

// The service reports a 4.x version, so the servers come from DBA_VX_SERVERS
// (the 3.x statement choice is covered by the unit test of node_query_for_version).
TEST(HomeNodeCompletion, NodesReadFromTheSysTenant) {
    CliSandbox box;
    box.write_default_config();
    write_config(box, env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881"));
    CliRun r = box.run({"gather", "sysstat", "-v"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("get host info: [[\"127.0.0.1\", 2882, \"zone1\", "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("update nodes config: [{\"ip\": \"127.0.0.1\"}]"), std::string::npos);
    EXPECT_NE(r.out.find("Gather Sysstat Summary:"), std::string::npos);
}

// The statement of every version family reads the servers off the sys
// tenant, and its rows become the node list.
TEST(HomeNodeCompletion, EveryVersionsQueryGivesTheNodes) {
    using vxtest::TestDb;
    vxdiag::VXConnector db(nullptr, TestDb::host(), TestDb::port(), TestDb::user(), TestDb::password());
    ASSERT_TRUE(db.conn);
    for (const char* version : {"3.1.4", "4.2.1.0"}) {
        SCOPED_TRACE(version);
        const std::string sql = vxdiag::node_query_for_version(version);
        auto rows = db.execute_sql(sql);
        vxdiag::Value data = vxdiag::Value::object();
        vxdiag::add_nodes_from_rows(data, rows, sql);
        EXPECT_EQ(data["vxcluster"]["servers"]["nodes"], vxdiag::Value::parse(R"([{"ip": "127.0.0.1"}])"));
    }
}

TEST(HomeNodeCompletion, ListedNodesAreKept) {
    CliSandbox box;
    box.write_default_config();
    write_config(box, env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881"),
                 "  servers:\n    nodes:\n      - ip: 127.0.0.9\n        ssh_port: 1\n");
    CliRun r = box.run({"gather", "sysstat", "-v"});
    EXPECT_EQ(r.out.find("get host info"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("select version()"), std::string::npos);
}

// A version query that fails ends the run with code 500 and names the cause.
TEST(HomeNodeCompletion, RefusedLoginEndsTheRun) {
    CliSandbox box;
    box.write_default_config();
    write_config(box, "not-the-password");
    CliRun r = box.run({"display", "scene", "run", "--inner_config", "vxdiag.logger.silent=True"});
    EXPECT_EQ(r.status, 1);
    auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["code"], 500);
    std::string err = doc["error_data"];
    EXPECT_NE(err.find("get_vxserver_version_by_sql Exception. Maybe cluster'info is error: "), std::string::npos)
        << err;
}

}  // namespace home_node_completion_test
