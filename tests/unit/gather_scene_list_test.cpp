// `gather scene list` and `display scene list`: the binary with a sandboxed
// HOME (offline: no cluster is contacted).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli_process.hpp"
#include "cli_result.hpp"
#include "common/tool/time_utils.hpp"

namespace gather_scene_list_test {

using cli_test::CliSandbox;
namespace fs = std::filesystem;

// This inner config makes the binary print its JSON result, which silent_result reads.
const std::vector<std::string> kSilent = {"--inner_config", "vxdiag.logger.silent=true"};

// Places a task file at HOME/.vxdiag/<kind>/tasks/<rel> in the sandbox, creating any missing
// directories first.
void write_task(const CliSandbox& box, const std::string& kind, const std::string& rel, const std::string& text) {
    fs::path p = fs::path(box.home) / ".vxdiag" / kind / "tasks" / rel;
    fs::create_directories(p.parent_path());
    cli_test::write_file(p.string(), text);
}

std::string task(const std::string& command, const std::string& en, const std::string& cn) {
    return "info_en: " + en + "\ninfo_cn: " + cn + "\ncommand: " + command +
           "\ntask:\n  - version: \"[4.0.0.0,*]\"\n    steps:\n      - {type: sql, sql: select 1}\n";
}

TEST(GatherSceneList, WithoutTasksDirectoryTheBuiltInScenesAreListed) {
    CliSandbox box;
    auto r = box.run({"gather", "scene", "list"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A missing tasks directory is only reported, and the built-in scenes are still listed with
    // status 0.
    EXPECT_NE(r.out.find("Failed to find yaml task path: " + box.home + "/.vxdiag/gather/tasks/"), std::string::npos)
        << r.out;
    size_t title = r.out.find("\n[Vxserver Problem Gather Scenes]:\n");
    ASSERT_NE(title, std::string::npos);
    // Searching past the first heading finds no second one, so only the server group is printed.
    EXPECT_EQ(r.out.find("Problem Gather Scenes]", title + 40), std::string::npos);  // one group only
    size_t at = title;
    // Each name is searched from where the previous one was found, which proves both that it is
    // present and that the names are in sorted order.
    for (const char* name : {"cpu_high", "perf_sql", "px_collect_log", "rollback_transaction", "sql_err"}) {
        size_t p = r.out.find(std::string("--scene=vxserver.") + name, at);
        ASSERT_NE(p, std::string::npos) << name << "\n" << r.out;
        at = p;
    }
    EXPECT_NE(r.out.find("[SQL\xE6\x80\xA7\xE8\x83\xBD\xE9\x97\xAE\xE9\xA2\x98]"), std::string::npos);  // 性能问题
    // Piped: no colour codes.
    EXPECT_EQ(r.out.find("\033["), std::string::npos);

    auto silent = box.run({"gather", "scene", "list", kSilent[0], kSilent[1]});
    auto doc = vxtest::silent_result(silent.out);
    ASSERT_EQ(doc["code"], 200) << silent.out;
    // Only the server group has scenes, so data holds only its key.
    ASSERT_EQ(doc["data"].size(), 1u);
    const auto& scenes = doc["data"]["sorted_vxserver_tasks"];
    std::vector<std::string> names;
    // nlohmann::json objects iterate in key order, so this list shows the keys held and not the
    // order the binary wrote them in.
    for (auto it = scenes.begin(); it != scenes.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"vxserver.cpu_high", "vxserver.perf_sql", "vxserver.px_collect_log",
                                               "vxserver.rollback_transaction", "vxserver.sql_err"}));
    EXPECT_EQ(scenes["vxserver.perf_sql"],
              nlohmann::json::parse(R"({"name": "vxserver.perf_sql", "command": "vxdiag gather scene run )"
                                    R"(--scene=vxserver.perf_sql --env host=127.0.0.1 --env port=2881 --env )"
                                    R"(user=test@test --env password=****** --env database=test --env trace_id=Yxx",)"
                                    R"( "info_en": "[SQL performance problem]", "info_cn": "[SQL性能问题]"})"));
    std::string px = scenes["vxserver.px_collect_log"]["command"];
    EXPECT_EQ(px.rfind("vxdiag gather scene run --scene=vxserver.px_collect_log --env trace_id=Yxx --env "
                       "estimated_time='",
                       0),
              0u);
    // The sample command ends with estimated_time=' and a time, and then a trailing space.
    EXPECT_EQ(px.back(), ' ');
}

TEST(GatherSceneList, GroupsOrderAndFilesThatCannotBeListed) {
    CliSandbox box;
    write_task(box, "gather", "vxserver/zeta.yaml", task("vxdiag gather scene run --scene=vxserver.zeta", "Zeta", "末"));
    write_task(box, "gather", "vxserver/perf_sql.yaml", task("mine", "my own", "我的"));
    write_task(box, "gather", "vxproxy/b.yaml", task("vxdiag gather scene run --scene=vxproxy.b", "Proxy B", "代理"));
    write_task(box, "gather", "vxproxy/a.yaml", task("vxdiag gather scene run --scene=vxproxy.a", "Proxy A", "代理甲"));
    // Both files yield the scene name custom.a, since the name is cut at the first dot of the file
    // name.
    write_task(box, "gather", "custom/a.b.yaml", task("first", "first file", "一"));
    write_task(box, "gather", "custom/a.c.yaml", task("second", "second file", "二"));
    write_task(box, "gather", "custom/b1.yaml", task("good one", "good", "好"));
    // A YAML list, broken YAML, a file without info_cn and a non-YAML file test each way a file
    // can fail to be listed.
    write_task(box, "gather", "custom/b2.yaml", "- a list\n- not a map\n");
    write_task(box, "gather", "custom/b3.yaml", "info_en: [broken\n");
    write_task(box, "gather", "custom/b4.yaml", "info_en: no chinese\ncommand: b4\n");
    write_task(box, "gather", "custom/b5.yaml", task("good two", "good", "好"));
    write_task(box, "gather", "custom/notes.txt", "not a task");

    auto r = box.run({"gather", "scene", "list"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t other = r.out.find("[Other Problem Gather Scenes]:"), proxy = r.out.find("[Vxproxy Problem Gather Scenes]:"),
           server = r.out.find("[Vxserver Problem Gather Scenes]:");
    ASSERT_NE(other, std::string::npos) << r.out;
    EXPECT_LT(other, proxy);
    EXPECT_LT(proxy, server);
    // Both good files around the bad ones are listed; each bad one has its line.
    EXPECT_NE(r.out.find("good one"), std::string::npos);
    EXPECT_NE(r.out.find("good two"), std::string::npos);
    // Only b2 and b3 give errors; b4 gets a warning and is still listed, and notes.txt is ignored
    // without a message.
    EXPECT_EQ(cli_test::count(r.out, "[ERROR] get all yaml task failed, error: "), 2u) << r.out;
    EXPECT_NE(r.out.find("b2.yaml"), std::string::npos);
    EXPECT_NE(r.out.find("b3.yaml"), std::string::npos);
    EXPECT_NE(r.out.find("[WARN] task file " + box.home + "/.vxdiag/gather/tasks/custom/b4.yaml has no ['info_cn']"),
              std::string::npos)
        << r.out;
    // Two files of one scene name: the later one in the walk.
    EXPECT_NE(r.out.find("second file"), std::string::npos);
    // Of the two custom.a files, the one found later in the walk (a.c) replaces the earlier one.
    EXPECT_EQ(r.out.find("first file"), std::string::npos);
    // A built-in scene replaces the task file of its name.
    EXPECT_EQ(r.out.find("my own"), std::string::npos);
    // Within a group, rows are sorted by name even though b.yaml was written before a.yaml.
    EXPECT_LT(r.out.find("Proxy A"), r.out.find("Proxy B"));

    // The groups' tables, exactly: widths count characters, not display cells.
    const std::string rule(41 + 7 + 3 + 5, '-');
    const std::string expected_proxy = "[Vxproxy Problem Gather Scenes]:\n" + rule + "\n" + "command" +
                                       std::string(34, ' ') + "   info_en   info_cn\n" + rule + "\n" +
                                       "vxdiag gather scene run --scene=vxproxy.a   Proxy A   代理甲\n"
                                       "vxdiag gather scene run --scene=vxproxy.b   Proxy B   代理 \n" +
                                       rule + "\n";
    EXPECT_NE(r.out.find(expected_proxy), std::string::npos) << r.out;

    auto silent = box.run({"gather", "scene", "list", kSilent[0], kSilent[1]});
    auto doc = vxtest::silent_result(silent.out);
    ASSERT_EQ(doc["code"], 200) << silent.out;
    std::vector<std::string> keys;
    for (auto it = doc["data"].begin(); it != doc["data"].end(); ++it) keys.push_back(it.key());
    // All three groups now hold scenes.
    EXPECT_EQ(keys, (std::vector<std::string>{"sorted_other_tasks", "sorted_vxproxy_tasks", "sorted_vxserver_tasks"}));
    const auto& custom = doc["data"]["sorted_other_tasks"];
    std::vector<std::string> names;
    for (auto it = custom.begin(); it != custom.end(); ++it) names.push_back(it.key());
    // b2 and b3 are missing and custom.a appears once.
    EXPECT_EQ(names, (std::vector<std::string>{"custom.a", "custom.b1", "custom.b4", "custom.b5"}));
    // A task file's whole content, its step list included.
    EXPECT_EQ(custom["custom.b1"]["task"][0]["steps"][0]["sql"], "select 1");
    EXPECT_EQ(custom["custom.b1"]["name"], "custom.b1");
}

TEST(GatherSceneList, ProgramStartTimeInTheSampleCommand) {
    CliSandbox box;
    auto r = box.run({"gather", "scene", "list", kSilent[0], kSilent[1]});
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out;
    std::string px = doc["data"]["sorted_vxserver_tasks"]["vxserver.px_collect_log"]["command"];
    size_t q = px.find("estimated_time='");
    ASSERT_NE(q, std::string::npos);
    // The 19 characters after the 16-character prefix estimated_time=' are the listed time.
    auto listed = vxdiag::TimeUtils::parse_option_time(px.substr(q + 16, 19));
    ASSERT_TRUE(listed) << px;
    // The first line of the run's trace log is written after the start.
    std::string log = box.trace_log();
    ASSERT_GT(log.size(), 25u);
    // The first character of the log line is skipped before the 19-character time is read.
    auto first = vxdiag::TimeUtils::parse_option_time(log.substr(1, 19));
    ASSERT_TRUE(first) << log.substr(0, 80);
    int64_t listed_us = vxdiag::TimeUtils::datetime_to_us(*listed), first_us = vxdiag::TimeUtils::datetime_to_us(*first);
    // The listed time is not after the first log line and at most one second before it, which
    // allows for the listed time being kept to whole seconds.
    EXPECT_LE(listed_us, first_us);
    EXPECT_GE(listed_us, first_us - 1000000);
}

TEST(GatherSceneList, RowsAreGreenOnATerminal) {
    // Colour is only written to a terminal, so a tmux pane supplies one; without tmux the test is
    // skipped.
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    CliSandbox box;
    // Wraps text in single quotes for the shell, writing each embedded quote as '\''.
    auto quote = [](const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    // The process id in the socket name keeps concurrent test runs off each other's tmux server.
    const std::string socket = "vxdiag_scene_list_" + std::to_string(getpid());
    const std::string rc = box.home + "/rc.txt";
    // The exit status goes to rc.txt, and the final read keeps the pane open so its screen can
    // still be captured after the binary exits.
    std::string script = "cd " + quote(box.work) + " && HOME=" + quote(box.home) + " COLUMNS=400 " +
                         quote(VXDIAG_BINARY) + " gather scene list; echo $? > " + quote(rc) + "; read x";
    // -f /dev/null keeps any user tmux config out, and the 400-column pane matches COLUMNS so rows
    // are not wrapped.
    ASSERT_EQ(system(("tmux -L " + socket + " -f /dev/null new-session -d -x 400 -y 60 " + quote(script)).c_str()), 0);
    // Waits at most 600 × 50 ms = 30 s for rc.txt to appear.
    for (int i = 0; i < 600 && cli_test::read_file(rc).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string screen;
    {
        // -e keeps the escape sequences in the capture so the colour codes can be checked.
        FILE* p = popen(("tmux -L " + socket + " capture-pane -e -p").c_str(), "r");
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, p)) screen.append(buf, n);
        pclose(p);
    }
    // The server is killed before the asserts so a failing test does not leave it running.
    system(("tmux -L " + socket + " kill-server >/dev/null 2>&1").c_str());
    ASSERT_EQ(cli_test::read_file(rc), "0\n");
    // A row starts with the SGR code for green (32).
    EXPECT_NE(screen.find("\033[32mvxdiag gather scene run --scene=vxserver.cpu_high"), std::string::npos) << screen;
}

TEST(DisplaySceneList, TitlesAndEmptyDirectories) {
    CliSandbox box;
    auto r = box.run({"display", "scene", "list", kSilent[0], kSilent[1]});
    auto doc = vxtest::silent_result(r.out);
    // With no tasks directory the silent result is code 400 with this error text.
    EXPECT_EQ(doc["code"], 400) << r.out;
    EXPECT_EQ(doc["error_data"], "Failed to find any tasks");
    r = box.run({"display", "scene", "list"});
    EXPECT_NE(r.out.find("Failed to find yaml task path: " + box.home + "/.vxdiag/display/tasks/"), std::string::npos);
    EXPECT_NE(r.out.find("Failed to find any tasks"), std::string::npos);

    fs::create_directories(box.home + "/.vxdiag/display/tasks");
    doc = vxtest::silent_result(box.run({"display", "scene", "list", kSilent[0], kSilent[1]}).out);
    // An empty tasks directory is still an error.
    EXPECT_EQ(doc["code"], 400);

    write_task(box, "display", "vxserver/tenants.yaml", task("vxdiag display scene run --scene=vxserver.tenants", "T", "租户"));
    write_task(box, "display", "vxproxy/p.yaml", task("p", "P", "代理"));
    write_task(box, "display", "other/o.yaml", task("o", "O", "其他"));
    r = box.run({"display", "scene", "list"});
    size_t other = r.out.find("\n[Other Problem Display Scenes]:\n"),
           proxy = r.out.find("\n[Vxproxy Problem Display Scenes]:\n"),
           server = r.out.find("\n[Vxserver Problem Display Scenes]:\n");
    ASSERT_NE(other, std::string::npos) << r.out;
    EXPECT_LT(other, proxy);
    EXPECT_LT(proxy, server);
    // Display has no built-in scenes, so only the three written files are listed.
    EXPECT_EQ(r.out.find("cpu_high"), std::string::npos);  // no built-in display scenes
    doc = vxtest::silent_result(box.run({"display", "scene", "list", kSilent[0], kSilent[1]}).out);
    EXPECT_EQ(doc["code"], 200);
    EXPECT_EQ(doc["data"]["sorted_vxserver_tasks"]["vxserver.tenants"]["info_cn"], "租户");
}

}  // namespace gather_scene_list_test
