// `analyze flt_trace --files` with the built binary: lines the server cut
// short, the report and its console budget, the option errors and a line no
// repair decodes.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/cli_result.hpp"
#include "cli_process.hpp"

namespace analyze_flt_trace_cli_test {

using cli_test::CliSandbox;
namespace fs = std::filesystem;

namespace {

const std::string ID = "0005d1a2-3b4c-5d6e-7f80-91a2b3c4d5e6";
const std::string ROOT = "00000000-0000-0000-0000-000000000000";

std::vector<std::string> args(std::vector<std::string> extra, bool silent = true) {
    std::vector<std::string> a = {"analyze", "flt_trace"};
    a.insert(a.end(), extra.begin(), extra.end());
    for (const char* x : {"--config", "vxcluster.servers.nodes[0].ip=127.0.0.1"}) a.push_back(x);
    if (silent) {
        a.push_back("--inner_config");
        a.push_back("vxdiag.logger.silent=true");
    }
    return a;
}

std::string span(const std::string& id, const std::string& parent, const std::string& name, long long start,
                 long long end, const std::string& rest = "}") {
    return "[2024-05-01 10:00:00.000001] TRACE [TRACE] x.cpp:1 {\"trace_id\":\"" + ID + "\",\"name\":\"" + name +
           "\",\"id\":\"" + id + "\",\"start_ts\":" + std::to_string(start) + ",\"end_ts\":" + std::to_string(end) +
           ",\"parent_id\":\"" + parent + "\"" + rest + "\n";
}

fs::path only_entry(const fs::path& dir) {
    fs::path p;
    for (auto& e : fs::directory_iterator(dir)) p = e.path();
    return p;
}

}  // namespace

TEST(AnalyzeFltTraceCli, RepairedLinesAndTheReport) {
    CliSandbox box;
    fs::path logs = fs::path(box.work) / "logs";
    fs::create_directories(logs / "sub");
    cli_test::write_file((logs / "trace.log").string(),
                         span("r1", ROOT, "com_query_process", 1714528800000000, 1714528800005000) +
                             // cut after "]}" inside a text
                             span("c1", "r1", "sql_compile", 1714528800000100, 1714528800001100,
                                  ",\"tags\":[{\"sql\":\"select * from t where a = 'very long]}") +
                             "[2024-05-01 10:00:00] other line without the id\n" +
                             "{\"trace_id\":\"ffffffff-0000-0000-0000-000000000000\",\"id\":\"zz\"}\n");
    cli_test::write_file((logs / "sub/trace.log.1").string(),
                         // no closing brace
                         span("c2", "r1", "pc_get_plan", 1714528800001200, 1714528800001300, "") +
                             // a raw tab inside a text
                             span("c3", "r1", "execute", 1714528800001400, 1714528800004400,
                                  ",\"tags\":[{\"sql\":\"select\t1\"}]}") +
                             // a span object the tree cannot take: skipped
                             "{\"trace_id\":\"" + ID + "\",\"id\":\"no_times\",\"parent_id\":\"r1\",\"name\":\"x\"}\n");
    auto r = box.run(args({"--flt_trace_id", ID, "--files", logs.string(), "--store_dir", "out"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    fs::path result_dir = doc["data"]["store_dir"].get<std::string>();
    EXPECT_EQ(result_dir.parent_path(), fs::path(box.work) / "out");
    EXPECT_EQ(result_dir.filename().string().rfind("vxdiag_analyze_flt_result_", 0), 0u);
    std::string report = cli_test::read_file((result_dir / (ID + ".txt")).string());
    std::string result = doc["data"]["result"];
    EXPECT_EQ(report.rfind(result, 0), 0u);  // the result is the report's head
    for (const char* s : {"├─sql_compile", "├─pc_get_plan", "└─execute", "VXSERVER (127.0.0.1)",
                          "tags: [{'sql': 'select\t1...'}]", "tags: [{'sql': 'select * from t where a = \\'very long...'}]"})
        EXPECT_NE(report.find(s), std::string::npos) << s << "\n" << report;
    EXPECT_EQ(report.find("no_times"), std::string::npos);
    EXPECT_NE(report.find("Top time-consuming leaf span:"), std::string::npos);
    // The grep result holds the trace's lines only.
    std::string grep = cli_test::read_file((result_dir / "127.0.0.1" / ID).string());
    EXPECT_EQ(cli_test::count(grep, "\n"), 5u) << grep;
    EXPECT_NE(box.trace_log().find("skip a span without a usable start_ts"), std::string::npos);
}

TEST(AnalyzeFltTraceCli, OptionErrorsEmptyResultAndBadLine) {
    CliSandbox box;
    auto r = box.run(args({"--files", "nothing"}));
    auto doc = vxtest::silent_result(r.out);
    EXPECT_EQ(doc["code"], 400);
    EXPECT_EQ(doc["error_data"], "init option failed: option --flt_trace_id not found, please provide");
    // The id names files: one path element of its own, never the directory or its parent.
    for (const auto& [id, why] : std::vector<std::pair<std::string, std::string>>{
             {"../x", "option --flt_trace_id must not contain '/'"},
             {".", "option --flt_trace_id must not be '.'"},
             {"..", "option --flt_trace_id must not be '..'"}}) {
        r = box.run(args({"--flt_trace_id", id, "--files", "nothing"}, false));
        EXPECT_NE((r.out + r.err).find(why), std::string::npos) << id << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("init option failed"), std::string::npos) << id;
        doc = vxtest::silent_result(box.run(args({"--flt_trace_id", id, "--files", "nothing"})).out);
        EXPECT_EQ(doc["error_data"], "init option failed: " + why) << id;
    }
    // A pattern the offline search cannot compile is named by its own option.
    r = box.run(args({"--flt_trace_id", "[a", "--files", "nothing"}, false));
    EXPECT_NE((r.out + r.err).find("invalid --flt_trace_id pattern '[a'"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("--grep"), std::string::npos) << r.out << r.err;
    r = box.run(args({"--flt_trace_id", ID, "--files", "nothing", "--top", "many"}));
    doc = vxtest::silent_result(r.out);
    EXPECT_EQ(doc["code"], 400);
    EXPECT_NE(doc["error_data"].get<std::string>().find("--top"), std::string::npos) << doc.dump();

    // Only missing paths: a failure naming them, no report.
    r = box.run(args({"--flt_trace_id", ID, "--files", "missing1", "--files", "missing2", "--store_dir", "out"}, false));
    EXPECT_NE((r.out + r.err).find("No files found in --files: 'missing1' does not exist; 'missing2' does not exist"),
              std::string::npos)
        << r.out << r.err;
    r = box.run(args({"--flt_trace_id", ID, "--files", "missing1", "--store_dir", "out2"}));
    doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 500) << r.out;
    EXPECT_EQ(r.status, 1);
    fs::path dir = doc["data"]["store_dir"].get<std::string>();
    EXPECT_FALSE(fs::exists(dir / (ID + ".txt")));

}

// 21 span lines of which line 14 holds a raw tab inside a text and does not
// end in "}]} (no repair decodes it): the other 20 spans are analysed, the
// line is named in a warning and counted in the report. The same file
// gzip-compressed gives the same answer; a compressed copy cut short is
// named as not read, never passed over.
TEST(AnalyzeFltTraceCli, BrokenLinesSkippedAndCompressedFilesRead) {
    CliSandbox box;
    // Three lines of other work first: the broken span is line 17 of the
    // user's file and line 14 of what the search found.
    std::string text = "other\nwork\nhere\n";
    for (int i = 0; i < 21; ++i) {
        std::string name = i == 13 ? "bad\tname" : "span_" + std::to_string(i);
        text += span("s" + std::to_string(i), i == 0 ? ROOT : "s0", name, 1714528800000000 + i, 1714528800000100 + i);
    }
    fs::path plain = fs::path(box.work) / "trace.log";
    cli_test::write_file(plain.string(), text);
    fs::path gz_dir = fs::path(box.work) / "rotated";
    fs::create_directories(gz_dir);
    ASSERT_EQ(std::system(("gzip -c " + plain.string() + " > " + (gz_dir / "trace.log.20240501.gz").string()).c_str()), 0);

    auto check = [&](const cli_test::CliRun& r, const std::string& what, const std::string& source) {
        SCOPED_TRACE(what);
        auto doc = vxtest::silent_result(r.out);
        ASSERT_EQ(doc["code"], 200) << r.out << r.err;
        EXPECT_EQ(doc["data"]["skipped_lines"], 1);
        std::string report = cli_test::read_file(
            (fs::path(doc["data"]["store_dir"].get<std::string>()) / (ID + ".txt")).string());
        size_t spans = 0;
        for (int i = 0; i < 21; ++i) spans += report.find("─span_" + std::to_string(i) + " ") != std::string::npos;
        EXPECT_EQ(spans, 20u) << report;
        EXPECT_EQ(report.find("bad"), std::string::npos);
        EXPECT_NE(report.find("Skipped lines: 1 line(s) of the trace could not be read as spans"), std::string::npos)
            << report;
        std::string log = box.trace_log();
        // Named by the user's file and line, not by the search's own file.
        EXPECT_NE(log.find("skip a line no repair decodes: " + source + " line 17: [2024-05-01"), std::string::npos)
            << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    };
    check(box.run(args({"--flt_trace_id", ID, "--files", plain.string(), "--store_dir", "plain"})), "plain",
          plain.string());
    check(box.run(args({"--flt_trace_id", ID, "--files", gz_dir.string(), "--store_dir", "gz"})), "gzip",
          (gz_dir / "trace.log.20240501.gz").string());

    // Cut short: its whole lines before the break count, and the file is
    // named as read in part (not as not read), saying where it broke.
    std::string gz = cli_test::read_file((gz_dir / "trace.log.20240501.gz").string());
    cli_test::write_file((gz_dir / "trace.log.20240501.gz").string(), gz.substr(0, gz.size() - 20));
    auto r = box.run(args({"--flt_trace_id", ID, "--files", gz_dir.string(), "--store_dir", "cut"}));
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    EXPECT_EQ(doc["data"]["not_read"].size(), 0u) << doc.dump();
    ASSERT_EQ(doc["data"]["read_in_part"].size(), 1u) << doc.dump();
    const std::string note = doc["data"]["read_in_part"][0];
    EXPECT_EQ(note.rfind("Read in part: " + (gz_dir / "trace.log.20240501.gz").string() +
                             ": the gzip data ends early after line ",
                         0),
              0u)
        << note;
    std::string report =
        cli_test::read_file((fs::path(doc["data"]["store_dir"].get<std::string>()) / (ID + ".txt")).string());
    EXPECT_NE(report.find(note + "\n"), std::string::npos);
    EXPECT_EQ(report.find("Not read"), std::string::npos);
    EXPECT_NE(report.find("─span_1 "), std::string::npos) << "a span of the part read";

    // A line that is no UTF-8 is skipped the same way; alone, it leaves nothing to report.
    fs::path bad = fs::path(box.work) / "bad.log";
    cli_test::write_file(bad.string(), span("r1", ROOT, "a\xff", 1, 2));
    r = box.run(args({"--flt_trace_id", ID, "--files", bad.string(), "--store_dir", "utf8"}, false));
    EXPECT_NE(r.out.find("skip a line that is not valid UTF-8: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Skipped lines: 1 line(s)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The analysis result is empty"), std::string::npos);
}

// A file of several MiB is parsed in blocks of lines on a few threads: every
// span is read once whether a block ends at a line's start or inside a line,
// and a bad line far in is named with its line number in the whole file.
TEST(AnalyzeFltTraceCli, LargeFileReadInBlocksLosesNoLine) {
    CliSandbox box;
    const int spans = 24000, bad = 17321;
    for (size_t width : {256u, 257u, 300u}) {
        SCOPED_TRACE(width);
        std::string text;
        for (int i = 0; i < spans; ++i) {
            std::string name = i + 1 == bad ? "bad\tname" : "span_" + std::to_string(i);
            std::string line = span("s" + std::to_string(i), i == 0 ? ROOT : "s0", name, 1714528800000000 + i,
                                    1714528800000100 + i, ",\"tags\":\"\"}");
            line.insert(line.size() - 3, std::string(width > line.size() ? width - line.size() : 0, 'x'));
            text += line;
        }
        fs::path file = fs::path(box.work) / ("trace" + std::to_string(width) + ".log");
        cli_test::write_file(file.string(), text);
        std::string dir = "out" + std::to_string(width);
        auto r = box.run(args({"--flt_trace_id", ID, "--files", file.string(), "--store_dir", dir}));
        auto doc = vxtest::silent_result(r.out);
        ASSERT_EQ(doc["code"], 200) << r.out << r.err;
        EXPECT_EQ(doc["data"]["skipped_lines"], 1);
        std::string report = cli_test::read_file(
            (fs::path(doc["data"]["store_dir"].get<std::string>()) / (ID + ".txt")).string());
        size_t seen = 0;
        for (size_t p = 0; (p = report.find("─span_", p)) != std::string::npos; ++p) ++seen;
        EXPECT_EQ(seen, static_cast<size_t>(spans - 1));
        EXPECT_NE(report.find("─span_23999 "), std::string::npos);
        std::string log = box.trace_log();
        EXPECT_NE(log.find(file.string() + " line " + std::to_string(bad) + ": [2024-05-01"), std::string::npos)
            << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
}

// Offline, the proxy pass searches the same local files: the database is not
// asked to narrow the proxies (its address here answers nothing).
TEST(AnalyzeFltTraceCli, OfflineProxiesAreNotNarrowed) {
    CliSandbox box;
    fs::create_directories(box.home + "/.vxdiag");
    cli_test::write_file(box.home + "/.vxdiag/config.yml",
                         "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n"
                         "  servers:\n    nodes:\n      - ip: 127.0.0.1\n"
                         "vxproxy:\n  servers:\n    nodes:\n      - ip: 127.0.0.2\n");
    fs::path log = fs::path(box.work) / "trace.log";
    cli_test::write_file(log.string(), span("r1", ROOT, "root_span", 1, 2));
    auto r = box.run({"analyze", "flt_trace", "--flt_trace_id", ID, "--files", log.string(), "-v"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("root_span"), std::string::npos) << r.out;
    for (const char* s : {"Starting to filter vxproxy nodes", "Connecting to database", "vxproxy node(s)"})
        EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

TEST(AnalyzeFltTraceCli, ConsoleBudgetAndResultLines) {
    CliSandbox box;
    fs::path log = fs::path(box.work) / "trace.log";
    std::string text = span("r", ROOT, "root", 1000, 900000);
    std::string long_tail(120, 'x');
    for (int i = 0; i < 70; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "c%02d", i);
        text += span(name, "r", std::string(name) + "_" + long_tail, 1000 + i, 2000 + i);
    }
    cli_test::write_file(log.string(), text);
    // Items: root line, "Details", rule, header, rule, then rows (TRACE, root, c00, ...):
    // item 59 is the row of c51, item 60 the notice.
    auto r = box.run(args({"--flt_trace_id", ID, "--files", log.string(), "--top", "0", "--output", "60"}, false));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli_test::count(r.out, "Result too large, wait a moment ..."), 1u) << r.out;
    EXPECT_NE(r.out.find("├─c51_xxx"), std::string::npos);
    EXPECT_EQ(r.out.find("├─c52_"), std::string::npos);
    EXPECT_EQ(r.out.find(long_tail), std::string::npos);  // long items are cut on the console
    EXPECT_NE(r.out.find("x ...\n"), std::string::npos);
    EXPECT_NE(r.out.find(" cat "), std::string::npos);
    r = box.run(args({"--flt_trace_id", ID, "--files", log.string(), "--output", "0"}, false));
    EXPECT_EQ(r.out.find("root node id"), std::string::npos);
    EXPECT_EQ(r.out.find("Result too large"), std::string::npos);

    r = box.run(args({"--flt_trace_id", ID, "--files", log.string()}));
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    std::string result = doc["data"]["result"];
    EXPECT_EQ(cli_test::count(result, "\n"), 61u);
    std::string report = cli_test::read_file(
        (fs::path(doc["data"]["store_dir"].get<std::string>()) / (ID + ".txt")).string());
    EXPECT_NE(report.find("c69_" + long_tail), std::string::npos);
}

// Escape sequences in the trace's fields (a title change, a clear screen, a
// colour, conceal): the report, which the run says to read with cat, and the
// console show them as text.
TEST(AnalyzeFltTraceCli, EscapeSequencesInSpansShowAsTextInTheReportAndOnTheConsole) {
    CliSandbox box;
    fs::path logs = fs::path(box.work) / "logs";
    fs::create_directories(logs);
    const std::string hostile = "q\\u001b]0;owned\\u0007\\u001b[2J\\u001b[31mred\\u001b[8mhidden";
    cli_test::write_file((logs / "trace.log").string(),
                         span("r1", ROOT, "com_query_process", 1714528800000000, 1714528800005000) +
                             span("c1", "r1", hostile, 1714528800000100, 1714528800001100));
    auto r = box.run(args({"--flt_trace_id", ID, "--files", logs.string(), "--store_dir", "out"}, false));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string shown = "q\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mred\\x1b[8mhidden";
    EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    fs::path report;
    for (auto& e : fs::recursive_directory_iterator(fs::path(box.work) / "out"))
        if (e.path().filename() == ID + ".txt") report = e.path();
    ASSERT_FALSE(report.empty());
    std::string text = cli_test::read_file(report.string());
    EXPECT_NE(text.find(shown), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
}

}  // namespace analyze_flt_trace_cli_test
