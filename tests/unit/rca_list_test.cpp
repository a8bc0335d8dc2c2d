// `rca list`, seen from outside: the built binary in a sandboxed HOME with
// scene files under ~/.vxdiag/rca.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "cli_process.hpp"
#include "cli_result.hpp"

namespace rca_list_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using cli_test::count;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

// Extra arguments that make the logger silent through the inner configuration; runs that add them
// parse stdout with vxtest::silent_result into a document with "code" and "data" (or "error_data")
// instead of reading the printed table.
const std::vector<std::string> kSilent = {"--inner_config", "vxdiag.logger.silent=true"};

// A sandboxed HOME that holds the default configuration and an empty ~/.vxdiag/rca, where the
// tests write scene files before running the built binary.
struct RcaHome {
    CliSandbox box;
    std::string dir;
    // `dir` is built from `box.home`, which works only because `box` is declared first and so is
    // constructed before `dir`.
    RcaHome() : dir(box.home + "/.vxdiag/rca") {
        box.write_default_config();
        fs::create_directories(dir);
    }
    // Writes `text` at `rel` under the rca directory, creating any missing parent directories, and
    // sets mode 0644 so the file's mode does not depend on the umask.
    void file(const std::string& rel, const std::string& text) const {
        fs::path p = fs::path(dir) / rel;
        fs::create_directories(p.parent_path());
        cli_test::write_file(p.string(), text);
        fs::permissions(p, fs::perms(0644));
    }
    // The stem is used as both the file name and the Lua global's name, so a stem with a slash
    // puts the file in a subdirectory; `info_fields` is pasted as is into the table that
    // get_scene_info returns.
    void scene(const std::string& stem, const std::string& info_fields) const {
        file(stem + ".lua", stem + " = RcaScene:new(\"" + stem + "\")\nfunction " + stem +
                                ":get_scene_info()\n  return {" + info_fields + "}\nend\n");
    }
    // Always runs `rca list`, followed by `extra`, inside the sandbox.
    CliRun run(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"rca", "list"};
        args.insert(args.end(), extra.begin(), extra.end());
        return box.run(args);
    }
};

// One run mixes good scenes, a file with a syntax error, a file that defines no global of its own
// name, and a non-Lua file; the failures are reported as lines of output and the exit status stays
// 0.
TEST(RcaList, ScenesWithTheirCommandsAndFailingFiles) {
    RcaHome h;
    h.scene("alpha_scene", "info_en = 'alpha trouble', info_cn = '阿尔法故障', example = 'vxdiag rca run --scene=alpha_scene --env a=1'");
    h.scene("beta_scene", "info_en = 'beta trouble', info_cn = 'beta', example = ''");
    h.scene("abcd", "info_en = 'short stem', info_cn = 'x'");
    h.scene("sub/gamma_scene", "info_en = 'nested', info_cn = 'x'");
    h.file("broken_scene.lua", "broken_scene = RcaScene:new(\"broken_scene\"\n");
    h.file("lost_scene.lua", "local helper = 1\nother_name = {}\n");
    h.file("notes_scene.txt", "not lua");

    CliRun r = h.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("[ERROR] broken_scene import_module failed"));
    EXPECT_THAT(r.out, HasSubstr("[ERROR] lost_scene import_module failed"));
    // A listed row is the command, info_en and info_cn, separated by three blanks.
    EXPECT_THAT(r.out, HasSubstr("vxdiag rca run --scene=alpha_scene --env a=1   alpha trouble   阿尔法故障"));
    // beta's example is empty, yet it still gets a command that is built from its name.
    EXPECT_THAT(r.out, HasSubstr("vxdiag rca run --scene=beta_scene"));
    EXPECT_LT(r.out.find("alpha trouble"), r.out.find("beta trouble"));
    // Neither abcd nor the scene in the subdirectory is listed.
    EXPECT_THAT(r.out, Not(HasSubstr("short stem")));
    EXPECT_THAT(r.out, Not(HasSubstr("nested")));
    // The reason a file failed stands before its line.
    EXPECT_LT(r.out.find("broken_scene.lua"), r.out.find("broken_scene import_module failed"));

    // In the silent form, data is keyed by scene name; nlohmann::json sorts object keys, so this
    // string comparison does not depend on the order of the listing.
    auto doc = vxtest::silent_result(h.run(kSilent).out);
    ASSERT_EQ(doc["code"], 200) << doc.dump();
    EXPECT_EQ(doc["data"].dump(),
              R"({"alpha_scene":{"command":"vxdiag rca run --scene=alpha_scene --env a=1","info_cn":"阿尔法故障","info_en":"alpha trouble","name":"alpha_scene"},)"
              R"("beta_scene":{"command":"vxdiag rca run --scene=beta_scene","info_cn":"beta","info_en":"beta trouble","name":"beta_scene"}})");
}

// When no scene loads, the command still exits 0 and prints an empty table, and the silent form
// returns code 200 with an empty object.
TEST(RcaList, EveryFileFailingGivesAnEmptyTable) {
    RcaHome h;
    h.file("broken_scene.lua", "this is not lua\n");
    h.file("lost_scene.lua", "x = 1\n");
    CliRun r = h.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The frame of a table that has no rows.
    EXPECT_THAT(r.out, HasSubstr("-----\n\n-----\n-----\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("info_en")));
    auto doc = vxtest::silent_result(h.run(kSilent).out);
    EXPECT_EQ(doc["code"], 200);
    EXPECT_EQ(doc["data"], nlohmann::json::object());
}

// A scene whose info lacks info_cn ends the listing with code 500 and exit status 1; once that
// file is gone, the scene that has no get_scene_info is the next failure.
TEST(RcaList, DescriptionFailuresAndDirectories) {
    {
        RcaHome h;
        h.scene("alpha_scene", "info_en = 'alpha'");
        h.file("plain_scene.lua", "plain_scene = RcaScene:new('plain_scene')\n");
        CliRun r = h.run(kSilent);
        auto doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 500);
        EXPECT_EQ(doc["error_data"], "RcaScenesListHandler Exception: rca scene alpha_scene: get_scene_info() gave no info_cn");
        EXPECT_EQ(r.status, 1);
        // Removing alpha leaves plain_scene as the only scene, so the next error can only name it.
        fs::remove(h.dir + "/alpha_scene.lua");
        doc = vxtest::silent_result(h.run(kSilent).out);
        EXPECT_EQ(doc["error_data"], "RcaScenesListHandler Exception: rca (plain_scene)  scene.get_scene_info() undefined");
    }
    {
        RcaHome h;
        // With an empty scene directory the silent form gives code 500; the longer message may go
        // to stdout, stderr or the trace log, so all three are searched together.
        CliRun r = h.run(kSilent);
        auto doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 500);
        EXPECT_EQ(doc["error_data"], "RcaScenesListHandler Exception: no rca scene found in " + h.dir);
        EXPECT_THAT(r.out + r.err + h.box.trace_log(), HasSubstr("no rca scene found! Please check RCA_WORK_PATH: " + h.dir));
    }
    {
        RcaHome h;
        // With the directory missing, the command warns and falls back to the default path, yet
        // still exits 0 and prints the exception text.
        fs::remove_all(h.dir);
        CliRun r = h.run();
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, HasSubstr("[WARN] input rca work_path not exists: ~/.vxdiag/rca, use default path ~/.vxdiag/rca"));
        EXPECT_THAT(r.out, HasSubstr("RcaScenesListHandler Exception: cannot read the rca scene directory " + h.dir));
    }
}

}  // namespace rca_list_test
