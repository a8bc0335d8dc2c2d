// The host-command facade over SSH against the test sshd of scripts/services
// (127.0.0.2; 127.0.0.1 would count as the control host and run locally).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>

#include "common/signals.hpp"
#include "common/ssh_client/remote_client.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "../unit/temp_dir.hpp"
#include "test_db.hpp"

namespace ssh_remote_test {

using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) { return testing_util::TempDir::read(p.string()); }
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

fs::path make_temp_dir(const char* stem) {
    std::string t = (fs::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
    return ::mkdtemp(t.data());
}

// The sshd service files and a private HOME (own known_hosts, no identities).
class SshE2E : public ::testing::Test {
protected:
    fs::path sshd_dir;
    fs::path home;
    std::string old_home;
    std::string test_user, test_password;

    void SetUp() override {
        const char* sd = std::getenv("VXDIAG_SERVICES_DIR");
        sshd_dir = fs::path(sd && *sd ? sd : "/tmp/vxdiag-services") / "sshd";
        ASSERT_TRUE(fs::exists(sshd_dir / "sshd.pid")) << "sshd not running: run scripts/services start";
        test_user = trimmed(read_file(sshd_dir / "test_user"));
        test_password = trimmed(read_file(sshd_dir / "test_password"));
        const char* h = std::getenv("HOME");
        old_home = h ? h : "";
        home = make_temp_dir("vxdiag_ssh_home");
        fs::create_directories(home / ".ssh");
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", old_home.c_str(), 1);
        fs::remove_all(home);
    }

    HandlerContext ctx(Value inner = Value::object()) {
        HandlerContext c("test", "test");
        c.stdio = IO::fake();
        c.inner_config = std::move(inner);
        return c;
    }
    Value root_node() {
        return Value{{"ip", "127.0.0.2"}, {"ssh_port", vxtest::TestSshd::port()}, {"ssh_username", "root"},
                     {"ssh_key_file", (sshd_dir / "client_key").string()}};
    }
    Value password_node() {
        return Value{{"ip", "127.0.0.2"}, {"ssh_port", vxtest::TestSshd::port_text()}, {"ssh_username", test_user},
                     {"ssh_password", test_password}};
    }
    static Value basic(const char* key, Value v) { return Value{{"vxdiag", {{"basic", {{key, v}}}}}}; }
};

std::string init_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const VXDIAGException& e) {
        return e.what();
    }
    return "";
}

// A node on 127.0.0.2 that is slow to answer: it accepts one connection and,
// after `hold`, relays it to the test sshd, the first `trickle` bytes of the
// server's answer one at a time `gap` apart; without a target port it never
// answers at all.
class SlowNode {
public:
    SlowNode(int target_port, std::chrono::milliseconds hold, size_t trickle = 0,
             std::chrono::milliseconds gap = std::chrono::milliseconds(0))
        : target_port_(target_port), hold_(hold), trickle_(trickle), gap_(gap) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ::inet_addr("127.0.0.2");
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_fd_, 4) == 0 &&
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowNode() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        for (int fd : {listen_fd_, client_fd_, server_fd_})
            if (fd >= 0) ::close(fd);
    }
    int port() const { return port_; }
    bool wait_accepted() {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(120), [&] { return client_fd_ >= 0; });
    }

private:
    bool stopping() {
        std::lock_guard<std::mutex> lk(mu_);
        return stop_;
    }
    void run() {
        pollfd l{listen_fd_, POLLIN, 0};
        while (!stopping() && ::poll(&l, 1, 50) <= 0) {
        }
        if (stopping()) return;
        {
            std::unique_lock<std::mutex> lk(mu_);
            client_fd_ = ::accept(listen_fd_, nullptr, nullptr);
            cv_.notify_all();
            if (target_port_ == 0 || cv_.wait_for(lk, hold_, [&] { return stop_; })) return;
        }
        server_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(target_port_));
        a.sin_addr.s_addr = ::inet_addr("127.0.0.2");
        if (::connect(server_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        pollfd p[2] = {{client_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}};
        char buf[16384];
        while (!stopping()) {
            if (::poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                ssize_t off = 0;
                for (; i == 1 && off < n && trickle_ > 0; ++off, --trickle_) {
                    if (::write(client_fd_, buf + off, 1) != 1) return;
                    std::unique_lock<std::mutex> lk(mu_);
                    if (cv_.wait_for(lk, gap_, [&] { return stop_; })) return;
                }
                while (off < n) {
                    ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<size_t>(n - off));
                    if (w <= 0) return;
                    off += w;
                }
            }
        }
    }

    int target_port_;
    std::chrono::milliseconds hold_;
    size_t trickle_;
    std::chrono::milliseconds gap_;
    int listen_fd_ = -1, client_fd_ = -1, server_fd_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

TEST_F(SshE2E, KeyLoginCommandTable) {
    auto c = ctx(basic("dis_rsa_algorithms", 1));  // ed25519 keys are not affected by the rsa switch
    SshClient s(c, root_node());
    EXPECT_EQ(s.ssh_type(), "remote");
    EXPECT_EQ(s.get_name(), "remote_127_0_0_2");
    EXPECT_EQ(s.get_ip(), "127.0.0.2");
    EXPECT_TRUE(std::dynamic_pointer_cast<RemoteClient>(s.client())->rsa_sha2_disabled());

    EXPECT_EQ(s.exec_cmd("printf '\\n  done \\n'"), "done");
    EXPECT_EQ(s.exec_cmd("echo out; echo warn >&2"), "warn");
    EXPECT_EQ(s.exec_cmd("echo only-err >&2; exit 3"), "only-err");
    EXPECT_EQ(s.exec_cmd("true"), "");
    EXPECT_EQ(s.exec_cmd("printf 'a\\377b'"), "ab");
    EXPECT_EQ(s.exec_cmd("echo 'klist: No credentials cache found (filename: /tmp/krb5cc_0)'"), "");
    auto r = s.exec_cmd_result("echo out; echo err >&2; exit 7");
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exit_status, 7);
    EXPECT_EQ(s.exec_cmd("head -c 3000000 /dev/zero | wc -c"), "3000000");
    // Large output on both streams at once must not stall on a full window.
    r = s.exec_cmd_result("head -c 5000000 /dev/zero; head -c 4000000 /dev/zero >&2");
    EXPECT_EQ(r.out.size(), 5000000u);
    EXPECT_EQ(r.err.size(), 4000000u);
    // The session PATH starts with the stub directory.
    EXPECT_NE(s.exec_cmd("echo $PATH").find((sshd_dir / "stubs").string()), std::string::npos);
    EXPECT_THROW(s.exec_cmd("  reboot "), VXDIAGException);
}

TEST_F(SshE2E, TimeLimitThenNextCommand) {
    auto c = ctx();
    SshClient s(c, root_node());
    auto t0 = std::chrono::steady_clock::now();
    try {
        s.exec_cmd("sleep 30", 2);
        FAIL() << "no timeout";
    } catch (const TimeoutException& e) {
        EXPECT_EQ(std::string(e.what()), "node: remote_127_0_0_2 Command execution timeout after 2 seconds: sleep 30");
    }
    // The abandoned command still runs on its own channel; the next one is not held up.
    EXPECT_EQ(s.exec_cmd("echo next"), "next");
    EXPECT_EQ(s.exec_cmd("echo again"), "again");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(SshE2E, BrokenConnectionIsRetriedOnce) {
    auto c = ctx();
    SshClient s(c, root_node());
    auto first = s.client();
    // The parent of the command's shell is the server process of this connection.
    int server_pid = std::stoi(s.exec_cmd("echo $PPID"));
    ASSERT_GT(server_pid, 1);
    ASSERT_EQ(::kill(server_pid, SIGKILL), 0);
    for (int i = 0; i < 50 && ::kill(server_pid, 0) == 0; ++i) ::usleep(20000);
    EXPECT_EQ(s.exec_cmd("echo back"), "back");
    EXPECT_NE(s.client(), first);  // a new connection
    EXPECT_TRUE(s.client()->is_connection_alive());
}

TEST_F(SshE2E, SwitchUserThenReconnect) {
    auto c = ctx();
    SshClient s(c, root_node());
    std::string out = s.ssh_invoke_shell_switch_user(test_user, "whoami", 2);
    EXPECT_NE(out.find(test_user), std::string::npos) << out;
    // The switch reads until the command has ended, however long it takes
    // within its limit: a slow command is not cut off after a fixed wait.
    {
        SshClient slow(c, root_node());
        std::string done = slow.ssh_invoke_shell_switch_user(test_user, "sleep 3; echo done-$((40 + 2))", 120);
        EXPECT_NE(done.find("done-42"), std::string::npos) << done;
        // A command that does not end within the limit is cut off at the limit.
        SshClient endless(c, root_node());
        auto t0 = std::chrono::steady_clock::now();
        endless.ssh_invoke_shell_switch_user(test_user, "sleep 300", 1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    }
    EXPECT_FALSE(s.client()->is_connection_alive());
    // On the closed kind itself a command names open_session ...
    try {
        s.client()->exec_cmd("true");
        ADD_FAILURE();
    } catch (const VXDIAGException& e) {
        EXPECT_NE(std::string(e.what()).find("open_session"), std::string::npos);
    }
    // ... and the facade reconnects once.
    EXPECT_EQ(s.exec_cmd("echo after"), "after");
}

TEST_F(SshE2E, PasswordLogin) {
    auto c = ctx();
    SshClient s(c, password_node());
    EXPECT_EQ(s.exec_cmd("whoami"), test_user);

    Value bad = password_node();
    bad["ssh_password"] = "wrong-password";
    std::string err = init_error([&] { SshClient x(c, bad); });
    EXPECT_EQ(err.rfind("init ssh client error: Authentication failed for " + test_user + "@127.0.0.2", 0), 0u) << err;
    // The message never carries the password.
    EXPECT_EQ(err.find("wrong-password"), std::string::npos);

    // A refused key without a terminal is a clear login error, not a prompt.
    Value key_for_other = root_node();
    key_for_other["ssh_username"] = test_user;
    err = init_error([&] { SshClient x(c, key_for_other); });
    EXPECT_NE(err.find("no terminal is there to ask for a password"), std::string::npos) << err;
    // ... unless the node has a password of its own: it is tried before anyone is asked.
    key_for_other["ssh_password"] = test_password;
    EXPECT_EQ(SshClient(c, key_for_other).exec_cmd("whoami"), test_user);
}

// A key file that a passphrase protects: the keys of a running SSH agent are
// still offered (the agent holding that key logs in); without an agent, or
// with one that does not hold it, the error names the passphrase; a file
// that is no key at all still says it cannot be read. The agent is our own,
// on a socket in the test's home, and ends with the test.
TEST_F(SshE2E, PassphraseKeyThroughTheAgent) {
    const fs::path locked = home / "locked_key";
    fs::copy_file(sshd_dir / "client_key", locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(std::system(("ssh-keygen -q -p -f '" + locked.string() + "' -P '' -N 'open sesame' >/dev/null").c_str()), 0);
    ASSERT_NE(read_file(locked), read_file(sshd_dir / "client_key"));
    const fs::path askpass = home / "askpass.sh";
    std::ofstream(askpass) << "#!/bin/sh\necho 'open sesame'\n";
    fs::permissions(askpass, fs::perms::owner_all);
    const fs::path garbage = home / "not_a_key";
    std::ofstream(garbage) << "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n-----END OPENSSH PRIVATE KEY-----\n";
    fs::permissions(garbage, fs::perms::owner_read | fs::perms::owner_write);

    // The agent's socket is the only one this test's logins may see.
    struct AgentVariable {
        std::optional<std::string> old;
        AgentVariable() {
            if (const char* v = std::getenv("SSH_AUTH_SOCK")) old = v;
            ::unsetenv("SSH_AUTH_SOCK");
        }
        ~AgentVariable() {
            if (old) ::setenv("SSH_AUTH_SOCK", old->c_str(), 1);
            else ::unsetenv("SSH_AUTH_SOCK");
        }
    } agent_variable;
    // ssh-agent in the foreground, our child: ended and reaped when the row is done.
    struct Agent {
        std::string sock;
        pid_t pid = -1;
        explicit Agent(const fs::path& where) : sock(where.string()) {
            const char* argv[] = {"ssh-agent", "-D", "-a", sock.c_str(), nullptr};
            pid = ::fork();
            if (pid == 0) {
                int null_fd = ::open("/dev/null", O_RDWR);
                ::dup2(null_fd, 0);
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
                ::execvp("ssh-agent", const_cast<char**>(argv));
                ::_exit(127);
            }
            for (int i = 0; i < 2000 && !fs::exists(sock); ++i) ::usleep(5000);
        }
        ~Agent() {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
            fs::remove(sock);
        }
        int add(const fs::path& key, const fs::path& pass) const {
            return std::system(("SSH_AUTH_SOCK='" + sock + "' SSH_ASKPASS='" + pass.string() +
                                "' SSH_ASKPASS_REQUIRE=force ssh-add -q '" + key.string() + "' </dev/null >/dev/null 2>&1")
                                   .c_str());
        }
    };

    enum class AgentKind { none, empty, holds_key };
    struct Row {
        const char* name;
        AgentKind agent;
        fs::path key;
        const char* error;  // nullptr: logs in
    } rows[] = {
        {"agent holds the key", AgentKind::holds_key, locked, nullptr},
        {"agent without the key", AgentKind::empty, locked, "is protected by a passphrase"},
        {"no agent", AgentKind::none, locked, "is protected by a passphrase"},
        {"not a key", AgentKind::none, garbage, "cannot read the key file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<Agent> agent;
        if (row.agent != AgentKind::none) {
            agent.emplace(home / "agent.sock");
            ASSERT_TRUE(fs::exists(agent->sock));
            if (row.agent == AgentKind::holds_key) ASSERT_EQ(agent->add(locked, askpass), 0);
            ::setenv("SSH_AUTH_SOCK", agent->sock.c_str(), 1);
        } else {
            ::unsetenv("SSH_AUTH_SOCK");
        }
        Value node = root_node();
        node["ssh_key_file"] = row.key.string();
        if (!row.error) {
            SshClient s(ctx(), node);
            EXPECT_EQ(s.exec_cmd("echo in"), "in");
        } else {
            std::string err = init_error([&] { SshClient x(ctx(), node); });
            EXPECT_NE(err.find(row.error), std::string::npos) << err;
            EXPECT_NE(err.find(row.key.string()), std::string::npos) << err;
            EXPECT_EQ(err.find("open sesame"), std::string::npos) << err;
        }
        ::unsetenv("SSH_AUTH_SOCK");
    }
}

TEST_F(SshE2E, HostKeyChecking) {
    fs::path kh = home / ".ssh" / "known_hosts";
    // Unknown host: refused when strict, accepted (and not recorded) otherwise.
    std::string err = init_error([&] { SshClient x(ctx(basic("strict_host_key_checking", 1)), root_node()); });
    EXPECT_NE(err.find("is not in " + kh.string()), std::string::npos) << err;
    EXPECT_EQ(SshClient(ctx(), root_node()).exec_cmd("echo ok"), "ok");
    EXPECT_FALSE(fs::exists(kh) && fs::file_size(kh) > 0);

    // Known host: accepted when strict.
    fs::copy_file(sshd_dir / "known_hosts", kh, fs::copy_options::overwrite_existing);
    EXPECT_EQ(SshClient(ctx(basic("strict_host_key_checking", 1)), root_node()).exec_cmd("echo ok"), "ok");

    // Changed key: refused in both modes.
    fs::path other = home / "other_key";
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + other.string()).c_str()), 0);
    std::string pub = read_file(other.string() + ".pub");
    std::ofstream(kh) << "[127.0.0.2]:" << vxtest::TestSshd::port() << " " << pub.substr(0, pub.find(' ', pub.find(' ') + 1)) << "\n";
    for (int strict : {0, 1}) {
        err = init_error([&] { SshClient x(ctx(basic("strict_host_key_checking", strict)), root_node()); });
        EXPECT_NE(err.find("differs from the one in"), std::string::npos) << err;
    }
}

TEST_F(SshE2E, SftpBothWays) {
    auto c = ctx();
    SshClient s(c, root_node());
    fs::path dir = make_temp_dir("vxdiag_sftp");
    fs::path local = dir / "with blanks 'and' \"quotes\".bin";
    std::string data(3 * 1024 * 1024 + 12345, '\0');
    std::mt19937 rng(7);
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::ofstream(local, std::ios::binary) << data;

    fs::path remote = dir / "remote side 'x' \"y\".bin";  // the sshd runs on this host
    s.upload(remote.string(), local.string());
    EXPECT_EQ(read_file(remote), data);
    fs::path back = dir / "new dir" / "back 'z'.bin";
    s.download(remote.string(), back.string());
    EXPECT_EQ(read_file(back), data);

    // An empty file and a missing one.
    std::ofstream(dir / "empty").close();
    s.download((dir / "empty").string(), (dir / "empty.copy").string());
    EXPECT_EQ(fs::file_size(dir / "empty.copy"), 0u);
    EXPECT_THROW(s.download((dir / "missing").string(), (dir / "missing.copy").string()), VXDIAGException);
    EXPECT_THROW(s.upload((dir / "no" / "such" / "dir").string(), local.string()), VXDIAGException);
    // An upload replaces the file whole, through a hidden name that does not stay.
    std::ofstream(local, std::ios::binary) << "second";
    s.upload(remote.string(), local.string());
    EXPECT_EQ(read_file(remote), "second");
    for (const auto& e : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    // Commands still work on the connection after the transfers.
    EXPECT_EQ(s.exec_cmd("echo fine"), "fine");
    fs::remove_all(dir);
}

TEST_F(SshE2E, SudoMode) {
    Value inner{{"vxdiag", {{"ssh_client", {{"remote_client_sudo", true}}}}}};
    auto c = ctx(inner);
    {
        SshClient s(c, password_node());
        std::string err = init_error([&] { s.exec_cmd("id -un"); });
        EXPECT_EQ(err, "the node remote_127.0.0.2 does not have sudo permission without password");
    }
    fs::path rule = fs::path("/etc/sudoers.d") / ("vxdiag_test_" + std::to_string(::getpid()));
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove(p); }
    } cleanup{rule};
    std::ofstream(rule) << test_user << " ALL=(ALL) NOPASSWD: ALL\n";
    fs::permissions(rule, fs::perms::owner_read | fs::perms::group_read);
    SshClient s(c, password_node());
    // The whole line runs as root in one shell: cd, && chains and quoted "&&" keep their meaning.
    EXPECT_EQ(s.exec_cmd("cd /root && pwd && echo 'a && b' && id -un"), "/root\na && b\nroot");
    auto r = s.exec_cmd_result("exit 4");
    EXPECT_EQ(r.exit_status, 4);
}

// A login waits for a node that is slow to answer for as long as the stall limit
// allows, fails one that never answers naming that setting, one that drips at
// the login's deadline, and ends on a stop.
TEST_F(SshE2E, LoginWaitsForASlowNodeUpToTheStallLimit) {
    auto stall = [this](int seconds) {
        return ctx(Value{{"vxdiag", {{"ssh_client", {{"transfer_stall_timeout", seconds}}}}}});
    };
    auto via = [this](const SlowNode& n) {
        Value node = root_node();
        node["ssh_port"] = n.port();
        return node;
    };
    {
        // Longer than the 10 s a blocking connect of the library would allow.
        SlowNode slow(vxtest::TestSshd::port(), std::chrono::seconds(11));
        SshClient s(stall(60), via(slow));
        EXPECT_EQ(s.exec_cmd("echo reached"), "reached");
    }
    {
        // The stall limit is on stillness, every byte restarts it: a node
        // whose greeting comes a byte at a time for longer than the limit,
        // never still for it, is logged in to (within the login's deadline
        // of twice the limit).
        SlowNode trickling(vxtest::TestSshd::port(), {}, 20, std::chrono::milliseconds(250));
        SshClient s(stall(4), via(trickling));
        EXPECT_EQ(s.exec_cmd("echo reached"), "reached");
    }
    {
        // A node that never stops dripping still ends at the login's deadline.
        SlowNode dripping(vxtest::TestSshd::port(), {}, 120, std::chrono::milliseconds(250));
        std::string err = init_error([&] { SshClient x(stall(1), via(dripping)); });
        EXPECT_NE(err.find("port " + std::to_string(dripping.port()) +
                           " failed, exception:the login to 127.0.0.2 port " + std::to_string(dripping.port()) +
                           " did not end within 2 s (twice vxdiag.ssh_client.transfer_stall_timeout)"),
                  std::string::npos)
            << err;
    }
    {
        SlowNode silent(0, {});
        std::string err = init_error([&] { SshClient x(stall(1), via(silent)); });
        EXPECT_NE(err.find("port " + std::to_string(silent.port()) +
                           " failed, exception:no answer for 1 s (vxdiag.ssh_client.transfer_stall_timeout)"),
                  std::string::npos)
            << err;
    }
    {
        // A stop of the calling thread (Ctrl-C, a time limit) ends the wait at once.
        SlowNode silent(0, {});
        std::stop_source stop;
        std::atomic<int> outcome{0};
        std::thread login([&] {
            CancelScope scope(stop.get_token());
            try {
                SshClient x(stall(120), via(silent));
                outcome = 1;
            } catch (const InterruptedError&) {
                outcome = 2;
            } catch (...) {
                outcome = 3;
            }
        });
        EXPECT_TRUE(silent.wait_accepted());
        stop.request_stop();
        login.join();
        EXPECT_EQ(outcome, 2);
    }
}

}  // namespace ssh_remote_test
