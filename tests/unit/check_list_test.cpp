// `check list`, seen from outside: the built binary in a sandboxed HOME with
// package files and task plug-ins under ~/.vxdiag/check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "cli_process.hpp"
#include "cli_result.hpp"

namespace check_list_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using cli_test::count;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

namespace {

// Inner-config override that puts the logger in silent mode; in that mode the run's stdout is
// parsed with vxtest::silent_result as a JSON document with code, data and error_data fields
// instead of the printed tables.
const std::vector<std::string> kSilent = {"--inner_config", "vxdiag.logger.silent=true"};

// Appends b to the copy a, keeping both orders, so "check", "list" stay ahead of extra options
// such as --all or kSilent.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A sandboxed HOME with the default config and an empty ~/.vxdiag/check work directory; each test
// drops package files and Lua task plug-ins into it before running the binary.
struct CheckHome {
    CliSandbox box;
    std::string work;
    CheckHome() : work(box.home + "/.vxdiag/check") {
        box.write_default_config();
        fs::create_directories(work);
    }
    // Writes text at rel under the work directory, creating missing parent directories, and sets
    // mode 0644 on the file.
    void file(const std::string& rel, const std::string& text) const {
        fs::path p = fs::path(work) / rel;
        fs::create_directories(p.parent_path());
        cli_test::write_file(p.string(), text);
        fs::permissions(p, fs::perms(0644));
    }
    // Builds a minimal plug-in under tasks/ whose table and get_task_info are named after the file
    // stem, e.g. "vxserver/system/ulimit.lua" gives a table ulimit returning info, plus issue_link
    // only when link is not empty; info and link are placed between double quotes as they are.
    void task(const std::string& rel, const std::string& info, const std::string& link = "") const {
        std::string stem = fs::path(rel).stem().string();
        file("tasks/" + rel, stem + " = {}\nfunction " + stem + ".get_task_info()\n  return {info = \"" + info + "\"" +
                                 (link.empty() ? "" : ", issue_link = \"" + link + "\"") + "}\nend\n");
    }
    // Runs the built binary as "check list" followed by args, inside the sandbox.
    CliRun run(const std::vector<std::string>& args = {}) const { return box.run(with({"check", "list"}, args)); }
};

// Two packages: ad, with English and Chinese text and a wildcard task pattern, and filter, which
// the listing is expected to leave out of the command rows.
const char* kServerPackages =
    "ad:\n  info_en: ad checks\n  info_cn: 广告检查\n  tasks: ['system.*']\n"
    "filter:\n  info_en: left out by default\n  tasks: [system.slow]\n";

}  // namespace

TEST(CheckList, PackagesPerTargetWithTheirCommands) {
    CheckHome h;
    h.file("vxserver_check_package.yaml", kServerPackages);
    h.file("vxproxy_check_package.yaml", "proxy_basic:\n  info_en: proxy checks\n  tasks: [a]\n");
    // A backup beside the live file offers nothing.
    h.file("vxserver_check_package.yaml.bak", "stale:\n  info_en: old\n");
    CliRun r = h.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, "[check cases about vxserver]:"), 1u);
    EXPECT_EQ(count(r.out, "[check cases about vxproxy]:"), 1u);
    // The proxy file's name sorts first; "all" is the first row of each table.
    EXPECT_LT(r.out.find("[check cases about vxproxy]:"), r.out.find("[check cases about vxserver]:"));
    // The default "all" row appears once in each target's table, so twice here.
    EXPECT_EQ(count(r.out, "vxdiag check run   "), 2u);
    EXPECT_THAT(r.out, HasSubstr("default check all task without filter   默认执行除filter组里的所有巡检项"));
    EXPECT_THAT(r.out, HasSubstr("vxdiag check run --cases=ad"));
    EXPECT_THAT(r.out, HasSubstr("vxdiag check run --vxproxy_cases=proxy_basic"));
    EXPECT_LT(r.out.find("vxdiag check run   "), r.out.find("--vxproxy_cases=proxy_basic"));
    EXPECT_THAT(r.out, Not(HasSubstr("left out by default")));
    EXPECT_THAT(r.out, Not(HasSubstr("stale")));

    // Silent mode gives the same listing as JSON: targets keyed and sorted, filter absent, and a
    // package without info_cn reported with an empty string.
    CliRun s = h.run(kSilent);
    auto doc = vxtest::silent_result(s.out);
    ASSERT_EQ(doc["code"], 200) << s.out;
    EXPECT_EQ(doc["data"].dump(),
              R"({"vxproxy":{"commands":[{"command":"vxdiag check run --vxproxy_cases=proxy_basic","info_cn":"","info_en":"proxy checks","name":"proxy_basic"}]},)"
              R"("vxserver":{"commands":[{"command":"vxdiag check run --cases=ad","info_cn":"广告检查","info_en":"ad checks","name":"ad"}]}})");
}

TEST(CheckList, AllListsEveryTaskAndReportsPluginsThatFail) {
    CheckHome h;
    h.file("vxserver_check_package.yaml", kServerPackages);
    h.task("vxserver/system/ulimit.lua", "ulimit settings", "https://example.invalid/ulimit");
    h.task("vxserver/disk/data_disk_full.lua", "data disk usage");
    // A file whose name starts with two underscores is expected never to be listed as a task.
    h.task("vxserver/__helpers.lua", "never a task");
    h.task("vxproxy/conn.lua", "proxy connections");
    // Lua that does not parse, one without a table named after its stem, and one whose
    // get_task_info raises: each should yield an error line, not a failed run.
    h.file("tasks/vxserver/broken.lua", "broken = {\n");
    h.file("tasks/vxserver/no_table.lua", "local x = 1\nhelper = {}\n");
    h.file("tasks/vxserver/bad_info.lua", "bad_info = {}\nfunction bad_info.get_task_info() error('no info') end\n");
    CliRun r = h.run({"--all"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("[ERROR] vxserver.no_table import failed: missing no_table attribute"));
    EXPECT_THAT(r.out, HasSubstr("[ERROR] load task vxserver.broken failed: "));
    EXPECT_THAT(r.out, HasSubstr("[ERROR] load task vxserver.bad_info failed: "));
    EXPECT_THAT(r.out, HasSubstr("no info"));
    EXPECT_THAT(r.out, HasSubstr("tasks of vxproxy:\nname: vxproxy.conn\ninfo: proxy connections\n\n"));
    // Expected names for vxserver drop the target prefix while the proxy task keeps "vxproxy.";
    // the issue_link line shows only for a task that gave one.
    EXPECT_THAT(r.out, HasSubstr("name: system.ulimit\ninfo: ulimit settings\nissue_link: https://example.invalid/ulimit\n"));
    EXPECT_THAT(r.out, HasSubstr("name: disk.data_disk_full\ninfo: data disk usage\n\n"));
    EXPECT_LT(r.out.find("tasks of vxproxy:"), r.out.find("tasks of vxserver:"));
    EXPECT_THAT(r.out, Not(HasSubstr("never a task")));

    auto doc = vxtest::silent_result(h.run(with({"--all"}, kSilent)).out);
    ASSERT_EQ(doc["code"], 200);
    // No proxy package file: the target is there with an empty list and its tasks.
    EXPECT_EQ(doc["data"]["vxproxy"].dump(),
              R"({"commands":[],"tasks":{"vxproxy.conn":{"info":"proxy connections","issue_link":""}}})");
    // Only the two working vxserver plug-ins are listed; the failing ones and the helper are not.
    EXPECT_EQ(doc["data"]["vxserver"]["tasks"].size(), 2u);
    EXPECT_EQ(doc["data"]["vxserver"]["tasks"]["system.ulimit"]["issue_link"], "https://example.invalid/ulimit");
}

TEST(CheckList, EmptyPackageFileMissingWorkPathAndBadYaml) {
    {
        CheckHome h;
        // An empty package file is not an error: code 200, an empty commands list, a note in the
        // trace log and no table header in plain output.
        h.file("vxserver_check_package.yaml", "");
        CliRun r = h.run(kSilent);
        auto doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 200);
        EXPECT_EQ(doc["data"].dump(), R"({"vxserver":{"commands":[]}})");
        EXPECT_THAT(h.box.trace_log(), HasSubstr("No data in check package: " + h.work + "/vxserver_check_package.yaml"));
        EXPECT_THAT(h.run().out, Not(HasSubstr("[check cases about vxserver]")));
    }
    {
        CheckHome h;
        // Without the work directory the run fails: code 500 with the path in error_data and exit
        // status 1.
        fs::remove_all(h.work);
        CliRun r = h.run(kSilent);
        auto doc = vxtest::silent_result(r.out);
        EXPECT_EQ(doc["code"], 500);
        EXPECT_THAT(doc["error_data"].get<std::string>(), HasSubstr(h.work));
        EXPECT_EQ(r.status, 1);
    }
    {
        CheckHome h;
        // Unparsable YAML gives code 500 with the package file's name in the error text.
        h.file("vxserver_check_package.yaml", "ad: [unclosed\n");
        auto doc = vxtest::silent_result(h.run(kSilent).out);
        EXPECT_EQ(doc["code"], 500);
        EXPECT_THAT(doc["error_data"].get<std::string>(), HasSubstr("vxserver_check_package.yaml"));
    }
}

}  // namespace check_list_test
