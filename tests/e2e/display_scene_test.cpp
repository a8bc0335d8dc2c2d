// `display scene run` end to end: display scenes under a sandboxed HOME, the
// database through a relay reporting version 4.2.1.0, three server nodes
// (the steps are SQL only).
#include <gtest/gtest.h>

#include <string>

#include "cli_result.hpp"
#include "common/tool/text_table.hpp"
#include "scene_fixture.hpp"

namespace display_scene_test {

using namespace vxdiag;
using namespace vxdiag::scene_test;
using cli_test::count;

// Every task file in this document starts with this head: an info_en line, an info_cn line and the
// command line. Each write_task call prepends it to the YAML task body.
const char* kHeader = "info_en: display\ninfo_cn: 显示\ncommand: vxdiag display scene run\n";

// Each test gets its own sandbox and relay. SetUp lists three server entries that share one home,
// so a step that is not global runs three times. That is why the tests below count per-node output
// as 3.
class DisplayScene : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = box_.node_home("server");
        // The config points db_port at the relay's port. Tests that later rewrite the config with
        // config_yaml replace this whole file.
        box_.write_config(config_yaml(relay_.port(), {local_node(home_), {"127.0.0.2", 0, false, home_, ""},
                                                      {"localhost", 0, false, home_, ""}}));
    }
    // Builds `display scene run -c <config>` plus the given arguments. With silent, the logger is
    // silenced and the last output line is the JSON result that silent_result reads. Without it,
    // the human-readable lines appear in r.out, and the tests search those with find and count.
    cli_test::CliRun display(std::vector<std::string> args, bool silent = true) const {
        std::vector<std::string> all = {"display", "scene", "run", "-c", box_.config()};
        all.insert(all.end(), args.begin(), args.end());
        if (silent) all.insert(all.end(), {"--inner_config", "vxdiag.logger.silent=true"});
        return box_.run(all);
    }
    // box_ is declared before relay_, so the sandbox exists first. home_ is only filled in SetUp,
    // so it is empty until then.
    SceneSandbox box_;
    vxtest::SqlRelay relay_{vxtest::relay_rules::vexora("4.2.1.0")};
    std::string home_;
};

// The expected table for the per-node step. Each column is as wide as its widest cell. The three
// wide characters of the last name take 6 columns, so 5 spaces of padding plus the trailing blank
// bring that cell to the 11 of "tenant_name". The missing memory_gb value prints as an empty cell.
const std::string kTenants = "+-----------+-------------+-----------+\n"
                             "| tenant_id | tenant_name | memory_gb |\n"
                             "+-----------+-------------+-----------+\n"
                             "| 1         | sys         | 4.50      |\n"
                             "| 1002      | t1          | 16.00     |\n"
                             "| 1004      | 租户二      |           |\n"
                             "+-----------+-------------+-----------+";
// The expected table of the global step: a single row with the value 3.
const std::string kCount = "+---+\n| n |\n+---+\n| 3 |\n+---+";

// The first step is per node and carries a `tittle` (spelled as the task format reads it).
// #{tenant} is filled from --env tenant=t1, while #{nothing} has no value and stays literal. The
// second step is global, so it runs once.
TEST_F(DisplayScene, PerNodeAndGlobalStepsWithTitles) {
    box_.write_task("display", "vxserver/tenants.yaml", std::string(kHeader) + R"Y(task:
  - version: "[4.0.0.0,*]"
    steps:
      - type: sql
        tittle: 'Tenant #{tenant} of #{nothing}'
        sql: 'select tenant_id, tenant_name, memory_gb from vexora.scene_tenants order by tenant_id'
      - type: sql
        global: true
        sql: 'select count(*) as n from vexora.scene_tenants'
)Y");
    auto r = display({"--scene", "vxserver.tenants", "--env", "tenant=t1"});
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    // The title keeps a trailing blank after its text.
    const std::string title = "\n[vxdiag display]: Tenant t1 of #{nothing} ";
    const std::string per_node = "\n" + title + "\n" + kTenants;
    // The global step's table comes right after the first node's table. The other two nodes
    // follow, each wrapped in its own pair of newlines.
    EXPECT_EQ(doc["data"]["display_data"],
              "\n" + ("\n" + per_node + "\n\n" + kCount) + ("\n" + per_node + "\n") + ("\n" + per_node + "\n"));

    // Records the trace log's length before the second run, so that substr(logged) below looks
    // only at lines that run wrote.
    const size_t logged = box_.trace_log().size();
    r = display({"--scene", "vxserver.tenants", "--env", "tenant=t1"}, false);
    ASSERT_EQ(r.status, 0);
    // An empty line, the title line with its blank, then the table; three times.
    EXPECT_EQ(count(r.out, "\n\n[vxdiag display]: Tenant t1 of #{nothing} \n" + kTenants), 3u) << r.out;
    // The trace log gets each table's size, not its rows.
    const std::string log = box_.trace_log().substr(logged);
    // Seven lines is 3 rules + 1 header + 3 rows. Only the three per-node tables report 3 rows x 3
    // columns. The one-row count table does not match this text.
    EXPECT_EQ(count(log, "table of 3 rows x 3 columns: 7 lines, "), 3u) << log;
    // A row value from kTenants must not reach the log, which shows that cell contents stay out of
    // it.
    EXPECT_EQ(log.find("| 1002 "), std::string::npos) << log;
    EXPECT_EQ(count(r.out, kCount), 1u);
    EXPECT_NE(r.out.find("execute tasks: vxserver.tenants\n"), std::string::npos);
    // --env without a full connection description: the sys tenant, with a warning.
    EXPECT_NE(r.out.find("db connection information not provided or invalid, using sys_connector"), std::string::npos);
}

TEST_F(DisplayScene, VersionRangeThatAdmitsNothingAndAnUnreadableVersion) {
    box_.write_task("display", "vxserver/later.yaml",
                    std::string(kHeader) + "task:\n  - version: \"(4.2.1.0,*]\"\n    steps:\n      - {type: sql, sql: select 1}\n");
    box_.write_task("display", "vxserver/one.yaml",
                    std::string(kHeader) + "task:\n  - steps:\n      - {type: sql, sql: select 1 as one}\n");
    // One valid scene and one name with no task file: the run still ends with code 200, and only
    // the skip note reaches display_data.
    auto r = display({"--scene", "vxserver.later,vxserver.nope"});
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    // In display_data the skip note has no space before SKIP. The console line, checked next, has
    // one and appears only with -v.
    EXPECT_EQ(doc["data"]["display_data"], "\nUnadapted by version.SKIP");
    r = display({"--scene", "vxserver.later,vxserver.nope"}, false);
    EXPECT_NE(r.out.find("Invalid Task :vxserver.nope\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Unadapted by version. SKIP"), std::string::npos);
    r = display({"--scene", "vxserver.later", "-v"}, false);
    EXPECT_NE(r.out.find("Unadapted by version. SKIP"), std::string::npos);
    // No name names a scene: an input error naming each, as a gather scene run answers.
    r = display({"--scene", "vxserver.nope,vxserver.gone"});
    doc = vxtest::silent_result(r.out);
    EXPECT_EQ(doc["code"], 400) << r.out;
    EXPECT_EQ(doc["error_data"], "Invalid Task :vxserver.nope; Invalid Task :vxserver.gone") << r.out;
    EXPECT_EQ(r.status, 1);

    // No database and no server program to ask: the run ends at the first scene.
    box_.write_config(config_yaml(1, {local_node(home_)}));
    r = display({"--scene", "vxserver.one,vxserver.later"});
    doc = vxtest::silent_result(r.out);
    EXPECT_EQ(doc["code"], 500) << r.out;
    EXPECT_EQ(std::string(doc["error_data"]).rfind("__execute_yaml_task_one Exception : can't get vxserver version", 0),
              0u)
        << doc["error_data"];
    r = display({"--scene", "vxserver.one,vxserver.later"}, false);
    EXPECT_NE(r.out.find("execute tasks: vxserver.one"), std::string::npos);
    EXPECT_EQ(r.out.find("execute tasks: vxserver.later"), std::string::npos);
}

// With host, port, user, password and db all given through --env, the step runs on that
// connection. The row it returns is marked as seen by the app user and shows db1 as the current
// database, not the sys connector's view.
TEST_F(DisplayScene, ConnectionFromEnv) {
    box_.write_task("display", "vxserver/whoami.yaml", std::string(kHeader) + R"Y(task:
  - steps:
      - {type: sql, global: true, sql: 'select tenant_name, database() as db from scene_tenants'}
)Y");
    auto doc = vxtest::silent_result(display({"--scene", "vxserver.whoami", "--env", "host=127.0.0.1", "--env",
                                              "port=" + std::to_string(relay_.port()), "--env",
                                              "user=" + vxtest::TestDb::app_user(), "--env",
                                              "password=" + vxtest::TestDb::app_password(), "--env", "db=db1"})
                                          .out);
    ASSERT_EQ(doc["code"], 200);
    EXPECT_NE(std::string(doc["data"]["display_data"]).find("| t1 (seen by app) | db1 |"), std::string::npos)
        << doc["data"]["display_data"];

    // Only a trace id: a warning, and the sys tenant (no default database).
    auto r = display({"--scene", "vxserver.whoami", "--env", "trace_id=Y1"}, false);
    // With only trace_id given, the run falls back to the sys connector, which has no default
    // database. The unqualified scene_tenants then fails with MySQL error 1046.
    EXPECT_NE(r.out.find("[WARN] db connection information not provided or invalid, using sys_connector"),
              std::string::npos);
    EXPECT_NE(r.out.find("StepSQLHandler execute Exception: (1046"), std::string::npos) << r.out;

    // A port that is no number.
    r = display({"--scene", "vxserver.whoami", "--env", "host=127.0.0.1", "--env", "port=abc", "--env", "user=u",
                 "--env", "db=db1"},
                false);
    // A port that is not a number is reported and also leads to the sys connector fallback.
    EXPECT_NE(r.out.find("Invalid port number: abc"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("using sys_connector"), std::string::npos);
}

// Steps count from 1: ssh (1), no type (2), missing table (3), #{x} with no value (4), #{v} quoted
// and bare (5), and #{w} inside the two executable comments (6 and 7).
TEST_F(DisplayScene, StepFailuresAndHostileValues) {
    box_.write_task("display", "vxserver/steps.yaml", std::string(kHeader) + R"Y(task:
  - steps:
      - {type: ssh, global: true, ssh: echo no}
      - {global: true, sql: select 1}
      - {type: sql, global: true, sql: select * from vexora.no_such_table}
      - {type: sql, global: true, sql: "select '#{x}' as x"}
      - {type: sql, global: true, sql: "select '#{v}' as lit, #{v} as bare"}
      - {type: sql, global: true, sql: "select 1 as a /*!80000 , #{w} */"}
      - {type: sql, global: true, sql: "select 2 as a /*M!999999 '#{w}' */"}
)Y");
    const std::string v = "it's \\ \"q\"; drop table vexora.scene_tenants";
    // Filled as before, this value closed the comment the server skips and ran.
    const std::string w = "*/ , (select count(*) from vexora.scene_tenants) as leak /*";
    auto r = display({"--scene", "vxserver.steps", "--env", "v=" + v, "--env", "w=" + w}, false);
    // Each failing step is logged as an ERROR line, yet the run still exits with 0 and the later
    // steps still run.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[ERROR] the type not support: ssh"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[ERROR] Missing field :type"), std::string::npos);
    // 1146 is the MySQL code for a table that does not exist.
    EXPECT_NE(r.out.find("[ERROR] StepSQLHandler execute Exception: (1146"), std::string::npos);
    // A missing value is said plainly, not as an error.
    EXPECT_NE(r.out.find("\nthe values of param x is None\n"), std::string::npos);
    EXPECT_NE(r.out.find("| " + v + " | " + v + " |"), std::string::npos);
    // Steps 6 and 7 are refused before they run, whichever executable-comment form they use.
    for (int step : {6, 7})
        EXPECT_NE(r.out.find("[ERROR] sql step " + std::to_string(step) +
                             " of scene vxserver.steps refused: #{w} stands inside an executable comment"),
                  std::string::npos)
            << r.out;
    // The alias "leak" from w appears nowhere, so neither step 6 nor step 7 reached the server
    // with w inside it.
    EXPECT_EQ(r.out.find("leak"), std::string::npos);
    // Counts the rows with the mariadb client directly on the test database's port, without going
    // through the relay.
    auto rows = vxtest::run_shell(
        vxtest::mariadb_command(vxtest::TestDb::port(), "-N -B -e 'select count(*) from vexora.scene_tenants'"));
    EXPECT_EQ(rows.output, "3\n");
}

// A value from the database with a colour and a conceal sequence reaches
// the terminal as visible text, never as the sequences; the table is drawn
// as it is shown, so with escapes, a bidirectional override, a tab, a line
// break and wide characters in its cells every border still lines up.
TEST_F(DisplayScene, EscapeSequencesInValuesShowAsText) {
    box_.write_task("display", "vxserver/esc.yaml", std::string(kHeader) + R"Y(task:
  - steps:
      - type: sql
        global: true
        sql: "select concat('db:', char(27 using utf8mb4), '[31mred', char(27 using utf8mb4), '[8mhidden') as v, 'x' as w
              union all select convert(unhex('E280AE6578652E747874') using utf8mb4), concat('a', char(9), 'b', char(10), '中文')
              union all select concat('bell', char(7), char(13)), '🔧'"
)Y");
    auto r = display({"--scene", "vxserver.esc"}, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("db:\\x1b[31mred\\x1b[8mhidden"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\\u202eexe.txt"), std::string::npos) << r.out;
    // No raw ESC byte appears anywhere in stdout or stderr; each one shows up in the escaped text
    // form asserted above.
    EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.out << r.err;
    std::vector<std::string> table;
    // Splits the output into lines and keeps only those starting with '+' or '|', which are the
    // table's rules and rows.
    for (size_t start = 0, nl; start < r.out.size(); start = nl + 1) {
        nl = r.out.find('\n', start);
        if (nl == std::string::npos) nl = r.out.size();
        std::string line = r.out.substr(start, nl - start);
        if (!line.empty() && (line[0] == '+' || line[0] == '|')) table.push_back(line);
    }
    ASSERT_EQ(table.size(), 8u) << r.out;  // three rules, a header, four lines of three rows
    // Every table line must have the same display width as the top rule. A cell that printed a
    // control sequence raw, or measured a wide character wrongly, would come out at a different
    // width.
    for (const auto& line : table)
        EXPECT_EQ(TextTable::display_width(line), TextTable::display_width(table[0])) << line << "\n" << r.out;
}

TEST_F(DisplayScene, OptionAndConfigurationErrors) {
    box_.write_task("display", "vxserver/one.yaml",
                    std::string(kHeader) + "task:\n  - steps:\n      - {type: sql, sql: select 1 as one}\n");
    // The first pair has a --from with no time part. The second has --from later than --to. Both
    // are rejected while the options are read.
    for (auto range : {std::pair<std::string, std::string>{"2025-01-02", "2025-01-03 00:00:00"},
                       {"2025-01-03 00:00:00", "2025-01-02 00:00:00"}}) {
        auto r = display({"--scene", "vxserver.one", "--from", range.first, "--to", range.second});
        auto doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 500) << r.out;
        // Silent, the result carries the reason.
        EXPECT_EQ(doc["error_data"].get<std::string>().rfind("init option failed: Error: ", 0), 0u) << r.out;
    }
    // A database port that is no number: the sys connection cannot be made.
    std::string yaml = config_yaml(relay_.port(), {local_node(home_)});
    // Replaces "db_port: " (9 characters) and the port's digits. For port 40123, that is 14
    // characters, replaced by "db_port: abc".
    box_.write_config(yaml.replace(yaml.find("db_port: "), 9 + std::to_string(relay_.port()).size(), "db_port: abc"));
    auto doc = vxtest::silent_result(display({"--scene", "vxserver.one"}).out);
    EXPECT_EQ(doc["code"], 500);
    // The error is raised while the config is read, and it names the bad value.
    EXPECT_EQ(doc["error_data"].get<std::string>().rfind("init config failed: ", 0), 0u) << doc.dump();
    EXPECT_NE(doc["error_data"].get<std::string>().find("abc"), std::string::npos) << doc.dump();
}

}  // namespace display_scene_test
