// `analyze memory --files` with the built binary: the pages of the control
// host, the option errors and the file limit; the analysed files stay.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/cli_result.hpp"
#include "cli_process.hpp"
#include "memory_dump_gen.hpp"

namespace analyze_memory_cli_test {

using cli_test::CliSandbox;
namespace fs = std::filesystem;

namespace {

// Builds the command line as "analyze memory", then the caller's options, then two option/value
// pairs. The first pair points node 0 at the local address. The second pair, placed last, turns
// the logger's silent setting on, so dropping the final two elements removes exactly that setting
// and nothing else.
std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"analyze", "memory"};
    a.insert(a.end(), extra.begin(), extra.end());
    for (const char* x : {"--config", "vxcluster.servers.nodes[0].ip=127.0.0.1", "--inner_config",
                          "vxdiag.logger.silent=true"})
        a.push_back(x);
    return a;
}

// Concatenates count generated band-B dumps, in the newer layout with block counts, for tenants
// 1001 and 1002 at 1 GiB and 2 GiB hold. The sample times start at 10:00:00 and step by ten
// seconds.
std::string dumps(int count) {
    std::vector<vxtest::DumpTenant> tenants = {{"1001", 1073741824, {"DEFAULT_CTX_ID"}, {"SqlExec"}},
                                               {"1002", 2147483648, {"DEFAULT_CTX_ID"}, {"SqlExec"}}};
    std::string out;
    for (int i = 0; i < count; ++i) {
        char t[32];
        // The minute is i/6 and the second is (i%6)*10, so i=7 gives 10:01:10 and i=12 gives
        // 10:02:00. Times stay distinct and rising for i below 60.
        std::snprintf(t, sizeof t, "2024-05-01 10:%02d:%02d", i / 6, (i % 6) * 10);
        out += vxtest::memory_dump('B', t, tenants, true, true);
    }
    return out;
}

}  // namespace

// Seventeen dumps are spread over three files, and only the vxserver.log* names should be
// analysed. The run is in silent mode, and the test checks the summary, the generated pages, the
// summary file and that the input logs are left in place.
TEST(AnalyzeMemoryCli, OfflinePagesAndTheFilesStay) {
    CliSandbox box;
    fs::path logs = fs::path(box.work) / "logs";
    fs::create_directories(logs);
    cli_test::write_file((logs / "vxserver.log").string(), dumps(13));
    cli_test::write_file((logs / "vxserver.log.1").string(), dumps(2));
    cli_test::write_file((logs / "other.log").string(), dumps(2));  // not a vxserver.log* name
    auto r = box.run(args({"--files", logs.string(), "--version", "4.2.5.3", "--store_dir", "out"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // silent_result turns stdout into the result document, whose "code" and "data"/"result"
    // entries the assertions read.
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    std::string result = doc["data"]["result"];
    EXPECT_NE(result.find("Analyze Vx Log Summary:"), std::string::npos);
    EXPECT_NE(result.find("| 127.0.0.1 | Completed"), std::string::npos) << result;
    fs::path out = fs::path(box.work) / "out";
    fs::path pack;
    // The store directory should hold a single pack directory; the loop keeps whichever entry it
    // meets last.
    for (auto& e : fs::directory_iterator(out)) pack = e.path();
    EXPECT_TRUE(fs::exists(pack / "local/index.html"));
    EXPECT_TRUE(fs::exists(pack / "local/tenant-1002_hold_memory.html"));
    EXPECT_TRUE(fs::exists(pack / "local/TOP15_tenant_hold_memory.html"));
    // The summary file in the pack must equal the result string byte for byte.
    EXPECT_EQ(cli_test::read_file((pack / "result_summary.txt").string()), result);
    // The copies are gone, the originals stay.
    EXPECT_FALSE(fs::exists(pack / "local" / ("_" + logs.relative_path().string())));
    EXPECT_TRUE(fs::exists(logs / "vxserver.log"));
    EXPECT_TRUE(fs::exists(logs / "vxserver.log.1"));
    // The 1001 page is read for its time labels: tick_positions(13) is {0, 12}, so the first and
    // the 13th sample times both appear.
    std::string page = cli_test::read_file((pack / "local/tenant-1001_hold_memory.html").string());
    EXPECT_NE(page.find("10:00:00"), std::string::npos);
    EXPECT_NE(page.find("10:02:00"), std::string::npos);  // the 13th label is a tick
}

// A rotated log stored gzip-compressed gives the pages a plain one gives; a
// compressed copy cut short is named in the node's row, never passed over.
TEST(AnalyzeMemoryCli, CompressedLogsReadOrNamed) {
    CliSandbox box;
    fs::path logs = fs::path(box.work) / "logs";
    fs::create_directories(logs);
    cli_test::write_file((logs / "vxserver.log.20240501100000").string(), dumps(13));
    // gzip without -c replaces the file with its .gz form, so the directory then holds only the
    // compressed log. A nonzero exit status stops the test.
    ASSERT_EQ(std::system(("gzip " + (logs / "vxserver.log.20240501100000").string()).c_str()), 0);
    auto r = box.run(args({"--files", logs.string(), "--version", "4.2.5.3", "--store_dir", "gz"}));
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    // The node row must say Completed when the only input is a whole compressed file.
    EXPECT_NE(doc["data"]["result"].get<std::string>().find("| 127.0.0.1 | Completed"), std::string::npos) << doc.dump();
    fs::path pack;
    for (auto& e : fs::directory_iterator(fs::path(box.work) / "gz")) pack = e.path();
    std::string page = cli_test::read_file((pack / "local/tenant-1002_hold_memory.html").string());
    // 10:02:00 is the 13th dump, the last one in the compressed file, so the whole file was read.
    EXPECT_NE(page.find("10:02:00"), std::string::npos);
    // The compressed input is still present after the run.
    EXPECT_TRUE(fs::exists(logs / "vxserver.log.20240501100000.gz"));

    // Rewrites the .gz file keeping the first nine tenths of its bytes; for example, 1000 bytes
    // become 900.
    std::string gz = cli_test::read_file((logs / "vxserver.log.20240501100000.gz").string());
    // Repeated dumps compress to little past the first: only the tail is cut, so whole dumps remain.
    cli_test::write_file((logs / "vxserver.log.20240501100000.gz").string(), gz.substr(0, gz.size() * 9 / 10));
    // The plain log holds only the 10:00:00 and 10:00:10 dumps, so any later sample on the pages
    // must come from the truncated compressed file.
    cli_test::write_file((logs / "vxserver.log").string(), dumps(2));
    r = box.run(args({"--files", logs.string(), "--version", "4.2.5.3", "--store_dir", "cut"}));
    doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    std::string result = doc["data"]["result"];
    // The dumps before the break are drawn; the file is named as read in part.
    EXPECT_NE(result.find("| 127.0.0.1 | Error:Read in part: " + (logs / "vxserver.log.20240501100000.gz").string() +
                          ": the gzip data ends early after line "),
              std::string::npos)
        << result;
    // Even with an error in the node row, the result still refers to a pack directory.
    EXPECT_NE(result.find("./vxdiag_analyze_pack_"), std::string::npos) << "the pages of the files";
    // pack is cleared so that a missing pack in the new store directory cannot leave the earlier
    // path in place.
    pack.clear();
    for (auto& e : fs::directory_iterator(fs::path(box.work) / "cut")) pack = e.path();
    page = cli_test::read_file((pack / "local/tenant-1002_hold_memory.html").string());
    // 10:00:20 is the third dump (i=2), and only the truncated file holds it.
    EXPECT_NE(page.find("10:00:20"), std::string::npos) << "a dump of the part read";
}

// Three refusals are checked. The first is --files without --version, in silent and plain mode.
// The second is a band-D version against band-B dumps. The third is one file more than the limit.
TEST(AnalyzeMemoryCli, OptionErrorsWrongVersionAndFileLimit) {
    CliSandbox box;
    fs::path logs = fs::path(box.work) / "logs";
    fs::create_directories(logs);
    cli_test::write_file((logs / "vxserver.log").string(), dumps(1));
    auto r = box.run(args({"--files", logs.string()}));
    auto doc = vxtest::silent_result(r.out);
    EXPECT_EQ(doc["code"], 500);
    EXPECT_EQ(doc["error_data"],
              "init option failed: the option --files requires the --version option to be specified");
    // This run leaves out the silent setting, so there is no result document and the message is
    // searched in stdout and stderr together.
    r = box.run({"analyze", "memory", "--files", logs.string(), "--config", "vxcluster.servers.nodes[0].ip=127.0.0.1"});
    EXPECT_NE((r.out + r.err).find("the option --files requires the --version option to be specified"),
              std::string::npos);

    // A version whose band's marker the file does not hold.
    r = box.run({"analyze", "memory", "--files", logs.string(), "--version", "3.2.4", "--config",
                 "vxcluster.servers.nodes[0].ip=127.0.0.1"});
    // Version 3.2.4 maps to band D, whose marker the generated band-B dump does not contain.
    EXPECT_NE((r.out + r.err).find("failed to get memory information. Please confirm that the file:"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Error:failed to analyze memory data from the log"), std::string::npos) << r.out;

    // With vxserver.log.1 to .20 beside vxserver.log, 21 names match, one past the limit of 20
    // that the message names. The "x" content is only filler.
    for (int i = 1; i <= 20; ++i) cli_test::write_file((logs / ("vxserver.log." + std::to_string(i))).string(), "x\n");
    r = box.run(args({"--files", logs.string(), "--version", "4.2.5.3"}));
    doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 500) << r.out;
    EXPECT_NE(doc["data"]["result"].get<std::string>().find(
                  "Error:Too many files 21 > 20, Please adjust the number of incoming files"),
              std::string::npos)
        << doc.dump();
}

// Up to 19 tenants a node's pages are drawn; past that no chart is drawn,
// and the console, the node's row and the result document say so and why:
// never an empty directory beside "Completed".
TEST(AnalyzeMemoryCli, TenantCountsDrawnOrSaidPlainly) {
    // One row per tenant count, with the code the silent result must carry and the number of .html
    // files expected in the pack's local directory.
    struct Row {
        int tenants;
        int code;
        size_t pages;
    };
    // A drawn node gives one page per tenant plus the index and the TOP15 page: 2 tenants give 4
    // pages and 19 give 21. At 20 and 200 tenants nothing is drawn.
    for (const Row& row : {Row{2, 200, 4}, Row{19, 200, 21}, Row{20, 500, 0}, Row{200, 500, 0}}) {
        SCOPED_TRACE(row.tenants);
        CliSandbox box;
        fs::path logs = fs::path(box.work) / "logs";
        fs::create_directories(logs);
        std::vector<vxtest::DumpTenant> tenants;
        for (int i = 0; i < row.tenants; ++i)
            tenants.push_back({std::to_string(1001 + i), 1073741824LL + i * 1048576LL, {"DEFAULT_CTX_ID"}, {"SqlExec"}});
        std::string text;
        for (const char* t : {"2024-05-01 10:00:00", "2024-05-01 10:00:10"})
            text += vxtest::memory_dump('B', t, tenants, true, true);
        cli_test::write_file((logs / "vxserver.log").string(), text);
        // Each sandbox is run twice, silent first and then plain, into separate store directories,
        // so each run's pack is found on its own.
        for (bool silent : {true, false}) {
            std::vector<std::string> a = args({"--files", logs.string(), "--version", "4.2.5.3", "--store_dir",
                                               silent ? "silent" : "console"});
            if (!silent) a.resize(a.size() - 2);  // without the silent setting
            auto r = box.run(a);
            fs::path pack;
            for (auto& e : fs::directory_iterator(fs::path(box.work) / (silent ? "silent" : "console"))) pack = e.path();
            size_t pages = 0;
            // The bool from the extension test adds 0 or 1, which counts only the .html files.
            for (auto& e : fs::directory_iterator(pack / "local")) pages += e.path().extension() == ".html";
            EXPECT_EQ(pages, row.pages);
            std::string summary = cli_test::read_file((pack / "result_summary.txt").string());
            // The exact refusal text expected in the summary row, the error_data entry and the
            // console line.
            const std::string why = "no chart was drawn: the memory dumps list " + std::to_string(row.tenants) +
                                    " tenants, more than the 19 that the charts of a node can show";
            if (row.code == 200) {
                EXPECT_NE(summary.find("| 127.0.0.1 | Completed"), std::string::npos) << summary;
            } else {
                EXPECT_NE(summary.find("| 127.0.0.1 | Error:" + why), std::string::npos) << summary;
                // On refusal the word Completed must not appear anywhere in the summary.
                EXPECT_EQ(summary.find("Completed"), std::string::npos) << summary;
            }
            if (silent) {
                auto doc = vxtest::silent_result(r.out);
                ASSERT_EQ(doc["code"], row.code) << r.out;
                // In silent mode the exit status follows the code: 0 for 200, otherwise 1.
                EXPECT_EQ(r.status, row.code == 200 ? 0 : 1);
                EXPECT_EQ(doc["data"]["result"], summary);
                if (row.code != 200) {
                    EXPECT_EQ(doc["error_data"], why);
                }
            } else {
                // Without the silent setting the exit status is 0 for every result, as for other failures.
                EXPECT_EQ(r.status, 0) << r.out;
                if (row.code != 200) {
                    // On the console the refusal is prefixed with the node address and a colon.
                    EXPECT_NE((r.out + r.err).find("127.0.0.1: " + why), std::string::npos) << r.out;
                }
            }
        }
    }
}

}  // namespace analyze_memory_cli_test
