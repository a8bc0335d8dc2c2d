// Whole-number settings and ports: every number setting of the inner
// configuration against hostile values, and ports as numbers and texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/tool/checked_number.hpp"
#include "common/tool/yaml_utils.hpp"

namespace vxdiag {
namespace {

// The values as they reach a setting: YAML scalars of a configuration file
// (resolved as a YAML loader does) and the texts of --inner_config.
struct Hostile {
    const char* text;
};
const Hostile kHostile[] = {{"-1"},          {"2147483648"},          {"4294967296"},  {"9223372036854775808"},
                            {"1e400"},       {"99999999999999999999"}, {"abc"},         {"12abc"},
                            {"2.5"},         {"0x10000000000000000"},  {"''"},          {"[1]"}};

const std::vector<std::vector<std::string>> kSettings = {
    {"vxdiag", "basic", "file_number_limit"},
    {"vxdiag", "ssh_client", "transfer_stall_timeout"},
    {"vxdiag", "ssh_client", "cmd_exec_timeout"},
    {"analyze", "thread_nums"},
    {"gather", "thread_nums"},
    {"gather", "redact_processing_num"},
    {"check", "max_workers"},
    {"check", "task_log_max_lines"},
    {"check", "task_log_max_bytes"},
    {"check", "task_timeout_seconds"},
    {"check", "ssh_manager", "max_connections_per_node"},
    {"check", "ssh_manager", "idle_timeout"},
    {"gather", "redact_timeout_seconds"},
    {"agent", "db_query_timeout_seconds"},
};

Value with_setting(const std::vector<std::string>& path, const Value& v) {
    Value inner = Value::object();
    Value* at = &inner;
    for (size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i]];
    (*at)[path.back()] = v;
    return inner;
}

std::string dotted(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& p : path) out += (out.empty() ? "" : ".") + p;
    return out;
}

TEST(CheckedNumber, EveryNumberSettingRefusesHostileValuesNamingIt) {
    for (const auto& path : kSettings) {
        for (const auto& h : kHostile) {
            // As a configuration file gives it, and as --inner_config text.
            for (const Value& v : {YamlUtils::load(std::string("v: ") + h.text)["v"], Value(std::string(h.text))}) {
                SCOPED_TRACE(dotted(path) + " = " + v.dump());
                try {
                    check_inner_number_settings(with_setting(path, v));
                    ADD_FAILURE() << "accepted";
                } catch (const VXDIAGInvalidArgs& e) {
                    EXPECT_NE(std::string(e.what()).find(dotted(path)), std::string::npos) << e.what();
                }
            }
        }
        // The defaults' kind of value passes, as a number and as a text.
        EXPECT_NO_THROW(check_inner_number_settings(with_setting(path, Value(3))));
        EXPECT_NO_THROW(check_inner_number_settings(with_setting(path, Value(" 3 "))));
    }
    // Zero keeps its meaning where it has one; elsewhere it is refused.
    EXPECT_NO_THROW(check_inner_number_settings(with_setting({"gather", "thread_nums"}, Value(0))));
    EXPECT_THROW(check_inner_number_settings(with_setting({"vxdiag", "ssh_client", "transfer_stall_timeout"}, Value(0))),
                 VXDIAGInvalidArgs);
}

TEST(CheckedNumber, PortsAreOneTo65535AsNumbersAndTexts) {
    for (const char* bad : {"0", "-1", "65536", "4294970677", "18446744073709551616", "1e400", "80.5", "80x", "",
                            " ", "+", "[80]"}) {
        SCOPED_TRACE(bad);
        Value yaml = YamlUtils::load(std::string("v: ") + (*bad ? bad : "''"))["v"];
        EXPECT_THROW(checked_port(yaml, "vxcluster.db_port"), VXDIAGInvalidArgs);
        EXPECT_THROW(checked_port(Value(std::string(bad)), "vxcluster.db_port"), VXDIAGInvalidArgs);
    }
    EXPECT_EQ(checked_port(Value(1), "p"), 1);
    EXPECT_EQ(checked_port(Value(65535), "p"), 65535);
    EXPECT_EQ(checked_port(Value(" +2881 "), "p"), 2881);
    EXPECT_EQ(checked_port(Value(2881.0), "p"), 2881);
    try {
        checked_port(Value(4294970677LL), "vxcluster.db_port");
        FAIL();
    } catch (const VXDIAGInvalidArgs& e) {
        EXPECT_NE(std::string(e.what()).find("vxcluster.db_port must be a whole number from 1 to 65535, got 4294970677"),
                  std::string::npos)
            << e.what();
    }
    // The cluster's ports are checked where they are: db_port and each node's ssh_port.
    Value cluster = {{"db_port", 2881}, {"servers", {{{"ip", "10.0.0.1"}, {"ssh_port", "70000"}}}}};
    try {
        check_cluster_ports(cluster, "vxcluster");
        FAIL();
    } catch (const VXDIAGInvalidArgs& e) {
        EXPECT_NE(std::string(e.what()).find("ssh_port of the vxcluster node 10.0.0.1"), std::string::npos) << e.what();
    }
    cluster["servers"][0]["ssh_port"] = "22";
    EXPECT_NO_THROW(check_cluster_ports(cluster, "vxcluster"));
}

TEST(CheckedNumber, WholeNumberTextsStopAt64Bits) {
    EXPECT_EQ(parse_whole_number("9223372036854775807"), 9223372036854775807LL);
    EXPECT_EQ(parse_whole_number("-9223372036854775808"), std::numeric_limits<long long>::min());
    EXPECT_FALSE(parse_whole_number("9223372036854775808"));
    EXPECT_FALSE(parse_whole_number("-9223372036854775809"));
    EXPECT_FALSE(parse_whole_number("1 2"));
    EXPECT_FALSE(parse_whole_number("--1"));
    // A refused text is shown without its control characters.
    const Value control("\x1b[2J");
    try {
        checked_whole(&control, "s", 0, 1);
        FAIL();
    } catch (const VXDIAGInvalidArgs& e) {
        EXPECT_EQ(std::string(e.what()).find('\x1b'), std::string::npos);
    }
}

}  // namespace
}  // namespace vxdiag
