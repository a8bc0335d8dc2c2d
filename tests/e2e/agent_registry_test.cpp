// The agent's cluster registry against the MariaDB service (connections per
// cluster file, a fresh session after a switch, sessions ended by close) and
// the `gather_log` tool running the built vxdiag against the sshd node.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../unit/env_guard.hpp"
#include "common/value.hpp"
#include "common/vx_connector.hpp"
#include "handler/agent/agent_dependencies.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/tools/vxdiag_tools.hpp"
#include "test_db.hpp"

namespace agent_registry_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScopedEnv;
using vxtest::TestDb;
namespace fs = std::filesystem;

// A throwaway home for one test: a unique directory under /tmp with a ".vxdiag" directory inside
// it, and HOME and VXDIAG_HOME pointed at them for as long as the Workspace lives; the destructor
// removes the whole tree and ignores any error.
class Workspace {
public:
    Workspace() {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable
        // array rather than a string literal.
        char tmpl[] = "/tmp/vxdiag_agent_reg_XXXXXX";
        root = mkdtemp(tmpl);
        work = root + "/.vxdiag";
        fs::create_directories(work);
        // The guards sit in optionals so they can be set up in the body, after root and work are
        // known.
        home_.emplace("HOME", root);
        work_env_.emplace("VXDIAG_HOME", work);
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Writes into the ".vxdiag" directory, truncating any earlier file of that name, and returns
    // the full path so callers can hand it on.
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = work + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    std::string root, work;

private:
    std::optional<ScopedEnv> home_, work_env_;
};

// Makes a YAML single-quoted scalar: the text is wrapped in quotes and each inner quote doubled,
// so it's becomes 'it''s', and an empty string becomes ''.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

// The password line is written only when a password is given, so std::nullopt leaves the key out
// entirely rather than setting it to an empty value.
std::string db_section(const std::string& user, const std::optional<std::string>& password) {
    std::string s = "vxcluster:\n  vx_cluster_name: c\n  db_host: " + TestDb::host() +
                    "\n  db_port: " + std::to_string(TestDb::port()) + "\n  tenant_sys:\n    user: " + quoted(user) + "\n";
    if (password) s += "    password: " + quoted(*password) + "\n";
    return s;
}

// Asks the server for this connection's session id while holding the connection's lock; the id is
// later looked up in the process list to see whether the session has ended.
int64_t connection_id(ClusterConnection& c) {
    auto lock = c.lock();
    VXRows rows = c.connector().execute_sql("SELECT CONNECTION_ID()");
    return rows.at(0).at(0).get<int64_t>();
}

// Session ids of the service's process list.
std::string process_ids() {
    return vxtest::run_shell(vxtest::mariadb_command(TestDb::port(), "-N -e 'SELECT ID FROM information_schema.PROCESSLIST'"))
        .output;
}

// The id must fill a whole line of the list, so 12 does not match 112 or 123; "-N" in process_ids
// keeps the column header out of the output.
bool listed(int64_t id) {
    std::string out = process_ids();
    return std::regex_search(out, std::regex("(^|\\n)" + std::to_string(id) + "(\\n|$)"));
}

TEST(AgentRegistryDb, ConnectionsPerClusterSwitchAndClose) {
    Workspace ws;
    ws.write("config.yml", db_section(TestDb::user(), TestDb::password()));
    // A second account with an empty password; created here, dropped at the end.
    const std::string empty_user = "agent_empty_" + std::to_string(::getpid());
    // Runs one statement through the mariadb command line, shell-quoted, and returns the result so
    // callers can check its status.
    auto admin = [&](const std::string& sql) {
        return vxtest::run_shell(vxtest::mariadb_command(TestDb::port(), "-e " + vxdiag::shell_quote(sql)));
    };
    // IF NOT EXISTS lets a rerun with the same process id go ahead.
    ASSERT_EQ(admin("CREATE USER IF NOT EXISTS '" + empty_user + "'@'%' IDENTIFIED BY ''").status, 0);
    ws.write("nopw.yml", db_section(empty_user, std::nullopt));
    // This file has a port but no db_host; asking for its connector below gives nullptr.
    ws.write("nohost.yml", "vxcluster:\n  db_port: " + std::to_string(vxtest::TestDb::port()) + "\n");

    {
        AgentDependencies deps(read_vxcluster_config(ws.work + "/config.yml"), nullptr, ws.work + "/config.yml");
        ClusterConnectionPtr a = deps.get_db_connector();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(deps.get_db_connector(), a) << "cached";
        // "config" names config.yml in the work directory, which is the same path as the active
        // config, so the same connection comes back.
        EXPECT_EQ(deps.get_db_connector(std::string("config")), a) << "same path, same connection";
        int64_t first = connection_id(*a);

        ClusterConnectionPtr b = deps.get_db_connector(std::string("nopw"));
        ASSERT_NE(b, nullptr);
        {
            auto lock = b->lock();
            EXPECT_EQ(b->connector().execute_sql("SELECT CURRENT_USER()").at(0).at(0).get<std::string>(),
                      empty_user + "@%");
        }
        EXPECT_EQ(deps.get_db_connector(std::string("nohost")), nullptr);

        // A switch drops the cached connection of the old and the new path;
        // the next query gets a new session and the old one ends.
        a.reset();
        // The test's own handle to the old connection was dropped just before this, so nothing
        // here keeps the old session open once the switch drops it.
        auto [ok, msg] = deps.switch_cluster("config");
        ASSERT_TRUE(ok) << msg;
        ClusterConnectionPtr again = deps.get_db_connector();
        ASSERT_NE(again, nullptr);
        int64_t second = connection_id(*again);
        EXPECT_NE(first, second);
        EXPECT_FALSE(listed(first));
        EXPECT_TRUE(listed(second));

        // The "nopw" connection is still open here, so close has to end its session as well.
        int64_t other = connection_id(*b);
        deps.close();
        EXPECT_FALSE(listed(second)) << process_ids();
        EXPECT_FALSE(listed(other));
        // Even through the handle the test still holds, the connection has no live link after
        // close.
        EXPECT_EQ(again->connector().conn, nullptr);
    }
    admin("DROP USER IF EXISTS '" + empty_user + "'@'%'");
}

TEST(AgentRegistryDb, ClosedPortGivesACachedConnectorThatFailsLater) {
    Workspace ws;
    // A port nobody listens on: the connector is kept and each query tries again.
    ws.write("config.yml", "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n");
    AgentDependencies deps(Value::object(), nullptr, ws.work + "/config.yml");
    ClusterConnectionPtr c = deps.get_db_connector();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->connector().conn, nullptr);
    auto lock = c->lock();
    EXPECT_ANY_THROW(c->connector().execute_sql("SELECT 1"));
}

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

TEST(AgentGatherLogTool, RunsTheBuiltProgramAgainstTheSshNode) {
    Workspace ws;
    // The node's home path contains a space, so it goes into the YAML quoted.
    fs::path home_path = fs::path(ws.root) / "node home";
    fs::create_directories(home_path / "log");
    // Only the second line matches the "ERROR" grep given to the tool below.
    std::ofstream(home_path / "log/vxserver.log") << "INFO fine\nERROR broken thing\n";
    std::string key = env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services") + "/sshd/client_key";
    ws.write("config.yml", "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + std::to_string(TestDb::port()) +
                               "\n  tenant_sys:\n    user: " + quoted(TestDb::user()) + "\n    password: " + quoted(TestDb::password()) +
                               "\n  servers:\n    nodes:\n      - ip: localhost\n        ssh_port: " + vxtest::TestSshd::port_text() + "\n"
                               "        ssh_username: root\n        ssh_key_file: " + key +
                               "\n        home_path: " + quoted(home_path.string()) + "\n");
    // The tools start `vxdiag` by name: the built one comes first on PATH.
    ScopedEnv path("PATH", fs::path(VXDIAG_BINARY).parent_path().string() + ":" + env_or("PATH", "/usr/bin:/bin"));

    std::string active = ws.work + "/config.yml";
    // The lambda captures active by reference, so the tools read the config path each time they
    // need it.
    auto tools = create_vxdiag_tools([&] { return active; }, nullptr);
    ToolPtr gather;
    for (const auto& t : tools)
        if (t->name == "gather_log") gather = t;
    ASSERT_NE(gather, nullptr);
    Value args{{"since", "1h"}, {"grep", "ERROR"}, {"store_dir", ws.root + "/out"}};
    Value completed;
    // An empty result means the arguments passed the check; completed holds the arguments the tool
    // is then called with.
    ASSERT_FALSE(check_tool_args(gather->parameters, args, &completed).has_value());
    Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    ToolContext ctx(rt, st, "c1", "gather_log");
    std::string text = gather->func(completed, ctx).to_result("c1", "gather_log").message->text();

    const std::string label = "Log gathering completed successfully.\n\n";
    // rfind at position 0 is a prefix test: the text must start with the label, and the JSON reply
    // follows it.
    ASSERT_EQ(text.rfind(label, 0), 0u) << text;
    Value doc = Value::parse(text.substr(label.size()), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << text;
    EXPECT_EQ(doc["code"], 200);
    fs::path pack = doc["data"]["store_dir"].get<std::string>();
    // The tool makes its pack directory inside the store_dir it was given, holding one .tar.gz
    // archive and a result_summary.txt.
    EXPECT_EQ(pack.parent_path(), fs::path(ws.root + "/out"));
    int archives = 0;
    for (const auto& e : fs::directory_iterator(pack))
        if (e.path().string().ends_with(".tar.gz")) ++archives;
    EXPECT_EQ(archives, 1) << text;
    EXPECT_TRUE(fs::exists(pack / "result_summary.txt"));
}

}  // namespace agent_registry_test
