// Analyses that read no input fail, naming what was missing, with the exit
// status of a failed silent run; a result that cannot be written is an error
// on every entry. The built binary, no services.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "../support/cli_result.hpp"
#include "cli_process.hpp"

namespace no_input_cli_test {

using cli_test::CliSandbox;
using Value = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string TRACE_ID = "0005d1a2-3b4c-5d6e-7f80-91a2b3c4d5e6";

struct Analysis {
    std::string name;
    std::vector<std::string> words;  // the command and its own required options
};

const std::vector<Analysis> ANALYSES = {
    {"log", {"analyze", "log"}},
    {"flt_trace", {"analyze", "flt_trace", "--flt_trace_id", TRACE_ID}},
    {"memory", {"analyze", "memory", "--version", "4.2.5.3"}},
};

std::vector<std::string> with(const Analysis& a, std::vector<std::string> extra, bool silent = true) {
    std::vector<std::string> out = a.words;
    out.insert(out.end(), extra.begin(), extra.end());
    for (const char* x : {"--config", "vxcluster.servers.nodes[0].ip=127.0.0.1"}) out.push_back(x);
    if (silent)
        for (const char* x : {"--inner_config", "vxdiag.logger.silent=true"}) out.push_back(x);
    return out;
}

// Runs the binary with its standard output on /dev/full.
cli_test::CliRun run_to_full_device(CliSandbox& box, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-c", "exec \"$0\" \"$@\" > /dev/full", VXDIAG_BINARY};
    a.insert(a.end(), args.begin(), args.end());
    box.program = "/bin/sh";
    auto r = box.run(a);
    box.program = VXDIAG_BINARY;
    return r;
}

}  // namespace

// Every analysis x every way of naming nothing readable: code 500 whose text
// names the path and what is wrong with it, exit status 1, and never the
// empty success of old.
TEST(NoInputCli, AnalysesThatReadNothingFailNamingWhatWasMissing) {
    CliSandbox box;
    fs::path empty = fs::path(box.work) / "empty_dir";
    fs::create_directories(empty);
    fs::path wrong = fs::path(box.work) / "other_dir";
    fs::create_directories(wrong);
    cli_test::write_file((wrong / "app.log").string(), "a line\n");
    struct Case {
        std::string label;
        std::string path;
        std::string why;  // in error_data after the quoted path
        bool memory_only = false;
    };
    const std::vector<Case> cases = {
        {"missing path", (fs::path(box.work) / "no_such.log").string(), "does not exist"},
        {"empty directory", empty.string(), "holds no"},
        {"wrong file name", (wrong / "app.log").string(), "is not named vxserver.log*", true},
        {"directory without a matching name", wrong.string(), "holds no vxserver.log* file", true},
    };
    for (const auto& a : ANALYSES)
        for (const auto& c : cases) {
            if (c.memory_only && a.name != "memory") continue;
            SCOPED_TRACE(a.name + " / " + c.label);
            auto r = box.run(with(a, {"--files", c.path, "--store_dir", "out"}));
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            auto doc = vxtest::silent_result(r.out);
            ASSERT_EQ(doc["code"], 500) << r.out;
            std::string why = doc["error_data"];
            EXPECT_NE(why.find("No files found in --files: '" + c.path + "' " + c.why), std::string::npos) << why;
            // Outside silent mode the same text is an error line.
            auto shown = box.run(with(a, {"--files", c.path, "--store_dir", "out"}, false));
            EXPECT_NE((shown.out + shown.err).find("'" + c.path + "' " + c.why), std::string::npos) << shown.out;
        }

    // A file the analysis does read is no failure, even when it finds nothing.
    cli_test::write_file((wrong / "vxserver.log").string(), "nothing of interest\n");
    for (const auto& a : ANALYSES) {
        if (a.name == "memory") continue;  // a log without dumps is the memory analysis' own error
        SCOPED_TRACE(a.name);
        auto r = box.run(with(a, {"--files", (wrong / "vxserver.log").string(), "--store_dir", "out"}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(vxtest::silent_result(r.out)["code"], 200) << r.out;
    }
}

// Online, no node gave a log: the run fails naming the nodes. (A node on the
// control host's own address is searched locally, where the sandbox holds
// no log; tests stay on loopback.)
TEST(NoInputCli, NoNodeGaveALogIsAFailure) {
    CliSandbox box;
    for (const auto& a : ANALYSES) {
        if (a.name != "memory") continue;
        SCOPED_TRACE(a.name);
        auto args = with(a, {"--store_dir", "out", "--config", "ssh_port=1", "--config", "ssh_username=nobody",
                             "--config", "ssh_password=x"});
        auto r = box.run(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        auto doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 500) << r.out;
        EXPECT_NE(doc["error_data"].get<std::string>().find("127.0.0.1"), std::string::npos) << r.out;
    }
}

// A result, a help or a version text that cannot be written is a failure
// with a message on the error stream.
TEST(NoInputCli, OutputToAFullDeviceFails) {
    CliSandbox box;
    fs::path logs = fs::path(box.work) / "logs";
    fs::create_directories(logs);
    cli_test::write_file((logs / "vxserver.log").string(), "[2024-05-01 10:00:00.000001] WARN x ret=-4012\n");
    const std::vector<std::vector<std::string>> commands = {
        with(ANALYSES[0], {"--files", logs.string(), "--store_dir", "out"}),         // the result document
        with(ANALYSES[0], {"--files", logs.string(), "--store_dir", "out"}, false),  // the console report
        {"--version"},
        {"--help"},
        {"analyze", "log", "--help"},
    };
    for (const auto& c : commands) {
        std::string shown;
        for (const auto& w : c) shown += w + " ";
        SCOPED_TRACE(shown);
        auto r = run_to_full_device(box, c);
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;

    }
}

}  // namespace no_input_cli_test
