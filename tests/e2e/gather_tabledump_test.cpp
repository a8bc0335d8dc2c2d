// `gather tabledump` against the fixture tenant t1 of the local MariaDB,
// through a relay that makes the service report the cluster version each
// test chooses. Result files and scripts are compared with golden files
// under tests/fixtures/table_dump.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/tool/shell_quote.hpp"
#include "handler/gather/gather_table_dump_handler.hpp"
#include "cli_result.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace gather_tabledump_test {

using namespace vxdiag;
using cli_test::CliRun;
using cli_test::CliSandbox;
using vxtest::SqlRelay;
using vxtest::TestDb;
namespace fs = std::filesystem;
namespace rr = vxtest::relay_rules;

namespace {

// Reads a golden file from the table_dump fixture directory, whose root comes from the
// VXDIAG_FIXTURES macro; the tests compare whole file texts against it, so a difference of one
// byte fails.
std::string golden(const std::string& name) { return cli_test::read_file(std::string(VXDIAG_FIXTURES) + "/table_dump/" + name); }

// Files of the store directory whose names begin with `prefix`.
std::vector<std::string> files_of(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    // A store directory the run never made gives an empty list instead of an exception from
    // directory_iterator, so failure cases can assert "no files" whether or not the directory
    // exists.
    if (!fs::is_directory(dir)) return out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

// Each instance owns its own CLI sandbox and its own relay, so the store directory and the
// statements the relay saw belong to one test or case alone. box is declared before relay, so both
// exist when the constructor body reads box.home and relay.port().
class TableDump {
public:
    // A non-empty db_port replaces the relay's port in the cluster config, as in the "abc" case,
    // which must fail while the port is parsed.
    explicit TableDump(const std::string& version, const std::string& db_port = "")
        : relay(rr::vexora(version)) {
        config = box.home + "/config.yml";
        // With the default, every SQL statement of the run goes through the relay, which reports
        // the chosen version and lets relay.saw inspect what was sent.
        cli_test::write_file(config, vxtest::cluster_config_yaml(db_port.empty() ? std::to_string(relay.port()) : db_port));
        store = box.home + "/out";
    }

    // Runs the leaf; `silent` gives the JSON result on standard output.
    CliRun run(std::vector<std::string> args, bool silent = false) {
        std::vector<std::string> all{"gather", "tabledump", "-c", config};
        all.insert(all.end(), args.begin(), args.end());
        // The silent switch goes after the caller's arguments as an inner_config override, so
        // standard output carries the JSON result that result_of parses.
        if (silent) all.insert(all.end(), {"--inner_config", "vxdiag.logger.silent=true"});
        return box.run(all);
    }
    // Fills in database db1, the given table and user, the fixture password and this instance's
    // store directory; `extra` is appended after them.
    CliRun dump(const std::string& table, const std::string& user = TestDb::app_user(), std::vector<std::string> extra = {},
                bool silent = false) {
        std::vector<std::string> args{"--database", "db1",    "--table",     table,
                                      "--user",     user,     "--password", TestDb::app_password(),
                                      "--store_dir", store};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, silent);
    }

    // Exactly one result file is expected. Otherwise the text is a placeholder such as "<0 result
    // files>" or "<2 result files>", so a comparison with a golden file fails and shows the count.
    std::string result_text() const {
        auto f = files_of(store, "vxdiag_tabledump_result_");
        return f.size() == 1 ? cli_test::read_file(f[0]) : std::string("<" + std::to_string(f.size()) + " result files>");
    }
    std::string script_text() const {
        auto f = files_of(store, "create_tables_");
        return f.size() == 1 ? cli_test::read_file(f[0]) : std::string("<" + std::to_string(f.size()) + " scripts>");
    }

    CliSandbox box;
    SqlRelay relay;
    std::string config;
    std::string store;
};

// A null result records a non-fatal failure and is still returned, so the caller's later checks of
// code and error_data fail as well instead of the test stopping.
nlohmann::json result_of(const CliRun& r) {
    nlohmann::json j = vxtest::silent_result(r.out);
    if (j.is_null()) ADD_FAILURE() << "no JSON result: " << r.out << r.err;
    return j;
}


}  // namespace

// The version-4 views at 4.2.1.0 and at exactly 4.0.0.0, the inner tables
// of version 3 at 3.2.4.0: files byte for byte, the summary and the result.
TEST(GatherTableDump, FilesOfEachVersionPathMatchTheGoldenFiles) {
    struct Case {
        const char* version;
        const char* result;
    } cases[] = {{"4.2.1.0", "t1_v4.txt"}, {"4.0.0.0", "t1_v4.txt"}, {"3.2.4.0", "t1_v3.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // A fresh TableDump per case, so files left by an earlier case cannot turn result_text
        // into "<2 result files>".
        TableDump d(c.version);
        CliRun r = d.dump("t1");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(d.result_text(), golden(c.result));
        EXPECT_EQ(d.script_text(), golden("t1.sql"));
        EXPECT_NE(r.out.find("\nAnalyze SQL Summary:\n+-----------+"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("| Completed |"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("table count [{"), std::string::npos) << r.out;
        // Outside values went out as bound literals, never pasted raw.
        EXPECT_TRUE(d.relay.saw("where tenant_name = 't1'"));
        if (std::string(c.version) != "3.2.4.0") {
            EXPECT_NE(r.out.find("data size [{\"SVR_IP\": \"127.0.0.1\""), std::string::npos) << r.out;
            EXPECT_FALSE(d.relay.saw("__all_virtual_meta_table"));
        } else {
            EXPECT_FALSE(d.relay.saw("cdb_tables"));
        }
    }
}

// The script runs as it is: loaded by the mariadb client into a fresh schema
// (only its USE line pointed there), it makes the same table.
TEST(GatherTableDump, ScriptLoadsIntoAFreshSchema) {
    TableDump d("4.2.1.0");
    ASSERT_EQ(d.dump("t1").status, 0);
    std::string script = d.script_text();
    std::string use = "USE `db1`;\n";
    ASSERT_NE(script.find(use), std::string::npos);
    // The process id and the relay port make the schema name unlikely to clash with another run
    // sharing the MariaDB server.
    std::string schema = "vxdump_" + std::to_string(::getpid()) + "_" + std::to_string(d.relay.port());
    // Only the first USE line is replaced, which is enough because the script must hold `USE
    // `db1`;` exactly as asserted above.
    script.replace(script.find(use), use.size(), "USE `" + schema + "`;\n");
    std::string file = d.box.home + "/load.sql";
    // The load file creates the schema, runs the script, prints the new table's definition and
    // drops the schema again, so the server is left as it was.
    cli_test::write_file(file, "CREATE DATABASE `" + schema + "`;\n" + script + "SHOW CREATE TABLE t1;\nDROP DATABASE `" +
                                   schema + "`;\n");
    // The client connects to TestDb::port() directly, not through the relay. -N leaves out column
    // headers, and the file path is shell-quoted because it lies inside the sandbox home.
    auto load = vxtest::run_shell(vxtest::mariadb_command(TestDb::port(), "-N < " + vxdiag::shell_quote(file)));
    ASSERT_EQ(load.status, 0) << load.output;
    // The secondary key appearing in SHOW CREATE TABLE shows that the script kept the index, not
    // just the columns.
    EXPECT_NE(load.output.find("KEY `idx_name` (`name`)"), std::string::npos) << load.output;
}

// Odd names: a dotted --table, backticks around both names, a blank and a
// quote in the name, a name with "-", one in Chinese, a table never analysed.
TEST(GatherTableDump, NamesAreQuotedIdentifiersWhateverTheyHold) {
    struct Case {
        std::vector<std::string> args;
        const char* shown;      // the SHOW CREATE TABLE line of the result file
        const char* count_row;  // the count table's row
    } cases[] = {
        {{"--table", "db9.t1"}, "show create table `db1`.`t1`", "| t1           |          3 |"},
        {{"--database", "`db1`", "--table", "`t1`"}, "show create table `db1`.`t1`", "| t1           |          3 |"},
        {{"--table", "it's here"}, "show create table `db1`.`it's here`", "| it's here    |          2 |"},
        {{"--table", "order-items"}, "show create table `db1`.`order-items`", "| order-items  |          5 |"},
        {{"--table", "never_analysed"}, "show create table `db1`.`never_analysed`", "| never_analysed |          0 |"},
        {{"--table", "订单"}, "show create table `db1`.`订单`", "| 订单         |          4 |"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        TableDump d("4.2.1.0");
        // The defaults carry no --table. Each case's arguments come after them, so a case's
        // --database follows the default one.
        std::vector<std::string> args{"--database", "db1", "--user", TestDb::app_user(), "--password",
                                      TestDb::app_password(), "--store_dir", d.store};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliRun r = d.run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string text = d.result_text();
        // Each entry in the result file begins with a blank line and the "vxclient > " prompt,
        // then the statement, then the CREATE TABLE text on the next line.
        EXPECT_NE(text.find(std::string("\n\nvxclient > ") + c.shown + "\nCREATE TABLE "), std::string::npos) << text;
        EXPECT_NE(text.find(c.count_row), std::string::npos) << text;
        // Offset 0 means the script starts with its header and `USE `db1`;` whatever the table's
        // name holds.
        EXPECT_EQ(d.script_text().find("-- Directly executable create table script\nUSE `db1`;\n\nCREATE TABLE "), 0u);
    }
}

// The tenant comes from the user text; "app" alone names a tenant the sys
// views do not know: the definition is written, then "tenant is None".
TEST(GatherTableDump, UnknownTenantKeepsTheDefinition) {
    TableDump d("4.2.1.0");
    // The user "app" has no tenant part; the last relay check shows that "app" itself was looked
    // up as the tenant name.
    CliRun r = d.dump("t1", "app", {}, true);
    auto j = result_of(r);
    EXPECT_EQ(j["code"], 500);
    EXPECT_EQ(j["error_data"], "execute failed: tenant is None");
    EXPECT_NE(d.box.trace_log().find("[ERROR] tenant is None"), std::string::npos);
    // The definition is already in the result file when the tenant lookup fails, and no cdb_tables
    // output follows it.
    EXPECT_NE(d.result_text().find("vxclient > show create table `db1`.`t1`\nCREATE TABLE `t1`"), std::string::npos);
    EXPECT_EQ(d.result_text().find("cdb_tables"), std::string::npos);
    EXPECT_EQ(d.script_text(), golden("t1.sql"));
    EXPECT_TRUE(d.relay.saw("where tenant_name = 'app'"));
}

TEST(GatherTableDump, FailuresEndWithTheirCodesAndTexts) {
    {
        SCOPED_TRACE("missing --user: nothing written");
        TableDump d("4.2.1.0");
        CliRun r = d.run({"--database", "db1", "--table", "t1", "--store_dir", d.store}, true);
        auto j = result_of(r);
        EXPECT_EQ(j["code"], 500);
        EXPECT_EQ(j["error_data"], "init failed: option --database/--table/--user not found, please provide");
        EXPECT_NE(d.box.trace_log().find("option --database/--table/--user not found, please provide"),
                  std::string::npos);
        // An empty prefix matches every entry, so this asserts that the store directory holds
        // nothing or was never made.
        EXPECT_TRUE(files_of(d.store, "").empty());
    }
    {
        SCOPED_TRACE("unknown table: named, with the server's reason, on the console and in the result");
        const std::string why =
            "show create table `db1`.`no_such_table` failed: (1146, \"Table 'db1.no_such_table' doesn't exist\")";
        TableDump d("4.2.1.0");
        auto j = result_of(d.dump("no_such_table", TestDb::app_user(), {}, true));
        EXPECT_EQ(j["code"], 500);
        EXPECT_EQ(j["error_data"], "execute failed: " + why);
        EXPECT_TRUE(files_of(d.store, "vxdiag_tabledump_result_").empty());
        // The same TableDump runs again without silent mode; that run exits with status 0 and
        // prints the server's reason as an [ERROR] line.
        CliRun plain = d.dump("no_such_table");
        EXPECT_EQ(plain.status, 0) << plain.out;  // a run outside silent mode that reaches its end
        EXPECT_NE(plain.out.find("[ERROR] " + why), std::string::npos) << plain.out;
    }
    {
        SCOPED_TRACE("wrong password: one error line, the password nowhere");
        TableDump d("4.2.1.0");
        // The wrong password contains a quote and a dash. Its prefix must not appear on stdout, on
        // stderr or in the trace log.
        std::string wrong = "Wr0ng-pw'secret";
        CliRun r = d.run({"--database", "db1", "--table", "t1", "--user", TestDb::app_user(), "--password", wrong,
                          "--store_dir", d.store});
        // The failed connection is reported once, naming the relay's address and the user with its
        // tenant and cluster parts.
        EXPECT_EQ(cli_test::count(r.out + r.err, "[ERROR]"), 1u) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("connect VX: 127.0.0.1:" + std::to_string(d.relay.port()) +
                                       " with user app@t1#c1 failed, error:(1045, \"Access denied"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ((r.out + r.err + d.box.trace_log()).find("Wr0ng-pw"), std::string::npos);
        EXPECT_TRUE(files_of(d.store, "vxdiag_tabledump_result_").empty());
        // A silent rerun with the same wrong password shows that the JSON error wraps the show
        // create table failure with "no connection to" and the server's reason.
        auto j = result_of(d.run({"--database", "db1", "--table", "t1", "--user", TestDb::app_user(), "--password",
                                  wrong, "--store_dir", d.store},
                                 true));
        std::string result = j["error_data"];
        EXPECT_EQ(result.rfind("execute failed: show create table `db1`.`t1` failed: no connection to ", 0), 0u)
            << result;
        EXPECT_NE(result.find("Access denied"), std::string::npos) << result;
    }
    {
        SCOPED_TRACE("db_port: abc");
        TableDump d("4.2.1.0", "abc");
        CliRun r = d.dump("t1", TestDb::app_user(), {}, true);
        auto j = result_of(r);
        EXPECT_EQ(j["code"], 500);
        EXPECT_EQ(j["error_data"], "init failed: invalid literal for port: 'abc'");
        EXPECT_NE(d.box.trace_log().find("[ERROR] invalid literal for port: 'abc'"), std::string::npos);
    }
}

// A missing store directory is made (with the warning); the result names it.
TEST(GatherTableDump, MissingStoreDirIsCreated) {
    TableDump d("4.2.1.0");
    // Two missing levels, so creating the directory must also make its parents.
    std::string store = d.store + "/a/b";
    CliRun r = d.run({"--database", "db1", "--table", "t1", "--user", TestDb::app_user(), "--password",
                      TestDb::app_password(), "--store_dir", store},
                     true);
    auto j = result_of(r);
    EXPECT_EQ(j["code"], 200);
    EXPECT_EQ(j["data"]["store_dir"], store);
    EXPECT_NE(d.box.trace_log().find("args --store_dir [" + store + "]: No such directory, Now create it"),
              std::string::npos);
    EXPECT_EQ(files_of(store, "vxdiag_tabledump_result_").size(), 1u);
}

// The plan-monitor report's use: two inner dumps of one run (one
// gather_timestamp) share both files; the USE line names the first database.
TEST(GatherTableDump, InnerDumpsShareTheirFiles) {
    // Calls the handler directly, without the CLI sandbox, as an inner step of another gatherer
    // would.
    SqlRelay relay(rr::vexora("4.2.1.0"));
    // The directory name includes the relay's port. It is cleared first so that files left by an
    // earlier run with the same port cannot change the counts.
    std::string store = (fs::temp_directory_path() / ("vxdump_inner_" + std::to_string(relay.port()))).string();
    fs::remove_all(store);
    fs::create_directories(store);
    // One temporary file serves as both console streams, which keeps the handler's output off the
    // test's terminal.
    FILE* console = std::tmpfile();
    auto ctx = std::make_shared<HandlerContext>("gather_plan_monitor", "gather");
    ctx->stdio = IO::create_root(DEBUG, false, 0, console, console);
    // Only db_host, the relay's port and the sys tenant's credentials are given; the dump's own
    // user, password and tenant come from context variables.
    ctx->cluster_config = nlohmann::ordered_json::parse(R"({"db_host": "127.0.0.1", "db_port": )" +
                                                        std::to_string(relay.port()) + R"(, "tenant_sys": {"user": ")" +
                                                        TestDb::user() + R"(", "password": ")" + TestDb::password() +
                                                        R"("}})");
    // The option points at "./" while the store_dir variable holds the real directory; the
    // assertions below find the files in the variable's directory.
    ctx->options = Value{{"store_dir", "./"}};
    // Both dumps share this gather_timestamp, which is why they write into one result file and one
    // script.
    ctx->set_variable("gather_timestamp", int64_t{1767607205000000});
    ctx->set_variable("store_dir", store);
    ctx->set_variable("gather_user", TestDb::app_user());
    ctx->set_variable("gather_password", TestDb::app_password());
    ctx->set_variable("gather_tenant_name", "t1");
    // Two dumps of a table with the same name in different databases. The second must be appended,
    // and the script's USE line must keep naming db1.
    const char* dumps[][2] = {{"db1", "t1"}, {"db2", "t1"}};
    for (auto& dump : dumps) {
        ctx->set_variable("gather_database", dump[0]);
        ctx->set_variable("gather_table", dump[1]);
        // A new handler for each dump reads the database and table the loop has just set on the
        // shared context.
        GatherTableDumpHandler handler(ctx, "./", true);
        VxdiagResult result = handler.handle();
        EXPECT_EQ(result.code, 500);  // an inner dump never reports success
        EXPECT_EQ(result.error_data, "execute failed");
    }
    std::fflush(console);
    auto results = files_of(store, "vxdiag_tabledump_result_");
    auto scripts = files_of(store, "create_tables_");
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(scripts.size(), 1u);
    std::string text = cli_test::read_file(results[0]);
    EXPECT_EQ(cli_test::count(text, "\n\nvxclient > show create table "), 2u);
    EXPECT_NE(text.find("show create table `db2`.`t1`"), std::string::npos);
    std::string script = cli_test::read_file(scripts[0]);
    // A single USE line, naming the first dump's database, shows that the second dump added only
    // its CREATE TABLE statement.
    EXPECT_EQ(cli_test::count(script, "USE "), 1u);
    EXPECT_EQ(script.find("-- Directly executable create table script\nUSE `db1`;\n\n"), 0u);
    EXPECT_EQ(cli_test::count(script, "CREATE TABLE `t1`"), 2u);
    // The console is closed and the directory removed only after all assertions, so a failure
    // leaves nothing behind.
    std::fclose(console);
    fs::remove_all(store);
}

}  // namespace gather_tabledump_test
