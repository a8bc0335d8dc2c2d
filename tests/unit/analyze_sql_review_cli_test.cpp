// `analyze sql_review` with the built binary; the cluster's database address
// is a closed loopback port (the review reads nothing from the database).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli_process.hpp"
#include "common/tool/shell_quote.hpp"

namespace analyze_sql_review_cli_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A loopback port nothing listens on.
int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

const std::string kPassword = "Zq8-sys-Secret-77";

class SqlReviewCli : public testing::Test {
protected:
    // Writes the cluster configuration the binary reads from the sandbox home: the database host
    // is loopback with a port nothing listens on, the sys tenant carries the marker password, and
    // there is one server node, so the review runs without a database.
    void SetUp() override {
        fs::create_directories(box.home + "/.vxdiag");
        cli_test::write_file(box.home + "/.vxdiag/config.yml",
                             "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + std::to_string(closed_port()) +
                                 "\n  tenant_sys:\n    user: root@sys\n    password: " + kPassword +
                                 "\n  servers:\n    nodes:\n      - ip: 127.0.0.1\n");
    }

    // Creates any missing parent directories under the work directory and returns the full path,
    // so tests can pass either the relative name or this path to --files.
    std::string write(const std::string& rel, const std::string& text) {
        fs::path p = fs::path(box.work) / rel;
        fs::create_directories(p.parent_path());
        cli_test::write_file(p.string(), text);
        return p.string();
    }

    // One run; `silent` asks for the result document on standard output.
    CliRun review(std::vector<std::string> args, bool silent = true) {
        // The subcommand words come first, then the caller's arguments in their given order.
        std::vector<std::string> argv = {"analyze", "sql_review"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The silent logger setting is what makes standard output hold only the result document
        // that result_of parses; without it, console lines are printed instead.
        if (silent) argv.insert(argv.end(), {"--inner_config", "vxdiag.logger.silent=true"});
        return box.run(argv);
    }

    // Parsing with exceptions disabled turns non-JSON output into a discarded value rather than
    // throwing, so the is_object check fails and prints both streams for diagnosis.
    Json result_of(const CliRun& r) {
        auto doc = Json::parse(r.out, nullptr, false);
        EXPECT_TRUE(doc.is_object()) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
        return doc;
    }

    // The JSON report of a successful silent run.
    Json report_of(const CliRun& r) {
        Json doc = result_of(r);
        // value() falls back to 0 when "code" is absent, so a missing code fails the comparison
        // with 200 instead of throwing.
        EXPECT_EQ(doc.value("code", 0), 200) << r.out;
        // An empty or relative result_file fails the absolute-path check; the file is then read
        // and parsed the same non-throwing way.
        std::string file = doc["data"].value("result_file", "");
        EXPECT_TRUE(fs::path(file).is_absolute()) << file;
        return Json::parse(cli_test::read_file(file), nullptr, false);
    }

    // Lists only the direct children of the work directory whose names begin with the
    // run-directory prefix; rfind with position 0 is a prefix test. Tests use it to count run
    // directories created or left behind.
    std::vector<fs::path> run_dirs() const {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(box.work))
            if (e.path().filename().string().rfind("vxdiag_sql_review_", 0) == 0) out.push_back(e.path());
        return out;
    }

    CliSandbox box;
};

// Flattens each violation to "rule:severity" in report order, so one vector comparison checks both
// the rules and the order they were found in.
std::vector<std::string> rules_of(const Json& entry) {
    std::vector<std::string> out;
    for (const auto& v : entry["violations"]) out.push_back(v["rule"].get<std::string>() + ":" + v["severity"].get<std::string>());
    return out;
}

// Runs the command through the shell and collects its standard output until fread returns 0;
// stderr is not captured, and an empty string comes back if popen fails.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST_F(SqlReviewCli, TwoStatementFileGivesTheFindingsInRuleOrder) {
    // Two statements: the first ends at its semicolon, and the second has no terminator, which the
    // review must still accept.
    write("m/001.sql", "select * from t; delete from t");
    CliRun r = review({"--files", "m/001.sql", "--output", "json"});
    Json doc = result_of(r);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    std::string run_dir = doc["data"]["store_dir"];
    // The run directory is the prefix followed by exactly fourteen digits.
    EXPECT_TRUE(std::regex_match(fs::path(run_dir).filename().string(), std::regex("vxdiag_sql_review_\\d{14}")));
    // With no --store_dir, the run directory is created directly under the working directory; both
    // sides are compared in resolved form.
    EXPECT_EQ(fs::path(run_dir).parent_path(), fs::canonical(box.work));
    EXPECT_EQ(doc["data"]["result_file"], run_dir + "/result.json");
    Json report = report_of(r);
    // runDir in the report is the working directory as given, not the resolved path compared for
    // store_dir above.
    EXPECT_EQ(report["runDir"], box.work);
    EXPECT_EQ(report["command"], "vxdiag analyze sql_review");
    EXPECT_EQ(report["options"]["files"], Json::array({"m/001.sql"}));
    // Four findings in total: select * and a full scan for the SELECT, then a full scan and the
    // critical unconditioned DELETE, hence one critical and three warn.
    EXPECT_EQ(report["violationCounts"].dump(), R"({"total":4,"critical":1,"warn":3,"notice":0,"ok":0})");
    ASSERT_EQ(report["reports"].size(), 1u);
    const Json& entries = report["reports"][0]["diagnosticEntries"];
    ASSERT_EQ(entries.size(), 2u);
    // A statement's text keeps its own terminating semicolon.
    EXPECT_EQ(entries[0]["sqlText"], "select * from t;");
    EXPECT_EQ(rules_of(entries[0]), (std::vector<std::string>{"select_all_rule:warn", "full_scan_rule:warn"}));
    EXPECT_EQ(entries[1]["sqlText"], "delete from t");
    EXPECT_EQ(rules_of(entries[1]), (std::vector<std::string>{
                                        "full_scan_rule:warn",
                                        "update_delete_without_where_or_true_condition_rule:critical"}));
    EXPECT_EQ(entries[0]["violations"][0]["message"], "select *");
}

// A MySQL 8 script: WITH before DELETE, a window function, a DELIMITER block with a stored
// procedure, TRUNCATE and a comment that never closes. What cannot be parsed is
// reported as not reviewed, apart from a reviewed statement without findings, in the
// JSON report, the result data and on the console.
TEST_F(SqlReviewCli, MySql8ScriptAndStatementsThatWereNotReviewed) {
    write("m8.sql",
          "WITH x AS (SELECT id FROM t WHERE ts < now()) DELETE FROM t;\n"
          "select row_number() over (partition by a order by b) from t where id = 1;\n"
          "DELIMITER $$\nCREATE PROCEDURE p() BEGIN DELETE FROM t; END$$\nDELIMITER ;\n"
          "truncate table t;\nselect 1 from t where id = 1;\nselect 2 /* never closed; select 3;\n");
    // The DELIMITER lines are not statements, so the file yields six: the WITH DELETE, the window
    // SELECT, the procedure, TRUNCATE, select 1 and the unclosed comment.
    CliRun r = review({"--files", "m8.sql", "--output", "json"});
    Json doc = result_of(r);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    // statements and not_reviewed in the result data mirror the report's total and notReviewed
    // counts.
    EXPECT_EQ(doc["data"]["statements"], 6);
    EXPECT_EQ(doc["data"]["not_reviewed"], 2);
    Json report = report_of(r);
    EXPECT_EQ(report["statementCounts"].dump(), R"({"total":6,"reviewed":4,"notReviewed":2})");
    const Json& e = report["reports"][0]["diagnosticEntries"];
    ASSERT_EQ(e.size(), 6u) << e.dump(1);
    // The WITH clause is read, so the DELETE behind it is still judged to lack a WHERE clause.
    EXPECT_EQ(rules_of(e[0]),
              (std::vector<std::string>{"update_delete_without_where_or_true_condition_rule:critical"}));
    EXPECT_EQ(e[1]["reviewed"], true);
    EXPECT_TRUE(e[1]["violations"].empty());
    // The procedure's text runs up to, but not including, the custom $$ delimiter.
    EXPECT_EQ(e[2]["sqlText"], "CREATE PROCEDURE p() BEGIN DELETE FROM t; END");
    EXPECT_EQ(e[2]["reviewed"], false);
    EXPECT_EQ(e[2]["parseError"].get<std::string>().rfind("unsupported statement 'CREATE'", 0), 0u);
    EXPECT_EQ(rules_of(e[3]), (std::vector<std::string>{"full_scan_rule:warn"}));
    EXPECT_EQ(e[4]["reviewed"], true);
    EXPECT_FALSE(e[4].contains("parseError"));
    // The unclosed comment swallows the rest of the file, including "select 3;", into one
    // statement; the trailing newline is not part of the text.
    EXPECT_EQ(e[5]["sqlText"], "select 2 /* never closed; select 3;");
    EXPECT_EQ(e[5]["reviewed"], false);
    EXPECT_EQ(e[5]["parseError"], "unterminated comment starting at line 1, column 10");

    CliRun shown = review({"--files", "m8.sql"}, false);
    EXPECT_NE(shown.out.find("[WARN] m8.sql: unterminated comment starting at line 8, column 10; the rest of the file "
                             "is taken as one statement, which cannot be parsed and is reported as not reviewed"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("[WARN] 2 of 6 statements could not be parsed and were not reviewed"), std::string::npos)
        << shown.out;
}

TEST_F(SqlReviewCli, FilesDirectoriesDuplicatesCommentsAndMissingPaths) {
    // Two identical statements, separated by comments, which the report must list only once.
    write("tree/a.sql", "-- header\nselect 1 from t where id = 1;\n/* block */\nselect 1 from t where id = 1;\n");
    write("tree/notes.txt", "update t set a = 1");
    // A file without an extension, two directories deep; it is still collected when its directory
    // is passed.
    write("tree/sub/deeper/b", "select a + 1 from t");
    write("comments.sql", "-- only\n/* comments ; here */\n# and here\n   \n");
    // A FIFO inside the tree: opening it for reading would wait for a writer, and it must not
    // appear in the file list.
    ASSERT_EQ(mkfifo((fs::path(box.work) / "tree/sub/pipe").c_str(), 0600), 0);
    // The missing path is skipped and comments.sql is given twice; the padded, upper-case level
    // word is also accepted.
    CliRun r = review({"--files", "missing.sql", "--files", "tree", "--files", "comments.sql", "--files",
                       "comments.sql", "--level", " OK ", "--output", "json"});
    Json report = report_of(r);
    std::vector<std::string> files;
    for (const auto& f : report["options"]["files"]) files.push_back(f);
    // Each file once, at its first place; the directory's files at any depth.
    ASSERT_EQ(files.size(), 4u) << r.out;
    // The order within a directory is not fixed, so the tree's three files are sorted before
    // comparison.
    std::vector<std::string> tree(files.begin(), files.begin() + 3);
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(tree, (std::vector<std::string>{"tree/a.sql", "tree/notes.txt", "tree/sub/deeper/b"}));
    EXPECT_EQ(files[3], "comments.sql");
    for (const auto& rep : report["reports"]) {
        const Json& entries = rep["diagnosticEntries"];
        // A file holding only comments and whitespace yields no statements at all.
        if (rep["file"] == "comments.sql") {
            EXPECT_TRUE(entries.empty());
        } else {
            // At level ok every parsed statement has eight entries; duplicates are listed once.
            ASSERT_EQ(entries.size(), 1u) << rep.dump();
            EXPECT_EQ(entries[0]["violations"].size(), 8u);
        }
    }
}

TEST_F(SqlReviewCli, OnlyMissingPathsEndsWith400AndLeavesAnEmptyRunDirectory) {
    // Neither path exists, one of them written as a directory.
    CliRun r = review({"--files", "nope.sql", "--files", "nodir/"});
    Json doc = result_of(r);
    EXPECT_EQ(doc["code"], 400);
    EXPECT_EQ(doc["error_data"], "failed to load sql files from --files");
    // This failure, unlike an option error, makes the process exit with status 1.
    EXPECT_EQ(r.status, 1);
    auto dirs = run_dirs();
    // The run directory is already created before files are loaded, and it stays behind empty.
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(fs::is_empty(dirs[0]));

    CliRun shown = review({"--files", "nope.sql"}, false);
    EXPECT_NE(shown.out.find("files to be processed: []"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("failed to find SQL files from the --files option provided"), std::string::npos);
}

TEST_F(SqlReviewCli, BadOptionsEndWith400BeforeAnyRunDirectory) {
    write("a.sql", "select 1;");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // One case per check: --files is absent, then a bad --output, --port and --level.
    const Case cases[] = {
        {{"--level", "warn"}, "option --files not found, please provide"},
        {{"--files", "a.sql", "--output", "xml"}, "Invalid --output: use html or json"},
        {{"--files", "a.sql", "--port", "abc"}, "Invalid --port: must be an integer"},
        {{"--files", "a.sql", "--level", "warning"}, "Invalid --level: use one of critical, warn, notice, ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CliRun r = review(c.args, false);
        // Option errors still exit with status 0; only the printed lines and the result code tell
        // of the failure.
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("[ERROR] ") + c.message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[ERROR] init option failed"), std::string::npos);
        // Silent, the result is all there is: it carries the reason.
        Json doc = result_of(review(c.args));
        EXPECT_EQ(doc["code"], 400);
        EXPECT_EQ(doc["error_data"].get<std::string>().rfind(std::string("init option failed: ") + c.message, 0), 0u)
            << doc.dump();
    }
    // No case gets far enough to create a run directory.
    EXPECT_TRUE(run_dirs().empty());
    // The level word is trimmed and lower-cased first.
    Json warn = report_of(review({"--files", "a.sql", "--level", "Warn", "--output", "JSON"}));
    EXPECT_EQ(warn["violationCounts"]["total"], 1);
}

TEST_F(SqlReviewCli, ConsoleLinesAndStoreDirCreation) {
    write("a.sql", "select 1 from t where id = 1;");
    // --host without --user only draws a warning, and the relative store directory does not exist
    // yet.
    CliRun r = review({"--files", "a.sql", "--store_dir", "out/reports", "--host", "10.0.0.1"}, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // weakly_canonical resolves a path that does not exist yet, matching how the directory appears
    // in the console lines.
    std::string abs_store = fs::weakly_canonical(fs::path(box.work) / "out/reports").string();
    for (const std::string& line :
         {std::string("init option start"),
          "[WARN] args --store_dir [" + abs_store + "] incorrect: No such directory, Now create it",
          std::string("[WARN] --host/--port only take effect with --user."), std::string("init option complete"),
          std::string("init inner config start"), std::string("init cluster config complete"),
          std::string("DB connection: no --user; defaulting to sys tenant from vxcluster (host=127.0.0.1, port="),
          "use " + abs_store + "/vxdiag_sql_review_", std::string("files to be processed: ['a.sql']"),
          std::string("Analyze SQL Review Summary:"), std::string("| Status    | Result Details")}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // The summary row shows the Completed status, the run directory under the store directory, and
    // the elapsed time in seconds with two decimals.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\| Completed \\| " + abs_store +
                                                    "/vxdiag_sql_review_\\d{14} \\| \\d+\\.\\d\\d s \\|")))
        << r.out;
    EXPECT_TRUE(fs::exists(fs::path(abs_store)));
}

TEST_F(SqlReviewCli, InvalidUtf8IsReplacedAndTheReportStaysValid) {
    // The text holds a valid two-byte UTF-8 character followed by two bytes that cannot begin any
    // UTF-8 sequence.
    write("bad.sql", std::string("select 'caf\xC3\xA9 \xFF\xFE' from t where id = 1;"));
    Json report = report_of(review({"--files", "bad.sql", "--output", "json", "--level", "ok"}));
    ASSERT_TRUE(report.is_object());
    // The valid character is kept, and each invalid byte becomes its own U+FFFD replacement
    // character (EF BF BD), so the report stays parseable JSON.
    EXPECT_EQ(report["reports"][0]["diagnosticEntries"][0]["sqlText"],
              "select 'caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD' from t where id = 1;");
}

TEST_F(SqlReviewCli, PasswordsReachNoOutputFileOrTraceLog) {
    write("a.sql", "select * from t;");
    // Three ways to hand over the password: --user with --password, --password alone in a silent
    // JSON run, and the cluster's sys password through --config overrides.
    std::vector<CliRun> runs = {
        review({"--files", "a.sql", "-v", "--user", "app@tenant", "--password", kPassword, "--port", "1"}, false),
        review({"--files", "a.sql", "-v", "--output", "json", "--password", kPassword}),
        review({"--files", "a.sql", "-v", "--config", "db_host=127.0.0.1", "--config",
                "db_port=" + std::to_string(closed_port()), "--config", "tenant_sys.user=root@sys", "--config",
                "tenant_sys.password=" + kPassword, "--config", "vxcluster.servers.nodes[0].ip=127.0.0.1"},
               false),
    };
    // The --config overrides alone supply a cluster configuration that is enough for the run to
    // reach its summary.
    EXPECT_NE(runs[2].out.find("Analyze SQL Review Summary:"), std::string::npos) << runs[2].out;
    for (const auto& r : runs) {
        EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    }
    // With --user, the console names the business tenant, its host and port, and the user, but
    // states that the password is not logged.
    EXPECT_NE(runs[0].out.find("DB connection: using --user (business tenant) at 127.0.0.1:1, user=app@tenant. "
                               "(password not logged)"),
              std::string::npos)
        << runs[0].out;
    // The options are logged with -v both on the console and in the trace log, yet the password
    // appears in neither.
    EXPECT_NE(runs[0].out.find("options:["), std::string::npos);
    std::string log = box.trace_log();
    EXPECT_NE(log.find("options:["), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    // Every regular file under the work directory, reports included, is searched for the password.
    for (auto& e : fs::recursive_directory_iterator(box.work)) {
        if (e.is_regular_file()) EXPECT_EQ(cli_test::read_file(e.path().string()).find(kPassword), std::string::npos);
    }
}

// The review keeps one file's text and a small record per statement, never
// the report it writes: from a script of about 1 MiB to one of about 10 MiB
// (INSERT statements, each a finding), the run's peak memory grows by at most
// two and a half times the text it gained, for either report format.
TEST_F(SqlReviewCli, PeakMemoryFollowsTheScriptNotTheReport) {
    // Builds a script of the given number of single-row INSERT statements and returns its path and
    // byte size; each statement yields a finding, so the report grows with the script.
    auto script = [&](const std::string& name, int statements) {
        std::string text;
        for (int i = 0; i < statements; ++i)
            text += "insert into audit_log (id, ts, user_name, msg) values (" + std::to_string(i) +
                    ", now(), 'user" + std::to_string(i % 1000) + "', 'login from web " + std::to_string(i) + "');\n";
        return std::make_pair(write(name, text), text.size());
    };
    const auto small = script("small.sql", 10000);
    const auto large = script("large.sql", 100000);
    // Both formats are measured, each with separate store directories for the small and the large
    // run.
    for (const char* output : {"json", "html"}) {
        SCOPED_TRACE(output);
        CliRun a = review({"--files", small.first, "--output", output, "--store_dir", box.work + "/s"});
        CliRun b = review({"--files", large.first, "--output", output, "--store_dir", box.work + "/l"});
        ASSERT_EQ(result_of(a).value("code", 0), 200) << a.out;
        ASSERT_EQ(result_of(b).value("code", 0), 200) << b.out;
        ASSERT_GT(a.max_rss_kb, 0);
        // About 9 MiB of text is gained, so the bound is roughly 2.5 × 9216 kB, or about 23 MB
        // more peak memory.
        const double gained_text_kb = static_cast<double>(large.second - small.second) / 1024;
        EXPECT_LT(static_cast<double>(b.max_rss_kb - a.max_rss_kb), 2.5 * gained_text_kb)
            << "peak " << a.max_rss_kb << " kB for " << small.second << " bytes, " << b.max_rss_kb << " kB for "
            << large.second << " bytes";
    }
}

TEST_F(SqlReviewCli, HtmlPageEscapesEveryValueAndHasOneHeadForTwoFiles) {
    // The statement holds a script tag, double quotes and a single quote, and each of these must
    // be escaped in the page.
    const std::string evil = "select '<script>document.title=\"pwned\"</script>' \"q\" from t where a = null;";
    write("one.sql", evil + "\nselect 1 from t where id = 1;\nset names utf8;");
    write("two.sql", "select * from t; delete from t");
    CliRun r = review({"--files", "one.sql", "--files", "two.sql"});
    Json doc = result_of(r);
    ASSERT_EQ(doc["code"], 200) << r.out;
    std::string file = doc["data"]["result_file"];
    std::string html = cli_test::read_file(file);
    // Two files share one page: one doctype, title and heading, but one "Diagnostic results" per
    // file.
    EXPECT_EQ(cli_test::count(html, "<!DOCTYPE html>"), 1u);
    EXPECT_EQ(cli_test::count(html, "<h1>SQL Review Report</h1>"), 1u);
    EXPECT_EQ(cli_test::count(html, "<title>SQL Review Report</title>"), 1u);
    EXPECT_EQ(cli_test::count(html, "Diagnostic results"), 2u);
    EXPECT_EQ(html.find("<script>document"), std::string::npos);
    // The single quote becomes &#39; and the double quotes become &quot;.
    EXPECT_NE(html.find("&lt;script&gt;document.title=&quot;pwned&quot;&lt;/script&gt;&#39; &quot;q&quot;"),
              std::string::npos);

    // The page's structure, read by an HTML parser.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_FAIL() << "xmllint not installed";
    // Runs an XPath expression through xmllint's HTML parser and drops the trailing newline from
    // its output.
    auto xpath = [&](const std::string& expr) {
        std::string out = sh("xmllint --html --xpath " + vxdiag::shell_quote(expr) + " " +
                             vxdiag::shell_quote(file) + " 2>/dev/null");
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    // One table per file.
    EXPECT_EQ(xpath("count(//table)"), "2");
    EXPECT_EQ(xpath("count(//p[starts-with(., 'Command: vxdiag analyze sql_review')])"), "2");
    // The second "Files:" paragraph belongs to the second file.
    EXPECT_EQ(xpath("string(//p[starts-with(., 'Files: ')][2])"), "Files: two.sql");
    // one.sql: the evil statement (is-null and, at notice, nothing else: id-less but a = null
    // clears the full scan), the clean statement and the SET statement without results.
    EXPECT_EQ(xpath("count(//table[1]//tr)"), "4");
    // The clean statement and the SET statement each get one cell spanning the four result
    // columns.
    EXPECT_EQ(xpath("count(//table[1]//td[@colspan='4']/i)"), "2");
    EXPECT_EQ(xpath("string(//table[1]//td[@class='not_reviewed'])"),
              "Not reviewed: the statement could not be parsed: unsupported statement 'SET': only SELECT, INSERT, "
              "REPLACE, UPDATE, DELETE and TRUNCATE statements can be read at line 1, column 1");
    EXPECT_EQ(xpath("string(//table[1]//tr[3]/td[@colspan='4'])"), "Reviewed: no findings at level notice or above");
    EXPECT_EQ(xpath("string(//table[1]//tr[2]/td[1])"), evil);
    EXPECT_EQ(xpath("string(//table[1]//tr[2]/td[@class='warn'])"), "warn");
    // two.sql: two statements of two findings each, first cells spanning both rows.
    EXPECT_EQ(xpath("count(//table[2]//td[@rowspan='2'])"), "2");
    // Each statement's second finding goes in a merge row, which lacks the spanning statement
    // cell.
    EXPECT_EQ(xpath("count(//table[2]//tr[@class='merge'])"), "2");
    EXPECT_EQ(xpath("string(//table[2]//td[@class='critical'])"), "critical");
    // Row 4 is the second statement's first finding, so its first cell is the statement and its
    // second is the rule.
    EXPECT_EQ(xpath("string(//table[2]//tr[4]/td[2])"), "full_scan_rule");
    // Row 5 is a merge row: with no statement cell, the rule is its first cell.
    EXPECT_EQ(xpath("string(//table[2]//tr[5]/td[1])"), "update_delete_without_where_or_true_condition_rule");

    // Opened in a headless browser: the statement is text, not a script.
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_FAIL() << "chromium not installed";
    std::string profile = box.home + "/chromium";
    std::string shot = box.home + "/page.png";
    // Headless Chromium with all networking sent to a closed proxy port and every host name made
    // unresolvable; timeout stops it after 120 s and kills it 5 s later.
    std::string common = "timeout -k 5 120 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
                         "--no-first-run --disable-background-networking --disable-component-update --disable-sync "
                         "--proxy-server=127.0.0.1:9 --host-resolver-rules='MAP * ~NOTFOUND' --user-data-dir=" +
                         vxdiag::shell_quote(profile) + " ";
    // --dump-dom prints the DOM once the virtual time budget has run out, after any script on the
    // page would have run.
    std::string dom = sh(common + "--virtual-time-budget=2000 --dump-dom " + vxdiag::shell_quote("file://" + file) +
                         " 2>/dev/null");
    ASSERT_FALSE(dom.empty()) << "headless chromium gave no page within 120 s";
    EXPECT_NE(dom.find("<title>SQL Review Report</title>"), std::string::npos);
    // The injected script would have changed the title; the title is unchanged.
    EXPECT_EQ(dom.find("pwned</title>"), std::string::npos);
    sh(common + "--window-size=1280,900 --screenshot=" + vxdiag::shell_quote(shot) + " " +
       vxdiag::shell_quote("file://" + file) + " 2>/dev/null");
    std::string png = cli_test::read_file(shot);
    ASSERT_GT(png.size(), 1000u);
    // The PNG signature has "PNG" at bytes 1 to 3.
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace analyze_sql_review_cli_test
