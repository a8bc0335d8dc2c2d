// `analyze parameter default|diff`, `analyze variable diff` and `analyze
// index_space` with the built binary against the fixture tables, through a
// relay that chooses the server version; snapshots made by the real `gather`
// leaves and by hand.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "handler/analyzer/analyze_index_space_handler.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace analyze_config_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
namespace fs = std::filesystem;
namespace rr = vxtest::relay_rules;

namespace {

// Column order every hand-made parameter snapshot below must follow: each record appended to it
// has 13 comma-separated fields and ends in CRLF. A file whose header is only NAME,VALUE is
// rejected before any analysis starts.
const std::string PARAM_HEADER =
    "VERSION,SVR_IP,SVR_PORT,ZONE,SCOPE,TENANT_ID,NAME,VALUE,SECTION,EDIT_LEVEL,RECORD_TIME,DEFAULT_VALUE,ISDEFAULT\r\n";
// Header for variable snapshots: each record has 10 fields with RECORD_TIME last, and the diff
// message quotes the first record's RECORD_TIME ("Since 2026-01-01 00:00:00").
const std::string VAR_HEADER = "VERSION,TENANT_ID,ZONE,NAME,GMT_MODIFIED,VALUE,FLAGS,MIN_VALUE,MAX_VALUE,RECORD_TIME\r\n";

// One isolated run environment: a sandbox, a relay answering as the requested server version, and
// a config file aimed at that relay. Each scenario builds a fresh one, so report directories and
// relay rules never carry over between cases.
struct Analysis {
    CliSandbox box;
    vxtest::SqlRelay relay;
    std::string config;
    explicit Analysis(const std::string& version, std::vector<vxtest::RelayRule> extra = {})
        : relay([&] {
              auto r = rr::vexora(version);
              for (auto& e : extra) r.push_back(std::move(e));
              return r;
          }()) {
        // The config is written in the body, not the initializer list, because it needs the port
        // the relay has already bound.
        config = box.home + "/config.yml";
        cli_test::write_file(config, vxtest::cluster_config_yaml(std::to_string(relay.port())));
    }
    // Builds `analyze <words> -c <config>`; with `silent` it also adds the inner option, and the
    // tests then parse stdout as JSON with silent_result. With `silent` false they search the
    // human-readable text in `out` instead.
    CliRun run(std::vector<std::string> words, bool silent = true) {
        std::vector<std::string> a = {"analyze"};
        a.insert(a.end(), words.begin(), words.end());
        a.insert(a.end(), {"-c", config});
        if (silent) a.insert(a.end(), {"--inner_config", "vxdiag.logger.silent=true"});
        return box.run(a);
    }
    // Writes `text` under the sandbox work directory and returns the full path, which is then
    // passed to --file.
    std::string file(const std::string& name, const std::string& text) {
        std::string p = box.work + "/" + name;
        cli_test::write_file(p, text);
        return p;
    }
    // Returns an empty list when `dir` does not exist, so "no report written" and "report dir
    // missing" both give size 0 and nothing throws.
    std::vector<std::string> tables(const std::string& dir) {
        std::vector<std::string> out;
        if (fs::is_directory(dir))
            for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
        return out;
    }
};

}  // namespace

TEST(AnalyzeParameter, DefaultAcrossVersions) {
    {
        Analysis a("4.2.3.0");
        std::string snap = a.file("p.csv", PARAM_HEADER);
        // A snapshot holding only the header is still accepted here, because this version ignores
        // the file and only prints the warning.
        auto r = a.run({"parameter", "default", "--file", snap}, false);
        EXPECT_NE(r.out.find("the version of Vexora is greater than 4.2.2, an initialization parameter file will be ignored"),
                  std::string::npos)
            << r.out;
        r = a.run({"parameter", "default", "--file", snap});
        auto doc = vxtest::silent_result(r.out);
        ASSERT_EQ(doc["code"], 200) << r.out;
        std::string table = doc["data"]["result"];
        EXPECT_NE(table.find("memory_limit"), std::string::npos);
        EXPECT_NE(table.find("rootservice_list"), std::string::npos);
        EXPECT_EQ(table.find("compatible"), std::string::npos);  // its isdefault is YES
        EXPECT_NE(table.find("DEFAULT_VALUE"), std::string::npos);
        std::string file = doc["data"]["file_name"];
        // With no --store_dir the report goes to parameter_report under the sandbox work
        // directory.
        EXPECT_EQ(fs::path(file).parent_path(), fs::path(a.box.work) / "parameter_report");
        EXPECT_TRUE(cli_test::read_file(file).ends_with(table + "\n"));  // runs in one second share the file
    }
    {
        Analysis a("4.2.2.0");
        auto r = a.run({"parameter", "default"});
        auto doc = vxtest::silent_result(r.out);
        // Without --file this version is refused with code 500, not answered from the database.
        EXPECT_EQ(doc["code"], 500);
        EXPECT_EQ(doc["error_data"], "the version of Vexora is lower than 4.2.2, an initialization parameter file must "
                                     "be provided to find non-default values");
    }
    {
        Analysis a("3.2.4.0");
        // compatible changed since the snapshot; writing_throttling only in the database; a
        // snapshot-only key with a quoted value holding a comma and a line break.
        std::string snap = a.file(
            "p.csv", PARAM_HEADER +
                         "3.2.4,127.0.0.1,2882,zone1,TENANT,1002,compatible,3.2.3.0,TENANT,DYNAMIC_EFFECTIVE,t,,\r\n"
                         "3.2.4,127.0.0.1,2882,zone1,CLUSTER,None,cluster,vxtest_cluster,X,Y,t,,\r\n"
                         "3.2.4,127.0.0.1,2882,zone1,CLUSTER,None,only_here,\"a,\r\nb\",X,Y,t,,\r\n");
        // A relative --store_dir is resolved under the work directory, which the check below shows
        // as work/rep.
        auto r = a.run({"parameter", "default", "--file", snap, "--store_dir", "rep"});
        auto doc = vxtest::silent_result(r.out);
        ASSERT_EQ(doc["code"], 200) << r.out;
        std::string table = doc["data"]["result"];
        EXPECT_NE(table.find("compatible"), std::string::npos) << table;
        EXPECT_NE(table.find("3.2.3.0"), std::string::npos);
        EXPECT_NE(table.find("2882"), std::string::npos);
        EXPECT_EQ(table.find("writing_throttling"), std::string::npos);
        EXPECT_EQ(table.find("only_here"), std::string::npos);
        EXPECT_EQ(fs::path(doc["data"]["file_name"].get<std::string>()).parent_path(), fs::path(a.box.work) / "rep");

        // Another cluster's snapshot: an empty table, the line, and still a file.
        std::string other = a.file("o.csv", PARAM_HEADER + "3.2.4,10.9.9.9,1,z,CLUSTER,None,cluster,x,X,Y,t,,\r\n");
        r = a.run({"parameter", "default", "--file", other}, false);
        EXPECT_NE(r.out.find("Analyze parameter default finished. All parameter values are the same as the default values."),
                  std::string::npos)
            << r.out;
        // A file is still written. This block's earlier run used "rep", so exactly one file in
        // parameter_report means this run wrote it.
        EXPECT_EQ(a.tables(a.box.work + "/parameter_report").size(), 1u);

        // A wrong header and a short record.
        std::string bad = a.file("bad.csv", "NAME,VALUE\r\n");
        r = a.run({"parameter", "default", "--file", bad});
        EXPECT_EQ(vxtest::silent_result(r.out)["error_data"],
                  "init option failed: args --file [" + bad + "] is not a valid parameter file, Please specify it again");
        r = a.run({"parameter", "default", "--file", bad}, false);
        EXPECT_NE(r.out.find("args --file [" + bad + "] is not a valid parameter file, Please specify it again"),
                  std::string::npos)
            << r.out;
        // The header is valid, so option checks pass, but the record has only 3 of 13 fields and
        // the analysis itself fails with 500.
        std::string shortrec = a.file("short.csv", PARAM_HEADER + "3.2.4,127.0.0.1,2882\r\n");
        r = a.run({"parameter", "default", "--file", shortrec});
        doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 500);
        EXPECT_NE(doc["error_data"].get<std::string>().find("parameter info analyze failed, error message: "),
                  std::string::npos);
    }
}

// `parameter diff` returns a list of tables, one per group; the fixture gives one cluster-scope
// group in which one parameter differs between the two servers (8G and 0M).
TEST(AnalyzeParameter, DiffLiveAndFromSnapshot) {
    Analysis a("4.2.1.0");
    auto r = a.run({"parameter", "diff"});
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    ASSERT_EQ(doc["data"]["result"].size(), 1u) << doc.dump();
    std::string table = doc["data"]["result"][0];
    EXPECT_NE(table.find("SCOPE:CLUSTER"), std::string::npos) << table;
    EXPECT_NE(table.find(R"({"vxserver": "127.0.0.1:2882", "value": "8G"})"), std::string::npos) << table;
    EXPECT_NE(table.find(R"({"vxserver": "127.0.0.2:2882", "value": "0M"})"), std::string::npos);

    // From a snapshot: cluster rows ("None") in the same group, local_ip never
    // reported, a non-ASCII value escaped; two runs in one second share a file.
    std::string snap = a.file(
        "d.csv", PARAM_HEADER +
                     "v,10.0.0.1,2882,z1,CLUSTER,None,local_ip,10.0.0.1,X,Y,t,,\r\n"
                     "v,10.0.0.2,2882,z2,CLUSTER,None,local_ip,10.0.0.2,X,Y,t,,\r\n"
                     "v,10.0.0.1,2882,z1,CLUSTER,None,cluster_name,名字,X,Y,t,,\r\n"
                     "v,10.0.0.2,2882,z2,CLUSTER,None,cluster_name,other,X,Y,t,,\r\n"
                     "v,10.0.0.1,2882,z1,TENANT,1002,max_connections,5,X,Y,t,,\r\n"
                     "v,10.0.0.2,2882,z2,TENANT,1002,max_connections,5,X,Y,t,,\r\n");
    // cluster_name differs between the servers and max_connections does not, so exactly one table
    // is expected, and local_ip is left out even though it differs.
    r = a.run({"parameter", "diff", "--file", snap});
    doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    ASSERT_EQ(doc["data"]["result"].size(), 1u) << doc.dump();
    table = doc["data"]["result"][0];
    EXPECT_EQ(table.find("local_ip"), std::string::npos);
    EXPECT_NE(table.find(R"("value": "\u540d\u5b57")"), std::string::npos) << table;
    // The diff reply names its report under "store_dir", where `parameter default` uses
    // "file_name".
    std::string file = doc["data"]["store_dir"];
    EXPECT_TRUE(cli_test::read_file(file).ends_with(table + "\n"));  // runs in one second share the file

    // Both servers hold x=5, so the result is the consistency message instead of a table.
    std::string same = a.file("s.csv", PARAM_HEADER + "v,10.0.0.1,2882,z1,TENANT,1002,x,5,X,Y,t,,\r\n" +
                                           "v,10.0.0.2,2882,z2,TENANT,1002,x,5,X,Y,t,,\r\n");
    r = a.run({"parameter", "diff", "--file", same, "--store_dir", "same"});
    doc = vxtest::silent_result(r.out);
    EXPECT_EQ(doc["data"]["result"], "Analyze parameter diff finished. All parameter settings are consistent among vxservers");
    auto files = a.tables(a.box.work + "/same");
    ASSERT_EQ(files.size(), 1u);
    // Even when nothing differs, the store dir gets exactly one report, and that report is empty.
    EXPECT_EQ(cli_test::read_file(files[0]), "");
}

TEST(AnalyzeVariable, DiffAgainstSnapshots) {
    // Without --file, `variable diff` fails with 500 and the non-silent run explains that a
    // snapshot is required.
    Analysis a("4.2.2.1");
    auto r = a.run({"variable", "diff"});
    auto doc = vxtest::silent_result(r.out);
    EXPECT_EQ(doc["code"], 500);
    r = a.run({"variable", "diff"}, false);
    EXPECT_NE(r.out.find("args --file need provided to find the parts where variables have changed."),
              std::string::npos);

    // A snapshot of the real `gather variable`: nothing changed, no file.
    r = a.box.run({"gather", "variable", "-c", a.config, "--store_dir", a.box.work + "/snap", "--inner_config",
                   "vxdiag.logger.silent=true"});
    ASSERT_EQ(vxtest::silent_result(r.out)["code"], 200) << r.out;
    std::string snap;
    // Walks the gather output tree and keeps the last .csv found; the ASSERT makes sure one
    // exists.
    for (auto& e : fs::recursive_directory_iterator(a.box.work + "/snap"))
        if (e.path().extension() == ".csv") snap = e.path().string();
    ASSERT_FALSE(snap.empty());
    r = a.run({"variable", "diff", "--file", snap});
    doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    EXPECT_NE(doc["data"]["result"].get<std::string>().find(", No changes in variables"), std::string::npos);
    // Passes when variable_report is missing or empty; an unchanged diff must leave no report
    // file.
    EXPECT_FALSE(fs::exists(a.box.work + "/variable_report") && !fs::is_empty(a.box.work + "/variable_report"));

    // One change since a hand-made snapshot.
    std::string old = a.file("v.csv", VAR_HEADER +
                                          "v,1002,,vx_query_timeout,x,5,131,,,2026-01-01 00:00:00\r\n"
                                          "v,1,,autocommit,x,1,195,,,2026-01-01 00:00:01\r\n");
    r = a.run({"variable", "diff", "--file", old}, false);
    // The expected text ends in a full-width colon and must match byte for byte.
    EXPECT_NE(r.out.find("Since 2026-01-01 00:00:00, the following variables have changed："), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("vx_query_timeout"), std::string::npos);
    // The table border "| " is part of the search, so only an autocommit row in the table would
    // fail this check.
    EXPECT_EQ(r.out.find("| autocommit"), std::string::npos);
    auto files = a.tables(a.box.work + "/variable_report");
    ASSERT_EQ(files.size(), 1u);
    // Changed variables produce exactly one report, whose name contains variables_changed_.
    EXPECT_NE(files[0].find("variables_changed_"), std::string::npos);
}

TEST(AnalyzeIndexSpace, EstimatesAndLookups) {
    // 0 is printed as "0B" with no space and no decimals; other values get two decimals and a unit
    // per factor of 1024 (1536/1024 = 1.50 KB). A negative value keeps its sign, and INT64_MAX
    // (about 2^63 bytes, i.e. 8 × 2^60) gives 8.00 EB.
    EXPECT_EQ(vxdiag::translate_byte(0), "0B");
    EXPECT_EQ(vxdiag::translate_byte(1023), "1023.00 B");
    EXPECT_EQ(vxdiag::translate_byte(1024), "1.00 KB");
    EXPECT_EQ(vxdiag::translate_byte(1536), "1.50 KB");
    EXPECT_EQ(vxdiag::translate_byte(-2048), "-2.00 KB");
    EXPECT_EQ(vxdiag::translate_byte(INT64_MAX), "8.00 EB");
    EXPECT_EQ(vxdiag::AnalyzeIndexSpaceHandler::contains_pattern("a%b_c\\"), "%a\\%b\\_c\\\\%");

    auto percent = rr::answer(R"(select VALUE from vexora\.GV\$VX_PARAMETERS where SVR_IP = '127\.0\.0\.[12]' and .*)",
                              {"VALUE"}, {{std::string("90")}});
    struct Case {
        const char* version;
        std::vector<std::string> args;
        int code;
        std::string text;
    };
    // Failures found while resolving options (tenant, database, table, index, version) give 400
    // with their messages; failures during the estimate itself give 500.
    const std::vector<Case> cases = {
        {"4.2.3.0", {"--tenant_name", "nobody", "--table_name", "t1"}, 400,
         "init option failed: can not find tenant id by tenant name: nobody. Please check the tenant name."},
        {"4.2.3.0", {"--tenant_name", "t1", "--database", "dbx", "--table_name", "t1"}, 400,
         "init option failed: can not find database id by database name: dbx. Please check the database name."},
        {"4.2.3.0", {"--tenant_name", "t1", "--table_name", "nope"}, 400,
         "init option failed: can not find table id by table name: nope. Please check the table name."},
        {"4.2.3.0", {"--tenant_name", "t1", "--table_name", "t1", "--index_name", "k"}, 400,
         "init option failed: table name is t1, tenant is t1. but find more than one table id. Please add --database "
         "parameter to specify the database name."},
        {"4.2.3.0", {"--tenant_name", "t1", "--database", "db1", "--table_name", "t1", "--index_name", "k%9"}, 400,
         "init option failed: can not find index id by index name: k%9. Please check the index name."},
        {"3.2.4.0", {"--tenant_name", "t1", "--database", "db1", "--table_name", "t1", "--index_name", "k_1"}, 400,
         "analyze index_space only supports Vexora 4.x and above. Current version: 3.2.4.0"},
        {"4.2.3.0", {"--tenant_name", "t1", "--database", "db1", "--table_name", "t1"}, 500,
         "analyze index space error: please specify an index or column."},
        {"4.2.3.0", {"--tenant_name", "t1", "--database", "db1", "--table_name", "never_analysed", "--column_names", "c1"},
         500, "analyze index space error: the columns of table id 1101710651032556 have no declared length"},
        {"4.2.3.0", {"--tenant_name", "t1", "--database", "db1", "--table_name", "it's here", "--column_names", "c1"},
         500, "analyze index space error: can not find estimated_table_data on __all_virtual_tablet_sstable_macro_info "
              "by table id: 1101710651032555. Please wait major or manually major'"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh relay with the percent rule added, so only the version and the
        // arguments differ between cases.
        Analysis a(c.version, {percent});
        std::vector<std::string> words = {"index_space"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        auto doc = vxtest::silent_result(a.run(words).out);
        EXPECT_EQ(doc["code"], c.code) << c.text << doc.dump();
        EXPECT_EQ(doc["error_data"], c.text);
    }

    // "k_1" finds __idx_..._k_1 only (c1, 10 of 100 bytes of declared length).
    struct Estimate {
        const char* version;
        std::vector<std::string> args;
        std::string first;  // 127.0.0.1: 1e9 stored bytes
    };
    for (const Estimate& e : std::vector<Estimate>{
             {"4.2.3.0", {"--index_name", "k_1"}, "143.05 MB"},
             {"4.2.2.0", {"--index_name", "k_1"}, "524.52 MB"},
             {"4.0.0.0", {"--column_names", "c1,c2"}, "1.54 GB"},
             {"4.2.3.0", {"--column_names", "c1, c2"}, "143.05 MB"}}) {
        Analysis a(e.version, {percent});
        std::vector<std::string> words = {"index_space", "--tenant_name", "t1", "--database", "db1", "--table_name", "t1"};
        words.insert(words.end(), e.args.begin(), e.args.end());
        auto doc = vxtest::silent_result(a.run(words).out);
        ASSERT_EQ(doc["code"], 200) << e.version << doc.dump();
        const auto& rows = doc["data"]["result"];
        ASSERT_EQ(rows.size(), 2u) << doc.dump();
        EXPECT_EQ(rows[0]["ip"], "127.0.0.1");
        EXPECT_EQ(rows[0]["port"], 2882);
        EXPECT_EQ(rows[0]["estimated_index_space"], e.first) << e.version;
        EXPECT_EQ(rows[0]["available_disk_space"], "80.00 GB");
        EXPECT_EQ(rows[1]["available_disk_space"], "-5.00 GB");  // used above the 90 % limit
    }
}

}  // namespace analyze_config_test
