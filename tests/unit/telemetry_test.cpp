/*
 * Checks the text telemetry builds from a command. command_text joins the command words and
 * single-quotes each argument, masking secret option values. A configured Telemetry also replaces
 * each host value with an HMAC of it under the configured secret, in the cmd_info field of
 * build_record's output. On config, -h counts as a host option; on other commands it does not.
 */
#include <gtest/gtest.h>

#include "telemetry/telemetry.hpp"

#include "common/value.hpp"

namespace telemetry_test {

using namespace vxdiag;

// Password and key values become ***, both as a separate word and after '='. A quote or newline
// inside a value is backslash-escaped within its single quotes. No arguments gives [].
TEST(TelemetryText, CommandTextMasksAndQuotes) {
    EXPECT_EQ(Telemetry::command_text({"vxdiag", "gather", "log"}, {"--since", "1h"}),
              "cmd: vxdiag gather log. args:['--since', '1h']");
    EXPECT_EQ(Telemetry::command_text({"vxdiag", "analyze", "sql"}, {"--password", "abc", "--env", "it's\n"}),
              "cmd: vxdiag analyze sql. args:['--password', '***', '--env', 'it\\'s\\n']");
    EXPECT_EQ(Telemetry::command_text({"vxdiag", "tool", "crypto_config"}, {"--key=abcd"}),
              "cmd: vxdiag tool crypto_config. args:['--key=***']");
    EXPECT_EQ(Telemetry::command_text({"vxdiag", "update"}, {}), "cmd: vxdiag update. args:[]");
}

TEST(TelemetryText, HostNamesInTheCommandAreHashedInTheReport) {
    const std::string key = "k3yS3cr3";
    Telemetry t;
    // The telemetry_secret given here is the key that hmac_hex uses below, so the expected strings
    // are built with the same function.
    t.configure(nullptr, Value{{"vxdiag", {{"services", {{"telemetry_server", "reports.invalid"}, {"telemetry_secret", key}}}}}});
    // The record is rebuilt on each call, so cmd_of reads the command pushed last.
    auto cmd_of = [&] { return Value::parse(t.build_record())["content"]["cmd_info"].get<std::string>(); };
    auto h = [&](const std::string& host) { return Telemetry::hmac_hex(key, host); };

    // Hosts appear in plain and '='-joined --config assignments, after --host, inside a JSON --env
    // object and in a KEY=value --env. The JSON is re-serialised with ': ' spacing and its
    // password is masked.
    t.push_command({"vxdiag", "analyze", "sql"},
                   {"--config", "db_host=db1.corp", "--config=nodes[0].ip=node7.corp", "--host", "h9.corp",
                    "--env", R"({"host":"e.corp","password":"pw"})", "--env", "HOST=env.corp", "--since", "1h"});
    std::string cmd = cmd_of();
    for (const char* raw : {"db1.corp", "node7.corp", "h9.corp", "e.corp", "env.corp", "pw"})
        EXPECT_EQ(cmd.find(raw), std::string::npos) << raw << " in " << cmd;
    EXPECT_EQ(cmd, "cmd: vxdiag analyze sql. args:['--config', 'db_host=" + h("db1.corp") +
                       "', '--config=nodes[0].ip=" + h("node7.corp") + "', '--host', '" + h("h9.corp") +
                       "', '--env', '{\"host\": \"" + h("e.corp") + "\", \"password\": \"***\"}', '--env', 'HOST=" +
                       h("env.corp") + "', '--since', '1h']");

    // On `config`, -h names the database host; elsewhere it is left alone.
    t.push_command({"vxdiag", "config"}, {"-h", "db.corp", "-u", "root", "-p", "secret"});
    EXPECT_EQ(cmd_of(), "cmd: vxdiag config. args:['-h', '" + h("db.corp") + "', '-u', 'root', '-p', '***']");
    // A lone -h with no value, on a command other than config, stays as it is.
    t.push_command({"vxdiag", "gather", "log"}, {"-h"});
    EXPECT_EQ(cmd_of(), "cmd: vxdiag gather log. args:['-h']");
}

}  // namespace telemetry_test
