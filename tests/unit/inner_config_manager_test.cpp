/*
 * Tests how the inner configuration is assembled: built-in defaults, then a YAML file merged over
 * them, then "key=value" items merged on top. It also covers the console messages for a missing or
 * unparsable file and the errors for refused items. Each manager is given a console, the parsed
 * items as an object, and a file path. The tests read the merged result through config().
 */
#include "common/config/inner_config_manager.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "captured_io.hpp"
#include "temp_dir.hpp"

namespace inner_config_manager_test {

using namespace vxdiag;
using vxdiag::testing_util::CapturedIO;
using vxdiag::testing_util::TempDir;

// A missing file leaves the built-ins whole and prints a "not found" message that names the path.
TEST(InnerConfigManager, MissingFileReportsAndUsesBuiltIns) {
    TempDir dir;
    CapturedIO cap;
    InnerConfigManager m(cap.io, Value::object(), dir.file("conf/inner_config.yml"));
    EXPECT_EQ(m.config(), DEFAULT_INNER_CONFIG());
    EXPECT_NE(cap.text().find("Configuration file '" + dir.file("conf/inner_config.yml") + "' not found."),
              std::string::npos)
        << cap.text();
}

// Inside each top-level section, missing keys are filled from the built-ins, so check gets
// work_path and report. An object given in the file, such as vxdiag.basic, replaces the built-in
// object whole. An empty section such as analyze: {} takes the built-in section, and a section
// unknown to the built-ins, such as extra, is kept.
TEST(InnerConfigManager, MergesOneLevelDeepAndKeepsPartialGroups) {
    TempDir dir;
    std::string p = dir.write("conf/inner_config.yml",
                              "check:\n  max_workers: 2\nvxdiag:\n  basic:\n    telemetry: false\n"
                              "extra:\n  k: v\nanalyze: {}\n");
    InnerConfigManager m(IO::fake(), Value::object(), p);
    const Value& c = m.config();
    EXPECT_EQ(c["check"]["max_workers"], 2);
    EXPECT_EQ(c["check"]["work_path"], "~/.vxdiag/check");
    EXPECT_EQ(c["check"]["report"]["export_type"], "table");
    // The file's basic group is kept whole: no built-in keys are filled into it.
    EXPECT_EQ(c["vxdiag"]["basic"], (Value{{"telemetry", false}}));
    EXPECT_EQ(c["vxdiag"]["logger"], DEFAULT_INNER_CONFIG()["vxdiag"]["logger"]);
    EXPECT_EQ(c["analyze"], DEFAULT_INNER_CONFIG()["analyze"]);  // an empty section counts as missing
    EXPECT_EQ(c["gather"], DEFAULT_INNER_CONFIG()["gather"]);
    EXPECT_EQ(c["extra"]["k"], "v");
}

// A syntax error falls back to the built-ins and prints an error naming the file. An empty file,
// and one whose top level is a list, also yield the built-ins.
TEST(InnerConfigManager, UnparsableOrEmptyFileFallsBack) {
    TempDir dir;
    CapturedIO cap;
    std::string bad = dir.write("bad.yml", "check: [\n");
    InnerConfigManager m(cap.io, Value::object(), bad);
    EXPECT_EQ(m.config(), DEFAULT_INNER_CONFIG());
    EXPECT_NE(cap.text().find("Error parsing YAML file: " + bad), std::string::npos) << cap.text();

    InnerConfigManager empty(IO::fake(), Value::object(), dir.write("empty.yml", ""));
    EXPECT_EQ(empty.config(), DEFAULT_INNER_CONFIG());
    InnerConfigManager list(IO::fake(), Value::object(), dir.write("list.yml", "- a\n- b\n"));
    EXPECT_EQ(list.config(), DEFAULT_INNER_CONFIG());
}

// Dotted keys set only the named leaf, leaving its siblings at their built-in values. Values stay
// text: "False" and "4" are strings, not a bool and a number. For a repeated key the later item
// wins, and an item with an empty key is not refused.
TEST(InnerConfigManager, ItemsMergeDeeplyAsText) {
    TempDir dir;
    Value change = InnerConfigManager::parse_items(
        {"check.report.report_path=/tmp/r", "vxdiag.logger.silent=False", "=x", "check.max_workers=3",
         "check.max_workers=4"});
    InnerConfigManager m(IO::fake(), change, dir.file("none.yml"));
    EXPECT_EQ(m.config()["check"]["report"]["report_path"], "/tmp/r");
    EXPECT_EQ(m.config()["check"]["report"]["export_type"], "table");
    EXPECT_EQ(m.config()["vxdiag"]["logger"]["silent"], "False");
    EXPECT_EQ(m.config()["vxdiag"]["logger"]["error_stream"], "sys.stdout");
    EXPECT_EQ(m.config()["check"]["max_workers"], "4");
}

// Each refused item throws VXDIAGInvalidArgs whose message starts with "Key or val (<item>) is
// illegal: " and names the reason. A double dot gets the same reason as a leading or trailing dot.
// A missing '=' and a second '=' both give "exactly one".
TEST(InnerConfigManager, RefusedItems) {
    struct Case {
        const char* item;
        const char* reason;
    };
    const Case cases[] = {
        {"a=b=c", "exactly one"},
        {"check.max_workers=", "val is None"},
        {".check.max_workers=1", "Key starts or ends '.'"},
        {"check.max_workers.=1", "Key starts or ends '.'"},
        {"check..max_workers=1", "Key starts or ends '.'"},
        {"novalue", "exactly one"},
    };
    for (const auto& c : cases) {
        try {
            InnerConfigManager::parse_items({c.item});
            ADD_FAILURE() << c.item << " accepted";
        } catch (const VXDIAGInvalidArgs& e) {
            std::string msg = *e.message();
            EXPECT_EQ(msg.rfind(std::string("Key or val (") + c.item + ") is illegal: ", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
        }
    }
}

TEST(InnerConfigManager, ShippedFileMatchesBuiltIns) {
    // conf/inner_config.yml must carry every built-in key with the built-in value.
    InnerConfigManager m(IO::fake(), Value::object(), std::string(VXDIAG_SOURCE_DIR) + "/conf/inner_config.yml");
    // The walker recurses into objects and compares leaves, so extra keys in the shipped file are
    // allowed. A failed ASSERT_TRUE returns only from the current call of the walker.
    std::function<void(const Value&, const Value&, const std::string&)> check = [&](const Value& def, const Value& got,
                                                                                     const std::string& at) {
        for (auto it = def.begin(); it != def.end(); ++it) {
            ASSERT_TRUE(got.contains(it.key())) << at << "." << it.key();
            if (it.value().is_object()) check(it.value(), got[it.key()], at + "." + it.key());
            else EXPECT_EQ(got[it.key()], it.value()) << at << "." << it.key();
        }
    };
    check(DEFAULT_INNER_CONFIG(), m.config(), "");
}

// The path must be absolute and must contain conf/inner_config.yml.
TEST(InnerConfigManager, DefaultPathIsBesideTheExecutable) {
    std::string p = InnerConfigManager::default_path();
    EXPECT_EQ(p.front(), '/');
    EXPECT_NE(p.find("conf/inner_config.yml"), std::string::npos);
}

}  // namespace inner_config_manager_test
