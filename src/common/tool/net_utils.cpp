#include "common/tool/net_utils.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace vxdiag {
namespace {

std::atomic<int> g_default_timeout{0};

void global_init() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

using Curl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

Curl new_handle(const std::string& url) {
    global_init();
    Curl h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw VXDIAGAPIException(std::string("cannot start an HTTP client"));
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "vxdiag");
    return h;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

size_t to_file(char* data, size_t size, size_t n, void* user) {
    return std::fwrite(data, size, n, static_cast<FILE*>(user)) * size;
}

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

bool NetUtils::network_connectivity(const std::string& url) {
    set_default_timeout(3);
    try {
        Curl h = new_handle(url);
        curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 3L);
        curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 3L);
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
        return curl_easy_perform(h.get()) == CURLE_OK;
    } catch (const std::exception&) {
        return false;
    }
}

std::string NetUtils::download_file(const std::string& url, const std::string& local_file) {
    Curl h = new_handle(url);
    int t = default_timeout();
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(t > 0 ? t : 30));
    // A transfer that moves no data for this long is abandoned.
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(t > 0 ? t : 60));
    curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
    std::string tmp = local_file + ".part";
    FILE* out = std::fopen(tmp.c_str(), "wb");
    if (!out) throw VXDIAGAPIException(fmt::format("cannot write {}: {}", tmp, std::strerror(errno)));
    char err[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, out);
    CURLcode rc = curl_easy_perform(h.get());
    bool closed = std::fclose(out) == 0;
    if (rc != CURLE_OK || !closed) {
        ::unlink(tmp.c_str());
        std::string why = rc != CURLE_OK ? (err[0] ? err : curl_easy_strerror(rc)) : "cannot finish the file";
        throw VXDIAGAPIException(fmt::format("download of {} failed: {}", url, why));
    }
    if (::rename(tmp.c_str(), local_file.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw VXDIAGAPIException(fmt::format("cannot replace {}: {}", local_file, std::strerror(e)));
    }
    return local_file;
}

}  // namespace vxdiag
