#pragma once
// Local HTTPS servers standing in for the outside services (update server,
// release service, usage-report endpoint, management console). Certificates
// are made with the openssl command-line tool in a fresh directory per test:
// a test CA that the tool is told to trust, a server certificate it signed,
// and a second CA whose certificate the tool does not trust.
#include <httplib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../unit/temp_dir.hpp"

namespace vxdiag::testing_util {

inline void run_or_throw(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) throw std::runtime_error("failed: " + cmd);
}

struct TestCerts {
    TempDir dir;
    std::string ca_file;         // trusted by the tool under test
    std::string server_cert;     // signed by ca_file, for 127.0.0.1 and localhost
    std::string server_key;
    std::string rogue_cert;      // signed by a CA the tool does not know
    std::string rogue_key;

    TestCerts() {
        const std::string d = dir.path();
        auto make_ca = [&](const std::string& name) {
            run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
                         name + "' -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".pem");
        };
        auto make_leaf = [&](const std::string& ca, const std::string& name) {
            run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' -keyout " +
                         d + "/" + name + ".key -out " + d + "/" + name + ".csr");
            run_or_throw("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " +
                         d + "/" + ca + ".key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/" + name + ".pem");
        };
        dir.write("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
        make_ca("ca");
        make_ca("rogue_ca");
        make_leaf("ca", "server");
        make_leaf("rogue_ca", "rogue");
        ca_file = d + "/ca.pem";
        server_cert = d + "/server.pem";
        server_key = d + "/server.key";
        rogue_cert = d + "/rogue.pem";
        rogue_key = d + "/rogue.key";
    }
};

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
};

class TlsServer {
public:
    // `rogue`: present the certificate the tool does not trust.
    explicit TlsServer(const TestCerts& certs, bool rogue = false)
        : svr_(rogue ? certs.rogue_cert.c_str() : certs.server_cert.c_str(),
               rogue ? certs.rogue_key.c_str() : certs.server_key.c_str()) {
        if (!svr_.is_valid()) throw std::runtime_error("test TLS server could not load its certificate");
        // Kept before the answer is written, not after (as a logger would):
        // a client that has its answer finds its request here.
        svr_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> lock(mu_);
            ReceivedRequest r{req.method, req.path, {}, req.body};
            for (const auto& [k, v] : req.headers) r.headers[k] = v;
            received_.push_back(std::move(r));
        });
    }
    ~TlsServer() { stop(); }

    httplib::SSLServer& svr() { return svr_; }

    void start() {
        port_ = svr_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test TLS server could not bind");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        for (int i = 0; i < 200 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            svr_.stop();
            thread_.join();
        }
    }

    int port() const { return port_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<ReceivedRequest> received() {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }
    size_t count(const std::string& method, const std::string& path) {
        size_t n = 0;
        for (const auto& r : received())
            if (r.method == method && r.path == path) ++n;
        return n;
    }

    // For handlers that must hang: sleeps until the server stops or `limit` passes.
    void hang(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!stopping_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

private:
    httplib::SSLServer svr_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<ReceivedRequest> received_;
};

}  // namespace vxdiag::testing_util
