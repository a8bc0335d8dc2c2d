// `gather scene run` end to end: the binary with a sandboxed HOME holding task
// files and code scenes, server and proxy nodes on the local host and the test
// sshd, the database through a relay that reports version 4.2.1.0.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "cli_result.hpp"
#include "common/io/io.hpp"
#include "common/io/terminal_text.hpp"
#include "handler/gather/gather_pack_dir.hpp"
#include "common/tool/time_utils.hpp"
#include "handler/gather/scenes/gather_scene_handler.hpp"
#include "handler/gather/step/step_sql_handler.hpp"
#include "common/vx_connector.hpp"
#include "../unit/proc_text.hpp"
#include "raw_text_scan.hpp"
#include "scene_fixture.hpp"

namespace gather_scene_test {

using namespace vxdiag;
using namespace vxdiag::scene_test;
namespace fs = std::filesystem;
using cli_test::count;

// Passing these options makes the run print a result document, which vxtest::silent_result reads
// for code, data and error_data. With them the exit status follows the code: 0 for 200 and 1 for
// 400 or 500, as the tests below check.
const std::vector<std::string> kSilent = {"--inner_config", "vxdiag.logger.silent=true"};

// Takes `a` by value, appends `b` and returns the copy. One base argument list can then be run
// both with and without kSilent.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The three header keys that every YAML task file here starts with. Each test appends its own
// "task:" section after them.
const char* kHeader = "info_en: test scene\ninfo_cn: 测试\ncommand: vxdiag gather scene run\n";

// One run names vxserver.a three ways: in a brace group whose members are split by ';', again
// after a comma, and next to an unknown name that has a leading blank and a .yaml suffix.
// vxserver.a must run exactly once and before vxproxy.b. The unknown name must be reported with a
// hint to drop the suffix, and the run must still succeed.
TEST(GatherSceneE2E, NamesRunOnceInOrderAndUnknownNamesAreReported) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    std::string sh = box.node_home("server"), ph = box.node_home("proxy");
    box.write_config(config_yaml(relay.port(), {local_node(sh)}, {local_node(ph)}));
    box.write_task("gather", "vxserver/a.yaml",
                   std::string(kHeader) + "task:\n  - steps:\n      - type: ssh\n        ssh: 'echo \"a on #{remote_ip}\"'\n");
    box.write_task("gather", "vxproxy/b.yaml",
                   std::string(kHeader) + "task:\n  - steps:\n      - type: ssh\n        ssh: 'echo \"b in #{remote_home_path}\"'\n");

    auto r = box.scene({"--scene", "{vxserver.a;vxproxy.b},vxserver.a, vxserver.x.yaml", "--store_dir", "out"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, "execute tasks: vxserver.a\n"), 1u) << r.out;
    // The order of the two "execute tasks" lines proves that scenes run in the order they were
    // first named.
    EXPECT_LT(r.out.find("execute tasks: vxserver.a"), r.out.find("execute tasks: vxproxy.b"));
    EXPECT_NE(r.out.find("Invalid Task : vxserver.x.yaml. Please check the task is exist."), std::string::npos);
    EXPECT_NE(r.out.find("'.yaml' in task : vxserver.x.yaml. Maybe you can remove it. use '--scene= vxserver.x'"),
              std::string::npos);
    // pack_of takes the pack path from the run's output. The relative --store_dir must resolve
    // against the sandbox work directory, and the pack name must start with vxdiag_gather_pack_.
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out;
    EXPECT_EQ(fs::path(pack).parent_path(), fs::path(box.work) / "out");
    EXPECT_EQ(fs::path(pack).filename().string().rfind("vxdiag_gather_pack_", 0), 0u);
    EXPECT_EQ(read(pack + "/shell_result.txt"),
              "\n\n[127.0.0.1] shell > echo \"a on 127.0.0.1\"\na on 127.0.0.1\n"
              "\n\n[127.0.0.1] shell > echo \"b in " + ph + "\"\nb in " + ph + "\n");

    // Only unknown names: nothing to gather is an input error, and no pack is made.
    r = box.scene(with({"--scene=typo", "--store_dir", "out2"}, kSilent));
    auto doc = vxtest::silent_result(r.out);
    EXPECT_EQ(doc["code"], 400) << r.out;
    EXPECT_EQ(doc["error_data"], "Invalid Task :typo. Please check the task is exist.");
    EXPECT_EQ(r.status, 1);
    // Either outcome passes, an absent directory or an empty one, as long as no pack was left in
    // it.
    EXPECT_TRUE(!fs::exists(box.work + "/out2") || fs::is_empty(box.work + "/out2"));
}

// Two ways a run ends with code 500 before any scene runs. The first is a time window whose --from
// and --to are the same instant, refused while options are set up. The second is a --store_dir
// under /proc, where the pack directory cannot be created.
TEST(GatherSceneE2E, AWindowRefusedOrAPackDirectoryNotMadeEndsWith500) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    box.write_config(config_yaml(relay.port(), {local_node(box.node_home("server"))}));
    box.write_task("gather", "vxserver/base.yaml",
                   std::string(kHeader) + "task:\n  - steps:\n      - {type: ssh, ssh: echo ran}\n");
    auto r = box.scene(with({"--from", "2025-01-02 03:04:05", "--to", "2025-01-02 03:04:05"}, kSilent));
    auto doc = vxtest::silent_result(r.out);
    EXPECT_EQ(doc["code"], 500) << r.out;
    EXPECT_EQ(doc["error_data"], "init option failed: Error: from datetime is larger than to datetime, please check.");
    // /proc takes no new directory, not even from root: no scene runs.
    r = box.scene({"--store_dir", "/proc", "--since", "5m"});
    EXPECT_NE(r.out.find("failed to create directory /proc/vxdiag_gather_pack_"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("execute tasks: vxserver.base"), std::string::npos) << r.out;
    // The same /proc run, repeated with kSilent so its code can be read from the result document
    // instead of the console text.
    doc = vxtest::silent_result(box.scene(with({"--store_dir", "/proc", "--since", "5m"}, kSilent)).out);
    EXPECT_EQ(doc["code"], 500);
}

TEST(GatherSceneE2E, VersionRangesGlobalStepsAndSkipTypes) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    std::string h = box.node_home("server");
    box.write_config(config_yaml(relay.port(), {local_node(h), sshd_node("127.0.0.2", h), sshd_node("localhost", h)}));
    // The three global forms differ by YAML type. `true` and `yes` are booleans, so those steps
    // run once; the quoted "true" is a string, so that step runs everywhere. The last two steps
    // have an unknown type and no type at all, and each is reported once per node.
    box.write_task("gather", "vxserver/ranges.yaml", std::string(kHeader) + R"Y(task:
  - version: "[4.0.0.0,4.2.1.0)"
    steps:
      - {type: ssh, ssh: "echo wrong-group"}
  - version: "[4.2.1.0, *]"
    steps:
      - {type: ssh, ssh: "echo every-#{remote_ip}"}
      - {type: ssh, ssh: "echo bool-#{remote_ip}", global: true}
      - {type: ssh, ssh: "echo yes-#{remote_ip}", global: yes}
      - {type: ssh, ssh: "echo text-#{remote_ip}", global: "true"}
      - {type: sql, sql: "select count(*) as n from vexora.scene_tenants"}
      - {type: foo}
      - {ssh: "echo no type"}
)Y");
    box.write_task("gather", "vxserver/later.yaml",
                   std::string(kHeader) + "task:\n  - version: \"(4.2.1.0,*]\"\n    steps:\n      - {type: ssh, ssh: echo later}\n");
    // Unquoted, YAML reads 4.2 as a number, not as text, and the version filter only takes
    // strings.
    box.write_task("gather", "vxserver/unquoted.yaml",
                   std::string(kHeader) + "task:\n  - version: 4.2\n    steps:\n      - {type: ssh, ssh: echo unquoted}\n");

    // Only ranges.yaml is named, so later.yaml and unquoted.yaml stay idle until the runs further
    // down.
    auto r = box.scene({"--scene", "vxserver.ranges", "--store_dir", "out"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out;
    std::string shell = read(pack + "/shell_result.txt");
    for (const char* ip : {"127.0.0.1", "127.0.0.2", "localhost"}) {
        EXPECT_EQ(count(shell, std::string("\nevery-") + ip + "\n"), 1u) << ip << "\n" << shell;
        // A quoted "true" is text: the step runs on every node.
        EXPECT_EQ(count(shell, std::string("\ntext-") + ip + "\n"), 1u) << ip;
    }
    EXPECT_EQ(count(shell, "\nbool-"), 1u);
    EXPECT_EQ(count(shell, "\nyes-127.0.0.1\n"), 1u);
    EXPECT_EQ(count(shell, "\nyes-"), 1u);
    EXPECT_EQ(shell.find("wrong-group"), std::string::npos);
    // The SQL step is not global: one entry per node.
    EXPECT_EQ(count(read(pack + "/sql_result.txt"), "vxclient > select count(*) as n from vexora.scene_tenants\n"), 3u);
    // Each of the two type messages appears three times, one per node, and the run still exited
    // with status 0 above.
    EXPECT_EQ(count(r.out, "foo is an unsupported type. The currently supported types are ['ssh', 'sql', 'log', "
                           "'vxproxy_log', 'sysstat']. foo"),
              3u);
    EXPECT_EQ(count(r.out, "Missing field :type"), 3u);

    // Skip types: ssh skips the shell steps, sql the SQL steps.
    r = box.scene({"--scene", "vxserver.ranges", "--store_dir", "skip_ssh", "--skip_type", "ssh"});
    // With --skip_type ssh no shell entry is written, so shell_result.txt is never created, while
    // the SQL steps still write theirs.
    pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out;
    EXPECT_FALSE(fs::exists(pack + "/shell_result.txt"));
    EXPECT_TRUE(fs::exists(pack + "/sql_result.txt"));
    r = box.scene({"--scene", "vxserver.ranges", "--store_dir", "skip_sql", "--skip_type", "sql"});
    pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out;
    EXPECT_TRUE(fs::exists(pack + "/shell_result.txt"));
    EXPECT_FALSE(fs::exists(pack + "/sql_result.txt"));

    // No group admits 4.2.1.0: skipped, no closing line, still code 200.
    r = box.scene(with({"--scene", "vxserver.later", "--store_dir", "later"}, kSilent));
    // A scene whose every group is skipped by version is no failure: the silent result is still
    // code 200.
    EXPECT_EQ(vxtest::silent_result(r.out)["code"], 200) << r.out;
    r = box.scene({"--scene", "vxserver.later", "--store_dir", "later"});
    // Without kSilent the console shows the version skip and no "results stored" closing line.
    EXPECT_NE(r.out.find("Unadapted by version. SKIP"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Gather scene results stored in this directory"), std::string::npos);

    // An unquoted version is a number, not a range: the scene is abandoned.
    r = box.scene({"--scene", "vxserver.unquoted", "--store_dir", "unquoted"});
    // The whole nested message is compared, which pins the reported cause to the non-string
    // version. The step's own output must not appear either.
    EXPECT_NE(r.out.find("__execute_yaml_task_one Exception : execute failed, error: filter_by_version Exception : "
                         "filter_by_version steps_version Exception : the type of version is not string"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("\nunquoted\n"), std::string::npos);
}

// The node's home path holds quotes of both kinds, a command substitution, back quotes, a line
// feed and a trailing backslash. The task uses #{remote_home_path} in five places: bare,
// single-quoted, double-quoted, after other double-quoted text, and inside a $( ) substitution.
// Each place must print the path unchanged.
TEST(GatherSceneE2E, ShellValuesReachTheCommandAsOneLiteralWord) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    // This file can only exist if one of the embedded touch commands ran. The test checks for it
    // at the end.
    std::string pwned = box.work + "/pwned";
    // The value a node's home path carries into #{remote_home_path}.
    std::string value = "/x'y\"z$(touch " + pwned + ")`touch " + pwned + "`\nq\\";
    // local_node("") leaves the home path to the extra YAML below.
    Node node = local_node("");
    node.extra = "        home_path: \"/x'y\\\"z$(touch " + pwned + ")`touch " + pwned + "`\\nq\\\\\"\n";
    box.write_config(config_yaml(relay.port(), {node}));
    // Inside the single-quoted YAML scalar, '' stands for one single quote. printf repeats its
    // "%s|" format for every argument it gets.
    box.write_task("gather", "vxserver/quoting.yaml", std::string(kHeader) + R"Y(task:
  - steps:
      - type: ssh
        # Single-quoted YAML: a plain scalar would end at " #".
        ssh: 'printf ''%s|'' #{remote_home_path} ''#{remote_home_path}'' "#{remote_home_path}" "it''s #{remote_home_path}" "$(printf ''%s'' #{remote_home_path})"' 
)Y");
    auto r = box.scene({"--scene", "vxserver.quoting", "--store_dir", "out"});
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out << r.err;
    std::string shell = read(pack + "/shell_result.txt");
    // Five copies of the value, each followed by '|', with the fourth preceded by "it's ".
    EXPECT_NE(shell.find("\n" + value + "|" + value + "|" + value + "|it's " + value + "|" + value + "|\n"),
              std::string::npos)
        << shell;
    EXPECT_FALSE(fs::exists(pwned));
}

namespace {

// Waits (up to a minute, in short steps) until `path` holds `text`.
bool wait_for_text(const std::string& path, const std::string& text) {
    // 1200 tries, 50 ms apart, give about 60 seconds. The file is reread whole on each try, so
    // text written in pieces is found once it is complete.
    for (int i = 0; i < 1200; ++i) {
        if (read(path).find(text) != std::string::npos) return true;
        usleep(50000);
    }
    return false;
}

// The pack directory below `dir` once the run made it.
std::string wait_for_pack(const std::string& dir) {
    // The error_code overload keeps a directory that does not exist yet from throwing; the
    // iteration is then simply empty and the loop tries again. The loop returns the first entry
    // with the pack prefix, or "" after 1200 tries, 50 ms apart.
    for (int i = 0; i < 1200; ++i) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().filename().string().rfind("vxdiag_gather_pack_", 0) == 0) return e.path().string();
        usleep(50000);
    }
    return "";
}

}  // namespace

// A shell step's output reaches "shell_result.txt" while the command still
// runs, on a local node and over SSH: the step's command prints its first part
// and waits until the test has seen that part in the file. What a command
// prints to its error stream is its output instead, an empty output writes
// nothing, a large output arrives whole, and a command past its time limit
// leaves nothing of its entry behind.
TEST(GatherSceneE2E, ShellStepOutputIsWrittenAsItArrives) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    std::string h = box.node_home("server");
    // One local node and one node through the test sshd, so streaming is checked on both
    // transports.
    box.write_config(config_yaml(relay.port(), {local_node(h), sshd_node("127.0.0.2", h)}));
    // The step on each node polls for a file in this directory named after its ip. The test
    // creates that file only after it has seen the first part in shell_result.txt.
    std::string marks = box.work + "/marks";
    fs::create_directories(marks);
    // The command prints "  first part on <ip>", then polls for its mark up to 1200 times, 0.05 s
    // apart. It then prints "second part" followed by two line feeds and two blanks. The '' pairs
    // become single quotes in the YAML scalar.
    std::string wait = "printf ''  first part on %s\\n'' #{remote_ip}; for i in $(seq 1200); do [ -e " + marks +
                       "/#{remote_ip} ] && break; sleep 0.05; done; printf ''second part\\n\\n  ''";
    // Step 1 is the waiting command. Step 2 writes to both output streams, step 3 prints nothing,
    // and step 4 prints 20,000,000 bytes.
    box.write_task("gather", "vxserver/stream.yaml", std::string(kHeader) + "task:\n  - steps:\n"
                   "      - type: ssh\n        ssh: '" + wait + "'\n"
                   "      - {type: ssh, ssh: 'echo to-out; echo to-err >&2'}\n"
                   "      - {type: ssh, ssh: 'true'}\n"
                   "      - {type: ssh, ssh: 'head -c 20000000 /dev/zero | tr ''\\0'' x; echo'}\n");
    // start returns without waiting for the child, so the test can read the pack while step 1 is
    // still blocked on its mark.
    cli_test::CliSandbox::Child child =
        box.start({"gather", "scene", "run", "-c", box.config(), "--scene", "vxserver.stream", "--store_dir", "out"});
    // The pack appears as soon as the run creates it, before any step finishes.
    std::string pack = wait_for_pack(box.work + "/out");
    ASSERT_FALSE(pack.empty());
    std::string file = pack + "/shell_result.txt";
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
        // The first part is in the file while the command waits for the mark (its
        // line feed is held until more than blanks follow: the entry is trimmed).
        ASSERT_TRUE(wait_for_text(file, std::string("\nfirst part on ") + ip)) << ip << "\n" << read(file);
        // Both parts together would mean the output arrived only after the command ended. Here the
        // command is still waiting, so the second part cannot be there yet.
        EXPECT_EQ(read(file).find(std::string("first part on ") + ip + "\nsecond part"), std::string::npos);
        // Creating the mark releases this node's command. The loop then waits for the next node's
        // first part.
        cli_test::write_file(marks + "/" + ip, "");
    }
    // Every node has been released, so the run can finish all four steps.
    cli_test::CliRun r = child.wait();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string shell = read(file);
    // Step 4's expected output: 20,000,000 zero bytes turned into 'x' by tr, then echo's line
    // feed.
    std::string x(20000000, 'x');
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
        std::string head = std::string("\n\n[") + ip + "] shell > ";
        // The command as recorded, with the YAML '' pairs turned into single quotes and
        // #{remote_ip} filled with the node's ip.
        std::string cmd = "printf '  first part on %s\\n' " + std::string(ip) + "; for i in $(seq 1200); do [ -e " +
                          marks + "/" + ip + " ] && break; sleep 0.05; done; printf 'second part\\n\\n  '";
        // The leading blanks of the first part are trimmed, and so is the trailing "\n\n  ". The
        // entry ends at "second part" and a single line feed.
        EXPECT_EQ(count(shell, head + cmd + "\nfirst part on " + ip + "\nsecond part\n"), 1u) << shell.substr(0, 2000);
        // For this command the file records the error-stream line. The standard-output line is
        // absent, as the check below confirms.
        EXPECT_EQ(count(shell, head + "echo to-out; echo to-err >&2\nto-err\n"), 1u) << ip;
        EXPECT_EQ(count(shell, head + "head -c 20000000 /dev/zero | tr '\\0' x; echo\n" + x + "\n"), 1u) << ip;
    }
    EXPECT_EQ(count(shell, "\nto-out\n"), 0u);
    // 'true' prints nothing, so it leaves no entry, not even its command line.
    EXPECT_EQ(count(shell, "shell > true"), 0u);

    // Past the time limit: the step fails and its entry is taken back whole.
    box.write_task("gather", "vxserver/slow.yaml", std::string(kHeader) +
                   "task:\n  - steps:\n      - {type: ssh, ssh: 'echo partial; sleep 3; echo late'}\n");
    // The run's one step failed on every node: nothing was gathered, and the
    // run says so.
    r = box.scene({"--scene", "vxserver.slow", "--store_dir", "slow", "--inner_config",
                   "vxdiag.ssh_client.cmd_exec_timeout=1"});
    // cmd_exec_timeout=1 cuts the step's 3-second sleep, so the step fails on each node after
    // printing "partial". Because the run's only step failed everywhere, the run reports that
    // nothing was gathered.
    EXPECT_NE(r.out.find("ssh execute Exception:node: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Nothing was gathered: "), std::string::npos) << r.out;
    std::string slow_pack = wait_for_pack(box.work + "/slow");
    ASSERT_FALSE(slow_pack.empty()) << r.out << r.err;
    // The pack still exists, but the failed entry's partial output was removed.
    EXPECT_EQ(read(slow_pack + "/shell_result.txt").find("partial"), std::string::npos);

    // A step ends when its shell exits, with its output, whatever still holds
    // that output open (a `setsid` child, a writer). What it left runs on for
    // the run's later steps (step 3 reads the FIFO that step 2's writer
    // feeds) and is ended when the run ends, on both nodes; with the run's
    // cgroup and without one. A step held to its 30 s limit would fail with a
    // time-out and lose its output.
    const std::string fifo = box.work + "/fifo";
    // Two passes: the first with the run's cgroup, the second with VXDIAG_NO_CGROUP=1.
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "without a cgroup" : "with the run's cgroup");
        // A sleep length unique to this test process and this pass. For example, pid 4000 gives
        // "sleep 108000" and then "sleep 108001", so the process scan below matches only what this
        // pass started.
        const std::string sleeper = "sleep " + std::to_string(100000 + 2 * ::getpid() + fallback);
        // Step 1 leaves a setsid sleeper running. Step 2 recreates the FIFO and leaves a setsid
        // writer that blocks until a reader opens it. Step 3's cat is that reader, so its output
        // shows that step 2's leftover was still alive when step 3 ran.
        box.write_task("gather", "vxserver/left.yaml", std::string(kHeader) + "task:\n  - steps:\n"
                       "      - {type: ssh, ssh: 'setsid " + sleeper + " & echo started-bg'}\n"
                       "      - {type: ssh, ssh: 'rm -f " + fifo + "; mkfifo " + fifo + "; setsid sh -c ''echo from-an-"
                       "earlier-step > " + fifo + "'' & echo writer-started'}\n"
                       "      - {type: ssh, ssh: 'cat " + fifo + "'}\n");
        const auto started = std::chrono::steady_clock::now();
        // cmd_exec_timeout=30 means a step that waited for its leftover processes would fail with
        // a time-out. The environment entry sets or clears VXDIAG_NO_CGROUP for this pass.
        r = box.start({"gather", "scene", "run", "-c", box.config(), "--scene", "vxserver.left", "--store_dir",
                       fallback ? "left_fallback" : "left", "--inner_config", "vxdiag.ssh_client.cmd_exec_timeout=30"},
                      "", false, {fallback ? "VXDIAG_NO_CGROUP=1" : "VXDIAG_NO_CGROUP="})
                .wait();
        // Finishing in under 30 s overall shows that no step waited out its limit for a process it
        // left behind.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("timeout"), std::string::npos) << r.out;
        // Each node recorded both step 1's echo and step 3's FIFO line.
        std::string left = read(SceneSandbox::pack_of(r.out) + "/shell_result.txt");
        for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
            std::string head = std::string("\n\n[") + ip + "] shell > ";
            EXPECT_EQ(count(left, head + "setsid " + sleeper + " & echo started-bg\nstarted-bg\n"), 1u) << ip << left;
            EXPECT_EQ(count(left, head + "cat " + fifo + "\nfrom-an-earlier-step\n"), 1u) << ip << left;
        }
        // Nothing any step left outlives the run (the SSH node is this host too).
        std::vector<std::string> left_running;
        // live_processes also covers the SSH node, because that node is this host. The sleeper is
        // matched by its "sleep N " command-line prefix and the writer by its text.
        for (const auto& p : vxdiag::testing_util::live_processes())
            if (p.cmdline.rfind(sleeper + " ", 0) == 0 || p.cmdline.find("from-an-earlier-step") != std::string::npos)
                left_running.push_back(std::to_string(p.pid) + ": " + p.cmdline);
        EXPECT_TRUE(left_running.empty()) << testing::PrintToString(left_running);
        // Kills any sleeper that did survive, so a failing pass leaves nothing behind for the next
        // pass or for later tests.
        for (const auto& p : vxdiag::testing_util::live_processes())
            if (p.cmdline.rfind(sleeper + " ", 0) == 0) ::kill(p.pid, SIGKILL);
    }
}

// Each --env value is filled into SQL steps. Bare numbers go in as written and text goes in as an
// escaped literal. Steps that put the value in back quotes or a comment are refused while a
// name-like value in a comment stands as written. An unknown placeholder is reported and leaves no
// trace in the file. Result tables show the server's text, and an empty result still gets a header
// table.
TEST(GatherSceneE2E, SqlValuesAreBoundAndEntriesAreWrittenAsTheyRan) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    // The sandbox home's directory name tags this run's rows in vexora.scene_notes, so the check
    // below reads only them. It also serves as a name-like value inside a comment.
    std::string id = fs::path(box.home).filename().string();
    box.write_config(config_yaml(relay.port(), {local_node(box.node_home("server"))}));
    box.write_task("gather", "vxserver/values.yaml", std::string(kHeader) + R"Y(task:
  - steps:
      - {type: sql, sql: "insert into vexora.scene_notes values ('#{id}-lit', 'note: #{v}')"}
      - {type: sql, sql: "insert into vexora.scene_notes values (concat(#{id}, '-bare'), #{v})"}
      - {type: sql, sql: "select #{n} + 1 as num, #{v} as bare, '#{v}' as lit, ${from_time} = '#{from}' as same"}
      - {type: sql, sql: "select 1 as `#{v}`"}
      - {type: sql, sql: "select 2 as c /* #{v} */"}
      - {type: sql, sql: "select 3 as c /* #{id} */"}
      - {type: sql, sql: "select '#{missing}' as m"}
      - {type: sql, sql: "select tenant_id, tenant_name, memory_gb from vexora.scene_tenants order by tenant_id"}
      - {type: sql, sql: "select tenant_id from vexora.scene_tenants where 1 = 0"}
)Y");
    // The value holds a single quote, a backslash, back quotes, a comment end, a double quote, a
    // statement separator and a line comment. Any unescaped placement would change the statement
    // it lands in.
    const std::string v = "it's \\ a `tick` */ x\"; drop table vexora.scene_notes; --";
    // --from and --to set the run's window, which ${from_time} uses. --env from gives #{from} the
    // same instant, so the two can be compared in step 3.
    auto r = box.scene({"--scene", "vxserver.values", "--store_dir", "out", "--env", "v=" + v, "--env", "id=" + id,
                        "--env", "n=100", "--from", "2025-01-02 03:04:05", "--to", "2025-01-02 04:00:00", "--env",
                        "from=2025-01-02 03:04:05"});
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out << r.err;

    // The stored rows hold the values, and the table is still there.
    auto rows = vxtest::run_shell(vxtest::mariadb_command(
        vxtest::TestDb::port(), "-N -B -e " + shell_quote("select id, note from vexora.scene_notes where id like '" +
                                                          id + "%' order by id")));
    // The rows were read directly from the test database with mariadb -N -B (no column names,
    // tab-separated). In that batch mode a stored backslash prints as two.
    ASSERT_EQ(rows.status, 0) << rows.output;
    // Both inserts stored the whole value, including the bare one built with concat. The drop
    // statement inside it never ran, since the table is still there to read.
    EXPECT_EQ(rows.output, id + "-bare\tit's \\\\ a `tick` */ x\"; drop table vexora.scene_notes; --\n" + id +
                               "-lit\tnote: it's \\\\ a `tick` */ x\"; drop table vexora.scene_notes; --\n");

    std::string sql = read(pack + "/sql_result.txt");
    // A bare number goes in as written; text values as literals.
    EXPECT_NE(sql.find("vxclient > select 100 + 1 as num, 'it\\'s \\\\ a `tick` */ x\\\"; drop table "
                       "vexora.scene_notes; --' as bare, "),
              std::string::npos)
        << sql;
    EXPECT_NE(sql.find("|   num | bare"), std::string::npos) << sql;
    // The result cell shows the value as stored, with a single backslash, and num is 101.
    EXPECT_NE(sql.find("|   101 | it's \\ a `tick` */ x\"; drop table vexora.scene_notes; -- | it's"),
              std::string::npos)
        << sql;
    // Back quotes and comments take only a name or a number: this value
    // refuses its steps, a name stands as written.
    EXPECT_EQ(sql.find("select 1 as"), std::string::npos) << sql;
    // Neither refused statement reached the file. The console names each refused step and its
    // placeholder.
    EXPECT_EQ(sql.find("select 2 as c"), std::string::npos) << sql;
    for (const char* line : {"[ERROR] sql step 4 of scene vxserver.values refused: #{v} ",
                             "[ERROR] sql step 5 of scene vxserver.values refused: #{v} "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // id consists of name characters, so in the same comment position it stands unquoted and the
    // step runs.
    EXPECT_NE(sql.find("vxclient > select 3 as c /* " + id + " */\n"), std::string::npos) << sql;
    // A placeholder with no value is reported by name, and its step writes no literal #{missing}.
    EXPECT_NE(r.out.find("the values of param missing is None"), std::string::npos);
    EXPECT_EQ(sql.find("#{missing}"), std::string::npos);
    // Values as the server wrote them, numbers on their decimal point, NULL empty.
    EXPECT_NE(sql.find("\n\nvxclient > select tenant_id, tenant_name, memory_gb from vexora.scene_tenants order by "
                       "tenant_id\n"
                       "+-------------+---------------+-------------+\n"
                       "|   tenant_id | tenant_name   |   memory_gb |\n"
                       "+=============+===============+=============+\n"
                       "|           1 | sys           |        4.50 |\n"
                       "+-------------+---------------+-------------+\n"
                       "|        1002 | t1            |       16.00 |\n"
                       "+-------------+---------------+-------------+\n"
                       "|        1004 | 租户二        |             |\n"
                       "+-------------+---------------+-------------+"),
              std::string::npos)
        << sql;
    // No rows: the statement and a header-only table, the file's last entry.
    const std::string tail = "\n\nvxclient > select tenant_id from vexora.scene_tenants where 1 = 0\n"
                             "+-------------+\n| tenant_id   |\n+=============+";
    // The last entry, a SELECT matching no rows, ends the file with only its header rows and no
    // line feed after the closing border.
    EXPECT_EQ(sql.substr(sql.size() - tail.size()), tail);
}

// The positions where a value used to escape: an unquoted here-document
// body, $'...' quoting, an executable comment; and a number in a hint.
TEST(GatherSceneE2E, ValuesStayDataInHereDocumentsAnsiCQuotingAndExecutableComments) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    std::string pwned = box.work + "/pwned";
    // The home path holds two kinds of command substitution, a single quote, a backslash and a
    // $HOME reference. Each labelled line must show it literally, and the touch commands must not
    // run.
    const std::string home = "/h $(touch " + pwned + ") `touch " + pwned + "` it's \\ $HOME";
    Node node = local_node(home);
    box.write_config(config_yaml(relay.port(), {node}));
    // The shell steps place the path in an unquoted here-document body, a quoted one, and $'...'.
    // The SQL steps place v in two executable-comment forms, once quoted and once bare, and place
    // n in an optimizer hint.
    box.write_task("gather", "vxserver/positions.yaml", std::string(kHeader) + R"Y(task:
  - steps:
      - {type: ssh, ssh: "cat <<EOF\nheredoc|#{remote_home_path}|\nEOF"}
      - {type: ssh, ssh: "cat <<'EOF'\nquoted|#{remote_home_path}|\nEOF"}
      - {type: ssh, ssh: "printf 'ansi|%s|' $'#{remote_home_path}'"}
      - {type: sql, sql: "select 1 as a /*!50000 , '#{v}' as b */"}
      - {type: sql, sql: "select 2 as a /*M!100000 , #{v} as b */"}
      - {type: sql, sql: "select /*+ parallel(#{n}) */ 3 as a"}
)Y");
    // Filled as before, this value closed the literal and selected the account table.
    const std::string v = ", (select group_concat(user) from mysql.user) as leak,";
    // n=4 is a bare number, while v begins with a comma and holds a subquery.
    auto r = box.scene({"--scene", "vxserver.positions", "--store_dir", "out", "--env", "v=" + v, "--env", "n=4"});
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out << r.err;
    std::string shell = read(pack + "/shell_result.txt");
    for (const char* label : {"heredoc|", "quoted|", "ansi|"})
        EXPECT_NE(shell.find(label + home + "|"), std::string::npos) << label << "\n" << shell;
    // No touch ran in any of the three positions.
    EXPECT_FALSE(fs::exists(pwned));

    std::string sql = read(pack + "/sql_result.txt");
    // A "| leak" column would mean the value's subquery ran as SQL.
    EXPECT_EQ(sql.find("| leak"), std::string::npos) << sql;
    // In both executable comments the value appears as one quoted literal, whether or not the
    // template quoted it.
    EXPECT_NE(sql.find("vxclient > select 1 as a /*!50000 , '" + v + "' as b */"), std::string::npos) << sql;
    EXPECT_NE(sql.find("vxclient > select 2 as a /*M!100000 , '" + v + "' as b */"), std::string::npos) << sql;
    // The value comes back as a result cell of its own.
    EXPECT_NE(sql.find("| " + v + " |"), std::string::npos) << sql;
    // n is a bare number, so the hint takes it unquoted.
    EXPECT_NE(sql.find("vxclient > select /*+ parallel(4) */ 3 as a"), std::string::npos) << sql;
}

// A step whose placeholder stands where its value could not stay data is
// refused with the step, the placeholder and why; the other steps run.
TEST(GatherSceneE2E, StepsRefusedForAPlaceholderSayWhichAndWhy) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    std::string pwned = box.work + "/pwned";
    // The home path holds brackets and a command substitution. In $(( )) or [[ -eq ]] bash
    // evaluates such text arithmetically, so those two steps are refused; in a double-quoted echo
    // it stays text and the step runs.
    Node node = local_node("a[$(touch " + pwned + ")]");
    box.write_config(config_yaml(relay.port(), {node}));
    box.write_task("gather", "vxserver/refusals.yaml", std::string(kHeader) + R"Y(task:
  - steps:
      - {type: ssh, ssh: "echo $((#{remote_home_path}+1))"}
      - {type: ssh, ssh: "[[ #{remote_home_path} -eq 1 ]] && echo one"}
      - {type: ssh, ssh: "echo \"home: #{remote_home_path}\""}
      - {type: sql, sql: "select 1 as a /*!80000 , #{v} */"}
      - {type: sql, sql: "select 2 as a /*M!999999 #{v} */"}
      - {type: sql, sql: "select 3 as a, #{v} as b"}
)Y");
    const std::string v = "*/ , (select group_concat(user) from mysql.user) as leak /*";
    auto r = box.scene({"--scene", "vxserver.refusals", "--store_dir", "out", "--env", "v=" + v});
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out << r.err;
    // Each refusal line names the step kind, its position among the scene's steps, the scene, the
    // placeholder, and why it was refused.
    for (const char* line :
         {"[ERROR] ssh step 1 of scene vxserver.refusals refused: #{remote_home_path} stands in an arithmetic position",
          "[ERROR] ssh step 2 of scene vxserver.refusals refused: #{remote_home_path} stands in an arithmetic position",
          "[ERROR] sql step 4 of scene vxserver.refusals refused: #{v} stands inside an executable comment",
          "[ERROR] sql step 5 of scene vxserver.refusals refused: #{v} stands inside an executable comment"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // Refusal messages name the placeholder only, never the value it would have held.
    EXPECT_EQ(r.out.find("mysql.user"), std::string::npos) << "the value is never shown";
    // Only step 3 left a shell entry, and it shows the path unchanged.
    EXPECT_EQ(read(pack + "/shell_result.txt"), "\n\n[127.0.0.1] shell > echo \"home: " + node.home_path +
                                                    "\"\nhome: " + node.home_path + "\n");
    std::string sql = read(pack + "/sql_result.txt");
    EXPECT_NE(sql.find("|   3 | " + v + " |"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("| leak"), std::string::npos) << sql;
    // The substitution in the home path never ran.
    EXPECT_FALSE(fs::exists(pwned));
}

// Code scenes reach only the configured nodes, and a gatherer they run leaves
// the run's context variables as it found them.
TEST(GatherSceneE2E, CodeScenesReachOnlyConfiguredNodesAndGatherersRestoreTheContext) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    std::string h = box.node_home("server");
    box.write_config(config_yaml(relay.port(), {local_node(h)}));
    box.write_task("gather", "vxserver/base.yaml",
                   std::string(kHeader) + "task:\n  - steps:\n      - {type: ssh, ssh: echo base-ran}\n");
    // The first two ssh_client calls pass node tables that are not records of context.nodes: a
    // made-up one, and a field-by-field copy of a real one with ssh_type set to local. Both must
    // fail, while the real record succeeds. gather_log with an unconfigured node returns 500. The
    // plan-monitor gatherer then runs after two context variables are set, and store_dir must
    // still read "mine" afterwards.
    box.write_task("gather", "vxserver/confine.lua", R"Y(
confine = {}
function confine.init(context) confine.ctx = context end
function confine.execute()
  local out = {}
  local node = confine.ctx.nodes("vxserver")[1]
  local changed = {}
  for k, v in pairs(node) do changed[k] = v end
  changed.ssh_type = "local"
  out[#out + 1] = tostring((pcall(vx.ssh_client, {ip = "127.0.0.1", ssh_type = "local"})))
  out[#out + 1] = tostring((pcall(vx.ssh_client, changed)))
  local ok, client = pcall(vx.ssh_client, node)
  out[#out + 1] = tostring(ok)
  if ok then client:close() end
  out[#out + 1] = tostring(vx.gather("gather_log", {nodes = {{ip = "127.0.0.1", ssh_type = "local"}}}).code)
  confine.ctx.set_variable("store_dir", "mine")
  confine.ctx.set_variable("gather_plan_monitor_trace_id", "PM4-NOTABLE")
  local pm = vx.gather("gather_plan_monitor")
  out[#out + 1] = tostring(pm.code) .. "|" .. tostring(confine.ctx.get_variable("store_dir"))
  vx.write_file("confine.txt", table.concat(out, "\n"))
end
)Y");
    auto r = box.scene({"--scene", "vxserver.confine", "--store_dir", "out"});
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out << r.err;
    // The five values, in order: the two rejected clients, the accepted one, gather_log's code,
    // and the plan monitor's code with store_dir read after it.
    EXPECT_EQ(read(pack + "/confine.txt"), "false\nfalse\ntrue\n500\n200|mine") << r.out;
    // The rejection states the rule a node must meet: being a record of context.nodes.
    EXPECT_NE(r.out.find("the node is not a node record of context.nodes"), std::string::npos) << r.out;
}

// A code scene's host commands that leave a process running (`setsid sleep
// &`, on the local node and over SSH) return as a shell step's do: when
// their shell exits, with their output, long before the command limit; the
// sleepers run on while the scene goes on and are gone once the run ended.
TEST(GatherSceneE2E, CodeSceneCommandsThatLeaveAProcessReturnWithTheirOutput) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    std::string h = box.node_home("server");
    // A local node and an SSH node with the same home, so both command paths are exercised.
    box.write_config(config_yaml(relay.port(), {local_node(h), sshd_node("localhost", h)}));
    box.write_task("gather", "vxserver/base.yaml",
                   std::string(kHeader) + "task:\n  - steps:\n      - {type: ssh, ssh: echo base-ran}\n");
    // Sleep lengths of this test program alone, one per node.
    const std::vector<std::string> markers = {"3290." + std::to_string(::getpid()), "3291." + std::to_string(::getpid())};
    // On each node the scene starts a setsid sleeper in the background. It then counts processes
    // whose whole args line is "sleep m", using grep -cxF with the pattern quoted by
    // vx.shell_quote. "running: 1" shows the sleeper outlived its command and was alive while the
    // scene went on.
    box.write_task("gather", "vxserver/leave.lua", R"Y(
leave = {}
function leave.init(context) leave.ctx = context end
function leave.execute()
  local out = {}
  for i, node in ipairs(leave.ctx.nodes("vxserver")) do
    local m = ({")Y" + markers[0] + R"Y(", ")Y" + markers[1] + R"Y("})[i]
    local client = vx.ssh_client(node)
    out[#out + 1] = client:exec_cmd("setsid sleep " .. m .. " & echo started-bg")
    out[#out + 1] = "running: " .. client:exec_cmd("ps -eo args | grep -cxF " .. vx.shell_quote("sleep " .. m))
    client:close()
  end
  vx.write_file("leave.txt", table.concat(out, "\n"))
end
)Y");
    // Pids of live processes carrying either marker, rechecked on every call.
    auto sleepers = [&] { return vxdiag::testing_util::sleepers(markers); };
    const auto started = std::chrono::steady_clock::now();
    // A 30-second command limit. A command that waited for its sleeper would take far longer than
    // the 15-second bound below.
    auto r = box.scene({"--scene", "vxserver.leave", "--store_dir", "out", "--inner_config",
                        "vxdiag.ssh_client.cmd_exec_timeout=30"});
    const auto took = std::chrono::steady_clock::now() - started;
    // The last kill gets a moment to be reaped before anything counts as left.
    for (int i = 0; i < 100 && !sleepers().empty(); ++i) ::usleep(50 * 1000);
    const auto left = sleepers();
    // Survivors are killed before the checks, so a failed check still leaves no sleeper behind.
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(15)) << "a command waited for its sleeper" << r.out << r.err;
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out << r.err;
    // Each node reports its echo and exactly one running sleeper while the scene was still going.
    EXPECT_EQ(read(pack + "/leave.txt"), "started-bg\nrunning: 1\nstarted-bg\nrunning: 1") << r.out << r.err;
    EXPECT_TRUE(left.empty()) << left.size() << " sleepers survive the run";
}

// Drives StepSQLHandler directly instead of through the command line. When sql_result.txt already
// holds REPORT_FILE_LIMIT bytes, the entry goes to sql_result_1.txt; when that file is full too,
// it goes to sql_result_2.txt. The full file keeps its size.
TEST(GatherSceneE2E, FullSqlResultFilesPassTheEntryOn) {
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    testing_util::TempDir dir;
    // Creates the file empty and extends it to exactly REPORT_FILE_LIMIT bytes, so it counts as
    // full without the test writing any content.
    auto sparse = [](const std::string& path) {
        std::ofstream(path).close();
        fs::resize_file(path, StepSQLHandler::REPORT_FILE_LIMIT);
    };
    sparse(dir.file("sql_result.txt"));
    // A minimal run: one fake IO shared by the context and the run, the report directory, and a
    // cluster value with the relay's address and the sys tenant's account.
    SceneRun run;
    run.context = std::make_shared<HandlerContext>("gather_scenes_run", "gather");
    run.context->stdio = IO::fake();
    run.stdio = run.context->stdio;
    run.report_path = dir.path();
    run.cluster = Value{{"db_host", "127.0.0.1"},
                        {"db_port", relay.port()},
                        {"tenant_sys", Value{{"user", vxtest::TestDb::user()}, {"password", vxtest::TestDb::password()}}}};
    Value step{{"type", "sql"}, {"sql", "select 1 as one"}};
    // Each call builds a fresh handler for the same step, so the choice of file depends only on
    // what the directory holds.
    StepSQLHandler(run, step).execute();
    EXPECT_EQ(read(dir.file("sql_result_1.txt")), "\n\nvxclient > select 1 as one\n+-------+\n|   one |\n+=======+\n|     1 |\n+-------+");
    // Filling sql_result_1.txt as well forces the next entry into the following number.
    sparse(dir.file("sql_result_1.txt"));
    StepSQLHandler(run, step).execute();
    EXPECT_TRUE(fs::exists(dir.file("sql_result_2.txt")));
    EXPECT_EQ(fs::file_size(dir.file("sql_result.txt")), static_cast<uintmax_t>(StepSQLHandler::REPORT_FILE_LIMIT));
}

TEST(GatherSceneE2E, LogAndSysstatStepsArchiveIntoThePack) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    std::string h = box.node_home("server");
    std::string now = TimeUtils::timestamp_to_text(TimeUtils::get_current_us_timestamp());
    // The server log gets one ERROR line and one INFO line stamped with the current time, so both
    // fall inside the one-hour window from --since.
    cli_test::write_file(h + "/log/vxserver.log", "[" + now + ".000] ERROR disk\n[" + now + ".000] INFO fine\n");
    std::string ph = box.node_home("proxy");
    // One server node and one proxy node, both local, so each log kind meets a node of the other
    // kind.
    box.write_config(config_yaml(relay.port(), {local_node(h)}, {local_node(ph)}));
    // A task outside the vxserver and vxproxy folders, with a log step filtered by grep, a sysstat
    // step and a vxproxy_log step.
    box.write_task("gather", "other/logs.yaml", std::string(kHeader) + R"Y(task:
  - steps:
      - {type: log, grep: ERROR}
      - {type: sysstat}
      - {type: vxproxy_log}
)Y");
    // -v makes the per-node skip messages visible in the output.
    auto r = box.scene({"--scene", "other.logs", "--store_dir", "out", "--since", "1h", "-v"});
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out << r.err;
    bool log_archive = false, sysstat_archive = false;
    for (const auto& e : fs::directory_iterator(pack)) {
        std::string name = e.path().filename().string();
        if (name.rfind("vxserver_log_local_", 0) == 0) {
            log_archive = true;
            auto members = node_gather_test::archive_members(e.path().string());
            ASSERT_TRUE(node_gather_test::has_member_ending(members, "/vxserver.log")) << name;
        }
        if (name.rfind("sysstat_127.0.0.1_", 0) == 0) sysstat_archive = true;
    }
    EXPECT_TRUE(log_archive) << r.out;
    EXPECT_TRUE(sysstat_archive) << r.out;
    // The sysstat step also adds its summary, with a Node column, to result_summary.txt.
    std::string summary = read(pack + "/result_summary.txt");
    EXPECT_NE(summary.find("Gather Sysstat Summary:"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Node"), std::string::npos);
    // Each kind runs only on its own nodes.
    EXPECT_NE(r.out.find("node host_type is VXSERVER not VXPROXY, skipping gather log"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("node host_type is VXPROXY not VXSERVER, skipping gather log"), std::string::npos);
    EXPECT_NE(r.out.find("node host_type is VXPROXY not VXSERVER, skipping gather sysstat"), std::string::npos);
}

TEST(GatherSceneE2E, UnreachableNodeAndWrongDatabasePasswordShowNoSecret) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    std::string h = box.node_home("server");
    node_gather_test::write_fake_server(h, "4.2.1.0");
    Node unreachable{"127.0.0.9", 1, false, h, "        ssh_username: root\n        ssh_password: Node-s3cret-pw\n"};
    // The database password given here is wrong, so the SQL step's connection fails.
    box.write_config(config_yaml(relay.port(), {local_node(h), unreachable}, {}, "Wr0ng-db-pw"));
    // A step whose template carries passwords: its line is masked where it
    // is shown, as the node-command lines after it are.
    const std::string step_pw = "St3p-s3cret-pw";
    // The third step carries the step password after -p and after "user:". Its commands fail
    // quietly, and it then echoes masked-step.
    box.write_task("gather", "vxserver/fail.yaml", std::string(kHeader) + R"Y(task:
  - steps:
      - {type: ssh, ssh: "echo reached"}
      - {type: sql, sql: "select 1"}
      - {type: ssh, ssh: "mysql -uroot -p)Y" + step_pw + R"Y( -h 127.0.0.1 -P 1 -e 'select 1' >/dev/null 2>&1; curl -s -u user:)Y" +
                                                step_pw + R"Y( http://127.0.0.1:1/ >/dev/null 2>&1; echo masked-step"}
)Y");
    auto r = box.scene({"--scene", "vxserver.fail", "--store_dir", "out"});
    // The same task run with -v, whose output shows the step lines.
    auto verbose = box.scene({"--scene", "vxserver.fail", "--store_dir", "out", "-v"});
    // Takes the 36 characters after the 10-character "Trace ID: " label, or "" when the label is
    // absent. display-trace is then asked for that run's trace.
    const std::string trace_id = r.out.find("Trace ID: ") == std::string::npos ? "" : r.out.substr(r.out.find("Trace ID: ") + 10, 36);
    auto trace = box.run({"display-trace", trace_id});
    ASSERT_EQ(trace.status, 0) << trace_id << "\n" << trace.out << trace.err;
    // The step's line is there, masked: in the trace log, the -v output and
    // the run's trace as display-trace shows it.
    auto shows_masked_step = [](const std::string& text) {
        // Splits the text into lines; min() lets a last line without a line feed end at the text's
        // end. A line matches only if it is a step line with both masks and the step's closing
        // echo.
        for (size_t start = 0, nl; start < text.size(); start = nl + 1) {
            nl = std::min(text.find('\n', start), text.size());
            const std::string line = text.substr(start, nl - start);
            if (line.find("step: {") != std::string::npos && line.find("-p***") != std::string::npos &&
                line.find("user:***") != std::string::npos && line.find("masked-step") != std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(shows_masked_step(box.trace_log())) << box.trace_log();
    EXPECT_TRUE(shows_masked_step(verbose.out + verbose.err)) << verbose.out << verbose.err;
    EXPECT_TRUE(shows_masked_step(trace.out)) << trace.out;
    EXPECT_NE(verbose.out.find("masked-step"), std::string::npos);
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out << r.err;
    const std::string shell_result = read(pack + "/shell_result.txt");
    EXPECT_EQ(count(shell_result, "\nreached\n"), 1u);
    // The pack is handed on: its record of the step is masked too.
    EXPECT_NE(shell_result.find("-p*** -h 127.0.0.1"), std::string::npos) << shell_result;
    EXPECT_NE(shell_result.find("\nmasked-step\n"), std::string::npos) << shell_result;
    // The unreachable node is reported through its SshHandler init failure. The connection message
    // names the relay address and the user, but not the password.
    EXPECT_NE(r.out.find("SshHandler init fail. Please check the NODES conf. node: {"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("connect VX: 127.0.0.1:" + std::to_string(relay.port()) + " with user root@sys failed"),
              std::string::npos);
    EXPECT_NE(r.out.find("StepSQLHandler execute Exception: "), std::string::npos);
    // The failed SQL step leaves no sql_result.txt.
    EXPECT_FALSE(fs::exists(pack + "/sql_result.txt"));
    // None of the three passwords may appear in any console stream, the display-trace output, the
    // trace log, or the pack's shell file.
    for (const std::string& text :
         {r.out, r.err, verbose.out, verbose.err, trace.out, trace.err, box.trace_log(), shell_result}) {
        EXPECT_EQ(text.find("Node-s3cret-pw"), std::string::npos);
        EXPECT_EQ(text.find("Wr0ng-db-pw"), std::string::npos);
        // On failure the message shows up to 200 characters before the password, 300 in all. gtest
        // builds that message only when the check fails, and then find has a position.
        EXPECT_EQ(text.find(step_pw), std::string::npos) << text.substr(text.find(step_pw) - std::min<size_t>(text.find(step_pw), 200), 300);
    }
}

TEST(GatherSceneE2E, CodeScenesRunAfterTheBaseSceneWithTheirContract) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    std::string h = box.node_home("server");
    box.write_config(config_yaml(relay.port(), {local_node(h)}));
    box.write_task("gather", "vxserver/base.yaml",
                   std::string(kHeader) + "task:\n  - steps:\n      - {type: ssh, ssh: echo base-ran}\n");
    // The scene runs a command over SSH with the ip quoted, and a query with %s bound to 1002. It
    // also calls several gatherers, and uses pcall to catch an unknown gatherer and a write
    // outside the pack. Its out.txt joins ten values with '|' in the fixed order asserted below.
    box.write_task("gather", "vxserver/collect.lua", R"Y(
collect = {}
function collect.init(context, scene_name, pack_dir, task_vars, env)
  collect.ctx, collect.name, collect.pack, collect.vars, collect.env = context, scene_name, pack_dir, task_vars, env
end
function collect.execute()
  local node = collect.ctx.nodes("vxserver")[1]
  local client = vx.ssh_client(node)
  local out = client:exec_cmd("echo hello " .. vx.shell_quote(collect.vars.remote_ip))
  client:close()
  local rows = vx.db_connect():query("select tenant_name from vexora.scene_tenants where tenant_id = %s", {1002})
  local sysstat = vx.gather("gather_sysstat")
  local ok_unknown = pcall(vx.gather, "gather_nothing")
  -- A database-side gatherer writes into the pack, whatever store_dir it is given.
  local variables = vx.gather("gather_variables", {store_dir = "elsewhere"})
  local ash_ran, ash = pcall(vx.gather, "gather_ash_report")
  vx.write_file("collect/db.txt", tostring(variables.code) .. "|" .. tostring(ash_ran) .. "|" .. type(ash))
  local ok_escape = pcall(vx.write_file, "../escape.txt", "x")
  vx.write_file("collect/out.txt", table.concat({collect.name, out, rows.rows[1][1], collect.env.from_time,
    tostring(collect.ctx.get_option("store_dir")), tostring(sysstat.code), tostring(ok_unknown),
    tostring(ok_escape), tostring(collect.ctx.get_variable("temp_dir")), collect.pack}, "|"))
  collect.ctx.set_variable("collect_done", true)
end
)Y");
    // broken.execute raises an error. The run must report it and go on to the next scene.
    box.write_task("gather", "vxserver/broken.lua",
                   "broken = {}\nfunction broken.init() end\nfunction broken.execute() error('scene broke') end\n");
    // The file defines a table under a name other than its own, so it cannot be loaded as a scene.
    box.write_task("gather", "vxserver/notable.lua", "other_name = {}\n");

    // broken, collect and notable are named in this order. The base scene is not named, yet it
    // runs first.
    auto r = box.scene({"--scene", "vxserver.broken,vxserver.collect,vxserver.notable", "--store_dir", "out",
                        "--since", "10m"});
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out << r.err;
    // The load failure and the unknown-scene message both name vxserver.notable.
    EXPECT_NE(r.out.find("notable import_module failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Invalid Task :vxserver.notable. Please check the task is exist."), std::string::npos);
    // The base scene runs first, then the code scenes in order; a failing one does not stop the next.
    EXPECT_NE(r.out.find("execute tasks: vxserver.base"), std::string::npos);
    EXPECT_NE(read(pack + "/shell_result.txt").find("base-ran"), std::string::npos);
    // The failure names the plug-in function that raised.
    EXPECT_NE(r.out.find("__execute_code_task_one Exception : plug-in broken.execute failed: "), std::string::npos);
    std::string out = read(pack + "/collect/out.txt");
    EXPECT_EQ(out.rfind("vxserver.collect|hello 127.0.0.1|t1|", 0), 0u) << out;
    // The store_dir option still reads "out" and the sysstat gatherer returned 200. Both pcalls
    // failed, temp_dir is /tmp, and init received the run's own pack path.
    EXPECT_NE(out.find("|out|200|false|false|/tmp|" + pack), std::string::npos) << out;
    // The write to ../escape.txt created nothing next to the pack.
    EXPECT_FALSE(fs::exists(fs::path(pack).parent_path() / "escape.txt"));
    std::string db = read(pack + "/collect/db.txt");
    EXPECT_EQ(db.rfind("200|", 0), 0u) << db;
    EXPECT_EQ(db, "200|true|table");  // the ASH gatherer runs and gives its result
    // gather_variables wrote under the pack, not into the store_dir "elsewhere" it was given.
    EXPECT_TRUE(fs::is_directory(pack + "/gather_variables"));
    EXPECT_FALSE(fs::exists(box.work + "/elsewhere"));
    bool sysstat = false;
    // The sysstat gatherer left its archive in the pack itself.
    for (const auto& e : fs::directory_iterator(pack))
        sysstat = sysstat || e.path().filename().string().rfind("sysstat_", 0) == 0;
    EXPECT_TRUE(sysstat);
}

// One code scene reports two traces, OS statistics, an ASH report and an AWR
// report that cannot be made into one pack: every vx.gather returns {code,
// data, error_data} and the scene goes on; the two reports share the assets
// and keep their own pages; ASH writes into the pack itself; each summary of
// the pack starts on a line of its own.
TEST(GatherSceneE2E, CodeSceneGatherersReportIntoOnePack) {
    SceneSandbox box;
    auto rules = vxtest::relay_rules::vexora("4.2.1.0");
    // An extra relay rule renames the ASH report procedure to vxtest_ash.ash_report6 for the ASH
    // gatherer below.
    rules.push_back(vxtest::relay_rules::rename("DBMS_WORKLOAD_REPOSITORY.ASH_REPORT", "vxtest_ash.ash_report6"));
    vxtest::SqlRelay relay(rules);
    std::string h = box.node_home("server");
    box.write_config(config_yaml(relay.port(), {local_node(h)}));
    box.write_task("gather", "vxserver/base.yaml",
                   std::string(kHeader) + "task:\n  - steps:\n      - {type: ssh, ssh: echo base-ran}\n");
    // shown() reduces each result to "code|error_data", using "-" when error_data is not a string.
    // The plan monitor runs before and after the failing AWR call, so the failure cannot stop
    // later gatherers.
    box.write_task("gather", "vxserver/reports.lua", R"Y(
reports = {}
function reports.init(context) reports.ctx = context end
local function shown(r)
  local why = type(r.error_data) == "string" and r.error_data or "-"
  return tostring(r.code) .. "|" .. why
end
function reports.execute()
  reports.ctx.set_variable("gather_plan_monitor_trace_id", "PM4-NOTABLE")
  local out = {}
  out[#out + 1] = shown(vx.gather("gather_plan_monitor"))
  out[#out + 1] = shown(vx.gather("gather_awr", {cluster_name = "c1", cluster_id = "7"}))
  out[#out + 1] = shown(vx.gather("gather_plan_monitor"))
  out[#out + 1] = shown(vx.gather("gather_sysstat"))
  out[#out + 1] = shown(vx.gather("gather_ash_report"))
  vx.write_file("reports.txt", table.concat(out, "\n"))
end
)Y");
    auto r = box.scene({"--scene", "vxserver.reports", "--store_dir", "out"});
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out << r.err;
    EXPECT_EQ(read(pack + "/reports.txt"),
              "200|-\n"
              "500|vx.gather('gather_awr') failed: the management console address is not configured (zmc login url)\n"
              "200|-\n200|-\n200|-")
        << r.out;
    // The AWR failure is logged as a gatherer error. It is not raised as a scene exception.
    EXPECT_EQ(r.out.find("__execute_code_task_one Exception"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[ERROR] vx.gather('gather_awr') failed: "), std::string::npos) << r.out;
    // The two plan-monitor runs each write their own page, the second with a _2 suffix, and share
    // one resources/web tree.
    for (const char* page : {"/sql_plan_monitor_report.html", "/sql_plan_monitor_report_2.html"})
        EXPECT_NE(read(pack + page).find("</html>"), std::string::npos) << page;
    EXPECT_TRUE(fs::is_directory(pack + "/resources/web"));
    std::vector<std::string> ash, nested;
    for (const auto& e : fs::directory_iterator(pack)) {
        std::string name = e.path().filename().string();
        if (name.rfind("ash_report_", 0) == 0) ash.push_back(e.path().string());
        // An entry with the pack prefix or a leading dot would be a nested pack or a hidden
        // leftover inside this pack. None may exist.
        if (name.rfind("vxdiag_gather_pack_", 0) == 0 || name.rfind(".", 0) == 0) nested.push_back(name);
    }
    ASSERT_EQ(ash.size(), 1u);
    EXPECT_TRUE(nested.empty()) << nested.front();
    std::string summary = read(pack + "/result_summary.txt");
    // Each heading is preceded by a line feed, so it starts a line of its own.
    EXPECT_EQ(count(summary, "\nGather Sql Plan Monitor Summary:\n"), 2u) << summary;
    EXPECT_NE(summary.find("\nGather Sysstat Summary:\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\n" + ash[0] + "\n"), std::string::npos) << summary;
    // No table border runs into the next text.
    EXPECT_EQ(summary.find("+G"), std::string::npos) << summary;
    // "+G" or "+<pack path>" would be a table border's last corner glued to the next heading or
    // path.
    EXPECT_EQ(summary.find("+" + pack), std::string::npos) << summary;
    EXPECT_EQ(summary.back(), '\n');
}

TEST(GatherSceneE2E, InnerModeGathersIntoTheCallersDirectory) {
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    SceneSandbox box;
    // The catalogue reads ~/.vxdiag/gather/tasks: this process's HOME is the sandbox's.
    std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", box.home.c_str(), 1);
    // Puts the previous HOME back when the test returns, including through a failed ASSERT.
    struct RestoreHome {
        std::string home;
        ~RestoreHome() { ::setenv("HOME", home.c_str(), 1); }
    } restore{old_home};
    // Builds a fresh context for each call: debug console output to stdout, the relay and the test
    // account, one server whose home is the work directory, and the given options.
    auto make = [&](const Value& options) {
        auto ctx = std::make_shared<HandlerContext>("analyze_sql", "analyze");
        ctx->stdio = IO::create_root(DEBUG, false, 0, stdout, stdout);
        ctx->cluster_config =
            Value{{"db_host", "127.0.0.1"},
                  {"db_port", relay.port()},
                  {"tenant_sys", Value{{"user", vxtest::TestDb::user()}, {"password", vxtest::TestDb::password()}}},
                  {"servers", Value::array({Value{{"ip", "127.0.0.1"}, {"home_path", box.work}}})}};
        ctx->options = options;
        return ctx;
    };
    std::string run_dir = box.work + "/analysis";
    fs::create_directories(run_dir);
    // Without the base scene: reported, nothing runs, an empty pack, and the
    // caller learns that nothing was gathered (code 500, why in error_data).
    {
        // stdout is captured around each handle() call because the context writes there.
        testing::internal::CaptureStdout();
        // The handler gets the caller's run directory and true. The pack must land under run_dir,
        // whatever store_dir the options carry.
        GatherSceneHandler handler(make(Value{{"store_dir", box.work + "/ignored"}}), run_dir, true);
        VxdiagResult r = handler.handle();
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(r.code, 500) << out;
        EXPECT_NE(value_text(r.error_data).find("vxserver.base"), std::string::npos) << value_text(r.error_data);
        // Even a run that gathered nothing reports its pack path in data.
        std::string pack = r.data["store_dir"].get<std::string>();
        EXPECT_EQ(fs::path(pack).parent_path(), fs::path(run_dir));
        EXPECT_TRUE(fs::is_directory(pack) && fs::is_empty(pack));
        EXPECT_NE(out.find("Invalid Task :vxserver.base. Please check the task is exist."), std::string::npos);
        // The store_dir option was ignored: nothing was made there.
        EXPECT_FALSE(fs::exists(box.work + "/ignored"));
        // The empty pack is removed so the second run's pack is the only one left.
        fs::remove_all(pack);
    }
    box.write_task("gather", "vxserver/base.yaml",
                   std::string(kHeader) + "task:\n  - steps:\n      - {type: sql, sql: \"select 7 as seven\"}\n");
    {
        testing::internal::CaptureStdout();
        GatherSceneHandler handler(make(Value::object()), run_dir, true);
        VxdiagResult r = handler.handle();
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(r.code, 200) << out;
        // data holds only the pack path, and the closing "results stored" line is not printed in
        // this mode.
        EXPECT_EQ(r.data, Value({{"store_dir", handler.report_path()}}));
        EXPECT_NE(read(handler.report_path() + "/sql_result.txt").find("|       7 |"), std::string::npos);
        EXPECT_EQ(out.find("Gather scene results stored"), std::string::npos);
    }
}

// Runs started together never share a pack: three at once, and a fourth
// while packs of the coming seconds already exist (another run's), each get
// a directory of their own holding only their own entries.
TEST(GatherSceneE2E, RunsInTheSameSecondGetAPackEach) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    box.write_config(config_yaml(relay.port(), {local_node(box.node_home("server"))}));
    box.write_task("gather", "vxserver/who.yaml",
                   std::string(kHeader) + "task:\n  - steps:\n      - type: ssh\n        ssh: 'echo one run'\n");
    const std::string out = box.work + "/out";
    fs::create_directories(out);
    // Another run's packs for this second and the next ones.
    int64_t now = TimeUtils::get_current_us_timestamp();
    // Timestamps are in microseconds, so now + k * 1000000 names the pack of k seconds later.
    // These 30 packs cover this second and the next 29, each seeded with an "other run" entry.
    for (int k = 0; k < 30; ++k) {
        fs::path taken = fs::path(out) / GatherPackDir::name(now + k * 1000000LL);
        fs::create_directories(taken);
        cli_test::write_file((taken / "shell_result.txt").string(), "other run\n");
    }
    std::vector<cli_test::CliSandbox::Child> children;
    // Three runs start at once against the same store directory.
    for (int i = 0; i < 3; ++i)
        children.push_back(box.start({"gather", "scene", "run", "-c", box.config(), "--scene", "vxserver.who",
                                      "--store_dir", out}));
    std::set<std::string> packs;
    for (int i = 0; i < 3; ++i) {
        cli_test::CliRun r = children[i].wait();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string pack = SceneSandbox::pack_of(r.out);
        ASSERT_FALSE(pack.empty()) << r.out;
        packs.insert(pack);
        // Its own entry only, once.
        EXPECT_EQ(read(pack + "/shell_result.txt"), "\n\n[127.0.0.1] shell > echo one run\none run\n") << pack;
    }
    // Three distinct paths, each holding only its own single entry.
    EXPECT_EQ(packs.size(), 3u);
    // The seeded packs are left untouched.
    for (int k = 0; k < 30; ++k)
        EXPECT_EQ(read((fs::path(out) / GatherPackDir::name(now + k * 1000000LL) / "shell_result.txt").string()),
                  "other run\n");
}

// Every control, bidirectional and zero-width character a node or the
// database sends reaches the pack's text files as a visible escape.
TEST(GatherSceneE2E, ControlAndFormatCharactersReachTheFilesAsEscapes) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    box.write_config(config_yaml(relay.port(), {local_node(box.node_home("server"))}));
    // Generated: each C0 control but LF and TAB, DEL, two C1 controls, the
    // bidirectional controls and zero-width characters, a tag character.
    std::vector<uint32_t> cps;
    // Every C0 code from 1 to 0x1f except line feed and tab: 29 characters. With the 21 listed
    // after them, cps holds 50 code points.
    for (uint32_t c = 1; c < 0x20; ++c)
        if (c != '\n' && c != '\t') cps.push_back(c);
    for (uint32_t c : {0x7fu, 0x9bu, 0x9du, 0x61cu, 0x200bu, 0x200cu, 0x200du, 0x200eu, 0x200fu, 0x202au, 0x202bu,
                       0x202cu, 0x202du, 0x202eu, 0x2060u, 0x2066u, 0x2067u, 0x2068u, 0x2069u, 0xfeffu, 0xe0041u})
        cps.push_back(c);
    // Encodes UTF-8 by range: one byte below 0x80, two below 0x800, three below 0x10000, four
    // above. For example, 0x200b gives 0xe0|(0x200b>>12)=0xe2, then 0x80|((0x200b>>6)&0x3f)=0x80,
    // then 0x80|(0x200b&0x3f)=0x8b.
    auto utf8 = [](uint32_t cp) {
        std::string s;
        if (cp < 0x80) s += static_cast<char>(cp);
        else if (cp < 0x800) s += {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
        else if (cp < 0x10000)
            s += {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                  static_cast<char>(0x80 | (cp & 0x3f))};
        else
            s += {static_cast<char>(0xf0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
                  static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
        return s;
    };
    std::string octal, hex;  // the characters as printf octal escapes and as hex digits for UNHEX
    // Each code point is wrapped in '<' and '>', and every byte is emitted twice. It goes once as
    // a printf octal escape for the shell step ('<' becomes \074) and once as hex digits for UNHEX
    // ("3C"). That way both the node and the database send the raw bytes back.
    for (uint32_t cp : cps) {
        std::string s = "<" + utf8(cp) + ">";
        for (unsigned char c : s) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            octal += buf;
            std::snprintf(buf, sizeof buf, "%02X", c);
            hex += buf;
        }
    }
    // The SQL step decodes the hex as utf8mb4, so even the four-byte code point comes back as one
    // character.
    box.write_task("gather", "vxserver/raw.yaml", std::string(kHeader) + "task:\n  - steps:\n"
                   "      - {type: ssh, ssh: 'printf ''" + octal + "'''}\n"
                   "      - {type: sql, sql: \"select convert(unhex('" + hex + "') using utf8mb4) as v\"}\n");
    auto r = box.scene({"--scene", "vxserver.raw", "--store_dir", "out"});
    std::string pack = SceneSandbox::pack_of(r.out);
    ASSERT_FALSE(pack.empty()) << r.out << r.err;
    // No file of the pack holds one raw.
    size_t scanned = 0;
    // raw_controls_in_tree returns "" when no pack file holds a raw character. scanned counts the
    // files it read: at least the two result files.
    EXPECT_EQ(vxtest::raw_controls_in_tree(pack, &scanned), "");
    EXPECT_GE(scanned, 2u);
    for (const char* name : {"shell_result.txt", "sql_result.txt"}) {
        SCOPED_TRACE(name);
        std::string text = read(pack + "/" + name);
        // terminal_text leaves already-escaped text unchanged, so any difference would mean a raw
        // character is left.
        EXPECT_EQ(text, terminal_text(text)) << "a raw control or format character is left";
        for (uint32_t cp : cps) {
            char esc[16];
            std::snprintf(esc, sizeof esc, cp < 0x80 ? "<\\x%02x>" : cp > 0xffff ? "<\\U%08x>" : "<\\u%04x>", cp);
            EXPECT_NE(text.find(esc), std::string::npos) << esc << "\n" << text;
        }
    }
}

// A run in which every step failed or was refused gathered nothing: code
// 500 and, silent, exit status 1, each step named with why in the error data and on
// the console. A run with one step done stays a success that names the
// others; steps skipped on purpose are no failure.
TEST(GatherSceneE2E, ARunThatGatheredNothingFailsNamingEachStep) {
    SceneSandbox box;
    vxtest::SqlRelay relay(vxtest::relay_rules::vexora("4.2.1.0"));
    box.write_config(config_yaml(relay.port(), {local_node(box.node_home("server"))}));
    const std::string refused_ssh = "{type: ssh, ssh: \"echo $((#{remote_home_path}+1))\"}";
    const std::string refused_sql = "{type: sql, sql: \"select 1 as a /*!80000 , #{v} */\"}";
    const std::string ok_ssh = "{type: ssh, ssh: \"echo fine\"}";
    const std::string why_ssh = "refused: #{remote_home_path} stands in an arithmetic position";
    const std::string why_sql = "refused: #{v} stands inside an executable comment";
    // One task per case, with its steps, extra options, expected code, and the step descriptions
    // expected in error_data (code 500) or on the console (code 200).
    struct Case {
        std::string name;
        std::vector<std::string> steps;
        std::vector<std::string> options;
        int code;
        std::vector<std::string> named;  // in the error data (500) or on the console (200)
    };
    // The 500 cases name each failed step with its node, as "kind step N of scene S on ip: why"; a
    // step with no type is called "untyped". The 200 case names refusals in the console form,
    // without the node. The skipped case needs nothing named.
    const Case cases[] = {
        {"all_refused", {refused_ssh, refused_sql}, {}, 500,
         {"ssh step 1 of scene vxserver.all_refused on 127.0.0.1: " + why_ssh,
          "sql step 2 of scene vxserver.all_refused on 127.0.0.1: " + why_sql}},
        {"sql_alone", {refused_sql}, {}, 500, {"sql step 1 of scene vxserver.sql_alone on 127.0.0.1: " + why_sql}},
        {"no_value", {"{type: sql, sql: \"select #{trace_id}\"}"}, {}, 500,
         {"sql step 1 of scene vxserver.no_value on 127.0.0.1: the values of param trace_id is None"}},
        {"bad_types", {"{type: foo}", "{ssh: echo}"}, {}, 500,
         {"foo step 1 of scene vxserver.bad_types on 127.0.0.1: foo is an unsupported type.",
          "untyped step 2 of scene vxserver.bad_types on 127.0.0.1: Missing field :type"}},
        {"one_done", {refused_ssh, ok_ssh, refused_sql}, {}, 200,
         {"ssh step 1 of scene vxserver.one_done refused: #{remote_home_path} stands in an arithmetic position",
          "sql step 3 of scene vxserver.one_done refused: #{v} stands inside an executable comment"}},
        {"skipped", {ok_ssh}, {"--skip_type", "ssh"}, 200, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string task = std::string(kHeader) + "task:\n  - steps:\n";
        for (const auto& step : c.steps) task += "      - " + step + "\n";
        box.write_task("gather", "vxserver/" + c.name + ".yaml", task);
        // The same arguments serve the silent run and the console run below.
        std::vector<std::string> a = {"--scene", "vxserver." + c.name, "--env", "v=*/ , 2 as b /*", "--store_dir", "out"};
        a.insert(a.end(), c.options.begin(), c.options.end());
        auto r = box.scene(with(a, kSilent));
        auto doc = vxtest::silent_result(r.out);
        ASSERT_EQ(doc["code"], c.code) << r.out << r.err;
        // With kSilent the exit status follows the code.
        EXPECT_EQ(r.status, c.code == 200 ? 0 : 1);
        // Even a run that gathered nothing reports its pack path.
        ASSERT_TRUE(doc["data"]["store_dir"].is_string()) << r.out;
        if (c.code == 500) {
            std::string why = doc["error_data"];
            EXPECT_EQ(why.rfind("Nothing was gathered: every step or scene that was to run failed or was refused: ", 0), 0u)
                << why;
            for (const auto& n : c.named) EXPECT_NE(why.find(n), std::string::npos) << n << "\n" << why;
            // The pack holds nothing gathered.
            EXPECT_FALSE(fs::exists(doc["data"]["store_dir"].get<std::string>() + "/shell_result.txt"));
            // On the console too, without the silent setting (whose exit
            // status is 0 for every result, as for other failures).
            auto shown = box.scene(a);
            // Without the silent setting the exit status is 0 even for a run that gathered
            // nothing.
            EXPECT_EQ(shown.status, 0) << shown.out;
            for (const auto& n : c.named) EXPECT_NE(shown.out.find(n), std::string::npos) << n << "\n" << shown.out;
            EXPECT_EQ(shown.out.find("Gather scene results stored in this directory"), std::string::npos);
        } else {
            auto shown = box.scene(a);
            EXPECT_EQ(shown.status, 0) << shown.out;
            for (const auto& n : c.named) EXPECT_NE(shown.out.find(n), std::string::npos) << n << "\n" << shown.out;
            // A successful run still prints its pack path for pack_of to find.
            EXPECT_FALSE(SceneSandbox::pack_of(shown.out).empty()) << shown.out;
        }
    }
}

}  // namespace gather_scene_test
