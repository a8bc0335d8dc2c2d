// The Kubernetes kind against an API server subset written for these tests:
// pod exec over WebSocket (v4.channel.k8s.io) with TLS on a loopback port,
// bearer-token or client-certificate login, running commands in the test's
// file system. Certificates are made with the openssl command at run time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/kubernetes_client.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/websocket_client.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"
#include "connection_threads.hpp"
#include "container_test_util.hpp"
#include "sanitizer.hpp"
#include "test_db.hpp"
#include "temp_dir.hpp"

namespace container_kubernetes_test {

using namespace vxdiag;
using namespace vxdiag::testing_util;
namespace fs = std::filesystem;

namespace {

void run_or_throw(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A CA, a server certificate for 127.0.0.1, a client certificate, and a
// second CA that signed nothing here.
struct Certs {
    testing_util::TempDir dir;
    std::string ca, ca_key, server, server_key, client, client_key, other_ca;
    Certs() {
        auto p = [&](const char* n) { return dir.file(n); };
        ca = p("ca.crt"), ca_key = p("ca.key"), server = p("server.crt"), server_key = p("server.key");
        client = p("client.crt"), client_key = p("client.key"), other_ca = p("other-ca.crt");
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run_or_throw("openssl req -x509 " + ec + " -days 2 -subj /CN=test-kube-ca -keyout " + ca_key + " -out " + ca);
        run_or_throw("openssl req -x509 " + ec + " -days 2 -subj /CN=other-ca -keyout " + p("other.key") +
                     " -out " + other_ca);
        dir.write("server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        dir.write("client.ext", "extendedKeyUsage=clientAuth\n");
        for (auto [name, ext] : {std::pair{"server", "server.ext"}, std::pair{"client", "client.ext"}}) {
            std::string n = name;
            run_or_throw("openssl req " + ec + " -subj /CN=" + n + " -keyout " + p((n + ".key").c_str()) + " -out " +
                         p((n + ".csr").c_str()));
            run_or_throw("openssl x509 -req -days 2 -set_serial " + std::to_string(n == "server" ? 2 : 3) + " -in " +
                         p((n + ".csr").c_str()) + " -CA " + ca + " -CAkey " + ca_key + " -extfile " + p(ext) +
                         " -out " + p((n + ".crt").c_str()));
        }
    }
};

const Certs& certs() {
    static Certs c;
    return c;
}

// A listening socket on a free loopback port.
int listen_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(a.sin_port);
    return fd;
}

std::string status_json(const std::string& message, const std::string& reason, int code) {
    return Value{{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", Value::object()}, {"status", "Failure"},
                 {"message", message}, {"reason", reason},  {"code", code}}
        .dump();
}

// The pod "vx-pod-0" in namespace "vx-ns" with containers "vxserver" and
// "sidecar"; its file system is the test machine's.
class FakeKubeApi {
public:
    static constexpr const char* kToken = "s3cr3t-token";

    // Commands start in `workdir` (the container's working directory) when given.
    explicit FakeKubeApi(std::string workdir = "") : workdir_(std::move(workdir)) {
        ::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(ctx_, certs().server.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, certs().server_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_locations(ctx_, certs().ca.c_str(), nullptr) != 1)
            throw std::runtime_error("fake API server: bad certificates");
        SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file(certs().ca.c_str()));
        // A client certificate is asked for, not required: token logins have none.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        fd_ = listen_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeKubeApi() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        connections_.end_all();
        SSL_CTX_free(ctx_);
    }
    std::string server() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<std::string> containers() {
        std::lock_guard<std::mutex> lk(mu_);
        return containers_;
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            connections_.start(c, [this, c] {
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, c);
                if (SSL_accept(ssl) == 1) handle(ssl, c);
                SSL_shutdown(ssl);
                SSL_free(ssl);
            });
        }
    }

    static bool write_all(SSL* ssl, const std::string& s) {
        size_t w = 0;
        return s.empty() || (SSL_write_ex(ssl, s.data(), s.size(), &w) == 1 && w == s.size());
    }
    static void reply(SSL* ssl, int status, const std::string& reason, const std::string& body) {
        std::ostringstream h;
        h << "HTTP/1.1 " << status << " " << reason << "\r\nContent-Type: application/json\r\nContent-Length: "
          << body.size() << "\r\n\r\n"
          << body;
        write_all(ssl, h.str());
    }
    static bool read_exact(SSL* ssl, char* p, size_t n) {
        while (n > 0) {
            size_t got = 0;
            if (SSL_read_ex(ssl, p, n, &got) != 1) return false;
            p += got;
            n -= got;
        }
        return true;
    }
    // A server frame: unmasked, one binary message.
    static bool send_frame(SSL* ssl, unsigned char opcode, const std::string& payload, bool fin = true) {
        std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
        if (payload.size() < 126) {
            f.push_back(static_cast<char>(payload.size()));
        } else if (payload.size() <= 0xFFFF) {
            f.push_back(126);
            f.push_back(static_cast<char>(payload.size() >> 8));
            f.push_back(static_cast<char>(payload.size() & 0xFF));
        } else {
            f.push_back(127);
            for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xFF));
        }
        return write_all(ssl, f + payload);
    }
    // One client frame; clients must mask. False on the end or a bad frame.
    static bool read_frame(SSL* ssl, unsigned char& opcode, std::string& payload) {
        unsigned char h[2];
        if (!read_exact(ssl, reinterpret_cast<char*>(h), 2) || !(h[1] & 0x80) || !(h[0] & 0x80)) return false;
        opcode = h[0] & 0x0F;
        uint64_t len = h[1] & 0x7F;
        unsigned char ext[8];
        if (len == 126) {
            if (!read_exact(ssl, reinterpret_cast<char*>(ext), 2)) return false;
            len = (uint64_t(ext[0]) << 8) | ext[1];
        } else if (len == 127) {
            if (!read_exact(ssl, reinterpret_cast<char*>(ext), 8)) return false;
            len = 0;
            for (unsigned char b : ext) len = (len << 8) | b;
        }
        unsigned char mask[4];
        if (!read_exact(ssl, reinterpret_cast<char*>(mask), 4)) return false;
        payload.resize(len);
        if (!read_exact(ssl, payload.data(), len)) return false;
        for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
        return true;
    }

    void handle(SSL* ssl, int sock) {
        std::string buf;
        char tmp[4096];
        while (buf.find("\r\n\r\n") == std::string::npos) {
            size_t got = 0;
            if (SSL_read_ex(ssl, tmp, sizeof tmp, &got) != 1) return;
            buf.append(tmp, got);
        }
        std::istringstream hs(buf.substr(0, buf.find("\r\n\r\n")));
        std::string method, target, line;
        hs >> method >> target;
        std::getline(hs, line);
        std::map<std::string, std::string> headers;
        while (std::getline(hs, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string k = line.substr(0, colon);
            for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            headers[k] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        X509* peer = SSL_get1_peer_certificate(ssl);
        bool cert_ok = peer && SSL_get_verify_result(ssl) == X509_V_OK;
        X509_free(peer);
        if (!cert_ok && headers["authorization"] != std::string("Bearer ") + kToken)
            return reply(ssl, 401, "Unauthorized", status_json("Unauthorized", "Unauthorized", 401));

        std::string path = target.substr(0, target.find('?'));
        std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
        std::vector<std::string> parts;
        std::stringstream ps(path);
        for (std::string p; std::getline(ps, p, '/');)
            if (!p.empty()) parts.push_back(url_decode(p));
        if (method != "GET" || parts.size() != 7 || parts[0] != "api" || parts[1] != "v1" ||
            parts[2] != "namespaces" || parts[4] != "pods" || parts[6] != "exec")
            return reply(ssl, 404, "Not Found", status_json("the server could not find the requested resource",
                                                             "NotFound", 404));
        if (parts[3] != "vx-ns" || parts[5] != "vx-pod-0")
            return reply(ssl, 404, "Not Found", status_json("pods \"" + parts[5] + "\" not found", "NotFound", 404));
        std::vector<std::string> argv;
        std::map<std::string, std::string> q;
        std::stringstream qs(query);
        for (std::string kv; std::getline(qs, kv, '&');) {
            std::string k = kv.substr(0, kv.find('=')), v = url_decode(kv.substr(kv.find('=') + 1));
            if (k == "command")
                argv.push_back(v);
            else
                q[k] = v;
        }
        std::string container = q["container"];
        if (container != "vxserver" && container != "sidecar")
            return reply(ssl, 400, "Bad Request",
                         status_json("container " + container + " is not valid for pod vx-pod-0", "BadRequest", 400));
        if (headers["upgrade"] != "websocket" || headers["sec-websocket-version"] != "13" ||
            headers["sec-websocket-protocol"].find("v4.channel.k8s.io") == std::string::npos ||
            headers["sec-websocket-key"].empty() || argv.empty())
            return reply(ssl, 400, "Bad Request", status_json("not a v4 channel upgrade", "BadRequest", 400));
        {
            std::lock_guard<std::mutex> lk(mu_);
            containers_.push_back(container);
        }
        std::string accept_src = headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char md[20];
        unsigned int mdlen = 0;
        EVP_Digest(accept_src.data(), accept_src.size(), md, &mdlen, EVP_sha1(), nullptr);
        write_all(ssl, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                           base64_encode(std::string_view(reinterpret_cast<char*>(md), mdlen)) +
                           "\r\nSec-WebSocket-Protocol: v4.channel.k8s.io\r\n\r\n");
        // The API server opens each stream with an empty message on its channel.
        send_frame(ssl, 0x2, std::string(1, '\1'));
        send_frame(ssl, 0x2, std::string(1, '\2'));
        send_frame(ssl, 0x9, "heartbeat");  // the client answers and reads on
        run_streamed(ssl, sock, argv, q["stdin"] == "true");
    }

    void run_streamed(SSL* ssl, int sock, const std::vector<std::string>& argv, bool with_stdin) {
        auto child = spawn_piped(argv, workdir_, with_stdin);
        std::string status;
        if (!child) {
            status = Value{{"metadata", Value::object()},
                           {"status", "Failure"},
                           {"message", "exec: \"" + argv[0] + "\": executable file not found in $PATH"},
                           {"reason", "InternalError"}}
                         .dump();
        } else {
            int stdin_fd = child->in;
            // The connection is watched even without standard input: once the
            // client is gone (or the server ends it) the stream stops, and the
            // command is left to whoever started it, as an API server leaves it.
            pollfd p[3] = {{child->out, POLLIN, 0},
                           {child->err, POLLIN, 0},
                           {sock, static_cast<short>(with_stdin ? POLLIN | POLLRDHUP : POLLRDHUP), 0}};
            bool reading = with_stdin;
            int open = 2;
            char buf[65536];
            bool peer_gone = false;
            while (open > 0) {
                bool pending = reading && SSL_pending(ssl) > 0;
                if (::poll(p, 3, pending ? 0 : -1) < 0) break;
                for (int i = 0; i < 2; ++i) {
                    if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
                    ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                    if (n <= 0) {
                        ::close(p[i].fd);
                        p[i].fd = -1;
                        --open;
                        continue;
                    }
                    if (!send_frame(ssl, 0x2, std::string(1, static_cast<char>(i + 1)) + std::string(buf, n)))
                        peer_gone = true;
                }
                if (!reading && (p[2].revents & (POLLRDHUP | POLLHUP | POLLERR))) peer_gone = true;
                if (reading && (pending || (p[2].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)))) {
                    unsigned char op = 0;
                    std::string payload;
                    if (!read_frame(ssl, op, payload)) {
                        peer_gone = true;
                    } else if (op == 0x8) {
                        // Closed by the client: the connection is still watched.
                        reading = false;
                        p[2].events = POLLRDHUP;
                    } else if (op == 0x2 && payload.size() > 1 && payload[0] == 0 && stdin_fd >= 0) {
                        const char* d = payload.data() + 1;
                        size_t left = payload.size() - 1;
                        while (left > 0) {
                            ssize_t w = ::write(stdin_fd, d, left);
                            if (w <= 0) break;  // the command stopped reading
                            d += w;
                            left -= static_cast<size_t>(w);
                        }
                    }
                }
                if (peer_gone) break;
            }
            if (stdin_fd >= 0) ::close(stdin_fd);
            for (int i = 0; i < 2; ++i)
                if (p[i].fd >= 0) ::close(p[i].fd);
            if (peer_gone) {
                int st = 0;
                ::waitpid(child->pid, &st, WNOHANG);
                return;
            }
            int code = wait_exit_code(child->pid);
            if (code == 0) {
                status = Value{{"metadata", Value::object()}, {"status", "Success"}}.dump();
            } else {
                status = Value{{"metadata", Value::object()},
                               {"status", "Failure"},
                               {"message", "command terminated with non-zero exit code: exit code " +
                                               std::to_string(code)},
                               {"reason", "NonZeroExitCode"},
                               {"details", {{"causes", {{{"reason", "ExitCode"}, {"message", std::to_string(code)}}}}}}}
                             .dump();
            }
        }
        // The status message comes in two fragments.
        std::string message = std::string(1, '\3') + status;
        send_frame(ssl, 0x2, message.substr(0, message.size() / 2), false);
        send_frame(ssl, 0x0, message.substr(message.size() / 2));
        send_frame(ssl, 0x8, std::string("\x03\xE8", 2));
        // Reads on until the client's close answer, so that nothing it sent
        // stays unread (closing then would reset the connection).
        for (;;) {
            pollfd pf{sock, POLLIN, 0};
            if (SSL_pending(ssl) == 0 && ::poll(&pf, 1, 5000) <= 0) break;
            unsigned char op = 0;
            std::string payload;
            if (!read_frame(ssl, op, payload) || op == 0x8) break;
        }
    }

    std::string workdir_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    testing_util::ConnectionThreads connections_;
    std::mutex mu_;
    std::vector<std::string> containers_;
};

// A kubeconfig in `dir` whose current context reaches `server` with `ca` and
// the user lines given.
std::string write_kubeconfig(const testing_util::TempDir& dir, const std::string& name, const std::string& server,
                             const std::string& cluster_extra, const std::string& user_lines) {
    return dir.write(name, "apiVersion: v1\nkind: Config\ncurrent-context: test\n"
                           "clusters:\n- name: c1\n  cluster:\n    server: " +
                               server + "\n" + cluster_extra +
                               "contexts:\n- name: test\n  context:\n    cluster: c1\n    user: u1\n"
                               "    namespace: vx-ns\n"
                               "users:\n- name: u1\n  user:\n" +
                               user_lines);
}

std::string token_config(const testing_util::TempDir& dir, const FakeKubeApi& api, const std::string& ca_file) {
    return write_kubeconfig(dir, "token.yaml", api.server(), "    certificate-authority: " + ca_file + "\n",
                            std::string("    token: ") + FakeKubeApi::kToken + "\n");
}

Value pod_node(const std::string& config, const std::string& container = "") {
    Value n = {{"ssh_type", "kubernetes"},   {"namespace", "vx-ns"},           {"pod_name", "vx-pod-0"},
               {"kubernetes_config_file", config}, {"ip", "10.0.0.7"}};
    if (!container.empty()) n["container_name"] = container;
    return n;
}

}  // namespace

TEST(KubernetesClient, CommandsThroughTheFacade) {
    FakeKubeApi api;
    testing_util::TempDir dir;
    auto ctx = quiet_context();
    SshClient c(ctx, pod_node(token_config(dir, api, certs().ca)));
    EXPECT_EQ(c.get_name(), "kubernetes_vx-ns_vx-pod-0");
    EXPECT_EQ(c.get_ip(), "10.0.0.7");
    // Both streams in the order they came; a non-zero exit does not fail.
    EXPECT_EQ(c.exec_cmd("echo out; sleep 0.1; echo err >&2; sleep 0.1; echo again"), "out\nerr\nagain");
    EXPECT_EQ(c.exec_cmd("echo broken; exit 1"), "broken");
    EXPECT_EQ(c.exec_cmd("printf 'a\\377b'"), "ab");
    ExecResult r = c.exec_cmd_result("echo x; exit 3");
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, "x\n");
    EXPECT_EQ(c.exec_cmd_result("true").exit_status, 0);
    // A quoted word with blanks and quotes reaches the shell as one argument.
    EXPECT_EQ(c.exec_cmd("printf '%s|' \"a b\" 'c\"d'"), "a b|c\"d|");
    EXPECT_EQ(c.exec_cmd("echo \"init system (PID 1). Can't operate.\""),
              "KubernetesClient can't get the resp by echo \"init system (PID 1). Can't operate.\"");

    // Without container_name the commands run in "vxserver"; a named one is used as given.
    SshClient side(ctx, pod_node(token_config(dir, api, certs().ca), "sidecar"));
    side.exec_cmd("true");
    EXPECT_EQ(api.containers().front(), "vxserver");
    EXPECT_EQ(api.containers().back(), "sidecar");

    KubernetesClient k(ctx, pod_node(token_config(dir, api, certs().ca)));
    if (::geteuid() == 0) {
        // The "pod" is this host: root's login here runs the developer's dotfiles.
        EXPECT_EQ(k.ssh_invoke_shell_switch_user(vxtest::TestSshd::test_user(), "echo first; echo second", 10),
                  "second\n");
    }
}

TEST(KubernetesClient, ClientCertificateLoginWithRelativeFiles) {
    FakeKubeApi api;
    testing_util::TempDir dir;
    for (auto [from, to] : {std::pair{certs().ca, "ca.crt"}, std::pair{certs().client, "client.crt"},
                            std::pair{certs().client_key, "client.key"}})
        fs::copy_file(from, dir.file(to));
    std::string config = write_kubeconfig(dir, "cert.yaml", api.server(), "    certificate-authority: ca.crt\n",
                                          "    client-certificate: client.crt\n    client-key: client.key\n");
    auto ctx = quiet_context();
    Value node = pod_node(config);
    node.erase("namespace");  // the context's namespace is used
    SshClient c(ctx, node);
    EXPECT_EQ(c.get_name(), "kubernetes_vx-ns_vx-pod-0");
    EXPECT_EQ(c.exec_cmd("echo hello"), "hello");

    // Inline Base64 data works the same; without any credential the server refuses.
    std::string inline_config = write_kubeconfig(
        dir, "inline.yaml", api.server(),
        "    certificate-authority-data: " + base64_encode(TempDir::read(certs().ca)) + "\n",
        "    client-certificate-data: " + base64_encode(TempDir::read(certs().client)) +
            "\n    client-key-data: " + base64_encode(TempDir::read(certs().client_key)) + "\n");
    EXPECT_EQ(SshClient(ctx, pod_node(inline_config)).exec_cmd("echo inline"), "inline");
    std::string anonymous = write_kubeconfig(dir, "anon.yaml", api.server(),
                                             "    certificate-authority: " + certs().ca + "\n", "    {}\n");
    EXPECT_EQ(failure_of([&] { SshClient(ctx, pod_node(anonymous)).exec_cmd("true"); }),
              "401 Unauthorized: Unauthorized");
}

// Ctrl-C while the kind awaits an exec's output ends that wait at once (the
// facade's own wait would give up on its own, so the kind is called
// directly). The run lives in a child process, where the process-wide
// interrupt flag stays.
TEST(KubernetesClient, CtrlCEndsTheExecWait) {
    testing_util::TempDir dir;
    const std::string pid_file = dir.path() + "/pid";
    pid_t child = ::fork();
    if (child == 0) {
        vxdiag::install_signal_handlers();
        FakeKubeApi api;
        auto ctx = quiet_context();
        KubernetesClient k(ctx, pod_node(token_config(dir, api, certs().ca)));
        try {
            k.exec_cmd("echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file + "; exec sleep 300");
            ::_exit(2);
        } catch (const InterruptedError&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(3);
        }
    }
    ASSERT_GT(child, 0);
    auto waited = [&](std::chrono::seconds limit, int& status) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(child, &status, WNOHANG) == child) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < end &&
           ::waitpid(child, &status, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool started = std::filesystem::exists(pid_file);
    ::kill(child, SIGINT);
    bool ended = waited(std::chrono::seconds(60), status);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    pid_t sleeper = 0;
    std::ifstream(pid_file) >> sleeper;
    if (sleeper > 0) ::kill(sleeper, SIGKILL);
    ASSERT_TRUE(started) << "the command never ran";
    ASSERT_TRUE(ended) << "still waiting for the exec after Ctrl-C";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(KubernetesClient, ServerSideFailures) {
    FakeKubeApi api;
    testing_util::TempDir dir;
    auto ctx = quiet_context();
    std::string config = token_config(dir, api, certs().ca);
    Value unknown_pod = pod_node(config);
    unknown_pod["pod_name"] = "nope";
    // The failure reaches the caller as it is; the console names the command.
    FILE* console_file = std::tmpfile();
    HandlerContext seen("test", "test");
    seen.stdio = IO::create_root(DEBUG, false, 0, console_file, console_file);
    EXPECT_EQ(failure_of([&] { SshClient(seen, unknown_pod).exec_cmd("true"); }),
              "404 Not Found: pods \"nope\" not found");
    seen.stdio.reset();  // the console writes to the file until it is gone
    std::fflush(console_file);
    std::rewind(console_file);
    std::string console;
    for (int ch; (ch = std::fgetc(console_file)) != EOF;) console.push_back(static_cast<char>(ch));
    std::fclose(console_file);
    EXPECT_NE(console.find("KubernetesClient can't get the resp by true: 404 Not Found: pods \"nope\" not found"),
              std::string::npos)
        << console;
    EXPECT_EQ(failure_of([&] { SshClient(ctx, pod_node(config, "db")).exec_cmd("true"); }),
              "400 Bad Request: container db is not valid for pod vx-pod-0");
    // The server's certificate is checked against the configured CA, and its
    // name against the address.
    // (A request to skip that check is not honoured.)
    std::string untrusted = write_kubeconfig(dir, "untrusted.yaml", api.server(),
                                             "    certificate-authority: " + certs().other_ca +
                                                 "\n    insecure-skip-tls-verify: true\n",
                                             std::string("    token: ") + FakeKubeApi::kToken + "\n");
    std::string f = failure_of([&] { SshClient(ctx, pod_node(untrusted)).exec_cmd("true"); });
    EXPECT_NE(f.find("certificate verify failed"), std::string::npos) << f;
    std::string by_name = write_kubeconfig(dir, "by-name.yaml", "https://localhost:" + std::to_string(api.port()),
                                           "    certificate-authority: " + certs().ca + "\n",
                                           std::string("    token: ") + FakeKubeApi::kToken + "\n");
    f = failure_of([&] { SshClient(ctx, pod_node(by_name)).exec_cmd("true"); });
    EXPECT_NE(f.find("certificate verify failed"), std::string::npos) << f;
    // ... unless the configuration names the certificate's name.
    std::string named = write_kubeconfig(dir, "named.yaml", "https://localhost:" + std::to_string(api.port()),
                                         "    certificate-authority: " + certs().ca + "\n    tls-server-name: 127.0.0.1\n",
                                         std::string("    token: ") + FakeKubeApi::kToken + "\n");
    EXPECT_EQ(SshClient(ctx, pod_node(named)).exec_cmd("echo ok"), "ok");

    // Nothing listens any more on the port of a stopped server.
    int port = 0;
    {
        FakeKubeApi gone;
        port = gone.port();
    }
    std::string closed = write_kubeconfig(dir, "closed.yaml", "https://127.0.0.1:" + std::to_string(port),
                                          "    certificate-authority: " + certs().ca + "\n", "    token: x\n");
    f = failure_of([&] { SshClient(ctx, pod_node(closed)).exec_cmd("true"); });
    EXPECT_EQ(f.rfind("cannot connect to 127.0.0.1:", 0), 0u) << f;

    Value no_ip = pod_node(config);
    no_ip.erase("ip");
    EXPECT_EQ(failure_of([&] { SshClient(ctx, no_ip).get_ip(); }), "kubernetes need set the ip of vxserver");
}

TEST(KubernetesClient, BadConfiguration) {
    testing_util::TempDir dir;
    auto ctx = quiet_context();
    const std::string prefix = "init ssh client error: KubernetesClient load_kube_config error. Please check the config. ";
    auto kc = [&](const std::string& name, const std::string& text) { return dir.write(name, text); };
    struct Case {
        std::string config;
        std::string expected;
    } cases[] = {
        {dir.file("missing.yaml"), "kubeconfig file " + dir.file("missing.yaml") + " does not exist"},
        {kc("garbage.yaml", "clusters: [unclosed\n"), dir.file("garbage.yaml")},
        {kc("nocontext.yaml", "apiVersion: v1\nclusters: []\n"), "current-context is not set"},
        {kc("nosuch.yaml", "current-context: x\ncontexts: []\n"), "no entry named \"x\" in contexts"},
        {write_kubeconfig(dir, "http.yaml", "http://127.0.0.1:8080", "", "    token: t\n"),
         "is not an https:// address"},
        {write_kubeconfig(dir, "badca.yaml", "https://127.0.0.1:1", "    certificate-authority-data: '%%%'\n",
                          "    token: t\n"),
         "certificate-authority-data is not Base64"},
        {write_kubeconfig(dir, "plugin.yaml", "https://127.0.0.1:1", "",
                          "    exec:\n      command: get-token\n"),
         "exec/auth-provider"},
        {write_kubeconfig(dir, "halfcert.yaml", "https://127.0.0.1:1", "", "    client-certificate-data: QUJD\n"),
         "needs both client-certificate and client-key"},
        {write_kubeconfig(dir, "userinfo.yaml", "https://admin:hunter2@127.0.0.1:1", "", "    token: t\n"),
         "holds a user name or password"},
        {write_kubeconfig(dir, "userinfo_http.yaml", "http://admin:hunter2@127.0.0.1:1", "", "    token: t\n"),
         "http://***@127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        std::string f = failure_of([&] { SshClient s(ctx, pod_node(c.config)); });
        EXPECT_EQ(f.rfind(prefix, 0), 0u) << f;
        EXPECT_NE(f.find(c.expected), std::string::npos) << f;
        EXPECT_EQ(f.find("hunter2"), std::string::npos) << f;
    }

    // An empty config file name means the in-cluster configuration, which
    // fails outside a cluster.
    ::unsetenv("KUBERNETES_SERVICE_HOST");
    std::string f = failure_of([&] { SshClient s(ctx, pod_node("")); });
    EXPECT_EQ(f.rfind(prefix, 0), 0u) << f;
    EXPECT_NE(f.find("KUBERNETES_SERVICE_HOST"), std::string::npos) << f;
}

TEST(KubernetesClient, InClusterConfiguration) {
    testing_util::TempDir account;
    account.write("token", "pod-token\n");
    account.write("ca.crt", TempDir::read(certs().ca));
    account.write("namespace", "vx-ns\n");
    ::setenv("KUBERNETES_SERVICE_HOST", "10.96.0.1", 1);
    ::setenv("KUBERNETES_SERVICE_PORT", "443", 1);
    KubeConfig c = KubeConfig::in_cluster(account.path());
    ::unsetenv("KUBERNETES_SERVICE_HOST");
    ::unsetenv("KUBERNETES_SERVICE_PORT");
    EXPECT_EQ(c.server, "https://10.96.0.1:443");
    EXPECT_EQ(c.bearer_token(), "pod-token");
    EXPECT_EQ(c.namespace_, "vx-ns");
    EXPECT_EQ(c.ca_pem, TempDir::read(certs().ca));
    // The token is read again for every request: service-account tokens rotate.
    account.write("token", "rotated\n");
    EXPECT_EQ(c.bearer_token(), "rotated");
}

TEST(KubernetesClient, DownloadAndUploadSmallFiles) {
    testing_util::TempDir dir, pod, local, workdir;
    FakeKubeApi api(workdir.path());
    auto ctx = quiet_context();
    SshClient c(ctx, pod_node(token_config(dir, api, certs().ca)));
    pod.write("log dir/vx.log", "line1\nline2\n");
    // The file lands at the local path whatever its name.
    c.download(pod.file("log dir/vx.log"), local.file("out/copy.txt"));
    EXPECT_EQ(TempDir::read(local.file("out/copy.txt")), "line1\nline2\n");

    std::string f = failure_of([&] { c.download(pod.file("none.log"), local.file("none")); });
    EXPECT_NE(f.find("cannot download " + pod.file("none.log") + " from pod vx-pod-0: tar: none.log"), std::string::npos)
        << f;
    EXPECT_FALSE(fs::exists(local.file("none")));
    // A missing directory fails the download; a same-named file in the working
    // directory is not taken instead.
    workdir.write("vx.log", "wrong file\n");
    f = failure_of([&] { c.download(pod.file("no-dir/vx.log"), local.file("wrong")); });
    EXPECT_NE(f.find("cannot download " + pod.file("no-dir/vx.log") + " from pod vx-pod-0: "), std::string::npos) << f;
    EXPECT_FALSE(fs::exists(local.file("wrong")));
    EXPECT_FALSE(fs::exists(local.file("none.part")));

    local.write("tool.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(local.file("tool.sh"), fs::perms::owner_all);
    // Same name: no move. Another name: moved after unpacking, permissions kept.
    c.upload(pod.file("log dir/tool.sh"), local.file("tool.sh"));
    EXPECT_EQ(TempDir::read(pod.file("log dir/tool.sh")), "#!/bin/sh\necho hi\n");
    c.upload(pod.file("log dir/it's.sh"), local.file("tool.sh"));
    EXPECT_EQ(c.exec_cmd("'" + pod.file("log dir/it'\\''s.sh") + "'"), "hi");
    EXPECT_EQ(fs::status(pod.file("log dir/it's.sh")).permissions() & fs::perms::owner_all, fs::perms::owner_all);

    // The temporary archive is removed also when the pod's tar fails.
    testing_util::TempDir tmp;
    const char* old_tmp = std::getenv("TMPDIR");
    std::string saved = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    f = failure_of([&] { c.upload(pod.file("no/such/dir/x"), local.file("tool.sh")); });
    old_tmp ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    EXPECT_EQ(f.rfind("Pod执行错误: tar: ", 0), 0u) << f;
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(KubernetesClient, HundredMegabytesBothWaysWithFlatMemory) {
    FakeKubeApi api;
    testing_util::TempDir dir, pod, local;
    auto ctx = quiet_context();
    SshClient c(ctx, pod_node(token_config(dir, api, certs().ca)));
    const size_t size = 100u << 20;
    write_pattern_file(local.file("big.bin"), size);
    long before = max_rss_kb();
    c.upload(pod.file("big.bin"), local.file("big.bin"));
    c.download(pod.file("big.bin"), local.file("back.bin"));
    long grown_mb = (max_rss_kb() - before) / 1024;
    EXPECT_EQ(fs::file_size(local.file("back.bin")), size);
    std::string cmp_up = "cmp -s '" + pod.file("big.bin") + "' '" + local.file("big.bin") + "'";
    EXPECT_EQ(std::system(cmp_up.c_str()), 0);
    std::string cmp = "cmp -s '" + local.file("back.bin") + "' '" + local.file("big.bin") + "'";
    EXPECT_EQ(std::system(cmp.c_str()), 0);
    if (vxtest::kPeakMemoryMeasurable) {
        EXPECT_LT(grown_mb, 32) << "the transfers held the file in memory";
    }
}

// The log gatherer reaches a pod node through the facade like any other node:
// listing, packing and the download all run through pod exec.
TEST(KubernetesClient, LogGatheringFromAPod) {
    FakeKubeApi api;
    testing_util::TempDir dir, pod;
    fs::create_directories(pod.file("home/log"));
    fs::create_directories(pod.file("remote_tmp"));
    std::string now = TimeUtils::timestamp_to_text(TimeUtils::get_current_us_timestamp());
    pod.write("home/log/vxserver.log", "[" + now + ".000] ERROR one\n[" + now + ".000] ok\n");
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    Value node = pod_node(token_config(dir, api, certs().ca));
    node["home_path"] = pod.file("home");
    GatherComponentLogHandler h;
    h.init(ctx, Value{{"nodes", Value::array({node})},
                      {"since", "1h"},
                      {"store_dir", dir.file("out")},
                      {"temp_dir", pod.file("remote_tmp")},
                      {"grep", Value::array({"ERROR"})}});
    auto r = h.handle();
    ASSERT_EQ(r.code, 200);
    ASSERT_EQ(h.gather_tuples().size(), 1u);
    EXPECT_EQ(h.gather_tuples()[0]["node"], "kubernetes_vx-ns_vx-pod-0");
    EXPECT_EQ(h.gather_tuples()[0]["success"], "Success") << h.gather_tuples()[0].dump();
    EXPECT_TRUE(fs::is_empty(pod.file("remote_tmp")));
    std::string store = r.data["store_dir"].get<std::string>();
    std::string listing;
    for (const auto& e : fs::recursive_directory_iterator(store)) listing += e.path().filename().string() + "\n";
    EXPECT_NE(listing.find(".tar.gz"), std::string::npos) << listing;
}

// A server that takes the connection but never answers fails the connect
// after its time limit instead of holding the caller forever.
TEST(WebSocketClient, SilentServerFailsAfterTheConnectLimit) {
    int port = 0;
    int fd = listen_loopback(port);  // the kernel completes the TCP handshake; nobody speaks TLS
    WebSocketRequest req;
    req.url = "wss://127.0.0.1:" + std::to_string(port) + "/x";
    req.connect_timeout_ms = 300;
    std::string f = failure_of([&] { WebSocketClient::connect(req); });
    ::close(fd);
    EXPECT_NE(f.find("TLS handshake with 127.0.0.1:"), std::string::npos) << f;
    EXPECT_NE(f.find("no answer in time"), std::string::npos) << f;
}

// The same after the TLS handshake: the upgrade request gets no answer.
TEST(WebSocketClient, UnansweredUpgradeFailsAfterTheConnectLimit) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, certs().server.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs().server_key.c_str(), SSL_FILETYPE_PEM), 1);
    int port = 0;
    int fd = listen_loopback(port);
    std::atomic<bool> done{false};
    std::thread server([&] {
        int c = ::accept(fd, nullptr, nullptr);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        SSL_accept(ssl);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SSL_free(ssl);
        ::close(c);
    });
    WebSocketRequest req;
    req.url = "wss://127.0.0.1:" + std::to_string(port) + "/x";
    req.tls.ca_pem = TempDir::read(certs().ca);
    req.connect_timeout_ms = 300;
    std::string f = failure_of([&] { WebSocketClient::connect(req); });
    done = true;
    server.join();
    ::close(fd);
    SSL_CTX_free(ctx);
    EXPECT_EQ(f, "127.0.0.1:" + std::to_string(port) + " did not answer in time");
}

// A long stream whose TLS records never end where a frame ends (as when a
// proxy re-chunks the API server's output) is read with flat memory: bytes
// already handed out are not kept.
TEST(WebSocketClient, LongStreamOfMisalignedRecordsKeepsMemoryFlat) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, certs().server.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs().server_key.c_str(), SSL_FILETYPE_PEM), 1);
    int port = 0;
    int fd = listen_loopback(port);
    const size_t payload = 4095;  // a frame of 4099 bytes: no record boundary of 16384 meets a frame end
    const size_t frames = 12000;  // about 48 MiB
    std::thread server([&] {
        int c = ::accept(fd, nullptr, nullptr);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char tmp[4096];
            size_t got = 0;
            while (head.find("\r\n\r\n") == std::string::npos && SSL_read_ex(ssl, tmp, sizeof tmp, &got) == 1)
                head.append(tmp, got);
            std::string key_line = head.substr(head.find("Sec-WebSocket-Key: ") + 19);
            std::string src = key_line.substr(0, key_line.find("\r\n")) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
            unsigned char md[20];
            unsigned int mdlen = 0;
            EVP_Digest(src.data(), src.size(), md, &mdlen, EVP_sha1(), nullptr);
            std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " +
                                 base64_encode(std::string_view(reinterpret_cast<char*>(md), mdlen)) + "\r\n\r\n";
            SSL_write_ex(ssl, answer.data(), answer.size(), &got);
            std::string frame = {static_cast<char>(0x82), 126, static_cast<char>(payload >> 8),
                                 static_cast<char>(payload & 0xFF)};
            frame += std::string(payload, 'x');
            std::string pending;
            bool ok = true;
            for (size_t i = 0; i < frames && ok; ++i) {
                pending += frame;
                while (pending.size() >= 16384 && ok) {
                    ok = SSL_write_ex(ssl, pending.data(), 16384, &got) == 1;
                    pending.erase(0, 16384);
                }
            }
            pending += std::string("\x88\x02\x03\xE8", 4);
            if (ok) SSL_write_ex(ssl, pending.data(), pending.size(), &got);
            SSL_read_ex(ssl, tmp, sizeof tmp, &got);  // the client's close answer
        }
        SSL_free(ssl);
        ::close(c);
    });
    WebSocketRequest req;
    req.url = "wss://127.0.0.1:" + std::to_string(port) + "/x";
    req.tls.ca_pem = TempDir::read(certs().ca);
    size_t received = 0, messages = 0;
    long before = max_rss_kb();
    std::string f = failure_of([&] {
        auto ws = WebSocketClient::connect(req);
        for (;;) {
            WebSocketMessage m = ws->receive();
            if (m.kind == WebSocketMessage::Kind::close) break;
            received += m.data.size();
            ++messages;
        }
        ws->close();
    });
    long grown_mb = (max_rss_kb() - before) / 1024;
    server.join();
    ::close(fd);
    SSL_CTX_free(ctx);
    EXPECT_EQ(f, "<no failure>");
    EXPECT_EQ(messages, frames);
    EXPECT_EQ(received, frames * payload);
    if (vxtest::kPeakMemoryMeasurable) {
        EXPECT_LT(grown_mb, 16) << "the received stream was kept in memory";
    }
}

}  // namespace container_kubernetes_test
