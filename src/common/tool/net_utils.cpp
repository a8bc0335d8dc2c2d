#include "common/tool/net_utils.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "common/tool/http_client.hpp"

namespace vxdiag {
namespace {

std::atomic<int> g_default_timeout{0};

}  // namespace

int NetUtils::default_timeout() { return g_default_timeout.load(); }
void NetUtils::set_default_timeout(int seconds) { g_default_timeout.store(seconds); }

std::string NetUtils::get_inner_ip() {
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0) return "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return "127.0.0.1";
    char text[INET_ADDRSTRLEN] = {0};
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    const char* ok = ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    ::freeaddrinfo(res);
    return ok ? std::string(text) : "127.0.0.1";
}

bool NetUtils::network_connectivity(const std::string& url, const std::string& ca_file) {
    set_default_timeout(3);
    HttpRequest req;
    req.url = url;
    req.connect_timeout_ms = 3000;
    req.timeout_ms = 3000;
    req.follow_redirects = true;
    req.ca_file = ca_file;
    try {
        HttpClient::perform(req);
        return true;
    } catch (const HttpError&) {
        return false;
    }
}

std::string NetUtils::download_file(const std::string& url, const std::string& local_file, const std::string& ca_file) {
    int t = default_timeout();
    HttpRequest req;
    req.url = url;
    req.connect_timeout_ms = 1000L * (t > 0 ? t : 30);
    // A transfer that moves no data for this long is abandoned.
    req.stall_ms = 1000L * (t > 0 ? t : 60);
    req.follow_redirects = true;
    req.ca_file = ca_file;
    req.output_file = local_file;
    // The client's own error goes to the caller as it is: it names the
    // address and the status, and carries no trailing blank that a wrapping
    // kind would add to its text.
    HttpClient::perform_checked(req);
    return local_file;
}

}  // namespace vxdiag
