/*
 * Tests NetUtils against real sockets: a loopback HTTP/1.0 server on its own thread answers fixed
 * paths, a listener that never replies forces the timeout, and an openssl s_server child with a
 * self-signed certificate must be refused. Connectivity treats any HTTP answer, a 404 included, as
 * reachable, and a refused port, a file URL, silence or an unverified certificate as unreachable.
 * Downloads follow an http redirect, keep the old target when they fail, leave no .part file and
 * raise HttpError carrying the status.
 */
#include "common/tool/net_utils.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/tool/http_client.hpp"
#include "temp_dir.hpp"

namespace net_utils_test {

using namespace vxdiag;
using vxdiag::testing_util::TempDir;

namespace {
// A small HTTP/1.0 server on a free loopback port, run on its own thread:
// enough to answer the probe and the downloads with real sockets.
class LoopbackServer {
public:
    // Binding with sin_port left at zero by the value-initialised addr lets the kernel pick a free
    // port, read back with getsockname; the thread starts last because serve reads fd_.
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown makes the blocked accept fail so serve returns; the join must follow, or the thread
    // would outlive the object it reads.
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    // Maps each path to a full HTTP/1.0 response with Content-Length: /big is 1 << 20 = 1048576
    // bytes, /moved redirects to /ok, /to-file redirects to a file URL, and any other path gets a
    // 404.
    static std::string reply(const std::string& path) {
        auto page = [](const std::string& status, const std::string& extra, const std::string& body) {
            return "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                   "\r\n" + body;
        };
        if (path == "/ok") return page("200 OK", "", "hello");
        if (path == "/big") return page("200 OK", "", std::string(1 << 20, 'z'));
        if (path == "/moved") return page("302 Found", "Location: /ok\r\n", "");
        if (path == "/to-file") return page("302 Found", "Location: file:///etc/passwd\r\n", "");
        return page("404 Not Found", "", "no");
    }
    // Serves one connection at a time: reads until the blank line ending the headers, takes the
    // path from the request line, sends the whole reply and closes, which ends the body for
    // HTTP/1.0.
    void serve() {
        while (true) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[1024];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            size_t sp = req.find(' ');
            // For 'GET /ok HTTP/1.0' sp is 3 and the path runs to the next space, giving '/ok'; a
            // request with no space gives '' and so a 404.
            std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
            std::string out = reply(path);
            for (size_t off = 0; off < out.size();) {
                // MSG_NOSIGNAL keeps a client that hung up from raising SIGPIPE in the test
                // process; a short send loops on the remaining bytes.
                ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Binds to port 0 so the kernel picks a free loopback port, reads it back and closes the socket,
// leaving the port for a server started afterwards.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}
}  // namespace

TEST(NetUtils, ConnectivityCountsAnyAnswer) {
    LoopbackServer s;
    EXPECT_TRUE(NetUtils::network_connectivity(s.url("/ok")));
    EXPECT_TRUE(NetUtils::network_connectivity(s.url("/missing")));  // a 404 is an answer
    EXPECT_EQ(NetUtils::default_timeout(), 3);
    // A refused connection and a file URL both count as unreachable.
    EXPECT_FALSE(NetUtils::network_connectivity("http://127.0.0.1:1/"));
    EXPECT_FALSE(NetUtils::network_connectivity("file:///etc/passwd"));
}

TEST(NetUtils, SilentServerTimesOut) {
    // Accepts connections (kernel backlog) but never answers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    EXPECT_FALSE(NetUtils::network_connectivity("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
    ::close(fd);
}

TEST(NetUtils, HttpsVerifiesCertificates) {
    TempDir dir;
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir.file("k.pem") + " -out " +
                      dir.file("c.pem") + " -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // A real TLS server with a self-signed certificate.
    int port = free_port();
    // Made before the fork: the child only calls what is safe there.
    const std::string accept = "127.0.0.1:" + std::to_string(port), cert = dir.file("c.pem"), key = dir.file("k.pem");
    pid_t pid = ::fork();
    // The child points its standard streams at /dev/null and replaces itself with openssl
    // s_server; _exit runs only if exec fails, so the child never returns into the test.
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
                 key.c_str(), "-www", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    // Polls up to 100 times at 50 ms, about 5 seconds, until a plain TCP connect succeeds, so the
    // probes below meet a listening server rather than a closed port.
    for (int i = 0; i < 100; ++i) {  // until it listens
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The certificate is self-signed, so verification fails for both calls; download_file must
    // throw an HttpError whose text mentions the certificate.
    EXPECT_FALSE(NetUtils::network_connectivity(url));  // self-signed: refused
    try {
        NetUtils::download_file(url, dir.file("x"));
        ADD_FAILURE() << "downloaded from an unverified server";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

TEST(NetUtils, DownloadFile) {
    LoopbackServer s;
    TempDir dir;
    // The target starts as 'old' so a replaced file can be told from one left alone; download_file
    // returns the target path.
    std::string p = dir.write("out.bin", "old");
    EXPECT_EQ(NetUtils::download_file(s.url("/big"), p), p);
    EXPECT_EQ(TempDir::read(p), std::string(1 << 20, 'z'));
    // The 302 to /ok is followed and the target ends as the five bytes hello.
    NetUtils::download_file(s.url("/moved"), p);
    EXPECT_EQ(TempDir::read(p), "hello");
    try {
        NetUtils::download_file(s.url("/missing"), p);
        FAIL();
    } catch (const HttpError& e) {
        // The client's text as it is: status, reason, address, nothing after.
        EXPECT_EQ(std::string(e.what()), "404 Client Error: Not Found for url: " + s.url("/missing"));
        EXPECT_EQ(e.status(), 404);
    }
    EXPECT_EQ(TempDir::read(p), "hello");  // a failed download leaves the old file
    // A redirect to a file URL ends as an HttpError, and no .part file is left beside the target.
    EXPECT_THROW(NetUtils::download_file(s.url("/to-file"), p), HttpError);
    EXPECT_FALSE(std::filesystem::exists(p + ".part"));
}

TEST(NetUtils, InnerIp) {
    std::string ip = NetUtils::get_inner_ip();
    in_addr a;
    // inet_pton returns 1 only for valid dotted IPv4 text, so get_inner_ip must give an IPv4
    // address.
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
}

}  // namespace net_utils_test
