// Host-command facade on the control host (local kind), the older local runner,
// and the pure text helpers of the SSH client.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "captured_io.hpp"
#include "common/command_helpers.hpp"
#include "common/ssh.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/ssh_client/local_client.hpp"
#include "common/ssh_client/local_transfer.hpp"
#include "common/ssh_client/remote_client.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/ssh_client/transfer_watch.hpp"
#include "env_guard.hpp"
#include "temp_dir.hpp"
#include "test_db.hpp"

namespace ssh_client_test {

using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

// Builds a handler context with IO::fake() as its stdio. The inner config is how tests pass
// ssh_client settings.
HandlerContext make_ctx(Value inner = Value::object()) {
    HandlerContext ctx("test", "test");
    ctx.stdio = IO::fake();
    ctx.inner_config = std::move(inner);
    return ctx;
}

// mkdtemp fills in the XXXXXX of t in place and creates the directory, so path names that new
// directory. The destructor removes it with everything in it.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "vxdiag_ssh_unit_XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// The local TempDir shadows testing_util::TempDir, so the qualified name is needed to reach its
// read helper.
std::string read_file(const fs::path& p) { return testing_util::TempDir::read(p.string()); }
}  // namespace

// Refused commands are exact matches after trimming the blanks around them. "reboot now", "sudo
// reboot", "kill -9 $(cat pid)" and double spaces are not refused, while "kill -9 12 ; ls" is.
// Only the refused ones go through exec_cmd, to check the message. The others are only tested with
// is_cmd_denied, so none of them ever runs.
TEST(SshClientDenyList, Table) {
    struct Case {
        const char* cmd;
        bool refused;
    } cases[] = {
        {"reboot", true},         {"  shutdown  ", true},       {"rm -rf /", true},
        {"kill -9 1234", true},   {"kill -9 12 ; ls", true},    {":(){:|:&};:", true},
        {"reboot now", false},    {"sudo reboot", false},       {"rm -rf /tmp/x", false},
        {"kill -9 $(cat pid)", false}, {"kill -15 12", false},  {"kill  -9 12", false},
        {"kill -9 ", false},
    };
    auto ctx = make_ctx();
    SshClient c(ctx, Value{{"ip", "127.0.0.1"}, {"ssh_type", "local"}});
    for (const auto& k : cases) {
        if (k.refused) {
            try {
                c.exec_cmd(k.cmd);
                ADD_FAILURE() << "not refused: [" << k.cmd << "]";
            } catch (const VXDIAGException& e) {
                std::string t = k.cmd;
                // The message quotes the command without its surrounding blanks, so the expected
                // text is trimmed the same way.
                t.erase(0, t.find_first_not_of(' '));
                t.erase(t.find_last_not_of(' ') + 1);
                EXPECT_EQ(std::string(e.what()), "cmd is not safe: " + t);
            }
        } else {
            EXPECT_FALSE(SshClient::is_cmd_denied(k.cmd)) << k.cmd;
        }
    }
}

// The command table every host kind must satisfy; the e2e suite runs it over SSH.
TEST(SshClientLocal, CommandTable) {
    auto ctx = make_ctx();
    // A remote-typed node whose address is the control host's runs locally.
    SshClient c(ctx, Value{{"ip", "127.0.0.1"}, {"ssh_username", "nobody"}});
    EXPECT_EQ(c.ssh_type(), "local");
    EXPECT_EQ(c.get_name(), "local");
    EXPECT_EQ(c.get_ip(), "127.0.0.1");
    EXPECT_EQ(c.cmd_exec_timeout(), 180);

    // exec_cmd returns trimmed text: the error stream when it has any, else the output stream,
    // whatever the exit status. exec_cmd_result keeps both streams untrimmed, together with the
    // exit status.
    EXPECT_EQ(c.exec_cmd("printf '\\n  done \\n'"), "done");
    EXPECT_EQ(c.exec_cmd("echo out; echo warn >&2"), "warn");  // the error stream wins
    EXPECT_EQ(c.exec_cmd("echo only-err >&2; exit 3"), "only-err");
    EXPECT_EQ(c.exec_cmd("true"), "");
    EXPECT_EQ(c.exec_cmd("printf 'a\\377b'"), "ab");  // undecodable bytes dropped
    auto r = c.exec_cmd_result("echo out; echo err >&2; exit 7");
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exit_status, 7);
    EXPECT_EQ(c.run("echo $((6*7))"), "42");
    // Three million bytes of output pass through the client, and wc must count all of them.
    EXPECT_EQ(c.exec_cmd("head -c 3000000 /dev/zero | wc -c"), "3000000");
}

TEST(SshClientLocal, TimeLimitAbandonsAndNextCommandRuns) {
    auto ctx = make_ctx();
    SshClient c(ctx, Value{{"ip", "127.0.0.1"}, {"ssh_type", "local"}});
    auto t0 = std::chrono::steady_clock::now();
    try {
        // The second argument is a time limit in seconds. The bound checked below shows the 30 s
        // sleep is not waited out, and the next command still runs on the same client.
        c.exec_cmd("sleep 30", 1);
        FAIL() << "no timeout";
    } catch (const TimeoutException& e) {
        EXPECT_EQ(std::string(e.what()), "node: local Command execution timeout after 1 seconds: sleep 30");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(c.exec_cmd("echo next"), "next");
}

// A missing ip and an empty ip give the same message. A null node fails earlier, with a message of
// its own.
TEST(SshClientInit, Failures) {
    auto ctx = make_ctx();
    struct Case {
        Value node;
        std::string msg;
    } cases[] = {
        {Value{{"ip", "10.0.0.5"}, {"ssh_type", "podman"}}, "init ssh client error: the ssh type is not support: podman"},
        {Value{{"ssh_type", "remote"}}, "init ssh client error: the node ip is None"},
        {Value{{"ip", ""}}, "init ssh client error: the node ip is None"},
    };
    for (const auto& k : cases) {
        try {
            SshClient c(ctx, k.node);
            ADD_FAILURE() << "built: " << k.node.dump();
        } catch (const VXDIAGException& e) {
            EXPECT_EQ(std::string(e.what()), k.msg);
        }
    }
    try {
        SshClient c(ctx, Value());
        ADD_FAILURE();
    } catch (const VXDIAGException& e) {
        EXPECT_EQ(std::string(e.what()), "SshHelper init error: node is None");
    }
}

// The limit comes from vxdiag.ssh_client.cmd_exec_timeout in the inner config. A number or a
// numeric string is accepted, and a missing key falls back to 180. Words, a unit suffix, zero and
// negatives make the constructor throw.
TEST(SshClientInit, CmdExecTimeoutSetting) {
    Value node{{"ip", "127.0.0.1"}, {"ssh_type", "local"}};
    auto with = [](Value v) { return Value{{"vxdiag", {{"ssh_client", {{"cmd_exec_timeout", v}}}}}}; };
    EXPECT_EQ(SshClient(make_ctx(with(25)), node).cmd_exec_timeout(), 25);
    EXPECT_EQ(SshClient(make_ctx(with("40")), node).cmd_exec_timeout(), 40);
    EXPECT_EQ(SshClient(make_ctx(Value{{"vxdiag", {{"basic", Value::object()}}}}), node).cmd_exec_timeout(), 180);
    for (Value bad : {Value("soon"), Value("12s"), Value(0), Value(-3)}) {
        EXPECT_THROW(SshClient(make_ctx(with(bad)), node), VXDIAGException) << bad.dump();
    }
}

TEST(SshClientLocal, TransfersAndSwitchUser) {
    TempDir d;
    auto ctx = make_ctx();
    SshClient c(ctx, Value{{"ip", "127.0.0.1"}, {"ssh_type", "local"}});
    // Quote characters in the file name check that paths reach the copy unaltered. The owner
    // execute bit is set so that its preservation can be checked after upload.
    fs::path src = d.path / "it's a \"file\".txt";
    std::ofstream(src) << "payload\n";
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);

    // download makes the local parent directory
    fs::path dl = d.path / "sub" / "dir" / "copy.txt";
    c.download(src.string(), dl.string());
    EXPECT_EQ(read_file(dl), "payload\n");
    // a missing file is only a warning, and nothing is written
    c.download((d.path / "missing").string(), (d.path / "never").string());
    EXPECT_FALSE(fs::exists(d.path / "never"));

    // upload keeps the permission bits and copies into a directory
    fs::create_directories(d.path / "into");
    c.upload((d.path / "into").string(), src.string());
    fs::path up = d.path / "into" / src.filename();
    EXPECT_EQ(read_file(up), "payload\n");
    EXPECT_EQ(fs::status(up).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // Uploading into a directory that does not exist throws, unlike the missing-source download
    // above, which writes nothing.
    EXPECT_THROW(c.upload((d.path / "no" / "dir" / "x").string(), src.string()), VXDIAGException);

    // The switch-user check only runs when the test runs as root. The output must show the target
    // user's name and the single-quoted word intact.
    if (::geteuid() == 0) {
        // Not root: root's login here runs the developer's dotfiles (slow, and they may write).
        std::string user = vxtest::TestSshd::test_user();
        std::string out = c.ssh_invoke_shell_switch_user(user, "id -un; echo \"it's\"", 1);
        EXPECT_NE(out.find(user), std::string::npos) << out;
        EXPECT_NE(out.find("it's"), std::string::npos) << out;
    }
}

// A local download that breaks off (here: files may not grow past 1 MiB) is
// only a warning, and leaves no truncated file that would pass for the copy.
TEST(SshClientLocal, BrokenDownloadLeavesNoPartialFile) {
    TempDir d;
    auto ctx = make_ctx();
    SshClient c(ctx, Value{{"ssh_type", "local"}});
    fs::path src = d.path / "big.bin";
    // The source is 3 MiB (3u << 20), three times the 1 MiB file size limit set below, so every
    // local copy breaks off.
    std::ofstream(src, std::ios::binary) << std::string(3u << 20, 'x');
    fs::path old_copy = d.path / "old.bin";
    std::ofstream(old_copy) << "old\n";
    testing_util::ScopedFileSizeLimit limit(1u << 20);
    ASSERT_TRUE(limit.ok());
    c.download(src.string(), (d.path / "copy.bin").string());
    EXPECT_FALSE(fs::exists(d.path / "copy.bin"));
    c.download(src.string(), old_copy.string());
    // old.bin must still hold its four bytes "old\n". Together with the scan for ".part" names
    // below, this shows a broken copy neither replaces the target nor leaves its partial file
    // behind.
    EXPECT_EQ(fs::file_size(old_copy), 4u) << "an earlier copy was overwritten with a truncated one";
    for (const auto& e : fs::directory_iterator(d.path))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// A transfer that moves nothing for its stall limit ends like Ctrl-C on its
// own thread, and fails with a message naming it and the setting; progress
// keeps it going. Ctrl-C stays an interrupt.
TEST(TransferWatch, StallEndsTheTransferNamingTheSetting) {
    {
        // The second argument is the stall limit in seconds. Calling progress every 50 ms for 1.5
        // s, which is longer than the limit, shows that each call restarts the count.
        TransferWatch watch("download of /x from node remote_1", 1);
        auto started = std::chrono::steady_clock::now();
        // Progress for a while: no stall.
        while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1500)) {
            watch.progress();
            ASSERT_FALSE(interrupted());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Then silence: the thread's waits see it.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // With no more progress, the loop polls for up to 30 s until the watch's stop shows
        // through interrupted().
        while (!interrupted() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(interrupted());
        try {
            // rethrow_stop turns the stall into a TransferStalled exception. Its message names the
            // transfer, the limit and the setting key.
            watch.rethrow_stop();
        } catch (const TransferStalled& e) {
            EXPECT_EQ(std::string(e.what()),
                      "download of /x from node remote_1 stalled: no data moved for 1 s "
                      "(vxdiag.ssh_client.transfer_stall_timeout)");
        } catch (...) {
            ADD_FAILURE() << "a stall must fail as TransferStalled";
        }
    }
    // Once the watch is out of scope, interrupted() is false again, so its stop does not leak into
    // later work.
    EXPECT_FALSE(interrupted()) << "the watch's stop outlived it";
    // A stop requested through a CancelScope makes check() throw InterruptedError, long before the
    // 60 s stall limit could apply.
    std::stop_source stop;
    CancelScope scope(stop.get_token());
    TransferWatch watch("x", 60);
    stop.request_stop();
    EXPECT_THROW(watch.check(), InterruptedError);
}

// The default is 60. Integers and numeric strings with surrounding blanks are accepted. Zero,
// negatives, a unit suffix, a fraction, an out-of-range string and a boolean all throw, with a
// message naming the key.
TEST(TransferWatch, StallSetting) {
    auto with = [](Value v) { return Value{{"vxdiag", {{"ssh_client", {{"transfer_stall_timeout", v}}}}}}; };
    EXPECT_EQ(transfer_stall_setting(Value::object()), 60);
    EXPECT_EQ(transfer_stall_setting(with(5)), 5);
    EXPECT_EQ(transfer_stall_setting(with(" 7 ")), 7);
    for (Value bad : {Value(0), Value(-1), Value("1m"), Value(1.5), Value("99999999999"), Value(true)}) {
        try {
            transfer_stall_setting(with(bad));
            ADD_FAILURE() << bad.dump() << " accepted";
        } catch (const VXDIAGException& e) {
            EXPECT_NE(std::string(e.what()).find("vxdiag.ssh_client.transfer_stall_timeout"), std::string::npos);
        }
    }
    // The facade refuses it when it is made, whatever the kind.
    Value node{{"ip", "127.0.0.1"}, {"ssh_type", "local"}};
    EXPECT_THROW(SshClient(make_ctx(with("soon")), node), VXDIAGException);
}

// A local copy stopped by Ctrl-C (here a stopped scope) leaves neither the
// target nor its ".part".
TEST(SshClientLocal, StoppedCopyLeavesNothing) {
    TempDir d;
    fs::path src = d.path / "src.bin";
    std::ofstream(src, std::ios::binary) << std::string(3u << 20, 'x');
    std::stop_source stop;
    // The stop is requested before the copy starts, so copy_file_watched throws InterruptedError
    // inside the scope. Neither dst.bin nor dst.bin.part is left behind.
    stop.request_stop();
    {
        CancelScope scope(stop.get_token());
        EXPECT_THROW(copy_file_watched(src.string(), (d.path / "dst.bin").string(), "copy", 60, false),
                     InterruptedError);
    }
    EXPECT_FALSE(fs::exists(d.path / "dst.bin"));
    EXPECT_FALSE(fs::exists(d.path / "dst.bin.part"));
    // Outside the scope the same call copies all 3 MiB, so the stop only acts within its
    // CancelScope.
    copy_file_watched(src.string(), (d.path / "dst.bin").string(), "copy", 60, false);
    EXPECT_EQ(fs::file_size(d.path / "dst.bin"), 3u << 20);
}

// The local kind's guard removes its path when dropped and keeps it on keep().
TEST(SshClientLocal, PathGuard) {
    // guard_path returns a pointer-like guard. Dropping it removes the whole tree, inner files
    // included.
    TempDir d;
    auto ctx = make_ctx();
    SshClient c(ctx, Value{{"ssh_type", "local"}});
    auto make = [&](const std::string& name) {
        fs::path p = d.path / name;
        fs::create_directories(p / "inner");
        std::ofstream(p / "inner" / "f") << "x";
        return p;
    };
    fs::path dropped = make("dropped"), kept = make("kept");
    {
        auto guard = c.guard_path(dropped.string());
        ASSERT_TRUE(guard);
        EXPECT_TRUE(fs::exists(dropped));
    }
    EXPECT_FALSE(fs::exists(dropped));
    // The guard here is a temporary destroyed at the end of this statement, so keep() must already
    // have taken effect by the time its destructor runs.
    c.guard_path(kept.string())->keep();
    EXPECT_TRUE(fs::exists(kept / "inner" / "f"));

}

TEST(OlderSshLayer, ExecuteCommand) {
    using vxdiag::ssh::LocalClient;
    // The result is true only for exit status 0. A missing command gives code 127 and "not found"
    // on the error stream.
    auto r = LocalClient::execute_command("echo out; echo err >&2");
    EXPECT_TRUE(r);
    EXPECT_EQ(r.stdout_text, "out\n");
    EXPECT_EQ(r.stderr_text, "err\n");

    r = LocalClient::execute_command("exit 1");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.code, 1);

    r = LocalClient::execute_command("no_such_command_vxdiag_xyz");
    EXPECT_EQ(r.code, 127);
    EXPECT_NE(r.stderr_text.find("not found"), std::string::npos);

    // The given map is added to the environment, and HOME is still inherited alongside it.
    r = LocalClient::execute_command("echo \"$VXDIAG_T1-$HOME\"", std::map<std::string, std::string>{{"VXDIAG_T1", "v1"}});
    EXPECT_EQ(r.stdout_text, std::string("v1-") + std::getenv("HOME") + "\n");

    // Unlike the facade, which drops undecodable bytes, this layer replaces each one with a
    // three-byte replacement sequence.
    r = LocalClient::execute_command("printf 'a\\377b'");
    EXPECT_EQ(r.stdout_text, "a\xEF\xBF\xBD" "b");

    auto t0 = std::chrono::steady_clock::now();
    // A 0.5 s time limit gives code 255 and "timed out" on the error stream, well before the 10 s
    // bound checked below.
    r = LocalClient::execute_command("sleep 30", std::nullopt, 0.5);
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.stderr_text.find("timed out"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// Unlike the other layers, this client merges the error stream into the output in order and keeps
// raw bytes. The vector form passes each word as one shell word, so "$(id)", backticks and "*"
// print literally.
TEST(CommandLocalClient, RunMergesStreamsQuotesWordsAndEndsTheGroupAtTheLimit) {
    testing_util::CapturedIO cap;
    command::LocalClient local(cap.io);
    // The error stream merged in order; raw bytes kept.
    EXPECT_EQ(local.run("echo out; echo err >&2; printf 'a\\377b'"), "out\nerr\na\377b");
    // Words are one shell word each: nothing in them is read as shell syntax.
    EXPECT_EQ(local.run(std::vector<std::string>{"printf", "%s\\n", "a b; echo no", "$(id) `id` '\"", "*"}),
              "a b; echo no\n$(id) `id` '\"\n*\n");

    // At the limit the whole group ends, a background child included.
    TempDir d;
    std::string pid_file = (d.path / "pid").string();
    command::LocalClient limited(cap.io, 0.5);
    // At the 0.5 s limit, run returns nullopt and logs an [ERROR] line with the command. The
    // background sleep must end as well, even though it is not the direct child being waited on.
    EXPECT_EQ(limited.run("sleep 300 & echo $! > " + shell_quote(pid_file) + "; wait"), std::nullopt);
    EXPECT_NE(cap.text().find("[ERROR] run cmd = [sleep 300 &"), std::string::npos) << cap.text();
    pid_t bg = 0;
    std::ifstream(pid_file) >> bg;
    ASSERT_GT(bg, 0);
    bool gone = false;
    // The loop polls /proc/<pid>/stat up to 500 times, 20 ms apart. The child counts as gone when
    // the file cannot be read, or when the state field after the parenthesised name is Z (exited,
    // not yet reaped).
    for (int i = 0; i < 500 && !gone; ++i) {  // up to 10 s
        std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
        std::string line;
        gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "background child " << bg << " still runs";
}

// strip_klist_notice removes the notice only with a non-empty file name closed by ")" on the same
// line. utf8_drop_invalid keeps valid two- and four-byte sequences. expand_home expands only a
// leading "~/".
TEST(RemoteClientText, KlistNoticeAndUtf8) {
    EXPECT_EQ(strip_klist_notice("klist: No credentials cache found (filename: /tmp/krb5cc_0)\n"), "\n");
    EXPECT_EQ(strip_klist_notice("a klist: No credentials cache found (filename: x) b"), "a  b");
    // Without a name, or without ")" on the same line, the text stays.
    EXPECT_EQ(strip_klist_notice("klist: No credentials cache found (filename: )"),
              "klist: No credentials cache found (filename: )");
    EXPECT_EQ(strip_klist_notice("klist: No credentials cache found (filename: x\n)"),
              "klist: No credentials cache found (filename: x\n)");

    EXPECT_EQ(utf8_drop_invalid("h\xC3\xA9llo"), "h\xC3\xA9llo");
    EXPECT_EQ(utf8_drop_invalid("a\xC3"), "a");                    // truncated sequence
    EXPECT_EQ(utf8_drop_invalid("a\xE0\x80\x80z"), "az");          // overlong form
    EXPECT_EQ(utf8_drop_invalid("\xED\xA0\x80x"), "x");            // surrogate
    EXPECT_EQ(utf8_drop_invalid("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_replace_invalid("a\x80\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");

    const char* home = std::getenv("HOME");
    EXPECT_EQ(expand_home("~/.ssh/id"), std::string(home ? home : "") + "/.ssh/id");
    EXPECT_EQ(expand_home("~other/x"), "~other/x");
    EXPECT_EQ(expand_home("/abs"), "/abs");
}

}  // namespace ssh_client_test
