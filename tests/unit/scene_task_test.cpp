// The pure parts of the scene engine: scene names of task files, the
// splitting of --scene, versions found in version texts, the window from the
// time options, the SQL result file series and paths confined to the pack.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include "common/errors.hpp"

#include "captured_io.hpp"
#include "common/errors.hpp"
#include "common/tool/time_utils.hpp"
#include "handler/gather/scenes/code_scene.hpp"
#include "handler/gather/scenes/scene_task.hpp"
#include "handler/gather/step/step_sql_handler.hpp"
#include "temp_dir.hpp"

namespace scene_task_test {

using namespace vxdiag;
namespace fs = std::filesystem;
using vxdiag::testing_util::TempDir;

TEST(SceneTask, NamesOfTaskFilesAndTheirTypes) {
    EXPECT_EQ(scene::scene_name_of("/t/vxserver/base.yaml"), "vxserver.base");
    EXPECT_EQ(scene::scene_name_of("/t/a/b.c.yaml"), "a.b");  // up to the first "."
    EXPECT_EQ(scene::scene_name_of("/t/other/deep/x.lua"), "deep.x");
    EXPECT_TRUE(scene::is_task_file("x.yaml"));
    EXPECT_FALSE(scene::is_task_file("x.yml"));
    EXPECT_FALSE(scene::is_task_file("yaml"));
    EXPECT_EQ(scene::scene_type_of(" vxproxy.b"), "vxproxy");
    EXPECT_EQ(scene::scene_type_of("nodot"), "nodot");
}

TEST(SceneTask, SplittingTheSceneOption) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"vxserver.base", {"vxserver.base"}},
        {"{vxserver.a;vxproxy.b}", {"vxserver.a", "vxproxy.b"}},
        // Not trimmed: the second name begins with the blank.
        {"vxserver.a, vxserver.b", {"vxserver.a", " vxserver.b"}},
        {"{a}{b},c;;d", {"ab", "c", "", "d"}},
        {"", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(scene::split_scene_names(c.text), c.names) << c.text;
}

TEST(SceneTask, DottedVersionOfAVersionText) {
    struct Case {
        std::string text;
        std::optional<std::string> version;
    } cases[] = {
        {"4.2.1.0", "4.2.1.0"},
        {"4.2.1.0-100", "4.2.1.0"},
        {"4.2.1", "4.2.1"},
        {"1.2.3.4.5", "1.2.3.4"},
        {"vxserver (Vexora_CE 3.1.4)", "3.1.4"},
        {"12.3 then 4.5.6", "4.5.6"},
        {"4.2", std::nullopt},
        {"", std::nullopt},
        {"v.1.2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scene::dotted_version(c.text), c.version) << c.text;
}

TEST(SceneTask, TaskListKeepsFirstAppearance) {
    scene::TaskList list;
    scene::put_task(list, {"a", "yaml", Value{{"n", 1}}, nullptr});
    scene::put_task(list, {"b", "yaml", Value{{"n", 2}}, nullptr});
    scene::put_task(list, {"a", "yaml", Value{{"n", 3}}, nullptr});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "a");
    EXPECT_EQ(list[0].content["n"], 3);
    EXPECT_TRUE(scene::has_task(list, "b"));
    EXPECT_FALSE(scene::has_task(list, "c"));
}

TEST(SceneTask, WindowFromTheTimeOptions) {
    using vxdiag::testing_util::CapturedIO;
    {
        // Both ends: taken as written, nothing printed.
        CapturedIO io;
        auto w = scene::scene_window(Value{{"from", "2025-01-02 03:04:05"}, {"to", "2025-01-02 04:00:00"}}, io.io);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->from_time, "2025-01-02 03:04:05");
        EXPECT_EQ(w->to_time, "2025-01-02 04:00:00");
        EXPECT_EQ(io.text(), "");
    }
    {
        // Malformed, reversed and equal ends are refused with their messages.
        CapturedIO io;
        EXPECT_FALSE(scene::scene_window(Value{{"from", "2025-01-02"}, {"to", "2025-01-02 04:00:00"}}, io.io));
        EXPECT_NE(io.text().find("Error: Datetime is invalid. Must be in format yyyy-mm-dd hh:mm:ss. "
                                 "from_datetime=2025-01-02, to_datetime=2025-01-02 04:00:00"),
                  std::string::npos)
            << io.text();
        for (const char* to : {"2025-01-02 03:04:04", "2025-01-02 03:04:05"})
            EXPECT_FALSE(scene::scene_window(Value{{"from", "2025-01-02 03:04:05"}, {"to", to}}, io.io));
        std::string out = io.text();
        size_t first = out.find("Error: from datetime is larger than to datetime, please check.");
        ASSERT_NE(first, std::string::npos);
        EXPECT_NE(out.find("Error: from datetime is larger than to datetime, please check.", first + 1),
                  std::string::npos);
    }
    {
        // A lone --from falls back to --since; the window ends a minute after now.
        CapturedIO io;
        auto w = scene::scene_window(Value{{"from", "2025-01-02 03:04:05"}, {"since", "2h"}}, io.io);
        ASSERT_TRUE(w);
        auto from = TimeUtils::parse_option_time(w->from_time), to = TimeUtils::parse_option_time(w->to_time);
        ASSERT_TRUE(from && to);
        EXPECT_EQ(TimeUtils::datetime_to_us(*to) - TimeUtils::datetime_to_us(*from), (2 * 3600 + 60) * 1000000LL);
        EXPECT_EQ(io.text(), "gather from_time: " + w->from_time + ", to_time: " + w->to_time + "\n");
    }
    {
        // Display scenes do not print the --since window.
        CapturedIO io;
        ASSERT_TRUE(scene::scene_window(Value{{"since", "2h"}}, io.io, false));
        EXPECT_EQ(io.text(), "");
    }
    {
        // No option at all: the last 30 minutes, said so.
        CapturedIO io;
        auto w = scene::scene_window(Value::object(), io.io);
        ASSERT_TRUE(w);
        EXPECT_EQ(io.text().rfind("No time option provided, default processing is based on the last 30 minutes\n", 0),
                  0u);
        auto from = TimeUtils::parse_option_time(w->from_time), to = TimeUtils::parse_option_time(w->to_time);
        EXPECT_EQ(TimeUtils::datetime_to_us(*to) - TimeUtils::datetime_to_us(*from), 31 * 60 * 1000000LL);
        // A --since that is no duration fails outward (the run's failure result).
        EXPECT_ANY_THROW(scene::scene_window(Value{{"since", "5x"}}, io.io));
    }
}

TEST(SceneTask, EnvMapAndTaskVariables) {
    Value env = scene::scene_env(Value{{"env", Value::array({"a=1", "b='x y'", " d = v ", "noeq", "a=2", "c=\"q\""})}});
    EXPECT_EQ(env, Value::parse(R"({"a": "2", "b": "x y", "d": "v", "c": "q"})"));
    Value vars = scene::scene_task_variables(Value::parse(R"([{"ip": "1", "home_path": "/s"}])"), Value::array(),
                                             {"2025-01-01 00:00:00", "2025-01-01 01:00:00"});
    EXPECT_EQ(vars, Value::parse(R"({"vxserver_data_dir": "/s", "vxproxy_data_dir": "",
        "from_time": "2025-01-01 00:00:00", "to_time": "2025-01-01 01:00:00"})"));
}

TEST(SceneTask, SqlResultFileSeries) {
    EXPECT_EQ(StepSQLHandler::next_report_file("/p/sql_result.txt"), "/p/sql_result_1.txt");
    EXPECT_EQ(StepSQLHandler::next_report_file("/p/sql_result_1.txt"), "/p/sql_result_2.txt");
    EXPECT_EQ(StepSQLHandler::next_report_file("/p/sql_result_9.txt"), "/p/sql_result_10.txt");
    EXPECT_EQ(StepSQLHandler::next_report_file("/p/sql_result_99999999999999999999.txt"),
              "/p/sql_result_100000000000000000000.txt");

    // A full file passes the entry on; sparse files make "full" cheap.
    TempDir dir;
    std::string first = dir.file("sql_result.txt");
    EXPECT_EQ(StepSQLHandler::report_file_for(first), first);
    auto sparse = [](const std::string& path, uintmax_t size) {
        std::ofstream(path).close();
        fs::resize_file(path, size);
    };
    sparse(first, StepSQLHandler::REPORT_FILE_LIMIT - 1);
    EXPECT_EQ(StepSQLHandler::report_file_for(first), first);
    sparse(first, StepSQLHandler::REPORT_FILE_LIMIT);
    EXPECT_EQ(StepSQLHandler::report_file_for(first), dir.file("sql_result_1.txt"));
    sparse(dir.file("sql_result_1.txt"), StepSQLHandler::REPORT_FILE_LIMIT + 5);
    EXPECT_EQ(StepSQLHandler::report_file_for(first), dir.file("sql_result_2.txt"));
}

TEST(SceneTask, PathsConfinedToThePack) {
    TempDir dir;
    std::string pack = dir.file("pack");
    fs::create_directories(pack + "/sub");
    fs::create_symlink("/etc", pack + "/link");
    EXPECT_EQ(CodeSceneHost::confined_path(pack, "a.txt"), pack + "/a.txt");
    EXPECT_EQ(CodeSceneHost::confined_path(pack, "sub/../b.txt"), pack + "/b.txt");
    EXPECT_EQ(CodeSceneHost::confined_path(pack, "new/dir/c.txt"), pack + "/new/dir/c.txt");
    for (const char* bad : {"", ".", "..", "../x", "sub/../../x", "/etc/passwd", "link/passwd", "link"})
        EXPECT_THROW(CodeSceneHost::confined_path(pack, bad), VXDIAGInvalidArgs) << bad;
}

}  // namespace scene_task_test
