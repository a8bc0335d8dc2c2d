// Scene version ranges and the database's log levels.
#include <gtest/gtest.h>

#include "common/context.hpp"
#include "common/errors.hpp"
#include "common/version_filter.hpp"
#include "common/vx_log_level.hpp"

namespace vxdiag::plugin_version_filter_test {
namespace {

// Matching is exact and case-sensitive, with no trimming. "warn", " WARN", "WARNING", "NOTSET" and
// the empty name all give 0.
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

TEST(FilterByVersion, ChoosesTheFirstAdmittingStepSet) {
    Value two = Value::parse(R"js([{"version": "[4.0.0.0,4.2.0.0)", "name": "old"},
                                 {"version": "[4.2.0.0, *]", "name": "new"}])js");
    Value open_low = Value::parse(R"js([{"version": "(4.2.0.0,*]"}])js");
    Value first_free = Value::parse(R"js([{"name": "any"}, {"version": "[1.0,2.0]"}])js");
    Value blanks = Value::parse(R"js([{"version": " ( * , 4.2.1.0 ] "}])js");
    // Parts compare as numbers, so 4.10.2 lies inside [4.9.0,4.11.0) because 10 is greater than 9.
    Value numeric = Value::parse(R"js([{"version": "[4.9.0,4.11.0)"}])js");
    Value exact = Value::parse(R"js([{"version": "[4.2.1.0,5.0]"}, {"version": "(4.2.1,5.0)"}])js");
    struct Case {
        const Value& steps;
        const char* version;
        int index;
    } cases[] = {
        {two, "4.2.0.0", 1},        {two, "4.1.3.0", 0},         {two, "4.0.0.0", 0},     {two, "3.2.4.1", -1},
        {two, "5.1", 1},            {open_low, "4.2.0.0", -1},   {open_low, "4.2.0.1", 0}, {first_free, "9.9", 0},
        {blanks, "4.2.1.0", 0},     {blanks, "0.1", 0},          {numeric, "4.10.2", 0},  {numeric, "4.11.0", -1},
        // Equality at an end is equality of the texts; 4.2.1.0 is greater than 4.2.1.
        {exact, "4.2.1", -1},       {exact, "4.2.1.0", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filter_by_version(c.steps, {{"version", c.version}}), c.index) << c.version << " in " << c.steps;
    // An empty step list admits nothing.
    EXPECT_EQ(filter_by_version(Value::array(), {{"version", "4.2"}}), -1);
}

// An empty, absent or null cluster version gives 0, and the malformed range in that step raises
// nothing.
TEST(FilterByVersion, MissingClusterVersionGivesZero) {
    Value bad = Value::parse(R"js([{"version": "no range at all"}])js");
    EXPECT_EQ(filter_by_version(bad, {{"version", ""}}), 0);
    EXPECT_EQ(filter_by_version(bad, Value::object()), 0);
    EXPECT_EQ(filter_by_version(bad, {{"version", nullptr}}), 0);
}

TEST(FilterByVersion, MalformedRangesFail) {
    struct Case {
        const char* steps;
        const char* reason;
    } cases[] = {
        {R"js([{"version": "[4.0.0.0]"}])js", "separated by \",\""},
        {R"js([{"version": "[1,2,3]"}])js", "separated by \",\""},
        {R"js([{"version": "4.0,5.0"}])js", "must begin with [ or ("},
        {R"js([{"version": 4}])js", "filter_by_version steps_version Exception : the type of version is not string"},
        {R"js([{"version": "[4.x,5.0]"}])js", "invalid version part"},
    };
    // Every malformed range throws a VXDIAGException whose message starts with "filter_by_version
    // Exception : " and contains the specific reason.
    for (const auto& c : cases) {
        try {
            filter_by_version(Value::parse(c.steps), {{"version", "4.5"}});
            ADD_FAILURE() << c.steps << " accepted";
        } catch (const VXDIAGException& e) {
            std::string what = e.what();
            EXPECT_EQ(what.rfind("filter_by_version Exception : ", 0), 0u) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}

// The context has fake IO and no vxproxy_nodes. vxstore is refused as unsupported, and vxproxy
// fails on the missing nodes. Both messages are compared in full.
TEST(GetVersionByType, UnsupportedTypeAndMissingProxyFailWithTheComponentNamed) {
    HandlerContext ctx("test", "test");
    ctx.stdio = IO::fake();
    struct Case {
        const char* type;
        const char* text;
    } cases[] = {
        {"vxstore", "can't get vxstore version, Exception: type is vxstore . No support to get the version"},
        {"vxproxy", "can't get vxproxy version, Exception: vxproxy_nodes is not exist. get_vxproxy_version fail"},
    };
    for (const auto& c : cases) {
        try {
            get_version_by_type(ctx, c.type);
            ADD_FAILURE() << c.type << " gave a version";
        } catch (const VXDIAGException& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

}  // namespace
}  // namespace vxdiag::plugin_version_filter_test
