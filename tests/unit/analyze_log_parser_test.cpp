// The error-code reading rules of `analyze log` and the summary tables built
// from them, on small files written per case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

#include "handler/analyzer/analyze_log_handler.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"
#include "handler/analyzer/log_error_parser.hpp"
#include "common/errors.hpp"
#include "common/vx_log_level.hpp"
#include "temp_dir.hpp"

namespace analyze_log_parser_test {

using namespace vxdiag;
using vxdiag::testing_util::TempDir;

namespace {

size_t cli_count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

const std::string WARN_4012 =
    "[2024-05-01 10:00:00.123456] WARN  [SQL] execute (x.cpp:1) [1][T1][Y1A2B-0005F] failed ret=-4012 tname=t1";

LogFileResult parse_text(const std::string& text, LogErrorParser parser = LogErrorParser()) {
    TempDir dir;
    return parser.parse_file(dir.write("vxserver.log", text));
}

}  // namespace

TEST(AnalyzeLogRules, LineRulesTable) {
    struct Case {
        const char* name;
        std::string line;
        int log_level;
        const char* code;  // nullptr: nothing counted
        const char* trace;
        const char* time;
    };
    const std::vector<Case> cases = {
        {"warn code", WARN_4012, 30, "-4012", "1A2B-0005F", "2024-05-01 10:00:00.123456"},
        {"no trace id", "[2024-05-01 10:00:00.123456] WARN  [SQL] failed ret=-4012 tname=t1", 30, nullptr, "", ""},
        {"empty trace id", "[2024-05-01 10:00:00.123456] WARN  [SQL] [Y] failed ret=-4012", 30, nullptr, "", ""},
        {"info under default", "[2024-05-01 10:00:00.123456] INFO  [SQL] [Y1-2] ret=-4012", 30, nullptr, "", ""},
        {"info with INFO", "[2024-05-01 10:00:00.123456] INFO  [SQL] [Y1-2] ret=-4012", 20, "-4012", "1-2", ""},
        {"ret=- letter", "[2024-05-01 10:00:00.123456] ERROR [SQL] [Y1-2] ret=-x", 30, nullptr, "", ""},
        {"digits then letters", "[2024-05-01 10:00:00.123456] ERROR [SQL] [Y1-2] ret=-4012abc", 30, "-4012", "1-2", ""},
        {"short line", "[x] ERROR [Y1] ret=-4012", 0, nullptr, "", ""},
        {"no closing bracket", "2024-05-01 10:00:00 ERROR [Y1-2 ret=-4012 and more text", 0, nullptr, "", ""},
        {"leading brackets in trace", "[2024-05-01 10:00:00.123456] ERROR [SQL] [Y[[7-8] ret=-4012", 30, "-4012", "7-8", ""},
    };
    for (const auto& c : cases) {
        LogErrorParser p;
        p.log_level = c.log_level;
        LogFileResult r = parse_text(c.line + "\n", p);
        if (!c.code) {
            EXPECT_TRUE(r.codes.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(r.codes.size(), 1u) << c.name;
        EXPECT_EQ(r.codes.items()[0].first, c.code) << c.name;
        EXPECT_EQ(r.trace_ids(r.codes.items()[0].second), std::vector<std::string>{c.trace}) << c.name;
        if (*c.time) {
            EXPECT_EQ(r.codes.items()[0].second.first_found_time, c.time) << c.name;
            EXPECT_EQ(r.codes.items()[0].second.last_found_time, c.time) << c.name;
        }
    }
    // A level name outside the table admits every line.
    EXPECT_EQ(VXLogLevel::get_log_level("info"), 0);
    EXPECT_EQ(LogErrorParser::get_time_from_vx_log_line("2024-05-01 10:00:00 ERROR x x x x x x x x"),
              "024-05-01 10:00:00 ERROR x x x x x x x ");
    EXPECT_EQ(LogErrorParser::get_tenant_from_log_line("x TENANT_ID=1001 y"), "tenant_id:1001");
    EXPECT_EQ(LogErrorParser::get_tenant_from_log_line("x tname=t1) y tenant_id:3"), "t1");
    EXPECT_EQ(LogErrorParser::get_tenant_from_log_line("x tenant_id= 5"), "_unknown_");
}

TEST(AnalyzeLogRules, CountsTimesTraceIdsAndInvalidUtf8) {
    std::string text = "\n   \n" + WARN_4012 + "\n" +
                       "[2024-05-01 09:00:00.000001] ERROR [SQL] \xff\xfe [Y1A2B-0005F] ret=-4012 tname=t1\n"
                       "[2024-05-01 11:00:00.000001] ERROR [SQL] [Y9-9] ret=-4012 tenant_id=1001\n"
                       "[2024-05-01 11:00:00.000001] ERROR [SQL] [Y9-9] ret=-5024\n";
    LogFileResult r = parse_text(text);
    ASSERT_EQ(r.codes.size(), 2u);
    const auto& rec = r.codes.items()[0].second;
    EXPECT_EQ(rec.count, 3);
    EXPECT_EQ(rec.first_found_time, "2024-05-01 09:00:00.000001");
    EXPECT_EQ(rec.last_found_time, "2024-05-01 11:00:00.000001");
    EXPECT_EQ(r.trace_ids(rec), (std::vector<std::string>{"1A2B-0005F", "9-9"}));
    EXPECT_EQ(r.codes.items()[1].first, "-5024");
    EXPECT_EQ(r.tenant("t1", "-4012")->count, 2);
    EXPECT_EQ(r.tenant("tenant_id:1001", "-4012")->count, 1);
    EXPECT_EQ(r.tenant("_unknown_", "-5024")->count, 1);
}

// Marks are found sixteen bytes at a time: a mark at every offset of that
// stride, near misses ("ret=+", "ret-="), a last line without its newline, and
// a byte limit that ends the read inside a line.
TEST(AnalyzeLogRules, MarksAtEveryOffsetAndByteLimit) {
    std::string text;
    for (int pad = 0; pad < 40; ++pad)
        text += "[2024-05-01 10:00:00.000001] WARN  [SQL] " + std::string(pad, 'r') + " [Y1-1] ret=+1 ret-= ret=-4012\n";
    text += "[2024-05-01 10:00:01.000001] WARN  [SQL] [Y2-2] CRASH ERROR tname=w1, ret=-4013";
    TempDir dir;
    const std::string path = dir.write("vxserver.log", text);
    LogFileResult all = LogErrorParser().parse_file(path);
    ASSERT_NE(all.codes.find("-4012"), nullptr);
    EXPECT_EQ(all.codes.find("-4012")->count, 40);
    ASSERT_NE(all.codes.find(LogErrorParser::CRASH_KEY), nullptr);
    EXPECT_EQ(all.crash_thread_names(), (std::vector<std::string>{"w1"}));

    const size_t first_line = text.find('\n') + 1;
    LogFileResult cut = LogErrorParser().parse_file(path, nullptr, first_line + 20, "shown.log");
    EXPECT_EQ(cut.file_name, "shown.log");
    ASSERT_NE(cut.codes.find("-4012"), nullptr);
    EXPECT_EQ(cut.codes.find("-4012")->count, 1);  // the second line is cut before its mark
    EXPECT_EQ(cut.codes.find("-4012")->file_name, "shown.log");
    EXPECT_EQ(cut.codes.find(LogErrorParser::CRASH_KEY), nullptr);
}

TEST(AnalyzeLogRules, CrashLinesAndUnknownCodes) {
    LogFileResult r = parse_text(
        "x CRASH ERROR tname=T1\n"
        "y CRASH ERROR something tname=T2\n"
        "z CRASH ERROR tname=T1\n"
        "CRASH ERROR!!! tname=T1 lt=5, x\n"
        "[2024-05-01 10:00:00.123456] ERROR [SQL] [Y1-2] ret=-99999999\n");
    ASSERT_EQ(r.codes.size(), 2u);
    EXPECT_EQ(r.codes.items()[0].first, "CRASH_ERROR");
    EXPECT_EQ(r.codes.items()[0].second.count, 4);
    EXPECT_EQ(r.codes.items()[0].second.first_found_time, "");
    // Each thread once, in the order first met (a crash loop repeats them).
    EXPECT_EQ(r.crash_text(), "crash thread:T1,T2,T1 lt=5");

    // The unknown code is counted but shows in neither table; the crash row
    // names the file's threads.
    LogSummary s = build_log_summary({{"n1", "", {r}}}, false, std::nullopt);
    ASSERT_EQ(s.result.size(), 1u);
    EXPECT_EQ(s.result[0]["ErrorCode"], "CRASH_ERROR");
    EXPECT_EQ(s.result[0]["Message"], "crash thread:T1,T2,T1 lt=5");
    EXPECT_EQ(s.result[0]["Count"], 4);
    EXPECT_EQ(s.details[0]["Trace_IDS"], "[]");

    LogSummary pass = build_log_summary({{"n2", "", {parse_text(
        "[2024-05-01 10:00:00.123456] ERROR [SQL] [Y1-2] ret=-99999999\n")}}}, true, std::nullopt);
    ASSERT_EQ(pass.result.size(), 1u);
    EXPECT_EQ(pass.result[0]["Status"], "PASS");
    EXPECT_EQ(pass.result[0]["Count"], "");
    EXPECT_EQ(pass.title, "\nAnalyze Vexora Online Log Summary:\n");
}

TEST(AnalyzeLogRules, TenantTableMergesFilesAndFilters) {
    std::string two = WARN_4012 + "\n" + WARN_4012 + "\n";
    std::string three =
        "[2024-05-01 12:00:00.000000] WARN  [SQL] [Y5-5] ret=-4012 tenant_id:1001\n"
        "[2024-05-01 08:00:00.000000] WARN  [SQL] [Y5-6] ret=-4012 tname=1001\n"
        "[2024-05-01 09:00:00.000000] WARN  [SQL] [Y5-7] ret=-4012 tname=1001\n"
        "[2024-05-01 09:00:00.000000] WARN  [SQL] [Y5-7] ret=-4012 no tenant\n"
        "a CRASH ERROR tname=T9\n";
    LogSummary all = build_log_summary({{"n", "", {parse_text(two), parse_text(three)}}}, false, std::nullopt);
    EXPECT_NE(all.tenant_grid().find("_unknown_"), std::string::npos);
    EXPECT_NE(all.tenant_grid().find("| crash thread:T9"), std::string::npos);
    // The same thread crashing in two files is named once in the merged row.
    LogSummary twice = build_log_summary({{"n", "", {parse_text(three), parse_text(three)}}}, false, std::nullopt);
    EXPECT_NE(twice.tenant_grid().find("| crash thread:T9 "), std::string::npos) << twice.tenant_grid();
    EXPECT_EQ(twice.tenant_grid().find("T9,T9"), std::string::npos);
    // Files read by one parser share its names: a crash row names the
    // threads of the files that counted that tenant, each once.
    LogErrorParser shared;
    LogFileResult a = parse_text("x CRASH ERROR tname=T1\nx CRASH ERROR tname=T2\n", shared);
    LogFileResult b = parse_text("x CRASH ERROR tname=T2\nx CRASH ERROR tname=T3\n", shared);
    LogSummary both = build_log_summary({{"n", "", {a, b}}}, false, std::nullopt);
    const std::string grid = both.tenant_grid();
    EXPECT_EQ(both.tenant_rows, 3u);
    for (const char* row : {"| T1       | CRASH_ERROR | crash thread:T1,T2    |       1 |",
                            "| T2       | CRASH_ERROR | crash thread:T1,T2,T3 |       2 |",
                            "| T3       | CRASH_ERROR | crash thread:T2,T3    |       1 |"})
        EXPECT_EQ(cli_count(grid, row), 1u) << row << "\n" << grid;

    LogErrorParser p;
    p.tenant_filter = "1001";
    std::vector<LogFileResult> files = {parse_text(two, p), parse_text(three, p)};
    LogSummary s = build_log_summary({{"n", "", files}}, false, p.tenant_filter);
    EXPECT_EQ(s.tenant_title, "\nAnalyze Vexora Log Summary (By Tenant - Filtered: 1001):\n");
    EXPECT_EQ(s.tenant_rows, 2u);  // '1001' and 'tenant_id:1001'
    EXPECT_NE(s.tenant_grid().find("| 1001 "), std::string::npos);
    EXPECT_NE(s.tenant_grid().find("| tenant_id:1001 "), std::string::npos);
    EXPECT_EQ(s.tenant_grid().find("_unknown_"), std::string::npos);
    EXPECT_NE(s.tenant_grid().find("2024-05-01 08:00:00.000000 | 2024-05-01 09:00:00.000000"), std::string::npos);
    // The grid is not filtered.
    int total = 0;
    for (const auto& row : s.result)
        if (row["ErrorCode"] == "-4012") total += row["Count"].get<int>();
    EXPECT_EQ(s.result.size(), 3u);  // two files' -4012 and the crash
    EXPECT_EQ(total, 6);

    // One tenant in two files: 2 + 3.
    std::string t3 = WARN_4012 + "\n" + WARN_4012 + "\n" + WARN_4012 + "\n";
    LogSummary five = build_log_summary({{"n", "", {parse_text(two), parse_text(t3)}}}, false, std::nullopt);
    EXPECT_EQ(five.tenant_rows, 1u);
    EXPECT_NE(five.tenant_grid().find(" 5 |"), std::string::npos) << five.tenant_grid();
}

TEST(AnalyzeLogRules, GridSortsRowsAndErrorRows) {
    LogFileResult f = parse_text(WARN_4012 + "\n");
    LogSummary s = build_log_summary({{"z", "", {f}}, {"a", "No files found", {}}}, false, std::nullopt);
    ASSERT_EQ(s.result.size(), 2u);
    EXPECT_EQ(s.result[0]["Node"], "a");
    EXPECT_EQ(s.result[0]["Status"], "Error:No files found");
    EXPECT_EQ(s.details[1]["Trace_IDS"], "['1A2B-0005F']");
    EXPECT_EQ(s.details[1]["Cause"], "Internal Error");
    EXPECT_NE(s.details_text().find("Node: z\nStatus: Completed\n"), std::string::npos);
    EXPECT_EQ(s.grid.substr(0, 1), "+");
}

// A node in a crash loop whose crash lines each name their own thread (and
// so their own tenant): every name is kept once, the rows of the grid, the
// by-tenant table and the result cut their lists after ten names, and the
// details carry the whole list once. Sizes ten times apart cost in proportion.
TEST(AnalyzeLogRules, CrashLoopWithDistinctThreadNames) {
    size_t tenant_bytes[2];
    int k = 0;
    for (int n : {300, 3000}) {
        SCOPED_TRACE(n);
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "[2024-05-01 10:00:00.000001] ERROR [COMMON] (x.cpp:1) [7][T1][Y0-0-0-0] CRASH ERROR!!! sig=11, "
                    "tname=TNT_L0_" + std::to_string(i) + ", tid=" + std::to_string(i) + "\n";
        LogErrorParser parser;
        LogFileResult r = parse_text(text, parser);
        EXPECT_EQ(parser.pool()->size(), static_cast<size_t>(n) + 1);  // each name once, and the code
        ASSERT_EQ(r.crash_threads.size(), static_cast<size_t>(n));
        const std::string cut = "crash thread:TNT_L0_0,TNT_L0_1,TNT_L0_2,TNT_L0_3,TNT_L0_4,TNT_L0_5,TNT_L0_6,"
                                "TNT_L0_7,TNT_L0_8,TNT_L0_9 ... and " + std::to_string(n - 10) + " more";
        LogSummary s = build_log_summary({{"n", "", {r}}}, false, std::nullopt);
        ASSERT_EQ(s.result.size(), 1u);
        EXPECT_EQ(s.result[0]["Count"], n);
        EXPECT_EQ(s.result[0]["Message"], cut);
        EXPECT_EQ(s.details[0]["Message"], cut);
        EXPECT_NE(s.grid.find(cut), std::string::npos);
        // The details name every thread, once.
        std::string details = s.details_text();
        EXPECT_NE(details.find(",TNT_L0_" + std::to_string(n - 1) + "\n"), std::string::npos);
        EXPECT_EQ(cli_count(details, "TNT_L0_1,"), 1u);
        // One row per tenant, each cut.
        EXPECT_EQ(s.tenant_rows, static_cast<size_t>(n));
        std::string grid = s.tenant_grid();
        EXPECT_EQ(cli_count(grid, "... and " + std::to_string(n - 10) + " more"), static_cast<size_t>(n));
        tenant_bytes[k++] = grid.size();
    }
    EXPECT_LT(tenant_bytes[1], tenant_bytes[0] * 12);
}

// Crash lines whose thread names (and so tenants) recur in some files but
// not all, over 1, 5 and 20 files, with few names and with many (400 and
// 4,000): a tenant's crash row names the first threads of the files that
// counted it, each once, in file order, and counts the rest exactly, a name
// that stands in several files once.
TEST(AnalyzeLogRules, CrashNamesSpreadOverFiles) {
    for (size_t pool : {size_t{12}, size_t{400}, size_t{4000}}) {
        for (size_t nfiles : {size_t{1}, size_t{5}, size_t{20}}) {
            SCOPED_TRACE(std::to_string(pool) + " names over " + std::to_string(nfiles) + " files");
            std::mt19937 rng(static_cast<unsigned>(pool * 31 + nfiles));
            std::vector<std::vector<std::string>> names(nfiles);  // each file's names in order
            for (size_t i = 0; i < pool; ++i)
                for (size_t f = 0; f < nfiles; ++f)
                    if (nfiles == 1 || (i * 7 + f) % 3 != 0) names[f].push_back("N" + std::to_string(i));
            LogErrorParser shared;
            std::vector<LogFileResult> files;
            for (auto& list : names) {
                std::shuffle(list.begin(), list.end(), rng);
                std::string text;
                for (const auto& n : list) text += "x CRASH ERROR!!! sig=11, tname=" + n + ", tid=1\n";
                files.push_back(parse_text(text, shared));
            }
            LogSummary s = build_log_summary({{"n", "", files}}, false, std::nullopt);
            const std::string grid = s.tenant_grid();
            ASSERT_EQ(s.tenant_rows, pool);
            for (size_t i = 0; i < pool; i += pool > 50 ? 7 * (pool / 400) : 1) {
                const std::string tenant = "N" + std::to_string(i);
                // What the row must say, from every name of the tenant's files.
                std::vector<std::string> distinct;
                std::set<std::string> seen;
                bool many = false;
                size_t in = 0;
                for (size_t f = 0; f < nfiles; ++f) {
                    if (std::find(names[f].begin(), names[f].end(), tenant) == names[f].end()) continue;
                    ++in;
                    many = many || names[f].size() > 2 * LogErrorParser::MAX_LISTED;
                    for (const auto& n : names[f])
                        if (seen.insert(n).second) distinct.push_back(n);
                }
                std::string want = "crash thread:";
                for (size_t k = 0; k < distinct.size() && k < LogErrorParser::MAX_LISTED; ++k)
                    want += (k ? "," : "") + distinct[k];
                size_t at = grid.find("| " + tenant + " ");
                ASSERT_NE(at, std::string::npos) << tenant;
                std::string line = grid.substr(at, grid.find('\n', at) - at);
                std::string message = line.substr(line.find("| crash thread:") + 2);
                message = message.substr(0, message.find(" |"));
                message.erase(message.find_last_not_of(' ') + 1);  // the cell's padding
                SCOPED_TRACE(tenant + ": " + message);
                ASSERT_EQ(message.rfind(want, 0), 0u) << want;
                std::string rest = message.substr(want.size());
                if (distinct.size() <= LogErrorParser::MAX_LISTED) {
                    EXPECT_EQ(rest, "");
                } else {
                    EXPECT_EQ(rest, " ... and " + std::to_string(distinct.size() - LogErrorParser::MAX_LISTED) + " more")
                        << (many && in > 1 ? "several files with many names" : "");
                }
            }
        }
    }
}

// Distinct trace IDs, as real logs have them: each ID is stored once (the
// tenant records keep none), the result lists ten and counts the rest, the
// details list them all.
TEST(AnalyzeLogRules, DistinctTraceIdsStoredOnceAndListsCut) {
    std::string text;
    const int n = 5000;
    for (int i = 0; i < n; ++i)
        text += "[2024-05-01 10:00:00.000001] WARN  [SQL] (x.cpp:1) [7][T1][Y" + std::to_string(100000 + i) +
                "-0005F2C1-0-0] failed ret=-4012 tenant_id=" + std::to_string(1001 + i % 2) + "\n";
    LogErrorParser parser;
    LogFileResult r = parse_text(text, parser);
    // The IDs, the two tenant keys and the code.
    EXPECT_EQ(parser.pool()->size(), static_cast<size_t>(n) + 3);
    ASSERT_EQ(r.codes.size(), 1u);
    EXPECT_EQ(r.codes.items()[0].second.trace_ids.size(), static_cast<size_t>(n));
    LogSummary s = build_log_summary({{"n", "", {r}}}, true, std::nullopt);
    const std::string ids = s.details[0]["Trace_IDS"];
    EXPECT_EQ(ids.rfind("['100000-0005F2C1-0-0', '100001-0005F2C1-0-0', ", 0), 0u) << ids;
    EXPECT_NE(ids.find("'100009-0005F2C1-0-0', ... and " + std::to_string(n - 10) + " more]"), std::string::npos) << ids;
    EXPECT_LT(ids.size(), 400u);
    std::string details = s.details_text();
    EXPECT_NE(details.find("'104999-0005F2C1-0-0']\n"), std::string::npos);
    EXPECT_EQ(cli_count(details, "-0005F2C1-0-0'"), static_cast<size_t>(n));
}

// Bytes are text: a block of NUL bytes (a crashed process leaves them) and
// bytes that are no UTF-8 neither end the reading nor hide a line's code.
TEST(AnalyzeLogRules, NulBlocksAndInvalidUtf8LeaveNoCodeOut) {
    std::string text;
    int expected = 0;
    for (int block = 0; block < 3; ++block) {
        for (int i = 0; i < 100; ++i, ++expected)
            text += "[2024-05-01 10:00:00.000001] WARN  [SQL] (x.cpp:1) [7][T1][Y" + std::to_string(i) +
                    "-0-0-0] failed ret=-4012 " + (i % 3 == 0 ? "\xff\xfe\xc3" : "") + "tenant_id=1001\n";
        text += std::string(block == 1 ? 65536 : 4096, '\0');  // no line feed: the next line starts after it
        text += "\n";
    }
    // A NUL inside a line before its code.
    text += "[2024-05-01 10:00:00.000001] WARN  [SQL] " + std::string(2, '\0') + " [Y7-0-0-0] ret=-4012\n";
    ++expected;
    LogFileResult r = parse_text(text);
    ASSERT_NE(r.codes.find("-4012"), nullptr);
    EXPECT_EQ(r.codes.find("-4012")->count, expected);
}

// A gzip-compressed log cut short: the whole lines before the break count,
// and the file is named as read in part, saying where it broke.
TEST(AnalyzeLogRules, GzipCutShortIsReadInPart) {
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "[2024-05-01 10:00:00.000001] WARN  [SQL] (x.cpp:1) [7][T1][Y" + std::to_string(i) +
                "-0-0-0] failed ret=-4012 tenant_id=1001\n";
    TempDir dir;
    std::string plain = dir.write("vxserver.log.1", text);
    ASSERT_EQ(std::system(("gzip -c " + plain + " > " + plain + ".gz").c_str()), 0);
    std::string gz = TempDir::read(plain + ".gz");
    std::string path = dir.write("cut.log.gz", gz.substr(0, gz.size() / 2));
    LogFileResult r = LogErrorParser().parse_file(path);
    ASSERT_NE(r.codes.find("-4012"), nullptr);
    long long lines = r.codes.find("-4012")->count;  // every whole line holds the code once
    EXPECT_GT(lines, 0);
    EXPECT_LT(lines, 20000);
    EXPECT_EQ(r.read_in_part.rfind("Read in part: " + path + ": the gzip data ends early after line " +
                                       std::to_string(lines) + " (",
                                   0),
              0u)
        << r.read_in_part;
    // Nothing readable at all: not read.
    EXPECT_THROW(LogErrorParser().parse_file(dir.write("head.log.gz", gz.substr(0, 12))), VXDIAGException);
}

TEST(AnalyzeLogRules, NodeNamesFromPackDirectories) {
    EXPECT_EQ(AnalyzeLogHandler::parse_node_name_from_gather_dir(
                  "vxserver_log_remote_10_0_0_1_20240501100000_20240501103100_a1b2c3"),
              "remote_10_0_0_1");
    EXPECT_EQ(AnalyzeLogHandler::parse_node_name_from_gather_dir(
                  "vxserver_log_local_20240501100000_20240501103100_a1b2c3_pid_1234"),
              "vxserver_log_local_20240501100000_20240501103100_a1b2c3_pid_1234");
}

TEST(AnalyzeSkeleton, CopyNamesAndOfflineChoice) {
    EXPECT_EQ(analyzer::local_copy_name("./log/vxserver.log"), "_log_vxserver.log");
    EXPECT_EQ(analyzer::local_copy_name("a/b_c.log"), "a_b_c.log");
    EXPECT_EQ(analyzer::local_copy_name("/abs/x.log."), "_abs_x.log");
    TempDir dir;
    dir.write("logs/a.log", "1\n");
    dir.write("logs/sub/vxserver.log.1", "2\n");
    dir.write("one.log", "3\n");
    auto files = analyzer::choose_offline_files({dir.file("one.log"), dir.file("missing"), dir.file("logs")});
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], dir.file("one.log"));
    auto only = analyzer::choose_offline_files({dir.file("logs")}, "vxserver.log");
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(analyzer::unique_path(dir.path(), "one.log"), dir.file("one.log.1"));
    EXPECT_EQ(analyzer::unique_path(dir.path(), "two.log"), dir.file("two.log"));
}

// The --grep filter reads a line as the nodes' "LC_ALL=C grep -a" does:
// every byte a character, NUL bytes and bytes that are no UTF-8 included.
TEST(AnalyzeSkeleton, GrepFilterReadsBytesAsText) {
    auto io = IO::fake();
    struct Case {
        std::string pattern;
        std::string line;
        bool match;
    };
    const std::vector<Case> cases = {
        {"ret=-4012", std::string("a\0b ret=-4012", 14), true},     // after a NUL
        {"b$", std::string("a\0b", 3), true},                       // the line goes on after a NUL
        {"ret=-4012", std::string("\0\0\0", 3), false},
        {"x.y", "x\xffy", true},                                    // "." takes one byte
        {"x..y", "x\xc3\xa9y", true},                              // two bytes of one character
        {"tenant_id=1001$", "\xfe\xfe tenant_id=1001", true},
        {"tenant_id=1001$", "tenant_id=1001 \xfe", false},
        {"[[:digit:]]\\{3\\}", std::string("\0" "123", 4), true},
    };
    for (const auto& c : cases) {
        analyzer::GrepFilter f({c.pattern}, io);
        EXPECT_EQ(f.matches(c.line), c.match) << c.pattern;
    }
}

TEST(AnalyzeSkeleton, GrepFilterAppliesEveryBasicPattern) {
    TempDir dir;
    std::string src = dir.write("in.log", "a ret=-1 x\nb ret=-2\n$(id) ret=-3 '\n-e ret=-4\nno newline ret=-5");
    auto io = IO::fake();
    analyzer::GrepFilter f({"ret=-[0-9]", "^[^b]"}, io);
    analyzer::copy_filtered(src, dir.file("out"), f);
    EXPECT_EQ(TempDir::read(dir.file("out")), "a ret=-1 x\n$(id) ret=-3 '\n-e ret=-4\nno newline ret=-5\n");
    analyzer::GrepFilter g({"$(id)", "'"}, io);
    analyzer::copy_filtered(src, dir.file("out2"), g);
    EXPECT_EQ(TempDir::read(dir.file("out2")), "$(id) ret=-3 '\n");
    EXPECT_THROW(analyzer::GrepFilter({"a\\{1"}, io), analyzer::OptionFailure);
}

}  // namespace analyze_log_parser_test
