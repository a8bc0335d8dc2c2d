// display-trace against real trace logs: the current file and rotated ones.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "cli_process.hpp"

namespace cli_display_trace_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using cli_test::count;

namespace {

// Takes the 36 characters after "Trace ID: " (10 characters long), which is the length of a
// hyphenated identifier; an output without that hint gives an empty string.
std::string trace_id_of(const CliRun& r) {
    auto p = r.out.find("Trace ID: ");
    return p == std::string::npos ? "" : r.out.substr(p + 10, 36);
}

// Sets both access and modification time to `t` seconds since the epoch; the result of utime is
// not checked.
void set_mtime(const std::string& path, time_t t) {
    struct utimbuf times{t, t};
    utime(path.c_str(), &times);
}

}  // namespace

// Three refusals differ in status: no argument gives 1 with usage, a plain word gives 0, and a
// well-formed version-4 identifier gives 1 with the message wrapped in the ANSI red and
// default-colour escapes.
TEST(CliDisplayTrace, RefusalsAndStatuses) {
    CliSandbox box;
    CliRun none = box.run({"display-trace"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("Usage: " + std::string(VXDIAG_BINARY) + " display-trace"), std::string::npos);

    CliRun word = box.run({"display-trace", "not-a-uuid"});
    EXPECT_EQ(word.status, 0);
    EXPECT_NE(word.out.find("not-a-uuid is not trace id\n"), std::string::npos) << word.out;

    CliRun v4 = box.run({"display-trace", "40764bc5-075c-44e7-82d5-b0902708da65"});
    EXPECT_EQ(v4.status, 1);
    EXPECT_NE(v4.out.find("\033[31m[ERROR]\033[39m 40764bc5-075c-44e7-82d5-b0902708da65 is not trace id"),
              std::string::npos)
        << v4.out;
    // display-trace opens no trace log and prints no trace hint.
    EXPECT_FALSE(std::filesystem::exists(box.log_dir() + "/vxdiag.log"));
    // The plain-word run is checked for the trace hint, since any other command would print one.
    EXPECT_EQ(word.out.find("Trace ID"), std::string::npos);

    // Its outcome is no result record: in silent mode that is a code-500 document.
    CliRun silent = box.run({"display-trace", "not-a-uuid", "--inner_config", "vxdiag.logger.silent=1"});
    // A silent run must still fail with status 1 and print a parseable JSON document rather than
    // text.
    EXPECT_EQ(silent.status, 1);
    auto doc = nlohmann::ordered_json::parse(silent.out);
    EXPECT_EQ(doc["code"], 500);
    EXPECT_EQ(doc["error_data"],
              "The return value of the command is not VxdiagResult. Maybe the command not support silent. Please "
              "contact Vexora community.");
}

TEST(CliDisplayTrace, FindsTheRunInCurrentAndRotatedFilesOldestFirst) {
    CliSandbox box;
    CliRun run = box.run({"gather", "log", "--config", "vxcluster.servers.nodes[0].ip=127.0.0.1"});
    std::string id = trace_id_of(run);
    ASSERT_EQ(id.size(), 36u) << run.out;
    // In the 8-4-4-4-12 form, index 14 is the first digit of the third group, the version digit.
    EXPECT_EQ(id[14], '1');  // version-1 identifier

    // A different run's line sits between ours and must be filtered out.
    const std::string other = "0b7a2c3e-f79d-11f1-8000-0123456789ab";
    const std::string dir = box.log_dir();
    cli_test::write_file(dir + "/vxdiag.log.2026-11-30",
                         "[2026-11-30 23:59:58.001] [" + id + "] [INFO] oldest line\n"
                         "[2026-11-30 23:59:59.002] [" + other + "] [INFO] someone else\n");
    cli_test::write_file(dir + "/vxdiag.log.2026-12-01",
                         "[2026-12-01 00:00:01.003] [" + id + "] [INFO] middle line mentions [" + id + "] twice\n"
                         "[2026-12-01 00:00:02.004] [" + id + "] [INFO] last line without newline");
    // The mtimes put the 11-30 file 100 seconds before the 12-01 one, the same order as their
    // names.
    set_mtime(dir + "/vxdiag.log.2026-11-30", 1000000000);
    set_mtime(dir + "/vxdiag.log.2026-12-01", 1000000100);
    // Snapshot of the trace log, compared after the search to show it appended nothing.
    std::string before = box.trace_log();

    CliRun shown = box.run({"display-trace", id});
    ASSERT_EQ(shown.status, 0) << shown.out;
    const std::string& out = shown.out;
    size_t oldest = out.find("[2026-11-30 23:59:58.001] [INFO] oldest line\n");
    // Every "[id] " goes, also one inside the message.
    size_t middle = out.find("[2026-12-01 00:00:01.003] [INFO] middle line mentions twice\n");
    // The final line had no newline on disk, yet it is printed with one.
    size_t last = out.find("[2026-12-01 00:00:02.004] [INFO] last line without newline\n");
    // This line comes from the current log, written by the gather run itself.
    size_t current = out.find("] [INFO] vxdiag version: 5.0.0\n");
    ASSERT_NE(oldest, std::string::npos) << out;
    ASSERT_NE(middle, std::string::npos) << out;
    ASSERT_NE(last, std::string::npos) << out;
    ASSERT_NE(current, std::string::npos) << out;
    EXPECT_LT(oldest, middle);
    // Rotated lines come first, oldest file first, and the current file comes last.
    EXPECT_LT(last, current);
    EXPECT_EQ(out.find("someone else"), std::string::npos);
    EXPECT_EQ(count(out, "[" + id + "] "), 0u);
    // The search itself writes nothing to the trace log.
    EXPECT_EQ(box.trace_log(), before);

    // Upper-case and braced forms name the same run.
    std::string upper = id;
    // Upper-casing only affects the hex letters, so the braced form still names the same run.
    for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    CliRun braced = box.run({"display-trace", "{" + upper + "}"});
    EXPECT_EQ(braced.status, 0);
    EXPECT_NE(braced.out.find("oldest line"), std::string::npos);
}

}  // namespace cli_display_trace_test
