// The leaf run sequence, option parsing and exit statuses, seen from outside:
// the built binary in a sandboxed HOME.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <regex>

#include "cli_process.hpp"

namespace cli_run_sequence_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using cli_test::count;

namespace {

const std::string kBin = VXDIAG_BINARY;
// Nodes given as items: no -c file is needed and no database is asked for them.
const std::vector<std::string> kNoConfig = {"--config", "vxcluster.servers.nodes[0].ip=127.0.0.1"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The "opts: {...}" record logged by the run (verbose line of the trace log).
nlohmann::ordered_json logged_opts(const std::string& log) {
    auto p = log.find("- opts: ");
    if (p == std::string::npos) return nullptr;
    auto e = log.find('\n', p);
    return nlohmann::ordered_json::parse(log.substr(p + 8, e - p - 8));
}

}  // namespace

TEST(CliExitStatus, Table) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_has;
        std::string err_has;
        std::string file = "";  // made in the work directory before the run
    };
    const std::vector<Case> cases = {
        {{}, 0, "You need to give some commands.\n\nTry `vxdiag --help` for more information.\nUsage: ", ""},
        {{"--version"}, 0, "Vexora Diagnostic Tool: 5.0.0\nBUILD_TIME: ", ""},
        {{"gather", "nosuch"}, 0, "Usage: " + kBin + " gather <command> [options]", ""},
        {{"gather", "log", "-h"}, 0, "Usage: " + kBin + " gather log [options]", ""},
        // The interactive assistant refuses to start without a terminal: an
        // error line and a failing status.
        {with({"agent"}, kNoConfig), 1, "[ERROR] ", ""},
        {{"gather", "log", "--recent_count", "abc"}, 2, "", "error: option --recent_count: invalid integer value: 'abc'"},
        {{"gather", "log", "--from"}, 2, "", "error: --from option requires 1 argument"},
        {{"gather", "log"}, 1, "The option you provided with -c: ", ""},
        {with({"gather", "awr", "--inner_config", "vxdiag.logger.silent=True"}, kNoConfig), 1, "\"code\": 500", ""},
        {{"gather", "log", "--inner_config", "a.b="}, 1, "", "Key or val (a.b=) is illegal: val is None"},
        {{"display-trace"}, 1, "Usage: " + kBin + " display-trace", ""},
        // A cluster configuration that cannot be loaded ends the run.
        {{"gather", "awr", "--config", "vxcluster.servers.nodes.ip=10.0.0.2"}, 1,
         "[ERROR] Failed to load the cluster configuration: Invalid input format for item "
         "'vxcluster.servers.nodes.ip=10.0.0.2'",
         ""},
        {{"gather", "awr", "-c", "cluster.yml.encrypted"}, 1,
         "[ERROR] Failed to load the cluster configuration: config_password must be provided when decrypting a file",
         "", "cluster.yml.encrypted"},
    };
    for (const auto& c : cases) {
        CliSandbox box;
        if (!c.file.empty()) cli_test::write_file(box.work + "/" + c.file, "not a token\n");
        CliRun r = box.run(c.args);
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << label << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << label << "\n" << r.err;
        if (c.status == 2) EXPECT_EQ(r.err.rfind("Usage: " + kBin + " gather log [options]\n", 0), 0u) << r.err;
    }
}

// `--version` alone is answered before the command tree exists; among other
// words it goes through the tree. Both print the same banner, and a banner
// that cannot be written is a failure, not a success.
TEST(CliVersion, AloneAsThroughTheCommandTree) {
    CliSandbox box;
    CliRun alone = box.run({"--version"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(std::regex_match(alone.out, std::regex("Vexora Diagnostic Tool: 5\\.0\\.0\n"
                                                       "BUILD_TIME: [A-Z][a-z]{2} [A-Z][a-z]{2} \\d{2} "
                                                       "\\d{2}:\\d{2}:\\d{2} UTC \\d{4}\n")))
        << alone.out;
    EXPECT_EQ(alone.err, "");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-v", "--version"}, {"--version", "-v"}, {"--version", "--version"}, {"--version", "gather"}}) {
        CliRun r = box.run(args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1];
        EXPECT_EQ(r.out, alone.out) << args[0] << " " << args[1];
    }
    auto full = vxtest::run_shell("(cd / && env -i PATH=/usr/bin:/bin HOME=" + vxdiag::shell_quote(box.home) +
                                  " LANG=C.UTF-8 TZ=UTC " + vxdiag::shell_quote(kBin) + " --version >/dev/full)");
    EXPECT_EQ(full.status, 1) << full.output;
    EXPECT_NE(full.output.find("vxdiag: cannot write the version: "), std::string::npos) << full.output;
}

TEST(CliHelp, GroupListingAndLeafHelp) {
    CliSandbox box;
    CliRun root = box.run({"--help"});
    EXPECT_EQ(root.status, 0);
    // Sorted by name, names padded to 12, blank lines between entries.
    EXPECT_NE(root.out.find("Available commands:\n\nagent        vxdiag agent."), std::string::npos) << root.out;
    EXPECT_NE(root.out.find("\n\nanalyze      Analyze Vexora diagnostic info\n\ncheck "), std::string::npos);
    EXPECT_NE(root.out.find("display-trace display trace_id log.\n"), std::string::npos);
    EXPECT_LT(root.out.find("--version"), root.out.find("-h, --help"));

    CliRun leaf = box.run({"gather", "log", "-h"});
    EXPECT_EQ(leaf.status, 0);
    EXPECT_EQ(leaf.out.find("vxdiag version"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(box.log_dir() + "/vxdiag.log"));
    // Shared options first, the leaf's own in declaration order, help and verbose last.
    const std::vector<std::string> order = {"--config_password", "--inner_config", "--from=FROM", "--scope=SCOPE",
                                            "-c C", "--redact=REDACT", "-h, --help", "-v, --verbose"};
    size_t at = 0;
    for (const auto& o : order) {
        size_t p = leaf.out.find(o, at);
        ASSERT_NE(p, std::string::npos) << o << "\n" << leaf.out;
        at = p;
    }
    // Long option strings stand on a line of their own; help wraps at the help column.
    EXPECT_NE(leaf.out.find("  --config_password=CONFIG_PASSWORD\n                        config password\n"),
              std::string::npos);
}

TEST(CliOptions, UndeclaredPrefixesAndWholeNumbers) {
    CliSandbox box;
    CliRun r = box.run(with({"gather", "log", "--foo=bar", "--baz", "word", "--recent", "0x10", "--config_pass",
                             "pw", "--re", "-v"},
                            kNoConfig));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("warn: no such option: --foo\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("warn: no such option: --baz\n"), std::string::npos);
    EXPECT_NE(r.out.find("warn: ambiguous option: --re (--recent_count, --redact?)\n"), std::string::npos);
    EXPECT_EQ(count(r.out, "warn: "), 3u);
    auto opts = logged_opts(box.trace_log());
    ASSERT_TRUE(opts.is_object()) << box.trace_log();
    EXPECT_EQ(opts["foo"], "bar");
    EXPECT_EQ(opts["baz"], true);
    EXPECT_EQ(opts["re"], true);
    EXPECT_EQ(opts["recent_count"], 16);           // unique prefix, hexadecimal
    EXPECT_EQ(opts["config_password"], "***");     // prefix of --config_password, masked
    EXPECT_EQ(opts["config"], nlohmann::ordered_json::array({"vxcluster.servers.nodes[0].ip=127.0.0.1"}));  // exact name wins

    for (auto [text, value] : std::vector<std::pair<std::string, int>>{{"0b101", 5}, {"010", 8}, {"-7", -7}}) {
        CliSandbox b;
        CliRun n = b.run(with({"gather", "log", "--recent_count", text}, kNoConfig));
        ASSERT_EQ(n.status, 0) << text << n.err;
        EXPECT_EQ(logged_opts(b.trace_log())["recent_count"], value) << text;
    }
    for (std::string bad : {"08", "0x", "1.5", "0b2"}) {
        CliSandbox b;
        EXPECT_EQ(b.run(with({"gather", "log", "--recent_count", bad}, kNoConfig)).status, 2) << bad;
    }
}

TEST(CliOptions, InnerConfigGrammar) {
    struct Case {
        std::string item;
        std::string reason;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"a.b", "must hold exactly one"},
        {"a=b=c", "must hold exactly one"},
        {"check.max_workers=", "val is None"},
        {".check.max_workers=1", "Key starts or ends '.'"},
        {"check.max_workers.=1", "Key starts or ends '.'"},
        {"check..max_workers=1", "Key starts or ends '.'"},
        {"=x", ""},
        {"check.report.report_path=/tmp/r", ""},
    };
    for (const auto& c : cases) {
        CliSandbox box;
        CliRun r = box.run(with({"gather", "log", "--inner_config", c.item}, kNoConfig));
        if (c.reason.empty()) {
            EXPECT_EQ(r.status, 0) << c.item << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.item;
        EXPECT_NE(r.err.find("Key or val (" + c.item + ") is illegal: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // Refused before the start of the run: no trace log, no version line.
        EXPECT_EQ(r.out.find("vxdiag version"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(box.log_dir()));
    }
}

TEST(CliRun, StartCheckRefusesTheWorkDirectory) {
    CliSandbox box;
    for (std::string sub : {"/.vxdiag/check", "/.vxdiagfoo"}) {
        std::filesystem::create_directories(box.home + sub);
        CliRun r = box.run(with({"gather", "log"}, kNoConfig), box.home + sub);
        EXPECT_EQ(r.status, 1) << sub;
        EXPECT_NE(r.out.find("Cannot be executed in the vxdiag working directory!"), std::string::npos) << r.out;
    }
    std::filesystem::create_directories(box.home + "/vxdiag_data");
    EXPECT_EQ(box.run(with({"gather", "log"}, kNoConfig), box.home + "/vxdiag_data").status, 0);
}

TEST(CliRun, ConfigurationPath) {
    CliSandbox box;
    // The default -c path must exist, even in silent mode (not applied yet).
    CliRun missing = box.run({"gather", "log", "--inner_config", "vxdiag.logger.silent=True"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("The option you provided with -c: " + box.home + "/.vxdiag/config.yml is not exist."),
              std::string::npos)
        << missing.out;
    // The trace log made the work directory first: it is private all the same.
    struct stat st {};
    ASSERT_EQ(::stat((box.home + "/.vxdiag").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    CliRun relative = box.run({"gather", "log", "-c", "nothing.yml"});
    EXPECT_EQ(relative.status, 1);
    EXPECT_NE(relative.out.find("-c: nothing.yml is not exist."), std::string::npos);

    // A leaf without -c needs no file; a relative -c is taken from the current directory.
    EXPECT_EQ(box.run({"gather", "scene", "list"}).status, 0);
    cli_test::write_file(box.work + "/my.yml", "vxcluster: {}\n");
    EXPECT_EQ(box.run({"gather", "log", "-c", "my.yml"}).status, 0);
    box.write_default_config();
    EXPECT_EQ(box.run({"gather", "log"}).status, 0);
}

TEST(CliRun, NodeGathererOptionErrorsNameTheOption) {
    CliSandbox box;
    cli_test::write_file(box.work + "/plain_file", "x");
    const std::vector<std::string> cluster = {
        "--config", "db_host=127.0.0.1", "--config", "db_port=1", "--config", "tenant_sys.user=root@sys",
        "--config", "vxcluster.servers.nodes[0].ip=127.0.0.1", "--inner_config", "vxdiag.logger.silent=True"};
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"gather", "core", "--since", "5x"}, "--since 5x: the format must be 'n'<m|h|d>, such as 30m, 2h or 1d"},
        {{"gather", "sysstat", "--store_dir", "plain_file"}, "--store_dir " + box.work + "/plain_file: exists and is not a directory"},
        {{"gather", "stack", "--store_dir", "plain_file/sub"}, "--store_dir " + box.work + "/plain_file/sub: cannot be created: "},
    };
    for (const auto& c : cases) {
        CliRun r = box.run(with(c.args, cluster));
        EXPECT_EQ(r.status, 1) << c.args[1] << "\n" << r.out << r.err;
        auto doc = nlohmann::ordered_json::parse(r.out);
        EXPECT_EQ(doc["code"], 400) << c.args[1];
        EXPECT_EQ(doc["error_data"].get<std::string>().rfind(c.message, 0), 0u) << doc["error_data"];
        EXPECT_EQ(r.out.find("contact"), std::string::npos) << r.out;
        EXPECT_EQ(box.trace_log().find("contact"), std::string::npos);
    }
}

TEST(CliSilent, JsonDocumentIsTheOnlyOutput) {
    CliSandbox box;
    CliRun r = box.run({"gather", "awr", "--config", "tenant_sys.password=abcdef", "--config",
                        "vxcluster.servers.nodes[0].ip=127.0.0.1", "--config_password=xyz",
                        "--inner_config", "vxdiag.logger.silent=True", "--inner_config", "x.password=hunter2",
                        "--from", "2026-01-01", "10:00:00", "--to", "2026-01-02", "11:30:00"});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(count(r.out, "\n"), 1u) << r.out;
    auto doc = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "data", "error_data", "trace_id", "command"}));
    EXPECT_EQ(doc["code"], 500);
    EXPECT_TRUE(doc["data"].is_null());
    EXPECT_EQ(doc["error_data"], "init option failed: --cluster_name option need provided");
    // A command line to copy: secrets masked, every word one shell word.
    EXPECT_EQ(doc["command"],
              kBin + " gather awr --config 'tenant_sys.password=***' --config "
                     "'vxcluster.servers.nodes[0].ip=127.0.0.1' '--config_password=***' --inner_config "
                     "vxdiag.logger.silent=True --inner_config 'x.password=***' --from '2026-01-01 10:00:00' "
                     "--to '2026-01-02 11:30:00'");
    EXPECT_NE(r.out.find("\", \"trace_id\": \""), std::string::npos);  // the one writer's separators

    // The trace hint reaches only the trace log; no secret reaches it.
    std::string log = box.trace_log();
    std::string id = doc["trace_id"];
    EXPECT_NE(log.find("[" + id + "] [INFO] Trace ID: " + id), std::string::npos) << log;
    EXPECT_EQ(log.find("abcdef"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    auto opts = logged_opts(log);
    EXPECT_EQ(opts["from"], "2026-01-01 10:00:00");
    EXPECT_EQ(opts["to"], "2026-01-02 11:30:00");
    EXPECT_EQ(opts["config_password"], "***");

    // Every line of the run carries its trace ID in the fixed line format.
    std::regex line_re(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[)" + id +
                       R"(\] \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] .*$)");
    std::istringstream lines(log);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, line_re)) << line;
        ++n;
    }
    EXPECT_GE(n, 4);
}

// -v shows the options and how each --env item was read, with every secret
// masked as everywhere: the fixed mask, whatever the secret's length, on the
// console and in the trace log.
TEST(CliRun, VerboseOutputShowsNoSecretOfAnyLength) {
    struct Form {
        std::vector<std::string> words;  // "@S@" stands for the secret
        std::string shown;               // what -v prints instead ("": nothing of it)
    };
    const std::vector<Form> forms = {
        {{"--env", "password=@S@"}, "env option password=*** is not json."},
        {{"--env", "db.api_key=@S@"}, "env option db.api_key=*** is not json."},
        {{"--env", "pwd=@S@"}, "env option pwd=*** is not json."},
        {{"--env", R"({"host": "h1", "password": "@S@"})"}, R"("password": "***")"},
        {{"--config_password", "@S@"}, R"("config_password": "***")"},
        {{"--inner_config", "x.access_token=@S@"}, ""},  // not shown by -v: only its absence counts
        {{"--env", "host=h1"}, "env option host=h1 is not json."},  // no secret: shown as given
    };
    for (size_t size : {3u, 30u, 300u}) {
        std::string secret;
        while (secret.size() < size) secret += "Qj^";
        for (const auto& form : forms) {
            std::vector<std::string> args = {"rca", "run", "-v", "--scene", "none"};
            for (std::string w : form.words) {
                if (auto at = w.find("@S@"); at != std::string::npos) w.replace(at, 3, secret);
                args.push_back(w);
            }
            SCOPED_TRACE(args.back());
            CliSandbox box;
            CliRun r = box.run(with(args, kNoConfig));
            EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
            EXPECT_EQ(box.trace_log().find(secret), std::string::npos) << box.trace_log();
            if (!form.shown.empty()) EXPECT_NE(r.out.find(form.shown), std::string::npos) << r.out;
        }
    }
}

TEST(CliSilent, MarkdownAndSwitches) {
    CliSandbox box;
    // A docker node makes gather sysstat refuse its node list: a quick code-500 run.
    std::vector<std::string> docker = kNoConfig;
    docker.insert(docker.end(), {"--config", "vxcluster.servers.nodes[0].ssh_type=docker"});
    CliRun md = box.run(with({"gather", "sysstat", "--inner_config", "vxdiag.logger.silent=yes", "--inner_config",
                              "vxdiag.logger.silent_type=md"},
                             docker));
    EXPECT_EQ(md.status, 1);
    EXPECT_EQ(md.out.rfind("# Vxdiag Result\n\n- **code**: `500`\n- **data**: `null`\n"
                           "- **error_data**: `init config failed: the ssh_type is docker not support sysstat`\n"
                           "- **trace_id**: `",
                           0),
              0u)
        << md.out;
    EXPECT_NE(md.out.find("- **command**: `" + kBin + " gather sysstat --inner_config"), std::string::npos);

    // A text containing "false" keeps silent mode off; the result code then does not matter.
    CliRun loud = box.run(with({"gather", "sysstat", "--inner_config", "vxdiag.logger.silent=False"}, docker));
    EXPECT_EQ(loud.status, 0);
    EXPECT_NE(loud.out.find("vxdiag version: 5.0.0\n"), std::string::npos);
    EXPECT_NE(loud.out.find("Trace ID: "), std::string::npos);

    // The error stream setting applies only together with print_type.
    CliRun err = box.run(with({"gather", "sysstat", "--inner_config", "vxdiag.logger.error_stream=sys.stderr",
                               "--inner_config", "vxdiag.basic.print_type=x"},
                              docker));
    EXPECT_NE(err.err.find("[ERROR] init config failed"), std::string::npos) << err.err;
    CliRun no_type =
        box.run(with({"gather", "sysstat", "--inner_config", "vxdiag.logger.error_stream=sys.stderr"}, docker));
    EXPECT_NE(no_type.out.find("[ERROR] init config failed"), std::string::npos);
}

TEST(CliOptions, TimeWordsJoinOnlyAfterFromAndTo) {
    CliSandbox box;
    CliRun r = box.run(with({"gather", "log", "--from", "2026-01-01", "1:00:00", "--since", "1h", "12:00:00",
                             "--to", "2026-01-02 03:04:05", "06:07:08", "-v"},
                            kNoConfig));
    ASSERT_EQ(r.status, 0) << r.err;
    auto opts = logged_opts(box.trace_log());
    EXPECT_EQ(opts["from"], "2026-01-01");              // "1:00:00" is no hh:mm:ss word
    EXPECT_EQ(opts["to"], "2026-01-02 03:04:05 06:07:08");
    EXPECT_EQ(opts["since"], "1h");                     // only --from and --to join
}

TEST(CliOptions, ALaterDeclarationTakesTheOptionString) {
    CliSandbox box;
    // On `config`, -h names the database host; only --help shows the help.
    CliRun help = box.run({"config", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("  -P P                  port\n  --help                Show help and exit.\n"),
              std::string::npos)
        << help.out;
    EXPECT_EQ(help.out.find("-h, --help"), std::string::npos);

    CliRun run = box.run({"config", "-h", "10.0.0.1", "-psecret", "-v"});
    EXPECT_EQ(run.status, 0) << run.out;
    auto opts = logged_opts(box.trace_log());
    EXPECT_EQ(opts["h"], "10.0.0.1");
    EXPECT_EQ(opts["p"], "***");  // the config leaf's -p is a secret
    EXPECT_EQ(opts["u"], "root@sys");
    EXPECT_EQ(box.trace_log().find("secret"), std::string::npos);
}

TEST(CliRun, InterruptEndsTheRunWithStatusOne) {
    CliSandbox box;
    CliRun r = box.run(with({"gather", "log"}, kNoConfig), "", /*pending_interrupt=*/true);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Keyboard Interrupt"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("vxdiag version"), std::string::npos);  // stopped before the home object
    EXPECT_EQ(r.out.find("Trace ID"), std::string::npos);
}

TEST(CliRun, FirstCtrlCEndsADatabaseConnectAtOnce) {
    // A server that takes the connection and never greets: the client waits
    // for it until its connect time-out unless Ctrl-C ends the wait.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    CliSandbox box;
    auto child = box.start({"config", "-h", "127.0.0.1", "-P", std::to_string(ntohs(a.sin_port)), "-u", "root@sys",
                            "-p", "x"});
    pollfd p{listener, POLLIN, 0};
    bool connected = ::poll(&p, 1, 60000) == 1;  // the connect has begun
    ::kill(child.pid, SIGINT);
    auto sent = std::chrono::steady_clock::now();
    CliRun r = child.wait();
    ::close(listener);
    ASSERT_TRUE(connected) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Keyboard Interrupt"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("command failed"), std::string::npos) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));  // the connect limit is 30 s
}

}  // namespace cli_run_sequence_test
