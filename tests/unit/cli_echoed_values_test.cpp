// Values the user gives (option values, configuration items, settings, words
// of the command line, paths) come back in messages cut to their first
// characters and how many more there were, whatever their size: a value of
// 1,000, 10,000 or 100,000 characters (and a 600,000-character home_path in
// the cluster file) never makes megabytes of output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_process.hpp"
#include "common/tool/echoed_value.hpp"

namespace cli_echoed_values_test {

using cli_test::CliRun;
using cli_test::CliSandbox;

namespace {

struct Case {
    const char* name;
    // The command line for a value `v`.
    std::vector<std::string> (*args)(const std::string& v);
    bool needs_config;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        {"display-trace word", [](const std::string& v) { return std::vector<std::string>{"display-trace", v}; }, false},
        {"-c path", [](const std::string& v) { return std::vector<std::string>{"gather", "log", "-c", "/tmp/" + v}; },
         false},
        {"--config item", [](const std::string& v) { return std::vector<std::string>{"gather", "log", "--config", v}; },
         false},
        {"--config node index",
         [](const std::string& v) {
             return std::vector<std::string>{"gather", "log", "--config", "vxcluster.servers.nodes[99999].ip=" + v};
         },
         false},
        {"--inner_config item",
         [](const std::string& v) { return std::vector<std::string>{"gather", "log", "--inner_config", "x." + v + "="}; },
         true},
        {"--inner_config number",
         [](const std::string& v) {
             return std::vector<std::string>{"gather", "log", "--inner_config", "gather.thread_nums=" + v};
         },
         true},
        {"--inner_config size",
         [](const std::string& v) {
             return std::vector<std::string>{"gather", "log", "--inner_config", "vxdiag.basic.file_size_limit=" + v};
         },
         true},
        {"integer option",
         [](const std::string& v) { return std::vector<std::string>{"gather", "log", "--recent_count", v}; }, true},
        {"undeclared option",
         [](const std::string& v) { return std::vector<std::string>{"display-trace", "--" + v, "x"}; }, false},
        {"update --file", [](const std::string& v) { return std::vector<std::string>{"update", "--file", "/tmp/" + v}; },
         false},
        // Option values that handlers refuse.
        {"gather scene", [](const std::string& v) { return std::vector<std::string>{"gather", "scene", "run", "--scene", v}; },
         true},
        {"display scene",
         [](const std::string& v) { return std::vector<std::string>{"display", "scene", "run", "--scene", v}; }, true},
        // -v: the scene's variables, one of them the servers' home path.
        {"gather scene -v variables",
         [](const std::string& v) {
             return std::vector<std::string>{"gather", "scene",  "run", "--scene", "no_such_scene", "-v", "--config",
                                             "vxcluster.servers.nodes[0].home_path=/x" + v};
         },
         true},
        {"--since", [](const std::string& v) { return std::vector<std::string>{"gather", "log", "--since", v}; }, true},
        {"--from/--to",
         [](const std::string& v) {
             return std::vector<std::string>{"gather", "log", "--from", "2024-01-01 00:00:00", "--to", v};
         },
         true},
        {"--scope", [](const std::string& v) { return std::vector<std::string>{"gather", "log", "--scope", v}; }, true},
        {"analyze --files",
         [](const std::string& v) { return std::vector<std::string>{"analyze", "log", "--files", "/tmp/" + v}; }, true},
        {"--flt_trace_id",
         [](const std::string& v) {
             return std::vector<std::string>{"analyze", "flt_trace", "--flt_trace_id", v, "--files", "/nonexistent",
                                             "--config", "vxcluster.servers.nodes[0].ip=127.0.0.1"};
         },
         false},
    };
    return c;
}

}  // namespace

TEST(CliEchoedValues, EveryEchoIsCutWhateverTheValuesSize) {
    for (const Case& c : cases()) {
        for (size_t size : {size_t{1000}, size_t{10000}, size_t{100000}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " characters");
            CliSandbox box;
            if (c.needs_config) {
                // A cluster on a closed port: every case is refused before the database is asked.
                std::filesystem::create_directories(box.home + "/.vxdiag");
                cli_test::write_file(box.home + "/.vxdiag/config.yml",
                                     "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n"
                                     "  servers:\n    nodes:\n      - ip: 127.0.0.1\n");
            }
            const std::string value(size, 'v');
            CliRun r = box.run(c.args(value));
            const std::string all = r.out + r.err;
            // Whatever the size, the output stays a page: the value is shown once or twice, cut.
            EXPECT_LT(all.size(), 16u << 10) << all.substr(0, 400);
            EXPECT_EQ(all.find(std::string(1000, 'v')), std::string::npos) << all.substr(0, 400);
            EXPECT_NE(all.find(" characters more)"), std::string::npos) << all.substr(0, 400);
        }
    }
}

// The reported case: a home_path of 600,000 characters in the cluster file,
// echoed in every failed host command of a local node and in its row.
TEST(CliEchoedValues, LongHomePathInTheClusterFileIsCutInEveryMessage) {
    CliSandbox box;
    std::filesystem::create_directories(box.home + "/.vxdiag");
    cli_test::write_file(box.home + "/.vxdiag/config.yml",
                         "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n"
                         "  servers:\n    global:\n      home_path: /x" +
                             std::string(600000, 'h') +
                             "\n    nodes:\n      - ip: 127.0.0.1\n        ssh_type: local\n");
    CliRun r = box.run({"gather", "log", "--store_dir", box.work + "/out"});
    const std::string all = r.out + r.err;
    EXPECT_LT(all.size(), 64u << 10) << all.substr(0, 400);
    EXPECT_EQ(all.find(std::string(4000, 'h')), std::string::npos);
    // Where the path is named at all, it is cut (a node's turn may fail
    // without naming it: "no log found").
    if (all.find("/x" + std::string(100, 'h')) != std::string::npos)
        EXPECT_NE(all.find(" characters more)"), std::string::npos) << all.substr(0, 2000);
}

// A message composed below us (a library's, a client kind's) is cut where it
// holds a long value of the user's: every copy, one a lower layer already cut
// short (counted by what it held), never a short value or other text.
// Generated: values 10x apart, zero to three copies, plain and UTF-8.
TEST(CliEchoedValues, CopiesOfALongValueInAComposedMessageAreCut) {
    using vxdiag::echoed;
    using vxdiag::echoed_within;
    for (const std::string unit : {"v", "\xe4\xb8\xad"})
        for (size_t size : {size_t{100}, size_t{1000}, size_t{10000}})
            for (int copies = 0; copies <= 3; ++copies) {
                SCOPED_TRACE(std::to_string(size) + " x" + std::to_string(copies));
                std::string value;
                for (size_t i = 0; i < size; ++i) value += unit;
                std::string text = "ssh ", want = "ssh ";
                for (int i = 0; i < copies; ++i) {
                    text += value + " port 1; ";
                    want += echoed(value) + " port 1; ";
                }
                EXPECT_EQ(echoed_within(text + "end", value), want + "end");
            }
    // A copy cut short below (its first 1,000 of 100,000 characters).
    const std::string value(100000, 'h');
    EXPECT_EQ(echoed_within("Failed to resolve hostname " + value.substr(0, 1000) + " (x)", value),
              "Failed to resolve hostname " + std::string(200, 'h') + " (800 characters more) (x)");
    // Fewer characters than the cut keeps: no copy, unchanged.
    EXPECT_EQ(echoed_within("user " + value.substr(0, 150), value), "user " + value.substr(0, 150));
}

// A node's address or user of 1,000 to 100,000 characters (on a closed port:
// no login is made) is cut wherever it is echoed: the connect error, the
// summary tables, the analysis rows and the trace log; where it names a
// file it is cut to a name the system takes.
TEST(CliEchoedValues, NodeAddressAndUserAreCutInConnectErrorsRowsAndLogs) {
    struct Row {
        const char* key;  // the node's item
        std::vector<std::string> command;
    } rows[] = {
        {"ip", {"gather", "log"}},
        {"ip", {"analyze", "log"}},
        {"ip", {"gather", "sysstat"}},
        {"ip", {"gather", "clog"}},
        {"ip", {"analyze", "flt_trace", "--flt_trace_id", "x"}},
        {"ip", {"tool", "config_check"}},
        {"ssh_username", {"gather", "sysstat"}},
        {"ssh_username", {"gather", "stack"}},
    };
    for (const Row& row : rows)
        for (size_t size : {size_t{1000}, size_t{10000}, size_t{100000}}) {
            SCOPED_TRACE(row.command[0] + " " + row.command[1] + ", " + row.key + " of " + std::to_string(size));
            CliSandbox box;
            const std::string value(size, 'v');
            std::vector<std::string> args = row.command;
            for (const std::string& item : std::vector<std::string>{
                     "db_host=127.0.0.1", "db_port=1", "tenant_sys.user=root@sys", "vxcluster.servers.nodes[0].ssh_port=1",
                  std::string("vxcluster.servers.nodes[0].ip=") + (row.key == std::string("ip") ? value : "127.0.0.9"),
                  std::string("vxcluster.servers.nodes[0].home_path=/nowhere")})
                args.insert(args.end(), {"--config", item});
            if (row.key != std::string("ip")) args.insert(args.end(), {"--config", "vxcluster.servers.nodes[0].ssh_username=" + value});
            args.insert(args.end(), {"--store_dir", box.work + "/out"});
            CliRun r = box.run(args);
            const std::string all = r.out + r.err, log = box.trace_log();
            EXPECT_LT(all.size(), 16u << 10) << all.substr(0, 400);
            EXPECT_LT(log.size(), 32u << 10) << log.substr(0, 400);
            for (const std::string* text : {&all, &log}) {
                EXPECT_EQ(text->find(std::string(1000, 'v')), std::string::npos) << text->substr(0, 2000);
                EXPECT_NE(text->find(std::string(200, 'v') + " (" + std::to_string(size - 200) + " characters more)"),
                          std::string::npos)
                    << text->substr(0, 2000);
            }
        }
}

}  // namespace cli_echoed_values_test
