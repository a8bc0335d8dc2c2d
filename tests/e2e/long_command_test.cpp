// Host commands longer than one argument of a shell may be (128 KiB): a
// value that large (a scene step's placeholder, a --grep pattern) reaches
// the node whole on the local kind and over SSH (plain, under a session,
// streamed), at sizes ten times apart; messages never print such a command
// whole. The test sshd of scripts/services serves 127.0.0.2.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/time_utils.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"
#include "test_db.hpp"

namespace long_command_test {

using namespace vxdiag;
namespace fs = std::filesystem;

fs::path sshd_dir() {
    const char* sd = std::getenv("VXDIAG_SERVICES_DIR");
    return fs::path(sd && *sd ? sd : "/tmp/vxdiag-services") / "sshd";
}

HandlerContext context() {
    HandlerContext c("test", "test");
    c.stdio = IO::fake();
    return c;
}

Value local_node() { return Value{{"ip", "127.0.0.1"}, {"ssh_type", "local"}}; }
Value ssh_node() {
    return Value{{"ip", "127.0.0.2"}, {"ssh_port", vxtest::TestSshd::port()}, {"ssh_username", "root"},
                 {"ssh_key_file", (sshd_dir() / "client_key").string()}};
}

// A value of `n` bytes (with quotes and blanks, so quoting counts) and the
// command that prints its size and its last bytes.
std::string value_of(size_t n) {
    std::string v;
    for (size_t i = 0; v.size() < n; ++i) v += i % 97 == 0 ? "'it''s' " : "abcdefghij";
    v.resize(n);
    return v;
}
std::string command_for(const std::string& v) {
    return "v=" + shell_quote(v) + "; printf '%s' \"$v\" | wc -c; printf '%s' \"$v\" | tail -c 12";
}
std::string expected(const std::string& v) { return std::to_string(v.size()) + "\n" + v.substr(v.size() - 12); }

TEST(LongCommand, ReachesTheNodeWholeOnEveryKind) {
    ASSERT_TRUE(fs::exists(sshd_dir() / "sshd.pid")) << "sshd not running: run scripts/services start";
    HandlerContext ctx = context();
    for (const Value& node : {local_node(), ssh_node()}) {
        SshClient client(ctx, node);
        HostCommands session(client);
        for (size_t n : {20u * 1024, 200u * 1024, 2000u * 1024}) {
            SCOPED_TRACE(client.get_name() + " " + std::to_string(n));
            const std::string v = value_of(n), cmd = command_for(v);
            ExecResult r = client.exec_cmd_result(cmd);
            EXPECT_EQ(r.exit_status, 0) << r.err.substr(0, 300);
            EXPECT_EQ(r.out.substr(0, r.out.find_last_not_of('\n') + 1), expected(v)) << r.err.substr(0, 300);
            ExecResult s = session.run(cmd);
            EXPECT_EQ(s.exit_status, 0) << s.err.substr(0, 300);
            EXPECT_EQ(s.out.substr(0, s.out.find_last_not_of('\n') + 1), expected(v));
            struct Keep : OutputSink {
                std::string text;
                void write(std::string_view p) override { text.append(p); }
                void restart() override { text.clear(); }
            } sink;
            client.exec_cmd_streamed(cmd, sink);
            EXPECT_EQ(sink.text, expected(v));
        }
    }
}

// A failure names a long command by its head and size, never whole.
TEST(LongCommand, MessagesCutTheCommand) {
    const std::string v = value_of(300 * 1024);
    std::string shown = shown_command(v);
    EXPECT_LT(shown.size(), 1024u);
    EXPECT_NE(shown.find(" (306688 characters more)"), std::string::npos) << shown;
    EXPECT_EQ(shown_command("echo short"), "echo short");
    // A command's secrets are masked wherever it is shown (-v, the trace log, errors).
    EXPECT_EQ(shown_command("mysql -uroot -pS3cretValue -e 'select 1'"), "mysql -uroot -p*** -e 'select 1'");
    EXPECT_EQ(shown_command("curl -u admin:S3cretValue https://h/"), "curl -u admin:*** https://h/");
    HandlerContext ctx = context();
    for (const Value& node : {local_node(), ssh_node()}) {
        SshClient client(ctx, node);
        std::string message;
        try {
            client.exec_cmd_result("sleep 30; : --password=S3cretValue " + shell_quote(v), 1);
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_NE(message.find("timeout after 1 seconds"), std::string::npos) << message.substr(0, 300);
        EXPECT_LT(message.size(), 2048u) << client.get_name();
        EXPECT_NE(message.find(" characters more)"), std::string::npos) << message.substr(0, 300);
        EXPECT_EQ(message.find("S3cretValue"), std::string::npos) << message.substr(0, 300);
    }
}

// A --grep pattern of 200 KiB (one alternative a line, as grep reads a
// pattern with line breaks): each node's copy runs and the archive holds
// the filtered file, where the command line used to fail.
TEST(LongCommand, HugeGrepPatternGathersOnLocalAndSshNodes) {
    std::string t = (fs::temp_directory_path() / "vxdiag_long_XXXXXX").string();
    fs::path dir = ::mkdtemp(t.data());
    fs::create_directories(dir / "home" / "log");
    fs::create_directories(dir / "remote_tmp");
    std::ofstream(dir / "home" / "log" / "vxserver.log") << "ERROR one\nINFO two\n";
    Value nodes = Value::array({Value{{"ip", "127.0.0.1"}, {"home_path", (dir / "home").string()}},
                                Value{{"ip", "127.0.0.2"}, {"ssh_port", vxtest::TestSshd::port()},
                                      {"ssh_username", "root"}, {"ssh_key_file", (sshd_dir() / "client_key").string()},
                                      {"home_path", (dir / "home").string()}}});
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    std::string huge = "one";
    for (int i = 0; huge.size() < 200 * 1024; ++i) huge += "\nnowhere" + std::to_string(i);
    GatherComponentLogHandler h;
    h.init(ctx, Value{{"nodes", nodes},
                      {"since", "1h"},
                      {"store_dir", (dir / "out").string()},
                      {"temp_dir", (dir / "remote_tmp").string()},
                      {"grep", Value::array({"ERROR", huge})}});
    EXPECT_EQ(h.handle().code, 200);
    ASSERT_EQ(h.gather_tuples().size(), 2u);
    for (const auto& row : h.gather_tuples()) {
        SCOPED_TRACE(row.dump().substr(0, 500));
        ASSERT_EQ(row["success"], "Success");
        archive* a = archive_read_new();
        archive_read_support_filter_all(a);
        archive_read_support_format_all(a);
        ASSERT_EQ(archive_read_open_filename(a, row["file_path"].get<std::string>().c_str(), 65536), ARCHIVE_OK);
        archive_entry* e;
        std::vector<std::pair<std::string, int64_t>> members;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK)
            members.emplace_back(fs::path(archive_entry_pathname(e)).filename().string(), archive_entry_size(e));
        archive_read_free(a);
        EXPECT_EQ(members, (std::vector<std::pair<std::string, int64_t>>{{"vxserver.log", 10}}));  // "ERROR one\n"
    }
    EXPECT_TRUE(fs::is_empty(dir / "remote_tmp"));
    fs::remove_all(dir);
}

}  // namespace long_command_test
