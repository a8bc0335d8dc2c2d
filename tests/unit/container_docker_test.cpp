// The Docker kind against a Docker Engine API subset served on a unix socket:
// containers/{id}/json, exec create/start (multiplexed stream framing)/inspect
// and archive GET/PUT, running commands in a temporary root.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <chrono>
#include <sstream>
#include <thread>
#include <csignal>

#include "common/ssh_client/docker_client.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "connection_threads.hpp"
#include "container_test_util.hpp"
#include "env_guard.hpp"
#include "temp_dir.hpp"

namespace container_docker_test {

using namespace vxdiag;
using namespace vxdiag::testing_util;
namespace fs = std::filesystem;

namespace {

// send may write only part of the buffer, so the loop resumes after each partial write.
// MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE in the
// test process.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

// One container "vx1" (id "c0ffee") whose file system is `root`.
class FakeDockerd {
public:
    // Binds the socket inside its own TempDir, so parallel daemons never share a path, and starts
    // the accept thread last, once everything serve() uses is ready.
    explicit FakeDockerd(std::string root, bool on_bridge = true) : root_(std::move(root)), on_bridge_(on_bridge) {
        sock_path_ = dir_.file("docker.sock");
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("fake dockerd cannot listen");
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down and closing the listening socket makes accept fail, so serve() returns and the
    // join completes. end_all must run here, in the body: mu_ and execs_ are declared after
    // connections_ and are destroyed before it, while handler threads still use them.
    ~FakeDockerd() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        connections_.end_all();
    }
    std::string host() const { return "unix://" + sock_path_; }
    // Seconds after a command's stream has ended before its exit status is
    // recorded ("Running" until then), as a busy daemon does.
    double status_delay = 0;
    // An archive download sends this many bytes and then nothing more, as a
    // daemon that hangs does (until the daemon object goes).
    size_t stall_after = SIZE_MAX;

private:
    // Each accepted connection is served on its own thread, so a slow exec or a stalled archive
    // never blocks other requests such as exec inspect.
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            connections_.start(c, [this, c] { handle(c); });
        }
    }

    // The reason phrase is a fixed placeholder. Connection: close together with Content-Length
    // tells the client where the body ends and that no second request follows.
    static void reply(int c, int status, const std::string& body, const char* ctype = "application/json") {
        std::ostringstream h;
        h << "HTTP/1.1 " << status << " X\r\nContent-Type: " << ctype << "\r\nContent-Length: " << body.size()
          << "\r\nConnection: close\r\n\r\n";
        write_all(c, h.str());
        write_all(c, body);
    }
    // Wraps a text as Docker-style error JSON; the tests expect this text inside the client's
    // failure messages.
    static std::string msg(const std::string& m) { return Value{{"message", m}}.dump(); }

    // Parses one HTTP request per connection. Any bytes read after the blank line that ends the
    // headers are the start of the body and are kept in rest.
    void handle(int c) {
        std::string buf;
        char tmp[65536];
        size_t hend;
        // A connection that closes before the headers are complete is dropped without a reply.
        while ((hend = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, static_cast<size_t>(n));
        }
        std::string head = buf.substr(0, hend);
        std::string rest = buf.substr(hend + 4);
        std::istringstream hs(head);
        std::string method, target;
        hs >> method >> target;
        size_t clen = 0;
        std::string line;
        // The first getline reads the rest of the request line. Header names are compared in
        // lowercase, only Content-Length is used, and stoull skips the space after the colon.
        while (std::getline(hs, line)) {
            std::string l = line;
            for (auto& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (l.rfind("content-length:", 0) == 0) clen = std::stoull(l.substr(15));
        }
        std::string path = target, query;
        if (auto q = target.find('?'); q != std::string::npos) {
            path = target.substr(0, q);
            query = target.substr(q + 1);
        }
        // Only a query that starts with path= is read; archive requests carry their container path
        // there.
        std::string qpath = query.rfind("path=", 0) == 0 ? url_decode(query.substr(5)) : "";
        // Reads until Content-Length bytes have arrived or the peer closes, and returns what it
        // has either way.
        auto read_body = [&]() {
            while (rest.size() < clen) {
                ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
                if (n <= 0) break;
                rest.append(tmp, static_cast<size_t>(n));
            }
            return rest;
        };
        std::vector<std::string> parts;
        std::stringstream ps(path);
        // Empty segments are dropped, so a leading slash or a doubled slash does not create an
        // empty part.
        for (std::string p; std::getline(ps, p, '/');)
            if (!p.empty()) parts.push_back(url_decode(p));

        if (parts.size() == 1 && parts[0] == "_ping") return reply(c, 200, "OK", "text/plain");
        if (parts.size() >= 2 && parts[0] == "containers") {
            // The container can be addressed by name or by id; anything else gets the 404 text the
            // client is expected to pass on.
            if (parts[1] != "vx1" && parts[1] != "c0ffee")
                return reply(c, 404, msg("No such container: " + parts[1]));
            if (parts.size() == 3 && parts[2] == "json") {
                Value nets = Value::object();
                if (on_bridge_) nets["bridge"] = {{"IPAddress", "172.17.0.5"}};
                nets["other"] = {{"IPAddress", "10.1.0.9"}};
                return reply(c, 200, Value{{"Id", "c0ffee"}, {"NetworkSettings", {{"Networks", nets}}}}.dump());
            }
            // Exec ids are e1, e2 and so on. mu_ guards execs_ because several connection threads
            // create and inspect execs at once.
            if (parts.size() == 3 && parts[2] == "exec" && method == "POST") {
                Value b = Value::parse(read_body());
                std::lock_guard<std::mutex> lk(mu_);
                std::string id = "e" + std::to_string(++next_exec_);
                execs_[id].argv = b["Cmd"].get<std::vector<std::string>>();
                return reply(c, 201, Value{{"Id", id}}.dump());
            }
            if (parts.size() == 3 && parts[2] == "archive" && method == "GET") return archive_get(c, qpath);
            if (parts.size() == 3 && parts[2] == "archive" && method == "PUT") return archive_put(c, qpath, rest, clen);
        }
        if (parts.size() == 3 && parts[0] == "exec") {
            std::unique_lock<std::mutex> lk(mu_);
            auto it = execs_.find(parts[1]);
            if (it == execs_.end()) return reply(c, 404, msg("No such exec instance: " + parts[1]));
            if (parts[2] == "json") {
                // An exec counts as running until status_delay seconds after its stream ended.
                // With status_delay = 6, an inspect 2 s after the end still reports Running true,
                // and ExitCode keeps its default of 0.
                bool running = !it->second.ended ||
                               std::chrono::steady_clock::now() < *it->second.ended +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(status_delay));
                return reply(c, 200, Value{{"Running", running}, {"ExitCode", it->second.exit}}.dump());
            }
            if (parts[2] == "start") {
                // argv is copied and the lock released for the whole run, so inspect requests on
                // other connections are answered meanwhile; the lock is taken again only to record
                // the result.
                auto argv = it->second.argv;
                lk.unlock();
                read_body();
                // run_streamed writes the whole response itself, so no reply follows.
                int code = run_streamed(c, argv);
                lk.lock();
                execs_[parts[1]].exit = code;
                execs_[parts[1]].ended = std::chrono::steady_clock::now();
                return;
            }
        }
        reply(c, 404, msg("page not found"));
    }

    // Runs argv in the root and sends both streams as multiplexed frames.
    int run_streamed(int c, const std::vector<std::string>& argv) {
        // There is no Content-Length: the stream ends when the connection closes, after the
        // command finishes.
        write_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
                     "Connection: close\r\n\r\n");
        auto child = spawn_piped(argv, root_, false);
        // 127 is returned when the command cannot be started.
        if (!child) return 127;
        // Polling both pipes forwards output in the order the command writes it, which the
        // interleaving test relies on.
        pollfd p[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0) {
            if (::poll(p, 2, -1) < 0) break;
            for (int i = 0; i < 2; ++i) {
                // POLLHUP is also accepted so that end of file is seen. A closed pipe's fd becomes
                // -1, which poll ignores.
                if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(p[i].fd);
                    p[i].fd = -1;
                    --open;
                    continue;
                }
                // Frame header: byte 0 is the stream (1 stdout, 2 stderr, from i + 1), then three
                // zero bytes and a 4-byte big-endian length. 10 bytes from stderr give 02 00 00 00
                // 00 00 00 0A.
                unsigned char h[8] = {static_cast<unsigned char>(i + 1), 0, 0, 0, 0, 0, 0, 0};
                uint32_t len = static_cast<uint32_t>(n);
                h[4] = len >> 24, h[5] = len >> 16, h[6] = len >> 8, h[7] = len;
                write_all(c, reinterpret_cast<char*>(h), 8);
                write_all(c, buf, static_cast<size_t>(n));
            }
        }
        // The exit code is taken only after both pipes have closed.
        return wait_exit_code(child->pid);
    }

    // relative_path strips the leading '/', so "/var/log/vx.log" maps to root/var/log/vx.log
    // instead of replacing root.
    void archive_get(int c, const std::string& p) {
        fs::path full = fs::path(root_) / fs::path(p).relative_path();
        if (!fs::exists(full))
            return reply(c, 404, msg("Could not find the file " + p + " in container vx1"));
        // The archive is made from the parent directory, so it holds one entry under the file's
        // base name.
        std::string cmd = "tar cf - -C '" + full.parent_path().string() + "' '" + full.filename().string() + "'";
        FILE* f = ::popen(cmd.c_str(), "r");
        write_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\nConnection: close\r\n\r\n");
        char buf[65536];
        size_t n, sent = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            // n is clamped to the bytes left before stall_after. With 100000, the first chunk
            // sends 65536, the second 34464, and the third gets 0, which starts the stall.
            n = std::min(n, stall_after - std::min(stall_after, sent));
            if (n == 0) {
                // Silent until the client gives up and closes the connection.
                for (;;) {
                    pollfd p{c, POLLIN, 0};
                    char x;
                    // The loop polls every 20 ms and ends once recv reports the client closed or
                    // failed, or the daemon is stopping. MSG_DONTWAIT keeps recv from blocking.
                    if (stop_ || (::poll(&p, 1, 20) > 0 && ::recv(c, &x, 1, MSG_DONTWAIT) <= 0)) break;
                }
                break;
            }
            if (!write_all(c, buf, n)) break;
            sent += n;
        }
        ::pclose(f);
    }

    // The body goes to tar in 64 KiB pieces as it arrives, so memory stays flat for large uploads.
    // The bytes already read with the headers are written first, and their buffer is then
    // released.
    void archive_put(int c, const std::string& p, std::string first, size_t clen) {
        fs::path full = fs::path(root_) / fs::path(p).relative_path();
        if (!fs::is_directory(full)) return reply(c, 404, msg("Could not find the file " + p + " in container vx1"));
        std::string cmd = "tar xf - -C '" + full.string() + "'";
        FILE* f = ::popen(cmd.c_str(), "w");
        size_t got = first.size();
        std::fwrite(first.data(), 1, first.size(), f);
        first.clear();
        first.shrink_to_fit();
        char buf[65536];
        while (got < clen) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::fwrite(buf, 1, static_cast<size_t>(n), f);
            got += static_cast<size_t>(n);
        }
        int st = ::pclose(f);
        // A non-zero tar status becomes a 400 with a message.
        if (st != 0) return reply(c, 400, msg("bad archive"));
        reply(c, 200, "");
    }

    // ended stays empty while the command runs; exit holds the command's status once it ends.
    struct Exec {
        std::vector<std::string> argv;
        int exit = 0;
        std::optional<std::chrono::steady_clock::time_point> ended;
    };
    testing_util::TempDir dir_;
    std::string root_;
    bool on_bridge_;
    std::string sock_path_;
    int fd_ = -1;
    // stop_ is atomic because the destructor sets it while the accept and connection threads read
    // it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    testing_util::ConnectionThreads connections_;
    std::mutex mu_;
    std::map<std::string, Exec> execs_;
    int next_exec_ = 0;
};

// The node settings that select the Docker kind for container vx1.
const Value kNode = {{"ssh_type", "docker"}, {"container_name", "vx1"}};

}  // namespace

// An SshClient built on a docker node reports the name docker_<container> and the bridge address
// as its IP.
TEST(DockerClient, CommandsThroughTheFacade) {
    testing_util::TempDir root;
    FakeDockerd d(root.path());
    ::setenv("DOCKER_HOST", d.host().c_str(), 1);
    auto ctx = quiet_context();
    SshClient c(ctx, kNode);
    EXPECT_EQ(c.get_name(), "docker_vx1");
    EXPECT_EQ(c.get_ip(), "172.17.0.5");
    // Both streams are collected together, in the order they were written.
    EXPECT_EQ(c.exec_cmd("echo out; sleep 0.1; echo err >&2; sleep 0.1; echo again"), "out\nerr\nagain");
    // The byte \xff does not appear in the returned text.
    EXPECT_EQ(c.exec_cmd("printf 'a\\xffb'"), "ab");
    ExecResult r = c.exec_cmd_result("echo x; exit 3");
    EXPECT_EQ(r.exit_status, 3);
    // exec_cmd_result keeps the trailing newline, while exec_cmd above returns its output without
    // one.
    EXPECT_EQ(r.out, "x\n");

    // A non-zero exit from exec_cmd throws, and the message carries the command and its output.
    EXPECT_EQ(failure_of([&] { c.exec_cmd("echo broken; exit 1"); }),
              "sshHelper ssh_exec_cmd docker Exception: Execute Shell command on server vx1 failed, "
              "command=[echo broken; exit 1], exception:broken\n");
}

// The client must keep asking for the exit status after the stream has ended, and give up only
// after cmd_exec_timeout.
TEST(DockerClient, ExitStatusIsWaitedForWithinTheCommandLimit) {
    testing_util::TempDir root;
    FakeDockerd d(root.path());
    ::setenv("DOCKER_HOST", d.host().c_str(), 1);
    // The status comes well after the stream has ended: the command succeeded.
    d.status_delay = 6;
    auto ctx = quiet_context();
    SshClient c(ctx, kNode);
    // With a 6 s delay the command still succeeds, so the default wait covers at least 6 s.
    EXPECT_EQ(c.exec_cmd("echo done"), "done");
    // A status that never comes fails the kind once the command's limit has passed.
    d.status_delay = 3600;
    ctx.inner_config = Value{{"vxdiag", {{"ssh_client", {{"cmd_exec_timeout", 1}}}}}};
    SshClient limited(ctx, kNode);
    // The client itself is called here, and its message names the 1-second limit.
    EXPECT_NE(failure_of([&] { limited.client()->exec_cmd("true"); }).find("reported no exit status within 1 seconds"),
              std::string::npos);
}

TEST(DockerClient, UnknownContainerAndNoBridgeAddress) {
    testing_util::TempDir root;
    FakeDockerd d(root.path(), /*on_bridge=*/false);
    ::setenv("DOCKER_HOST", d.host().c_str(), 1);
    auto ctx = quiet_context();
    DockerClient c(ctx, Value{{"ssh_type", "docker"}, {"container_name", "nope"}});
    EXPECT_EQ(c.get_name(), "docker_nope");
    // The daemon's "No such container" text reaches the caller for exec, download and upload
    // alike.
    EXPECT_EQ(failure_of([&] { c.exec_cmd("true"); }), "sshHelper ssh_exec_cmd docker Exception: No such container: nope");
    EXPECT_EQ(failure_of([&] { c.download("/a", root.file("x")); }),
              "sshHelper download docker Exception: No such container: nope");
    EXPECT_EQ(failure_of([&] { c.upload("/a", root.file("x")); }),
              "sshHelper upload docker Exception: No such container: nope");
    DockerClient ok(ctx, kNode);
    // With no bridge network, get_ip fails and names the network.
    EXPECT_NE(failure_of([&] { ok.get_ip(); }).find("has no address on the network \"bridge\""), std::string::npos);
}

TEST(DockerClient, UnreachableDaemonFailsTheFacade) {
    testing_util::TempDir dir;
    std::string host = "unix://" + dir.file("none.sock");
    ::setenv("DOCKER_HOST", host.c_str(), 1);
    auto ctx = quiet_context();
    // Building the facade already contacts the daemon, so a missing socket fails the constructor.
    std::string f = failure_of([&] { SshClient c(ctx, kNode); });
    EXPECT_EQ(f.rfind("init ssh client error: cannot reach the Docker daemon at " + host, 0), 0u) << f;
    ::setenv("DOCKER_HOST", "ssh://somewhere", 1);
    f = failure_of([&] { SshClient c(ctx, kNode); });
    EXPECT_NE(f.find("DOCKER_HOST=ssh://somewhere is not supported"), std::string::npos) << f;
}

TEST(DockerClient, DownloadAndUploadSmallFiles) {
    testing_util::TempDir root, local;
    FakeDockerd d(root.path());
    ::setenv("DOCKER_HOST", d.host().c_str(), 1);
    auto ctx = quiet_context();
    SshClient c(ctx, kNode);
    root.write("var/log/vx.log", "line1\nline2\n");
    // The file is readable only by its owner, which the daemon process is.
    fs::permissions(root.file("var/log/vx.log"), fs::perms::owner_read | fs::perms::owner_write);
    // The file lands at the local path whatever its base name.
    c.download("/var/log/vx.log", local.file("out/copy.txt"));
    EXPECT_EQ(TempDir::read(local.file("out/copy.txt")), "line1\nline2\n");

    std::string missing = failure_of([&] { c.download("/var/log/none.log", local.file("none")); });
    EXPECT_EQ(missing, "sshHelper download docker Exception: Could not find the file /var/log/none.log in container vx1");
    // A failed download leaves no local file.
    EXPECT_FALSE(fs::exists(local.file("none")));
    EXPECT_EQ(failure_of([&] { c.download("/var/log", local.file("dir")); }),
              "sshHelper download docker Exception: /var/log is not a regular file");

    local.write("tool.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(local.file("tool.sh"), fs::perms::owner_all);
    // The file is stored under the remote base name, with its permission bits.
    c.upload("/var/log/renamed.sh", local.file("tool.sh"));
    EXPECT_EQ(TempDir::read(root.file("var/log/renamed.sh")), "#!/bin/sh\necho hi\n");
    // The upload kept the execute bit: the script runs, by a path relative to the container root.
    EXPECT_EQ(c.exec_cmd("./var/log/renamed.sh"), "hi");
    // The error names the missing parent directory, not the full target path.
    EXPECT_EQ(failure_of([&] { c.upload("/no/such/dir/x", local.file("tool.sh")); }),
              "sshHelper upload docker Exception: Could not find the file /no/such/dir in container vx1");
}

TEST(DockerClient, HundredMegabytesBothWaysWithFlatMemory) {
    testing_util::TempDir root, local;
    FakeDockerd d(root.path());
    ::setenv("DOCKER_HOST", d.host().c_str(), 1);
    auto ctx = quiet_context();
    SshClient c(ctx, kNode);
    // 100 << 20 is 104,857,600 bytes.
    const size_t size = 100u << 20;
    write_pattern_file(local.file("big.bin"), size);
    long before = max_rss_kb();
    c.upload("/big.bin", local.file("big.bin"));
    c.download("/big.bin", local.file("back.bin"));
    // max_rss_kb gives a peak, so this growth covers both transfers. Less than 32 MB for a 100 MiB
    // file shows neither transfer held the whole file in memory.
    long grown_mb = (max_rss_kb() - before) / 1024;
    EXPECT_EQ(fs::file_size(local.file("back.bin")), size);
    std::string cmp_up = "cmp -s '" + root.file("big.bin") + "' '" + local.file("big.bin") + "'";
    // cmp -s exits 0 only when the two files are byte for byte equal.
    EXPECT_EQ(std::system(cmp_up.c_str()), 0);
    std::string cmp = "cmp -s '" + local.file("back.bin") + "' '" + local.file("big.bin") + "'";
    EXPECT_EQ(std::system(cmp.c_str()), 0);
    EXPECT_LT(grown_mb, 32) << "the transfers held the file in memory";
}

// A daemon that stops sending in the middle of an archive: the download
// fails at the stall limit (set small here) naming the node and the setting,
// and no partial file is left.
TEST(DockerClient, StalledArchiveFailsAtTheStallLimit) {
    testing_util::TempDir root, local;
    FakeDockerd d(root.path());
    // The 4 MiB file below stops after its first 100000 bytes.
    d.stall_after = 100000;
    ::setenv("DOCKER_HOST", d.host().c_str(), 1);
    auto ctx = quiet_context();
    ctx.inner_config = Value{{"vxdiag", {{"ssh_client", {{"transfer_stall_timeout", 1}}}}}};
    SshClient c(ctx, kNode);
    write_pattern_file(root.file("big.bin"), 4u << 20);
    auto started = std::chrono::steady_clock::now();
    std::string f = failure_of([&] { c.download("/big.bin", local.file("out/big.bin")); });
    EXPECT_EQ(f, "sshHelper download docker Exception: download of /big.bin from node docker_vx1 stalled: no data "
                 "moved for 1 s (vxdiag.ssh_client.transfer_stall_timeout)");
    // The 60 s bound only shows the download does not hang; the stall limit is 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    // out was created by the download (is_empty would throw on a missing path), but no partial
    // file was left in it.
    EXPECT_TRUE(fs::is_empty(local.file("out")));
}

TEST(DockerClient, SmokeAgainstTheLocalDaemon) {
    // Runs only where a real daemon socket exists. DOCKER_HOST is unset so that the client's
    // default socket is used.
    if (!fs::exists("/var/run/docker.sock")) GTEST_SKIP() << "no /var/run/docker.sock";
    ::unsetenv("DOCKER_HOST");
    auto ctx = quiet_context();
    DockerClient c(ctx, Value{{"ssh_type", "docker"}, {"container_name", "vxdiag-no-such-container-7f3e"}});
    // Only the prefix is checked, because the real daemon's wording may differ.
    EXPECT_EQ(failure_of([&] { c.exec_cmd("true"); }).rfind("sshHelper ssh_exec_cmd docker Exception: ", 0), 0u);
}

// A reconnect that fails reaches the caller, and the facade stays usable.
TEST(DockerClient, FailedReconnectKeepsTheFacadeUsable) {
    testing_util::TempDir root, dir;
    FakeDockerd d(root.path());
    ::setenv("DOCKER_HOST", d.host().c_str(), 1);
    auto ctx = quiet_context();
    SshClient c(ctx, kNode);
    std::string gone = "unix://" + dir.file("none.sock");
    ::setenv("DOCKER_HOST", gone.c_str(), 1);
    // The reconnect fails against the missing socket, yet the name and the earlier connection
    // still work.
    std::string f = failure_of([&] { c.ssh_reconnect(); });
    EXPECT_EQ(f.rfind("init ssh client error: cannot reach the Docker daemon at " + gone, 0), 0u) << f;
    EXPECT_EQ(c.get_name(), "docker_vx1");
    EXPECT_EQ(c.exec_cmd("echo still"), "still");
    ::setenv("DOCKER_HOST", d.host().c_str(), 1);
    // Once DOCKER_HOST points back at the fake daemon, a reconnect succeeds.
    c.ssh_reconnect();
    EXPECT_EQ(c.exec_cmd("echo again"), "again");
}

// A download that cannot be written locally (the disk is full) says so and
// leaves no file behind.
TEST(DockerClient, DownloadOntoAFullDiskNamesTheLocalWrite) {
    testing_util::TempDir root, local;
    FakeDockerd d(root.path());
    ::setenv("DOCKER_HOST", d.host().c_str(), 1);
    auto ctx = quiet_context();
    SshClient c(ctx, kNode);
    write_pattern_file(root.file("big.bin"), 8u << 20);
    // Files of this process may not grow past 4 MiB: writes beyond fail with EFBIG.
    testing_util::ScopedFileSizeLimit limit(4u << 20);
    ASSERT_TRUE(limit.ok());
    std::string f = failure_of([&] { c.download("/big.bin", local.file("back.bin")); });
    // The system's reason comes with it.
    EXPECT_EQ(f, "sshHelper download docker Exception: cannot write the temporary archive: File too large");
    EXPECT_FALSE(fs::exists(local.file("back.bin")));
    // Neither the target nor the .part file the download uses is left behind.
    EXPECT_FALSE(fs::exists(local.file("back.bin.part")));
}

// A socket that takes the connection but never answers fails the facade after
// the ping's time limit instead of holding the caller forever.
TEST(DockerClient, SilentDaemonFailsTheFacadeAfterTheLimit) {
    testing_util::TempDir dir;
    std::string path = dir.file("silent.sock");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // listen alone lets the kernel complete the client's connect, so the client waits for a reply
    // that never comes.
    ASSERT_EQ(::listen(fd, 4), 0);  // the kernel accepts; nobody reads or answers
    std::string host = "unix://" + path;
    ::setenv("DOCKER_HOST", host.c_str(), 1);
    auto ctx = quiet_context();
    std::string f = failure_of([&] { SshClient c(ctx, kNode); });
    ::close(fd);
    EXPECT_EQ(f.rfind("init ssh client error: cannot reach the Docker daemon at " + host, 0), 0u) << f;
    // The failure must come from the time limit, not from a refused connection.
    EXPECT_NE(f.find("Timeout"), std::string::npos) << f;
}

}  // namespace container_docker_test
