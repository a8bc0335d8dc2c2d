#include <gtest/gtest.h>

#include "telemetry/telemetry.hpp"

using namespace vxdiag;

TEST(TelemetryText, CommandTextMasksAndQuotes) {
    EXPECT_EQ(Telemetry::command_text({"vxdiag", "gather", "log"}, {"--since", "1h"}),
              "cmd: vxdiag gather log. args:['--since', '1h']");
    EXPECT_EQ(Telemetry::command_text({"vxdiag", "analyze", "sql"}, {"--password", "abc", "--env", "it's\n"}),
              "cmd: vxdiag analyze sql. args:['--password', '***', '--env', 'it\\'s\\n']");
    EXPECT_EQ(Telemetry::command_text({"vxdiag", "tool", "crypto_config"}, {"--key=abcd"}),
              "cmd: vxdiag tool crypto_config. args:['--key=****']");
    EXPECT_EQ(Telemetry::command_text({"vxdiag", "update"}, {}), "cmd: vxdiag update. args:[]");
}
