// `gather parameter` and `gather variable` against the fixture tables of the
// local MariaDB, through a relay that chooses the server version and pins
// now() to a fixed time, so the CSV snapshots compare byte for byte with the
// golden files under tests/fixtures/config_snapshot.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "common/context.hpp"
#include "common/io/io.hpp"
#include "handler/gather/gather_parameters_handler.hpp"
#include "cli_result.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace gather_parameter_test {

using namespace vxdiag;
using cli_test::CliRun;
using cli_test::CliSandbox;
using vxtest::RelayRule;
using vxtest::SqlRelay;
using vxtest::TestDb;
namespace fs = std::filesystem;
namespace rr = vxtest::relay_rules;

namespace {

std::string golden(const std::string& name) {
    return cli_test::read_file(std::string(VXDIAG_FIXTURES) + "/config_snapshot/" + name);
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    if (fs::is_directory(dir))
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

// The version rules, now() pinned to a time with a fraction, and `extra`.
std::vector<RelayRule> rules(const std::string& version, std::vector<RelayRule> extra = {}) {
    auto r = rr::vexora(version);
    r.push_back(rr::replace(R"(\bnow\s*\(\s*\))", "timestamp('2026-01-05 10:00:00.250000')"));
    for (auto& e : extra) r.push_back(std::move(e));
    return r;
}

class Snapshot {
public:
    explicit Snapshot(std::vector<RelayRule> relay_rules, const std::string& db_port = "")
        : relay(std::move(relay_rules)) {
        config = box.home + "/config.yml";
        cli_test::write_file(config,
                             vxtest::cluster_config_yaml(db_port.empty() ? std::to_string(relay.port()) : db_port));
        store = box.home + "/out";
    }
    CliRun run(const std::string& leaf, std::vector<std::string> extra = {}, bool silent = true) {
        std::vector<std::string> args{"gather", leaf, "-c", config};
        args.insert(args.end(), extra.begin(), extra.end());
        if (silent) args.insert(args.end(), {"--inner_config", "vxdiag.logger.silent=true"});
        return box.run(args);
    }
    CliSandbox box;
    SqlRelay relay;
    std::string config;
    std::string store;
};

nlohmann::json result_of(const CliRun& r) {
    nlohmann::json j = vxtest::silent_result(r.out);
    if (j.is_null()) ADD_FAILURE() << "no JSON result: " << r.out << r.err;
    return j;
}


// The one snapshot file of `dir` and its text.
std::pair<std::string, std::string> only_file(const std::string& dir) {
    auto names = files_in(dir);
    if (names.size() != 1) {
        ADD_FAILURE() << names.size() << " files in " << dir;
        return {};
    }
    return {names[0], cli_test::read_file(dir + "/" + names[0])};
}

}  // namespace

// Query choice by strict version tests; the header is the same 13 names.
TEST(GatherParameter, SnapshotOfEachVersionMatchesItsGoldenFile) {
    const char* versions[] = {"4.2.2.1", "4.2.2.0", "4.0.0.1", "4.0.0.0"};
    for (const char* v : versions) {
        SCOPED_TRACE(v);
        Snapshot s(rules(v));
        CliRun r = s.run("parameter", {"--store_dir", s.store});
        auto j = result_of(r);
        EXPECT_EQ(j["code"], 200) << r.err;
        std::string dir = s.store + "/gather_parameters";
        EXPECT_EQ(j["data"]["gather_pack_dir"], dir);
        auto [name, text] = only_file(dir);
        EXPECT_EQ(name.rfind("vxtest_cluster_parameters_", 0), 0u) << name;
        EXPECT_EQ(text, golden(std::string("parameters_") + v + ".csv"));
        // What the parameter analysis tests to know a snapshot.
        EXPECT_EQ(text.rfind("VERSION,", 0), 0u);
        EXPECT_NE(text.find(",ISDEFAULT\r\n"), std::string::npos);
        bool v4 = std::string(v) != "4.0.0.0";
        EXPECT_EQ(s.relay.saw("from GV$VX_PARAMETERS"), v4);
        EXPECT_EQ(s.relay.saw("__all_virtual_sys_parameter_stat"), !v4);
    }
}

TEST(GatherVariable, SnapshotMatchesItsGoldenFile) {
    Snapshot s(rules("4.2.2.1"));
    CliRun r = s.run("variable", {"--store_dir", s.store}, false);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string dir = s.store + "/gather_variables";
    auto [name, text] = only_file(dir);
    EXPECT_EQ(name.rfind("vxtest_cluster_variables_", 0), 0u) << name;
    EXPECT_EQ(text, golden("variables.csv"));
    EXPECT_NE(text.find(",RECORD_TIME\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Gather variables finished. For more details, please run cmd 'cat " + dir + "/" + name + "'"),
              std::string::npos)
        << r.out;
    auto j = result_of(s.run("variable", {"--store_dir", s.store}));
    EXPECT_EQ(j["data"]["store_dir"], dir);
}

// The cluster name goes into the file name: unreadable, it leaves the name
// empty; a "/" in it becomes "_", so the file stays in its directory.
TEST(GatherParameter, ClusterNameInTheFileName) {
    struct Case {
        RelayRule rule;
        const char* prefix;
        const char* warning;
    } cases[] = {
        {rr::rename("vexora.__all_virtual_tenant_parameter_stat", "vexora.no_such_view"), "_parameters_",
         "failed to get vexora cluster name:"},
        {rr::answer(R"(select value from vexora\.__all_virtual_tenant_parameter_stat where name = 'cluster')",
                    {"value"}, {{"east/../1"}}),
         "east_.._1_parameters_", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        Snapshot s(rules("4.2.2.1", {c.rule}));
        CliRun r = s.run("parameter", {"--store_dir", s.store});
        EXPECT_EQ(result_of(r)["code"], 200) << r.err;
        auto [name, text] = only_file(s.store + "/gather_parameters");
        EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
        if (c.warning) EXPECT_NE(s.box.trace_log().find(c.warning), std::string::npos);
    }
}

// A snapshot that was not written never ends with code 200.
TEST(GatherParameter, UnreachableDatabaseWritesNothingAndFails) {
    int closed_port = 0;
    {
        SqlRelay gone;  // a port that was ours a moment ago and is closed now
        closed_port = gone.port();
    }
    for (const char* leaf : {"parameter", "variable"}) {
        SCOPED_TRACE(leaf);
        Snapshot s(rules("4.2.2.1"), std::to_string(closed_port));
        CliRun r = s.run(leaf, {"--store_dir", s.store});
        auto j = result_of(r);
        EXPECT_EQ(j["code"], 500);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(s.box.trace_log().find("connect VX: 127.0.0.1:" + std::to_string(closed_port)), std::string::npos);
        std::string dir = s.store + std::string("/gather_") + (leaf[0] == 'p' ? "parameters" : "variables");
        EXPECT_TRUE(files_in(dir).empty());
    }
    {
        // A port written wrong is the user's mistake: an input error naming it.
        SCOPED_TRACE("db_port: abc");
        Snapshot s(rules("4.2.2.1"), "abc");
        CliRun r = s.run("parameter", {"--store_dir", s.store});
        auto j = result_of(r);
        EXPECT_EQ(j["code"], 400);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(value_text(j["error_data"]).find("Failed to connect to database: invalid literal for port: 'abc'"),
                  std::string::npos) << r.out;
        EXPECT_TRUE(files_in(s.store + "/gather_parameters").empty());
    }
}

TEST(GatherParameter, StoreDirectoryMissingOrNotGiven) {
    Snapshot s(rules("4.2.2.1"));
    std::string store = s.store + "/x/y";
    CliRun r = s.run("parameter", {"--store_dir", store});
    EXPECT_EQ(result_of(r)["data"]["gather_pack_dir"], store + "/gather_parameters");
    EXPECT_NE(s.box.trace_log().find("args --store_dir [" + store + "] incorrect: No such directory, Now create it"),
              std::string::npos);
    r = s.run("variable", {"--store_dir", s.store + "/v"});
    EXPECT_NE(s.box.trace_log().find("warn: args --store_dir [" + s.store + "/v] incorrect: No such directory, Now create it"),
              std::string::npos);
    // Without the option: under the current directory, the result absolute.
    r = s.run("parameter");
    EXPECT_EQ(result_of(r)["data"]["gather_pack_dir"], s.box.work + "/gather_parameters");
    EXPECT_EQ(files_in(s.box.work + "/gather_parameters").size(), 1u);
}

// A second snapshot in the same second replaces the first (the same name).
TEST(GatherParameter, SecondRunInTheSameSecondReplacesTheFile) {
    SqlRelay relay(rules("4.2.2.1"));
    std::string store = (fs::temp_directory_path() / ("vxparam_" + std::to_string(relay.port()))).string();
    fs::remove_all(store);
    FILE* console = std::tmpfile();
    auto ctx = std::make_shared<HandlerContext>("gather_parameters", "gather");
    ctx->stdio = IO::create_root(DEBUG, false, 0, console, console);
    ctx->cluster_config = Value{{"db_host", "127.0.0.1"},
                                {"db_port", relay.port()},
                                {"tenant_sys", {{"user", TestDb::user()}, {"password", TestDb::password()}}}};
    ctx->options = Value{{"store_dir", store}};
    ctx->set_variable("gather_timestamp", int64_t{1767607205000000});
    std::string first;
    for (int run = 0; run < 2; ++run) {
        if (run == 1) relay.add_rule(rr::replace("order by 5, 2, 3, 4, 7", "order by 7 desc"));
        GatherParametersHandler handler(ctx);
        EXPECT_EQ(handler.handle().code, 200);
        auto names = files_in(store + "/gather_parameters");
        ASSERT_EQ(names.size(), 1u);
        std::string text = cli_test::read_file(store + "/gather_parameters/" + names[0]);
        if (run == 0) first = text;
        else EXPECT_NE(text, first);  // the second snapshot's order, in the same file
    }
    std::fclose(console);
    fs::remove_all(store);
}

}  // namespace gather_parameter_test
