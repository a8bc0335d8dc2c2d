// Scene version ranges and the database's log levels.
#include <gtest/gtest.h>

#include "common/vx_log_level.hpp"

namespace vxdiag {
namespace {

TEST(VXLogLevel, NamesMapToNumbersExactly) {
    struct Case {
        const char* name;
        int level;
    } cases[] = {
        {"CRITICAL", 50}, {"FATAL", 50}, {"ERROR", 40}, {"EDIAG", 35}, {"WARN", 30},   {"WDIAG", 25},
        {"INFO", 20},     {"TRACE", 15}, {"DEBUG", 10}, {"warn", 0},   {" WARN", 0},   {"WARNING", 0},
        {"NOTSET", 0},    {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(VXLogLevel::get_log_level(c.name), c.level) << c.name;
}

}  // namespace
}  // namespace vxdiag
