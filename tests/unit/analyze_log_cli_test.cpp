// `analyze log --files` with the built binary in silent mode: the result
// document, the result directory and the option errors, no services needed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "../support/cli_result.hpp"
#include "cli_process.hpp"

namespace analyze_log_cli_test {

using cli_test::CliSandbox;
using Value = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> CLUSTER = {"--config", "vxcluster.servers.nodes[0].ip=127.0.0.1", "--inner_config",
                                          "vxdiag.logger.silent=true"};

// Builds "analyze log", then the test's own options, then CLUSTER last, so every run built here is
// silent; tests that check console text call box.run directly without the inner_config.
std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"analyze", "log"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), CLUSTER.begin(), CLUSTER.end());
    return a;
}

// One log line in the shape the analyzer parses: bracketed timestamp, level, module, source, then
// bracketed fields ending in the trace field, then the free text in tail that carries ret= and the
// tenant. The trailing newline lets several calls be concatenated into one file.
std::string line(const std::string& time, const std::string& tail) {
    return "[" + time + "] WARN  [SQL] execute (x.cpp:1) [7][T1][Y0-00A1-0-0] " + tail + "\n";
}

// Parent directories are made first, so nested paths such as logs/a/vxserver.log can be written;
// an existing file is overwritten, which the first test relies on to replace file b.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    cli_test::write_file(p.string(), text);
}

}  // namespace

TEST(AnalyzeLogCli, OfflineTenantsAcrossFilesAndSilentResult) {
    CliSandbox box;
    // Two files in separate subdirectories; --files is given only the logs directory, so both must
    // be found by walking it.
    fs::path logs = fs::path(box.work) / "logs";
    write(logs / "a" / "vxserver.log", line("2024-05-01 10:00:00.000001", "ret=-4012 tenant_id:1001") +
                                           line("2024-05-01 10:00:02.000001", "ret=-4012 tenant_id:1001"));
    write(logs / "b" / "vxserver.log", line("2024-05-01 09:00:00.000001", "ret=-4012 tname=1001") +
                                           line("2024-05-01 11:00:00.000001", "ret=-4012 tname=1001") +
                                           line("2024-05-01 11:30:00.000001", "ret=-4012 tname=1001") +
                                           line("2024-05-01 11:40:00.000001", "ret=-4038 tname=2002") +
                                           line("2024-05-01 11:41:00.000001", "ret=-4038 no tenant"));
    // The tenant value carries surrounding spaces yet filters as 1001. The relative store_dir is
    // placed under box.work, and the run's own directory is created inside it, which the
    // parent_path check below confirms.
    auto r = box.run(args({"--files", logs.string(), "--tenant_id", " 1001 ", "--store_dir", "out"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    const auto& rows = doc["data"]["result"];
    ASSERT_EQ(rows.size(), 3u) << doc.dump();
    for (const auto& row : rows) {
        EXPECT_EQ(row["Node"], "127.0.0.1");
        EXPECT_EQ(row["Status"], "Completed");
    }
    ASSERT_EQ(doc["data"]["summary_details_list"].size(), 3u);
    // Each entry of summary_details_list has eleven fields.
    EXPECT_EQ(doc["data"]["summary_details_list"][0].size(), 11u);
    std::string store = doc["data"]["store_dir"];
    EXPECT_EQ(fs::path(store).parent_path(), fs::path(box.work) / "out");
    EXPECT_TRUE(fs::exists(fs::path(store) / "127.0.0.1"));
    std::string details = cli_test::read_file(store + "/result_details.txt");
    EXPECT_NE(details.find("Analyze Vexora Offline Log Summary:"), std::string::npos);
    EXPECT_NE(details.find("\nDetails:\n\n"), std::string::npos);
    // The trace field Y0-00A1-0-0 is listed without its leading Y.
    EXPECT_NE(details.find("Trace_IDS: ['0-00A1-0-0']"), std::string::npos);
    // The filtered tenant table holds '1001' and 'tenant_id:1001' only.
    size_t t = details.find("(By Tenant - Filtered: 1001):");
    ASSERT_NE(t, std::string::npos) << details;
    // Cutting at the filtered header keeps the checks below on the tenant table and what follows
    // it, not on the summary above.
    std::string tenants = details.substr(t);
    EXPECT_NE(tenants.find("| tenant_id:1001 "), std::string::npos);
    // tenant_id:1001 is kept as written, while tname=1001 is listed under the bare id 1001; both
    // pass the filter as separate keys.
    EXPECT_NE(tenants.find("| 1001 "), std::string::npos);
    EXPECT_EQ(tenants.find("2002"), std::string::npos);
    EXPECT_EQ(tenants.find("_unknown_"), std::string::npos);

    // Without the filter one tenant's counts of two files add up: 2 + 3 = 5.
    write(logs / "b" / "vxserver.log", line("2024-05-01 09:00:00.000001", "ret=-4012 tenant_id=1001") +
                                           line("2024-05-01 09:00:01.000001", "ret=-4012 tenant_id=1001") +
                                           line("2024-05-01 09:00:02.000001", "ret=-4012 tenant_id=1001"));
    // A fresh store_dir keeps this run's details file apart from the first run's.
    r = box.run(args({"--files", logs.string(), "--store_dir", "out2"}));
    doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    details = cli_test::read_file(doc["data"]["store_dir"].get<std::string>() + "/result_details.txt");
    t = details.find("(By Tenant):");
    ASSERT_NE(t, std::string::npos);
    EXPECT_NE(details.find("| tenant_id:1001 |       -4012 | Timeout   |       5 |"), std::string::npos) << details;
}

TEST(AnalyzeLogCli, OfflineFileLimitsAndMissingPaths) {
    CliSandbox box;
    fs::path logs = fs::path(box.work) / "many";
    // Twenty-one files in one directory, one more than the limit of 20 named in the error.
    for (int i = 0; i < 21; ++i) write(logs / ("f" + std::to_string(i)), line("2024-05-01 10:00:00.000001", "x"));
    auto r = box.run(args({"--files", logs.string()}));
    auto doc = vxtest::silent_result(r.out);
    // Nothing was read: a failure, with the table that says why.
    ASSERT_EQ(doc["code"], 500) << r.out;
    // A 500 result also makes the process exit with status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(doc["error_data"], "Too many files 21 > 20, Please adjust the number of incoming files");
    ASSERT_EQ(doc["data"]["result"].size(), 1u);
    EXPECT_EQ(doc["data"]["result"][0]["Status"],
              "Error:Too many files 21 > 20, Please adjust the number of incoming files");

    // Both --files values are missing; the error names each one in the order given, joined by ";
    // ", while the row's Status keeps only the short reason and its Count is an empty string
    // rather than a number.
    r = box.run(args({"--files", "nowhere", "--files", "/nonexistent/x.log"}));
    doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 500) << r.out;
    EXPECT_EQ(doc["error_data"],
              "No files found in --files: 'nowhere' does not exist; '/nonexistent/x.log' does not exist");
    EXPECT_EQ(doc["data"]["result"][0]["Status"], "Error:No files found");
    EXPECT_EQ(doc["data"]["result"][0]["Count"], "");
}

TEST(AnalyzeLogCli, GrepPatternsStayDataAndCopiesNeverCollide) {
    CliSandbox box;
    fs::path base = fs::path(box.work);
    // "a/b_c.log" and "a_b/c.log" both copy as "a_b_c.log".
    std::string text = line("2024-05-01 10:00:00.000001", "ret=-4012 it's $(touch pwned) -v") +
                       line("2024-05-01 10:00:01.000001", "ret=-4012 plain");
    write(base / "a" / "b_c.log", text);
    write(base / "a_b" / "c.log", text);
    // Relative --files paths resolve against box.work, where the files were written.
    auto r = box.run(args({"--files", "a/b_c.log", "--files", "a_b/c.log", "--grep", "it's", "--grep", "$(touch pwned)",
                           "--grep", "-v"}));
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    // No pwned file means the $( ) pattern was matched as text and never run as a command.
    EXPECT_FALSE(fs::exists(base / "pwned"));
    std::string store = doc["data"]["store_dir"];
    std::string copy1 = cli_test::read_file(store + "/127.0.0.1/a_b_c.log");
    std::string copy2 = cli_test::read_file(store + "/127.0.0.1/a_b_c.log.1");
    // Each copy holds only the line that matched, not the plain one.
    EXPECT_EQ(copy1, line("2024-05-01 10:00:00.000001", "ret=-4012 it's $(touch pwned) -v"));
    EXPECT_EQ(copy2, copy1);
    // One row per copied file, each counting its single matching line.
    ASSERT_EQ(doc["data"]["result"].size(), 2u);
    EXPECT_EQ(doc["data"]["result"][0]["Count"], 1);
    EXPECT_EQ(doc["data"]["result"][1]["Count"], 1);
}

TEST(AnalyzeLogCli, WindowErrors) {
    CliSandbox box;
    struct Case {
        std::vector<std::string> extra;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--from", "2024-13-01 00:00:00", "--to", "2024-12-01 00:00:00"},
         "init option failed: Error: Datetime is invalid. Must be in format yyyy-mm-dd hh:mm:ss. "
         "from_datetime=2024-13-01 00:00:00, to_datetime=2024-12-01 00:00:00"},
        {{"--from", "2024-05-01 10:00:00", "--to", "2024-05-01 09:00:00"},
         "init option failed: Error: from datetime is larger than to datetime, please check."},
        {{"--since", "5x"}, "init option failed: Error: --since 5x: the format must be 'n'<m|h|d>, such as 30m, 2h or 1d"},
        {{"--since", "99999999999d"}, "init option failed: Error: --since 99999999999d: out of range"},
        {{"--since", "-5m"}, "init option failed: Error: --since -5m: out of range"},
    };
    for (const auto& c : cases) {
        auto extra = c.extra;
        // A --files path that does not exist is added to every case, yet the window error is what
        // gets reported, so options are checked before any file lookup.
        extra.insert(extra.end(), {"--files", "nowhere"});
        auto r = box.run(args(extra));
        EXPECT_EQ(r.status, 1) << r.out;
        auto doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 500) << r.out;
        // Silent, the result carries the reason the console would show.
        EXPECT_EQ(doc["error_data"].get<std::string>().rfind(c.error, 0), 0u) << r.out;
    }
    // The window messages themselves, outside silent mode.
    auto r = box.run({"analyze", "log", "--from", "2024-13-01 00:00:00", "--to", "2024-12-01 00:00:00", "--files", "x",
                      "--config", "vxcluster.servers.nodes[0].ip=127.0.0.1"});
    EXPECT_NE((r.out + r.err).find("Error: Datetime is invalid. Must be in format yyyy-mm-dd hh:mm:ss. "
                                   "from_datetime=2024-13-01 00:00:00, to_datetime=2024-12-01 00:00:00"),
              std::string::npos)
        << r.out;
    r = box.run({"analyze", "log", "--from", "2024-05-01 10:00:00", "--to", "2024-05-01 09:00:00", "--files", "x",
                 "--config", "vxcluster.servers.nodes[0].ip=127.0.0.1"});
    EXPECT_NE((r.out + r.err).find("Error: from datetime is larger than to datetime, please check."), std::string::npos);
    // A window reaching back before 1970 is refused naming the option, not computed into a year of its own.
    r = box.run({"analyze", "log", "--since", "99999999999d", "--files", "x", "--config",
                 "vxcluster.servers.nodes[0].ip=127.0.0.1"});
    EXPECT_NE((r.out + r.err).find("Error: --since 99999999999d: out of range"), std::string::npos) << r.out;
}

// A node in a crash loop: 20,000 crash lines from four threads. The count is
// exact, each thread is named once, and neither the console nor the trace
// log grows with the number of lines (one "crash_error:" line per file).
TEST(AnalyzeLogCli, CrashLoopNamesEachThreadOnce) {
    CliSandbox box;
    std::string text;
    // Seconds cycle through i % 60, the six-digit microseconds are i itself (at most 19999), the
    // thread name cycles through T0_Worker to T3_Worker, and each line gets its own tid.
    for (int i = 0; i < 20000; ++i) {
        char l[200];
        std::snprintf(l, sizeof l,
                      "[2024-05-01 10:00:%02d.%06d] ERROR [COMMON] handler (x.cpp:1) [7][T1][Y0-00A1-0-0] CRASH ERROR!!! "
                      "sig=11, tname=T%d_Worker, tid=%d, lt=5\n",
                      i % 60, i, i % 4, i);
        text += l;
    }
    // The text is over 2 MiB, so the size bounds below are far smaller than the input.
    ASSERT_GT(text.size(), 2u << 20);
    write(fs::path(box.work) / "crash.log", text);
    const std::string threads = "crash thread:T0_Worker,T1_Worker,T2_Worker,T3_Worker";

    auto r = box.run(args({"--files", "crash.log", "--store_dir", "silent"}));
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out.substr(0, 2000);
    ASSERT_EQ(doc["data"]["result"].size(), 1u);
    EXPECT_EQ(doc["data"]["result"][0]["ErrorCode"], "CRASH_ERROR");
    EXPECT_EQ(doc["data"]["result"][0]["Count"], 20000);
    // All 20,000 lines fold into one row whose Message names the four threads once each, in order.
    EXPECT_EQ(doc["data"]["result"][0]["Message"], threads);
    EXPECT_LT(r.out.size(), 8u << 10);
    std::string log = box.trace_log();
    // A single crash_error line in the trace log, holding the full thread list.
    EXPECT_EQ(cli_test::count(log, "crash_error:"), 1u);
    EXPECT_NE(log.find("crash_error:" + threads), std::string::npos);
    EXPECT_LT(log.size(), 64u << 10);

    // A second, non-silent run into another store_dir to check the console output.
    r = box.run({"analyze", "log", "--files", "crash.log", "--store_dir", "shown", "--config",
                 "vxcluster.servers.nodes[0].ip=127.0.0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli_test::count(r.out, "crash_error:"), 1u);
    EXPECT_LT(r.out.size(), 16u << 10);
    // The by-tenant table names the threads once too.
    EXPECT_NE(r.out.find("| " + threads + " |"), std::string::npos) << r.out;
    // The trace log keeps both runs' output, so its bound is twice the single-run one.
    EXPECT_LT(box.trace_log().size(), 2 * (64u << 10));
}

// A rotated log stored gzip-compressed is read, whatever its name says; one
// that cannot be read is named in its own error row, never a "PASS".
TEST(AnalyzeLogCli, CompressedRotatedLogsReadOrNamed) {
    CliSandbox box;
    std::string text;
    // Lines with i % 4 == 0 are errors, 250 of the 1000; their microseconds are 100000 + i, which
    // the grep below relies on.
    for (int i = 0; i < 1000; ++i)
        text += i % 4 == 0 ? line("2024-05-01 10:00:00." + std::to_string(100000 + i), "ret=-4012 tenant_id=1001")
                           : "[2024-05-01 10:00:00.000001] INFO  [SQL] fine\n";
    // The name ends in a timestamp, and gzip replaces the file with one ending in .gz, so reading
    // cannot rest on the name alone. The gzip command must be on PATH.
    fs::path rotated = fs::path(box.work) / "logs" / "vxserver.log.20240501100000";
    write(rotated, text);
    ASSERT_EQ(std::system(("gzip " + rotated.string()).c_str()), 0);
    const std::string gz = rotated.string() + ".gz";

    auto r = box.run(args({"--files", gz, "--store_dir", "gz"}));
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    ASSERT_EQ(doc["data"]["result"].size(), 1u) << doc.dump();
    EXPECT_EQ(doc["data"]["result"][0]["ErrorCode"], "-4012");
    EXPECT_EQ(doc["data"]["result"][0]["Count"], 250);
    // With --grep the lines are filtered after decompressing (the first ten lines hold three errors).
    r = box.run(args({"--files", gz, "--grep", "tenant_id=1001", "--grep", "10:00:00.10000[0-9]]", "--store_dir",
                      "grep"}));
    doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    EXPECT_EQ(doc["data"]["result"][0]["Count"], 3) << doc.dump();  // 100000, 100004, 100008

    // Cut short: the lines before the break count, and the file is named as
    // read in part in an error row of its own, so the node is not passed.
    // The same with --grep, whose copy is read in part.
    std::string bytes = cli_test::read_file(gz);
    // Keeping only the first half of the compressed bytes leaves a stream that ends early.
    cli_test::write_file(gz, bytes.substr(0, bytes.size() / 2));
    // One run without --grep and one with it; the store dirs become cut0 and cut2 from the option
    // count.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                  std::vector<std::string>{"--grep", "ret=-"}}) {
        std::vector<std::string> a = {"--files", gz, "--store_dir", "cut" + std::to_string(extra.size())};
        a.insert(a.end(), extra.begin(), extra.end());
        r = box.run(args(a));
        doc = vxtest::silent_result(r.out);
        ASSERT_EQ(doc["code"], 200) << r.out;
        ASSERT_EQ(doc["data"]["result"].size(), 2u) << doc.dump();
        const Value* counted = nullptr;
        const Value* named = nullptr;
        // The row with code -4012 holds the count; the other must be the row naming the cut file.
        for (const auto& row : doc["data"]["result"]) (row["ErrorCode"] == "-4012" ? counted : named) = &row;
        ASSERT_TRUE(counted && named) << doc.dump();
        const std::string status = (*named)["Status"];
        const std::string head = "Error:Read in part: " + gz + ": the gzip data ends early after line ";
        ASSERT_EQ(status.rfind(head, 0), 0u) << status;
        // Every fourth line of the text holds the code: those of the whole lines read.
        const long long lines = std::stoll(status.substr(head.size()));
        // Error lines are i = 0, 4, 8, …, so n whole lines read hold (n + 3) / 4 of them: n = 10
        // gives 3.
        EXPECT_EQ((*counted)["Count"], (lines + 3) / 4) << status;
        EXPECT_GT(lines, 0);
        EXPECT_NE((*named)["FileName"].get<std::string>().find("vxserver.log.20240501100000.gz"), std::string::npos);
    }
}

// A log line with a colour and a conceal sequence (here in a crashed
// thread's name): the console and the details file, which the run says to
// read with cat, show the sequences as text.
TEST(AnalyzeLogCli, EscapeSequencesInLogLinesShowAsText) {
    CliSandbox box;
    // The thread name holds an ESC [31m colour sequence and an ESC [8m conceal sequence.
    write(fs::path(box.work) / "esc.log",
          "[2024-05-01 10:00:00.000001] ERROR [COMMON] handler (x.cpp:1) [7][T1][Y0-00A1-0-0] CRASH ERROR!!! "
          "sig=11, tname=\x1b[31mred\x1b[8mhidden, tid=1, lt=5\n");
    auto r = box.run({"analyze", "log", "--files", "esc.log", "--store_dir", "out", "--config",
                      "vxcluster.servers.nodes[0].ip=127.0.0.1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Each ESC byte is expected as the four characters \x1b, the backslash escaped in this
    // literal.
    const std::string shown = "crash thread:\\x1b[31mred\\x1b[8mhidden";
    EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    // No raw ESC byte may reach either console stream.
    EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.out << r.err;
    fs::path details;
    // The run's folder under out has a name not known in advance, so the details file is found by
    // walking the tree.
    for (auto& e : fs::recursive_directory_iterator(fs::path(box.work) / "out"))
        if (e.path().filename() == "result_details.txt") details = e.path();
    ASSERT_FALSE(details.empty());
    const std::string text = cli_test::read_file(details.string());
    EXPECT_NE(text.find(shown), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

}  // namespace analyze_log_cli_test
