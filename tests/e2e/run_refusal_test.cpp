// Runs that cannot start, seen from outside with the built binary: a cluster
// file that cannot be used stops every command that needs the cluster with
// the file and the reason (and leaves alone those that do not), and in silent
// mode every refusal is answered with the one result document.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace run_refusal_test {

namespace fs = std::filesystem;
using cli_test::CliRun;
using cli_test::CliSandbox;
using Json = nlohmann::ordered_json;

namespace {

const std::vector<std::string> kSilent = {"--inner_config", "vxdiag.logger.silent=True"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string words(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Standard output of a silent run: exactly one document.
Json document(const CliRun& r) { return Json::parse(r.out, nullptr, false); }

// A way a cluster file cannot be used, made at `path`, and the reason the
// refusal must give for it.
struct FileKind {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string reason;
};

const std::vector<FileKind>& file_kinds() {
    static const std::vector<FileKind> kinds = {
        {"broken_yaml", [](const std::string& p) { cli_test::write_file(p, "vxcluster: [unclosed\n"); },
         "line 2, column 1: "},
        {"directory", [](const std::string& p) { fs::create_directories(p); }, "it is a directory"},
        {"list_at_top", [](const std::string& p) { cli_test::write_file(p, "- vxcluster\n- db_host\n"); },
         "the document is a list, not a mapping of sections"},
        {"scalar_at_top", [](const std::string& p) { cli_test::write_file(p, "vxcluster\n"); },
         "the document is a single value, not a mapping of sections"},
        // Unreadable for root as well: reading a process's memory at offset 0 fails.
        {"unreadable", [](const std::string& p) { fs::create_symlink("/proc/self/mem", p); },
         "cannot read it: Input/output error"},
    };
    return kinds;
}

// Commands that need the cluster: one per kind of operation (node
// completion first, plain, without the probe).
const std::vector<std::vector<std::string>>& cluster_commands() {
    static const std::vector<std::vector<std::string>> cmds = {
        {"gather", "log", "--since", "1h", "--store_dir", "out"},
        {"gather", "vxproxy_log", "--store_dir", "out"},
        {"analyze", "log", "--since", "1h", "--store_dir", "out"},
        {"analyze", "queue", "--store_dir", "out"},
        {"analyze", "parameter", "diff", "--store_dir", "out"},
        {"check", "run", "--store_dir", "out"},
        {"rca", "run", "--scene", "ddl_disk_full", "--store_dir", "out"},
        {"display", "scene", "run", "--scene", "observer.base"},
        {"tool", "config_check"},
        {"tool", "sql_syntax", "--sql", "select 1"},
        // Without a user, --env does not name the database: the cluster's is used.
        {"tool", "sql_syntax", "--sql", "select 1", "--env", "host=127.0.0.1", "--env", "port=1"},
    };
    return cmds;
}

}  // namespace

// Every command that needs the cluster x every way the file cannot be used x
// both modes: status 1, the file and the reason named, never the old
// "Missing required configuration values" and no pack written.
TEST(ClusterFileRefusal, CommandsThatNeedTheClusterRefuseWithTheFileAndTheReason) {
    for (const auto& kind : file_kinds()) {
        for (bool explicit_c : {false, true}) {
            CliSandbox box;
            fs::create_directories(box.home + "/.vxdiag");
            const std::string path = explicit_c ? box.work + "/cluster.yml" : box.home + "/.vxdiag/config.yml";
            kind.make(path);
            const std::string expected = "Cannot use the cluster configuration file " + path + ": " + kind.reason;
            for (const auto& cmd : cluster_commands()) {
                std::vector<std::string> args = explicit_c ? with(cmd, {"-c", "cluster.yml"}) : cmd;
                const std::string label = std::string(kind.name) + ": " + words(args);

                CliRun shown = box.run(args);
                EXPECT_EQ(shown.status, 1) << label << "\n" << shown.out << shown.err;
                EXPECT_NE(shown.out.find("[ERROR] " + expected), std::string::npos) << label << "\n" << shown.out;
                EXPECT_EQ(shown.out.find("Missing required configuration"), std::string::npos) << label;
                EXPECT_EQ(shown.out.find("\"code\""), std::string::npos) << label;

                CliRun silent = box.run(with(args, kSilent));
                EXPECT_EQ(silent.status, 1) << label;
                Json doc = document(silent);
                ASSERT_TRUE(doc.is_object()) << label << "\n" << silent.out << silent.err;
                EXPECT_EQ(doc["code"], 400) << label;
                EXPECT_EQ(doc["error_data"].get<std::string>().rfind(expected, 0), 0u) << label << "\n" << doc["error_data"];
                EXPECT_EQ(doc["trace_id"].get<std::string>().size(), 36u) << label;
                EXPECT_FALSE(fs::exists(box.work + "/out")) << label;
            }
            // The file is left as it was.
            if (std::string(kind.name) == "broken_yaml")
                EXPECT_EQ(cli_test::read_file(path), "vxcluster: [unclosed\n");
        }
    }
}

// Commands that do not read the cluster go on with a file that cannot be
// used: analyses of local files, the lists, and the assistant and the
// configuration wizard, which judge the file themselves.
TEST(ClusterFileRefusal, CommandsThatDoNotNeedTheClusterGoOn) {
    for (const auto& kind : file_kinds()) {
        CliSandbox box;
        fs::create_directories(box.home + "/.vxdiag");
        const std::string path = box.home + "/.vxdiag/config.yml";
        kind.make(path);
        cli_test::write_file(box.work + "/vxserver.log",
                             "[2024-05-01 10:00:00.000001] WARN  [SQL] x (x.cpp:1) [7][T1][Y0-00A1-0-0] ret=-4012\n");
        // The syntax check's database named in full with --env (the relay
        // answers as the database would).
        vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
        const std::vector<std::vector<std::string>> cmds = {
            {"analyze", "log", "--files", "vxserver.log", "--store_dir", "out"},
            {"gather", "scene", "list"},
            {"tool", "sql_syntax", "--sql", "select 1", "--env", "host=127.0.0.1", "--env",
             "port=" + std::to_string(relay.port()), "--env", "user=" + vxtest::TestDb::user(), "--env",
             "password=" + vxtest::TestDb::password()},
        };
        for (const auto& cmd : cmds) {
            const std::string label = std::string(kind.name) + ": " + words(cmd);
            CliRun silent = box.run(with(cmd, kSilent));
            Json doc = document(silent);
            ASSERT_TRUE(doc.is_object()) << label << "\n" << silent.out << silent.err;
            EXPECT_EQ(doc["code"], 200) << label << "\n" << doc.dump();
            EXPECT_EQ(silent.status, 0) << label;
            CliRun shown = box.run(cmd);
            EXPECT_EQ(shown.status, 0) << label << "\n" << shown.out;
            EXPECT_EQ(shown.out.find("Cannot use the cluster configuration"), std::string::npos) << label;
        }
    }
}

// The assistant's -c and the wizard's old file keep their own answers.
TEST(ClusterFileRefusal, AssistantAndWizardKeepTheirOwnAnswers) {
    for (const auto& kind : file_kinds()) {
        CliSandbox box;
        box.write_default_config();
        const std::string path = box.work + "/cluster.yml";
        kind.make(path);
        // No model is reachable: the run must end before it would ask one.
        CliRun r = box.start({"agent", "-n", "hi", "-c", "cluster.yml", "--inner_config", "vxdiag.logger.silent=true"},
                             "", false, {"OPENAI_BASE_URL=http://127.0.0.1:9/v1", "OPENAI_API_KEY=k"})
                       .wait();
        Json doc = document(r);
        ASSERT_TRUE(doc.is_object()) << kind.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.status, 1) << kind.name;
        EXPECT_EQ(doc["code"], 400) << kind.name;
        EXPECT_EQ(doc["error_data"].get<std::string>().rfind("Cannot use the cluster configuration given with -c (" +
                                                              path + "): ", 0),
                  0u)
            << doc["error_data"];
    }
    // The wizard reads the old file only after the database answered.
    CliSandbox box;
    fs::create_directories(box.home + "/.vxdiag");
    cli_test::write_file(box.home + "/.vxdiag/config.yml", "vxcluster: [unclosed\n");
    CliRun r = box.run(with({"config", "-h", "127.0.0.1", "-P", std::to_string(vxtest::TestDb::port()), "-u",
                             "root@sys", "-p", vxtest::TestDb::password()},
                            kSilent));
    Json doc = document(r);
    ASSERT_TRUE(doc.is_object()) << r.out << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(doc["code"], 500);
    EXPECT_NE(doc["error_data"].get<std::string>().find("Error loading YAML from file, error: "), std::string::npos)
        << doc.dump();
    EXPECT_EQ(cli_test::read_file(box.home + "/.vxdiag/config.yml"), "vxcluster: [unclosed\n");
}

// Every kind of refusal at start, in silent mode: one document on standard
// output with the code and the reason, and the refusal's own status; outside
// silent mode the same refusals print no document.
TEST(SilentRefusal, EveryRefusalIsAnsweredWithTheDocument) {
    struct Case {
        const char* name;
        std::vector<std::string> cmd;   // the command words
        std::vector<std::string> opts;  // after them (silent mode goes first)
        int status;
        int code;
        std::string reason;        // the beginning of error_data ("{home}" stands for HOME)
        std::string config = "";   // config.yml text; "" for none
        std::string cwd = "";      // below HOME; "" for the work directory
        std::string shown = "";    // what the run shows outside silent mode; "" for error_data
    };
    const std::string good = "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n";
    const std::vector<Case> cases = {
        {"inner_number_text", {"gather", "log"}, {"--inner_config", "gather.thread_nums=abc"}, 1, 400,
         "inner configuration gather.thread_nums must be a whole number", good},
        {"inner_number_range", {"analyze", "log"}, {"--inner_config", "analyze.thread_nums=4294967296"}, 1, 400,
         "inner configuration analyze.thread_nums must be a whole number", good},
        // A size past what a byte count holds is refused at start like any other bad setting.
        {"inner_size_range", {"gather", "log"}, {"--inner_config", "vxdiag.basic.file_size_limit=9000000T"}, 1, 400,
         "inner configuration vxdiag.basic.file_size_limit must be a size below 8388608T (a number and one of B, K, "
         "M, G, T), got '9000000T'", good},
        {"inner_size_text", {"gather", "sysstat"}, {"--inner_config", "vxdiag.basic.file_size_limit=12abc"}, 1, 400,
         "inner configuration vxdiag.basic.file_size_limit must be a size", good},
        {"db_port_range", {"gather", "log"}, {}, 1, 400, "vxcluster.db_port must be a whole number from 1 to 65535",
         "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 70000\n  tenant_sys:\n    user: root@sys\n"},
        {"ssh_port_range", {"gather", "sysstat"}, {}, 1, 400, "ssh_port of the vxcluster node 10.0.0.9",
         good + "  servers:\n    nodes:\n      - ip: 10.0.0.9\n        ssh_port: 0\n"},
        {"config_item", {"gather", "awr"}, {"--config", "vxcluster.servers.nodes.ip=10.0.0.2"}, 1, 400,
         "Failed to load the cluster configuration: Invalid input format for item"},
        // The item quoted by the reason is shown masked, as on the command line.
        {"config_password_item", {"gather", "awr"}, {"--config", "vxcluster.servers.nodes.ssh_password=Sekr1t"}, 1,
         400, "Failed to load the cluster configuration: Invalid input format for item "
              "'vxcluster.servers.nodes.ssh_password=***'"},
        {"missing_c", {"gather", "log"}, {"-c", "nothing.yml"}, 1, 400,
         "The option you provided with -c: nothing.yml is not exist."},
        {"missing_default", {"check", "run"}, {}, 1, 400,
         "The option you provided with -c: {home}/.vxdiag/config.yml is not exist."},
        {"start_check", {"gather", "log"}, {}, 1, 400, "Cannot be executed in the vxdiag working directory!", good,
         "/.vxdiag/check"},
        {"inner_item", {"gather", "log"}, {"--inner_config", "a.b="}, 1, 400,
         "Key or val (a.b=) is illegal: val is None", good},
        {"env_item", {"rca", "run"}, {"--scene", "x", "--env", "novalue"}, 1, 400, "Key or val (novalue) is illegal",
         good},
        {"option_value", {"gather", "log"}, {"--recent_count", "abc"}, 2, 400,
         "option --recent_count: invalid integer value: 'abc'", good},
        {"display_trace_no_id", {"display-trace"}, {}, 1, 400, "display-trace needs a trace ID", "", "",
         "Usage: "},
        {"display_trace_v4", {"display-trace"}, {"0b4d3a0e-2f1c-4e9a-9b7d-3c2a1f0e9d8c"}, 1, 400,
         "0b4d3a0e-2f1c-4e9a-9b7d-3c2a1f0e9d8c is not trace id"},
        {"cluster_file", {"gather", "log"}, {}, 1, 400,
         "Cannot use the cluster configuration file {home}/.vxdiag/config.yml: line 2, column 1: ",
         "vxcluster: [unclosed\n"},
    };
    for (const auto& c : cases) {
        CliSandbox box;
        if (!c.config.empty()) {
            fs::create_directories(box.home + "/.vxdiag");
            cli_test::write_file(box.home + "/.vxdiag/config.yml", c.config);
        }
        std::string cwd;
        if (!c.cwd.empty()) {
            cwd = box.home + c.cwd;
            fs::create_directories(cwd);
        }
        std::string reason = c.reason;
        if (auto p = reason.find("{home}"); p != std::string::npos) reason.replace(p, 6, box.home);

        // Silent mode first on the line, so that it is known before an item is refused.
        CliRun r = box.run(with(with(c.cmd, kSilent), c.opts), cwd);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        Json doc = document(r);
        ASSERT_TRUE(doc.is_object()) << c.name << "\n" << r.out << "\n" << r.err;
        EXPECT_EQ(doc["code"], c.code) << c.name;
        std::string error = doc["error_data"].is_string() ? doc["error_data"].get<std::string>() : "";
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_EQ(error.rfind(reason, 0), 0u) << c.name << "\n" << error;
        EXPECT_EQ(doc["trace_id"].get<std::string>().size(), 36u) << c.name;

        CliRun shown = box.run(with(c.cmd, c.opts), cwd);
        EXPECT_EQ(shown.status, c.status) << c.name;
        EXPECT_EQ(shown.out.find("\"code\""), std::string::npos) << c.name << "\n" << shown.out;
        EXPECT_NE((shown.out + shown.err).find(c.shown.empty() ? error : c.shown), std::string::npos)
            << c.name << "\n" << shown.out << shown.err;
        std::string log = fs::exists(box.log_dir() + "/vxdiag.log") ? box.trace_log() : "";
        EXPECT_EQ((r.out + r.err + shown.out + shown.err + log).find("Sekr1t"), std::string::npos) << c.name;
    }
}

}  // namespace run_refusal_test
