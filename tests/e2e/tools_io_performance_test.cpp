// `tool io_performance` against a node reached over SSH (an sshd of the
// test's own on 127.0.0.2 whose sessions find the test's stub `tsar`, and
// for one case a failing `which`, first on PATH): sampling commands, the
// device lookup for "clog" and "data", node failures, input errors, and
// the command line end to end.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "../support/cli_result.hpp"
#include "../support/test_db.hpp"
#include "../unit/captured_io.hpp"
#include "../unit/cli_process.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/tools/io_performance_handler.hpp"
#include "private_sshd.hpp"

namespace tools_io_performance_test {

using namespace vxdiag;
using namespace vxdiag::testing_util;
namespace fs = std::filesystem;

// Builds a reply in the column layout the stub tsar prints: two header lines for device sdb, then
// one sample row per entry, with the await value in the fifth numeric column at two decimals, so
// 1.0 appears as "1.00".
std::string samples_reply(const std::vector<double>& awaits) {
    std::string s = "Time           ----------------------sdb----------------------\n"
                    "Time           rrqms   wrqms      rs      ws   await   util\n";
    for (size_t i = 0; i < awaits.size(); ++i)
        s += fmt::format("08/08/25-10:{:02}   0.00    1.00    2.00    3.00  {:.2f}   1.00\n", i % 60, awaits[i]);
    return s;
}

// A node reached over SSH on 127.0.0.2. Its sessions run with the stubs directory first on PATH,
// so a `tsar` call runs the stub, which appends its arguments to tsar.args and prints tsar.reply.
// Each test sets the reply, clears the recorded arguments, runs the handler, and then reads what
// tsar was asked for.
class Node {
public:
    // The PATH option puts stubs/ before /usr/bin and /bin. This lets the stub `tsar`, and `which`
    // when it is written, shadow any installed program.
    Node() : sshd_(dir_, PrivateSshdOptions{{"127.0.0.2"}, dir_.file("stubs") + ":/usr/bin:/bin", ""}) {
        fs::create_directories(dir_.file("stubs"));
        // "$*" joins all arguments with single spaces, one line per call, so a single live run
        // records exactly "--io -I sdb -i 1\n".
        std::string stub = dir_.write("stubs/tsar", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir_.file("tsar.args") +
                                                        "'\ncat '" + dir_.file("tsar.reply") + "'\n");
        // Execute bits are added for everyone, because the SSH session must be able to run the
        // stub.
        fs::permissions(stub, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
        // Writes an empty reply, so tsar.reply exists from the start and the stub's `cat` prints
        // nothing until a test sets a reply.
        reply("");
    }
    bool up() const { return sshd_.up(); }
    const TempDir& dir() const { return dir_; }
    // Overwrites the reply, so only the last text set before a run is seen by that run.
    void reply(const std::string& text) const { dir_.write("tsar.reply", text); }
    std::string args() const { return TempDir::read(dir_.file("tsar.args")); }
    // Removing the file lets args() after the next run show only that run's calls. An empty result
    // means tsar was never invoked.
    void clear_args() const { fs::remove(dir_.file("tsar.args")); }
    // `which` that finds nothing and says so on the error stream.
    void which_fails(bool on) const {
        // With `on` false the stub is removed, so the next case falls back to the system `which`
        // on /usr/bin or /bin.
        std::string p = dir_.file("stubs/which");
        if (!on) {
            fs::remove(p);
            return;
        }
        dir_.write("stubs/which", "#!/bin/sh\necho \"which: no $1 in ($PATH)\" >&2\nexit 1\n");
        fs::permissions(p, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::add);
    }
    // Both directories default to "/nonexistent". Passing "" as redo_dir is how a test makes a
    // node report redo_dir as not configured.
    Value record(const std::string& redo_dir = "/nonexistent", const std::string& data_dir = "/nonexistent") const {
        return Value{{"ip", "127.0.0.2"},         {"ssh_port", sshd_.port()}, {"ssh_username", "root"},
                     {"ssh_key_file", PrivateSshd::client_key()}, {"redo_dir", redo_dir}, {"data_dir", data_dir}};
    }
    int port() const { return sshd_.port(); }

private:
    // Declared before sshd_ so it is constructed first. The sshd_ initializer already uses dir_
    // for the stubs path.
    TempDir dir_;
    PrivateSshd sshd_;
};

struct HandlerRun {
    // Starts at 200 only as a default; run_handler always overwrites it with the handler's result.
    VxdiagResult result{200};
    std::string console;
};

// Runs one IoPerformanceHandler over a context whose stdio is captured. The cluster config holds
// only {"servers": servers}, and `options` stands for the command-line flags. It returns the
// result together with everything printed to the console.
HandlerRun run_handler(const Value& servers, const Value& options) {
    CapturedIO cap;
    auto ctx = std::make_shared<HandlerContext>("tool_io_performance", "tool_io_performance");
    ctx->stdio = cap.io;
    ctx->cluster_config = Value{{"servers", servers}};
    ctx->options = options;
    IoPerformanceHandler h(ctx);
    HandlerRun r;
    r.result = h.handle();
    r.console = cap.text();
    return r;
}

// The whole-disk device under `dir`, found here the way an operator would.
std::string expected_device(const std::string& dir) {
    // Row 2, column 1 of `df -P` is the source device of the filesystem holding `dir`, for example
    // /dev/sda2.
    auto df = vxtest::run_shell("df -P " + shell_quote(dir) + " | awk 'NR==2 {print $1}'");
    std::string dev(StringUtils::trim(df.output));
    // Climbs parent devices with lsblk until none is left, at most 16 steps. For example,
    // /dev/sda2 has parent sda, which becomes /dev/sda; sda has no parent, so the loop stops.
    for (int i = 0; i < 16; ++i) {
        auto p = vxtest::run_shell("lsblk -no PKNAME " + shell_quote(dev) + " 2>/dev/null | head -n 1");
        std::string parent(StringUtils::trim(p.output));
        if (p.status != 0 || parent.empty()) break;
        // PKNAME may be a bare name, so "/dev/" is added unless it is already a path.
        dev = parent[0] == '/' ? parent : "/dev/" + parent;
    }
    // rfind at position 0 is a prefix test: "/dev/sda" yields "sda", and a device not under /dev
    // is returned unchanged.
    return dev.rfind("/dev/", 0) == 0 ? dev.substr(5) : dev;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Without a running private sshd the node is unreachable, so the test is skipped rather than
// failed.
#define NEED_NODE(n) \
    if (!(n).up()) GTEST_SKIP() << "needs root and /usr/sbin/sshd for a private sshd"

TEST(ToolIoPerformanceE2E, SamplesOfANamedDeviceLiveAndForADay) {
    Node node;
    NEED_NODE(node);
    // 16 of 30 samples above 10 ms is 53.3 percent, more than half, so the node is expected to be
    // reported as an issue.
    std::vector<double> awaits(30, 2.5);
    for (int i = 0; i < 16; ++i) awaits[i] = 12.345;
    node.reply(samples_reply(awaits));
    HandlerRun r = run_handler(Value::array({node.record()}), Value{{"disk", "sdb"}});
    ASSERT_EQ(r.result.code, 200) << r.console;
    EXPECT_EQ(node.args(), "--io -I sdb -i 1\n");
    const Value& res = r.result.data["results"][0];
    // total_samples is 30, but await_values is expected to hold only ten values, and 12.345 is
    // stored rounded to two decimals.
    EXPECT_EQ(json_dumps(res),
              "{\"node\": \"127.0.0.2\", \"disk_device\": \"sdb\", \"status\": \"issue\", \"total_samples\": 30, "
              "\"high_await_count\": 16, \"max_await_ms\": 12.35, \"await_values\": [12.35, 12.35, 12.35, 12.35, "
              "12.35, 12.35, 12.35, 12.35, 12.35, 12.35]}");
    for (const char* line :
         {"Starting IO performance inspection...\nDisk: sdb, Date: real-time\n", "\nChecking node: 127.0.0.2\n",
          "Collecting IO performance data for 25 seconds...\n", "Results for node 127.0.0.2:\n  Disk device: sdb\n"
          "  Total samples: 30\n  Samples with await > 10ms: 16 (53.3%)\n  Max await: 12.35 ms\n"
          "  Status: CRITICAL - Disk IO performance issue detected (await frequently > 10ms)\n",
          "\n============================================================\nSummary:\n"
          "  CRITICAL: 1 node(s) have disk IO performance issues\n    - 127.0.0.2 (disk: sdb, max await: 12.35ms)\n"})
        EXPECT_TRUE(has(r.console, line)) << line << "\n---\n" << r.console;

    // A past day: exactly half the samples high is normal.
    awaits.assign(30, 1.0);
    // 15 of 30 is exactly 50.0 percent. The test expects that to count as normal, so the issue
    // threshold is strictly more than half.
    for (int i = 0; i < 15; ++i) awaits[i] = 10.5;
    node.reply(samples_reply(awaits));
    node.clear_args();
    r = run_handler(Value::array({node.record()}), Value{{"disk", "sdb"}, {"date", "20250808"}});
    ASSERT_EQ(r.result.code, 200) << r.console;
    // A given day adds "-d 20250808" before the device in place of live sampling.
    EXPECT_EQ(node.args(), "--io -d 20250808 -I sdb -i 1\n");
    EXPECT_EQ(r.result.data["results"][0]["status"], "normal");
    EXPECT_TRUE(has(r.console, "Disk: sdb, Date: 20250808\n"));
    EXPECT_TRUE(has(r.console, "  Samples with await > 10ms: 15 (50.0%)\n  Max await: 10.5 ms\n"
                               "  Status: NORMAL - Disk IO performance is acceptable\n"));
    EXPECT_TRUE(has(r.console, "Summary:\n  All nodes have normal disk IO performance\n"));
}

TEST(ToolIoPerformanceE2E, FindsTheDiskOfTheCommitLogAndDataDirectories) {
    Node node;
    NEED_NODE(node);
    node.reply(samples_reply({1.0, 2.0}));
    const TempDir& d = node.dir();
    // Directory names are data: a blank and a command substitution stay literal.
    std::string redo = d.file("re do$(touch " + d.file("pwned") + ")");
    fs::create_directories(redo + "/deep/clog");
    std::string data = d.file("data");
    fs::create_directories(data + "/sstable");
    // The node runs on this same host, so the device found locally with df and lsblk is the one
    // the handler should report.
    std::string device = expected_device(redo + "/deep/clog");
    ASSERT_FALSE(device.empty());

    // The first record has an empty redo_dir and must fail on its own, while the second is still
    // measured and keeps the overall code at 200.
    Value servers = Value::array({node.record("", data), node.record(redo, data)});
    HandlerRun clog = run_handler(servers, Value{{"disk", "clog"}});
    ASSERT_EQ(clog.result.code, 200) << clog.console;
    const Value& results = clog.result.data["results"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(json_dumps(results[0]),
              "{\"node\": \"127.0.0.2\", \"status\": \"failed\", \"error\": \"Failed to get disk device\"}");
    EXPECT_TRUE(has(clog.console, "redo_dir is not configured for node 127.0.0.2\n"));
    EXPECT_TRUE(has(clog.console, "Failed to get disk device for clog on node 127.0.0.2\n"));
    EXPECT_EQ(results[1]["disk_device"], device);
    EXPECT_EQ(results[1]["status"], "normal");
    // One node measured: the result stands, and the summary names the other.
    EXPECT_TRUE(has(clog.console, "  All measured nodes have normal disk IO performance\n  Not measured: 1 node(s): "
                                  "127.0.0.2\n"))
        << clog.console;
    // If the command substitution in the name had run, this file would exist.
    EXPECT_FALSE(fs::exists(d.file("pwned")));
    EXPECT_EQ(node.args(), "--io -I " + shell_quote(device) + " -i 1\n");

    node.clear_args();
    HandlerRun dat = run_handler(Value::array({node.record(redo, data)}), Value{{"disk", "data"}});
    ASSERT_EQ(dat.result.code, 200) << dat.console;
    EXPECT_EQ(dat.result.data["results"][0]["disk_device"], expected_device(data + "/sstable"));

    // A data directory without sstable below it.
    HandlerRun none = run_handler(Value::array({node.record(redo, redo)}), Value{{"disk", "data"}});
    ASSERT_EQ(none.result.code, 500);
    EXPECT_EQ(none.result.data["results"][0]["error"], "Failed to get disk device");
    EXPECT_TRUE(has(none.console, "Cannot find sstable directory in " + redo + "\n")) << none.console;
}

TEST(ToolIoPerformanceE2E, NodeFailuresStayInTheirResults) {
    Node node;
    NEED_NODE(node);
    struct Case {
        const char* what;
        std::string reply;
        bool which_fails;
        const char* result;
        const char* message;
    };
    const Case cases[] = {
        {"empty reply", "", false,
         "{\"node\": \"127.0.0.2\", \"status\": \"failed\", \"error\": \"Failed to collect tsar data\"}",
         "Failed to collect tsar data on node 127.0.0.2\n"},
        {"no sample", "Time dev await\n# nothing sampled\nMAX x 1\n", false,
         "{\"node\": \"127.0.0.2\", \"status\": \"warning\", \"error\": \"No await values found\"}",
         "No await values found in tsar output on node 127.0.0.2\n"},
        {"which fails on the error stream", samples_reply({1.0}), true,
         "{\"node\": \"127.0.0.2\", \"status\": \"failed\", \"error\": \"tsar not installed\"}",
         "tsar is not installed on node 127.0.0.2. Please install tsar first.\n"},
    };
    for (const auto& c : cases) {
        node.reply(c.reply);
        // Set on every iteration, so a `which` stub from one case never leaks into the next.
        node.which_fails(c.which_fails);
        node.clear_args();
        // The only node not measured: nothing is known of any disk.
        HandlerRun r = run_handler(Value::array({node.record()}), Value{{"disk", "sdb"}});
        ASSERT_EQ(r.result.code, 500) << c.what;
        EXPECT_EQ(r.result.error_data, "IO performance inspection failed: no node could be measured") << c.what;
        EXPECT_EQ(json_dumps(r.result.data["results"][0]), c.result) << c.what;
        EXPECT_TRUE(has(r.console, c.message)) << c.what << "\n" << r.console;
        EXPECT_TRUE(has(r.console, "Summary:\n  No node could be measured\n")) << c.what << "\n" << r.console;
        EXPECT_FALSE(has(r.console, "All nodes have normal")) << c.what;
        // tsar is expected to be called exactly when `which` finds it. When the stub `which`
        // fails, no arguments are recorded.
        EXPECT_EQ(node.args().empty(), c.which_fails) << c.what;
    }
}

TEST(ToolIoPerformanceE2E, InputErrorsEndBeforeAnyNode) {
    Node node;
    NEED_NODE(node);
    Value unreachable = Value{{"ip", "127.0.0.9"}, {"ssh_port", 1}, {"ssh_username", "root"}};
    struct Case {
        const char* what;
        Value servers;
        Value options;
        const char* error_data;
        const char* message;
    };
    const Case cases[] = {
        {"no --disk", Value::array({node.record()}), Value::object(), "--disk parameter is required",
         "--disk parameter is required. Use 'clog', 'data', or device name (e.g., sda)"},
        {"blank --disk", Value::array({node.record()}), Value{{"disk", "  "}}, "--disk parameter is required", ""},
        {"a date with dashes", Value::array({node.record()}), Value{{"disk", "sdb"}, {"date", "2025-08-08"}},
         "--date must be a day as YYYYMMDD (eight digits, e.g. 20250808), got '2025-08-08'", ""},
        {"no node", Value::array(), Value{{"disk", "sdb"}}, "No vxserver nodes available",
         "No vxserver nodes available. Please check your cluster configuration."},
        {"only an unreachable node", Value::array({unreachable}), Value{{"disk", "sdb"}},
         "No vxserver nodes available", "Failed to create SSH client for node 127.0.0.9: "},
    };
    // Every case must end with code 400 before any node is checked and without tsar being called.
    // An empty expected message matches any console text, so for those cases only error_data is
    // checked.
    for (const auto& c : cases) {
        node.clear_args();
        HandlerRun r = run_handler(c.servers, c.options);
        EXPECT_EQ(r.result.code, 400) << c.what;
        EXPECT_EQ(r.result.error_data, c.error_data) << c.what;
        EXPECT_TRUE(has(r.console, c.message)) << c.what << "\n" << r.console;
        EXPECT_FALSE(has(r.console, "Checking node")) << c.what;
        EXPECT_TRUE(node.args().empty()) << c.what;
    }

    // An unreachable node beside a good one is left out with the warning.
    node.reply(samples_reply({1.0}));
    // The unreachable node comes first, so the test shows it is dropped rather than ending the
    // run, leaving one result.
    HandlerRun r = run_handler(Value::array({unreachable, node.record()}), Value{{"disk", "sdb"}});
    ASSERT_EQ(r.result.code, 200);
    ASSERT_EQ(r.result.data["results"].size(), 1u);
    EXPECT_EQ(r.result.data["results"][0]["node"], "127.0.0.2");
}

TEST(ToolIoPerformanceE2E, SilentRunOfTheCommand) {
    Node node;
    NEED_NODE(node);
    node.reply(samples_reply({3.0, 4.0}));
    cli_test::CliSandbox box;
    std::string config = box.home + "/config.yml";
    // A minimal cluster file that lists only the private node. The port comes from the running
    // sshd.
    cli_test::write_file(config, "vxcluster:\n  servers:\n    nodes:\n      - ip: 127.0.0.2\n        ssh_port: " +
                                     std::to_string(node.port()) + "\n        ssh_username: root\n        ssh_key_file: " +
                                     PrivateSshd::client_key() + "\n");
    // Runs the built binary in silent mode. stdout is then parsed as the single result record, not
    // as console text.
    auto run = box.run({"tool", "io_performance", "--disk", "sdb", "-c", config, "--inner_config",
                        "vxdiag.logger.silent=true"});
    auto doc = vxtest::silent_result(run.out);
    ASSERT_TRUE(doc.is_object()) << run.out << run.err;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(doc["code"], 200);
    EXPECT_EQ(doc["data"]["results"][0]["await_values"], nlohmann::json::parse("[3.0, 4.0]"));
    // The serialized text is expected to be "4.0", so integer-valued awaits still come out in JSON
    // as floating-point numbers.
    EXPECT_EQ(doc["data"]["results"][0]["max_await_ms"].dump(), "4.0");
}

}  // namespace tools_io_performance_test
