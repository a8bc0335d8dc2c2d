// Remote command helpers and the connection pool against the test sshd
// (127.0.0.2) and MariaDB of scripts/services, on fake node trees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/command_helpers.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/ssh_connection_manager.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/time_utils.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"
#include "handler/gather/gather_core_handler.hpp"
#include "handler/gather/gather_os_info_handler.hpp"
#include "handler/gather/gather_perf_handler.hpp"
#include "handler/gather/gather_vxadmin_handler.hpp"
#include "handler/gather/gather_vxstack2_handler.hpp"
#include "node_gather_fixture.hpp"
#include "../unit/temp_dir.hpp"
#include "test_db.hpp"

namespace command_helpers_test {

using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

// Reads the whole file through the shared test helper; the tests use it only for small local
// files.
std::string read_file(const fs::path& p) { return testing_util::TempDir::read(p.string()); }
// Strips only trailing newlines and blanks, so "5 \n" becomes "5" while leading whitespace stays.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}
// mkdtemp fills in the six X's in place, which is why the template is a mutable std::string whose
// buffer is passed; the created directory's path is returned.
fs::path make_temp_dir(const char* stem) {
    std::string t = (fs::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
    return ::mkdtemp(t.data());
}
// The exec flag sets the mode to exactly owner rwx plus group and others read, replacing whatever
// mode the file was created with.
void write(const fs::path& p, const std::string& text, bool exec = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A console that writes everything (verbose included) to a file the test reads.
struct CapturedIO {
    // One anonymous temporary file serves as both output streams, so ordinary and error lines keep
    // their interleaved order.
    FILE* f = std::tmpfile();
    IOPtr io = IO::create_root(DEBUG, false, 0, f, f);
    // Each call flushes the IO layer and then stdio, rewinds, and re-reads everything written so
    // far; callers therefore take a count before and after an action and subtract.
    std::string text() {
        io->flush();
        fflush(f);
        std::string s;
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        return s;
    }
};

// The search restarts one character past each hit, so overlapping matches count: "aaa" holds "aa"
// twice.
size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Runs every test twice: plain, and with remote commands through sudo.
class HelpersE2E : public ::testing::TestWithParam<bool> {
protected:
    // work is a subdirectory of a fresh mkdtemp directory, so TearDown removes its parent to clean
    // up both levels.
    fs::path sshd_dir, home, work;
    std::string old_home;

    // The test sshd must already be running (its pid file is the check); HOME is pointed at a
    // throwaway directory with .ssh so the run does not touch the real home, and is restored in
    // TearDown.
    void SetUp() override {
        const char* sd = std::getenv("VXDIAG_SERVICES_DIR");
        sshd_dir = fs::path(sd && *sd ? sd : "/tmp/vxdiag-services") / "sshd";
        ASSERT_TRUE(fs::exists(sshd_dir / "sshd.pid")) << "sshd not running: run scripts/services start";
        const char* h = std::getenv("HOME");
        old_home = h ? h : "";
        home = make_temp_dir("vxdiag_helpers_home");
        fs::create_directories(home / ".ssh");
        ::setenv("HOME", home.c_str(), 1);
        // A blank and a quote in the path: every helper must pass it as one word.
        work = make_temp_dir("vxdiag_helpers_work");
        // The name contains a blank, a quote and a dollar sign, so any helper that builds a shell
        // command without quoting this path fails.
        work /= "node home's $dir";
        fs::create_directories(work);
    }
    void TearDown() override {
        ::setenv("HOME", old_home.c_str(), 1);
        fs::remove_all(work.parent_path());
        fs::remove_all(home);
    }
    // With the suite parameter true, the inner config sets vxdiag.ssh_client.remote_client_sudo to
    // "true", so the same test body runs once plain and once through sudo.
    HandlerContext ctx(IOPtr io = IO::fake()) {
        HandlerContext c("test", "test");
        c.stdio = io;
        c.inner_config = GetParam() ? Value{{"vxdiag", {{"ssh_client", {{"remote_client_sudo", "true"}}}}}}
                                    : Value::object();
        return c;
    }
    Value node(const fs::path& home_path = {}) {
        Value n{{"ip", "127.0.0.2"}, {"ssh_port", vxtest::TestSshd::port()}, {"ssh_username", "root"},
                {"ssh_key_file", (sshd_dir / "client_key").string()}};
        if (!home_path.empty()) n["home_path"] = home_path.string();
        return n;
    }
    // Each database setting can be overridden by an environment variable and otherwise falls back
    // to the literal default; servers defaults to an empty array.
    static Value db_cluster(Value servers = Value::array()) {
        auto env = [](const char* k, const char* d) { const char* v = std::getenv(k); return std::string(v && *v ? v : d); };
        return Value{{"db_host", env("VXDIAG_TEST_DB_HOST", "127.0.0.1")},
                     {"db_port", vxtest::TestDb::port()},
                     {"tenant_sys", {{"user", env("VXDIAG_TEST_DB_USER", "root@sys")},
                                     {"password", env("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881")}}},
                     {"servers", std::move(servers)}};
    }
};

TEST_P(HelpersE2E, FilesDirectoriesPackingAndSizes) {
    auto c = ctx();
    SshClient client(c, node());
    std::string dir = (work / "pack me").string();
    // On success mkdir returns an empty string, and the nested "/inner" is created in the same
    // call.
    EXPECT_EQ(command::mkdir(client, dir + "/inner"), "");
    write(fs::path(dir) / "inner" / "a'b.txt", "hello");
    EXPECT_FALSE(command::is_empty_dir(client, dir));
    EXPECT_EQ(command::get_file_size(client, dir + "/inner/a'b.txt"), "5");
    EXPECT_FALSE(command::is_empty_file(client, dir + "/inner/a'b.txt"));
    // A directory that does not exist throws rather than being reported as empty.
    EXPECT_THROW(command::is_empty_dir(client, dir + "/missing"), std::exception);

    // Packing replaces the directory: inner.tar.gz appears beside it and inner itself is gone, as
    // the next two checks confirm.
    command::tar_gz_dir(client, dir, "inner");
    EXPECT_TRUE(fs::exists(fs::path(dir) / "inner.tar.gz"));
    EXPECT_FALSE(fs::exists(fs::path(dir) / "inner"));

    std::string local = (work / "down" / "x.tar.gz").string();
    EXPECT_EQ(command::download_file(client, dir + "/inner.tar.gz", local), local);
    EXPECT_EQ(fs::file_size(local), fs::file_size(fs::path(dir) / "inner.tar.gz"));

    command::rm_rf_file(client, dir);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(command::is_support_arch(client));
    // The deny-list still sees a bare "/".
    EXPECT_THROW(command::rm_rf_file(client, "/"), std::exception);
}

TEST_P(HelpersE2E, FreshWorkDirectoryIsPrivateAndNeverReused) {
    auto c = ctx();
    SshClient client(c, node());
    // Example: the prefix "vxdiag_gather_" has 14 characters, so the created name must have 20,
    // six characters beyond the prefix.
    std::string d = command::make_fresh_remote_dir(client, work.string(), "vxdiag_gather_");
    ASSERT_TRUE(fs::is_directory(d));
    EXPECT_EQ(fs::path(d).filename().string().size(), std::string("vxdiag_gather_").size() + 6);
    // Only the owner may enter the directory: every group and other permission bit is clear.
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
    // An existing path is refused: "mkdir -m 700" without -p.
    EXPECT_NE(client.exec_cmd_result("mkdir -m 700 '" + d + "'").exit_status, 0);
}

TEST_P(HelpersE2E, VersionsBySqlAndBySsh) {
    fs::path vx = work / "vxserver";
    write(vx / "bin" / "vxserver",
          "#!/bin/sh\necho 'vxserver (Vexora_CE 4.2.1.0)'\necho 'REVISION: 1-abcdef'\n", true);
    auto c = ctx();
    SshClient client(c, node());
    EXPECT_EQ(command::get_vxserver_version_by_ssh(client, vx.string()).value_or("?"), "4.2.1.0");

    // SQL first: the test database reports a Vexora-style version.
    c.cluster_config = db_cluster();
    // With a reachable database, the version comes from SQL and no server nodes are needed.
    EXPECT_EQ(command::get_vxserver_version(c), "4.2.1.0");

    // Unreachable database: the first server node is asked over SSH.
    c.cluster_config = db_cluster(Value::array({node(vx)}));
    // Nothing listens on port 1, so the SQL attempt fails and the lookup falls back to running the
    // executable on the first server node over SSH.
    c.cluster_config["db_port"] = 1;
    EXPECT_EQ(command::get_vxserver_version(c), "4.2.1.0");

    // A server executable that prints nothing: the version is absent, not "".
    write(vx / "bin" / "vxserver", "#!/bin/sh\nexit 0\n", true);
    // A server executable that prints nothing yields std::nullopt, not an empty string.
    EXPECT_EQ(command::get_vxserver_version(c), std::nullopt);

    // Unreachable database and no server nodes: the lookup's message.
    c.cluster_config["servers"] = Value::array();
    // With neither the database nor a server node available, the exact message text is checked.
    try {
        command::get_vxserver_version(c);
        FAIL() << "expected a failure";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "get vxserver version fail. Please check conf about vxserver's node or vxconnector's info.");
    }
}

TEST_P(HelpersE2E, ProxyVersions) {
    fs::path px = work / "vxproxy";
    // A three-part number first; with the library path the full banner.
    write(px / "bin" / "vxproxy",
          "#!/bin/sh\nif [ -n \"$LD_LIBRARY_PATH\" ]; then echo 'vxproxy (VXPROXY 4.3.1 (rel x))'; "
          "echo 'REVISION: 9'; else echo 'vxproxy 4.3.1'; fi\n",
          true);
    auto c = ctx();
    // With no vxproxy servers configured, the lookup throws this exact message.
    try {
        command::get_vxproxy_version(c);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "vxproxy_nodes is not exist. get_vxproxy_version fail");
    }
    c.vxproxy_config = Value{{"servers", Value::array({node(px)})}};
    EXPECT_EQ(command::get_vxproxy_version(c).value_or("?"), "4.3.1");
    // The expected full version is "VXPROXY 4.3.1 (rel x", which stops before the final closing
    // parenthesis of the banner.
    EXPECT_EQ(command::get_vxproxy_full_version(c), "VXPROXY 4.3.1 (rel x");
}

TEST_P(HelpersE2E, ProcessIdsFromPidFileAndProcessList) {
    fs::path vx = work / "pidhome";
    fs::create_directories(vx / "bin");
    // A copy of sleep named vxserver inside the fake home makes the process list show that path as
    // the process's first argument.
    fs::copy_file("/bin/sleep", vx / "bin" / "vxserver");
    const std::string exe = (vx / "bin" / "vxserver").string();
    pid_t child = fork();
    if (child == 0) {
        execl(exe.c_str(), exe.c_str(), "60", (char*)nullptr);
        // _exit(127) runs only if execl fails, so the forked child never continues into the test
        // body.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Waiting until the child's first argument reads as the fake path avoids querying before exec
    // has taken effect.
    ASSERT_TRUE(node_gather_test::wait_for_argv0(child, (vx / "bin" / "vxserver").string()));
    std::string pid = std::to_string(child);
    auto c = ctx();
    SshClient client(c, node());
    // No PID file: the process list.
    EXPECT_EQ(command::get_vxserver_pid(client, vx.string(), c.stdio), std::vector<std::string>{pid});
    // A malformed and a stale PID file fall back the same way; a good one is used.
    for (const std::string& content : std::vector<std::string>{"0", "abc", "999999", pid}) {
        write(vx / "run" / "vxserver.pid", content + "\n");
        EXPECT_EQ(command::get_vxserver_pid(client, vx.string(), c.stdio), std::vector<std::string>{pid}) << content;
    }
    // The child is reaped after the kill, so it is fully gone before the empty-result checks.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(command::get_vxserver_pid(client, vx.string(), c.stdio).empty());
    EXPECT_TRUE(command::get_vxproxy_pid(client, vx.string()).empty());
}

// The window is 10:30 to 10:45. The file ending .110000 starts at 10:00 and runs until the next
// file's 11:00 start, so it overlaps and is kept. The file ending .100000 starts at 09:00 and
// gives way at 10:00, and the one ending .120000 starts at 11:00, so both are dropped. The live
// log spans 10:20 to 10:50 and rootservice has one line at 10:40.
TEST_P(HelpersE2E, LogFileSelectionInOneHostCommand) {
    fs::path log = work / "log dir";
    write(log / "vxserver.log", "[2025-01-08 10:20:00.000] live first\nx\n[2025-01-08 10:50:00.000] live last\n");
    write(log / "vxserver.log.20250108100000", "[2025-01-08 09:00:00.000] a\n");
    write(log / "vxserver.log.20250108110000", "[2025-01-08 10:00:00.000] b\n");
    write(log / "vxserver.log.20250108120000", "[2025-01-08 11:00:00.000] c\n");
    // Lines that look like the markers of a listing are only text.
    write(log / "election.log", "@@vxdiag_h 99999\n@@vxdiag_t 7\n");
    write(log / "rootservice.log", "[2025-01-08 10:40:00.000] one line\n");
    std::string names =
        "election.log\nrootservice.log\nvxserver.log\nvxserver.log.20250108100000\nvxserver.log.20250108110000\n"
        "vxserver.log.20250108120000\n";
    CapturedIO cap;
    // The verbose level is global, so it is raised to print one line per host command and set back
    // to 0 afterwards.
    IO::set_verbose_level(IO::VERBOSE_ALL);
    auto c = ctx(cap.io);
    SshClient client(c, node());
    size_t before = count_of(cap.text(), "Execute Shell command on server");
    auto got = command::get_logfile_name_list(client, "2025-01-08 10:30:00", "2025-01-08 10:45:00", log.string(),
                                              names, cap.io);
    size_t cmds = count_of(cap.text(), "Execute Shell command on server") - before;
    IO::set_verbose_level(0);
    EXPECT_EQ(got, (std::vector<std::string>{"rootservice.log", "vxserver.log", "vxserver.log.20250108110000"}));
    // All of the selection above costs exactly one host command.
    EXPECT_EQ(cmds, 1u) << cap.text();

    // Rotated logs kept gzip-compressed: named by their time like the others,
    // the first one's start read from its decompressed text.
    fs::path gz = work / "gz dir";
    // Window 09:30 to 10:45: the .100000 file runs from 09:00 until the second file's 10:00 start,
    // so after compression both files are kept.
    write(gz / "vxserver.log.20250108100000", "[2025-01-08 09:00:00.000] a\n");
    write(gz / "vxserver.log.20250108110000", "[2025-01-08 10:00:00.000] b\n");
    for (const char* n : {"vxserver.log.20250108100000", "vxserver.log.20250108110000"})
        ASSERT_EQ(std::system(("gzip " + shell_quote((gz / n).string())).c_str()), 0);
    got = command::get_logfile_name_list(client, "2025-01-08 09:30:00", "2025-01-08 10:45:00", gz.string(),
                                         "vxserver.log.20250108100000.gz\nvxserver.log.20250108110000.gz\n", cap.io);
    EXPECT_EQ(got, (std::vector<std::string>{"vxserver.log.20250108100000.gz", "vxserver.log.20250108110000.gz"}));

    // A live log a crash left NUL bytes at the end of (of any size, with or
    // without line feeds) ends at its last line of text: one whose last text
    // meets the window is kept, one whose text ended before it is not.
    fs::path nul = work / "nul dir";
    const std::string head = "[2025-01-08 10:20:00.000] first\n";
    struct Tail {
        std::string block;
        bool ends_in_window;
    };
    // The window is 10:45 to 10:55. The first four tails follow a last line at 10:50 (with
    // non-ASCII bytes after it) with NUL padding of different sizes, including 3 << 20 = 3 MiB.
    // The fifth has a newline between NUL runs, and its last text line is at 10:40, which falls
    // before the window.
    const std::vector<Tail> tails = {
        {std::string(16, '\0'), true},
        {std::string(4096, '\0') + "\n", true},
        {std::string("\0\0\0\n\0\0\n", 7), true},
        {"\n" + std::string(3 << 20, '\0'), true},
        {std::string(40, '\0') + "\n" + std::string(40, '\0'), false},
    };
    std::string listing;
    std::vector<std::string> want;
    for (size_t i = 0; i < tails.size(); ++i) {
        std::string name = "n" + std::to_string(i) + ".log";
        std::string last = tails[i].ends_in_window ? "[2025-01-08 10:50:00.000] last \xff\xfe\n"
                                                   : "[2025-01-08 10:40:00.000] last\n";
        write(nul / name, head + last + tails[i].block);
        listing += name + "\n";
        if (tails[i].ends_in_window) want.push_back(name);
    }
    got = command::get_logfile_name_list(client, "2025-01-08 10:45:00", "2025-01-08 10:55:00", nul.string(), listing,
                                         cap.io);
    EXPECT_EQ(got, want);
}

// Every host command costs the login shell's start on the node (0.8 s on a
// host whose ~/.bashrc does real work): a node's turn sends as few as its
// work allows. Counted on the console's verbose lines, one per command.
TEST_P(HelpersE2E, NodeTurnsUseFewHostCommands) {
    fs::path vx = work / "vxhome";
    write(vx / "bin" / "vxserver", "#!/bin/sh\necho 'vxserver (Vexora_CE 4.2.1.0)'\n", true);
    // The pid file names an ID assumed not to exist, so the process lookup must fall back and
    // still find nothing.
    write(vx / "run" / "vxserver.pid", "999999\n");
    std::string now = TimeUtils::timestamp_to_text(TimeUtils::get_current_us_timestamp());
    write(vx / "log" / "vxserver.log", "[" + now + ".000] ERROR x\n");
    write(vx / "log" / "alert" / "alert.log", "[" + now + ".000] ERROR y\n");
    // The fake server's start line takes a plain path.
    fs::path stack_home = make_temp_dir("vxdiag_stack_home");
    struct Gone {
        fs::path p;
        ~Gone() { fs::remove_all(p); }
    } gone{stack_home};
    // A node for the admin dumps: an old server, the utility and two clog files in the window.
    fs::path admin = work / "admin";
    write(admin / "home" / "bin" / "vxserver", "#!/bin/sh\necho 'vxserver (Vexora_CE 3.1.0)'\n", true);
    // The fake vx_admin appends its first two arguments to vx_admin.log and writes a dump_ copy of
    // the file named by its third argument.
    write(admin / "home" / "bin" / "vx_admin", "#!/bin/sh\necho \"$1 $2\" >> vx_admin.log\ncat \"$3\" > \"dump_$(basename \"$3\")\"\n",
          true);
    for (const char* f : {"1", "2"}) {
        write(admin / "data" / "clog" / f, "clog record\n");
        // The modification times are set inside the clog window used below (2026-01-01, 10:00 to
        // 11:00), so both files are selected.
        ASSERT_EQ(::system(("touch -d '2026-01-01 10:30:00' " + shell_quote((admin / "data" / "clog" / f).string())).c_str()), 0);
    }
    Value admin_node = node(admin / "home");
    admin_node["data_dir"] = (admin / "data").string();
    CapturedIO cap;
    IO::set_verbose_level(IO::VERBOSE_ALL);
    const std::string line = "Execute Shell command on server";
    // Each case gets a fresh context on the shared console, and its cost is the number of verbose
    // command lines added while it runs.
    auto commands_of = [&](const std::function<void(HandlerContext&)>& work_fn) {
        HandlerContext c = ctx(cap.io);
        size_t before = count_of(cap.text(), line);
        work_fn(c);
        return count_of(cap.text(), line) - before;
    };
    struct Case {
        const char* what;
        // This is the upper bound of host commands the case may use.
        size_t most;
        std::function<void(HandlerContext&)> run;
    } cases[] = {
        {"process IDs", 1,
         [&](HandlerContext& c) {
             SshClient client(c, node());
             EXPECT_TRUE(command::get_vxserver_pid(client, vx.string(), c.stdio).empty());
         }},
        {"version", 1,
         [&](HandlerContext& c) {
             SshClient client(c, node());
             EXPECT_EQ(command::get_vxserver_version_by_ssh(client, vx.string()).value_or("?"), "4.2.1.0");
         }},
        {"gather log", 3,
         [&](HandlerContext& c) {
             GatherComponentLogHandler h;
             h.init(c, Value{{"nodes", Value::array({node(vx)})}, {"since", "1h"}, {"grep", "ERROR"},
                             {"store_dir", (work / "out").string()}, {"temp_dir", (work / "tmp").string()}});
             ASSERT_EQ(h.handle().code, 200);
             EXPECT_EQ(h.gather_tuples()[0]["success"], "Success") << h.gather_tuples()[0].dump();
         }},
        {"gather sysstat", 2,
         [&](HandlerContext& c) {
             c.cluster_config = Value{{"servers", Value::array({node(vx)})}};
             c.options = Value{{"store_dir", (work / "out").string()}};
             GatherOsInfoHandler h(c);
             ASSERT_EQ(h.handle().code, 200);
             ASSERT_EQ(h.outcomes().size(), 1u);
             EXPECT_EQ(h.outcomes()[0].error, "");
         }},
        // The version comes from the database; two processes of the login user.
        {"gather stack", 3,
         [&](HandlerContext& c) {
             node_gather_test::write_fake_server(stack_home.string(), "4.2.1.0");
             node_gather_test::FakeServer a(stack_home.string()), b(stack_home.string());
             c.cluster_config = db_cluster(Value::array({node(stack_home)}));
             c.options = Value{{"store_dir", (work / "out").string()}};
             GatherVxstack2Handler h(c);
             ASSERT_EQ(h.handle().code, 200);
             ASSERT_EQ(h.outcomes().size(), 1u);
             EXPECT_EQ(h.outcomes()[0].error, "") << cap.text();
         }},
        {"gather core, nothing to download", 2,
         [&](HandlerContext& c) {
             c.cluster_config = Value{{"servers", Value::array({node(vx)})}};
             c.options = Value{{"store_dir", (work / "out").string()}, {"since", "1h"}};
             GatherCoreHandler h(c);
             ASSERT_EQ(h.handle().code, 200);
         }},
        {"gather perf, no process", 2,
         [&](HandlerContext& c) {
             c.cluster_config = Value{{"servers", Value::array({node(work / "no_home")})}};
             c.options = Value{{"store_dir", (work / "out").string()}};
             GatherPerfHandler h(c);
             ASSERT_EQ(h.handle().code, 200);
             EXPECT_EQ(h.outcomes()[0].error, "can't find vxserver");
         }},
        // The version over SSH (the database is not reached) is one command more.
        {"gather clog", 4,
         [&](HandlerContext& c) {
             // Port 1 makes the SQL version lookup fail, so the version is read over SSH, which
             // accounts for this case's fourth command.
             c.cluster_config = Value{{"db_host", "127.0.0.1"}, {"db_port", 1}, {"servers", Value::array({admin_node})}};
             c.options = Value{{"store_dir", (work / "out").string()},
                               {"from", "2026-01-01 10:00:00"},
                               {"to", "2026-01-01 11:00:00"}};
             GatherVxAdminHandler h(c);
             ASSERT_EQ(h.handle().code, 200);
             ASSERT_EQ(h.outcomes().size(), 1u);
             EXPECT_EQ(h.outcomes()[0].error, "");
         }},
    };
    for (auto& c : cases) {
        size_t n = commands_of(c.run);
        // Requiring at least one command shows the verbose count actually sees commands, so a
        // passing upper bound is not just a silent zero.
        EXPECT_GE(n, 1u) << c.what;  // the count sees the commands
        EXPECT_LE(n, c.most) << c.what << "\n" << cap.text();
    }
    IO::set_verbose_level(0);
}

TEST_P(HelpersE2E, PoolLimitWaitAndTimeOut) {
    CapturedIO cap;
    auto c = std::make_shared<HandlerContext>(ctx(cap.io));
    // The pool allows six connections per node key; with wait_seconds at 1, a seventh request
    // gives up after about a second and returns null.
    SSHConnectionManager pool(c, 6);
    pool.wait_seconds = 1;
    std::vector<std::shared_ptr<SshClient>> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(pool.get_connection(node()));
        ASSERT_TRUE(held.back());
    }
    EXPECT_EQ(pool.count(node()), 6);
    EXPECT_FALSE(pool.get_connection(node()));
    // The timeout is also reported on the console with the node's address.
    EXPECT_NE(cap.text().find("SSH connection timeout waiting for 127.0.0.2"), std::string::npos);

    // A release during the wait hands that same facade over.
    pool.wait_seconds = 10;
    auto given = held.back();
    held.pop_back();
    // The release arrives about 200 ms into a 10-second wait, and the waiter receives that very
    // facade rather than a new login.
    std::thread t([&] { usleep(200 * 1000); pool.release_connection(given); });
    auto got = pool.get_connection(node());
    t.join();
    EXPECT_EQ(got, given);
    EXPECT_EQ(got->exec_cmd("echo ok"), "ok");

    // A dead facade given back during the wait frees its place: the waiter logs in anew.
    auto dead = held.back();
    held.pop_back();
    pool.wait_seconds = 60;
    std::thread closer([&] {
        usleep(200 * 1000);
        // A facade closed before release is not handed out again: the waiter gets a new login in
        // the freed place, and the count stays at 6.
        dead->client()->close_connection();
        pool.release_connection(dead);
    });
    auto fresh = pool.get_connection(node());
    closer.join();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, dead);
    EXPECT_EQ(fresh->exec_cmd("echo fresh"), "fresh");
    EXPECT_EQ(pool.count(node()), 6);
    held.push_back(fresh);

    // Another port text is another key; an address-less node gets nothing.
    Value other = node();
    // The port as text rather than as a number makes a different key, which holds no connections.
    other["ssh_port"] = vxtest::TestSshd::port_text();
    EXPECT_EQ(pool.count(other), 0);
    // A node without an ip gets no connection at all.
    EXPECT_FALSE(pool.get_connection(Value{{"ssh_username", "root"}}));

    // A closed connection is dropped on release; the next take logs in anew.
    got->client()->close_connection();
    pool.release_connection(got);
    EXPECT_EQ(pool.count(node()), 5);
    pool.close_all();
    EXPECT_EQ(pool.count(node()), 0);
    EXPECT_TRUE(pool.get_connection(node()));
    EXPECT_EQ(pool.count(node()), 1);
}

// The instances are named "plain" and "sudo" after the suite parameter.
INSTANTIATE_TEST_SUITE_P(SudoOffOn, HelpersE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "sudo" : "plain"; });

}  // namespace

}  // namespace command_helpers_test
